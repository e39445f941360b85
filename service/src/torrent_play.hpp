// Magnet links on the play service: the question before joining a swarm,
// its answer, and the player of the torrent's stream. Requests that only a
// play page of ours or the program itself may make start a torrent.
#pragma once

#include <libsoup/soup.h>

#include <optional>
#include <string_view>

#include "answers.hpp"
#include "service.hpp"

namespace kada {

// Answers /play.php of a magnet link, /p2p/agree and /img/torrent.js;
// false (nothing done) for any other request.
bool torrent_answer(Service& service, SoupServerMessage* msg, std::string_view path, std::string_view query);
// The same, for a request read by the service itself (see connections):
// `site` is its Sec-Fetch-Site header, null when it has none.
std::optional<Answer> torrent_answer(Service& service, std::string_view path, std::string_view query,
                                     const char* site);

// Stops the torrent engine (saving what it needs to play from the cache
// again); before the main loop's sources go.
void torrent_shutdown();

}  // namespace kada
