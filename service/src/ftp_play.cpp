#include "ftp_play.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include "answers.hpp"
#include "ftp_source.hpp"
#include "link.hpp"
#include "source_registry.hpp"
#include "stream.hpp"
#include "stream_pages.hpp"
#include "text.hpp"

namespace kada {

namespace {

// Logins of ftp servers, by "scheme://host:port", from links the user
// played in this run: the links of a folder's listing carry none (a page
// never shows a password), so playing one uses the folder's.
std::map<std::string, std::string>& remembered_logins() {
  static std::map<std::string, std::string> logins;
  return logins;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

void answer_and_resume(SoupServerMessage* msg, const Answer& answer) {
  set_answer(msg, answer);
  soup_server_message_unpause(msg);
  g_object_unref(msg);
}

std::string escape_name(std::string_view name) {
  char* escaped = g_uri_escape_string(std::string(name).c_str(), nullptr, FALSE);
  std::string out = escaped ? escaped : "";
  g_free(escaped);
  return out;
}

Answer folder_answer(const FtpAddress& folder, std::vector<std::string> names) {
  std::vector<std::string> playable;
  for (std::string& name : names) {
    if (name.find('/') != std::string::npos || name == "." || name == "..") continue;
    if (is_media_extension(path_extension("ftp://h/" + name))) playable.push_back(std::move(name));
  }
  std::sort(playable.begin(), playable.end());
  std::string body = "<p class=\"link\">" + html_text(folder.shown()) + "</p>";
  if (playable.empty()) {
    body += "<p>这个文件夹里没有能播放的视频或音频文件（共 " + std::to_string(names.size()) + " 项）。</p>";
  } else {
    body += "<p>这个文件夹里能播放的文件（点一下播放）：</p><ul>";
    for (const std::string& name : playable) {
      body += "<li><a href=\"/play.php?str=";
      append_url_attribute(body, folder.shown() + escape_name(name));
      body += "\">" + html_text(name) + "</a></li>";
    }
    body += "</ul>";
  }
  return page_answer(info_page(200, "ftp-folder", "FTP 文件夹", std::move(body)));
}

}  // namespace

FtpAddress parse_ftp_address(std::string_view address) {
  FtpAddress out;
  const std::size_t colon = address.find("://");
  if (colon == std::string_view::npos) return out;
  const std::string scheme = lower(address.substr(0, colon));
  if (scheme != "ftp" && scheme != "ftps") return out;
  std::string_view rest = address.substr(colon + 3);
  rest = rest.substr(0, rest.find_first_of("?#"));
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    out.userinfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  if (authority.empty()) return out;
  out.scheme = scheme;
  out.host_port = std::string(authority);
  out.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  return out;
}

bool serve_ftp_play(Service& service, SoupServerMessage* msg, std::string_view query) {
  const ReceivedLink received = extract_link(query);
  if (received.status != ReceivedLink::Status::kOk) return false;
  const ClassifiedLink link = classify(received.raw, received.decoded);
  FtpAddress address = parse_ftp_address(link.address);
  if (address.scheme.empty()) return false;

  // A page of another site may navigate the user's own browser here; the
  // engine says so (Fetch Metadata) and nothing is fetched for it. The
  // program's own load has "none", a click on our own page "same-origin".
  // A request that does not say where it comes from is refused too, as the
  // torrent path does: an engine without Fetch Metadata would otherwise let
  // any site have us open connections into the user's network.
  const char* site = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Sec-Fetch-Site");
  if (!site || (std::string_view(site) != "none" && std::string_view(site) != "same-origin")) {
    set_answer(msg, page_answer(render_source_failed(
                        403, "这个播放请求不是咔嗒云点播或本服务自己的页面发出的（来自另一个网站，或者没有说明来自哪里），本服务没有替它去取文件。"
                             "请把链接粘贴到咔嗒云点播的输入框里播放。")));
    return true;
  }

  const std::string server = address.scheme + "://" + lower(address.host_port);
  if (!address.userinfo.empty()) {
    remembered_logins()[server] = address.userinfo;
  } else if (const auto known = remembered_logins().find(server); known != remembered_logins().end()) {
    address.userinfo = known->second;
  }
  const int timeout = static_cast<int>(service.options.fetch_timeout_seconds);
  g_object_ref(msg);
  soup_server_message_pause(msg);

  if (address.path.ends_with('/')) {
    list_ftp_folder(address.fetched(), timeout, [msg, address](std::vector<std::string> names, const SourceError* error) {
      if (error) answer_and_resume(msg, page_answer(render_source_failed(status_for(*error), error->message)));
      else answer_and_resume(msg, folder_answer(address, std::move(names)));
    });
    return true;
  }

  std::string id = service.sources->find_key(address.fetched());
  std::shared_ptr<ByteSource> source = id.empty() ? nullptr : service.sources->find(id);
  if (!source) {
    source = make_ftp_source(address.fetched(), timeout);
    id = service.sources->add(source, address.fetched());
    if (id.empty()) {
      answer_and_resume(msg, page_answer(render_sources_busy()));
      return true;
    }
  }
  // The page waits for the file's size, so that a missing file or a refused
  // login is said on the page itself.
  source->when_ready([msg, id](const SourceInfo* info, const SourceError* error) {
    if (info) answer_and_resume(msg, page_answer(render_stream_player(id, info->name)));
    else answer_and_resume(msg, page_answer(render_source_failed(status_for(*error), error->message)));
  });
  return true;
}

}  // namespace kada
