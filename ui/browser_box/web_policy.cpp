// What the browser box lets a page load, open and show.
#include "ui/browser_box/web_policy.h"

#include <string>

namespace kada {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The scheme in lower case, empty when the address has none (a relative
// address never reaches us: the engine resolves it first).
std::string scheme_of(std::string_view uri) {
    std::string s;
    if (uri.empty() || !is_alpha(uri[0])) return s;
    for (char c : uri) {
        if (c == ':') return s;
        if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return {};
        s += lower(c);
    }
    return {};
}

bool equals_icase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// about:blank and about:srcdoc are the engine's own empty documents; any
// query or fragment after them changes nothing.
bool is_blank_document(std::string_view uri) {
    std::string_view rest = uri.substr(6);
    rest = rest.substr(0, rest.find_first_of("?#"));
    return equals_icase(rest, "blank") || equals_icase(rest, "srcdoc");
}

}  // namespace

WebAction decide_web_request(const WebRequest& r) {
    const std::string scheme = scheme_of(r.uri);
    const bool web = scheme == "http" || scheme == "https";
    switch (r.target) {
    case WebTarget::kNewWindow:
        // The user's own browser opens web pages a click asked for. Every
        // other scheme would start whatever program the desktop has for it
        // (terminals, installers, remote desktops) with the page's
        // arguments, and a script's own pop-ups are not the user's wish.
        return web && r.user_gesture ? WebAction::kHandToBrowser : WebAction::kRefuse;
    case WebTarget::kInView:
        // Pages build their own frames from data and blob addresses; those
        // hold only what the page itself already had. Nothing else loads:
        // not the user's files, not the address of another program.
        if (web || scheme == "data" || scheme == "blob") return WebAction::kShowInView;
        if (scheme == "about" && is_blank_document(r.uri)) return WebAction::kShowInView;
        return WebAction::kRefuse;
    }
    return WebAction::kRefuse;
}

bool response_shown_in_view(bool mime_type_supported, std::string_view disposition) {
    if (!mime_type_supported) return false;
    // RFC 6266: the type is the token before the first ';', any case. A
    // value that is no known type counts as attachment, as browsers do.
    std::string_view type = disposition.substr(0, disposition.find(';'));
    while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
    return type.empty() || equals_icase(type, "inline");
}

std::vector<bool> kept_menu_entries(const std::vector<MenuEntry>& entries) {
    std::vector<bool> kept(entries.size(), false);
    // A separator is kept only once something else follows it, so that none
    // ends the menu or stands next to another.
    bool after_item = false;
    std::size_t pending = entries.size();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        switch (entries[i]) {
        case MenuEntry::kDownload:
            break;
        case MenuEntry::kSeparator:
            if (after_item && pending == entries.size()) pending = i;
            break;
        case MenuEntry::kOther:
            if (pending != entries.size()) kept[pending] = true;
            pending = entries.size();
            kept[i] = true;
            after_item = true;
            break;
        }
    }
    return kept;
}

}  // namespace kada
