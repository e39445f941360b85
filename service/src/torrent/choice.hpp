// Decisions about a torrent's contents and the cache that need no session:
// which file plays, which cached torrents make room, whether a path stays in
// the cache, and how the page's status is written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kada::torrent {

struct FileEntry {
  std::string path;  // as the torrent names it, '/'-separated, UTF-8 or not
  std::uint64_t size = 0;
  bool special = false;  // a pad file or a symbolic link: never played, never fetched
};

// Content type for a file the player can play, by extension; nullptr for
// anything else (playlists, subtitles, archives, executables).
const char* playable_content_type(std::string_view path);

// Index of the largest playable, non-empty, non-special file; -1 if none.
// Ties go to the first, so the choice is the same on every run.
int pick_playable_file(const std::vector<FileEntry>& files);

struct CachedTorrent {
  std::string key;           // info hash, hex
  std::uint64_t bytes = 0;   // on disk now
  std::int64_t last_played = 0;  // seconds, any epoch; larger is later
  bool in_use = false;       // playing or starting: never evicted
};

struct Eviction {
  std::vector<std::string> remove;  // keys, least recently played first
  bool fits = false;                // whether `needed` fits under `cap` after removing them
};

// Which cached torrents to remove so that `needed` more bytes fit under
// `cap` bytes of cache, least recently played first. Torrents in use stay;
// when even removing every other one is not enough, `fits` is false and
// `remove` is empty (nothing is thrown away for a file that cannot fit).
Eviction choose_evictions(std::vector<CachedTorrent> cached, std::uint64_t needed, std::uint64_t cap);

// True when `path` names something inside `root` (not root itself) after
// lexical normalisation, and no part of it below root that exists is a
// symbolic link. Both are taken as given; `root` should be absolute.
bool stays_inside(const std::filesystem::path& root, const std::filesystem::path& path);

// Byte ranges [first, end) of a file that are downloaded, from the pieces
// the torrent has. `file_offset` is where the file starts in the torrent.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t end = 0;
};
std::vector<ByteRange> have_ranges(const std::vector<bool>& have, std::uint64_t piece_length,
                                   std::uint64_t file_offset, std::uint64_t file_size);

// A JSON string literal (quotes included); invalid UTF-8 becomes U+FFFD.
std::string json_string(std::string_view text);

}  // namespace kada::torrent
