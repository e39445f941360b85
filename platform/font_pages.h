// Giving back the pages of font files that start-up text layout touched.
#pragma once

#include <cstddef>
#include <string_view>

namespace kada::platform {

// Whether a mapping of this process, as /proc/self/smaps describes it, is
// a font file that is only read: read-only, private, not executable, with
// no page of its own (so every page can be read again from the file), and
// named like a font file (.ttf, .ttc, .otf, .otc, .pfa, .pfb, any case).
bool is_read_only_font_mapping(std::string_view perms, std::string_view path, std::size_t anonymous_kib);

// Drops the resident pages of this process's read-only font file mappings
// (the file stays in the page cache; a page is read back when a glyph needs
// it) and returns the size of the mappings so given back. Never fails: a
// mapping that cannot be read or given back is left as it was.
std::size_t release_font_file_pages();

}  // namespace kada::platform
