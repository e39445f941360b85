// Any text as a skin source: the compiler must never misbehave, give a line
// within the source for a refusal, and make only files the parser takes.
#include <cstdlib>
#include <string_view>

#include "skin/engine/skin_format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kada::skin;
    std::string_view src(reinterpret_cast<const char*>(data), size);
    CompileOutcome r = compile_source(src);
    if (!r.outcome) {
        std::size_t lines = 1;
        for (char c : src) lines += c == '\n';
        if (r.line < 1 || r.line > lines || !r.bytes.empty() || r.outcome.why.empty()) std::abort();
        return 0;
    }
    Skin back;
    if (!parse_skin(r.bytes, back) || !(back == r.skin)) std::abort();
    return 0;
}
