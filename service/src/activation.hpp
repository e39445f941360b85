// Ending a socket-activated service when nobody has been connected for a
// while, so that an on-demand service holds no memory between uses. The
// manager keeps listening after we exit and starts us again on the next
// connection; a connection that arrives while we are on our way out waits
// in the socket's queue for the next start.
#pragma once

#include <glib.h>

#include <cstddef>

namespace kada {

class IdleExit {
 public:
  // Quits `loop` after `seconds` with no connection open; 0: never.
  IdleExit(GMainLoop* loop, unsigned seconds);
  ~IdleExit();
  IdleExit(const IdleExit&) = delete;
  IdleExit& operator=(const IdleExit&) = delete;

  // Told the number of open connections each time it changes: the
  // countdown runs only while it is 0, and starts over each time it gets
  // there.
  void set_open(std::size_t open);

 private:
  static gboolean on_idle(gpointer self);

  GMainLoop* loop_;
  unsigned seconds_;
  guint timer_ = 0;
};

}  // namespace kada
