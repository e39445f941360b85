/*
 * Builds the player page for a fetched source and the pages for its failures. The player page
 * shows the source name, cut to kShownPartBytes and escaped, in its title. It points a fixed-size
 * video at /stream/ID with the id escaped and loads the player script. The failure pages go
 * through info_page.
 */
#include "stream_pages.hpp"

#include <string>

#include "text.hpp"

namespace kada {

Page render_stream_player(std::string_view id, std::string_view name) {
  const std::string style =
      "html,body{margin:0;padding:0;background:#000;overflow:hidden}"
      "video{display:block;width:" + std::to_string(kPlayerWidth) + "px;height:" + std::to_string(kPlayerHeight) +
      "px;background:#000}"
      ".fail{position:absolute;left:0;right:0;top:42%;padding:12px 24px;text-align:center;color:#fff;"
      "background:rgba(0,0,0,.7);font:16px/1.6 \"Noto Sans CJK SC\",\"WenQuanYi Micro Hei\",sans-serif}";
  std::string html = "<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
                     "<meta name=\"referrer\" content=\"no-referrer\"><title>";
  html += html_text("正在播放：" + std::string(name.substr(0, kShownPartBytes)));
  html += "</title><style>" + style + "</style></head><body data-kind=\"stream\"><video src=\"/stream/";
  html += html_escape(id);
  html += "\" width=\"" + std::to_string(kPlayerWidth) + "\" height=\"" + std::to_string(kPlayerHeight) +
          "\" autoplay controls preload=\"auto\">你的播放器不支持 HTML5 视频。</video><script src=\"" +
          std::string(kPlayerScriptPath) + "\"></script></body></html>\n";
  return {200, std::move(html)};
}

Page render_source_failed(int status, std::string_view message) {
  // The message is escaped here as text; info_page escapes the heading itself.
  return info_page(status, "source-failed", "无法取得这个文件",
                   "<p class=\"error\">" + html_text(message) + "</p>");
}

Page render_sources_busy() {
  // Fixed text with no request bytes, so it goes in as mark-up unescaped.
  return info_page(503, "busy", "服务正忙",
                   "<p>本服务同时打开的文件来源已经到了上限，而且都在播放中。请先停下别的播放再试。</p>");
}

}  // namespace kada
