// Reading the balloon tip box's settings from its template.
#include "ui/balloon/balloon_style.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace kada {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Clamping happens in long long before narrowing, so out-of-range values saturate instead of
// wrapping.
int clamp_int(long long v, int lo, int hi) { return static_cast<int>(std::clamp<long long>(v, lo, hi)); }

// "16,16" as two integers, each kept within lo..hi.
bool read_pair(const ControlTemplate& t, std::string_view key, int lo, int hi, int* a, int* b) {
    std::string v = t.text(key);
    auto comma = v.find(',');
    if (comma == std::string::npos) return false;
    auto x = parse_integer(trim(std::string_view(v).substr(0, comma)));
    auto y = parse_integer(trim(std::string_view(v).substr(comma + 1)));
    if (!x || !y) return false;
    *a = clamp_int(*x, lo, hi);
    *b = clamp_int(*y, lo, hi);
    return true;
}

int read_int(const ControlTemplate& t, std::string_view key, int fallback, int lo, int hi) {
    return clamp_int(t.integer(key, fallback), lo, hi);
}

// Accepts one of nine names or "#rrggbb", in any letter case. Short "#rgb" and functional forms
// give nothing. Example: "#1E90FF" gives 30, 144, 255.
std::optional<Rgb> css_colour(std::string_view v) {
    std::string s = lower(trim(v));
    static const std::pair<const char*, Rgb> named[] = {
        {"black", {0, 0, 0}},       {"white", {255, 255, 255}}, {"red", {255, 0, 0}},
        {"green", {0, 128, 0}},     {"blue", {0, 0, 255}},      {"gray", {128, 128, 128}},
        {"grey", {128, 128, 128}},  {"navy", {0, 0, 128}},      {"maroon", {128, 0, 0}},
    };
    for (const auto& [name, rgb] : named)
        if (s == name) return rgb;
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    if (s.size() == 7 && s[0] == '#') {
        int d[6];
        for (int i = 0; i < 6; ++i)
            if ((d[i] = hex(s[i + 1])) < 0) return std::nullopt;
        return Rgb{d[0] * 16 + d[1], d[2] * 16 + d[3], d[4] * 16 + d[5]};
    }
    return std::nullopt;
}

}  // namespace

// Darkness gives the grey the shadow multiplies by, and transparency moves that grey towards 255,
// which means no darkening. Example: darkness 50 gives 127; with transparency 50, it becomes 127 +
// 128 × 50 / 100 = 191.
int BalloonStyle::shadow_scale() const {
    int grey = 255 * (100 - shadow_darkness) / 100;
    return grey + (255 - grey) * transparency / 100;
}

BalloonTextStyle parse_body_rule(std::string_view css) {
    BalloonTextStyle style;
    // Only the body rule: the first "body" selector followed by a block.
    std::size_t at = 0;
    std::string_view block;
    // An occurrence counts only when nothing but white space lies between it and the next '{' and
    // no letter or digit precedes it. "tbody {" and "body p {" are therefore skipped.
    while ((at = css.find("body", at)) != std::string_view::npos) {
        std::size_t open = css.find('{', at);
        bool selector_only = open != std::string_view::npos && trim(css.substr(at + 4, open - at - 4)).empty();
        bool starts_word = at == 0 || !std::isalnum(static_cast<unsigned char>(css[at - 1]));
        if (selector_only && starts_word) {
            std::size_t close = css.find('}', open);
            // A block with no '}' runs to the end of the text.
            block = css.substr(open + 1, close == std::string_view::npos ? std::string_view::npos : close - open - 1);
            break;
        }
        at += 4;
    }
    // Declarations are split on ';'; one without a ':' is skipped, and unknown properties are
    // ignored.
    while (!block.empty()) {
        std::size_t semi = block.find(';');
        std::string_view decl = block.substr(0, semi);
        block = semi == std::string_view::npos ? std::string_view() : block.substr(semi + 1);
        std::size_t colon = decl.find(':');
        if (colon == std::string_view::npos) continue;
        std::string name = lower(trim(decl.substr(0, colon)));
        std::string_view value = trim(decl.substr(colon + 1));
        if (name == "font-size") {
            std::string v = lower(value);
            // Only point sizes from 1 to 200 with nothing between the number and "pt" are taken:
            // "12.5pt" works, while "16px" and "12 pt" keep the default.
            if (v.size() > 2 && v.compare(v.size() - 2, 2, "pt") == 0) {
                char* end = nullptr;
                double pt = std::strtod(v.c_str(), &end);
                if (end == v.c_str() + v.size() - 2 && pt >= 1 && pt <= 200) style.size_pt = pt;
            }
        } else if (name == "color") {
            if (auto c = css_colour(value)) style.colour = *c;
        } else if (name == "font-family") {
            std::vector<std::string> families;
            while (!value.empty()) {
                std::size_t comma = value.find(',');
                std::string_view f = trim(value.substr(0, comma));
                value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
                // A family name in matching single or double quotes loses its quotes.
                if (f.size() >= 2 && (f.front() == '"' || f.front() == '\'') && f.back() == f.front())
                    f = f.substr(1, f.size() - 2);
                if (!f.empty()) families.emplace_back(f);
            }
            // The default families stay when the list held no non-empty name.
            if (!families.empty()) style.families = std::move(families);
        }
    }
    return style;
}

// Each setting keeps its default when absent or malformed, and numbers are clamped into their
// ranges; for example, direction falls within 0..7.
BalloonStyle balloon_style(const ControlTemplate& t) {
    BalloonStyle s;
    if (auto c = t.colour("background")) s.background = *c;
    s.transparency = read_int(t, "transparency", s.transparency, 0, 100);
    s.direction = read_int(t, "direction", s.direction, 0, 7);
    // The result is ignored on purpose: a malformed pair leaves the default in place.
    read_pair(t, "corner", 0, 256, &s.corner.width, &s.corner.height);
    read_pair(t, "margin", 0, 256, &s.margin.width, &s.margin.height);
    s.pointer_width = read_int(t, "pointer_width", s.pointer_width, 1, 256);
    s.pointer_height = read_int(t, "pointer_height", s.pointer_height, 1, 256);
    s.pointer_margin = read_int(t, "pointer_margin", s.pointer_margin, 0, 256);
    if (auto c = t.colour("border_colour")) s.border_colour = *c;
    read_pair(t, "border", 0, 16, &s.border.width, &s.border.height);
    s.shadow = t.flag("shadow", s.shadow);
    read_pair(t, "shadow_offset", 0, 16, &s.shadow_offset.x, &s.shadow_offset.y);
    s.shadow_darkness = read_int(t, "shadow_darkness", s.shadow_darkness, 0, 100);
    read_pair(t, "shadow_depth", 0, 16, &s.shadow_depth.width, &s.shadow_depth.height);
    s.fade_in = read_int(t, "fade_in", s.fade_in, 0, 60000);
    s.fade_out = read_int(t, "fade_out", s.fade_out, 0, 60000);
    s.initial_delay = read_int(t, "initial_delay", s.initial_delay, 0, 600000);
    s.autoclose_delay = read_int(t, "autoclose_delay", s.autoclose_delay, 0, 600000);
    // Without a "style" key, the default text style stays.
    if (t.props.count("style")) s.text = parse_body_rule(t.text("style"));
    return s;
}

}  // namespace kada
