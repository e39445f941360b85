// The HTML pages the service answers with.
#include "pages.hpp"


#include "link.hpp"
#include "text.hpp"

namespace kada {

namespace {

// One sans face for Chinese and Latin alike, so that a line mixing them
// reads as one text. WenQuanYi Micro Hei (fonts-wqy-microhei, 5 MB, what
// the project installs and the package recommends) has both; without it,
// Noto Sans CJK; "sans-serif" last, where the machine's fallback for Han
// may well be a serif Ming face.
#define KADA_PAGE_FONTS "\"WenQuanYi Micro Hei\",\"Noto Sans CJK SC\",sans-serif"

// Used by every page that goes through finish(); player_page passes its own style instead.
constexpr std::string_view kInfoStyle =
    "html,body{margin:0;padding:0}"
    "body{background:#f4f5f7;color:#222;font:14px/1.6 " KADA_PAGE_FONTS "}"
    "main{box-sizing:border-box;width:854px;max-width:100%;min-height:488px;padding:18px 28px}"
    "h1{font-size:20px;margin:0 0 10px}h2{font-size:16px;margin:14px 0 4px}p{margin:6px 0}"
    ".link{font-family:monospace;background:#fff;border:1px solid #d8d8d8;padding:6px 8px;"
    "word-break:break-all;white-space:pre-wrap;max-height:96px;overflow:auto}"
    "dl{display:grid;grid-template-columns:max-content 1fr;gap:2px 14px;margin:8px 0}"
    "dt{color:#666}dd{margin:0;word-break:break-all}ul{margin:4px 0;padding-left:22px}"
    ".note{background:#fff6e0;border-left:3px solid #e0a000;padding:6px 10px}"
    ".error{background:#fdecec;border-left:3px solid #c62828;padding:6px 10px}"
    "a{color:#0b57d0}";

// Inserted on the welcome page and on the missing, empty, other-scheme and not-a-link answers, so
// a change here shows in all of them.
constexpr std::string_view kSupported =
    "<ul>"
    "<li>http / https 视频和音频文件地址（mp4、webm、mkv、avi、flv、mov、ogg/ogv、m3u8 直播流、mp3 等）："
    "直接播放；播放器打不开的格式会说明原因；</li>"
    "<li>迅雷 thunder://、快车 flashget://、QQ 旋风 qqdl:// 链接：先解开，再按里面的地址处理；</li>"
    "<li>磁力链接 magnet:：问过你之后加入它的下载群，边下边播；</li>"
    "<li>电驴链接 ed2k://：显示文件名、大小和哈希值（本服务不下载电驴内容）；</li>"
    "<li>ftp:// 和 ftps:// 地址：直接播放视频文件，文件夹则列出里面能播放的文件；</li>"
    "<li>普通网页地址：说明收到了什么、可以怎么办。</li>"
    "</ul>";

// Appended after both the magnet and the ed2k descriptions.
constexpr std::string_view kNoP2p =
    "<p class=\"note\">本服务不下载点对点（P2P）内容，只显示链接里的信息。"
    "请用 BT 或电驴之类的下载软件获取这个文件。</p>";

// Pieces of one info page, filled in by the renderers below.
struct InfoPage {
  // The HTTP status that finish() hands on to Page; only some renderers change it from 200.
  int status = 200;
  // Written unescaped into body's data-kind attribute, so it must be a fixed name, not text from
  // the request.
  std::string_view kind;
  std::string heading;  // plain text, escaped on output
  std::string body;     // mark-up
};

// Everything up to and including <body>; the caller appends the body and
// document_end(). `body_capacity` is reserved so that a page carrying a long
// link is written once, not copied as it grows.
std::string document_start(std::string_view kind, std::string_view title_text, std::string_view style,
                           std::size_t body_capacity) {
  // The title is escaped here, so callers pass plain text. The style and kind go in as they are.
  const std::string title = html_text(title_text);
  std::string html;
  // The 256 spare bytes are for the fixed mark-up written around the title, style and kind.
  html.reserve(body_capacity + title.size() + style.size() + 256);
  html += "<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
          "<meta name=\"referrer\" content=\"no-referrer\"><title>";
  html += title;
  html += "</title><style>";
  html += style;
  html += "</style></head><body data-kind=\"";
  html += kind;
  html += "\">";
  return html;
}

// Pairs with document_start: every page begun there must end with this call.
void document_end(std::string& html) { html += "</body></html>\n"; }

// The title repeats the heading after the product name, and both pass through html_text. body is
// appended as mark-up unchanged, so renderers must escape any request text they put into it.
Page finish(const InfoPage& info) {
  std::string html = document_start(info.kind, "咔嗒云点播 - " + info.heading, kInfoStyle, info.body.size() + 512);
  html += "<main><h1>";
  html += html_text(info.heading);
  html += "</h1>";
  html += info.body;
  html += "</main>";
  document_end(html);
  return {info.status, std::move(html)};
}

// The first `limit` bytes at most, not cutting a UTF-8 sequence in two.
std::string_view shown_part(std::string_view bytes, std::size_t limit) {
  // Example with limit 4 on "ab中c" (6 bytes, 中 taking three). bytes[4] and bytes[3] are
  // continuation bytes, so cut steps back to 2 and "ab" is returned. At most three steps are
  // taken, the longest run of continuation bytes in valid UTF-8. bytes[cut] is in range because
  // size exceeds limit.
  if (bytes.size() <= limit) return bytes;
  std::size_t cut = limit;
  for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80; ++back) --cut;
  return bytes.substr(0, cut);
}

// Untrusted bytes as element text, cut to kShownPartBytes.
std::string part_text(std::string_view bytes) {
  // The ellipsis marks a cut. Text of exactly kShownPartBytes bytes is shown whole, with no
  // ellipsis.
  const std::string_view shown = shown_part(bytes, kShownPartBytes);
  return html_text(shown) + (shown.size() < bytes.size() ? "……" : "");
}

// label goes in as unescaped mark-up, so callers pass fixed text. bytes are escaped and cut to
// kShownLinkBytes, and a note gives both byte counts when a cut happens.
std::string link_box(std::string_view label, std::string_view bytes) {
  const std::string_view shown = shown_part(bytes, kShownLinkBytes);
  std::string out = "<p>" + std::string(label) + "</p><p class=\"link\">" + html_text(shown);
  if (shown.size() < bytes.size()) out += "……";
  out += "</p>";
  if (shown.size() < bytes.size()) {
    out += "<p class=\"note\">链接共 " + std::to_string(bytes.size()) + " 字节，这里只显示开头的 " +
           std::to_string(shown.size()) + " 字节。</p>";
  }
  // Only the shown part is checked, so invalid bytes past the cut raise no note.
  if (!is_valid_utf8(shown)) {
    out += "<p class=\"note\">链接里有不是 UTF-8 编码的字节，显示时用 \xEF\xBF\xBD 代替。</p>";
  }
  return out;
}

// Every caller here calls this only when total exceeds listed, so the subtraction does not wrap.
std::string more_note(std::size_t listed, std::size_t total) {
  return "还有 " + std::to_string(total - listed) + " 个没有列出";
}

// Both arguments are taken as mark-up; callers escape request values through part_text or
// size_markup first.
std::string definition(std::string_view term, std::string_view value_markup) {
  return "<dt>" + std::string(term) + "</dt><dd>" + std::string(value_markup) + "</dd>";
}

// Gives the human_size form first, then the exact byte count.
std::string size_markup(std::uint64_t size) {
  return html_escape(human_size(size)) + "（" + std::to_string(size) + " 字节）";
}

// The last path segment, for the player's title.
std::string file_name_of(std::string_view url) {
  const std::string_view path = url.substr(0, find_any(url, "?#"));
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return percent_decode_lenient(name);
}

Page player_page(const ClassifiedLink& link) {
  // Static, so it is built on the first call and reused. It closes the src attribute and carries
  // the fixed size, the fallback text and the player script tag.
  static const std::string rest = "\" width=\"" + std::to_string(kPlayerWidth) + "\" height=\"" +
                                  std::to_string(kPlayerHeight) +
                                  "\" autoplay controls preload=\"auto\">你的播放器不支持 HTML5 视频。</video>"
                                  "<script src=\"" + std::string(kPlayerScriptPath) + "\"></script>";
  static const std::string style =
      "html,body{margin:0;padding:0;background:#000;overflow:hidden}"
      "video{display:block;width:" + std::to_string(kPlayerWidth) + "px;height:" +
      std::to_string(kPlayerHeight) + "px;background:#000}"
      ".fail{position:absolute;left:0;right:0;top:42%;padding:12px 24px;text-align:center;color:#fff;"
      "background:rgba(0,0,0,.7);font:16px/1.6 " KADA_PAGE_FONTS "}";
  // The decoded file name only feeds the title, cut to kShownPartBytes; document_start escapes it.
  const std::string name = file_name_of(link.address);
  // Reserves room for the address plus the fixed tail, so the page is written without growing.
  std::string html = document_start("media", "正在播放：" + std::string(shown_part(name, kShownPartBytes)), style,
                                    link.address.size() + rest.size() + 32);
  html += "<video src=\"";
  append_url_attribute(html, link.address);  // the whole address, escaped as it is written
  html += rest;
  document_end(html);
  return {200, std::move(html)};
}

// Adds one paragraph per unwrapped layer. Any scheme other than thunder and flashget is labelled
// QQ 旋风.
std::string unwrapped_note(const ClassifiedLink& link) {
  std::string out;
  for (const Unwrapped& layer : link.layers) {
    std::string name = layer.scheme == "thunder" ? "迅雷" : layer.scheme == "flashget" ? "快车" : "QQ 旋风";
    out += "<p>已解开" + name + "链接。</p>";
  }
  if (!link.layers.empty()) out += link_box("里面的地址：", link.address);
  return out;
}

// Every field taken from the magnet text goes through part_text. parse_magnet gives cut lists,
// while the *_count fields hold the full totals; when a total is larger, it becomes a "more" line.
void describe_magnet(const ClassifiedLink& link, InfoPage& page) {
  const MagnetInfo magnet = parse_magnet(link.address);
  page.heading = "这是一个磁力链接";
  std::string dl;
  dl += definition("名称", magnet.name.empty() ? "（链接里没有写）" : part_text(magnet.name));
  if (magnet.hashes.empty()) {
    dl += definition("信息哈希", "（链接里没有 urn:btih 哈希）");
  }
  for (const std::string& hash : magnet.hashes) {
    std::string value = part_text(hash);
    // A valid btih hash is either 40 hex characters or 32 Base32 ones, so its length alone tells
    // which form it is.
    if (!is_valid_btih(hash)) value += "（格式不对：应为 40 位十六进制或 32 位 Base32）";
    else value += hash.size() == 40 ? "（十六进制）" : "（Base32）";
    dl += definition("信息哈希", value);
  }
  if (magnet.hash_count > magnet.hashes.size())
    dl += definition("信息哈希", more_note(magnet.hashes.size(), magnet.hash_count));
  for (const std::string& xt : magnet.other_xt) dl += definition("其他标识", part_text(xt));
  if (magnet.other_xt_count > magnet.other_xt.size())
    dl += definition("其他标识", more_note(magnet.other_xt.size(), magnet.other_xt_count));
  if (magnet.size) {
    dl += definition("大小", size_markup(*magnet.size));
  } else if (!magnet.bad_size.empty()) {
    dl += definition("大小", "（不是数字：" + part_text(magnet.bad_size) + "）");
  } else {
    dl += definition("大小", "（链接里没有写）");
  }
  if (magnet.trackers.empty()) {
    dl += definition("Tracker", "（没有）");
  } else {
    std::string list = "<ul>";
    for (const std::string& tracker : magnet.trackers) list += "<li>" + part_text(tracker) + "</li>";
    if (magnet.tracker_count > magnet.trackers.size())
      list += "<li>" + more_note(magnet.trackers.size(), magnet.tracker_count) + "</li>";
    // The heading gives the full tracker_count, not just the number listed.
    dl += definition("Tracker（" + std::to_string(magnet.tracker_count) + " 个）", list + "</ul>");
  }
  page.body += "<dl>" + dl + "</dl>" + std::string(kNoP2p);
}

void describe_ed2k(const ClassifiedLink& link, InfoPage& page) {
  const Ed2kInfo ed2k = parse_ed2k(link.address);
  page.heading = "这是一个电驴（ed2k）链接";
  // size is dereferenced without a check when ok is set, so parse_ed2k must fill size whenever it
  // reports ok.
  if (ed2k.ok) {
    page.body += "<dl>" + definition("文件名", part_text(ed2k.name)) +
                 definition("大小", size_markup(*ed2k.size)) +
                 definition("哈希", part_text(ed2k.hash)) + "</dl>";
  } else {
    page.body += "<p class=\"error\">" + html_text(ed2k.error) + "</p>";
  }
  page.body += kNoP2p;
  page.body += "<p>电驴链接不能在这里播放：电驴网络没有仍在维护、可以放心使用的程序库，本服务无法连上它取文件。</p>";
}

}  // namespace

// The failure reasons the script knows must match the strings probe_verdict returns. Its fetch
// goes to kProbePath with the address under "url=", the form probe_address requires.
std::string_view player_script() {
  // Builds the message with textContent only: nothing from the link is ever
  // parsed as mark-up here either. The engine gives one error for every
  // failure (a missing file, a refusal, a server that does not answer, a
  // format it cannot play), so the service is asked what the address
  // answers and the message says which it is.
  static const std::string script = "(function () {\n"
         "  var video = document.querySelector('video');\n"
         "  if (!video) return;\n"
         "  var shown = false;\n"
         "  var generic = '这个视频无法播放：地址打不开，或者不是播放器支持的格式。';\n"
         "  var reasons = {\n"
         "    'format': '这个视频的格式播放器不支持：文件在，但播放器打不开它。',\n"
         "    'not-found': '找不到这个视频：服务器说没有这个文件（404）。',\n"
         "    'refused': '服务器拒绝了这个请求，视频不能播放（403）。',\n"
         "    'no-answer': '视频所在的服务器没有回应，请检查地址或稍后再试。'\n"
         "  };\n"
         "  function show(reason, text) {\n"
         "    var box = document.createElement('div');\n"
         "    box.className = 'fail';\n"
         "    box.setAttribute('data-reason', reason);\n"
         "    box.textContent = text;\n"
         "    document.body.appendChild(box);\n"
         "  }\n"
         "  function explain(verdict) {\n"
         "    var reason = verdict && verdict.reason;\n"
         "    if (reason === 'http-error')\n"
         "      show(reason, '视频所在的服务器回答了错误 HTTP ' + Number(verdict.status) + '，视频不能播放。');\n"
         "    else if (reasons.hasOwnProperty(reason)) show(reason, reasons[reason]);\n"
         "    else show('unknown', generic);\n"
         "  }\n"
         "  function fail() {\n"
         "    if (shown) return;\n"
         "    shown = true;\n"
         "    var address = video.currentSrc || video.getAttribute('src');\n"
         "    if (!window.fetch) { explain(null); return; }\n"
         "    fetch('" + std::string(kProbePath) + "?url=' + encodeURIComponent(address), {cache: 'no-store'})\n"
         "      .then(function (r) { return r.json(); })\n"
         "      .then(explain, function () { explain(null); });\n"
         "  }\n"
         "  video.addEventListener('error', fail);\n"
         "  if (video.error) fail();\n"
         "  var started = video.play();\n"
         "  if (started && started.catch) {\n"
         "    started.catch(function () {\n"
         "      if (video.error) return;\n"
         "      video.muted = true;\n"
         "      var again = video.play();\n"
         "      if (again && again.catch) again.catch(function () {});\n"
         "    });\n"
         "  }\n"
         "})();\n";
  // The script is static, so its text is built once and the returned view stays valid for the
  // whole run.
  return script;
}

// Example: 404 gives {"reason":"not-found","status":404}, and 500 gives "http-error" with its
// status. No status at all gives "no-answer" with no status field. A 2xx answer means the server
// delivered the file, so the failure is put down to the format.
std::string probe_verdict(std::optional<int> status) {
  if (!status) return "{\"reason\":\"no-answer\"}";
  const int code = *status;
  const char* reason = code >= 200 && code < 300 ? "format"
                       : code == 416               ? "format"  // an empty file: there, and nothing to play
                       : code == 404 || code == 410 ? "not-found"
                       : code == 401 || code == 403 ? "refused"
                                                    : "http-error";
  return std::string("{\"reason\":\"") + reason + "\",\"status\":" + std::to_string(code) + "}";
}

std::optional<std::string> probe_address(std::string_view query) {
  // The parameter must come first, because the whole rest of the query, any "&..." included, is
  // decoded as the address.
  if (!query.starts_with("url=")) return std::nullopt;
  auto address = percent_decode(query.substr(4));
  if (!address) return std::nullopt;
  // The scheme is everything before the first ':'. With no ':' at all, find gives npos and the
  // whole address is taken, which then fails the http/https test.
  const std::string scheme = ascii_lower(std::string_view(*address).substr(0, address->find(':')));
  if ((scheme != "http" && scheme != "https") || url_host(*address).empty()) return std::nullopt;
  // The check runs after decoding, so %00, %0D or %0A in the query are caught here too.
  if (address->find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) return std::nullopt;
  return address;
}

std::string usable_host(std::string_view host_header, std::string_view fallback) {
  if (host_header.empty() || host_header.size() > 261) return std::string(fallback);
  for (char c : host_header) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
    if (!ok) return std::string(fallback);
  }
  return std::string(host_header);
}

std::string sample_link(std::string_view host) {
  return "http://" + std::string(host) + "/media/sample.webm";
}

// The sample link is escaped for element text. In the href it is URL-escaped first and
// HTML-escaped after, so it survives both as a query value and inside the attribute.
Page render_welcome(std::string_view host) {
  const std::string sample = sample_link(host);
  InfoPage page;
  page.kind = "welcome";
  page.heading = "欢迎使用咔嗒云点播";
  page.body =
      "<p>把视频链接粘贴到窗口上方的输入框，按“云 点 播”，视频就在这里播放。</p>"
      "<h2>能用的链接</h2>" + std::string(kSupported) +
      "<h2>试一试</h2><p>复制下面的示例链接，粘贴到输入框后按“云 点 播”：</p>"
      "<p class=\"link\">" + html_escape(sample) + "</p>"
      "<p>或者<a href=\"/play.php?str=" + html_escape(url_escape_unsafe(sample)) +
      "\">直接播放示例视频</a>。</p>";
  return finish(page);
}

Page render_play(std::string_view query, std::string_view host) {
  const ReceivedLink received = extract_link(query);
  // The 400 page shows the raw query, so the user can see what arrived instead of a link.
  if (received.status == ReceivedLink::Status::kMissingStr) {
    return finish({400, "missing-link", "请求里没有链接",
                   "<p>播放页的地址应为 <code>/play.php?str=链接</code>，这次请求里没有 <code>str</code> 参数。</p>" +
                       link_box("收到的查询部分：", query) + "<h2>能用的链接</h2>" + std::string(kSupported)});
  }

  InfoPage page;
  const ClassifiedLink link = classify(received.raw, received.decoded);
  page.kind = kind_name(link.kind);
  // Playable links return before any info page is built, so the kMedia case below is never
  // reached.
  if (link.kind == LinkKind::kMedia) return player_page(link);

  // An empty link has nothing to show, so only the other kinds get the link box.
  if (link.kind != LinkKind::kEmpty) page.body = link_box("收到的链接：", received.decoded);
  page.body += unwrapped_note(link);
  switch (link.kind) {
    case LinkKind::kMedia:
      break;
    case LinkKind::kEmpty:
      page.heading = "没有收到链接";
      page.body += "<p>链接是空的。请把视频链接粘贴到输入框里再按播放。</p><h2>能用的链接</h2>" +
                   std::string(kSupported);
      break;
    case LinkKind::kBadWrapper:
      // Of the kinds handled here, only this one answers with an error status; the others keep
      // 200.
      page.status = 400;
      page.heading = "链接无法解开";
      page.body += "<p class=\"error\">" + html_text(link.error) + "</p>";
      break;
    case LinkKind::kMagnet:
      describe_magnet(link, page);
      break;
    case LinkKind::kEd2k:
      describe_ed2k(link, page);
      break;
    case LinkKind::kFtp:
      page.heading = "这是一个 FTP 地址";
      // Short ftp links are fetched and played before this page is built;
      // one in a request of more than 8 KiB ends here.
      page.body += "<p>这个请求太长，本服务不替它去 FTP 服务器取文件。请用短一些的链接，"
                   "或者用 FTP 软件或下载工具下载后观看。</p>";
      break;
    case LinkKind::kWebPage:
      page.heading = "这是一个网页地址，不是视频文件";
      page.body += "<p>按文件扩展名判断，这个地址不是能直接播放的视频文件"
                   "（能播放的有 mp4、webm、ogg/ogv、m3u8、mp3 等）。"
                   "可以打开这个网页，找到视频文件本身的地址再粘贴过来。</p>"
                   "<p><a href=\"";
      append_url_attribute(page.body, link.address);
      page.body += "\" rel=\"noreferrer\">打开这个网页</a></p>";
      break;
    case LinkKind::kOtherScheme:
      page.heading = "不支持这种链接";
      // The scheme shown is the text before "://". With no "://", the whole address is shown, cut
      // by part_text.
      page.body += "<p>收到的是“" + part_text(std::string_view(link.address).substr(0, link.address.find("://"))) +
                   "”链接，本服务不能处理。</p><h2>能用的链接</h2>" + std::string(kSupported);
      break;
    case LinkKind::kNotALink:
      page.heading = "这不是一个链接";
      page.body += "<p>收到的文字不是视频链接。</p><h2>能用的链接</h2>" + std::string(kSupported) +
                   "<p>示例链接：<span class=\"link\">" + html_escape(sample_link(host)) + "</span></p>";
      break;
  }
  return finish(page);
}

Page render_not_found(std::string_view path) {
  return finish({404, "not-found", "找不到这个页面",
                 link_box("请求的路径：", path) + "<p>本服务的页面有：<a href=\"/img/1.html\">欢迎页</a>、"
                 "播放页 <code>/play.php?str=链接</code> 和示例视频 <code>/media/文件名</code>。</p>"});
}

Page render_method_not_allowed(std::string_view method) {
  // The method comes from the request, so it goes through part_text to be escaped and cut.
  return finish({405, "method-not-allowed", "不支持这种请求方法",
                 "<p>本服务只接受 GET 和 HEAD 请求，收到的是 <code>" + part_text(method) + "</code>。</p>"});
}

Page render_bad_request() {
  return finish({400, "bad-request", "请求看不懂",
                 "<p>本服务收到的请求不是它能读懂的 HTTP/1.0 或 HTTP/1.1 请求，没有处理。"
                 "请用浏览器或本程序打开本服务的页面。</p>"});
}

Page render_busy() {
  return finish({503, "busy", "服务正忙",
                 "<p>本服务正在发送其他很长的页面，暂时不能再处理这么长的链接。请稍后再试。</p>"});
}

Page render_body_not_accepted() {
  return finish({413, "body-not-accepted", "请求不能带内容",
                 "<p>本服务只接受不带内容（请求体）的 GET 和 HEAD 请求。这次请求带有内容，本服务没有读它。</p>"});
}

Page render_range_not_satisfiable(std::uint64_t size) {
  return finish({416, "range-not-satisfiable", "请求的范围超出了文件",
                 "<p>请求的字节范围从文件末尾之后开始；这个文件共有 " + std::to_string(size) +
                     " 字节。播放器会从文件里面的位置重新请求。</p>"});
}

Page render_request_too_large(std::size_t limit_bytes) {
  // The limit is shown in whole KiB by integer division, so both 8192 and 9000 bytes print as 8.
  return finish({414, "too-large", "请求太长",
                 "<p>请求行和请求头加起来超过了 " + std::to_string(limit_bytes / 1024) +
                     " KB，本服务没有读它。链接太长了，请换一个短一些的链接。</p>"});
}

// For pages built elsewhere, such as render_wrong_host. heading is escaped by finish, but
// body_markup goes in unescaped.
Page info_page(int status, std::string_view kind, std::string_view heading, std::string body_markup) {
  return finish({status, kind, std::string(heading), std::move(body_markup)});
}

}  // namespace kada
