// The page the box shows in place of the play service's when the loopback
// port the program would load from is held by another account: whatever
// listens there is that account's, so nothing is loaded from it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kada {

// The host (brackets of an IPv6 literal kept off) and port of an http or
// https address, read the way the engine reads them: the authority ends at
// '/', '\', '?' or '#', user information before the last '@' is no part of
// the host. Nothing for other schemes or a port that is not a number.
struct HostPort {
    std::string host;
    std::uint16_t port = 0;
};
std::optional<HostPort> http_host_port(std::string_view uri);

// The page itself: Chinese, made here, with no script and nothing to load.
// `uid` is the holder's account, or uid_t(-1) when it could not be told.
std::string held_port_page(const HostPort& where, uid_t uid);

}  // namespace kada
