// The printed table of figures: one row a subject and figure, with the
// ratios to the floor and to surf.
#pragma once

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "figures.h"

namespace kb {

std::string fmt(double v, int precision);

// The nine cells in printed column order. A figure of "-" marks a rule, not data.
struct Row {
    std::string figure, subject, median, min, max, runs, vs_floor, vs_surf, goal;
};

class Table {
public:
    void add(Row r) { rows_.push_back(std::move(r)); }
    // A rule is a row whose figure is "-". print draws it as a dashed line across the whole width,
    // so a real figure must not be named "-".
    void rule() { rows_.push_back({"-", "", "", "", "", "", "", "", ""}); }
    void print() const {
        // The header goes in first, so the column widths cover the headings too.
        std::vector<Row> all{{"figure", "subject", "median", "min", "max", "runs", "x floor", "x surf", "goal"}};
        all.insert(all.end(), rows_.begin(), rows_.end());
        std::array<std::size_t, 9> w{};
        auto cells = [](const Row& r) {
            return std::array<const std::string*, 9>{&r.figure, &r.subject, &r.median, &r.min, &r.max,
                                                     &r.runs, &r.vs_floor, &r.vs_surf, &r.goal};
        };
        for (const auto& r : all) {
            // Rules are left out of the widths, so their "-" takes no room.
            if (r.figure == "-") continue;
            auto c = cells(r);
            for (int i = 0; i < 9; ++i) w[i] = std::max(w[i], c[i]->size());
        }
        std::size_t total = 0;
        // Each column's width plus the two spaces after it, so the rule and the '=' line span the
        // whole row.
        for (auto x : w) total += x + 2;
        auto line = [&](const Row& r) {
            if (r.figure == "-") {
                std::printf("%s\n", std::string(total, '-').c_str());
                return;
            }
            auto c = cells(r);
            for (int i = 0; i < 9; ++i) {
                // Columns 2 to 7 (median through x surf) are right-aligned so the numbers line up.
                // Figure, subject and goal are left-aligned.
                bool right = i >= 2 && i <= 7;
                std::printf(right ? "%*s  " : "%-*s  ", static_cast<int>(w[i]), c[i]->c_str());
            }
            std::printf("\n");
        };
        line(all[0]);
        std::printf("%s\n", std::string(total, '=').c_str());
        for (std::size_t i = 1; i < all.size(); ++i) line(all[i]);
    }

private:
    std::vector<Row> rows_;
};

// A figure's name stands on its first row only.
Row subject_row(const std::string& figure, const Subject& s, bool& first);

std::string ratio(const Stats& ours, const Stats& other);

void figure_rows(Table& t, const std::string& figure, Stats Subject::*member, std::vector<Subject>& subjects,
                 int precision, const std::string& goal, const std::string& na_reason = {});

// Appended to a goal's text with two spaces before it, as in "< 10 ms  [met]".
inline std::string verdict(bool met) { return met ? "  [met]" : "  [missed]"; }

}  // namespace kb
