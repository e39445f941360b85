// kada-skin-fuzz-seeds OUTDIR SOURCE...: each good .skin source becomes
// OUTDIR/NAME.she, a starting input for the parser's fuzzer.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "skin/engine/skin_format.h"

// Usage errors exit 2; otherwise the output folder and its parents are made as needed and each
// source is compiled in turn.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: kada-skin-fuzz-seeds OUTDIR SOURCE...\n");
        return 2;
    }
    std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);
    int made = 0;
    for (int i = 2; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto r = kada::skin::compile_source(text);
        // A refused source is reported with its line and skipped; the rest still run.
        if (!r.outcome) {
            std::fprintf(stderr, "%s:%zu: %s (skipped)\n", argv[i], r.line, r.outcome.why.c_str());
            continue;
        }
        // Named by the source's stem, so two sources with one stem leave only the later one's
        // bytes.
        std::ofstream out(dir / (std::filesystem::path(argv[i]).stem().string() + ".she"), std::ios::binary);
        out.write(reinterpret_cast<const char*>(r.bytes.data()), static_cast<std::streamsize>(r.bytes.size()));
        ++made;
    }
    // Exits 0 even when every source was skipped.
    std::printf("%d seeds in %s\n", made, dir.c_str());
    return 0;
}
