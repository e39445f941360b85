// The driver's command line.
#include "options.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace kb {

bool parse_options(int argc, char** argv, Options& o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        // Options come as name and value pairs; a last name with no value is ignored, and a name
        // given twice keeps its later value. Numbers read with atoi become 0 when not numeric and
        // are then raised to each option's minimum: "--runs x" gives 1.
        if (k == "--program") o.program = v;
        else if (k == "--floor") o.floor = v;
        else if (k == "--surf") o.surf = v;
        else if (k == "--welcome") o.welcome_file = v;
        else if (k == "--play") o.play_file = v;
        else if (k == "--link") o.link = v;
        else if (k == "--playing") o.playing_file = v;
        else if (k == "--media") o.media_file = v;
        else if (k == "--play-script") o.play_script_file = v;
        else if (k == "--sample-link") o.sample_link = v;
        else if (k == "--play-seconds") o.play_seconds = std::max(1, std::atoi(v.c_str()));
        else if (k == "--runs") o.runs = std::max(1, std::atoi(v.c_str()));
        else if (k == "--clicks") o.clicks = std::max(1, std::atoi(v.c_str()));
        else if (k == "--soak") o.soak = std::max(2, std::atoi(v.c_str()));
        else if (k == "--settle-ms") o.settle_ms = std::max(0, std::atoi(v.c_str()));
        else if (k == "--full-screen") o.full_screen = std::max(0, std::atoi(v.c_str()));
        else if (k == "--full-screen-soak") {
            // At least one entry, and only the full-screen figures are measured.
            o.full_screen = std::max(1, std::atoi(v.c_str()));
            o.full_screen_only = true;
        } else if (k == "--shots") o.shots_dir = v;
        else if (k == "--env" && v.find('=') != std::string::npos)
            o.env[v.substr(0, v.find('='))] = v.substr(v.find('=') + 1);
        else {
            // An --env value without '=' also ends here.
            std::fprintf(stderr, "unknown option %s\n", k.c_str());
            return false;
        }
    }
    // The full-screen-only mode needs the program, the media and the welcome page; the other runs
    // need the program, floor, welcome and play pages.
    bool enough = o.full_screen_only ? !o.program.empty() && !o.media_file.empty() && !o.welcome_file.empty()
                                     : !o.program.empty() && !o.floor.empty() && !o.welcome_file.empty() &&
                                           !o.play_file.empty();
    if (!enough) {
        std::fprintf(stderr,
                     "usage: %s --program EXE --floor EXE --welcome HTML --play HTML [--surf EXE] [--link TEXT]\n"
                     "          [--runs N] [--clicks N] [--soak N] [--settle-ms MS] [--env NAME=VALUE]...\n"
                     "          [--playing HTML --media VIDEO [--play-script JS] [--sample-link URL] [--play-seconds S]]\n"
                     "          [--full-screen N] [--full-screen-soak N [--shots DIR]]\n",
                     argv[0]);
        return false;
    }
    // Leaves untimed requests after the clicks: with 30 clicks and --soak 10, soak becomes 32, and
    // click_and_soak's half-way point, max(16, 31) = 31, still comes before the end.
    o.soak = std::max(o.soak, o.clicks + 2);
    return true;
}

}  // namespace kb
