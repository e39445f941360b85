// Every connection, from accept to close: its limits, reading its head,
// handing it to libsoup or answering it here (heads too long for libsoup,
// heads refused before libsoup sees them).
#pragma once

#include "service.hpp"

namespace kada {

// Watches every listening socket of `service` for new connections.
void start_accepting(Service& service);
// Stops watching them; the watch of `current` is being run and is dropped
// by its callback returning G_SOURCE_REMOVE (-1: none is).
void stop_accepting(Service& service, int current);

}  // namespace kada
