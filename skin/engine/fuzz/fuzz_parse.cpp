// Any bytes as a skin file: the parser must never misbehave, and a file it
// takes must encode and read back as the same skin, with a style sheet that
// still passes the engine's check.
#include <cstdlib>

#include "skin/engine/skin_format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kada::skin;
    Skin skin;
    Outcome o = parse_skin(std::span(data, size), skin);
    if (!o) {
        if (o.why.empty()) std::abort();
        return 0;
    }
    Skin again;
    if (!parse_skin(encode_skin(skin), again) || !(again == skin)) std::abort();
    if (css_reaches_outside(skin_css(skin))) std::abort();
    return 0;
}
