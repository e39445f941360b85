// The little HTTP/1 the service speaks itself for requests too long for
// libsoup: parsing a head and writing an answer.
#include "http_head.hpp"

namespace kada {

namespace {

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// "http://host/path?q" -> "/path?q"; the pages only look at path and query.
std::string_view origin_form(std::string_view target) {
  if (target.starts_with('/')) return target;
  const std::size_t scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos) return {};
  for (char c : target.substr(0, scheme_end))
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return {};
  const std::size_t path = target.find_first_of("/?", scheme_end + 3);
  if (path == std::string_view::npos) return "/";
  return target.substr(path);
}

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 416: return "Range Not Satisfiable";
    case 421: return "Misdirected Request";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

}  // namespace

std::size_t leading_empty_lines(std::string_view received) {
  std::size_t i = 0;
  for (;;) {
    if (i < received.size() && received[i] == '\n') {
      ++i;
    } else if (i + 1 < received.size() && received[i] == '\r' && received[i + 1] == '\n') {
      i += 2;
    } else {
      return i;
    }
  }
}

std::size_t find_head_end(std::string_view received) {
  for (std::size_t i = received.find('\n'); i != std::string_view::npos; i = received.find('\n', i + 1)) {
    if (i + 1 < received.size() && received[i + 1] == '\n') return i + 2;
    if (i + 2 < received.size() && received[i + 1] == '\r' && received[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

std::optional<RequestHead> parse_request_head(std::string_view head) {
  const std::size_t line_end = head.find('\n');
  if (line_end == std::string_view::npos) return std::nullopt;
  std::string_view line = head.substr(0, line_end);
  if (line.ends_with('\r')) line.remove_suffix(1);

  const std::size_t first_space = line.find(' ');
  const std::size_t last_space = line.rfind(' ');
  if (first_space == std::string_view::npos || first_space == last_space) return std::nullopt;
  const std::string_view method = line.substr(0, first_space);
  const std::string_view target = line.substr(first_space + 1, last_space - first_space - 1);
  const std::string_view version = line.substr(last_space + 1);
  if (method.empty()) return std::nullopt;
  for (char c : method)
    if (!is_token_char(c)) return std::nullopt;
  if (version != "HTTP/1.0" && version != "HTTP/1.1") return std::nullopt;
  if (target.empty()) return std::nullopt;
  for (char c : target)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return std::nullopt;
  const std::string_view path = origin_form(target);
  if (path.empty()) return std::nullopt;

  RequestHead request{std::string(method), std::string(path), std::string(version), {}, {}, {}, std::string(line)};
  // libsoup reads the same head after us; wherever it could read a header
  // differently (a continuation line, a length given twice, a name with
  // space before its colon), the head is refused instead, so that both
  // always agree on what the request is and that no body follows.
  bool seen_host = false, seen_length = false, seen_encoding = false;
  std::size_t start = line_end + 1;
  while (start < head.size()) {
    std::size_t end = head.find('\n', start);
    if (end == std::string_view::npos) end = head.size();
    std::string_view header = head.substr(start, end - start);
    start = end + 1;
    if (header.ends_with('\r')) header.remove_suffix(1);
    if (header.empty()) break;  // the empty line that ends the head
    // obs-fold, or a line of only spaces and tabs: RFC 9112 lets a server
    // refuse them, and libsoup would take them as part of the header before.
    if (header.front() == ' ' || header.front() == '\t') return std::nullopt;
    if (header.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos) return std::nullopt;
    const std::size_t colon = header.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const std::string_view name = header.substr(0, colon);
    for (char c : name)
      if (!is_token_char(c)) return std::nullopt;
    const std::string_view value = trim(header.substr(colon + 1));
    if (equals_ignoring_case(name, "host")) {
      if (seen_host) return std::nullopt;
      seen_host = true;
      // libsoup makes header values valid UTF-8; a name of ours is ASCII.
      for (unsigned char c : value)
        if (c <= ' ' || c >= 0x7f) return std::nullopt;
      request.host = value;
    } else if (equals_ignoring_case(name, "range")) {
      request.range = value;
    } else if (equals_ignoring_case(name, "sec-fetch-site")) {
      if (request.fetch_site) *request.fetch_site += ", ";
      else request.fetch_site.emplace();
      *request.fetch_site += value;
    } else if (equals_ignoring_case(name, "transfer-encoding")) {
      if (seen_encoding || seen_length) return std::nullopt;
      seen_encoding = true;
      request.has_body = true;
    } else if (equals_ignoring_case(name, "content-length")) {
      if (seen_encoding || seen_length) return std::nullopt;
      seen_length = true;
      // Anything but digits that add up to 0 counts as a body: better to
      // refuse a request than to let a parser that reads it differently
      // wait for bytes we never asked for.
      if (value.empty() || value.find_first_not_of('0') != std::string_view::npos) request.has_body = true;
    }
  }
  return request;
}

std::string_view first_line(std::string_view head) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

std::string escape_for_log(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  std::size_t run = 0;  // start of the pending run of bytes written as they are
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x20 && c < 0x7F && c != '\\') continue;
    out.append(bytes.substr(run, i - run));
    const char escape[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xF]};
    out.append(escape, 4);
    run = i + 1;
  }
  out.append(bytes.substr(run));
  return out;
}

std::string redact_userinfo(std::string_view line) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  const auto at_ignoring_case = [&](std::size_t i, std::string_view what) {
    if (i + what.size() > line.size()) return false;
    for (std::size_t k = 0; k < what.size(); ++k)
      if (lower(line[i + k]) != what[k]) return false;
    return true;
  };
  std::string out;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    // "://", or the same escaped once, as a link inside a query may be.
    std::size_t start = 0;
    if (at_ignoring_case(i, "://")) start = i + 3;
    else if (at_ignoring_case(i, "%3a%2f%2f")) start = i + 9;
    else continue;
    std::size_t end = start, at = std::string_view::npos, at_length = 0;
    for (; end < line.size(); ++end) {
      const char c = line[end];
      if (c == '/' || c == '?' || c == '#' || c == ' ' || c == '&' || at_ignoring_case(end, "%2f") ||
          at_ignoring_case(end, "%3f"))
        break;
      if (c == '@') {
        at = end;
        at_length = 1;
      } else if (at_ignoring_case(end, "%40")) {
        at = end;
        at_length = 3;
      }
    }
    if (at != std::string_view::npos) {
      out.append(line.substr(copied, start - copied));
      out += "***";
      copied = at;
      (void)at_length;
    }
    i = end > i ? end - 1 : i;
  }
  out.append(line.substr(copied));
  return out;
}

std::string format_response_head(int status, const HeaderList& headers) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
  for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
  head += "\r\n";
  return head;
}

}  // namespace kada
