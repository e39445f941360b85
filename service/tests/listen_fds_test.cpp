/*
 * Tests socket activation and related startup helpers. parse_listen_fds turns the LISTEN_PID,
 * LISTEN_FDS and LISTEN_FDNAMES values into descriptors numbered from 3, each with a name.
 * check_listening_socket returns an empty string for a listening IPv4 or IPv6 TCP socket and
 * otherwise a message that starts with the reason. local_host formats a socket's bound address and
 * port, and find_media_dir picks the media folder. Socket tests open real loopback sockets, and
 * the Descriptor guard closes them.
 */
#include "listen_fds.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "media_dir.hpp"

namespace kada {
namespace {

// Passed as the current process id so results do not depend on the real one. LISTEN_PID must equal
// it.
constexpr pid_t kSelf = 4242;

// With no variables set, nothing is activated and there is no error, so the service binds its own
// socket.
TEST(ParseListenFds, NothingHandedOverMeansListenByHand) {
  const ListenFds none = parse_listen_fds({}, kSelf);
  EXPECT_FALSE(none.activated);
  EXPECT_TRUE(none.fds.empty());
  EXPECT_TRUE(none.error.empty());
}

// LISTEN_FDS=N maps to descriptors 3 through N+2. Without LISTEN_FDNAMES each gets an empty name;
// with it, the colon-separated names are paired in order.
TEST(ParseListenFds, TakesTheDescriptorsFromThreeOnWithTheirNames) {
  const ListenFds one = parse_listen_fds({"4242", "1", std::nullopt}, kSelf);
  ASSERT_TRUE(one.error.empty()) << one.error;
  EXPECT_TRUE(one.activated);
  EXPECT_EQ(one.fds, std::vector<int>({3}));
  EXPECT_EQ(one.names, std::vector<std::string>({""}));

  const ListenFds two = parse_listen_fds({"4242", "2", "web:web6"}, kSelf);
  ASSERT_TRUE(two.error.empty()) << two.error;
  EXPECT_EQ(two.fds, std::vector<int>({3, 4}));
  EXPECT_EQ(two.names, std::vector<std::string>({"web", "web6"}));
}

// Every variable that is present but wrong stops the start: serving on a
// descriptor meant for someone else, or binding the address ourselves while
// a manager thinks it owns it, is worse than not starting.
TEST(ParseListenFds, RefusesWhatIsNotMeantForUsOrMakesNoSense) {
  struct Case {
    ListenFdsEnv env;
    const char* says;
  };
  // Every row must leave activated true, with no descriptors and an error containing the fragment;
  // LISTEN_FDNAMES alone also counts as activated. The count is capped at 64, and an overflowing
  // count reads as not a number.
  const Case cases[] = {
      {{"4243", "1", std::nullopt}, "not this process"},
      {{"1", "1", std::nullopt}, "not this process"},
      {{"0", "1", std::nullopt}, "not a process id"},
      {{"42x", "1", std::nullopt}, "not a process id"},
      {{"", "1", std::nullopt}, "not a process id"},
      {{"-4242", "1", std::nullopt}, "not a process id"},
      {{std::nullopt, "1", std::nullopt}, "without LISTEN_PID"},
      {{"4242", std::nullopt, std::nullopt}, "without LISTEN_FDS"},
      {{std::nullopt, std::nullopt, "web"}, "LISTEN_FDNAMES is set without"},
      {{"4242", "0", std::nullopt}, "no socket"},
      {{"4242", "", std::nullopt}, "not a number"},
      {{"4242", "one", std::nullopt}, "not a number"},
      {{"4242", "-1", std::nullopt}, "not a number"},
      {{"4242", "65", std::nullopt}, "more than 64"},
      {{"4242", "99999999999999999999999", std::nullopt}, "not a number"},
      {{"4242", "2", "web"}, "names 1 sockets but LISTEN_FDS is 2"},
      {{"4242", "1", "a:b"}, "names 2 sockets"},
  };
  for (const Case& c : cases) {
    const ListenFds result = parse_listen_fds(c.env, kSelf);
    // Labels every failure in this iteration with the two values, printing "(unset)" for a missing
    // one.
    SCOPED_TRACE(std::string(c.env.listen_pid.value_or("(unset)")) + " / " + c.env.listen_fds.value_or("(unset)"));
    EXPECT_TRUE(result.activated);
    EXPECT_TRUE(result.fds.empty());
    EXPECT_NE(result.error.find(c.says), std::string::npos) << result.error;
  }
}

// Owns one descriptor and closes it on destruction unless it is negative, so a failed call's -1 is
// never closed.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

int loopback_socket(int type, bool listening) {
  const int fd = socket(AF_INET, type, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  if (listening && listen(fd, 1) != 0) return -1;
  return fd;
}

TEST(CheckListeningSocket, AcceptsOnlyAListeningTcpSocket) {
  const Descriptor tcp(loopback_socket(SOCK_STREAM, true));
  ASSERT_GE(tcp.get(), 0);
  EXPECT_EQ(check_listening_socket(tcp.get()), "");

  // The IPv6 check runs only when binding and listening on ::1 succeed.
  const Descriptor tcp6(socket(AF_INET6, SOCK_STREAM, 0));
  sockaddr_in6 any6{};
  any6.sin6_family = AF_INET6;
  any6.sin6_addr = in6addr_loopback;
  if (bind(tcp6.get(), reinterpret_cast<sockaddr*>(&any6), sizeof any6) == 0 && listen(tcp6.get(), 1) == 0) {
    EXPECT_EQ(check_listening_socket(tcp6.get()), "");  // where the machine has IPv6 loopback
  }

  const Descriptor bound(loopback_socket(SOCK_STREAM, false));
  const Descriptor udp(loopback_socket(SOCK_DGRAM, false));
  const Descriptor local(socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un path{};
  path.sun_family = AF_UNIX;  // abstract name: nothing left behind
  const std::string name = "kada-listen-fds-test-" + std::to_string(getpid());
  // Writing the name from sun_path + 1 leaves the first byte zero, which puts the name in the
  // Linux abstract namespace. The length passed to bind counts that zero byte and the name, with
  // no terminator. The pid in the name keeps concurrent runs apart.
  std::copy(name.begin(), name.end(), path.sun_path + 1);
  ASSERT_EQ(bind(local.get(), reinterpret_cast<sockaddr*>(&path),
                 static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
            0);
  ASSERT_EQ(listen(local.get(), 1), 0);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const Descriptor pipe_read(pipe_fds[0]), pipe_write(pipe_fds[1]);
  // dup returns a fresh number, which close then frees. Nothing else is opened before the check,
  // so closed refers to no open descriptor.
  int closed = dup(pipe_fds[0]);
  close(closed);

  struct Case {
    int fd;
    const char* says;
  };
  const Case cases[] = {
      {bound.get(), "not listening"},
      {udp.get(), "not a stream socket"},
      {local.get(), "not an IPv4 or IPv6 socket"},
      {pipe_read.get(), "not a socket"},
      {closed, "not an open descriptor"},
  };
  // rfind(says, 0) == 0 holds only when the message starts with the expected reason.
  for (const Case& c : cases) EXPECT_EQ(check_listening_socket(c.fd).rfind(c.says, 0), 0u) << c.says;
}

// The expected port comes from getsockname because the kernel chose it. IPv6 addresses are
// bracketed, and a descriptor that is not a socket gives an empty string.
TEST(LocalHost, NamesTheAddressAndPortASocketIsBoundTo) {
  const Descriptor tcp(loopback_socket(SOCK_STREAM, true));
  ASSERT_GE(tcp.get(), 0);
  sockaddr_in bound{};
  socklen_t size = sizeof bound;
  ASSERT_EQ(getsockname(tcp.get(), reinterpret_cast<sockaddr*>(&bound), &size), 0);
  EXPECT_EQ(local_host(tcp.get()), "127.0.0.1:" + std::to_string(ntohs(bound.sin_port)));

  const Descriptor tcp6(socket(AF_INET6, SOCK_STREAM, 0));
  sockaddr_in6 loopback6{};
  loopback6.sin6_family = AF_INET6;
  loopback6.sin6_addr = in6addr_loopback;
  loopback6.sin6_port = 0;
  if (bind(tcp6.get(), reinterpret_cast<sockaddr*>(&loopback6), sizeof loopback6) == 0) {
    size = sizeof loopback6;
    ASSERT_EQ(getsockname(tcp6.get(), reinterpret_cast<sockaddr*>(&loopback6), &size), 0);
    EXPECT_EQ(local_host(tcp6.get()), "[::1]:" + std::to_string(ntohs(loopback6.sin6_port)));
  }
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const Descriptor pipe_read(pipe_fds[0]), pipe_write(pipe_fds[1]);
  EXPECT_EQ(local_host(pipe_read.get()), "");
}

// Builds an install tree under the temp directory. With neither folder present the result is
// nullopt, with share/kada-vod-service/media beside bin's parent it is that folder, and once
// bin/media also exists it wins.
TEST(MediaDir, PrefersTheFolderBesideTheProgramThenTheInstalledOne) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("kada-media-dir-test-" + std::to_string(getpid()));
  const fs::path bin = root / "usr" / "bin";
  fs::create_directories(bin);
  EXPECT_EQ(find_media_dir(bin), std::nullopt);
  fs::create_directories(root / "usr" / "share" / "kada-vod-service" / "media");
  EXPECT_EQ(find_media_dir(bin), root / "usr" / "share" / "kada-vod-service" / "media");
  fs::create_directories(bin / "media");
  EXPECT_EQ(find_media_dir(bin), bin / "media");
  fs::remove_all(root);
}

}  // namespace
}  // namespace kada
