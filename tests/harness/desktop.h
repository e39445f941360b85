// A desktop of the test's own: XDG folders in which only what the test
// registers handles documents, and a recording program to register as the
// web browser.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "harness/harness.h"

namespace kt {

class RecordingDesktop {
public:
    // The XDG variables that point the program at this desktop. GIO looks
    // for handlers in the system's data and configuration folders too; the
    // program sees them through mirrors without their applications and MIME
    // defaults.
    std::map<std::string, std::string> env();

    // A browser that writes down its arguments, one line a start, each in
    // brackets; a hanging one then stays running.
    void write_recorder(bool hang = false);
    // Registers the recorder as the default for the types, with the rest of
    // its Exec line after the program.
    void register_browser(const std::string& exec_tail, const std::vector<std::string>& types);

    // What the recorder was started with, a line a start.
    std::vector<std::string> opened();
    bool wait_opened(std::size_t n, std::chrono::milliseconds t = 5s);
    // The recorder's path.
    std::string recorder() { return dir_.file("bin/record-browser"); }

private:
    std::string data() { return dir_.file("data"); }
    std::string config() { return dir_.file("config"); }
    std::string log() { return dir_.file("opened.log"); }

    TempDir dir_;
};

}  // namespace kt
