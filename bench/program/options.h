// The driver's options, and the paths of the pages it serves.
#pragma once

#include <map>
#include <string>

namespace kb {

struct Options {
    std::string program, floor, surf = "surf", welcome_file, play_file, link;
    // The play page of the sample video, and the video itself.
    std::string playing_file, media_file, play_script_file, sample_link = "http://127.0.0.1:8765/media/sample.webm";
    int play_seconds = 10;
    int runs = 7, clicks = 30, soak = 1000;
    // Entries into full screen for the figures; with full_screen_only, the
    // soak's count and nothing else is measured.
    int full_screen = 10;
    bool full_screen_only = false;
    std::string shots_dir;
    int settle_ms = 1500, click_gap_ms = 300, soak_gap_ms = 20;
    // Given to every subject alike, for what-if runs such as
    // WEBKIT_DISABLE_COMPOSITING_MODE=1.
    std::map<std::string, std::string> env;
    std::string play_prefix, welcome_url;
};

inline constexpr const char* kWelcomePath = "/img/1.html";
inline constexpr const char* kPlayPath = "/play.php";
// Where the sample's play page, as the bench serves it, reports how many
// frames the video has shown (its playback quality's total), twice a second.
inline constexpr const char* kTickPath = "/bench-tick";

// Reads the command line into `o`; false, with the usage or what is wrong on
// standard error, when it cannot be run as given.
bool parse_options(int argc, char** argv, Options& o);

}  // namespace kb
