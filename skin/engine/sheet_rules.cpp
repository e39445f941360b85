/*
 * Checks a skin's style sheet against a narrow grammar, giving an empty string when it passes and
 * otherwise a one-line message for the first fault. sheet_rule_broken strips comments and refuses
 * quotes, escapes and '!'. It then reads rule by rule: every selector must be button or entry with
 * listed states, and each declaration goes to declaration_broken. That function looks the property
 * up in a fixed table, splits its value into Parts with pieces and runs the property's Check,
 * which limits kinds, counts and pixel ranges through colour, length and the other helpers. A
 * refusal travels back only as text in a why string.
 */
#include "skin/engine/sheet_rules.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

namespace kada::skin {

namespace {

// All character tests are ASCII only: a byte of 0x80 or above is neither space, letter nor digit.
bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool ident_char(char c) { return letter(c) || digit(c) || c == '-' || c == '_'; }
bool hex_char(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Lowers identifiers, function names and units so 'PX' matches 'px'; property names are never
// lowered.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// Shown in a message: at most a few dozen bytes of the sheet.
std::string quoted(std::string_view s) {
    s = trimmed(s);
    // Cut to 40 bytes, with an ellipsis when longer, and every whitespace byte made a space so the
    // message stays on one line.
    std::string out = "'" + std::string(s.substr(0, 40)) + (s.size() > 40 ? "…'" : "'");
    for (char& c : out)
        if (space(c)) c = ' ';
    return out;
}

// One piece of a property's value.
struct Part {
    // Ident, AtName, Hash and Function use text; Number uses number and unit; Comma and Slash
    // carry only their character.
    enum Kind { Ident, AtName, Hash, Number, Function, Comma, Slash } kind;
    std::string text;  // the name of an identifier, @name, #hex or function
    std::string unit;  // of a number, lower case; "%" for a percentage
    double number = 0;
    // A view into the text being split, not a copy, so it is valid only while that text lives.
    std::string_view args;  // a function's, inside its parentheses
};

// Splits a value into its pieces; false (and why) for anything else.
bool pieces(std::string_view v, std::vector<Part>& out, std::string& why) {
    std::size_t i = 0;
    while (i < v.size()) {
        char c = v[i];
        if (space(c)) {
            ++i;
        } else if (c == ',' || c == '/') {
            out.push_back({c == ',' ? Part::Comma : Part::Slash, std::string(1, c), "", 0, {}});
            ++i;
        } else if (c == '@' || c == '#') {
            std::size_t j = i + 1;
            while (j < v.size() && ident_char(v[j])) ++j;
            // At least one identifier byte must follow; hex digits are checked later by colour, so
            // '#xyz' passes here.
            if (j == i + 1) {
                why = "a lone '" + std::string(1, c) + "'";
                return false;
            }
            out.push_back({c == '@' ? Part::AtName : Part::Hash, std::string(v.substr(i + 1, j - i - 1)), "", 0, {}});
            i = j;
        } else if (digit(c) || c == '.' || ((c == '-' || c == '+') && i + 1 < v.size() && (digit(v[i + 1]) || v[i + 1] == '.'))) {
            // A sign starts a number only before a digit or '.', so '-2px' is a number and
            // '-gtk-x' an identifier.
            std::size_t j = i + 1;
            while (j < v.size() && (digit(v[j]) || v[j] == '.')) ++j;
            // A leading '+' is dropped, as std::from_chars refuses one: '+1.5PX' gives 1.5 with
            // unit 'px'.
            std::string number(v.substr(c == '+' ? i + 1 : i, j - (c == '+' ? i + 1 : i)));
            double value = 0;
            auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
            // The whole run of digits and dots must parse: '1.2.3' or a lone '.' is a bad number.
            if (ec != std::errc() || end != number.data() + number.size() || !std::isfinite(value)) {
                why = "a bad number " + quoted(number);
                return false;
            }
            std::size_t k = j;
            // The unit is '%' or the letters that follow, possibly none; which units fit is left
            // to the checks.
            if (k < v.size() && v[k] == '%') {
                ++k;
            } else {
                while (k < v.size() && letter(v[k])) ++k;
            }
            out.push_back({Part::Number, "", lower(v.substr(j, k - j)), value, {}});
            i = k;
        } else if (letter(c) || c == '-' || c == '_') {
            std::size_t j = i;
            while (j < v.size() && ident_char(v[j])) ++j;
            std::string name = lower(v.substr(i, j - i));
            // Nesting is counted from this '(', so 'mix(rgb(1,2,3), #fff, 0.5)' ends at its own
            // last ')'.
            if (j < v.size() && v[j] == '(') {
                int depth = 0;
                std::size_t k = j;
                for (; k < v.size(); ++k) {
                    if (v[k] == '(') ++depth;
                    if (v[k] == ')' && --depth == 0) break;
                }
                if (k == v.size()) {
                    why = name + "( is not closed";
                    return false;
                }
                out.push_back({Part::Function, name, "", 0, v.substr(j + 1, k - j - 1)});
                i = k + 1;
            } else {
                out.push_back({Part::Ident, name, "", 0, {}});
                i = j;
            }
        } else {
            // Anything else, such as ':' or a ')' without its '(', stops the split.
            why = "an unexpected " + quoted(std::string(1, c));
            return false;
        }
    }
    return true;
}

// The pieces between commas.
std::vector<std::vector<Part>> groups(const std::vector<Part>& parts) {
    // Always at least one group, possibly empty: no parts give one empty group, a trailing comma
    // an empty last group; callers refuse these by their size.
    std::vector<std::vector<Part>> out(1);
    for (const Part& p : parts) {
        if (p.kind == Part::Comma) out.emplace_back();
        else out.back().push_back(p);
    }
    return out;
}

bool colour(const Part& p, bool alpha, std::string& why);

// A colour function's arguments: colours and plain numbers.
bool colour_arguments(const Part& f, bool alpha, std::string& why) {
    std::vector<Part> parts;
    if (!pieces(f.args, parts, why)) return false;
    for (const auto& g : groups(parts)) {
        // One part per argument, so 'rgb(1 2 3)' and 'rgb()' are refused. alpha passes down, so
        // see-through colours nest only where the outer colour may be one.
        if (g.size() != 1) {
            why = f.text + "() takes colours and numbers, one between commas";
            return false;
        }
        const Part& a = g[0];
        if (a.kind == Part::Number) {
            if (!a.unit.empty() && a.unit != "%") {
                why = f.text + "() takes plain numbers, not " + quoted(a.unit);
                return false;
            }
        } else if (!colour(a, alpha, why)) {
            return false;
        }
    }
    return true;
}

// A colour. See-through ones only in shadows: text or a face made
// transparent would hide what it paints.
bool colour(const Part& p, bool alpha, std::string& why) {
    static constexpr std::array<std::string_view, 6> kOpaque = {"rgb", "hsl", "mix", "shade", "lighter", "darker"};
    static constexpr std::array<std::string_view, 3> kSeeThrough = {"alpha", "rgba", "hsla"};
    switch (p.kind) {
    case Part::AtName: return true;
    case Part::Hash:
        // Only three or six digits: '#abcd' and '#12345678' are refused, so no alpha enters
        // through a hex colour.
        if ((p.text.size() == 3 || p.text.size() == 6) && std::all_of(p.text.begin(), p.text.end(), hex_char)) return true;
        why = "a colour is #rgb or #rrggbb, not " + quoted("#" + p.text);
        return false;
    case Part::Ident:
        // Any other identifier passes as a colour name without a lookup.
        if (p.text == "currentcolor" || (p.text == "transparent" && !alpha)) {
            why = "no " + quoted(p.text) + " colour" + (alpha ? "" : " outside a shadow");
            return false;
        }
        return true;
    case Part::Function:
        if (std::find(kOpaque.begin(), kOpaque.end(), p.text) != kOpaque.end()) return colour_arguments(p, alpha, why);
        if (std::find(kSeeThrough.begin(), kSeeThrough.end(), p.text) != kSeeThrough.end()) {
            if (alpha) return colour_arguments(p, alpha, why);
            why = p.text + "() is allowed in shadows only";
            return false;
        }
        why = p.text + "() is not a colour a skin may use";
        return false;
    default: why = "a colour was expected"; return false;
    }
}

bool length(const Part& p, double lo, double hi, std::string& why) {
    // A unitless number counts only when zero. Bounds are inclusive: with 0..4, '4px' passes and
    // '5px' gives '5px is outside 0..4px'.
    if (p.kind != Part::Number || !(p.unit == "px" || (p.unit.empty() && p.number == 0))) {
        why = "a length in px was expected";
        return false;
    }
    if (p.number < lo || p.number > hi) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "%gpx is outside %g..%gpx", p.number, lo, hi);
        why = buf;
        return false;
    }
    return true;
}

using Check = std::function<bool(const std::vector<Part>&, std::string&)>;

bool count_ok(const std::vector<Part>& v, std::size_t lo, std::size_t hi, std::string& why) {
    if (v.size() >= lo && v.size() <= hi) return true;
    why = "takes " + std::to_string(lo) + (lo == hi ? "" : " to " + std::to_string(hi)) + " values";
    return false;
}

// all_of stops at the first bad part, so why describes that one; the same holds in lengths.
Check colours(std::size_t most) {
    return [most](const std::vector<Part>& v, std::string& why) {
        if (!count_ok(v, 1, most, why)) return false;
        return std::all_of(v.begin(), v.end(), [&](const Part& p) { return colour(p, false, why); });
    };
}

Check lengths(double lo, double hi, std::size_t most) {
    return [=](const std::vector<Part>& v, std::string& why) {
        if (!count_ok(v, 1, most, why)) return false;
        return std::all_of(v.begin(), v.end(), [&](const Part& p) { return length(p, lo, hi, why); });
    };
}

bool border_style(const Part& p) {
    static constexpr std::array<std::string_view, 10> kStyles = {"none",  "hidden", "solid", "dashed", "dotted",
                                                                 "double", "groove", "ridge", "inset",  "outset"};
    return p.kind == Part::Ident && std::find(kStyles.begin(), kStyles.end(), p.text) != kStyles.end();
}

Check styles(std::size_t most) {
    return [most](const std::vector<Part>& v, std::string& why) {
        if (!count_ok(v, 1, most, why)) return false;
        for (const Part& p : v)
            if (!border_style(p)) {
                why = "a border style was expected";
                return false;
            }
        return true;
    };
}

// Pixel limits: border and outline widths 0..4, radii 0..16, padding 0..6, shadow offsets -4..4.
constexpr double kBorder = 4, kRadius = 16, kPadding = 6, kShadow = 4;

bool border(const std::vector<Part>& v, std::string& why) {
    // 1 to 3 parts in any order: a number must be a width of 0..4px, anything else a border style
    // or a colour.
    if (!count_ok(v, 1, 3, why)) return false;
    for (const Part& p : v) {
        if (p.kind == Part::Number ? length(p, 0, kBorder, why) : border_style(p) || colour(p, false, why)) continue;
        return false;
    }
    return true;
}

bool shadows(const std::vector<Part>& v, std::string& why) {
    // 'none' counts only alone; more than 4 comma groups are refused before any group is read.
    if (v.size() == 1 && v[0].kind == Part::Ident && v[0].text == "none") return true;
    auto gs = groups(v);
    if (gs.size() > 4) {
        why = "at most 4 shadows";
        return false;
    }
    for (const auto& g : gs) {
        // The count so far picks each number's range, so the third, the blur, gets 0..4px and the
        // rest -4..4px; a fifth passes its range but fails the count below.
        std::size_t lengths = 0, colours = 0, insets = 0;
        for (const Part& p : g) {
            // Matched before colour, which would take 'inset' as a colour name.
            if (p.kind == Part::Ident && p.text == "inset") {
                ++insets;
            } else if (p.kind == Part::Number) {
                // x, y, blur, spread; the blur is never negative.
                if (!length(p, lengths == 2 ? 0 : -kShadow, kShadow, why)) return false;
                ++lengths;
            } else if (colour(p, true, why)) {
                ++colours;
            } else {
                return false;
            }
        }
        // 'inset 0 1px 2px rgba(0,0,0,0.3)' gives 1 inset, 3 lengths and 1 colour and passes; the
        // colour may also be absent.
        if (lengths < 2 || lengths > 4 || colours > 1 || insets > 1) {
            why = "a shadow is [inset] 2 to 4 lengths and a colour";
            return false;
        }
    }
    return true;
}

// One linear gradient of two to four opaque stops, or none: enough for a
// lit face, too little to draw shapes with.
bool face_image(const std::vector<Part>& v, std::string& why) {
    if (v.size() == 1 && v[0].kind == Part::Ident && v[0].text == "none") return true;
    if (v.size() != 1 || v[0].kind != Part::Function || v[0].text != "linear-gradient") {
        why = "only none or one linear-gradient()";
        return false;
    }
    std::vector<Part> parts;
    if (!pieces(v[0].args, parts, why)) return false;
    auto gs = groups(parts);
    std::size_t first = 0;
    const auto& head = gs[0];
    // The head is a direction only when it is 'to' with one or two sides, or a single angle in
    // deg, turn, rad or grad; any other head is read as the first stop.
    if (!head.empty() && head[0].kind == Part::Ident && head[0].text == "to") {
        static constexpr std::array<std::string_view, 4> kSides = {"top", "bottom", "left", "right"};
        bool ok = head.size() >= 2 && head.size() <= 3 && std::all_of(head.begin() + 1, head.end(), [](const Part& p) {
                      return p.kind == Part::Ident && std::find(kSides.begin(), kSides.end(), p.text) != kSides.end();
                  });
        if (!ok) {
            why = "a gradient's direction is 'to' and sides";
            return false;
        }
        first = 1;
    } else if (head.size() == 1 && head[0].kind == Part::Number &&
               (head[0].unit == "deg" || head[0].unit == "turn" || head[0].unit == "rad" || head[0].unit == "grad")) {
        first = 1;
    }
    // 'linear-gradient(to bottom, #fff, #ccc 80%)': the head is a direction, first is 1, and two
    // stops remain.
    std::size_t stops = gs.size() - first;
    if (stops < 2 || stops > 4) {
        why = "a gradient has 2 to 4 colour stops";
        return false;
    }
    for (std::size_t i = first; i < gs.size(); ++i) {
        const auto& g = gs[i];
        if (g.empty() || g.size() > 2) {
            why = "a colour stop is a colour and at most one position";
            return false;
        }
        if (!colour(g[0], false, why)) return false;
        // A position is a percentage, a px length or a zero with any unit.
        if (g.size() == 2 && !(g[1].kind == Part::Number && (g[1].unit == "%" || g[1].unit == "px" || g[1].number == 0))) {
            why = "a colour stop's position is a percentage or a length";
            return false;
        }
    }
    return true;
}

struct Property {
    std::string name;
    Check check;
};

const std::vector<Property>& properties() {
    // Built once on first use and shared after: 17 entries listed here, then 5 per side and 4
    // corner radii, 41 in all.
    static const std::vector<Property> all = [] {
        std::vector<Property> p = {
            {"color", colours(1)},
            {"background-color", colours(1)},
            {"background-image", face_image},
            {"caret-color", colours(1)},
            {"-gtk-secondary-caret-color", colours(1)},
            {"border", border},
            {"border-width", lengths(0, kBorder, 4)},
            {"border-style", styles(4)},
            {"border-color", colours(4)},
            {"border-radius", lengths(0, kRadius, 4)},
            {"outline-color", colours(1)},
            {"outline-style", styles(1)},
            {"outline-width", lengths(0, kBorder, 1)},
            {"outline-offset", lengths(-kBorder, kBorder, 1)},
            {"box-shadow", shadows},
            {"padding", lengths(0, kPadding, 4)},
            {"letter-spacing", lengths(0, 2, 1)},
        };
        // Per side: the same limits as the four-sided forms, one value each.
        for (std::string side : {"top", "right", "bottom", "left"}) {
            p.push_back({"border-" + side, border});
            p.push_back({"border-" + side + "-width", lengths(0, kBorder, 1)});
            p.push_back({"border-" + side + "-style", styles(1)});
            p.push_back({"border-" + side + "-color", colours(1)});
            p.push_back({"padding-" + side, lengths(0, kPadding, 1)});
        }
        for (std::string_view corner :
             {"border-top-left-radius", "border-top-right-radius", "border-bottom-right-radius", "border-bottom-left-radius"})
            p.push_back({std::string(corner), lengths(0, kRadius, 1)});
        return p;
    }();
    return all;
}

// `button` or `entry`, with any of the states a control passes through.
bool selector_ok(std::string_view s) {
    std::string_view rest;
    // substr on a short string gives a short view, never an exception, so an empty or short
    // selector just falls to false.
    if (s.substr(0, 6) == "button") rest = s.substr(6);
    else if (s.substr(0, 5) == "entry") rest = s.substr(5);
    else return false;
    // Each state is ':' and letters or '-': 'button:hover:focus' passes, while 'button.flat',
    // 'button :hover' and 'button:' do not.
    while (!rest.empty()) {
        if (rest[0] != ':') return false;
        rest.remove_prefix(1);
        std::size_t n = 0;
        while (n < rest.size() && (letter(rest[n]) || rest[n] == '-')) ++n;
        std::string_view state = rest.substr(0, n);
        if (state != "hover" && state != "active" && state != "focus" && state != "checked" && state != "disabled")
            return false;
        rest.remove_prefix(n);
    }
    return true;
}

std::string declaration_broken(std::string_view d) {
    // Only the first ':' splits, so a further ':' in the value is refused by pieces.
    std::size_t colon = d.find(':');
    if (colon == std::string_view::npos) return "the style sheet has a declaration without ':': " + quoted(d);
    std::string_view name = trimmed(d.substr(0, colon)), value = trimmed(d.substr(colon + 1));
    const auto& all = properties();
    // Exact, case-sensitive match on the trimmed name: 'Color' is not in the table.
    auto it = std::find_if(all.begin(), all.end(), [&](const Property& p) { return p.name == name; });
    if (it == all.end()) return "the style sheet may not set " + quoted(name) + " (a skin sets colours, borders, radii, small shadows and gradients)";
    std::vector<Part> parts;
    std::string why;
    // The Check's result is unused: a refusal shows only through why, so each Check must set why
    // when it refuses and leave it empty when it accepts.
    if (value.empty()) why = "no value";
    else if (pieces(value, parts, why)) it->check(parts, why);
    if (why.empty()) return {};
    return "the style sheet's " + std::string(name) + ": " + why;
}

}  // namespace

// Faults are reported in reading order, the first one only; an empty or comments-only sheet
// passes.
std::string sheet_rule_broken(std::string_view css) {
    // Comments go first, each as a space; one left open is a fault.
    std::string text;
    text.reserve(css.size());
    for (std::size_t i = 0; i < css.size(); ++i) {
        if (css.compare(i, 2, "/*") == 0) {
            std::size_t end = css.find("*/", i + 2);
            if (end == std::string_view::npos) return "the style sheet has a comment that is never closed";
            text += ' ';
            i = end + 1;
        } else {
            text += css[i];
        }
    }
    // With quotes, escapes and comments gone, every '{', '}' and ';' left is structural, so plain
    // searches can split rules and declarations.
    for (char c : {'\\', '"', '\'', '!'})
        if (text.find(c) != std::string::npos)
            return std::string("the style sheet may not hold ") + (c == '\\' ? "escapes" : c == '!' ? "'!'" : "quotes");
    std::string_view rest = text;
    while (true) {
        rest = trimmed(rest);
        if (rest.empty()) return {};
        // The message shows the at-rule up to the first space, brace, ';' or '('.
        if (rest[0] == '@') return "the style sheet may not hold at-rules such as " + quoted(rest.substr(0, rest.find_first_of(" \t\r\n{;(")));
        std::size_t open = rest.find('{');
        std::size_t stray = rest.find_first_of("};");
        // No '{' ahead, or a '}' or ';' before it, as in 'color: red; button {}', is text outside
        // a rule.
        if (open == std::string_view::npos || (stray != std::string_view::npos && stray < open))
            return "the style sheet has text outside a rule: " + quoted(rest.substr(0, std::min(open, stray)));
        // The first '}' ends the block, so in 'button { a { } }' the block holds a '{' and is
        // caught just below.
        std::size_t close = rest.find('}', open);
        if (close == std::string_view::npos) return "the style sheet has a rule that is never closed";
        std::string_view selectors = rest.substr(0, open), block = rest.substr(open + 1, close - open - 1);
        if (block.find('{') != std::string_view::npos) return "the style sheet has a block inside a block";
        std::size_t from = 0;
        // '<=' also checks the piece after the last comma; an empty piece, from a stray comma or
        // nothing before '{', fails selector_ok.
        while (from <= selectors.size()) {
            std::size_t comma = selectors.find(',', from);
            std::string_view one = trimmed(selectors.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
            if (!selector_ok(one))
                return "the style sheet may style button and entry (with :hover, :active, :focus, :checked, :disabled) only, not " +
                       quoted(one);
            if (comma == std::string_view::npos) break;
            from = comma + 1;
        }
        from = 0;
        while (from < block.size()) {
            std::size_t semi = block.find(';', from);
            std::string_view d = trimmed(block.substr(from, semi == std::string_view::npos ? std::string_view::npos : semi - from));
            // Empty declarations, from ';;' or a final ';', are skipped.
            if (!d.empty())
                if (std::string why = declaration_broken(d); !why.empty()) return why;
            if (semi == std::string_view::npos) break;
            from = semi + 1;
        }
        rest.remove_prefix(close + 1);
    }
}

}  // namespace kada::skin
