// The HTTP side of the source seam: any ByteSource served as an answer of
// libsoup's, with single byte ranges (206, 416), as its bytes arrive.
#pragma once

#include <libsoup/soup.h>

#include <memory>

#include "service.hpp"
#include "source.hpp"

namespace kada {

// Answers `msg` from `source`. The message is paused until the source is
// ready and between reads; at most two reads of kStreamChunkBytes are in
// memory per answer. `range_header` is null when there is none (or the
// client sent If-Range). A source that fails before its first byte gets a
// page of its own (404, 502, 504, 507 by the error's kind); one that fails
// later ends the connection, so the client sees a short body, never a
// complete-looking wrong one.
void serve_source(Service& service, SoupServerMessage* msg, std::shared_ptr<ByteSource> source,
                  const char* range_header);

inline constexpr std::size_t kStreamChunkBytes = 256 * 1024;

// /stream/ID and /status/ID: the sources play pages registered.
void serve_stream(Service& service, SoupServerMessage* msg, std::string_view id, const char* range_header);
void serve_status(Service& service, SoupServerMessage* msg, std::string_view id);

}  // namespace kada
