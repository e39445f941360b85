#include "connections.hpp"

#include <arpa/inet.h>
#include <glib-unix.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>

#include "answers.hpp"
#include "handover_stream.hpp"
#include "http_head.hpp"
#include "own_host.hpp"
#include "pages.hpp"
#include "tcp_progress.hpp"
#include "text.hpp"
#include "torrent_play.hpp"

namespace kada {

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
  GSocketAddress* remote = nullptr;  // while libsoup has it: its key in service->handed_over
  bool no_total_deadline = false;    // streams a source: see live_while_moving()
};

namespace {

// libsoup 3 reads the request line and headers into one buffer and gives up
// once it holds more than 64 KiB (HEADER_SIZE_LIMIT in its HTTP/1 reader),
// dropping the connection without calling any handler. Play links can be far
// longer than that, so we read every head ourselves: one that fits in
// kLibsoupHeadLimit goes on to libsoup, a longer one we answer here. The
// limit is well below libsoup's: libsoup reads a long head and writes the
// long page it brings on the event loop, 10 to 90 ms each for a head of
// 59 KB, so that a burst of them held everyone else up for seconds; ours
// are read two at a time and their pages built on a worker thread.
constexpr std::size_t kLibsoupHeadLimit = 8 * 1024;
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

// How long accepting pauses when the process or the system is out of
// descriptors.
constexpr guint kAcceptPauseMs = 100;

// --- Connections -----------------------------------------------------------
//
// Every connection is bounded in time: its head must be complete within the
// head timeout; while it is answered, a stretch with no byte moving either
// way longer than the idle timeout ends it; and nothing lives past the total
// timeout. At most max_open are open at once.


gint64 now_us() { return g_get_monotonic_time(); }

gint64 total_deadline_us(const Connection* c) {
  if (c->no_total_deadline) return G_MAXINT64;
  return c->opened_us + static_cast<gint64>(c->service->options.total_timeout_seconds) * G_USEC_PER_SEC;
}


void connection_gone(Connection* c) {
  Service& service = *c->service;
  if (c->remote) {
    service.handed_over.erase(c->remote);
    g_object_unref(c->remote);
  }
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
  if (remote) {
    c->remote = remote;  // our reference, let go with the connection
    c->service->handed_over[remote] = c;
  }
  soup_server_accept_iostream(server, stream, local, remote, nullptr);
  g_object_unref(stream);
  if (local) g_object_unref(local);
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

std::uint16_t local_port(int fd) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// A whole head has arrived: received[0, head_end) is the request line and
// headers, anything after it is what the client sent next.
void on_head(Connection* c, std::size_t head_end) {
  Service& service = *c->service;
  const std::string_view head = std::string_view(c->received).substr(0, head_end);
  std::optional<kada::RequestHead> request = kada::parse_request_head(head);
  // One line for every request, whoever answers it: requests that libsoup
  // refuses by itself never reach a handler of ours. A Range goes with its
  // request line: where a player reads a stream from says where it plays.
  if (service.log)
    write_log_line(service, kada::escape_for_log(kada::redact_userinfo(
                                request ? std::string_view(request->request_line) : kada::first_line(head))) +
                                (request && !request->range.empty()
                                     ? " (Range: " + kada::escape_for_log(request->range.substr(0, 256)) + ")"
                                     : std::string()));
  if (!request) {
    send_answer(c, bad_request_answer(), false);
    return;
  }
  // Before anything else: a request another site's page made the browser
  // send (by navigation, a form, an image, or a script after DNS rebinding)
  // names that site, not us.
  const std::uint16_t port = local_port(c->fd);
  if (!kada::is_own_host(request->host, service.self_host, port)) {
    send_answer(c, page_answer(kada::render_wrong_host(port)), request->method == "HEAD");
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
  // A magnet link of many trackers takes the torrent's path as a short one
  // does (the question, or the player); at this size its link is read on
  // the event loop in microseconds. Past it, the page says why it is not
  // played.
  if (request->method == "GET" && head_end <= kada::kTorrentRequestLimit) {
    const std::string_view target = request->target;
    const std::size_t question = target.find('?');
    if (question != std::string_view::npos) {
      std::optional<Answer> answer =
          torrent_answer(service, target.substr(0, question), target.substr(question + 1),
                         request->fetch_site ? request->fetch_site->c_str() : nullptr);
      if (answer) {
        send_answer(c, *answer, false);
        return;
      }
    }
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
    std::size_t want = std::min(sizeof buf, budget);
    // Without a slot for long heads, a connection is read only as far as
    // tells a short head from a long one; a long one's rest waits in the
    // kernel until it has a slot. A burst of long heads then costs the
    // loop a few KiB each, not their whole length, and a short request
    // in the middle of it is not kept waiting behind them.
    if (!c->long_slot) want = std::min(want, kLibsoupHeadLimit + 1 - std::min(c->received.size(), kLibsoupHeadLimit));
    const ssize_t n = recv(fd, buf, want, MSG_DONTWAIT);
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

}  // namespace

void stop_accepting(Service& service, int current) {
  for (std::size_t i = 0; i < service.listen_fds.size(); ++i) {
    if (service.accept_watches[i] && service.listen_fds[i] != current) g_source_remove(service.accept_watches[i]);
    service.accept_watches[i] = 0;
  }
}

void start_accepting(Service& service) {
  if (service.accept_resume) return;
  for (std::size_t i = 0; i < service.listen_fds.size(); ++i) {
    if (!service.accept_watches[i])
      service.accept_watches[i] = g_unix_fd_add(service.listen_fds[i], G_IO_IN, on_acceptable, &service);
  }
}

void live_while_moving(Service& service, SoupServerMessage* msg) {
  GSocketAddress* remote = soup_server_message_get_remote_address(msg);
  const auto found = remote ? service.handed_over.find(remote) : service.handed_over.end();
  if (found == service.handed_over.end()) return;
  Connection* c = found->second;
  c->no_total_deadline = true;
  // The timer may be set for the total deadline; from now on only the idle
  // timeout counts, from here.
  if (c->phase == Phase::kLibsoup) set_idle_timer(c);
}

void cut_connection(Service& service, SoupServerMessage* msg) {
  GSocketAddress* remote = soup_server_message_get_remote_address(msg);
  const auto found = remote ? service.handed_over.find(remote) : service.handed_over.end();
  if (found != service.handed_over.end()) shutdown(found->second->fd, SHUT_RDWR);
}

}  // namespace kada
