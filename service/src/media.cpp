// Serving the sample media: allowed names, their types, Range headers.
#include "media.hpp"

#include <array>
#include <utility>

#include "text.hpp"

namespace kada {

// The check goes byte by byte, so any non-ASCII byte, such as part of a UTF-8 character, rejects
// the name. Names of 1 to 255 characters can pass.
bool is_safe_media_name(std::string_view name) {
  if (name.empty() || name.front() == '.' || name.size() > 255) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

const char* media_content_type(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, const char*>, 23> kTypes = {{
      {"webm", "video/webm"},
      {"ogv", "video/ogg"},
      {"ogg", "video/ogg"},
      {"oga", "audio/ogg"},
      {"mp4", "video/mp4"},
      {"m4v", "video/mp4"},
      {"mp3", "audio/mpeg"},
      {"m4a", "audio/mp4"},
      {"wav", "audio/wav"},
      {"m3u8", "application/vnd.apple.mpegurl"},
      {"ts", "video/mp2t"},
      {"opus", "audio/ogg"},
      {"flac", "audio/flac"},
      {"mkv", "video/x-matroska"},
      {"mov", "video/quicktime"},
      {"avi", "video/x-msvideo"},
      {"flv", "video/x-flv"},
      {"wmv", "video/x-ms-wmv"},
      {"asf", "video/x-ms-asf"},
      {"3gp", "video/3gpp"},
      {"mpg", "video/mpeg"},
      {"mpeg", "video/mpeg"},
      {"aac", "audio/aac"},
  }};
  // The last dot picks the extension, so "clip.v2.MP4" is looked up as "mp4". A name with no dot,
  // or one ending in a dot, matches no entry and gets nullptr.
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string ext = ascii_lower(name.substr(dot + 1));
    for (const auto& [known, type] : kTypes)
      if (ext == known) return type;
  }
  return nullptr;
}

RangeRequest parse_range(std::string_view header, std::uint64_t size) {
  RangeRequest whole;
  header = trim_ascii_space(header);
  // The unit is matched case-insensitively, and the 6 skips the length of "bytes=".
  if (!starts_with_icase(header, "bytes=")) return whole;
  const std::string_view spec = trim_ascii_space(header.substr(6));
  if (spec.find(',') != std::string_view::npos) return whole;
  const std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return whole;
  const std::string_view first_text = trim_ascii_space(spec.substr(0, dash));
  const std::string_view last_text = trim_ascii_space(spec.substr(dash + 1));

  RangeRequest range;
  range.kind = RangeRequest::Kind::kPartial;
  if (first_text.empty()) {
    // Suffix form "bytes=-N": the last N bytes.
    const auto suffix = parse_u64(last_text);
    if (!suffix) return whole;
    // A zero suffix or an empty file leaves no bytes to send, so the result is 416.
    if (*suffix == 0 || size == 0) return {RangeRequest::Kind::kUnsatisfiable, 0, 0};
    // With a size of 1000, "bytes=-300" gives 700..999, and a suffix of 5000 is clamped to 0..999.
    range.first = *suffix >= size ? 0 : size - *suffix;
    range.last = size - 1;
    return range;
  }
  const auto first = parse_u64(first_text);
  if (!first) return whole;
  std::optional<std::uint64_t> last;
  if (!last_text.empty()) {
    last = parse_u64(last_text);
    // An end before the start makes the header ignored and the whole file sent, not a 416.
    if (!last || *last < *first) return whole;
  }
  // A start at or past the end, such as "bytes=1000-" on a 1000-byte file, cannot be served.
  if (*first >= size) return {RangeRequest::Kind::kUnsatisfiable, 0, 0};
  range.first = *first;
  // An open or oversized end is clamped, so "bytes=500-" and "bytes=500-5000" on 1000 bytes both
  // give 500..999.
  range.last = last && *last < size ? *last : size - 1;
  return range;
}

}  // namespace kada
