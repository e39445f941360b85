// The little HTTP/1 the service speaks itself, for requests whose request
// line and headers are too long for libsoup (see main.cpp). No I/O here.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kada {

// How many bytes at the start of `received` are empty lines (CRLF or a bare
// LF). A client may send some before its request line and they are not a
// request; a '\r' at the very end is left, its '\n' may be on its way.
std::size_t leading_empty_lines(std::string_view received);

// Where the request line and headers end: the offset just past the first
// empty line, which may end in CRLF or in a bare LF (libsoup takes both).
// npos while the empty line has not arrived. `received` starts at the
// request line (leading empty lines already taken off).
std::size_t find_head_end(std::string_view received);

struct RequestHead {
  std::string method;
  std::string target;   // as received, in origin form ("/play.php?str=...")
  std::string version;  // "HTTP/1.0" or "HTTP/1.1"
  std::string host;     // the Host header's value, "" when there is none
  // Sec-Fetch-Site, where the engine says the request comes from; given
  // twice, the values joined with ", " (which matches no single word).
  std::optional<std::string> fetch_site;
  std::string range;  // the Range header's value, "" when there is none (for the log)
  // "METHOD TARGET VERSION" as it came, for the log; for an absolute-form
  // target this keeps the scheme and host the client sent.
  std::string request_line;
  // A body follows the head: any Transfer-Encoding, or a Content-Length
  // that is not plainly 0. The service never reads one.
  bool has_body = false;
};

// `head` is everything up to find_head_end(). nullopt (answered with 400)
// when the request line is not "METHOD SP TARGET SP HTTP/1.x", or a header
// line is one libsoup might read differently: no colon, a name that is not a
// token (space before the colon), a line starting with a space or tab
// (obs-fold, or nothing but whitespace), a CR or NUL inside a line, Host
// twice or with a byte outside visible ASCII, Content-Length or Transfer-Encoding twice or together.
std::optional<RequestHead> parse_request_head(std::string_view head);

// The first line of a head, without its line end, whatever it holds.
std::string_view first_line(std::string_view head);

// For the request log: backslash, control bytes and bytes outside ASCII
// become \xNN, so that nothing a client sends can drive the terminal of
// whoever reads the log.
std::string escape_for_log(std::string_view bytes);

// For the request log: the user name and password of every link in `line`
// ("scheme://user:password@host", also escaped once as
// "scheme%3A%2F%2Fuser%3Apassword%40host") become "***", so that
// "ftp://bob:secret@h/a.mp4" is logged as "ftp://***@h/a.mp4".
std::string redact_userinfo(std::string_view line);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// "HTTP/1.1 STATUS REASON\r\n" + the headers + "\r\n".
std::string format_response_head(int status, const HeaderList& headers);

}  // namespace kada
