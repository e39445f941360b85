/*
 * Pure decisions over a torrent's file list and the cache, each working only on its arguments,
 * with no shared state: which file plays (by extension, then size), which least recently played
 * torrents to evict to fit under a byte cap, whether a cache path stays under its root, which byte
 * ranges of a file its downloaded pieces cover, and how text becomes a JSON string. stays_inside
 * is the one function that reads the file system, and only with lstat.
 */
#include "torrent/choice.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

#include "text.hpp"

namespace kada::torrent {

const char* playable_content_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, const char*>, 14> kTypes{{
      {"mp4", "video/mp4"},   {"m4v", "video/mp4"},        {"mov", "video/quicktime"},
      {"webm", "video/webm"}, {"mkv", "video/x-matroska"}, {"ogv", "video/ogg"},
      {"avi", "video/x-msvideo"}, {"ogg", "audio/ogg"},    {"oga", "audio/ogg"},
      {"opus", "audio/ogg"},  {"mp3", "audio/mpeg"},       {"m4a", "audio/mp4"},
      {"wav", "audio/wav"},   {"flac", "audio/flac"},
  }};
  std::size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::size_t dot = base.rfind('.');
  // A name with no dot, or only a leading one (".mp4" has no stem), has no extension and is never
  // played.
  if (dot == std::string_view::npos || dot == 0) return nullptr;
  // Lowercased first, so "MOVIE.MKV" matches "mkv".
  std::string ext = ascii_lower(base.substr(dot + 1));
  for (const auto& [name, type] : kTypes) {
    if (ext == name) return type;
  }
  return nullptr;
}

int pick_playable_file(const std::vector<FileEntry>& files) {
  int best = -1;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const FileEntry& f = files[i];
    if (f.special || f.size == 0 || !playable_content_type(f.path)) continue;
    // Strictly larger only, so of two equal sizes the earlier index stays chosen.
    if (best < 0 || f.size > files[static_cast<std::size_t>(best)].size) best = static_cast<int>(i);
  }
  return best;
}

Eviction choose_evictions(std::vector<CachedTorrent> cached, std::uint64_t needed, std::uint64_t cap) {
  Eviction out;
  // A file larger than the whole cap can never fit, so nothing is looked at or removed.
  if (needed > cap) return out;
  std::uint64_t used = 0;
  for (const CachedTorrent& c : cached) used += c.bytes;
  // stable_sort keeps input order among equal last_played values. Example: cap 100, used 90,
  // needed 30: the oldest torrents not in use are removed until used is at most 70.
  std::stable_sort(cached.begin(), cached.end(),
                   [](const CachedTorrent& a, const CachedTorrent& b) { return a.last_played < b.last_played; });
  for (const CachedTorrent& c : cached) {
    if (used + needed <= cap) break;
    if (c.in_use) continue;
    out.remove.push_back(c.key);
    used -= c.bytes;
  }
  out.fits = used + needed <= cap;
  if (!out.fits) out.remove.clear();
  return out;
}

bool stays_inside(const std::filesystem::path& root, const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  fs::path r = root.lexically_normal();
  fs::path p = path.lexically_normal();
  fs::path rel = p.lexically_relative(r);
  // An empty result means the two paths could not be related (one absolute, one not); "." means
  // the path is root itself.
  if (rel.empty() || rel == "." || rel.is_absolute()) return false;
  if (*rel.begin() == "..") return false;
  fs::path walk = r;
  for (const fs::path& part : rel) {
    if (part == ".." || part == ".") return false;
    walk /= part;
    struct stat st {};
    // Parts below one that does not exist cannot be links either.
    if (lstat(walk.c_str(), &st) != 0) break;  // nothing further exists yet
    if (S_ISLNK(st.st_mode)) return false;
  }
  return true;
}

std::vector<ByteRange> have_ranges(const std::vector<bool>& have, std::uint64_t piece_length,
                                   std::uint64_t file_offset, std::uint64_t file_size) {
  std::vector<ByteRange> out;
  if (piece_length == 0 || file_size == 0) return out;
  std::uint64_t first_piece = file_offset / piece_length;
  // Example: piece_length 16, offset 10, size 30: pieces 0 to 2 give [0,6), [6,22) and [22,30),
  // merged into one range [0,30).
  std::uint64_t last_piece = (file_offset + file_size - 1) / piece_length;
  // A bitmap shorter than the file's pieces ends the scan early, so later pieces count as missing.
  for (std::uint64_t p = first_piece; p <= last_piece && p < have.size(); ++p) {
    if (!have[p]) continue;
    std::uint64_t a = std::max(p * piece_length, file_offset) - file_offset;
    std::uint64_t b = std::min((p + 1) * piece_length, file_offset + file_size) - file_offset;
    if (!out.empty() && out.back().end == a) {
      out.back().end = b;
    } else {
      out.push_back({a, b});
    }
  }
  return out;
}

std::string json_string(std::string_view text) {
  // to_display() runs first, so the result is valid UTF-8 and the loop below only has to escape
  // single bytes.
  std::string shown = to_display(text);
  std::string out = "\"";
  for (unsigned char c : shown) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '<': out += "\\u003c"; break;  // harmless even if it lands in HTML
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace kada::torrent
