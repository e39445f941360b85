// The 23 skins the program carries, by number, and where the chosen one is
// written. Pure: no file is touched here.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kada::skin {

inline constexpr std::int32_t kSkinCount = 23;

// Numbered from 1, in alphabetical order.
inline constexpr std::array<std::string_view, kSkinCount> kSkinNames = {
    "aero",      "asus",     "black",  "compact",    "darkroyale", "dogmax",  "elegance", "enjoy",
    "gem",       "hlong",    "homestead", "insomnia", "itunes",   "longhorn", "office2007", "ouframe",
    "pixos",     "qq2008",   "royale", "storm",      "vista",      "wish",    "xmp"};

// Any number outside 1..23 selects skin 1.
constexpr std::int32_t clamp_skin_number(std::int32_t number) {
    return number < 1 || number > kSkinCount ? 1 : number;
}

// The name of the skin the number selects, after clamping.
constexpr std::string_view skin_name(std::int32_t number) {
    return kSkinNames[static_cast<std::size_t>(clamp_skin_number(number) - 1)];
}

// folder + name + ".she"; an empty folder gives the bare file name.
std::string skin_file_path(std::string_view folder, std::int32_t number);

}  // namespace kada::skin
