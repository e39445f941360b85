// Colours of the skins the program carries, read from its own payloads, as
// 0xRRGGBB for comparing with screen pixels.
#pragma once

#include <cstdint>

#include "payloads/payloads.h"
#include "skin/engine/skin_format.h"

inline std::uint32_t skin_colour(std::int32_t number, kada::skin::Colour which) {
    auto p = kada::payloads::skin(number);
    kada::skin::Skin s;
    if (!kada::skin::parse_skin(std::span<const std::uint8_t>(p.data(), p.size()), s)) return 0xFFFFFFFFu;
    auto c = s.colours[which];
    return (std::uint32_t(c.r) << 16) | (std::uint32_t(c.g) << 8) | c.b;
}

inline std::uint32_t aero_colour(kada::skin::Colour which) { return skin_colour(1, which); }
