// The subjects' executables: where they are, and their sizes.
#pragma once

#include <optional>
#include <string>

namespace kb {

std::optional<long> file_size(const std::string& path);
// The size of a copy made with strip.
std::optional<long> stripped_size(const std::string& path);
// NAME looked up in PATH, as a shell would; a name with a slash as it is.
std::string find_in_path(const std::string& name);

}  // namespace kb
