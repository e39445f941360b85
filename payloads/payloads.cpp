// The embedded engine library and skin files, as spans of bytes.
#include "payloads/payloads.h"

// Defined in the generated assembler file that pulls the built files in.
extern "C" {
extern const unsigned char kada_payload_engine_begin[];
extern const unsigned char kada_payload_engine_end[];
// Begin and end of each skin, in catalogue order.
extern const unsigned char* const kada_payload_skins[];
}

namespace kada::payloads {

namespace {
constexpr std::int32_t kSkins = 23;
}

std::span<const unsigned char> engine_library() {
    return {kada_payload_engine_begin, kada_payload_engine_end};
}

std::span<const unsigned char> skin(std::int32_t number) {
    if (number < 1 || number > kSkins) return {};
    auto i = static_cast<std::size_t>(number - 1) * 2;
    return {kada_payload_skins[i], kada_payload_skins[i + 1]};
}

}  // namespace kada::payloads
