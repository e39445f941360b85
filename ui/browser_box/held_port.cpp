/*
 * Reads the host and port out of http and https addresses, and builds the page shown when the
 * loopback port they name is held by another account. http_host_port drops the scheme and takes
 * its default port, cuts the authority, drops user information, then splits off a bracketed IPv6
 * literal or a plain host:port. held_port_page escapes that place with html_text and puts it into
 * a fixed page with no script.
 */
#include "ui/browser_box/held_port.h"

#include <algorithm>
#include <charconv>

#include "ui/browser_box/page_text.h"

namespace kada {

namespace {

// Only uppercase ASCII in s is folded, so the prefix must already be lowercase.
bool starts_icase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

}  // namespace

std::optional<HostPort> http_host_port(std::string_view uri) {
    std::uint16_t port;
    if (starts_icase(uri, "http://")) {
        // The scheme's default port; port text in the address replaces it.
        uri.remove_prefix(7), port = 80;
    } else if (starts_icase(uri, "https://")) {
        uri.remove_prefix(8), port = 443;
    } else {
        return std::nullopt;
    }
    std::string_view authority = uri.substr(0, uri.find_first_of("/\\?#"));
    // The last '@' is used, so "a:p@ss@host:81" leaves "host:81".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority, port_text;
    // "[::1]:8080" gives host "::1" and port text "8080"; anything after ']' other than ':' is
    // refused.
    if (!authority.empty() && authority.front() == '[') {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            port_text = after.substr(1);
        }
    } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port_text = authority.substr(colon + 1);
    }
    // "host:" gives empty port text and keeps the default port.
    if (!port_text.empty()) {
        unsigned value = 0;
        auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
        if (ec != std::errc() || end != port_text.data() + port_text.size() || value > 65535) return std::nullopt;
        port = static_cast<std::uint16_t>(value);
    }
    return HostPort{std::string(host), port};
}

std::string held_port_page(const HostPort& where, uid_t uid) {
    // A host with ':' is bracketed again: "::1" and 8080 give "[::1]:8080".
    std::string place = where.host.find(':') != std::string::npos ? "[" + where.host + "]" : where.host;
    place = html_text(place + ":" + std::to_string(where.port));
    std::string holder = uid == static_cast<uid_t>(-1) ? std::string("无法确定占用它的账户")
                                                        : "占用它的是另一个账户（uid " + std::to_string(uid) + "）";
    return "<!doctype html><html lang=zh-CN><head><meta charset=utf-8>"
           "<meta http-equiv=Content-Security-Policy content=\"default-src 'none'; style-src 'unsafe-inline'\">"
           "<title>播放服务端口被占用</title></head>"
           "<body style='font:14px sans-serif;margin:24px;color:#222;background:#fff'>"
           "<h3 style='margin:0 0 12px'>播放服务的端口被另一个账户占用</h3>"
           "<p>本机地址 " + place + " 上监听的不是您自己的播放服务：" + holder +
           "。为保护您的链接和账户，本程序没有从该地址载入任何内容。</p>"
           "<p>请让占用该端口的程序退出，或请管理员处理，然后重新启动本程序。</p>"
           "</body></html>";
}

}  // namespace kada
