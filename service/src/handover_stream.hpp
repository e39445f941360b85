// The stream a connection is handed to libsoup on. We read each request's
// head ourselves before libsoup sees it (to bound it in size and time and to
// refuse bodies), so libsoup must get those bytes back first: the input
// yields them, then reads on from the socket. Closing the stream closes the
// socket and tells the service, which counts open connections.
#pragma once

#include <gio/gio.h>

#include <string>

namespace kada {

using StreamClosed = void (*)(void* data);

// Takes over `connection` (the caller's reference). `already_read` is what
// libsoup reads first. `on_closed` runs once, on the main thread, when the
// stream is closed or dropped; `data` is passed to it.
GIOStream* handover_stream_new(GSocketConnection* connection, std::string already_read, StreamClosed on_closed,
                               void* data);

}  // namespace kada
