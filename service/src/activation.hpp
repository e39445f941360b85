// Serving on the sockets a service manager handed over, and ending when
// nobody has talked to us for a while so that an on-demand service holds no
// memory between uses. The manager keeps listening after we exit and starts
// us again on the next connection; a connection that arrives while we are
// on our way out waits in the socket's queue for the next start.
#pragma once

#include <gio/gio.h>

#include <string>

namespace kada {

class Activation {
 public:
  // Takes the handed sockets (if any) into `listener`. `idle_exit_seconds`
  // 0 means never exit; it only applies when sockets were handed over.
  Activation(GSocketListener* listener, unsigned idle_exit_seconds);
  ~Activation();
  Activation(const Activation&) = delete;
  Activation& operator=(const Activation&) = delete;

  bool active() const { return active_; }
  // Set: the handed sockets are unusable; the service must not start.
  const std::string& error() const { return error_; }
  // "ADDRESS:PORT" of the first handed socket.
  const std::string& self_host() const { return self_host_; }

  // Quits `loop` after the idle time with no connection open.
  void exit_when_idle(GMainLoop* loop);

 private:
  static gboolean on_incoming(GSocketService*, GSocketConnection*, GObject*, gpointer self);
  static void on_connection_gone(gpointer self, GObject* connection);
  static gboolean on_idle(gpointer self);
  void arm();

  bool active_ = false;
  std::string error_;
  std::string self_host_;
  unsigned idle_seconds_ = 0;
  unsigned open_ = 0;
  guint timer_ = 0;
  GMainLoop* loop_ = nullptr;
};

}  // namespace kada
