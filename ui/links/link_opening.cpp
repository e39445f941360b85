// Building the command line that opens a link's target when the desktop
// has no handler for it.
#include "ui/links/link_opening.h"

#include <cstdlib>

namespace kada {

namespace {

// A value put into the command line must come out of the splitter as it
// was, and its percents must not look like field codes or the placeholder.
std::string escaped(std::string_view value) {
    std::string out;
    for (char c : value) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        out += c;
        if (c == '%') out += '%';
    }
    return out;
}

// One argument holding the value, or the value's characters alone when the
// code stands inside a quoted argument already.
std::string quoted(std::string_view value, bool in_quotes) {
    if (in_quotes) return escaped(value);
    // Appended rather than concatenated: GCC 12's -Wrestrict misreads the
    // concatenation of a literal with a temporary in a Release build.
    std::string out(1, '"');
    out += escaped(value);
    out += '"';
    return out;
}

}  // namespace

std::optional<std::string> link_open_target(bool email_mode, std::string_view target) {
    if (target.empty()) return std::nullopt;
    if (email_mode) return "mailto:" + std::string(target);
    return std::string(target);
}

std::optional<std::string> command_line_from_exec(const platform::DesktopCommand& entry) {
    const std::string& exec = entry.exec;
    std::string out;
    bool in_quotes = false, document_placed = false;
    for (std::size_t i = 0; i < exec.size(); ++i) {
        char c = exec[i];
        if (c == '"') {
            in_quotes = !in_quotes;
        } else if (c == '\\' && in_quotes && i + 1 < exec.size()) {
            out += c;
            c = exec[++i];
        } else if (c == '%') {
            if (i + 1 >= exec.size()) return std::nullopt;
            switch (exec[++i]) {
            case '%': out += "%%"; break;
            case 'f': case 'F': case 'u': case 'U':
                if (!document_placed) out += "%1";
                document_placed = true;
                break;
            case 'i':
                if (!entry.icon.empty()) out += quoted("--icon", in_quotes) + " " + quoted(entry.icon, in_quotes);
                break;
            case 'c': out += quoted(entry.name, in_quotes); break;
            case 'k':
                if (!entry.location.empty()) out += quoted(entry.location, in_quotes);
                break;
            case 'd': case 'D': case 'n': case 'N': case 'v': case 'm': break;
            default: return std::nullopt;
            }
            continue;
        }
        out += c;
    }
    return out;
}

std::string cut_at_document(std::string_view line) {
    std::size_t bare = std::string_view::npos;
    for (std::size_t i = 0; i + 1 < line.size(); ++i) {
        if (line[i] != '%') continue;
        if (line[i + 1] == '%') {
            ++i;
            continue;
        }
        if (line[i + 1] != '1') continue;
        if (i > 0 && line[i - 1] == '"' && i + 2 < line.size() && line[i + 2] == '"')
            return std::string(line.substr(0, i - 1));
        if (bare == std::string_view::npos) bare = i;
    }
    return std::string(line.substr(0, bare));
}

std::optional<std::vector<std::string>> split_command_line(std::string_view line) {
    std::vector<std::string> args;
    std::string arg;
    bool in_arg = false, in_quotes = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (in_quotes) {
            if (c == '"') {
                in_quotes = false;
            } else if (c == '\\' && i + 1 < line.size() &&
                       (line[i + 1] == '"' || line[i + 1] == '`' || line[i + 1] == '$' || line[i + 1] == '\\')) {
                arg += line[++i];
            } else {
                arg += c;
            }
        } else if (c == ' ' || c == '\t' || c == '\n') {
            if (in_arg) args.push_back(std::move(arg));
            arg.clear();
            in_arg = false;
        } else if (c == '"') {
            in_quotes = in_arg = true;
        } else {
            arg += c;
            in_arg = true;
        }
    }
    if (in_quotes) return std::nullopt;
    if (in_arg) args.push_back(std::move(arg));
    if (args.empty() || args[0].empty()) return std::nullopt;
    return args;
}

std::optional<std::vector<std::string>> fallback_argv(std::string_view command_line, std::string_view target) {
    std::string cut = cut_at_document(command_line);
    std::string line;
    for (std::size_t i = 0; i < cut.size(); ++i) {
        line += cut[i];
        if (cut[i] == '%' && i + 1 < cut.size() && cut[i + 1] == '%') ++i;
    }
    line += ' ';
    line += target;
    return split_command_line(line);
}

}  // namespace kada

namespace kada {

LinkHover::Step LinkHover::on_move(bool inside, bool holds_grab) {
    if (!hovered) {
        // A move from outside can still be on its way when the link has let
        // the pointer go; only a move over the link makes it hovered.
        if (!inside) return {};
        hovered = true;
        return {.repaint = true, .grab = true};
    }
    if (!inside) {
        hovered = false;
        return {.repaint = true, .release = true};
    }
    return {.grab = !holds_grab};
}

}  // namespace kada

namespace kada {

bool DoubleClick::second_press(std::uint32_t time, int x, int y, std::uint32_t max_time, int max_distance) {
    bool second = have_first_ && time - time_ <= max_time && std::abs(x - x_) <= max_distance &&
                  std::abs(y - y_) <= max_distance;
    have_first_ = !second;
    time_ = time;
    x_ = x;
    y_ = y;
    return second;
}

}  // namespace kada
