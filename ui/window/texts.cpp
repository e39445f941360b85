// The addresses built from the play service host.
#include "ui/window/texts.h"

namespace kada {

std::string welcome_page_address() {
    std::string a = "http://";
    a += config::kPlayHost;
    a += "/img/1.html";
    return a;
}

std::string play_page_prefix() {
    std::string a = "http://";
    a += config::kPlayHost;
    a += "/play.php?str=";
    return a;
}

std::string play_page_address(std::string_view content) {
    std::string a = play_page_prefix();
    a.reserve(a.size() + content.size());
    // A raw '#' would start the address's fragment, which no engine sends:
    // the service would get the link cut short ("Part#2.avi" as "Part").
    // Every service decodes %23 back to '#'.
    for (char c : content) {
        if (c == '#') a += "%23";
        else a += c;
    }
    return a;
}

}  // namespace kada
