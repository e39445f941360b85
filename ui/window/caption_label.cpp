// Finding the label that names the input box for a screen reader.
#include "ui/window/caption_label.h"

#include <glib.h>

#include <string>

namespace kada {

namespace {

// True for an empty string or one whose every UTF-8 character is white space by GLib's test, so
// such a label never captions a box.
bool blank(const std::string& s) {
    for (const char* p = s.c_str(); *p; p = g_utf8_next_char(p))
        if (!g_unichar_isspace(g_utf8_get_char(p))) return false;
    return true;
}

}  // namespace

std::optional<std::size_t> caption_label_for(const std::vector<ControlTemplate>& controls, std::size_t box) {
    if (box >= controls.size()) return std::nullopt;
    const Rect& b = controls[box].rect;
    std::optional<std::size_t> best;
    int best_right = 0;
    for (std::size_t i = 0; i < controls.size(); ++i) {
        const ControlTemplate& c = controls[i];
        if (i == box || c.kind != "Label" || !c.visible || blank(c.text("text"))) continue;
        int right = c.rect.left + c.rect.width;
        int middle = c.rect.top + c.rect.height / 2;
        // With the box's left edge at 100, a label whose right edge is 90 is kept (gap 10); one
        // ending at 101 overlaps the box and one ending at 59 is 41 away, so both are skipped.
        if (right > b.left || b.left - right > kCaptionGap) continue;
        if (middle < b.top || middle >= b.top + b.height) continue;
        // The largest right edge is the nearest label; on a tie the earlier index stays.
        if (!best || right > best_right) {
            best = i;
            best_right = right;
        }
    }
    return best;
}

}  // namespace kada
