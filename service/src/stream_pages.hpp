// Pages of the links the service fetches itself: the player of a stream
// and what a source's failure looks like.
#pragma once

#include <string_view>

#include "pages.hpp"

namespace kada {

// <video src="/stream/ID"> with the player script, titled after `name`.
Page render_stream_player(std::string_view id, std::string_view name);

// A source that failed before its first byte: `message` is the source's
// own (Chinese, no user name or password in it).
Page render_source_failed(int status, std::string_view message);

// 503 when every registered source is in use by an answer.
Page render_sources_busy();

}  // namespace kada
