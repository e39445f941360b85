// The footer links in the real program, with a recording program registered
// as the desktop's web browser in the test's own XDG directories.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "gui/fixture.h"
#include "harness/desktop.h"

// After gtest: Xlib's macros would clash with its names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kSite = "kada.example";
const std::string kMicroblog = "http://weibo.example/kada";

struct Link {
    const char* name;
    kt::Rect rect;  // client coordinates
    std::uint32_t normal;
    std::string target;
};
const Link kSiteLink{"site", {176, 532, 96, 24}, 0x0000FF, kSite};
const Link kMicroblogLink{"microblog", {278, 532, 80, 24}, 0xFF0000, kMicroblog};
constexpr std::uint32_t kHover = 0x316AC5;   // 49, 106, 197
constexpr std::uint32_t kVisited = 0x800000;  // 128, 0, 0
using kt::kPastDoubleClick;

class Links : public ProgramTest {
protected:
    std::map<std::string, std::string> desktop_env() { return desk.env(); }
    void write_recorder(bool hang = false) { desk.write_recorder(hang); }
    void register_browser(const std::string& exec_tail, const std::vector<std::string>& types) {
        desk.register_browser(exec_tail, types);
    }
    std::string recorder() { return desk.recorder(); }
    std::vector<std::string> opened() { return desk.opened(); }
    bool wait_opened(std::size_t n, std::chrono::milliseconds t = 5s) { return desk.wait_opened(n, t); }

    std::pair<int, int> centre(const Link& l) { return at(w, l.rect.x + l.rect.width / 2, l.rect.y + l.rect.height / 2); }
    void hover(const Link& l) {
        auto [sx, sy] = centre(l);
        x->move_pointer(sx, sy);
    }
    void press(const Link& l) {
        auto [sx, sy] = centre(l);
        x->click(sx, sy);
    }
    // Off the links, over the footer strip.
    void leave() {
        auto [sx, sy] = at(w, 600, 545);
        x->move_pointer(sx, sy);
    }

    // Glyph edges blend with the background; the strokes' cores carry the
    // text colour.
    int count_near(const Link& l, std::uint32_t colour) {
        auto [ox, oy] = at(w, l.rect.x, l.rect.y);
        auto px = x->pixels({ox, oy, l.rect.width, l.rect.height});
        return static_cast<int>(std::count_if(px.begin(), px.end(), [&](std::uint32_t p) {
            for (int shift : {16, 8, 0})
                if (std::abs(static_cast<int>((p >> shift) & 0xFF) - static_cast<int>((colour >> shift) & 0xFF)) > 70)
                    return false;
            return true;
        }));
    }
    // The link's text is drawn in this colour and in none of its others.
    bool shows(const Link& l, std::uint32_t colour) {
        for (std::uint32_t c : {l.normal, kHover, kVisited})
            if (c != colour && count_near(l, c) > 0) return false;
        return count_near(l, colour) > 5;
    }
    bool wait_shows(const Link& l, std::uint32_t colour) {
        return kt::wait_until([&] { return shows(l, colour); }, 3s);
    }
    // For a failure's message: what the link shows, and where the pointer is.
    std::string seen(const Link& l) {
        std::ostringstream out;
        out << l.name << " link: normal " << count_near(l, l.normal) << ", hover " << count_near(l, kHover)
            << ", visited " << count_near(l, kVisited) << " pixels; ";
        Window root, child;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        if (XQueryPointer(x->dpy(), w, &root, &child, &rx, &ry, &wx, &wy, &mask))
            out << "pointer at " << wx << "," << wy << " in the window, buttons " << (mask >> 8);
        return out.str();
    }

    // Top-level windows the window manager knows.
    std::size_t client_windows() {
        Display* d = x->dpy();
        Atom type;
        int format;
        unsigned long n = 0, after;
        unsigned char* data = nullptr;
        XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_CLIENT_LIST", False), 0, 1024, False,
                           XA_WINDOW, &type, &format, &n, &after, &data);
        if (data) XFree(data);
        return n;
    }

    void launch_with(const std::map<std::string, std::string>& env) {
        w = launch(kt::program_path(), {}, {}, env);
        ASSERT_NE(w, 0u);
        leave();
    }

    void TearDown() override {
        if (HasFailure() && app) std::cerr << "program's standard error:\n" << app->stderr_text();
    }

    kt::RecordingDesktop desk;
    kt::WindowId w = 0;
};

// How each link reaches the registered browser: the web address through the
// desktop's handler for http where there is one, the bare host name (no
// scheme to find a handler by) always through the web page application's
// command line, cut at its placeholder, with the link unchanged.
struct Opening {
    const char* name;
    std::string exec_tail;
    std::vector<std::string> types;
    std::string microblog, site;  // what the browser is started with
};

void PrintTo(const Opening& o, std::ostream* os) { *os << o.name; }

class LinkOpenings : public Links, public ::testing::WithParamInterface<Opening> {};

TEST_P(LinkOpenings, EachPressStartsTheBrowserOnceAndTheWindowDoesNotWaitForIt) {
    const Opening& o = GetParam();
    auto env = desktop_env();
    write_recorder(/*hang=*/true);
    register_browser(o.exec_tail, o.types);
    launch_with(env);

    press(kMicroblogLink);
    ASSERT_TRUE(wait_opened(1)) << app->stderr_text();
    press(kSiteLink);
    ASSERT_TRUE(wait_opened(2)) << app->stderr_text();
    EXPECT_EQ(opened(), (std::vector<std::string>{o.microblog, o.site}));

    // Both browsers still run (they never exit); the window does not wait
    // for them: it follows the pointer at once.
    leave();
    EXPECT_TRUE(wait_shows(kSiteLink, kVisited)) << seen(kSiteLink) << " " << x->screenshot("links-visited");
    EXPECT_TRUE(wait_shows(kMicroblogLink, kVisited)) << seen(kMicroblogLink);
    // No third start: nothing to wait for, so give one a moment to show.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(opened().size(), 2u);
    EXPECT_TRUE(app->running());
}

INSTANTIATE_TEST_SUITE_P(
    Browsers, LinkOpenings,
    ::testing::Values(
        Opening{"HttpHandlerAndWebPageApplication", "%u --from-entry", {"text/html", "x-scheme-handler/http"},
                "[" + kMicroblog + "][--from-entry]", "[" + kSite + "]"},
        // No handler for http addresses: the desktop's own open fails for
        // both links, and the command line is cut before the quoted
        // placeholder.
        Opening{"WebPageApplicationOnly", "--new-window \"%u\" --after", {"text/html"},
                "[--new-window][" + kMicroblog + "]", "[--new-window][" + kSite + "]"}),
    [](const ::testing::TestParamInfo<Opening>& i) { return std::string(i.param.name); });

TEST_F(Links, OpeningHappensOnThePressBeforeTheRelease) {
    auto env = desktop_env();
    write_recorder();
    register_browser("%u", {"text/html", "x-scheme-handler/http"});
    launch_with(env);
    hover(kMicroblogLink);
    ASSERT_TRUE(wait_shows(kMicroblogLink, kHover));
    XTestFakeButtonEvent(x->dpy(), 1, True, CurrentTime);
    XSync(x->dpy(), False);
    EXPECT_TRUE(wait_opened(1)) << "nothing opened while the button is held";
    XTestFakeButtonEvent(x->dpy(), 1, False, CurrentTime);
    XSync(x->dpy(), False);
    // An opening that does not happen: give one a moment to show.
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(opened().size(), 1u) << "the release opens nothing";
}

TEST_F(Links, WithNoHandlerAtAllNothingIsShownAndTheLinksStayUsable) {
    // The recorder is on this desktop, but as the handler of images alone:
    // neither web addresses nor web pages have one. A program that fell
    // back on any application at hand would start it.
    auto env = desktop_env();
    write_recorder();
    register_browser("%u", {"image/png"});
    launch_with(env);
    std::size_t windows = client_windows();
    for (const Link* l : {&kSiteLink, &kMicroblogLink}) {
        press(*l);
        EXPECT_TRUE(wait_shows(*l, kHover)) << l->name;
        leave();
        EXPECT_TRUE(wait_shows(*l, l->normal)) << l->name << " is not visited after a failure";
    }
    EXPECT_EQ(client_windows(), windows) << x->screenshot("links-no-handler");
    EXPECT_TRUE(app->running());
    EXPECT_TRUE(app->stderr_text().empty()) << app->stderr_text();
    // Each press tries again from the start. The pointer leaving comes after
    // the press in the program's queue: once the link is back to normal, the
    // press has been handled.
    std::this_thread::sleep_for(kPastDoubleClick);
    press(kSiteLink);
    EXPECT_TRUE(wait_shows(kSiteLink, kHover));
    leave();
    EXPECT_TRUE(wait_shows(kSiteLink, kSiteLink.normal));
    EXPECT_TRUE(app->running());
    EXPECT_TRUE(opened().empty()) << opened()[0];
}

TEST_F(Links, ColoursFollowThePointerAndTheLastOpeningsOutcome) {
    auto env = desktop_env();
    write_recorder();
    register_browser("%u", {"text/html", "x-scheme-handler/http"});
    launch_with(env);

    EXPECT_TRUE(wait_shows(kSiteLink, kSiteLink.normal));
    x->screenshot("links-normal");
    EXPECT_TRUE(wait_shows(kMicroblogLink, kMicroblogLink.normal));

    for (const Link* l : {&kSiteLink, &kMicroblogLink}) {
        hover(*l);
        EXPECT_TRUE(wait_shows(*l, kHover)) << l->name;
        x->screenshot(std::string("links-hover-") + l->name);
        leave();
        EXPECT_TRUE(wait_shows(*l, l->normal)) << l->name;
    }

    // From one link straight onto a neighbour: the label beside the site
    // link, then the other link.
    hover(kSiteLink);
    ASSERT_TRUE(wait_shows(kSiteLink, kHover));
    auto [lx, ly] = at(w, 120, 544);
    x->move_pointer(lx, ly);
    EXPECT_TRUE(wait_shows(kSiteLink, kSiteLink.normal)) << "left for the maker's label";
    hover(kSiteLink);
    ASSERT_TRUE(wait_shows(kSiteLink, kHover));
    hover(kMicroblogLink);
    EXPECT_TRUE(wait_shows(kSiteLink, kSiteLink.normal)) << "left for the other link";
    EXPECT_TRUE(wait_shows(kMicroblogLink, kHover)) << x->screenshot("links-straight-across");
    auto [px, py] = at(w, 400, 300);
    x->move_pointer(px, py);
    EXPECT_TRUE(wait_shows(kMicroblogLink, kMicroblogLink.normal)) << "left for the page";
    // Coming straight from the page, a single move onto the link reaches the
    // program only with the next event (GDK holds the last move back here):
    // move twice, as a hand on a mouse does.
    auto [mx, my] = centre(kMicroblogLink);
    x->move_pointer(mx - 2, my);
    x->move_pointer(mx, my);
    ASSERT_TRUE(wait_shows(kMicroblogLink, kHover));
    x->move_pointer(5, 5);
    EXPECT_TRUE(wait_shows(kMicroblogLink, kMicroblogLink.normal)) << "left the window";

    // Hover wins over visited; visited shows once the pointer has left.
    press(kMicroblogLink);
    ASSERT_TRUE(wait_opened(1));
    EXPECT_TRUE(wait_shows(kMicroblogLink, kHover));
    leave();
    EXPECT_TRUE(wait_shows(kMicroblogLink, kVisited)) << x->screenshot("links-visited");
    EXPECT_TRUE(shows(kSiteLink, kSiteLink.normal));

    // The browser goes away: the next press fails and clears visited.
    fs::rename(recorder(), recorder() + ".gone");
    std::this_thread::sleep_for(kPastDoubleClick);
    press(kMicroblogLink);
    ASSERT_TRUE(wait_shows(kMicroblogLink, kHover));
    leave();
    EXPECT_TRUE(wait_shows(kMicroblogLink, kMicroblogLink.normal)) << x->screenshot("links-failed-after-success");
    EXPECT_EQ(opened().size(), 1u);

    // It comes back: the link opens again.
    fs::rename(recorder() + ".gone", recorder());
    std::this_thread::sleep_for(kPastDoubleClick);
    press(kMicroblogLink);
    EXPECT_TRUE(wait_opened(2));
    leave();
    EXPECT_TRUE(wait_shows(kMicroblogLink, kVisited));
}

TEST_F(Links, ADoubleClickOpensOnce) {
    auto env = desktop_env();
    write_recorder();
    register_browser("%u", {"text/html", "x-scheme-handler/http"});
    launch_with(env);
    for (const Link* l : {&kMicroblogLink, &kSiteLink}) {
        std::size_t before = opened().size();
        hover(*l);
        ASSERT_TRUE(wait_shows(*l, kHover));
        auto [sx, sy] = centre(*l);
        x->clicks(sx, sy, 2);
        ASSERT_TRUE(wait_opened(before + 1)) << l->name;
        // No second start: nothing to wait for, so give one a moment to show.
        std::this_thread::sleep_for(1s);
        EXPECT_EQ(opened().size(), before + 1) << l->name;
        leave();
        // A later single press after the pause opens again.
        std::this_thread::sleep_for(kPastDoubleClick);
        press(*l);
        EXPECT_TRUE(wait_opened(before + 2)) << l->name;
        leave();
    }
}

TEST_F(Links, KeyboardFocusNeverGoesToALink) {
    auto env = desktop_env();
    write_recorder();
    register_browser("%u", {"text/html", "x-scheme-handler/http"});
    launch_with(env);
    press(kSiteLink);
    press(kMicroblogLink);
    ASSERT_TRUE(wait_opened(2));
    leave();
    // The box kept the focus through both presses, and Tab goes straight
    // on to the play button, which the space bar presses.
    x->type_ascii("abc");
    x->key("Tab");
    x->key("space");
    ASSERT_TRUE(server->wait_requests_to("/play.php", 1)) << x->screenshot("links-focus");
    EXPECT_EQ(server->requests_to("/play.php")[0].target, "/play.php?str=abc");
    x->key("Tab");  // back in the box, not on a link
    x->key("End");
    x->type_ascii("d");
    x->key("Tab");
    x->key("space");
    ASSERT_TRUE(server->wait_requests_to("/play.php", 2));
    EXPECT_EQ(server->requests_to("/play.php")[1].target, "/play.php?str=abcd");
}

TEST_F(Links, ThePointerIsAPointingHandOverTheLinksOnly) {
    launch_with(desktop_env());
    struct Cursor {
        std::string name;
        int width = 0, height = 0, xhot = 0, yhot = 0;
        std::vector<unsigned long> pixels;
    };
    auto cursor_now = [&] {
        Cursor c;
        if (XFixesCursorImage* img = XFixesGetCursorImage(x->dpy())) {
            c.name = img->name ? img->name : "";
            c.width = img->width;
            c.height = img->height;
            c.xhot = img->xhot;
            c.yhot = img->yhot;
            c.pixels.assign(img->pixels, img->pixels + img->width * img->height);
            XFree(img);
        }
        return c;
    };
    // Every move changes hand to arrow or back (the pointer starts on the
    // strip), so waiting for the change is waiting for the program's answer;
    // where it never comes, the checks below see the cursor of the last place.
    auto cursor_at = [&](int cx, int cy, bool hand) {
        auto [sx, sy] = at(w, cx, cy);
        x->move_pointer(sx, sy);
        kt::wait_until([&] { return (cursor_now().name == "pointer") == hand; });
        return cursor_now();
    };
    Cursor site = cursor_at(224, 544, true);
    Cursor label = cursor_at(120, 544, false);
    Cursor microblog = cursor_at(318, 544, true);
    Cursor strip = cursor_at(600, 545, false);
    // The theme's pointing hand over the links, its arrow elsewhere.
    EXPECT_EQ(site.name, "pointer");
    EXPECT_EQ(microblog.name, "pointer");
    EXPECT_NE(label.name, "pointer");
    EXPECT_NE(site.pixels, label.pixels);
    EXPECT_EQ(site.pixels, microblog.pixels);
    EXPECT_EQ(strip.pixels, label.pixels);
}

}  // namespace
