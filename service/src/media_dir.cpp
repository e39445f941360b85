// Finding the sample media folder when --media-dir is not given.
#include "media_dir.hpp"

namespace kada {

std::vector<std::filesystem::path> media_dir_candidates(const std::filesystem::path& exe_dir) {
  return {exe_dir / "media", (exe_dir / ".." / "share" / "kada-vod-service" / "media").lexically_normal()};
}

std::optional<std::filesystem::path> find_media_dir(const std::filesystem::path& exe_dir) {
  for (const auto& dir : media_dir_candidates(exe_dir)) {
    std::error_code error;
    if (std::filesystem::is_directory(dir, error)) return dir;
  }
  return std::nullopt;
}

}  // namespace kada
