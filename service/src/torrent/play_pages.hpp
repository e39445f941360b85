// The pages of a magnet link: the question before joining a swarm, and the
// player with what the torrent is doing beside it.
#pragma once

#include <string_view>

#include <vector>

#include "pages.hpp"
#include "torrent/choice.hpp"

namespace kada::torrent {

// One plain sentence on what joining a swarm means, and two buttons: play
// now, or play and ask no more. Each carries `token`, good for this page only.
// `name` is the link's display name (dn), decoded; may be empty.
// `torrent_file`: the link is a .torrent file's address, not a magnet link.
Page render_consent(std::string_view token, std::string_view link, std::string_view name, bool torrent_file = false);

// A torrent that has nothing to play: `why`, and its files (the first 200).
Page render_nothing_to_play(int status, std::string_view why, const std::vector<FileEntry>& files);

// <video src="/stream/ID"> and a status line the script fills from
// /status/ID.
Page render_player(std::string_view id);

// The answer to a consent press that does not count: an unknown or used
// token, or a press another site made.
Page render_consent_refused(std::string_view why);

inline constexpr std::string_view kStatusScriptPath = "/img/torrent.js";
std::string_view status_script();

// Consent presses go here: /p2p/agree?t=TOKEN, with &remember=1 to be asked
// no more.
inline constexpr std::string_view kAgreePath = "/p2p/agree";

}  // namespace kada::torrent
