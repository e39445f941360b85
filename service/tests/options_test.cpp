/*
 * Tests parse_options, which turns an argument list into a ParsedOptions holding either options or
 * an error message. It checks the defaults, the "--name value" and "--name=value" spellings, and
 * the numeric ranges. It also tests parse_listen on its own, which reads the ADDRESS:PORT form
 * used by --listen.
 */
#include "options.hpp"

#include <gtest/gtest.h>

namespace kada {
namespace {

TEST(ParseOptions, DefaultsToTheFixedLoopbackPort) {
  const ParsedOptions parsed = parse_options({});
  ASSERT_TRUE(parsed.options.has_value());
  EXPECT_EQ(parsed.options->address, "127.0.0.1");
  EXPECT_EQ(parsed.options->port, 8765);
  EXPECT_TRUE(parsed.options->log_file.empty());
  EXPECT_FALSE(parsed.options->help);
}

TEST(ParseOptions, ReadsEveryOptionInBothSpellings) {
  const ParsedOptions parsed =
      parse_options({"--listen", "127.0.0.1:0", "--log=/tmp/x.log", "--media-dir", "/srv/media"});
  ASSERT_TRUE(parsed.options.has_value()) << parsed.error;
  EXPECT_EQ(parsed.options->port, 0);
  EXPECT_EQ(parsed.options->log_file, "/tmp/x.log");
  EXPECT_EQ(parsed.options->media_dir, "/srv/media");
  // An option that is not given keeps its default.
  EXPECT_EQ(parsed.options->idle_exit_seconds, kDefaultIdleExitSeconds);
  // The idle exit accepts both ends of its range, 0 and 86400.
  EXPECT_EQ(parse_options({"--idle-exit", "0"}).options->idle_exit_seconds, 0u);
  EXPECT_EQ(parse_options({"--idle-exit=86400"}).options->idle_exit_seconds, 86400u);
  const ParsedOptions limits = parse_options(
      {"--head-timeout", "2", "--idle-timeout=3", "--total-timeout", "40", "--max-connections", "100"});
  ASSERT_TRUE(limits.options.has_value()) << limits.error;
  EXPECT_EQ(limits.options->head_timeout_seconds, 2u);
  EXPECT_EQ(limits.options->idle_timeout_seconds, 3u);
  EXPECT_EQ(limits.options->total_timeout_seconds, 40u);
  EXPECT_EQ(limits.options->max_connections, 100u);
  EXPECT_TRUE(parse_options({"-h"}).options->help);
  EXPECT_TRUE(parse_options({"--help"}).options->help);
}

TEST(ParseListen, AcceptsAddressesAndPorts) {
  struct Case {
    const char* text;
    const char* address;
    int port;
  };
  // "localhost" becomes 127.0.0.1. An IPv6 address must be bracketed, and it is stored without the
  // brackets.
  const Case cases[] = {
      {"127.0.0.1:8765", "127.0.0.1", 8765},
      {"0.0.0.0:65535", "0.0.0.0", 65535},
      {"localhost:80", "127.0.0.1", 80},
      {"[::1]:0", "::1", 0},
  };
  for (const Case& c : cases) {
    const auto listen = parse_listen(c.text);
    ASSERT_TRUE(listen.has_value()) << c.text;
    EXPECT_EQ(listen->address, c.address);
    EXPECT_EQ(listen->port, c.port);
  }
  // Rejected: a missing address or port, a port past 65535 or negative, trailing characters, an
  // octet of 256, host names other than localhost, IPv6 without brackets or with an unclosed one.
  for (const char* bad : {"", "8765", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:-1",
                          "127.0.0.1:80x", "256.0.0.1:80", "example.com:80", "::1:80", "[::1:80", ":80"}) {
    EXPECT_FALSE(parse_listen(bad).has_value()) << bad;
  }
}

TEST(ParseOptions, RejectsBadArgumentsWithAMessage) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  // Each case names a fragment the message must contain. The idle exit takes whole seconds from 0
  // to 86400. Timeouts and the connection limit take whole numbers from 1 to 1000000, so 0, 1.5,
  // -3 and a value too large all fail.
  const Case cases[] = {
      {{"--listen"}, "needs a value"},
      {{"--listen", "nowhere"}, "ADDRESS:PORT"},
      {{"--listen=127.0.0.1:99999"}, "ADDRESS:PORT"},
      {{"--log"}, "needs a value"},
      {{"--log="}, "non-empty"},
      {{"--media-dir"}, "needs a value"},
      {{"--port", "80"}, "unknown argument '--port'"},
      {{"extra"}, "unknown argument 'extra'"},
      {{"--help=yes"}, "no value"},
      {{"--idle-exit", "soon"}, "seconds from 0 to 86400"},
      {{"--idle-exit=-1"}, "seconds from 0 to 86400"},
      {{"--idle-exit=86401"}, "seconds from 0 to 86400"},
      {{"--head-timeout", "0"}, "from 1 to 1000000"},
      {{"--idle-timeout", "1.5"}, "from 1 to 1000000"},
      {{"--total-timeout", "-3"}, "from 1 to 1000000"},
      {{"--max-connections", "99999999999"}, "from 1 to 1000000"},
      {{"--max-connections"}, "needs a value"},
  };
  for (const Case& c : cases) {
    const ParsedOptions parsed = parse_options(c.args);
    // The first argument labels a failing case, which is enough since the cases differ there.
    EXPECT_FALSE(parsed.options.has_value()) << c.args[0];
    EXPECT_NE(parsed.error.find(c.says), std::string::npos) << c.args[0] << " said: " << parsed.error;
  }
}

}  // namespace
}  // namespace kada
