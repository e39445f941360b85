// The 23 skins by number, and where the chosen one is written.
#include "skin/catalogue.h"

#include "platform/paths.h"

namespace kada::skin {

std::string skin_file_path(std::string_view folder, std::int32_t number) {
    std::string file(skin_name(number));
    file += ".she";
    return platform::join(folder, file);
}

}  // namespace kada::skin
