/*
 * Decides whether an address belongs to the play host and whether that host is this machine, and
 * builds the Chinese page shown when the play service does not answer. The page builder escapes
 * the host and the engine's reason through html_text. It relies on is_loopback_host to choose
 * between start-up commands and a network hint. Comparisons of the scheme, the host and
 * "localhost" ignore ASCII case through equal_icase.
 */
#include "ui/browser_box/play_host_failure.h"

#include <cctype>

#include "ui/browser_box/page_text.h"

namespace kada {

namespace {

// Lengths must match first; each byte goes through unsigned char so that bytes above 127 never
// reach tolower as negative values.
bool equal_icase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

bool is_play_host_uri(std::string_view uri, std::string_view play_host) {
    constexpr std::string_view kScheme = "http://";
    if (uri.size() < kScheme.size() || !equal_icase(uri.substr(0, kScheme.size()), kScheme)) return false;
    uri.remove_prefix(kScheme.size());
    const std::size_t end = uri.find_first_of("/?#");
    return equal_icase(uri.substr(0, end), play_host);
}

bool is_loopback_host(std::string_view play_host) {
    std::string_view name = play_host.substr(0, play_host.rfind(':'));
    if (play_host.find(':') == std::string_view::npos) name = play_host;
    if (equal_icase(name, "localhost")) return true;
    if (!name.starts_with("127.")) return false;
    int dots = 0;
    for (char c : name) {
        if (c == '.') ++dots;
        else if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    return dots == 3;
}

std::string play_host_failure_page(std::string_view play_host, std::string_view detail) {
    const std::string host = html_text(play_host);
    std::string html =
        "<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">"
        "<title>播放服务没有回应</title><style>"
        "html,body{margin:0;padding:0}"
        "body{background:#fff8e1;color:#222;"
        "font:14px/1.6 \"WenQuanYi Micro Hei\",\"Noto Sans CJK SC\",sans-serif}"
        "main{box-sizing:border-box;width:854px;max-width:100%;padding:18px 28px}"
        "h1{font-size:20px;margin:0 0 10px}p{margin:6px 0}"
        "code{font-family:monospace;background:#fff;border:1px solid #d8d8d8;padding:1px 5px;white-space:nowrap}"
        ".detail{color:#666;font-size:12px;word-break:break-all}"
        "</style></head><body data-kind=\"play-host-down\"><main>"
        "<h1>播放服务没有回应</h1>"
        "<p>程序连不上播放服务 <code>";
    html += host;
    html += "</code>，打不开它的页面。</p>";
    if (is_loopback_host(play_host)) {
        html +=
            "<p>播放服务应在本机上运行，看来它没有启动。启动它的办法：</p><ul>"
            "<li>装了 kada-vod-service 软件包的：在终端里运行 "
            "<code>systemctl --user start kada-vod-service.socket</code>；</li>"
            "<li>自己编译的：在终端里运行编译目录里的 <code>kada-vod-service --listen ";
        html += host;
        html += "</code>（例如 <code>build/kada-vod-service --listen ";
        html += host;
        html += "</code>）。</li></ul>";
    } else {
        html += "<p>请检查网络连接，或者稍后再试。</p>";
    }
    html += "<p>服务启动以后，再按一次“云 点 播”就会重新连接。</p>";
    if (!detail.empty()) {
        html += "<p class=\"detail\">浏览器给出的原因：";
        html += html_text(detail);
        html += "</p>";
    }
    html += "</main></body></html>\n";
    return html;
}

}  // namespace kada
