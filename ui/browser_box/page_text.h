// Text from outside (a host name, the engine's reason) put into the box's
// own pages: escaped so that it stays text, whatever it holds.
#pragma once

#include <string>
#include <string_view>

namespace kada {

inline std::string html_text(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (char c : in) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

}  // namespace kada
