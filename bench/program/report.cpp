// The table of figures, with the goals, and the notes below it.
#include "report.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "table.h"

namespace kb {

// Prints the table, then the notes below it. It takes the subjects by position as main builds
// them: the program first, the floor second and surf third, so it needs at least three subjects in
// that order.
void print_report(const Options& o, std::vector<Subject>& subjects, double elapsed) {
    Subject& ours = subjects[0];
    Subject& floor = subjects[1];
    Subject& surf = subjects[2];
    Table t;
    {
        // True only when both the program and the floor have runs for the figure and the program's
        // median is no more than times the floor's. For example, with times 1.0, 90 ms against 100
        // ms is met, and an empty side counts as missed.
        auto at_most = [&](Stats Subject::*m, double times) {
            return !(ours.*m).empty() && !(floor.*m).empty() && (ours.*m).median() <= times * (floor.*m).median();
        };
        // Surf only counts when it has runs: then the program's median must be strictly below
        // surf's. Surf not installed or failed leaves the floor comparison alone. The "aim 0.90 x"
        // in the goal text is printed, not judged.
        bool met = at_most(&Subject::welcome_ms, 1.0) &&
                   (surf.welcome_ms.empty() || ours.welcome_ms.median() < surf.welcome_ms.median());
        figure_rows(t, "start-up: exec -> window viewable (ms)", &Subject::map_ms, subjects, 1,
                    "<= floor" + verdict(at_most(&Subject::map_ms, 1.0)));
        t.rule();
        figure_rows(t, "start-up: exec -> welcome request (ms)", &Subject::welcome_ms, subjects, 1,
                    "<= floor (aim 0.90 x), < surf" + verdict(met));
        t.rule();
    }
    {
        // An absolute goal, not a ratio: the program's median under 10 ms. No measured clicks
        // counts as missed.
        bool met = !ours.click_ms.empty() && ours.click_ms.median() < 10.0;
        figure_rows(t, "click -> play request (ms)", &Subject::click_ms, subjects, 2, "< 10 ms" + verdict(met));
        t.rule();
    }
    // The keys under which the program's trace lands in trace_ms, each with its row's label. Only
    // the program is traced, so these rows have one subject and no ratios.
    const std::vector<std::pair<std::string, std::string>> traced = {
        {"created", "creation-complete handler (ms)"},
        {"skin", "skin attach (ms)"},
        {"balloon", "balloon rendering (ms)"},
        {"deploy", "deployment (ms)"},
        {"sandbox", "web sandbox probe (ms)"},
        {"clear", "clearing pages' stored data (ms)"},
    };
    for (const auto& [key, label] : traced) {
        // A key with no runs keeps the "not built yet" median and the "-" goal.
        Row r{label, "kada-vod", "n/a (not built yet)", "", "", "", "", "", "-"};
        auto it = ours.trace_ms.find(key);
        if (it != ours.trace_ms.end() && !it->second.empty()) {
            r.median = fmt(it->second.median(), 2);
            r.min = fmt(it->second.min(), 2);
            r.max = fmt(it->second.max(), 2);
            r.runs = std::to_string(it->second.v.size());
            // Only balloon rendering is judged, on a median under 5 ms. The other traced rows keep
            // "-" even when measured.
            if (key == "balloon") r.goal = "< 5 ms" + verdict(it->second.median() < 5.0);
        }
        t.add(r);
    }
    t.rule();
    {
        // For example, a floor median of 200 MiB allows the program at most 170 MiB.
        bool met = !ours.pss_welcome_mib.empty() && !floor.pss_welcome_mib.empty() &&
                   ours.pss_welcome_mib.median() <= 0.85 * floor.pss_welcome_mib.median();
        figure_rows(t, "PSS, welcome page loaded (MiB)", &Subject::pss_welcome_mib, subjects, 1,
                    "<= 0.85 x floor" + verdict(met));
        t.rule();
        figure_rows(t, "private dirty, welcome loaded (MiB)", &Subject::dirty_welcome_mib, subjects, 1, "-");
        t.rule();
    }
    {
        // Judged on private dirty memory; see Memory.
        auto soak_rows = [&](const std::string& label, double (TreeMemory::*mib)() const, bool judge) {
            bool first = true;
            for (auto& s : subjects) {
                Row r = subject_row(label, s, first);
                // The soak curve needs its three points (start, midway, end). With fewer, the row
                // shows only n/a or failed.
                if (s.soak_curve.size() < 3) {
                    r.median = !s.available ? "n/a (not installed)" : "failed";
                    t.add(r);
                    continue;
                }
                // Each point's TreeMemory is read through mib, so the same lambda makes both the
                // PSS rows and the private dirty rows.
                double start = (s.soak_curve[0].second.*mib)(), mid = (s.soak_curve[1].second.*mib)(),
                       end = (s.soak_curve[2].second.*mib)();
                r.median = fmt(end, 1);
                r.runs = "1";
                // For example, 100.0, 110.0 and 113.0 MiB give "growth 13.0 (first half 10.0,
                // second half 3.0)". With judge set, that is bounded, since 3.0 <= max(1.0, 5.0).
                r.goal = "growth " + fmt(end - start, 1) + " (first half " + fmt(mid - start, 1) +
                         ", second half " + fmt(end - mid, 1) + ")";
                // Only the program's row gets ratios, its end value over each peer's end value. A
                // peer with fewer than three points shows "-".
                if (s.ours) {
                    auto last = [&](const Subject& p) -> std::string {
                        return p.soak_curve.size() < 3 ? "-" : fmt(end / (p.soak_curve[2].second.*mib)(), 2);
                    };
                    r.vs_floor = last(floor);
                    r.vs_surf = last(surf);
                    // Bounded: the second half adds no more than half of
                    // what the first half did, or under 1 MiB.
                    if (judge) r.goal += "; bounded" + verdict((end - mid) <= std::max(1.0, (mid - start) / 2));
                    else r.goal += "; judged on private dirty below";
                }
                t.add(r);
            }
            t.rule();
        };
        const std::string after = " after " + std::to_string(o.soak) + " requests (MiB)";
        // The PSS rows show growth with no verdict; only the private dirty rows are judged.
        soak_rows("PSS" + after, &TreeMemory::pss_mib, false);
        soak_rows("private dirty" + after, &TreeMemory::dirty_mib, true);
    }
    // Shown only when a playing page was given. The goal is that the program's CPU median is no
    // more than the floor's.
    if (!o.playing_file.empty()) {
        bool met = !ours.play_cpu_s.empty() && !floor.play_cpu_s.empty() &&
                   ours.play_cpu_s.median() <= floor.play_cpu_s.median();
        figure_rows(t, "CPU, sample video playing " + std::to_string(o.play_seconds) + " s (s)",
                    &Subject::play_cpu_s, subjects, 2, "<= floor" + verdict(met));
        t.rule();
    }
    // Precision 0 with "not measured": only the program goes to full screen, so the peers have no
    // runs. The goal is met only with at least one entry and no black frame.
    if (!o.media_file.empty() && o.full_screen > 0) {
        std::string black = std::to_string(ours.full_screen_black) + " black in " +
                            std::to_string(ours.full_screen_entries);
        figure_rows(t, "full screen: request -> first frame at 1024x768 (ms)", &Subject::full_screen_ms, subjects, 0,
                    black + verdict(ours.full_screen_entries > 0 && ours.full_screen_black == 0), "not measured");
        t.rule();
        figure_rows(t, "PSS, video playing in the window (MiB)", &Subject::pss_before_full_screen_mib, subjects, 1,
                    "-", "not measured");
        figure_rows(t, "PSS, video playing in full screen (MiB)", &Subject::pss_full_screen_mib, subjects, 1, "-",
                    "not measured");
        t.rule();
    }
    {
        // Bytes are shown in KiB with one decimal. A missing size shows failed if the subject is
        // installed, n/a if not.
        auto size_rows = [&](const std::string& label, std::optional<long> Subject::*member, bool goal) {
            bool first = true;
            for (auto& s : subjects) {
                Row r = subject_row(label, s, first);
                auto v = s.*member;
                r.median = v ? fmt(*v / 1024.0, 1) : (s.available ? "failed" : "n/a (not installed)");
                if (v) r.runs = "1";
                if (s.ours && v) {
                    auto f = floor.*member, u = surf.*member;
                    r.vs_floor = f ? fmt(double(*v) / *f, 2) : "-";
                    r.vs_surf = u ? fmt(double(*v) / *u, 2) : "-";
                    // 3L * 1024 * 1024 is 3145728 bytes. The long literal keeps the product in
                    // long.
                    if (goal) r.goal = "< 3 MiB" + verdict(*v < 3L * 1024 * 1024);
                }
                t.add(r);
            }
        };
        size_rows("executable, unstripped (KiB)", &Subject::size_bytes, true);
        size_rows("executable, stripped (KiB)", &Subject::stripped_bytes, true);
    }
    std::printf("\n");
    t.print();

    // ---- what helps read it ----
    // Runs of the subjects follow each other closely, so the ratio within
    // each run is less touched by the machine's other work than the ratio of
    // the medians.
    std::printf("\nstart-up, kada-vod / floor within each run:\n");
    // Each run of the program is paired with the floor's run of the same index. A figure is
    // skipped when the counts differ, since then index i need not be the same run on both sides.
    // For example, 90/100 and 110/100 give 0.90 and 1.10.
    for (auto [label, member] : {std::pair{"window viewable", &Subject::map_ms},
                                 std::pair{"welcome request", &Subject::welcome_ms}}) {
        const Stats& a = ours.*member;
        const Stats& b = floor.*member;
        if (a.v.size() != b.v.size() || a.empty()) continue;
        Stats r;
        for (std::size_t i = 0; i < a.v.size(); ++i) r.v.push_back(a.v[i] / b.v[i]);
        std::printf("  %-16s median %.2f (min %.2f, max %.2f)\n", label, r.median(), r.min(), r.max());
    }
    std::printf("\nPSS by process, last start-up run (MiB):\n");
    for (auto& s : subjects)
        if (!s.breakdown.processes.empty()) std::printf("  %-9s %s\n", s.key.c_str(), s.breakdown.by_name().c_str());
    std::printf("\nplayback requests (PSS by process after so many requests, MiB):\n");
    for (auto& s : subjects) {
        if (!s.available) continue;
        std::printf("  %s:", s.key.c_str());
        // Set only when the untimed requests were made. For example, a soak of 500 with 20 timed
        // clicks reports the time of 480.
        if (s.soak_seconds)
            std::printf(" the untimed %d took %.1f s; %d clicks brought no request", o.soak - o.clicks,
                        *s.soak_seconds, s.soak_lost);
        std::printf("\n");
        for (const auto& [n, mem] : s.soak_curve)
            std::printf("    %5d  PSS %.1f, private dirty %.1f: %s\n", n, mem.pss_mib(), mem.dirty_mib(),
                        mem.by_name().c_str());
    }
    // The target of the program's first play request, printed whole.
    std::printf("  play request target seen: %s\n", ours.first_play_target.empty() ? "(none)"
                                                                                    : ours.first_play_target.c_str());
    // Compared exactly with kPlayPath, "?str=" and the link. An empty target, when no play request
    // was seen, also prints the note.
    if (ours.first_play_target != std::string(kPlayPath) + "?str=" + o.link)
        std::printf("  note: kada-vod's play request does not carry the pasted link\n");
    if (!o.playing_file.empty()) {
        std::printf("\nthe sample video playing (%d s, from a second after it was asked for):\n", o.play_seconds);
        for (auto& s : subjects) {
            if (!s.available) continue;
            std::printf("  %-9s", s.key.c_str());
            if (s.play_cpu_s.empty()) {
                std::printf(" failed: %s\n", s.play_failure.c_str());
                continue;
            }
            std::printf(" tree %.2f s CPU, X server %.2f s", s.play_cpu_s.median(), s.play_xserver_cpu_s.value_or(0));
            // Unset when no tick report came after the measured window. At 15 frames a second, a
            // 10 s run that played through shows about 150.
            if (s.play_frames) std::printf(", %ld frames shown (the clip runs at 15 a second)", *s.play_frames);
            else std::printf(", no frame reports from the page");
            std::printf("\n");
        }
    }
    std::printf("\nnotes:\n"
                "  floor: a GtkWindow with a WebKitWebView (all defaults) and one GtkButton at the play button's\n"
                "         place that loads the play URL: its click figure is a real XTest click on that button.\n"
                "  surf:  has no play button; its 'click' figure is the time from setting its _SURF_GO window\n"
                "         property to the play request, i.e. navigation without GTK input handling.\n"
                "  PSS is summed over the process and all its descendants (WebKit's web and network processes,\n"
                "  bwrap); the welcome figure is taken %d ms after the welcome request.\n",
                o.settle_ms);
    // Each subject's failure holds one message, printed only when it is set.
    for (auto& s : subjects)
        if (!s.failure.empty()) std::printf("  %s failed once: %s\n", s.key.c_str(), s.failure.c_str());
    if (!ours.full_screen_failure.empty()) std::printf("  full screen failed: %s\n", ours.full_screen_failure.c_str());
    std::printf("  measuring took %.0f s\n", elapsed);
}

}  // namespace kb
