/*
 * Tells whether a TCP port on a loopback host is being listened on by another non-root account.
 * loopback_endpoint turns the host into the addresses it reaches, and tcp_listeners lists every
 * listening TCP socket with its owner's uid. It uses a sock_diag netlink dump of both families, or
 * parses /proc/net/tcp and tcp6 when the kernel does not answer. foreign_holder then matches the
 * two lists. Every address is held as 16 bytes, with IPv4 in IPv4-mapped IPv6 form, so the two
 * families compare alike.
 */
#include "platform/port_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kada::platform {

namespace {

using Address = std::array<std::uint8_t, 16>;

Address mapped_v4(const void* v4) {
    Address a{};
    a[10] = a[11] = 0xff;
    std::memcpy(a.data() + 12, v4, 4);
    return a;
}

bool is_mapped_v4(const Address& a) {
    static constexpr std::uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::equal(std::begin(prefix), std::end(prefix), a.begin());
}

// 0.0.0.0 or ::: a listener there takes connections to every local address
// (an IPv6 one IPv4's too, unless it is IPv6-only, which is not listed;
// counting it either way errs on the safe side).
bool is_wildcard(const Address& a) {
    Address any{};
    // The all-zero address in both its IPv6 and its IPv4-mapped form.
    return a == any || a == mapped_v4("\0\0\0\0");
}

// Closes the descriptor on every return path of diag_listeners.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// One dump of the listeners of a family; false when the kernel would not
// answer it.
bool diag_listeners(int family, std::vector<Listener>& out) {
    Fd fd(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (fd.get() < 0) return false;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.request.sdiag_family = static_cast<std::uint8_t>(family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    // idiag_states is a bit mask of TCP states; setting only the TCP_LISTEN bit makes the kernel
    // dump listeners alone.
    message.request.idiag_states = 1u << TCP_LISTEN;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    // A zeroed sockaddr_nl has nl_pid 0, which addresses the kernel.
    if (sendto(fd.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return false;
    alignas(nlmsghdr) char buf[16384];
    // A dump can span several reads, so reading goes on until NLMSG_DONE. On an error message or
    // end of data it returns false, and entries already appended stay in `out`.
    while (true) {
        ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // Kept as an int that NLMSG_NEXT decreases by each message's aligned length.
        int left = static_cast<int>(n);
        // NLMSG_OK, without its comparison of a signed with an unsigned.
        auto fits = [&left](const nlmsghdr* h) {
            return left >= static_cast<int>(sizeof(nlmsghdr)) && h->nlmsg_len >= sizeof(nlmsghdr) &&
                   h->nlmsg_len <= static_cast<unsigned>(left);
        };
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf); fits(h); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type == NLMSG_DONE) return true;
            if (h->nlmsg_type == NLMSG_ERROR) return false;
            // A message too short to hold an inet_diag_msg is skipped, not read.
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
            const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            Listener l;
            // For AF_INET only the first 32-bit word of idiag_src holds the address.
            if (m->idiag_family == AF_INET) {
                l.address = mapped_v4(m->id.idiag_src);
            } else {
                std::memcpy(l.address.data(), m->id.idiag_src, 16);
            }
            // The port arrives in network byte order.
            l.port = ntohs(m->id.idiag_sport);
            l.uid = m->idiag_uid;
            out.push_back(l);
        }
    }
}

std::optional<std::string> read_text(const char* path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Takes one to eight hex digits in either case, e.g. "1F90" gives 8080; any other character or
// length fails.
bool hex_u32(std::string_view s, std::uint32_t& v) {
    if (s.empty() || s.size() > 8) return false;
    v = 0;
    for (char c : s) {
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0) return false;
        v = v << 4 | static_cast<std::uint32_t>(d);
    }
    return true;
}

}  // namespace

// Strips brackets, lowercases and drops one trailing dot, so "[::1]" gives "::1" and "LocalHost."
// gives "localhost". Names other than localhost, and literals outside loopback, give nullopt.
std::optional<LoopbackEndpoint> loopback_endpoint(std::string_view host, std::uint16_t port) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::string h(host);
    std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!h.empty() && h.back() == '.') h.pop_back();
    LoopbackEndpoint e;
    e.port = port;
    in_addr v4;
    Address v6;
    if (h == "localhost") {
        e.addresses.push_back(mapped_v4("\x7f\0\0\x01"));
        Address one{};
        one[15] = 1;
        e.addresses.push_back(one);
    } else if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
        // 0.0.0.0 reaches this machine too, whatever listens on loopback.
        if (v4.s_addr == 0) e.addresses.push_back(mapped_v4("\x7f\0\0\x01"));
        else if ((ntohl(v4.s_addr) >> 24) != 127) return std::nullopt;
        e.addresses.push_back(mapped_v4(&v4));
    } else if (inet_pton(AF_INET6, h.c_str(), v6.data()) == 1) {
        Address one{};
        one[15] = 1;
        // Only ::1 and IPv4-mapped 127/8 addresses count as loopback in IPv6 form.
        bool loop = v6 == one || (is_mapped_v4(v6) && v6[12] == 127);
        if (!loop) return std::nullopt;
        e.addresses.push_back(v6);
    } else {
        return std::nullopt;
    }
    return e;
}

std::optional<uid_t> foreign_holder(const std::vector<Listener>& listeners, const LoopbackEndpoint& endpoint,
                                    uid_t me) {
    for (const Listener& l : listeners) {
        // Listeners of this account and of root are never reported.
        if (l.port != endpoint.port || l.uid == me || l.uid == 0) continue;
        // A listener matches on a wildcard address or on one of the endpoint's exact addresses.
        bool takes = is_wildcard(l.address) ||
                     std::find(endpoint.addresses.begin(), endpoint.addresses.end(), l.address) != endpoint.addresses.end();
        if (takes) return l.uid;
    }
    return std::nullopt;
}

// Skips the heading line, then reads the first eight whitespace-separated fields of each line; the
// eighth is the owner's uid. Lines that do not parse are skipped.
std::vector<Listener> parse_proc_net_tcp(std::string_view table, bool ipv6) {
    std::vector<Listener> out;
    std::size_t pos = table.find('\n');  // the heading
    while (pos != std::string_view::npos && pos < table.size()) {
        std::size_t eol = table.find('\n', pos + 1);
        std::string line(table.substr(pos + 1, eol == std::string_view::npos ? std::string_view::npos : eol - pos - 1));
        pos = eol;
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
        if (state != "0A") continue;  // LISTEN
        std::size_t colon = local.find(':');
        std::uint32_t port = 0;
        if (colon == std::string::npos || !hex_u32(std::string_view(local).substr(colon + 1), port) || port > 0xffff)
            continue;
        std::string_view hex_address = std::string_view(local).substr(0, colon);
        Listener l;
        l.port = static_cast<std::uint16_t>(port);
        // The kernel prints each 32-bit word of the address as the number it
        // holds in this machine's byte order.
        std::size_t words = ipv6 ? 4 : 1;
        // Eight hex digits per word: 8 for IPv4, 32 for IPv6.
        if (hex_address.size() != words * 8) continue;
        std::uint8_t bytes[16];
        bool ok = true;
        for (std::size_t i = 0; i < words && ok; ++i) {
            std::uint32_t w = 0;
            ok = hex_u32(hex_address.substr(i * 8, 8), w);
            std::memcpy(bytes + i * 4, &w, 4);
        }
        if (!ok) continue;
        if (ipv6) {
            std::memcpy(l.address.data(), bytes, 16);
        } else {
            l.address = mapped_v4(bytes);
        }
        unsigned long owner = 0;
        try {
            std::size_t used = 0;
            // The uid field must be all digits; stoul throws on text that is not a number, and
            // that line is skipped.
            owner = std::stoul(uid, &used);
            if (used != uid.size()) continue;
        } catch (...) {
            continue;
        }
        l.uid = static_cast<uid_t>(owner);
        out.push_back(l);
    }
    return out;
}

std::optional<std::vector<Listener>> tcp_listeners() {
    std::vector<Listener> out;
    // Both families must come through netlink; if either fails, everything is read again from
    // /proc.
    if (diag_listeners(AF_INET, out) && diag_listeners(AF_INET6, out)) return out;
    out.clear();
    auto v4 = read_text("/proc/net/tcp");
    if (!v4) return std::nullopt;
    out = parse_proc_net_tcp(*v4, false);
    // A kernel without IPv6 has no tcp6 table and no IPv6 listeners.
    if (auto v6 = read_text("/proc/net/tcp6")) {
        auto more = parse_proc_net_tcp(*v6, true);
        out.insert(out.end(), more.begin(), more.end());
    }
    return out;
}

std::optional<uid_t> loopback_port_held_by_another(std::string_view host, std::uint16_t port) {
    auto endpoint = loopback_endpoint(host, port);
    if (!endpoint) return std::nullopt;
    auto listeners = tcp_listeners();
    // A uid of -1 means the listeners could not be read at all; this differs from nullopt, which
    // means a non-loopback host or no foreign holder.
    if (!listeners) return static_cast<uid_t>(-1);
    return foreign_holder(*listeners, *endpoint, geteuid());
}

}  // namespace kada::platform
