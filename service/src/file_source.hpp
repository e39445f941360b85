// The media folder's files as sources: what /media/NAME serves.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "source.hpp"

namespace kada {

// Only a regular file of a media type we know (media.hpp), named by a safe
// plain name and reached without following a symbolic link; null for
// anything else, which the caller answers as "not found". Its size is taken
// at open; a file shortened later ends the answer early.
std::shared_ptr<ByteSource> open_media_source(const std::filesystem::path& folder, std::string_view name);

}  // namespace kada
