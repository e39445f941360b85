// Handing an address to the desktop: its default handler, the default web
// page application's command line, and starting a program by itself.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kada::platform {

// What a desktop entry says about starting its application.
struct DesktopCommand {
    std::string exec;      // the Exec line, string escapes already undone
    std::string icon;      // the Icon key, empty when missing
    std::string name;      // the translated Name
    std::string location;  // the entry's file, empty when unknown
};

// Asks the desktop's default handler for the target's scheme to open it.
// True once the handler has been started.
bool open_with_default_handler(const std::string& target);

// The default application for web pages (text/html), if there is one.
std::optional<DesktopCommand> default_html_command();

// Starts the program argv[0] (searched in PATH) with those arguments as a
// process of its own, never through a shell. Waits only until it has
// started: true when it was started.
bool spawn_command(const std::vector<std::string>& argv);

}  // namespace kada::platform
