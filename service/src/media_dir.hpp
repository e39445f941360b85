// Where the sample media live when --media-dir is not given.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace kada {

// Looked at in this order, relative to the folder holding the executable:
// `media/` beside it (the build tree, which copies the samples there), then
// `../share/kada-vod-service/media` (an installed copy under any prefix, and
// a package unpacked anywhere).
std::vector<std::filesystem::path> media_dir_candidates(const std::filesystem::path& exe_dir);

// The first candidate that is a directory; nullopt when none is.
std::optional<std::filesystem::path> find_media_dir(const std::filesystem::path& exe_dir);

}  // namespace kada
