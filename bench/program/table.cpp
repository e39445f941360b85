// The table's cells: numbers, ratios and a figure's rows for every subject.
#include "table.h"

namespace kb {

// Fixed-point with precision digits after the point: fmt(12.345, 1) gives "12.3".
std::string fmt(double v, int precision) {
    char b[64];
    std::snprintf(b, sizeof b, "%.*f", precision, v);
    return b;
}

// A figure's name stands on its first row only.
Row subject_row(const std::string& figure, const Subject& s, bool& first) {
    // The caller keeps first across its loop over subjects: the first call takes the name and
    // clears the flag, so later rows leave the name blank.
    Row r;
    r.figure = first ? figure : "";
    r.subject = s.key;
    first = false;
    return r;
}

// The ratio of medians, to two places: 45 against 50 gives "0.90". It is "-" when either side has
// no runs or the other's median is zero.
std::string ratio(const Stats& ours, const Stats& other) {
    if (ours.empty() || other.empty() || other.median() == 0) return "-";
    return fmt(ours.median() / other.median(), 2);
}

void figure_rows(Table& t, const std::string& figure, Stats Subject::*member, std::vector<Subject>& subjects,
                 int precision, const std::string& goal, const std::string& na_reason) {
    // Peers are found by key, not by position. A peer that is not there gives "-" ratios.
    Subject* floor = nullptr;
    Subject* surf = nullptr;
    for (auto& s : subjects) {
        if (s.key == "floor") floor = &s;
        if (s.key == "surf") surf = &s;
    }
    bool first = true;
    for (auto& s : subjects) {
        const Stats& st = s.*member;
        Row r = subject_row(figure, s, first);
        if (st.empty()) {
            // With no runs: a subject not installed shows n/a; the program, or any subject when no
            // reason is given, shows failed; a peer shows na_reason.
            r.median = !s.available ? "n/a (not installed)" : (s.ours || na_reason.empty()) ? "failed" : na_reason;
        } else {
            r.median = fmt(st.median(), precision);
            r.min = fmt(st.min(), precision);
            r.max = fmt(st.max(), precision);
            r.runs = std::to_string(st.v.size());
        }
        // Only the program's row carries the ratios and the goal; the peers' cells stay empty.
        if (s.ours) {
            r.vs_floor = floor ? ratio(st, floor->*member) : "-";
            r.vs_surf = surf ? ratio(st, surf->*member) : "-";
            r.goal = goal;
        }
        t.add(r);
    }
}

}  // namespace kb
