// Magnet links on the play service: the question before joining a swarm,
// its answer, and the player of the torrent's stream. Requests that only a
// play page of ours or the program itself may make start a torrent.
#pragma once

#include <libsoup/soup.h>

#include <string_view>

#include "service.hpp"

namespace kada {

// Answers /play.php of a magnet link, /p2p/agree and /img/torrent.js;
// false (nothing done) for any other request.
bool torrent_answer(Service& service, SoupServerMessage* msg, std::string_view path, std::string_view query);

// Stops the torrent engine (saving what it needs to play from the cache
// again); before the main loop's sources go.
void torrent_shutdown();

}  // namespace kada
