// What a video's address answers, asked for the player script when the
// engine could not play it (see player_script() in pages.hpp): one GET of
// its first byte, its status turned into a reason by probe_verdict().
#pragma once

#include <libsoup/soup.h>

#include <string_view>

namespace kada {

// Answers `msg` (a request for kProbePath with this query) with the
// verdict as JSON; the message is paused until the address has answered,
// failed, or timed out (10 s).
void answer_probe(SoupServerMessage* msg, std::string_view query);

}  // namespace kada
