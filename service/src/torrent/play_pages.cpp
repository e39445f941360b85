/*
 * Builds the HTML of a torrent's playback pages: the consent question before joining a swarm, the
 * file list when nothing can be played, the refusal of a consent press, and the player page. It
 * also holds the script that fills the player's status line. Every page but the player goes
 * through info_page with a status, a class name and a title. Text from the torrent or the caller
 * passes through html_text, and values placed in attributes through html_escape. The consent
 * buttons lead to kAgreePath with the page's token; the player page names /stream/ID and
 * /status/ID, and the status script polls the latter.
 */
#include "torrent/play_pages.hpp"

#include <cstdio>
#include <string>

#include "text.hpp"

namespace kada::torrent {

namespace {

constexpr std::string_view kSwarmSentence =
    "要加入它的下载群（P2P）：群里的陌生人会看到你的 IP 地址，"
    "你也会把已经下载的部分上传给他们。";

// The most files listed on the nothing-to-play page: with 250 files, 200 are listed and a closing
// line counts the other 50.
constexpr std::size_t kListedFiles = 200;

// Divides by 1024 until the value is below 1024 or the unit reaches TB. For example, 1536 gives
// "1.5 KB" and 1023 gives "1023 B" with no decimal. From 1024 TB up the number keeps growing in
// TB, and 32 characters still hold the largest 64-bit value.
std::string shown_size(std::uint64_t bytes) {
  const char* units[] = {"B", "KB", "MB", "GB", "TB"};
  double n = static_cast<double>(bytes);
  int unit = 0;
  while (n >= 1024 && unit < 4) {
    n /= 1024;
    ++unit;
  }
  char out[32];
  std::snprintf(out, sizeof out, unit ? "%.1f %s" : "%.0f %s", n, units[unit]);
  return out;
}

}  // namespace

Page render_consent(std::string_view token, std::string_view link, std::string_view name, bool torrent_file) {
  // The token is escaped for the href attribute. The second button appends &amp;remember=1, the
  // escaped form of &, so the browser asks for ?t=TOKEN&remember=1.
  std::string agree = std::string(kAgreePath) + "?t=" + html_escape(token);
  std::string body = "<p class=\"consent\">" + std::string(torrent_file ? "播放这个种子文件" : "播放磁力链接") +
                     std::string(kSwarmSentence) + "</p>";
  body += "<p><a class=\"button\" id=\"agree\" href=\"" + agree + "\">加入并播放</a> "
          "<a class=\"button\" id=\"agree-always\" href=\"" + agree + "&amp;remember=1\">加入并播放，以后不再询问</a></p>";
  if (!name.empty()) {
    // The name and the link are each cut to their own byte limit, and an ellipsis follows only
    // when something was cut off.
    std::string shown_name(name.substr(0, kShownPartBytes));
    body += "<p class=\"name\">名称：" + html_text(shown_name) + (name.size() > shown_name.size() ? "……" : "") + "</p>";
  }
  std::string shown(link.substr(0, kShownLinkBytes));
  body += "<p class=\"link\">链接：" + html_text(shown) + (link.size() > shown.size() ? "……" : "") + "</p>";
  return info_page(200, "torrent-consent", "要加入 P2P 下载群吗？", std::move(body));
}

// The status is passed through unchanged, so the caller picks the HTTP code; the paths below are
// cut like the consent page's name.
Page render_nothing_to_play(int status, std::string_view why, const std::vector<FileEntry>& files) {
  std::string body = "<p class=\"error\">" + html_text(why) + "</p>";
  if (!files.empty()) {
    body += "<p>种子里的文件（共 " + std::to_string(files.size()) + " 个）：</p><ul class=\"files\">";
    for (std::size_t i = 0; i < files.size() && i < kListedFiles; ++i) {
      std::string path(std::string_view(files[i].path).substr(0, kShownPartBytes));
      body += "<li>" + html_text(path) + (files[i].path.size() > path.size() ? "……" : "") + "  " +
              shown_size(files[i].size) + "</li>";
    }
    body += "</ul>";
    if (files.size() > kListedFiles) body += "<p>还有 " + std::to_string(files.size() - kListedFiles) + " 个没有列出</p>";
  }
  return info_page(status, "source-failed", "无法播放这个种子", std::move(body));
}

Page render_consent_refused(std::string_view why) {
  return info_page(403, "torrent-consent-refused", "没有开始播放",
                   "<p class=\"error\">" + html_text(why) + "</p><p>请回到程序里重新播放这个链接。</p>");
}

Page render_player(std::string_view id) {
  // The video's size is fixed both in its CSS and in its attributes, from kPlayerWidth and
  // kPlayerHeight. The id is escaped wherever it enters the data-status attribute and the stream
  // address.
  const std::string w = std::to_string(kPlayerWidth);
  const std::string h = std::to_string(kPlayerHeight);
  std::string html =
      "<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
      "<meta name=\"referrer\" content=\"no-referrer\"><title>磁力链接播放</title><style>"
      "html,body{margin:0;padding:0;background:#000;overflow:hidden}"
      "video{display:block;width:" + w + "px;height:" + h + "px;background:#000}"
      "#status{position:absolute;left:0;right:0;top:0;padding:4px 8px;color:#ddd;background:rgba(0,0,0,.6);"
      "font:13px/1.5 \"Noto Sans CJK SC\",\"WenQuanYi Micro Hei\",sans-serif;white-space:pre-wrap}"
      "#status.failed{top:35%;padding:12px 24px;color:#fff;font-size:16px;text-align:center}"
      ".fail{position:absolute;left:0;right:0;top:42%;padding:12px 24px;text-align:center;color:#fff;"
      "background:rgba(0,0,0,.7);font:16px/1.6 \"Noto Sans CJK SC\",\"WenQuanYi Micro Hei\",sans-serif}"
      "</style></head><body data-kind=\"torrent\" data-status=\"/status/" + html_escape(id) + "\">"
      "<video src=\"/stream/" + html_escape(id) + "\" width=\"" + w + "\" height=\"" + h +
      "\" autoplay controls preload=\"auto\">你的播放器不支持 HTML5 视频。</video>"
      "<div id=\"status\">正在寻找节点……</div>"
      "<script src=\"" + std::string(kPlayerScriptPath) + "\"></script>"
      "<script src=\"" + std::string(kStatusScriptPath) + "\"></script></body></html>\n";
  return {200, std::move(html)};
}

// Reads the status address from the body's data-status and asks for it every second. After a
// failed request or an unreadable answer it tries again in two seconds. It stops once the state is
// "failed", then showing the error and the torrent's files. An unknown state is shown by its own
// name. Its size() matches shown_size except that plain bytes are not rounded.
std::string_view status_script() {
  return R"js('use strict';
(function () {
  var url = document.body.getAttribute('data-status');
  var box = document.getElementById('status');
  if (!url || !box) return;
  function size(n) {
    var units = ['B', 'KB', 'MB', 'GB', 'TB'];
    var i = 0;
    while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
    return (i ? n.toFixed(1) : n) + ' ' + units[i];
  }
  var states = {
    'finding-peers': '正在寻找节点',
    'metadata': '正在取得种子信息（元数据）',
    'playing': '正在播放',
    'stopped': '已暂停',
    'failed': '播放失败'
  };
  function show(s) {
    var text = states[s.state] || s.state || '';
    if (s.name) text += '：' + s.name;
    if (s.state === 'failed') {
      text += '\n' + (s.error || '');
      if (s.files && s.files.length) {
        text += '\n种子里的文件（共 ' + s.file_count + ' 个）：';
        for (var i = 0; i < s.files.length; i++) text += '\n' + s.files[i].path + '  ' + size(s.files[i].size);
      }
      box.className = 'failed';
    } else {
      text += '  ·  节点 ' + (s.peers || 0) + '  ·  下载 ' + size(s.download_rate || 0) + '/s' +
              '  ·  上传 ' + size(s.upload_rate || 0) + '/s';
      if (s.size) text += '  ·  已缓冲 ' + size(s.buffered_bytes || 0) + ' / ' + size(s.size);
      if (s.trouble) text += '\n' + s.trouble;
    }
    box.textContent = text;
    box.setAttribute('data-state', s.state || '');
    return s.state !== 'failed';
  }
  function poll() {
    fetch(url, {cache: 'no-store', credentials: 'omit'}).then(function (r) { return r.json(); })
      .then(function (s) { if (show(s)) setTimeout(poll, 1000); })
      .catch(function () { setTimeout(poll, 2000); });
  }
  poll();
})();
)js";
}

}  // namespace kada::torrent
