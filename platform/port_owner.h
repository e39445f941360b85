// Who holds a loopback port: the accounts owning the TCP sockets that listen
// where a connection to the address would go, as the kernel lists them.
// Any local account may bind a free loopback port first, so a page from
// there is only as trustworthy as that account.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kada::platform {

// A listening TCP socket: its local address (IPv4 sockets as IPv4-mapped
// IPv6), port and owner.
struct Listener {
    std::array<std::uint8_t, 16> address{};
    std::uint16_t port = 0;
    uid_t uid = 0;
};

// Where a connection to a host and port may go, when the host is on
// loopback: a dotted IPv4 address in 127.0.0.0/8 or 0.0.0.0, ::1 (in
// brackets or not), an IPv4-mapped 127 address, or localhost. Nothing for
// any other host, which is not checked.
struct LoopbackEndpoint {
    std::vector<std::array<std::uint8_t, 16>> addresses;
    std::uint16_t port = 0;
};
std::optional<LoopbackEndpoint> loopback_endpoint(std::string_view host, std::uint16_t port);

// The owner of a listener that would take a connection to the endpoint and
// is neither `me` nor root; nothing when every such listener (if any) is
// ours or the system's.
std::optional<uid_t> foreign_holder(const std::vector<Listener>& listeners, const LoopbackEndpoint& endpoint,
                                    uid_t me);

// The machine's listening TCP sockets, IPv4 and IPv6, through sock_diag
// (only listeners are asked for, so the cost does not grow with the
// connections open), else /proc/net/tcp and tcp6. Nothing when neither can
// be read.
std::optional<std::vector<Listener>> tcp_listeners();

// The rows in LISTEN state of a /proc/net/tcp or tcp6 table.
std::vector<Listener> parse_proc_net_tcp(std::string_view table, bool ipv6);

// The account holding the port on a loopback host when it is neither this
// user nor root. Nothing for a host not on loopback, a port nobody holds,
// or one ours. When the sockets cannot be listed at all the port counts as
// held by someone unknown: `uid_t(-1)`.
std::optional<uid_t> loopback_port_held_by_another(std::string_view host, std::uint16_t port);

}  // namespace kada::platform
