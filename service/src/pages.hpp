// The HTML the service answers with. Every byte that came from a request
// goes through html_text()/html_escape() before it lands in a page.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kada {

struct Page {
  int status = 200;
  std::string html;
};

// What a page shows of a link, and of each part of one, is cut to these
// lengths; magnet parts past kMagnetPartsKept (link.hpp) are only counted.
// Actions that need the whole link (the player's src, the link to open a
// web page) carry it whole, so a page is never much longer than the link
// escaped: at most 5 bytes per link byte plus a few tens of KB.
inline constexpr std::size_t kShownLinkBytes = 2048;
inline constexpr std::size_t kShownPartBytes = 512;

// The visible part of the desktop program's web view; the player fills it.
inline constexpr int kPlayerWidth = 854;
inline constexpr int kPlayerHeight = 488;

// The Host header is only used when it looks like a host (name, IPv4,
// [IPv6], optional port); anything else falls back to `fallback`.
std::string usable_host(std::string_view host_header, std::string_view fallback);

// "http://HOST/media/sample.webm"
std::string sample_link(std::string_view host);

Page render_welcome(std::string_view host);

// `query` is the request target after its first '?'.
Page render_play(std::string_view query, std::string_view host);

// Served as /img/play.js and loaded by the player page. It starts playback
// muted when the engine refuses to autoplay with sound (WebKitGTK's default
// policy), and says so in the page when the video cannot be played at all.
inline constexpr std::string_view kPlayerScriptPath = "/img/play.js";
std::string_view player_script();

// The player script asks here, with "url=" and the video's address
// escaped, what that address answers when the engine could not play it.
inline constexpr std::string_view kProbePath = "/probe";
// The address to ask: an http(s) address with a host, nothing else (no
// other scheme, no line breaks); nullopt when the query holds none.
std::optional<std::string> probe_address(std::string_view query);
// The answer for the player script, as JSON: {"reason":R[,"status":N]}
// where R is "format" (the file is there, so the engine cannot play its
// format), "not-found" (404, 410), "refused" (401, 403), "http-error"
// (any other status) or "no-answer" (no HTTP answer at all: `status`
// empty).
std::string probe_verdict(std::optional<int> status);

Page render_not_found(std::string_view path);
Page render_method_not_allowed(std::string_view method);
Page render_request_too_large(std::size_t limit_bytes);
// 400 for a request line the service cannot read.
Page render_bad_request();
// 503 when the service holds too many long answers for slow readers.
Page render_busy();
// 413 for a GET or HEAD that comes with a body; the body is not read.
Page render_body_not_accepted();
// 416 for a byte range that starts past the end of a file of `size` bytes.
Page render_range_not_satisfiable(std::uint64_t size);

// A page in the style of the others: `heading` is plain text (escaped
// here), `body_markup` is mark-up whose request bytes are already escaped.
Page info_page(int status, std::string_view kind, std::string_view heading, std::string body_markup);

}  // namespace kada
