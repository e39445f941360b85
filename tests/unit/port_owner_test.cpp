#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/port_owner.h"
#include "ui/browser_box/held_port.h"

namespace {

using kada::platform::Listener;
using Address = std::array<std::uint8_t, 16>;

Address v4(const char* dotted) {
    Address a{};
    a[10] = a[11] = 0xff;
    inet_pton(AF_INET, dotted, a.data() + 12);
    return a;
}
Address v6(const char* text) {
    Address a{};
    inet_pton(AF_INET6, text, a.data());
    return a;
}

TEST(PortOwner, OnlyLoopbackHostsAreChecked) {
    struct Case {
        const char* host;
        std::vector<Address> addresses;  // empty: not checked
    };
    const Case cases[] = {
        {"127.0.0.1", {v4("127.0.0.1")}},
        {"127.1.2.3", {v4("127.1.2.3")}},
        {"0.0.0.0", {v4("127.0.0.1"), v4("0.0.0.0")}},
        {"::1", {v6("::1")}},
        {"[::1]", {v6("::1")}},
        {"::ffff:127.0.0.9", {v4("127.0.0.9")}},
        {"LocalHost.", {v4("127.0.0.1"), v6("::1")}},
        {"10.0.0.1", {}},
        {"128.0.0.1", {}},
        {"::ffff:10.0.0.1", {}},
        {"::2", {}},
        {"vod.example.com", {}},
        {"", {}},
        {"127.0.0.1.evil", {}},
    };
    for (const auto& c : cases) {
        auto e = kada::platform::loopback_endpoint(c.host, 8765);
        if (c.addresses.empty()) {
            EXPECT_FALSE(e.has_value()) << c.host;
            continue;
        }
        ASSERT_TRUE(e.has_value()) << c.host;
        EXPECT_EQ(e->addresses, c.addresses) << c.host;
        EXPECT_EQ(e->port, 8765) << c.host;
    }
}

TEST(PortOwner, AnyListenerThatWouldTakeTheConnectionAndIsNeitherOursNorRootsIsForeign) {
    const uid_t me = 1000;
    auto at = [](Address a, std::uint16_t port, uid_t uid) { return Listener{a, port, uid}; };
    struct Case {
        const char* what;
        const char* host;
        std::vector<Listener> listeners;
        std::optional<uid_t> holder;
    };
    const Case cases[] = {
        {"nobody listens", "127.0.0.1", {}, std::nullopt},
        {"ours", "127.0.0.1", {at(v4("127.0.0.1"), 8765, me)}, std::nullopt},
        {"the system's", "127.0.0.1", {at(v4("127.0.0.1"), 8765, 0)}, std::nullopt},
        {"another account's", "127.0.0.1", {at(v4("127.0.0.1"), 8765, 1001)}, 1001},
        {"another port", "127.0.0.1", {at(v4("127.0.0.1"), 8766, 1001)}, std::nullopt},
        {"another loopback address", "127.0.0.1", {at(v4("127.0.0.2"), 8765, 1001)}, std::nullopt},
        {"IPv4 wildcard", "127.0.0.1", {at(v4("0.0.0.0"), 8765, 1001)}, 1001},
        {"IPv6 wildcard takes IPv4 too", "127.0.0.1", {at(v6("::"), 8765, 1001)}, 1001},
        {"ours beside another's", "127.0.0.1", {at(v4("127.0.0.1"), 8765, me), at(v4("0.0.0.0"), 8765, 1001)}, 1001},
        {"IPv6 loopback", "::1", {at(v6("::1"), 8765, 1001)}, 1001},
        {"IPv6 loopback, IPv4 listener", "::1", {at(v4("127.0.0.1"), 8765, 1001)}, std::nullopt},
        {"localhost, IPv6 side", "localhost", {at(v4("127.0.0.1"), 8765, me), at(v6("::1"), 8765, 1001)}, 1001},
    };
    for (const auto& c : cases) {
        auto e = kada::platform::loopback_endpoint(c.host, 8765);
        ASSERT_TRUE(e.has_value()) << c.what;
        EXPECT_EQ(kada::platform::foreign_holder(c.listeners, *e, me), c.holder) << c.what;
    }
}

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
TEST(PortOwner, ProcTablesGiveTheListenersWithTheirOwners) {
    const std::string tcp =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:223D 00000000:0000 0A 00000000:00000000 00:00000000 00000000 65534        0 11 1 0 100 0 0 10 0\n"
        "   1: 0100007F:223D 0100007F:A1B2 01 00000000:00000000 00:00000000 00000000  1000        0 12 1 0 100 0 0 10 0\n"
        "   2: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 13 1 0 100 0 0 10 0\n"
        "   3: garbage\n";
    const std::string tcp6 =
        "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 00000000000000000000000001000000:223D 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000  1001        0 14 1 0 100 0 0 10 0\n";
    auto four = kada::platform::parse_proc_net_tcp(tcp, false);
    ASSERT_EQ(four.size(), 2u) << "the connection and the bad row are left out";
    EXPECT_EQ(four[0].address, v4("127.0.0.1"));
    EXPECT_EQ(four[0].port, 8765);
    EXPECT_EQ(four[0].uid, 65534u);
    EXPECT_EQ(four[1].address, v4("0.0.0.0"));
    EXPECT_EQ(four[1].port, 22);
    auto six = kada::platform::parse_proc_net_tcp(tcp6, true);
    ASSERT_EQ(six.size(), 1u);
    EXPECT_EQ(six[0].address, v6("::1"));
    EXPECT_EQ(six[0].uid, 1001u);
}
#endif

// A loopback listener on a free port, made by this process or by a child
// under another uid.
int listen_on_loopback(std::uint16_t& port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return -1;
    port = ntohs(a.sin_port);
    return fd;
}

std::string read_all(const char* path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(PortOwner, TheKernelsListingNamesOurOwnListenerAndAnotherAccountsOne) {
    std::uint16_t mine = 0;
    int fd = listen_on_loopback(mine);
    ASSERT_GE(fd, 0);
    auto listeners = kada::platform::tcp_listeners();
    ASSERT_TRUE(listeners.has_value());
    auto found = std::find_if(listeners->begin(), listeners->end(), [&](const Listener& l) { return l.port == mine; });
    ASSERT_NE(found, listeners->end());
    EXPECT_EQ(found->address, v4("127.0.0.1"));
    EXPECT_EQ(found->uid, geteuid());
    EXPECT_EQ(kada::platform::loopback_port_held_by_another("127.0.0.1", mine), std::nullopt);
    close(fd);

    if (geteuid() != 0) GTEST_SKIP() << "another account's listener needs root to make";
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::uint16_t port = 0;
        int s = setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0 ? listen_on_loopback(port) : -1;
        if (s < 0) _exit(1);
        (void)!write(ready[1], &port, sizeof port);
        char c;
        (void)!read(done[0], &c, 1);
        _exit(0);
    }
    std::uint16_t theirs = 0;
    ASSERT_EQ(read(ready[0], &theirs, sizeof theirs), static_cast<ssize_t>(sizeof theirs));
    EXPECT_EQ(kada::platform::loopback_port_held_by_another("127.0.0.1", theirs), 65534u);
    EXPECT_EQ(kada::platform::loopback_port_held_by_another("localhost", theirs), 65534u);
    EXPECT_EQ(kada::platform::loopback_port_held_by_another("10.1.2.3", theirs), std::nullopt) << "not checked";
    // The kernel's text table agrees with its netlink answer.
    auto table = kada::platform::parse_proc_net_tcp(read_all("/proc/net/tcp"), false);
    auto row = std::find_if(table.begin(), table.end(), [&](const Listener& l) { return l.port == theirs; });
    ASSERT_NE(row, table.end());
    EXPECT_EQ(row->uid, 65534u);
    EXPECT_EQ(row->address, v4("127.0.0.1"));
    (void)!write(done[1], "x", 1);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(status, 0);
    for (int f : {ready[0], ready[1], done[0], done[1]}) close(f);
}

TEST(HeldPort, HostAndPortAreReadAsTheEngineReadsThem) {
    struct Case {
        const char* uri;
        std::optional<std::pair<std::string, std::uint16_t>> want;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8765/img/1.html", {{"127.0.0.1", 8765}}},
        {"HTTP://127.0.0.1/play.php?str=http://x:1/", {{"127.0.0.1", 80}}},
        {"https://[::1]:9/x", {{"::1", 9}}},
        {"https://[::1]", {{"::1", 443}}},
        {"http://user:pw@127.0.0.1:81@localhost:82/", {{"localhost", 82}}},
        {"http://127.0.0.1:8765\\@evil:1/", {{"127.0.0.1", 8765}}},
        {"http://127.0.0.1:8765?a#b", {{"127.0.0.1", 8765}}},
        {"http://127.0.0.1:99999/", std::nullopt},
        {"http://127.0.0.1:8x/", std::nullopt},
        {"http://[::1/", std::nullopt},
        {"ftp://127.0.0.1/", std::nullopt},
        {"about:blank", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = kada::http_host_port(c.uri);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.uri;
        if (!got) continue;
        EXPECT_EQ(got->host, c.want->first) << c.uri;
        EXPECT_EQ(got->port, c.want->second) << c.uri;
    }
}

TEST(HeldPort, ThePageNamesThePlaceAndTheAccountAndRunsNothing) {
    std::string page = kada::held_port_page({"::1", 8765}, 65534);
    EXPECT_NE(page.find("[::1]:8765"), std::string::npos);
    EXPECT_NE(page.find("uid 65534"), std::string::npos);
    EXPECT_NE(page.find("另一个账户"), std::string::npos);
    EXPECT_EQ(page.find("<script"), std::string::npos);
    std::string unknown = kada::held_port_page({"<b>", 1}, static_cast<uid_t>(-1));
    EXPECT_NE(unknown.find("&lt;b&gt;:1"), std::string::npos);
    EXPECT_EQ(unknown.find("<b>"), std::string::npos);
    EXPECT_EQ(unknown.find("uid"), std::string::npos);
}

}  // namespace
