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
  // Only the exact lower-case name "localhost" is mapped. Any other name falls through to
  // inet_pton and is refused.
  if (host == "localhost") {
    result.address = "127.0.0.1";
    return result;
  }
  // inet_pton fills up to 16 bytes for AF_INET6 and 4 for AF_INET. The buffer only takes the parse
  // result; the text form is what gets stored.
  unsigned char buf[16];
  // A bracketed host must hold more than the two brackets, so "[]" skips this branch and then
  // fails as IPv4. The stored address drops the brackets, as Options::address expects.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const std::string inner(host.substr(1, host.size() - 2));
    if (inet_pton(AF_INET6, inner.c_str(), buf) != 1) return std::nullopt;
    result.address = inner;
    return result;
  }
  // An unbracketed IPv6 literal lands here and fails, because inet_pton with AF_INET accepts only
  // dotted IPv4.
  const std::string v4(host);
  if (inet_pton(AF_INET, v4.c_str(), buf) != 1) return std::nullopt;
  result.address = v4;
  return result;
}

// Walks args once, left to right. A later repeat of an option overwrites the earlier value, and
// the first error returns at once with options left empty. --help only sets the flag and parsing
// goes on, so a bad argument after it still gives an error.
ParsedOptions parse_options(const std::vector<std::string>& args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    std::optional<std::string> inline_value;
    // Only long options take the "--name=value" form, split at the first '=', so "--log=a=b" logs
    // to "a=b". "-h=x" is not split and is reported as an unknown argument.
    if (arg.starts_with("--") && arg.find('=') != std::string::npos) {
      inline_value = arg.substr(arg.find('=') + 1);
      arg = arg.substr(0, arg.find('='));
    }
    if (arg == "--help" || arg == "-h") {
      if (inline_value) return {std::nullopt, "--help takes no value"};
      options.help = true;
      continue;
    }
    // Pointer-to-member tables let one lookup set any of the flag fields. They are static, so each
    // table is built once for the process.
    static const std::vector<std::pair<std::string_view, bool Options::*>> kSwitches = {
        {"--allow-peer-to-peer", &Options::allow_peer_to_peer},
        {"--stop-seeding-after-playback", &Options::stop_seeding_after_playback},
        {"--dht", &Options::dht},
        {"--peers-loopback-only", &Options::peers_loopback_only},
    };
    auto is_switch = std::find_if(kSwitches.begin(), kSwitches.end(), [&](const auto& s) { return s.first == arg; });
    if (is_switch != kSwitches.end()) {
      if (inline_value) return {std::nullopt, arg + " takes no value"};
      options.*(is_switch->second) = true;
      continue;
    }
    // low and high are inclusive bounds, checked before the field is written. For example
    // "--cache-size=8" fails with "from 16 to 100000000", while "--upload-limit 0" is accepted.
    struct Bounded {
      std::string_view name;
      unsigned Options::*field;
      unsigned low;
      unsigned high;
    };
    static const std::vector<Bounded> kBounded = {
        {"--upload-limit", &Options::upload_limit_kib, 0, 1000000},
        {"--cache-size", &Options::cache_size_mib, 16, 100000000},
        {"--max-torrents", &Options::max_torrents, 1, 1000},
        {"--metadata-timeout", &Options::metadata_timeout_seconds, 1, 86400},
    };
    auto bounded = std::find_if(kBounded.begin(), kBounded.end(), [&](const Bounded& b) { return b.name == arg; });
    static const std::vector<std::string_view> kCounts = {"--head-timeout", "--idle-timeout", "--total-timeout",
                                                          "--max-connections", "--fetch-timeout"};
    const bool is_count = std::find(kCounts.begin(), kCounts.end(), arg) != kCounts.end();
    // Every option that takes a value must pass this test. A name given its own branch below but
    // left out here is rejected as unknown before that branch is reached.
    if (arg != "--listen" && arg != "--log" && arg != "--media-dir" && arg != "--idle-exit" &&
        arg != "--torrent-cache" && !is_count && bounded == kBounded.end()) {
      return {std::nullopt, "unknown argument '" + args[i] + "'"};
    }
    // A separate value is taken from the next argument whatever it looks like, so "--log --help"
    // sets log_file to "--help" and leaves help unset.
    std::string value;
    if (inline_value) {
      value = *inline_value;
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return {std::nullopt, arg + " needs a value"};
    }
    // Rejects both "--log=" and an empty next argument, so an empty string in Options keeps
    // meaning "use the default".
    if (value.empty()) return {std::nullopt, arg + " needs a non-empty value"};
    if (bounded != kBounded.end()) {
      const auto n = parse_u64(value);
      if (!n || *n < bounded->low || *n > bounded->high) {
        return {std::nullopt, arg + " wants a whole number from " + std::to_string(bounded->low) + " to " +
                                  std::to_string(bounded->high) + ", got '" + value + "'"};
      }
      // Written only after the inclusive range check has passed.
      options.*(bounded->field) = static_cast<unsigned>(*n);
    } else if (arg == "--torrent-cache") {
      options.torrent_cache = value;
    } else if (is_count) {
      // Zero is refused for these timeouts and for the connection count, unlike --idle-exit, where
      // 0 means never.
      const auto count = parse_u64(value);
      if (!count || *count == 0 || *count > 1000000) {
        return {std::nullopt, arg + " wants a whole number from 1 to 1000000, got '" + value + "'"};
      }
      const auto n = static_cast<unsigned>(*count);
      // kCounts and this chain must list the same names. A name in kCounts without its own branch
      // here ends up in max_connections.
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
      // 0 is accepted here; per the field's comment in Options, it means never exit.
      if (!seconds || *seconds > kMaxIdleExitSeconds) {
        return {std::nullopt, "--idle-exit wants a number of seconds from 0 to " +
                                  std::to_string(kMaxIdleExitSeconds) + ", got '" + value + "'"};
      }
      options.idle_exit_seconds = static_cast<unsigned>(*seconds);
    } else if (arg == "--log") {
      options.log_file = value;
    } else {
      // After the unknown-argument test above, the only name that can reach here is --media-dir.
      options.media_dir = value;
    }
  }
  // error stays empty on success, as ParsedOptions documents.
  return {options, {}};
}

// Only the listen address and the idle-exit time come from kDefaultListen and
// kDefaultIdleExitSeconds. Every other default is written out literally and must be kept in step
// with the initialisers in Options by hand.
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
         "  --fetch-timeout S      give up on an ftp server, or the web server of a .torrent\n"
         "                         link, that takes S seconds to connect, to reply, or to\n"
         "                         send the next byte (default 20).\n"
         "\n"
         "Magnet links and .torrent files (see the README for what joining a swarm means):\n"
         "  --allow-peer-to-peer   join swarms without asking on the play page, for this run.\n"
         "  --upload-limit KIB     upload at most KIB KiB/s per torrent (default 0: no limit).\n"
         "  --stop-seeding-after-playback\n"
         "                         stop a torrent 30 s after its playback stops, instead of\n"
         "                         after 5 minutes.\n"
         "  --cache-size MIB       cap of the torrent cache (default 4096).\n"
         "  --max-torrents N       torrents running at once (default 8).\n"
         "  --metadata-timeout S   give up a magnet link whose metadata has not come after\n"
         "                         S seconds (default 120).\n"
         "  --dht                  also find peers through DHT and local discovery, and map\n"
         "                         the port with UPnP/NAT-PMP (default: only the link's peers\n"
         "                         and trackers).\n"
         "  --torrent-cache DIR    keep torrents in DIR (default\n"
         "                         $XDG_CACHE_HOME/kada-vod/torrents).\n"
         "  --peers-loopback-only  for tests: peers and trackers only in 127.0.0.0/8.\n"
         "  -h, --help             show this help.\n"
         "\n"
         "Bad arguments exit with status 2; a port in use or unusable handed sockets, 1.\n";
}

}  // namespace kada
