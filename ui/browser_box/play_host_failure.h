// The page the browser box shows when the play service's own pages (the
// welcome page, a play page) cannot be loaded: the engine's page would be
// an English line such as "Could not connect to 127.0.0.1: Connection
// refused", with no word of what to start. Pages the user went on to open
// keep the engine's own error pages.
#pragma once

#include <string>
#include <string_view>

namespace kada {

// Whether `uri` is on the play host: "http://HOST/..." with HOST exactly
// as the program was built with it (case aside), nothing else.
bool is_play_host_uri(std::string_view uri, std::string_view play_host);

// Whether the play host is this machine (127.x.x.x or localhost, any
// port): the bundled service, which the user can start.
bool is_loopback_host(std::string_view play_host);

// The page, Chinese, self-contained (no script, nothing fetched), on a
// background of its own (#fff8e1) unlike the service's pages: that
// the play service at `play_host` does not answer, the engine's reason
// (`detail`, shown as text), and for a service on this machine how to
// start it.
std::string play_host_failure_page(std::string_view play_host, std::string_view detail);

}  // namespace kada
