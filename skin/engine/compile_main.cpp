// kada-skin-compile SOURCE OUTPUT: turns a readable skin source into a skin
// file, refusing whatever the engine would refuse, with the source line.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "skin/engine/gtk_css.h"
#include "skin/engine/skin_format.h"

namespace {

int complain(const char* file, std::size_t line, const std::string& why) {
    std::fprintf(stderr, "%s:%zu: %s\n", file, line, why.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kada::skin;
    if (argc != 3) {
        std::fprintf(stderr, "usage: kada-skin-compile SOURCE OUTPUT\n");
        return 2;
    }
    const char* source = argv[1];
    std::ifstream in(source, std::ios::binary);
    if (!in) return complain(source, 0, "cannot be read");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return complain(source, 0, "cannot be read");

    CompileOutcome r = compile_source(text);
    if (!r.outcome) return complain(source, r.line, r.outcome.why);

    // GTK's parser has the last word on the style sheet, as in the engine.
    std::string generated = skin_css(r.skin, false);
    CssParse css = load_css(skin_css(r.skin, true));
    if (!css.provider) {
        std::size_t made = 1;  // the comment line that opens the skin's own part
        for (char c : generated) made += c == '\n';
        std::size_t line = css.line >= made ? r.css_first_line + (css.line - made) : r.css_first_line;
        return complain(source, line, "style sheet: " + css.why);
    }
    g_object_unref(css.provider);

    std::string output = argv[2];
    std::string tmp = output + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(r.bytes.data()), static_cast<std::streamsize>(r.bytes.size()));
        out.close();
        if (!out) {
            std::filesystem::remove(tmp);
            return complain(output.c_str(), 0, "cannot be written");
        }
    }
    std::error_code ec;
    std::filesystem::rename(tmp, output, ec);
    if (ec) {
        std::filesystem::remove(tmp);
        return complain(output.c_str(), 0, "cannot be written: " + ec.message());
    }
    return 0;
}
