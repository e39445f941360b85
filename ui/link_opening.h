// How a link's target is opened when the desktop's default handler cannot:
// the web page application's command line, cut where the document would go,
// the target after it, split into the program's arguments. No display, no
// processes: only texts.
#pragma once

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
