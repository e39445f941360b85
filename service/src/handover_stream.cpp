// The stream a connection is handed to libsoup on, after the service has
// read each request's head itself.
#include "handover_stream.hpp"

#include <cstring>

// --- Input: the bytes already read, then the socket ------------------------

struct KadaPrefixInput {
  GInputStream parent;
  GInputStream* base;  // the socket's input, pollable
  std::string* prefix;
  gsize offset;
};
struct KadaPrefixInputClass {
  GInputStreamClass parent_class;
};

static void kada_prefix_input_pollable_init(GPollableInputStreamInterface* iface);

G_DEFINE_TYPE_WITH_CODE(KadaPrefixInput, kada_prefix_input, G_TYPE_INPUT_STREAM,
                        G_IMPLEMENT_INTERFACE(G_TYPE_POLLABLE_INPUT_STREAM, kada_prefix_input_pollable_init))

static KadaPrefixInput* prefix_input(gpointer object) { return reinterpret_cast<KadaPrefixInput*>(object); }

static gsize prefix_left(KadaPrefixInput* self) { return self->prefix->size() - self->offset; }

static gssize take_prefix(KadaPrefixInput* self, void* buffer, gsize count) {
  const gsize n = std::min(count, prefix_left(self));
  std::memcpy(buffer, self->prefix->data() + self->offset, n);
  self->offset += n;
  if (prefix_left(self) == 0) std::string().swap(*self->prefix);
  if (self->prefix->empty()) self->offset = 0;
  return static_cast<gssize>(n);
}

static gssize prefix_input_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable,
                                GError** error) {
  KadaPrefixInput* self = prefix_input(stream);
  if (prefix_left(self) > 0) return take_prefix(self, buffer, count);
  return g_input_stream_read(self->base, buffer, count, cancellable, error);
}

// The socket is closed by the IO stream, not by its halves.
static gboolean prefix_input_close(GInputStream*, GCancellable*, GError**) { return TRUE; }

static gboolean prefix_input_can_poll(GPollableInputStream*) { return TRUE; }

static gboolean prefix_input_is_readable(GPollableInputStream* stream) {
  KadaPrefixInput* self = prefix_input(stream);
  return prefix_left(self) > 0 || g_pollable_input_stream_is_readable(G_POLLABLE_INPUT_STREAM(self->base));
}

static GSource* prefix_input_create_source(GPollableInputStream* stream, GCancellable* cancellable) {
  KadaPrefixInput* self = prefix_input(stream);
  GSource* base_source = prefix_left(self) > 0
                             ? g_timeout_source_new(0)
                             : g_pollable_input_stream_create_source(G_POLLABLE_INPUT_STREAM(self->base), nullptr);
  GSource* source = g_pollable_source_new_full(stream, base_source, cancellable);
  g_source_unref(base_source);
  return source;
}

static gssize prefix_input_read_nonblocking(GPollableInputStream* stream, void* buffer, gsize count,
                                            GError** error) {
  KadaPrefixInput* self = prefix_input(stream);
  if (prefix_left(self) > 0) return take_prefix(self, buffer, count);
  return g_pollable_input_stream_read_nonblocking(G_POLLABLE_INPUT_STREAM(self->base), buffer, count, nullptr,
                                                  error);
}

static void kada_prefix_input_pollable_init(GPollableInputStreamInterface* iface) {
  iface->can_poll = prefix_input_can_poll;
  iface->is_readable = prefix_input_is_readable;
  iface->create_source = prefix_input_create_source;
  iface->read_nonblocking = prefix_input_read_nonblocking;
}

static void prefix_input_finalize(GObject* object) {
  KadaPrefixInput* self = prefix_input(object);
  g_clear_object(&self->base);
  delete self->prefix;
  G_OBJECT_CLASS(kada_prefix_input_parent_class)->finalize(object);
}

static void kada_prefix_input_class_init(KadaPrefixInputClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = prefix_input_finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = prefix_input_read;
  G_INPUT_STREAM_CLASS(klass)->close_fn = prefix_input_close;
}

static void kada_prefix_input_init(KadaPrefixInput* self) {
  self->base = nullptr;
  self->prefix = new std::string;
  self->offset = 0;
}

// --- The IO stream ---------------------------------------------------------

struct KadaHandover {
  GIOStream parent;
  GSocketConnection* connection;
  GInputStream* input;
  kada::StreamClosed on_closed;
  void* data;
};
struct KadaHandoverClass {
  GIOStreamClass parent_class;
};

G_DEFINE_TYPE(KadaHandover, kada_handover, G_TYPE_IO_STREAM)

static KadaHandover* handover(gpointer object) { return reinterpret_cast<KadaHandover*>(object); }

static void tell_closed(KadaHandover* self) {
  if (!self->on_closed) return;
  const kada::StreamClosed on_closed = self->on_closed;
  self->on_closed = nullptr;
  on_closed(self->data);
}

static GInputStream* handover_get_input(GIOStream* stream) { return handover(stream)->input; }

static GOutputStream* handover_get_output(GIOStream* stream) {
  return g_io_stream_get_output_stream(G_IO_STREAM(handover(stream)->connection));
}

static gboolean handover_close(GIOStream* stream, GCancellable* cancellable, GError** error) {
  KadaHandover* self = handover(stream);
  const gboolean closed = g_io_stream_close(G_IO_STREAM(self->connection), cancellable, error);
  tell_closed(self);
  return closed;
}

// GIOStream would close on a worker thread; closing a socket does not block,
// and the service must hear of it on the main thread.
static void handover_close_async(GIOStream* stream, int, GCancellable* cancellable, GAsyncReadyCallback callback,
                                 gpointer user_data) {
  GTask* task = g_task_new(stream, cancellable, callback, user_data);
  GError* error = nullptr;
  if (handover_close(stream, cancellable, &error)) {
    g_task_return_boolean(task, TRUE);
  } else {
    g_task_return_error(task, error);
  }
  g_object_unref(task);
}

static gboolean handover_close_finish(GIOStream*, GAsyncResult* result, GError** error) {
  return g_task_propagate_boolean(G_TASK(result), error);
}

static void handover_dispose(GObject* object) {
  KadaHandover* self = handover(object);
  // Dropped without being closed: the socket goes with it.
  if (self->connection && !g_io_stream_is_closed(G_IO_STREAM(self->connection)))
    g_io_stream_close(G_IO_STREAM(self->connection), nullptr, nullptr);
  tell_closed(self);
  g_clear_object(&self->input);
  g_clear_object(&self->connection);
  G_OBJECT_CLASS(kada_handover_parent_class)->dispose(object);
}

static void kada_handover_class_init(KadaHandoverClass* klass) {
  G_OBJECT_CLASS(klass)->dispose = handover_dispose;
  GIOStreamClass* io = G_IO_STREAM_CLASS(klass);
  io->get_input_stream = handover_get_input;
  io->get_output_stream = handover_get_output;
  io->close_fn = handover_close;
  io->close_async = handover_close_async;
  io->close_finish = handover_close_finish;
}

static void kada_handover_init(KadaHandover* self) {
  self->connection = nullptr;
  self->input = nullptr;
  self->on_closed = nullptr;
  self->data = nullptr;
}

namespace kada {

GIOStream* handover_stream_new(GSocketConnection* connection, std::string already_read, StreamClosed on_closed,
                               void* data) {
  auto* input = prefix_input(g_object_new(kada_prefix_input_get_type(), nullptr));
  input->base = G_INPUT_STREAM(g_object_ref(g_io_stream_get_input_stream(G_IO_STREAM(connection))));
  *input->prefix = std::move(already_read);

  auto* stream = handover(g_object_new(kada_handover_get_type(), nullptr));
  stream->connection = connection;
  stream->input = G_INPUT_STREAM(input);
  stream->on_closed = on_closed;
  stream->data = data;
  return G_IO_STREAM(stream);
}

}  // namespace kada
