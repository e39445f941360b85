// kada-vod-service: the play service the desktop program's web view talks
// to. This file is the only one that knows about libsoup; everything it
// answers is decided by the pure functions in pages/link/media.

#include <arpa/inet.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <libsoup/soup.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "activation.hpp"
#include "handover_stream.hpp"
#include "http_head.hpp"
#include "listen_fds.hpp"
#include "media.hpp"
#include "media_dir.hpp"
#include "options.hpp"
#include "pages.hpp"
#include "probe_client.hpp"
#include "tcp_progress.hpp"
#include "text.hpp"

namespace {

// libsoup 3 reads the request line and headers into one buffer and gives up
// once it holds more than 64 KiB (HEADER_SIZE_LIMIT in its HTTP/1 reader),
// dropping the connection without calling any handler. Play links can be far
// longer than that, so we read every head ourselves: one that fits in
// kLibsoupHeadLimit goes on to libsoup, a longer one we answer here (see
// "Requests too long for libsoup").
constexpr std::size_t kLibsoupHeadLimit = 60 * 1024;
constexpr std::size_t kHeadLimit = 16 * 1024 * 1024;

// After answering we read and discard what the client is still sending, so
// that closing does not reset the connection and throw away our answer
// before the client reads it. Bounded in bytes and time.
constexpr std::size_t kDrainLimitBytes = 64 * 1024 * 1024;
constexpr gint64 kDrainLimitMs = 10 * 1000;

// One wake-up reads at most this much of a head, so that a client sending a
// long one fast does not keep the others waiting.
constexpr std::size_t kReadBudgetBytes = 1024 * 1024;

// Our own answers (to heads too long for libsoup) wait in memory until the
// client reads them; past this many bytes in all a new one gets a 503.
constexpr std::size_t kQueuedAnswerLimitBytes = 128 * 1024 * 1024;

// Heads past kLibsoupHeadLimit are read (and their pages built) this many
// at a time; the others wait, their bytes left in the kernel, within their
// head timeout. Each may take 16 MiB and its page a few copies of it.
constexpr std::size_t kLongHeadsAtOnce = 2;

// Descriptors kept free for the log, media files and GLib's own, whatever
// the connection count.
constexpr rlim_t kSpareDescriptors = 32;
// How long accepting pauses when the process or the system is out of
// descriptors.
constexpr guint kAcceptPauseMs = 100;

constexpr const char* kServerName = "kada-vod-service";

// connect-src: the player script asks the service why a video failed.
constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; connect-src 'self'; style-src 'unsafe-inline'; media-src * data: blob:; "
    "img-src data:; base-uri 'none'; form-action 'none'";

struct Connection;

struct Service {
  kada::Options options;
  std::filesystem::path media_dir;
  std::FILE* log = nullptr;
  std::string self_host;  // "127.0.0.1:8765", for a missing or odd Host header
  SoupServer* server = nullptr;

  // Bound by us (--listen), or handed over by a service manager.
  std::vector<int> listen_fds;
  std::vector<guint> accept_watches;  // one per listening socket; 0 while not watched
  guint accept_resume = 0;
  bool waiting_for_room = false;  // accepting stopped until a connection closes
  gint64 last_descriptor_warning_us = 0;

  GThreadPool* renderer = nullptr;  // builds pages for long requests
  std::size_t queued_answer_bytes = 0;  // our own answers not yet written

  std::size_t open = 0;           // connections from accept to close
  std::size_t max_open = 0;
  kada::IdleExit* idle_exit = nullptr;  // socket-activated only: told of every change of `open`
  std::list<Connection*> waiting_for_head;  // oldest first
  std::size_t long_heads = 0;                   // connections holding a long-head slot
  std::list<Connection*> waiting_for_long_slot;  // not read on until one frees
};

void write_log_line(Service& service, const std::string& line) {
  if (!service.log) return;
  std::fwrite(line.data(), 1, line.size(), service.log);
  std::fputc('\n', service.log);
  std::fflush(service.log);
}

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

// One answer, whichever path the request came by: libsoup's or our own for
// heads libsoup cannot take.
struct Answer {
  int status = 200;
  kada::HeaderList headers;
  GBytes* body = nullptr;

  Answer() = default;
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;
  Answer(Answer&& other) noexcept : status(other.status), headers(std::move(other.headers)), body(other.body) {
    other.body = nullptr;
  }
  ~Answer() {
    if (body) g_bytes_unref(body);
  }
};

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
    case kada::RangeRequest::Kind::kUnsatisfiable:
      answer.status = 416;
      answer.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      for (auto& [header, value] : answer.headers)
        if (header == "Content-Type") value = "text/plain; charset=utf-8";
      answer.body = g_bytes_new_static("range not satisfiable\n", 22);
      break;
  }
  g_bytes_unref(bytes);
  return answer;
}

Answer method_not_allowed_answer(std::string_view method) {
  Answer answer = page_answer(kada::render_method_not_allowed(method));
  answer.headers.emplace_back("Allow", "GET, HEAD");
  return answer;
}

// `target` is the request target in origin form; `range_header` is null
// when there is none or the client sent If-Range (we keep no validators, so
// the safe answer to If-Range is the whole file).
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

void handle_request(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
  Service& service = *static_cast<Service*>(data);
  SoupMessageHeaders* request = soup_server_message_get_request_headers(msg);
  const char* host = soup_message_headers_get_one(request, "Host");
  const char* range = soup_message_headers_get_one(request, "Range");
  const std::string range_copy = range ? range : "";
  const bool use_range = range && !soup_message_headers_get_one(request, "If-Range");
  // Ranges are ours to answer; without this libsoup would rework a 200 into
  // its own 206 or 416 on the way out.
  soup_message_headers_remove(request, "Range");
  // Why a video failed: the answer waits for the video's server, so it is
  // given apart from the pages, which are all ready at once. (A target too
  // long for libsoup gets the 404 page, and the player its plain message.)
  const std::string target = request_target(msg);
  if (const std::size_t q = target.find('?'); std::string_view(target).substr(0, q) == kada::kProbePath &&
                                               std::string_view(soup_server_message_get_method(msg)) == "GET") {
    kada::answer_probe(msg, q == std::string::npos ? std::string_view() : std::string_view(target).substr(q + 1));
    return;
  }
  // Split the target ourselves: for an HTTP/1.0 request without Host libsoup
  // leaves the query inside the path.
  Answer answer = build_answer(service, soup_server_message_get_method(msg), target, host ? host : "",
                               use_range ? range_copy.c_str() : nullptr);

  soup_server_message_set_status(msg, static_cast<guint>(answer.status), nullptr);
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
  for (const auto& [name, value] : answer.headers) soup_message_headers_replace(headers, name.c_str(), value.c_str());
  // The next request on a kept-alive connection would be read by libsoup
  // alone, past every check of ours; a new connection per request keeps
  // every request on the checked path.
  soup_message_headers_replace(headers, "Connection", "close");
  soup_message_body_append_bytes(soup_server_message_get_response_body(msg), answer.body);
}

// --- Connections -----------------------------------------------------------
//
// Every connection is bounded in time: its head must be complete within the
// head timeout; while it is answered, a stretch with no byte moving either
// way longer than the idle timeout ends it; and nothing lives past the total
// timeout. At most max_open are open at once.

enum class Phase {
  kHead,      // reading the request line and headers
  kWriting,   // our own answer on its way
  kDraining,  // answer sent; discarding what the client still sends
  kLibsoup,   // handed to libsoup, which answers and closes
  kRendering, // a long request's page being built on a worker thread
};

struct Connection {
  Service* service = nullptr;
  GSocketConnection* stream = nullptr;  // ours until handed to libsoup
  int fd = -1;
  Phase phase = Phase::kHead;
  gint64 opened_us = 0;
  guint watch = 0;
  guint timer = 0;
  std::list<Connection*>::iterator waiting;  // in service->waiting_for_head while kHead
  bool long_slot = false;  // holds one of the kLongHeadsAtOnce slots
  bool parked = false;     // in service->waiting_for_long_slot, at parked_at
  std::list<Connection*>::iterator parked_at;
  std::string received;   // the head so far, leading empty lines left out
  std::size_t head_bytes = 0;  // all bytes read for the head, empty lines too
  std::size_t searched = 0;    // received[0, searched) holds no head end
  std::string response;            // status line and headers
  GBytes* response_body = nullptr;  // sent after them, not copied
  GOutputVector response_parts[2] = {};  // writev may change them as it goes
  std::size_t response_size = 0;
  std::size_t drained = 0;
  GCancellable* writing = nullptr;
  std::uint64_t moved = 0;  // tcp_bytes_moved() at the last look
};

gint64 now_us() { return g_get_monotonic_time(); }

gint64 total_deadline_us(const Connection* c) {
  return c->opened_us + static_cast<gint64>(c->service->options.total_timeout_seconds) * G_USEC_PER_SEC;
}

void start_accepting(Service& service);

void connection_gone(Connection* c) {
  Service& service = *c->service;
  delete c;
  --service.open;
  if (service.idle_exit) service.idle_exit->set_open(service.open);
  if (service.waiting_for_room && service.open < service.max_open) {
    service.waiting_for_room = false;
    start_accepting(service);
  }
}

void stop_sources(Connection* c) {
  if (c->watch) g_source_remove(c->watch);
  if (c->timer) g_source_remove(c->timer);
  c->watch = c->timer = 0;
}

void leave_head_phase(Connection* c) {
  if (c->phase != Phase::kHead) return;
  c->service->waiting_for_head.erase(c->waiting);
  c->phase = Phase::kWriting;
}

gboolean on_head_readable(gint fd, GIOCondition, gpointer data);

// A long head has been read and answered (or given up): the slot goes to
// the connection that has waited longest for one.
void release_long_slot(Connection* c) {
  Service& service = *c->service;
  if (c->parked) {
    service.waiting_for_long_slot.erase(c->parked_at);
    c->parked = false;
  }
  if (!c->long_slot) return;
  c->long_slot = false;
  --service.long_heads;
  if (service.waiting_for_long_slot.empty()) return;
  Connection* next = service.waiting_for_long_slot.front();
  service.waiting_for_long_slot.pop_front();
  next->parked = false;
  next->long_slot = true;
  ++service.long_heads;
  next->watch = g_unix_fd_add(next->fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_head_readable,
                              next);
}

// Only ever called while no write is in flight and before libsoup has it.
void finish(Connection* c) {
  stop_sources(c);
  release_long_slot(c);
  leave_head_phase(c);
  g_io_stream_close(G_IO_STREAM(c->stream), nullptr, nullptr);
  g_object_unref(c->stream);
  connection_gone(c);
}

gboolean on_timer(gpointer data);

void set_timer(Connection* c, gint64 delay_ms) {
  if (c->timer) g_source_remove(c->timer);
  delay_ms = std::clamp<gint64>(delay_ms, 0, G_MAXUINT);
  c->timer = g_timeout_add(static_cast<guint>(delay_ms), on_timer, c);
}

// The next look at an answered connection: after the idle timeout, or at
// its total deadline if that comes first.
void set_idle_timer(Connection* c) {
  c->moved = kada::tcp_bytes_moved(c->fd);
  const gint64 idle_ms = static_cast<gint64>(c->service->options.idle_timeout_seconds) * 1000;
  set_timer(c, std::min(idle_ms, (total_deadline_us(c) - now_us()) / 1000));
}

// True when bytes moved since the last look and the total deadline is ahead.
bool still_moving(Connection* c) {
  if (now_us() >= total_deadline_us(c)) return false;
  const std::uint64_t moved = kada::tcp_bytes_moved(c->fd);
  if (moved == c->moved) return false;
  c->moved = moved;
  return true;
}

void log_unfinished_head(Connection* c, const char* why) {
  if (c->received.empty()) return;  // nothing but empty lines: no request
  write_log_line(*c->service, "- (incomplete request line and headers, " + std::to_string(c->head_bytes) +
                                  " bytes, " + why + ") -");
}

gboolean on_timer(gpointer data) {
  auto* c = static_cast<Connection*>(data);
  c->timer = 0;
  switch (c->phase) {
    case Phase::kHead:
      log_unfinished_head(c, "head timeout");
      finish(c);
      break;
    case Phase::kWriting:
      if (still_moving(c)) {
        set_idle_timer(c);
      } else {
        g_cancellable_cancel(c->writing);  // on_response_written finishes it
      }
      break;
    case Phase::kDraining:
      finish(c);
      break;
    case Phase::kRendering:  // no timer runs while a page is built
      break;
    case Phase::kLibsoup:
      if (still_moving(c)) {
        set_idle_timer(c);
      } else {
        // libsoup's next read or write fails and it closes the stream,
        // which brings us to on_handover_closed.
        shutdown(c->fd, SHUT_RDWR);
      }
      break;
  }
  return G_SOURCE_REMOVE;
}

// --- Handing a connection to libsoup ---------------------------------------

void on_handover_closed(void* data) {
  auto* c = static_cast<Connection*>(data);
  stop_sources(c);
  connection_gone(c);
}

void hand_to_libsoup(Connection* c) {
  stop_sources(c);
  release_long_slot(c);
  leave_head_phase(c);
  c->phase = Phase::kLibsoup;
  set_idle_timer(c);
  GSocketAddress* local = g_socket_connection_get_local_address(c->stream, nullptr);
  GSocketAddress* remote = g_socket_connection_get_remote_address(c->stream, nullptr);
  SoupServer* server = c->service->server;
  GIOStream* stream = kada::handover_stream_new(c->stream, std::move(c->received), on_handover_closed, c);
  c->stream = nullptr;
  // From here libsoup may close the stream at any moment, and `c` with it.
  soup_server_accept_iostream(server, stream, local, remote, nullptr);
  g_object_unref(stream);
  if (local) g_object_unref(local);
  if (remote) g_object_unref(remote);
}

// --- Answers of our own ----------------------------------------------------

gboolean on_drain_readable(gint fd, GIOCondition, gpointer data) {
  auto* c = static_cast<Connection*>(data);
  char buf[65536];
  for (std::size_t budget = kReadBudgetBytes;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      c->drained += static_cast<std::size_t>(n);
      budget -= std::min(budget, static_cast<std::size_t>(n));
      if (c->drained < kDrainLimitBytes && budget > 0) continue;
      if (c->drained < kDrainLimitBytes) return G_SOURCE_CONTINUE;  // the others' turn
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return G_SOURCE_CONTINUE;
    } else if (n < 0 && errno == EINTR) {
      continue;
    }
    c->watch = 0;  // returning REMOVE drops the source
    finish(c);
    return G_SOURCE_REMOVE;
  }
}

void on_response_written(GObject* source, GAsyncResult* result, gpointer data) {
  auto* c = static_cast<Connection*>(data);
  const bool written = g_output_stream_writev_all_finish(G_OUTPUT_STREAM(source), result, nullptr, nullptr);
  g_clear_object(&c->writing);
  c->service->queued_answer_bytes -= c->response_size;
  std::string().swap(c->response);
  g_clear_pointer(&c->response_body, g_bytes_unref);
  if (!written) {
    finish(c);
    return;
  }
  shutdown(c->fd, SHUT_WR);
  c->phase = Phase::kDraining;
  c->watch = g_unix_fd_add(c->fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_drain_readable, c);
  // A client that sent a head and then nothing must not hold us longer
  // than one that sent nothing at all.
  const gint64 head_ms = static_cast<gint64>(c->service->options.head_timeout_seconds) * 1000;
  set_timer(c, std::min({kDrainLimitMs, head_ms, (total_deadline_us(c) - now_us()) / 1000}));
}

void send_answer(Connection* c, const Answer& answer, bool head_only) {
  stop_sources(c);
  release_long_slot(c);
  leave_head_phase(c);
  std::string().swap(c->received);
  kada::HeaderList headers = answer.headers;
  if (GDateTime* now = g_date_time_new_now_utc()) {
    char* date = soup_date_time_to_string(now, SOUP_DATE_HTTP);
    headers.emplace_back("Date", date);
    g_free(date);
    g_date_time_unref(now);
  }
  headers.emplace_back("Server", kServerName);
  gsize size = 0;
  const auto* body = static_cast<const char*>(g_bytes_get_data(answer.body, &size));
  headers.emplace_back("Content-Length", std::to_string(size));
  headers.emplace_back("Connection", "close");
  c->response = kada::format_response_head(answer.status, headers);
  c->response_parts[0] = {c->response.data(), c->response.size()};
  c->response_parts[1] = {body, 0};
  if (!head_only && size) {
    c->response_body = g_bytes_ref(answer.body);
    c->response_parts[1].size = size;
  }
  c->response_size = c->response_parts[0].size + c->response_parts[1].size;
  c->service->queued_answer_bytes += c->response_size;
  c->writing = g_cancellable_new();
  c->phase = Phase::kWriting;
  set_idle_timer(c);
  g_output_stream_writev_all_async(g_io_stream_get_output_stream(G_IO_STREAM(c->stream)), c->response_parts, 2,
                                   G_PRIORITY_DEFAULT, c->writing, on_response_written, c);
}

Answer bad_request_answer() { return page_answer(kada::render_bad_request()); }

// The page for a long link takes a while to build (tens of milliseconds
// for 16 MiB); it is built on a worker thread so that the event loop goes
// on serving everyone else meanwhile. One thread: pages are built one at a
// time, so that only one page's working copies of a long link are in memory
// at once. Nothing a page is built from changes after start-up.
struct RenderJob {
  Connection* connection = nullptr;
  Service* service = nullptr;
  std::string method, target, host;
  std::optional<Answer> answer;
};

Answer busy_answer() {
  Answer answer = page_answer(kada::render_busy());
  answer.headers.emplace_back("Retry-After", "10");
  return answer;
}

gboolean on_rendered(gpointer data) {
  auto* job = static_cast<RenderJob*>(data);
  Connection* c = job->connection;
  Service& service = *c->service;
  // Pages already waiting for slow readers hold memory; past the cap a new
  // long one is dropped and the client asked to come back.
  const std::size_t size = g_bytes_get_size(job->answer->body);
  if (service.queued_answer_bytes + size > kQueuedAnswerLimitBytes) job->answer.emplace(busy_answer());
  send_answer(c, *job->answer, job->method == "HEAD");
  delete job;
  return G_SOURCE_REMOVE;
}

void render_in_thread(gpointer data, gpointer) {
  auto* job = static_cast<RenderJob*>(data);
  // The Range header is not looked at here: a media request with a head
  // this long gets the whole file.
  job->answer.emplace(build_answer(*job->service, job->method, job->target, job->host, nullptr));
  std::string().swap(job->target);
  g_idle_add(on_rendered, job);
}

void render_elsewhere(Connection* c, kada::RequestHead& request) {
  stop_sources(c);
  leave_head_phase(c);
  c->phase = Phase::kRendering;
  std::string().swap(c->received);
  Service& service = *c->service;
  if (!service.renderer) service.renderer = g_thread_pool_new(render_in_thread, nullptr, 1, FALSE, nullptr);
  auto* job = new RenderJob{c, &service, std::move(request.method), std::move(request.target),
                            std::move(request.host), std::nullopt};
  g_thread_pool_push(service.renderer, job, nullptr);
}

// A whole head has arrived: received[0, head_end) is the request line and
// headers, anything after it is what the client sent next.
void on_head(Connection* c, std::size_t head_end) {
  Service& service = *c->service;
  const std::string_view head = std::string_view(c->received).substr(0, head_end);
  std::optional<kada::RequestHead> request = kada::parse_request_head(head);
  // One line for every request, whoever answers it: requests that libsoup
  // refuses by itself never reach a handler of ours.
  if (service.log)
    write_log_line(service, kada::escape_for_log(request ? std::string_view(request->request_line)
                                                         : kada::first_line(head)));
  if (!request) {
    send_answer(c, bad_request_answer(), false);
    return;
  }
  if (request->has_body) {
    // We take no request bodies, so none is read: the answer goes out at
    // once and what follows is discarded within the drain limits.
    const bool readable_method = request->method == "GET" || request->method == "HEAD";
    send_answer(c, readable_method ? page_answer(kada::render_body_not_accepted()) : method_not_allowed_answer(request->method),
                request->method == "HEAD");
    return;
  }
  // libsoup answers a target with a broken '%' escape with a bare 400
  // before any handler sees it; a link typed with a lone '%' is ours.
  if (head_end <= kLibsoupHeadLimit && kada::percent_decode(request->target)) {
    hand_to_libsoup(c);
    return;
  }
  render_elsewhere(c, *request);
}

void answer_too_large(Connection* c) {
  write_log_line(*c->service,
                 "- (request line and headers over " + std::to_string(kHeadLimit) + " bytes, not read) HTTP/1.1");
  send_answer(c, page_answer(kada::render_request_too_large(kHeadLimit)), false);
}

// Reads what has arrived, however it was cut into segments, until the head
// is complete, too long, or the client is gone.
gboolean on_head_readable(gint fd, GIOCondition, gpointer data) {
  auto* c = static_cast<Connection*>(data);
  char buf[65536];
  for (std::size_t budget = kReadBudgetBytes; budget > 0;) {
    const ssize_t n = recv(fd, buf, std::min(sizeof buf, budget), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
    if (n <= 0) {  // the client gave up halfway
      log_unfinished_head(c, "closed by the client");
      c->watch = 0;
      finish(c);
      return G_SOURCE_REMOVE;
    }
    budget -= static_cast<std::size_t>(n);
    c->head_bytes += static_cast<std::size_t>(n);
    c->received.append(buf, static_cast<std::size_t>(n));
    // Empty lines before the request line are no part of it, even when a
    // CRLF of theirs arrives split across reads.
    if (c->received.starts_with('\r') || c->received.starts_with('\n')) {
      if (const std::size_t empty = kada::leading_empty_lines(c->received)) {
        c->received.erase(0, empty);
        c->searched = 0;
      }
    }
    // The empty line may have begun up to three bytes before the new ones.
    const std::size_t from = c->searched > 3 ? c->searched - 3 : 0;
    const std::size_t end = kada::find_head_end(std::string_view(c->received).substr(from));
    if (end != std::string_view::npos && c->head_bytes - c->received.size() + from + end <= kHeadLimit) {
      c->watch = 0;
      on_head(c, from + end);
      return G_SOURCE_REMOVE;
    }
    c->searched = c->received.size();
    if (c->head_bytes > kHeadLimit) {
      c->watch = 0;
      answer_too_large(c);
      return G_SOURCE_REMOVE;
    }
    if (!c->long_slot && c->received.size() > kLibsoupHeadLimit) {
      Service& service = *c->service;
      if (service.long_heads >= kLongHeadsAtOnce) {
        c->parked = true;
        c->parked_at = service.waiting_for_long_slot.insert(service.waiting_for_long_slot.end(), c);
        c->watch = 0;
        return G_SOURCE_REMOVE;
      }
      c->long_slot = true;
      ++service.long_heads;
    }
  }
  return G_SOURCE_CONTINUE;
}

// --- Accepting ---------------------------------------------------------------

void open_connection(Service& service, int fd) {
  GSocket* socket = g_socket_new_from_fd(fd, nullptr);
  if (!socket) {
    close(fd);
    return;
  }
  auto* c = new Connection;
  c->service = &service;
  c->stream = g_socket_connection_factory_create_connection(socket);
  g_object_unref(socket);
  c->fd = fd;
  c->opened_us = now_us();
  ++service.open;
  if (service.idle_exit) service.idle_exit->set_open(service.open);
  c->waiting = service.waiting_for_head.insert(service.waiting_for_head.end(), c);
  c->watch = g_unix_fd_add(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_head_readable, c);
  const gint64 head_ms = static_cast<gint64>(service.options.head_timeout_seconds) * 1000;
  set_timer(c, std::min(head_ms, (total_deadline_us(c) - c->opened_us) / 1000));
}

gboolean on_accept_resume(gpointer data) {
  auto& service = *static_cast<Service*>(data);
  service.accept_resume = 0;
  start_accepting(service);
  return G_SOURCE_REMOVE;
}

void warn_out_of_descriptors(Service& service, int error) {
  // Once a minute at most: a flood must not fill the disk with warnings.
  if (now_us() - service.last_descriptor_warning_us < 60 * G_USEC_PER_SEC && service.last_descriptor_warning_us)
    return;
  service.last_descriptor_warning_us = now_us();
  std::fprintf(stderr, "kada-vod-service: cannot accept a connection (%s); pausing %u ms\n", g_strerror(error),
               kAcceptPauseMs);
}

// Stops watching every listening socket. The watch of `current` is being
// run and is dropped by its callback returning G_SOURCE_REMOVE.
void stop_accepting(Service& service, int current) {
  for (std::size_t i = 0; i < service.listen_fds.size(); ++i) {
    if (service.accept_watches[i] && service.listen_fds[i] != current) g_source_remove(service.accept_watches[i]);
    service.accept_watches[i] = 0;
  }
}

gboolean on_acceptable(gint listen_fd, GIOCondition, gpointer data) {
  auto& service = *static_cast<Service*>(data);
  for (int i = 0; i < 64; ++i) {
    if (service.open >= service.max_open) {
      if (service.waiting_for_head.empty()) {
        // Every connection is being answered: new ones wait in the kernel's
        // queue until one of them closes.
        service.waiting_for_room = true;
        stop_accepting(service, listen_fd);
        return G_SOURCE_REMOVE;
      }
      // Make room by closing the connection that has waited longest for a
      // head and still has not sent one.
      Connection* oldest = service.waiting_for_head.front();
      log_unfinished_head(oldest, "closed to make room");
      finish(oldest);
    }
    const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      open_connection(service, fd);
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return G_SOURCE_CONTINUE;
    if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
    // Out of descriptors or memory: retrying at once would spin. Pause, and
    // keep answering the connections already open.
    warn_out_of_descriptors(service, errno);
    stop_accepting(service, listen_fd);
    service.accept_resume = g_timeout_add(kAcceptPauseMs, on_accept_resume, &service);
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

void start_accepting(Service& service) {
  if (service.accept_resume) return;
  for (std::size_t i = 0; i < service.listen_fds.size(); ++i) {
    if (!service.accept_watches[i])
      service.accept_watches[i] = g_unix_fd_add(service.listen_fds[i], G_IO_IN, on_acceptable, &service);
  }
}

// The most connections we take at once: the option, but always below the
// descriptor limit, which we first raise as far as we may.
std::size_t connection_cap(unsigned wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return wanted;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur == RLIM_INFINITY) return wanted;
  const rlim_t room = limit.rlim_cur > 2 * kSpareDescriptors ? limit.rlim_cur - kSpareDescriptors
                                                             : std::max<rlim_t>(limit.rlim_cur / 2, 1);
  return static_cast<std::size_t>(std::min<rlim_t>(wanted, room));
}

// A listening socket on the address and port asked for; -1 with `error` set.
int listen_on(const std::string& address, std::uint16_t port, std::uint16_t* bound_port, std::string* error) {
  sockaddr_storage storage{};
  socklen_t size = 0;
  const bool v6 = address.find(':') != std::string::npos;
  if (v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    if (inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr) != 1) *error = "not an IPv6 address";
    size = sizeof *in6;
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &in4->sin_addr) != 1) *error = "not an IPv4 address";
    size = sizeof *in4;
  }
  if (!error->empty()) return -1;
  const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = g_strerror(errno);
    return -1;
  }
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // A deep queue: at the connection cap new clients wait there.
  if (bind(fd, reinterpret_cast<sockaddr*>(&storage), size) != 0 || listen(fd, 1024) != 0) {
    *error = g_strerror(errno);
    close(fd);
    return -1;
  }
  size = sizeof storage;
  getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &size);
  *bound_port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                         : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  return fd;
}

// --- Start-up ------------------------------------------------------------

std::optional<std::filesystem::path> default_media_dir() {
  std::error_code error;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return kada::find_media_dir(exe.parent_path());
}

gboolean on_quit_signal(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_CONTINUE;
}

int usage_error(const std::string& message) {
  std::fprintf(stderr, "kada-vod-service: %s\nTry 'kada-vod-service --help' for the options.\n", message.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Long links come and go in buffers of megabytes. A fixed threshold keeps
  // every such buffer in its own mapping, given back when freed; glibc's
  // moving one would soon put them on the heap, where a burst of long
  // requests leaves the process large for good.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  const std::vector<std::string> args(argv + 1, argv + argc);
  const kada::ParsedOptions parsed = kada::parse_options(args);
  if (!parsed.options) return usage_error(parsed.error);
  Service service;
  service.options = *parsed.options;
  if (service.options.help) {
    std::fputs(kada::usage_text().c_str(), stdout);
    return 0;
  }

  std::error_code fs_error;
  if (!service.options.media_dir.empty()) {
    if (!std::filesystem::is_directory(service.options.media_dir, fs_error))
      return usage_error("--media-dir '" + service.options.media_dir + "' is not a directory");
    service.media_dir = service.options.media_dir;
  } else if (const auto found = default_media_dir()) {
    service.media_dir = *found;
  } else {
    return usage_error("no media folder beside the program or in ../share/kada-vod-service/media; give --media-dir");
  }
  if (!service.options.log_file.empty()) {
    service.log = std::fopen(service.options.log_file.c_str(), "a");
    if (!service.log) {
      return usage_error("cannot open log file '" + service.options.log_file + "': " + g_strerror(errno));
    }
  }

  // raw-paths: without it libsoup decodes the path before we see it, and
  // turns away a path that decodes to "..", so we could neither log the
  // target as sent nor answer such a request with our own 404 page.
  service.server = soup_server_new("server-header", kServerName, "raw-paths", TRUE, nullptr);
  soup_server_add_handler(service.server, nullptr, handle_request, &service, nullptr);

  // We listen, not libsoup: every connection's head is read by us first.
  // Started by a service manager, we serve on the sockets it handed over,
  // and only on those that pass every check; --listen is then not used.
  const kada::ListenFds handed = kada::take_listen_fds();
  if (!handed.error.empty()) {
    std::fprintf(stderr, "kada-vod-service: %s\n", handed.error.c_str());
    g_object_unref(service.server);
    return 1;
  }
  if (handed.activated) {
    service.listen_fds = handed.fds;
    service.self_host = kada::local_host(handed.fds.front());
  } else {
    std::string listen_error;
    std::uint16_t port = 0;
    const int fd = listen_on(service.options.address, service.options.port, &port, &listen_error);
    if (fd < 0) {
      std::fprintf(stderr, "kada-vod-service: cannot listen on %s port %u: %s\n", service.options.address.c_str(),
                   service.options.port, listen_error.c_str());
      g_object_unref(service.server);
      return 1;
    }
    service.listen_fds.push_back(fd);
    const bool v6 = service.options.address.find(':') != std::string::npos;
    service.self_host =
        (v6 ? "[" + service.options.address + "]" : service.options.address) + ":" + std::to_string(port);
  }
  service.accept_watches.assign(service.listen_fds.size(), 0);
  service.max_open = connection_cap(service.options.max_connections);
  start_accepting(service);
  std::printf("listening on http://%s\n", service.self_host.c_str());
  std::fflush(stdout);

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::optional<kada::IdleExit> idle_exit;
  if (handed.activated) {
    idle_exit.emplace(loop, service.options.idle_exit_seconds);
    service.idle_exit = &*idle_exit;
  }
  g_unix_signal_add(SIGINT, on_quit_signal, loop);
  g_unix_signal_add(SIGTERM, on_quit_signal, loop);
  g_main_loop_run(loop);

  service.idle_exit = nullptr;
  stop_accepting(service, -1);
  if (service.accept_resume) g_source_remove(service.accept_resume);
  service.accept_resume = 0;
  for (const int fd : service.listen_fds) close(fd);
  service.listen_fds.clear();
  if (service.renderer) g_thread_pool_free(service.renderer, TRUE, TRUE);
  soup_server_disconnect(service.server);
  g_object_unref(service.server);
  g_main_loop_unref(loop);
  if (service.log) std::fclose(service.log);
  return 0;
}
