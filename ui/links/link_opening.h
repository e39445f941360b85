// How a link's target is opened when the desktop's default handler cannot:
// the web page application's command line, cut where the document would go,
// the target after it, split into the program's arguments. No display, no
// processes: only texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell_open.h"

namespace kada {

// What a press hands on: the target as stored, or "mailto:" and the address
// in e-mail mode; nullopt for an empty target or address.
std::optional<std::string> link_open_target(bool email_mode, std::string_view target);

// The desktop entry's Exec line as a command line where "%1" stands for the
// document: the first %f, %F, %u or %U becomes %1 and later ones go; %i, %c
// and %k are filled in from the entry; deprecated codes go. A literal percent
// stays written as "%%", so that it is never taken for the placeholder.
// nullopt for an unknown field code or a lone '%' at the end.
std::optional<std::string> command_line_from_exec(const platform::DesktopCommand& entry);

// The command line up to where the document goes: cut at the opening quote of
// the first "%1" in double quotes, else at the first %1, else kept whole.
// "%%" is a literal percent, never part of a placeholder.
std::string cut_at_document(std::string_view command_line);

// Splits a command line into arguments by the desktop entry quoting rules:
// arguments are separated by blanks; double quotes enclose an argument, in
// which \" \` \$ \\ stand for the character after the backslash. Nothing else
// is special: no shell ever sees the result. nullopt for an unclosed quote or
// a line without a program.
std::optional<std::vector<std::string>> split_command_line(std::string_view command_line);

// The program and arguments that open the target with the command line:
// the cut line, its literal percents undone, a space and the target.
std::optional<std::vector<std::string>> fallback_argv(std::string_view command_line, std::string_view target);

}  // namespace kada

namespace kada {

// A link's hover flag as the pointer moves. The link holds the pointer
// while hovered, so it also sees the move that takes the pointer away.
struct LinkHover {
    struct Step {
        bool repaint = false, grab = false, release = false;
        bool operator==(const Step&) const = default;
    };
    bool hovered = false;
    // A move that reached the link; inside says whether it lies over the
    // link, holds_grab whether the link still holds the pointer.
    Step on_move(bool inside, bool holds_grab);
};

}  // namespace kada

namespace kada {

// Tells the second press of a double click from a press of its own: a press
// soon enough after a first press and close enough to it. The press after a
// double click starts afresh.
class DoubleClick {
public:
    // Times in milliseconds, places in pixels on the screen.
    bool second_press(std::uint32_t time, int x, int y, std::uint32_t max_time, int max_distance);

private:
    bool have_first_ = false;
    std::uint32_t time_ = 0;
    int x_ = 0, y_ = 0;
};

}  // namespace kada
