/*
 * Decides whether a request's Host header names this service, and builds the 421 page for when it
 * does not. is_own_host is checked with the port the request came in on, and render_wrong_host
 * gives the browser the names it should use instead.
 */
#include "own_host.hpp"

#include <string>

namespace kada {

namespace {

bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

// With port 8765, "LOCALHOST:8765" loses its ":8765" suffix and matches. A bare "localhost" is
// refused, because a browser may leave out only port 80.
bool is_own_host(std::string_view host, std::string_view self_host, std::uint16_t port) {
  if (host.empty()) return true;
  if (same_ignoring_case(host, self_host)) return true;
  const std::string suffix = ":" + std::to_string(port);
  std::string_view name = host;
  if (host.ends_with(suffix)) {
    name.remove_suffix(suffix.size());
  } else if (port != 80) {  // a browser leaves out only the default port
    return false;
  }
  return name == "127.0.0.1" || same_ignoring_case(name, "localhost") || name == "[::1]";
}

Page render_wrong_host(std::uint16_t port) {
  const std::string p = std::to_string(port);
  return info_page(421, "wrong-host", "这个地址不属于本服务",
                   "<p>这次请求不是发给咔嗒云点播播放服务本身的（请求里的主机名不是它的名字），"
                   "可能来自另一个网站。为了不让别的网站借它读取你电脑或局域网里的内容，本服务没有处理这次请求。</p>"
                   "<p>本服务的地址是 <code>http://127.0.0.1:" + p + "/</code>（也可以用 localhost:" + p + "）。</p>");
}

}  // namespace kada
