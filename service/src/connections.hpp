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

// The answer to `msg` streams a source for as long as it is played (a film
// over ftp or from a torrent): its connection outlives the total timeout
// as long as bytes keep moving, and the idle timeout still ends one that
// stalls. Nothing changes for a message libsoup did not get from us.
void live_while_moving(Service& service, SoupServerMessage* msg);

// Ends the connection of `msg` at once, both ways: its answer cannot be
// finished, and the client must see it cut short. libsoup has no socket
// of its own for the connections we hand it.
void cut_connection(Service& service, SoupServerMessage* msg);

}  // namespace kada
