// The command line of kada-vod-service.
#include "options.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include "text.hpp"

namespace kada {

std::optional<ListenAddress> parse_listen(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const auto port = parse_u64(text.substr(colon + 1));
  if (!port || *port > 65535) return std::nullopt;

  ListenAddress result;
  result.port = static_cast<std::uint16_t>(*port);
  if (host == "localhost") {
    result.address = "127.0.0.1";
    return result;
  }
  unsigned char buf[16];
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const std::string inner(host.substr(1, host.size() - 2));
    if (inet_pton(AF_INET6, inner.c_str(), buf) != 1) return std::nullopt;
    result.address = inner;
    return result;
  }
  const std::string v4(host);
  if (inet_pton(AF_INET, v4.c_str(), buf) != 1) return std::nullopt;
  result.address = v4;
  return result;
}

ParsedOptions parse_options(const std::vector<std::string>& args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    std::optional<std::string> inline_value;
    if (arg.starts_with("--") && arg.find('=') != std::string::npos) {
      inline_value = arg.substr(arg.find('=') + 1);
      arg = arg.substr(0, arg.find('='));
    }
    if (arg == "--help" || arg == "-h") {
      if (inline_value) return {std::nullopt, "--help takes no value"};
      options.help = true;
      continue;
    }
    static const std::vector<std::string_view> kCounts = {"--head-timeout", "--idle-timeout", "--total-timeout",
                                                          "--max-connections", "--fetch-timeout"};
    const bool is_count = std::find(kCounts.begin(), kCounts.end(), arg) != kCounts.end();
    if (arg != "--listen" && arg != "--log" && arg != "--media-dir" && arg != "--idle-exit" && !is_count) {
      return {std::nullopt, "unknown argument '" + args[i] + "'"};
    }
    std::string value;
    if (inline_value) {
      value = *inline_value;
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return {std::nullopt, arg + " needs a value"};
    }
    if (value.empty()) return {std::nullopt, arg + " needs a non-empty value"};
    if (is_count) {
      const auto count = parse_u64(value);
      if (!count || *count == 0 || *count > 1000000) {
        return {std::nullopt, arg + " wants a whole number from 1 to 1000000, got '" + value + "'"};
      }
      const auto n = static_cast<unsigned>(*count);
      if (arg == "--head-timeout") options.head_timeout_seconds = n;
      else if (arg == "--idle-timeout") options.idle_timeout_seconds = n;
      else if (arg == "--total-timeout") options.total_timeout_seconds = n;
      else if (arg == "--fetch-timeout") options.fetch_timeout_seconds = n;
      else options.max_connections = n;
    } else if (arg == "--listen") {
      const auto listen = parse_listen(value);
      if (!listen) {
        return {std::nullopt, "--listen wants ADDRESS:PORT with an IP address (or localhost) and a port "
                              "from 0 to 65535, got '" + value + "'"};
      }
      options.address = listen->address;
      options.port = listen->port;
    } else if (arg == "--idle-exit") {
      const auto seconds = parse_u64(value);
      if (!seconds || *seconds > kMaxIdleExitSeconds) {
        return {std::nullopt, "--idle-exit wants a number of seconds from 0 to " +
                                  std::to_string(kMaxIdleExitSeconds) + ", got '" + value + "'"};
      }
      options.idle_exit_seconds = static_cast<unsigned>(*seconds);
    } else if (arg == "--log") {
      options.log_file = value;
    } else {
      options.media_dir = value;
    }
  }
  return {options, {}};
}

std::string usage_text() {
  return "Usage: kada-vod-service [--listen ADDRESS:PORT] [--log FILE] [--media-dir DIR]\n"
         "                        [--idle-exit SECONDS] [--head-timeout S] [--idle-timeout S]\n"
         "                        [--total-timeout S] [--max-connections N] [--fetch-timeout S]\n"
         "\n"
         "The play service of kada-vod: serves the welcome page (/img/1.html), the play\n"
         "page (/play.php?str=LINK) and sample media (/media/NAME) over HTTP.\n"
         "\n"
         "  --listen ADDRESS:PORT  where to listen (default " + std::string(kDefaultListen) + ").\n"
         "                         ADDRESS is an IP address, [IPv6] or localhost. Port 0\n"
         "                         picks a free port. The chosen address is printed as\n"
         "                         'listening on http://ADDRESS:PORT'.\n"
         "  --log FILE             append one line per request (the request line) to FILE.\n"
         "  --media-dir DIR        serve /media/NAME from DIR instead of the bundled samples.\n"
         "  --idle-exit SECONDS    when started by socket activation (LISTEN_FDS), exit after\n"
         "                         this long with no connection open (default " +
         std::to_string(kDefaultIdleExitSeconds) + ", 0: never).\n"
         "                         The handed sockets are then used and --listen is not.\n"
         "  --head-timeout S       close a connection that has not sent its request line\n"
         "                         and headers S seconds after it opened (default 20).\n"
         "  --idle-timeout S       close a connection that neither sends nor takes\n"
         "                         anything for S seconds while answered (default 30).\n"
         "  --total-timeout S      close any connection S seconds after it opened\n"
         "                         (default 300).\n"
         "  --max-connections N    connections open at once (default 1024; never more\n"
         "                         than the descriptor limit minus 32).\n"
         "  --fetch-timeout S      give up on an ftp server that takes S seconds to connect,\n"
         "                         to reply, or to send the next byte (default 20).\n"
         "  -h, --help             show this help.\n"
         "\n"
         "Bad arguments exit with status 2; a port in use or unusable handed sockets, 1.\n";
}

}  // namespace kada
