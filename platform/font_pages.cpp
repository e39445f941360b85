// Start-up text layout reads far more of a large CJK font than drawing text
// later does: FreeType's auto-hinter studies a set of reference glyphs of
// each face (the AR PL faces have no hints of their own), and the kernel
// maps the cached pages around each page read (fault-around, 64 KiB). For
// the two CJK faces of the window that is some 10 MiB of file pages that no
// later draw needs; given back, they cost nothing until a glyph reads its
// own page again.
#include "platform/font_pages.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace kada::platform {

namespace {

bool ends_with_nocase(std::string_view s, std::string_view suffix) {
    if (s.size() < suffix.size()) return false;
    return std::equal(suffix.begin(), suffix.end(), s.end() - suffix.size(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
}

struct Mapping {
    std::uintptr_t start = 0, end = 0;
    std::string perms, path;
    std::size_t anonymous_kib = 0;
    bool anonymous_known = false;
};

// "start-end perms offset dev inode   path": the path is the rest of the
// line after the inode and its padding, and may hold spaces.
bool parse_header(const char* line, Mapping& m) {
    unsigned long start = 0, end = 0;
    char perms[8] = {};
    int consumed = 0;
    if (std::sscanf(line, "%lx-%lx %7s %*s %*s %*s %n", &start, &end, perms, &consumed) < 3 || consumed == 0)
        return false;
    m = Mapping{};
    m.start = start;
    m.end = end;
    m.perms = perms;
    m.path = line + consumed;
    while (!m.path.empty() && (m.path.back() == '\n' || m.path.back() == ' ')) m.path.pop_back();
    return true;
}

}  // namespace

bool is_read_only_font_mapping(std::string_view perms, std::string_view path, std::size_t anonymous_kib) {
    if (perms != "r--p" || anonymous_kib != 0 || path.empty() || path.front() != '/') return false;
    static constexpr std::array<std::string_view, 6> kFontFiles = {".ttf", ".ttc", ".otf", ".otc", ".pfa", ".pfb"};
    return std::any_of(kFontFiles.begin(), kFontFiles.end(),
                       [&](std::string_view ext) { return ends_with_nocase(path, ext); });
}

std::size_t release_font_file_pages() {
    FILE* f = std::fopen("/proc/self/smaps", "re");
    if (!f) return 0;
    std::vector<Mapping> fonts;
    Mapping current;
    bool have = false;
    auto finish = [&] {
        if (have && current.anonymous_known &&
            is_read_only_font_mapping(current.perms, current.path, current.anonymous_kib))
            fonts.push_back(current);
    };
    char line[4096];
    while (std::fgets(line, sizeof line, f)) {
        // A line too long for the buffer (a very long path) is read to its
        // end and the mapping left alone.
        if (!std::strchr(line, '\n') && !std::feof(f)) {
            int c;
            while ((c = std::fgetc(f)) != EOF && c != '\n') {
            }
            have = false;
            continue;
        }
        Mapping next;
        if (parse_header(line, next)) {
            finish();
            current = std::move(next);
            have = true;
        } else if (have && std::strncmp(line, "Anonymous:", 10) == 0) {
            current.anonymous_kib = std::strtoul(line + 10, nullptr, 10);
            current.anonymous_known = true;
        }
    }
    finish();
    std::fclose(f);
    std::size_t released = 0;
    for (const Mapping& m : fonts)
        if (madvise(reinterpret_cast<void*>(m.start), m.end - m.start, MADV_DONTNEED) == 0) released += m.end - m.start;
    return released;
}

}  // namespace kada::platform
