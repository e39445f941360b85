// The skin file format (FORMAT.md): reading and checking a `.she` file,
// compiling a readable `.skin` source into one, and the GTK style sheet a
// skin stands for. Pure: no GTK, no files, no display; every input is bytes
// in memory, so the tests and the fuzzers reach all of it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kada::skin {

// The engine's result codes; the numbers are the library's contract and are
// listed in FORMAT.md and skinh.h.
enum class Result : int {
    Ok = 0,
    Unreadable = 1,
    TooLarge = 2,
    NotASkin = 3,
    BadVersion = 4,
    Truncated = 5,
    MissingOrRepeated = 6,
    OutOfRange = 7,
    BadText = 8,
    BadStyleSheet = 9,
    NoDisplay = 10,
    BadArgument = 11,
};

inline constexpr std::uint32_t kFormatVersion = 1;
inline constexpr std::size_t kMaxFileSize = 1u << 20;
inline constexpr std::size_t kMaxCssSize = 256u << 10;
inline constexpr std::size_t kMaxNameSize = 64;
inline constexpr std::size_t kMaxEntryNameSize = 32;
inline constexpr std::size_t kMaxEntries = 64;

enum Colour : std::size_t {
    Face, Text, ButtonFace, ButtonText, ButtonHover, ButtonPressed, ButtonBorder, Focus,
    Field, FieldText, FieldBorder, Selection, SelectionText, Caret, Accent,
    kColourCount
};
inline constexpr std::array<std::string_view, kColourCount> kColourNames = {
    "face", "text", "button_face", "button_text", "button_hover", "button_pressed", "button_border", "focus",
    "field", "field_text", "field_border", "selection", "selection_text", "caret", "accent",
};

enum Metric : std::size_t { ButtonRadius, FieldRadius, BorderWidth, Gradient, kMetricCount };
struct MetricRange {
    std::string_view name;
    std::int32_t min, max, fallback;
};
inline constexpr std::array<MetricRange, kMetricCount> kMetrics = {{
    {"button_radius", 0, 16, 3},
    {"field_radius", 0, 16, 0},
    {"border_width", 0, 4, 1},
    {"gradient", 0, 40, 0},
}};

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};

struct Skin {
    std::string name;
    std::array<Rgb, kColourCount> colours{};
    std::array<std::int32_t, kMetricCount> metrics{};
    std::string css;
    bool operator==(const Skin&) const = default;
};

// A result with a short reason for people (a log line, a compiler message).
struct Outcome {
    Result code = Result::Ok;
    std::string why;
    explicit operator bool() const { return code == Result::Ok; }
};

// Reads a whole `.she` file. Checks everything but whether GTK parses the
// style sheet (that needs GTK; the engine does it). `out` is written only
// on success.
Outcome parse_skin(std::span<const std::uint8_t> file, Skin& out);

// The `.she` bytes of a skin (no checks: give it a parsed or compiled skin).
std::vector<std::uint8_t> encode_skin(const Skin& skin);

// Compiles a `.skin` source. On failure `line` is the 1-based source line
// the message is about and the output is left empty.
struct CompileOutcome {
    Outcome outcome;
    std::size_t line = 0;
    std::vector<std::uint8_t> bytes;
    Skin skin;
    std::size_t css_first_line = 0;  // source line of the style sheet's first line
};
CompileOutcome compile_source(std::string_view source);

// Text checks shared by the parser and the compiler.
bool valid_utf8(std::string_view s);
// A name: valid UTF-8, no control characters. A style sheet may also hold
// tabs and line ends.
bool clean_text(std::string_view s, bool allow_layout);
// Whether a style sheet could load anything from outside the file (or bind
// keys), looking through comments, escapes and letter case.
bool css_reaches_outside(std::string_view css);

// The whole style sheet the engine loads: named colours, the rules made
// from the colours and metrics, then the skin's own sheet (when `own_css`).
std::string skin_css(const Skin& skin, bool own_css = true);

// The skin `SkinH_Attach()` applies: a plain light grey look.
const Skin& default_skin();

// The engine argument: `key=value` pairs separated by `;`, spaces around
// either allowed; the empty text (or none) means the defaults.
struct EngineOptions {
    bool own_css = true;  // css=on|off
    bool log = false;     // log=on|off
};
Outcome parse_engine_argument(const char* argument, EngineOptions& out);

}  // namespace kada::skin
