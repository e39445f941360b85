#include "activation.hpp"

#include "listen_fds.hpp"

namespace kada {

namespace {

std::string host_of(GSocket* socket) {
  GSocketAddress* local = g_socket_get_local_address(socket, nullptr);
  if (!local) return {};
  GInetSocketAddress* inet = G_INET_SOCKET_ADDRESS(local);
  gchar* text = g_inet_address_to_string(g_inet_socket_address_get_address(inet));
  const bool v6 = g_inet_address_get_family(g_inet_socket_address_get_address(inet)) == G_SOCKET_FAMILY_IPV6;
  std::string host = (v6 ? "[" + std::string(text) + "]" : std::string(text)) + ":" +
                     std::to_string(g_inet_socket_address_get_port(inet));
  g_free(text);
  g_object_unref(local);
  return host;
}

}  // namespace

Activation::Activation(GSocketListener* listener, unsigned idle_exit_seconds) : idle_seconds_(idle_exit_seconds) {
  const ListenFds handed = take_listen_fds();
  active_ = handed.activated;
  if (!handed.error.empty()) {
    error_ = handed.error;
    return;
  }
  for (const int fd : handed.fds) {
    GError* error = nullptr;
    GSocket* socket = g_socket_new_from_fd(fd, &error);
    if (socket && g_socket_listener_add_socket(listener, socket, nullptr, &error)) {
      if (self_host_.empty()) self_host_ = host_of(socket);
    } else {
      error_ = "cannot serve on handed descriptor " + std::to_string(fd) + ": " + (error ? error->message : "?");
    }
    if (socket) g_object_unref(socket);
    if (error) g_error_free(error);
    if (!error_.empty()) return;
  }
  // Counts connections before the service's own handler takes them; that
  // handler stops the emission, so this one must be connected first.
  if (active_ && idle_seconds_ > 0) g_signal_connect(listener, "incoming", G_CALLBACK(on_incoming), this);
}

Activation::~Activation() {
  if (timer_) g_source_remove(timer_);
}

void Activation::exit_when_idle(GMainLoop* loop) {
  if (!active_ || idle_seconds_ == 0) return;
  loop_ = loop;
  arm();
}

void Activation::arm() {
  if (timer_) g_source_remove(timer_);
  timer_ = loop_ && open_ == 0 ? g_timeout_add_seconds(idle_seconds_, on_idle, this) : 0;
}

// A connection is open until its stream is gone, whichever path answered
// it: the stream outlives the answer until the socket is closed.
gboolean Activation::on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer self) {
  auto* a = static_cast<Activation*>(self);
  ++a->open_;
  g_object_weak_ref(G_OBJECT(connection), on_connection_gone, a);
  a->arm();
  return FALSE;
}

void Activation::on_connection_gone(gpointer self, GObject*) {
  auto* a = static_cast<Activation*>(self);
  if (a->open_ > 0) --a->open_;
  a->arm();
}

gboolean Activation::on_idle(gpointer self) {
  auto* a = static_cast<Activation*>(self);
  a->timer_ = 0;
  g_main_loop_quit(a->loop_);
  return G_SOURCE_REMOVE;
}

}  // namespace kada
