#include "stream.hpp"

#include <sys/socket.h>

#include <string>

#include "answers.hpp"
#include "connections.hpp"
#include "media.hpp"
#include "source_registry.hpp"
#include "stream_pages.hpp"

namespace kada {

int status_for(const SourceError& error) {
  switch (error.kind) {
    case SourceError::Kind::kNotFound: return 404;
    case SourceError::Kind::kNoAnswer: return 504;
    case SourceError::Kind::kNoSpace: return 507;
    case SourceError::Kind::kTooLarge: return 413;
    default: return 502;
  }
}

namespace {

// One answer being streamed. Owned by itself: it lives until libsoup is done
// with the message ("finished"), whatever the source still has in flight.
struct Stream {
  Service* service = nullptr;
  SoupServerMessage* msg = nullptr;
  std::shared_ptr<ByteSource> source;
  std::string range_header;
  bool has_range = false;
  bool head_only = false;
  std::uint64_t next = 0;  // next byte to ask the source for
  std::uint64_t end = 0;   // one past the last byte to send
  std::uint64_t read_id = 0;
  bool reading = false;
  int unwritten = 0;       // chunks appended that libsoup has not written yet
  bool started = false;    // status and headers are on their way
  bool done = false;       // finished: nothing more may touch msg
  gulong handlers[3] = {};
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

// libsoup pauses an answer by itself when it has written every chunk it
// was given; unpausing after each new chunk (or the end) lets it go on.
void unpause(Stream* s) { soup_server_message_unpause(s->msg); }

void fail_before_start(Stream* s, const SourceError& error) {
  Answer answer = page_answer(render_source_failed(status_for(error), error.message));
  soup_server_message_set_status(s->msg, static_cast<guint>(answer.status), nullptr);
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(s->msg);
  for (const auto& [name, value] : answer.headers) soup_message_headers_replace(headers, name.c_str(), value.c_str());
  SoupMessageBody* body = soup_server_message_get_response_body(s->msg);
  soup_message_body_append_bytes(body, answer.body);
  soup_message_body_complete(body);
  s->started = true;
  unpause(s);
}

void read_more(Stream* s);

// The chunk as a GBytes for libsoup: the source's own bytes where it lets
// us keep them (no copy), a copy otherwise.
GBytes* chunk_bytes(std::string_view bytes, const ByteSource::Keep& keep) {
  if (!keep) return g_bytes_new(bytes.data(), bytes.size());
  return g_bytes_new_with_free_func(bytes.data(), bytes.size(),
                                    [](gpointer held) { delete static_cast<ByteSource::Keep*>(held); },
                                    new ByteSource::Keep(keep));
}

void on_read(Stream* s, std::string_view bytes, const SourceError* error, const ByteSource::Keep& keep) {
  s->reading = false;
  if (error || bytes.empty()) {
    if (!s->started) {
      fail_before_start(s, error ? *error : SourceError{SourceError::Kind::kOther, "来源没有给出数据。"});
      return;
    }
    // Headers are out with a length we can no longer keep: end the
    // connection so the client sees a short answer, not a wrong one.
    cut_connection(*s->service, s->msg);
    unpause(s);
    return;
  }
  if (bytes.size() > s->end - s->next) bytes = bytes.substr(0, s->end - s->next);
  SoupMessageBody* body = soup_server_message_get_response_body(s->msg);
  GBytes* chunk = chunk_bytes(bytes, keep);
  soup_message_body_append_bytes(body, chunk);
  g_bytes_unref(chunk);
  s->next += bytes.size();
  ++s->unwritten;
  s->started = true;
  if (s->next >= s->end) soup_message_body_complete(body);
  unpause(s);
  read_more(s);
}

// Keeps one read ahead of what libsoup is writing.
void read_more(Stream* s) {
  if (s->done || s->reading || s->next >= s->end || s->unwritten > 1) return;
  s->reading = true;
  const std::size_t max = static_cast<std::size_t>(std::min<std::uint64_t>(kStreamChunkBytes, s->end - s->next));
  std::weak_ptr<bool> alive = s->alive;
  s->read_id = s->source->read(s->next, max, [s, alive](std::string_view bytes, const SourceError* error,
                                                              const ByteSource::Keep& keep) {
    if (alive.expired()) return;
    on_read(s, bytes, error, keep);
  });
}

void on_ready(Stream* s, const SourceInfo* info, const SourceError* error) {
  if (!info) {
    fail_before_start(s, error ? *error : SourceError{});
    return;
  }
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(s->msg);
  Answer common = common_answer(200);
  for (const auto& [name, value] : common.headers) soup_message_headers_replace(headers, name.c_str(), value.c_str());
  soup_message_headers_replace(headers, "Accept-Ranges", "bytes");
  soup_message_headers_replace(headers, "Content-Type",
                               info->content_type.empty() ? "application/octet-stream" : info->content_type.c_str());
  const RangeRequest range = s->has_range ? parse_range(s->range_header, info->size) : RangeRequest{};
  SoupMessageBody* body = soup_server_message_get_response_body(s->msg);
  switch (range.kind) {
    case RangeRequest::Kind::kWhole:
      soup_server_message_set_status(s->msg, 200, nullptr);
      s->next = 0;
      s->end = info->size;
      break;
    case RangeRequest::Kind::kPartial:
      soup_server_message_set_status(s->msg, 206, nullptr);
      soup_message_headers_replace(headers, "Content-Range",
                                   ("bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" +
                                    std::to_string(info->size)).c_str());
      s->next = range.first;
      s->end = range.last + 1;
      break;
    case RangeRequest::Kind::kUnsatisfiable:
    {
      soup_server_message_set_status(s->msg, 416, nullptr);
      soup_message_headers_replace(headers, "Content-Range", ("bytes */" + std::to_string(info->size)).c_str());
      const Answer page = page_answer(render_range_not_satisfiable(info->size));
      for (const auto& [name, value] : page.headers) soup_message_headers_replace(headers, name.c_str(), value.c_str());
      soup_message_body_append_bytes(body, page.body);
      soup_message_body_complete(body);
      s->started = true;
      unpause(s);
      return;
    }
  }
  soup_message_headers_set_content_length(headers, static_cast<goffset>(s->end - s->next));
  if (s->head_only || s->next >= s->end) {
    soup_message_body_complete(body);
    s->started = true;
    unpause(s);
    return;
  }
  read_more(s);
}

void on_wrote_chunk(SoupServerMessage*, gpointer data) {
  auto* s = static_cast<Stream*>(data);
  if (s->unwritten > 0) --s->unwritten;
  read_more(s);
}

void on_finished(SoupServerMessage* msg, gpointer data) {
  auto* s = static_cast<Stream*>(data);
  if (s->done) return;
  s->done = true;
  s->alive.reset();
  if (s->reading) s->source->cancel(s->read_id);
  for (gulong& handler : s->handlers)
    if (handler) g_signal_handler_disconnect(msg, handler);
  g_object_unref(msg);
  delete s;
}

}  // namespace

void serve_source(Service& service, SoupServerMessage* msg, std::shared_ptr<ByteSource> source,
                  const char* range_header) {
  auto* s = new Stream;
  s->service = &service;
  s->msg = static_cast<SoupServerMessage*>(g_object_ref(msg));
  s->source = std::move(source);
  s->has_range = range_header != nullptr;
  if (range_header) s->range_header = range_header;
  s->head_only = std::string_view(soup_server_message_get_method(msg)) == "HEAD";
  // A film is played for longer than any answer of ours takes to write: a
  // stream ends when its bytes stop moving, not at the total timeout.
  live_while_moving(service, msg);
  // Written chunks are let go at once: a long answer never sits in memory.
  soup_message_body_set_accumulate(soup_server_message_get_response_body(msg), FALSE);
  soup_message_headers_set_encoding(soup_server_message_get_response_headers(msg), SOUP_ENCODING_CONTENT_LENGTH);
  s->handlers[0] = g_signal_connect(msg, "wrote-chunk", G_CALLBACK(on_wrote_chunk), s);
  s->handlers[1] = g_signal_connect(msg, "finished", G_CALLBACK(on_finished), s);
  s->handlers[2] = g_signal_connect(msg, "disconnected", G_CALLBACK(on_finished), s);
  soup_server_message_pause(msg);  // until the source is ready
  std::weak_ptr<bool> alive = s->alive;
  s->source->when_ready([s, alive](const SourceInfo* info, const SourceError* error) {
    if (alive.expired()) return;
    on_ready(s, info, error);
  });
}

void serve_stream(Service& service, SoupServerMessage* msg, std::string_view id, const char* range_header) {
  std::shared_ptr<ByteSource> source = service.sources ? service.sources->find(id) : nullptr;
  if (!source) {
    Answer answer = page_answer(render_not_found("/stream/" + std::string(id.substr(0, 64))));
    set_answer(msg, answer);
    return;
  }
  serve_source(service, msg, std::move(source), range_header);
}

void serve_status(Service& service, SoupServerMessage* msg, std::string_view id) {
  std::shared_ptr<ByteSource> source = service.sources ? service.sources->find(id) : nullptr;
  Answer answer = common_answer(source ? 200 : 404);
  std::string json = source ? source->status_json() : std::string();
  if (json.empty()) json = "{}";
  answer.headers.insert(answer.headers.end(), {{"Content-Type", "application/json; charset=utf-8"},
                                               {"Cache-Control", "no-store"}});
  auto* text = new std::string(std::move(json));
  answer.body = g_bytes_new_with_free_func(text->data(), text->size(),
                                           [](gpointer p) { delete static_cast<std::string*>(p); }, text);
  set_answer(msg, answer);
}

}  // namespace kada
