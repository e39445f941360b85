#include "answers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "file_source.hpp"
#include "ftp_play.hpp"
#include "media.hpp"
#include "probe_client.hpp"
#include "stream.hpp"
#include "torrent_play.hpp"

namespace kada {

namespace {

// The request target as libsoup parsed it. With raw-paths libsoup keeps the
// path and query escaped but still normalises them: escapes of unreserved characters (letters,
// digits, - . _ ~) are decoded, hex digits are upper-cased, and bytes outside
// printable ASCII are escaped. What the web view sends is already in that
// form, so for it this is byte for byte the target on the wire.
std::string request_target(SoupServerMessage* msg) {
  GUri* uri = soup_server_message_get_uri(msg);
  if (!uri) return {};
  std::string target = g_uri_get_path(uri);
  if (const char* query = g_uri_get_query(uri)) {
    target += '?';
    target += query;
  }
  if (const char* fragment = g_uri_get_fragment(uri)) {
    target += '#';
    target += fragment;
  }
  return target;
}

// Only a regular file of a media type we know, reached without following a
// symbolic link out of the folder; anything else is "not found".
GMappedFile* open_media(Service& service, std::string_view name) {
  if (!kada::is_safe_media_name(name) || !kada::media_content_type(name)) return nullptr;
  const std::string path = (service.media_dir / std::string(name)).string();
  // O_NONBLOCK: opening a FIFO must not hang the service.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat info {};
  GMappedFile* file = nullptr;
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) file = g_mapped_file_new_from_fd(fd, FALSE, nullptr);
  close(fd);
  return file;
}

Answer media_answer(Service& service, std::string_view name, const char* range_header) {
  GMappedFile* file = open_media(service, name);
  if (!file) return page_answer(kada::render_not_found("/media/" + std::string(name)));
  GBytes* bytes = g_mapped_file_get_bytes(file);
  g_mapped_file_unref(file);
  const std::uint64_t size = g_bytes_get_size(bytes);

  kada::RangeRequest range;
  if (range_header) range = kada::parse_range(range_header, size);
  if (range.kind == kada::RangeRequest::Kind::kUnsatisfiable) {
    g_bytes_unref(bytes);
    Answer answer = page_answer(kada::render_range_not_satisfiable(size));
    answer.headers.insert(answer.headers.end(),
                          {{"Accept-Ranges", "bytes"}, {"Content-Range", "bytes */" + std::to_string(size)}});
    return answer;
  }
  Answer answer = common_answer(200);
  answer.headers.insert(answer.headers.end(),
                        {{"Accept-Ranges", "bytes"}, {"Content-Type", std::string(kada::media_content_type(name))}});
  switch (range.kind) {
    case kada::RangeRequest::Kind::kWhole:
      answer.body = g_bytes_ref(bytes);
      break;
    case kada::RangeRequest::Kind::kPartial:
      answer.status = 206;
      answer.headers.emplace_back("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                       std::to_string(range.last) + "/" + std::to_string(size));
      answer.body = g_bytes_new_from_bytes(bytes, range.first, range.last - range.first + 1);
      break;
    case kada::RangeRequest::Kind::kUnsatisfiable:  // answered above
      break;
  }
  g_bytes_unref(bytes);
  return answer;
}

}  // namespace

Answer common_answer(int status) {
  Answer answer;
  answer.status = status;
  answer.headers = {{"X-Content-Type-Options", "nosniff"}, {"Referrer-Policy", "no-referrer"}};
  return answer;
}

Answer page_answer(kada::Page&& page) {
  Answer answer = common_answer(page.status);
  answer.headers.insert(answer.headers.end(), {{"Content-Type", "text/html; charset=utf-8"},
                                               {"Content-Security-Policy", kContentSecurityPolicy},
                                               {"Cache-Control", "no-store"}});
  // Handed over, not copied: a page for a long link is as long as the link.
  auto* html = new std::string(std::move(page.html));
  answer.body = g_bytes_new_with_free_func(html->data(), html->size(),
                                           [](gpointer p) { delete static_cast<std::string*>(p); }, html);
  return answer;
}

Answer bad_request_answer() { return page_answer(kada::render_bad_request()); }

Answer busy_answer() {
  Answer answer = page_answer(kada::render_busy());
  answer.headers.emplace_back("Retry-After", "10");
  return answer;
}

Answer method_not_allowed_answer(std::string_view method) {
  Answer answer = page_answer(kada::render_method_not_allowed(method));
  answer.headers.emplace_back("Allow", "GET, HEAD");
  return answer;
}

Answer build_answer(Service& service, std::string_view method, std::string_view target,
                    std::string_view host_header, const char* range_header) {
  if (method != "GET" && method != "HEAD") return method_not_allowed_answer(method);
  const std::size_t question = target.find('?');
  const std::string_view path = target.substr(0, question);
  const std::string_view query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  const std::string host = kada::usable_host(host_header, service.self_host);

  if (path == "/img/1.html") return page_answer(kada::render_welcome(host));
  if (path == kada::kPlayerScriptPath) {
    const std::string_view script = kada::player_script();
    Answer answer = common_answer(200);
    answer.headers.insert(answer.headers.end(), {{"Content-Type", "text/javascript; charset=utf-8"},
                                                 {"Cache-Control", "max-age=3600"}});
    answer.body = g_bytes_new_static(script.data(), script.size());
    return answer;
  }
  if (path == "/play.php") return page_answer(kada::render_play(query, host));
  if (path.starts_with("/media/")) return media_answer(service, path.substr(7), range_header);
  return page_answer(kada::render_not_found(path));
}

void set_answer(SoupServerMessage* msg, const Answer& answer) {
  soup_server_message_set_status(msg, static_cast<guint>(answer.status), nullptr);
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
  for (const auto& [name, value] : answer.headers) soup_message_headers_replace(headers, name.c_str(), value.c_str());
  soup_message_body_append_bytes(soup_server_message_get_response_body(msg), answer.body);
}

void handle_request(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
  Service& service = *static_cast<Service*>(data);
  SoupMessageHeaders* request = soup_server_message_get_request_headers(msg);
  const char* host = soup_message_headers_get_one(request, "Host");
  const char* range = soup_message_headers_get_one(request, "Range");
  const std::string range_copy = range ? range : "";
  const bool use_range = range && !soup_message_headers_get_one(request, "If-Range");
  const char* range_header = use_range ? range_copy.c_str() : nullptr;
  // Ranges are ours to answer; without this libsoup would rework a 200 into
  // its own 206 or 416 on the way out.
  soup_message_headers_remove(request, "Range");
  // The next request on a kept-alive connection would be read by libsoup
  // alone, past every check of ours; a new connection per request keeps
  // every request on the checked path.
  soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Connection", "close");

  // Split the target ourselves: for an HTTP/1.0 request without Host libsoup
  // leaves the query inside the path.
  const std::string target = request_target(msg);
  const std::string_view method = soup_server_message_get_method(msg);
  const std::string_view path = std::string_view(target).substr(0, target.find('?'));
  // Why a video failed: the answer waits for the video's server, so it is
  // given apart from the pages, which are all ready at once. (A target too
  // long for libsoup gets the 404 page, and the player its plain message.)
  if (path == kada::kProbePath && method == "GET") {
    const std::size_t q = target.find('?');
    kada::answer_probe(msg, q == std::string::npos ? std::string_view() : std::string_view(target).substr(q + 1));
    return;
  }
  if (method == "GET" || method == "HEAD") {
    // Bytes from a source are served as they come, by stream.cpp.
    if (path.starts_with("/media/")) {
      if (auto source = open_media_source(service.media_dir, path.substr(7))) {
        serve_source(service, msg, std::move(source), range_header);
        return;
      }
    } else if (path.starts_with("/stream/")) {
      serve_stream(service, msg, path.substr(8), range_header);
      return;
    } else if (path.starts_with("/status/")) {
      serve_status(service, msg, path.substr(8));
      return;
    } else if (path == "/play.php" && path.size() < target.size() &&
               serve_ftp_play(service, msg, std::string_view(target).substr(path.size() + 1))) {
      return;
    }
  }
  if (method == "GET") {
    const std::size_t question = target.find('?');
    const std::string_view query =
        question == std::string::npos ? std::string_view() : std::string_view(target).substr(question + 1);
    if (torrent_answer(service, msg, path, query)) return;
  }
  set_answer(msg, build_answer(service, method, target, host ? host : "", range_header));
}

}  // namespace kada
