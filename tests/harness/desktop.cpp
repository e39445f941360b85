/*
 * Builds a throwaway XDG desktop in a TempDir and records the browser starts the program makes on
 * it. env creates the data, config and bin folders and mirrors the system's share and xdg folders
 * entry by entry, leaving out applications and MIME defaults. register_browser writes into those
 * folders, so env comes first. write_recorder writes a shell script that appends its arguments to
 * a log, register_browser makes that script the default handler for the given types, and opened
 * and wait_opened read the log.
 */
#include "harness/desktop.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kt {

namespace fs = std::filesystem;

std::map<std::string, std::string> RecordingDesktop::env() {
    fs::create_directories(data() + "/applications");
    fs::create_directories(config());
    fs::create_directories(dir_.file("bin"));
    // Links each top-level entry of from into to; errors go to ec, so a missing source folder just
    // gives an empty mirror.
    auto mirror = [](const std::string& from, const std::string& to, auto skip) {
        fs::create_directories(to);
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(from, ec)) {
            std::string name = e.path().filename().string();
            if (!skip(name)) fs::create_directory_symlink(e.path(), to + "/" + name, ec);
        }
    };
    mirror("/usr/share", dir_.file("share"), [](const std::string& n) { return n == "applications"; });
    // Drops any entry whose name contains mimeapps.list, desktop-specific variants included.
    mirror("/etc/xdg", dir_.file("xdg"),
           [](const std::string& n) { return n.find("mimeapps.list") != std::string::npos; });
    return {{"XDG_DATA_HOME", data()},
            {"XDG_CONFIG_HOME", config()},
            {"XDG_DATA_DIRS", dir_.file("share")},
            {"XDG_CONFIG_DIRS", dir_.file("xdg")}};
}

void RecordingDesktop::write_recorder(bool hang) {
    std::ofstream f(recorder());
    // Each argument is printed in brackets with no newline, then one echo ends the line: arguments
    // a and b b give "[a][b b]" followed by a newline.
    f << "#!/bin/sh\n"
      << "for a in \"$@\"; do printf '[%s]' \"$a\"; done >> '" << log() << "'\n"
      << "echo >> '" << log() << "'\n";
    // exec swaps the shell for sleep, so the recorder's process keeps running for a minute after
    // it has logged.
    if (hang) f << "exec sleep 60\n";
    f.close();
    // Gives the owner read, write and execute rights (0700), so the script can be run.
    fs::permissions(recorder(), fs::perms::owner_all);
}

void RecordingDesktop::register_browser(const std::string& exec_tail, const std::vector<std::string>& types) {
    std::ofstream d(data() + "/applications/kada-test-browser.desktop");
    d << "[Desktop Entry]\nType=Application\nName=Recording Browser\nExec=\"" << recorder() << "\" " << exec_tail
      << "\nMimeType=";
    for (const auto& t : types) d << t << ";";
    d << "\n";
    std::ofstream m(config() + "/mimeapps.list");
    m << "[Default Applications]\n";
    for (const auto& t : types) m << t << "=kada-test-browser.desktop\n";
}

// A browser's line counts once its newline is there: the recorder writes
// each argument on its own, and a line read before its end was taken for a
// browser started without the rest (seen once in a clean-clone run).
std::vector<std::string> RecordingDesktop::opened() {
    std::vector<std::string> lines;
    const std::string text = read_file(log());
    // Text after the last newline is not returned.
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

bool RecordingDesktop::wait_opened(std::size_t n, std::chrono::milliseconds t) {
    return wait_until([&] { return opened().size() >= n; }, t);
}

}  // namespace kt
