// One process-wide look at every GDK event before GTK handles it. Observers
// see each event in the order they were added and cannot stop it: GTK gets
// every event afterwards as it would without them. The handler is put in
// front of GTK's own when the first observer comes and taken out again when
// the last one goes.
#pragma once

#include <functional>

#include <gdk/gdk.h>

namespace kada {

using EventObserver = std::function<void(GdkEvent*)>;

// Gives an id for remove_event_observer; never 0.
int add_event_observer(EventObserver observer);
void remove_event_observer(int id);
bool event_hook_installed();

}  // namespace kada
