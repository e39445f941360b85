// Which Host headers name this service. A page on another site can make the
// user's browser send requests here (navigation, a form, an image), and by
// DNS rebinding a name of its own can come to point at 127.0.0.1, so that
// its script may read our answers as same-origin. Such a request still
// carries the other site's name in Host; it is refused before anything else
// is done for it.
#pragma once

#include <cstdint>
#include <string_view>

#include "pages.hpp"

namespace kada {

// `host` is the Host header ("" when the request has none: no browser sends
// such a request, a page cannot make it send one). The service's own names
// are `self_host` (the listen address and port as it prints them) and
// 127.0.0.1, localhost and [::1] with `port`, the port the request came in
// on. Names compare without regard to case.
bool is_own_host(std::string_view host, std::string_view self_host, std::uint16_t port);

// 421 Misdirected Request: the page says which names are ours.
Page render_wrong_host(std::uint16_t port);

}  // namespace kada
