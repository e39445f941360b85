/*
 * Tests three decisions made for the browser box. decide_web_request picks show, hand to the
 * browser or refuse from an address, its target and whether a user gesture asked for it.
 * response_shown_in_view decides whether a response is displayed from engine support and its
 * Content-Disposition. kept_menu_entries marks which context-menu entries remain.
 */
#include <gtest/gtest.h>

#include "ui/browser_box/web_policy.h"

namespace {

using kada::WebAction;
using kada::WebTarget;

// Turning each action into text lets EXPECT_STREQ print readable names when a case fails.
const char* name(WebAction a) {
    switch (a) {
    case WebAction::kShowInView: return "show";
    case WebAction::kHandToBrowser: return "browser";
    case WebAction::kRefuse: return "refuse";
    }
    // Reached only for a value outside the three enumerators.
    return "?";
}

// New windows go to the browser only for http or https, in any case, and only with a gesture;
// everything else is refused. In the view, http, https, about:blank with an optional fragment,
// about:srcdoc, data and blob are shown. Longer about names such as "about:blankx", file, ftp,
// mailto and custom schemes are refused, with or without a gesture.
TEST(WebPolicy, WhereEachAddressMayGo) {
    constexpr auto V = WebTarget::kInView, N = WebTarget::kNewWindow;
    constexpr auto show = WebAction::kShowInView, browser = WebAction::kHandToBrowser, refuse = WebAction::kRefuse;
    const struct {
        const char* uri;
        WebTarget target;
        bool gesture;
        WebAction expected;
    } cases[] = {
        // New windows: web pages a click asked for go to the user's browser.
        {"http://example.com/", N, true, browser},
        {"HTTPS://example.com/a?b#c", N, true, browser},
        {"http://example.com/", N, false, refuse},  // a script's own pop-up
        {"kadatest://run?cmd=x", N, true, refuse},
        {"file:///etc/passwd", N, true, refuse},
        {"FILE:///home", N, true, refuse},
        {"mailto:a@example.com", N, true, refuse},
        {"ssh://host", N, true, refuse},
        {"ed2k://|file|a|1|h|/", N, true, refuse},
        {"data:text/html,<b>x</b>", N, true, refuse},
        {"blob:http://example.com/0f0f", N, true, refuse},
        {"about:blank", N, true, refuse},
        {"javascript:alert(1)", N, true, refuse},
        {"", N, true, refuse},
        {"http", N, true, refuse},
        {"http//example.com", N, true, refuse},
        {"ht tp://example.com", N, true, refuse},
        {"/relative", N, true, refuse},
        {"httpx://example.com", N, true, refuse},
        // The box's page and its frames.
        {"http://127.0.0.1:8765/play.php?str=x", V, false, show},
        {"https://example.com/", V, true, show},
        {"about:blank", V, false, show},
        {"About:Blank#top", V, false, show},
        {"about:srcdoc", V, false, show},
        {"data:text/html,hi", V, false, show},
        {"blob:http://example.com/0f0f", V, false, show},
        {"about:config", V, false, refuse},
        {"about:blankx", V, false, refuse},
        {"file:///etc/passwd", V, true, refuse},
        {"file:///etc/passwd", V, false, refuse},
        {"kadatest://x", V, true, refuse},
        {"ed2k://|file|a|1|h|/", V, false, refuse},
        {"ftp://example.com/a", V, true, refuse},
        {"mailto:a@example.com", V, true, refuse},
        {"", V, false, refuse},
    };
    // Each request is built inline from the case's address, target and gesture flag.
    for (const auto& c : cases)
        EXPECT_STREQ(name(kada::decide_web_request({c.uri, c.target, c.gesture})), name(c.expected))
            << c.uri << " target " << static_cast<int>(c.target) << " gesture " << c.gesture;
}

// Leading whitespace is skipped, the type is matched case-insensitively, and anything after ';' is
// ignored. An empty type, as in ";filename=a", counts as inline, and an engine that cannot show
// the type refuses even inline.
TEST(WebPolicy, OnlyInlineResponsesTheEngineCanShowAreShown) {
    const struct {
        bool supported;
        const char* disposition;
        bool shown;
    } cases[] = {
        {true, "", true},
        {true, "inline", true},
        {true, " Inline ; filename=a.html", true},
        {true, "attachment", false},
        {true, "attachment; filename=\".profile\"", false},
        {true, "ATTACHMENT;filename*=UTF-8''a", false},
        {true, "\tattachment", false},
        {true, "form-data; name=x", false},  // unknown types count as attachment
        {true, ";filename=a", true},
        {false, "", false},
        {false, "inline", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kada::response_shown_in_view(c.supported, c.disposition), c.shown)
            << c.supported << " '" << c.disposition << "'";
}

// Menus written one character an entry: o another item, d a download,
// - a separator; what is kept, in the same letters.
TEST(WebPolicy, TheContextMenuLosesItsDownloadsAndTheSeparatorsTheyLeaveLoose) {
    const struct {
        const char* menu;
        const char* kept;
    } cases[] = {
        {"", ""},
        {"ooo", "ooo"},
        {"o-o", "o-o"},
        {"odo", "oo"},
        {"o-d-o", "o-o"},        // the download had a group of its own
        {"od-o", "o-o"},
        {"o-d", "o"},            // nothing after the separator any more
        {"d-o", "o"},            // nor before it
        {"-o--o-", "o-o"},
        {"d", ""},
        {"d-d", ""},
        {"oo-dd-dd-oo", "oo-oo"},
    };
    // Each character is turned into an entry; the kept flags are then mapped back onto the same
    // characters.
    for (const auto& c : cases) {
        std::vector<kada::MenuEntry> menu;
        for (const char* p = c.menu; *p; ++p)
            menu.push_back(*p == 'd' ? kada::MenuEntry::kDownload
                                     : *p == '-' ? kada::MenuEntry::kSeparator : kada::MenuEntry::kOther);
        // One flag per input entry, by index. In "o-d-o", removing d leaves two adjacent
        // separators and one is dropped; separators at the start or end also go, so "-o--o-"
        // becomes "o-o".
        std::vector<bool> kept = kada::kept_menu_entries(menu);
        ASSERT_EQ(kept.size(), menu.size()) << c.menu;
        std::string left;
        for (std::size_t i = 0; i < kept.size(); ++i)
            if (kept[i]) left += c.menu[i];
        EXPECT_EQ(left, c.kept) << c.menu;
    }
}

}  // namespace
