// .torrent files given by an http(s) link, fetched with libcurl on a worker
// thread; the result comes back to the main loop.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "source.hpp"

namespace kada {

// Whether an http(s) address names a .torrent file by its path (any case;
// the query and fragment are not part of it).
bool is_torrent_address(std::string_view address);

// The most a .torrent file may be: a torrent of a few TB with small pieces
// has a few MB of hashes, and libtorrent reads no larger one.
inline constexpr std::size_t kMaxTorrentFileBytes = 10 * 1024 * 1024;

struct TorrentFetch {
  bool ok = false;
  // With only_if_bittorrent: the answer was not application/x-bittorrent,
  // and nothing of its body was read.
  bool not_a_torrent = false;
  std::string bytes;
  SourceError error;  // when neither ok nor not_a_torrent
};

// GET of `url`: http and https only, redirects (5 at most) only to http
// and https, `timeout_s` for connecting and for any stall, three times
// that for the whole fetch, at most kMaxTorrentFileBytes. With
// `only_if_bittorrent` the body is read only when the answer's type is
// application/x-bittorrent. `done` is called once, on the main loop, never
// from inside this call. False (and `done` dropped) when too many fetches
// are running already.
using TorrentFetchDone = std::function<void(TorrentFetch result)>;
bool fetch_torrent_file(std::string url, bool only_if_bittorrent, int timeout_s, TorrentFetchDone done);

}  // namespace kada
