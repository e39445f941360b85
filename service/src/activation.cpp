// The idle exit of a socket-activated service.
#include "activation.hpp"

namespace kada {

// Calling set_open(0) starts the countdown at once, so a start with no connection still ends.
IdleExit::IdleExit(GMainLoop* loop, unsigned seconds) : loop_(loop), seconds_(seconds) { set_open(0); }

IdleExit::~IdleExit() {
  if (timer_) g_source_remove(timer_);
}

void IdleExit::set_open(std::size_t open) {
  if (timer_) g_source_remove(timer_);
  timer_ = seconds_ > 0 && open == 0 ? g_timeout_add_seconds(seconds_, on_idle, this) : 0;
}

gboolean IdleExit::on_idle(gpointer self) {
  auto* idle = static_cast<IdleExit*>(self);
  // Cleared because returning G_SOURCE_REMOVE drops the source, and a later g_source_remove must
  // not get that id.
  idle->timer_ = 0;
  g_main_loop_quit(idle->loop_);
  return G_SOURCE_REMOVE;
}

}  // namespace kada
