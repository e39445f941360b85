#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "gui/fixture.h"
#include "gui/skin_colours.h"

namespace {

using namespace std::chrono_literals;

class MainWindow : public ProgramTest {};

// A process's mappings of font files whose path holds `part`: their size
// and what of them is resident, in KiB.
struct FontMappings {
    long size = 0, resident = 0;
};
FontMappings font_mappings(pid_t pid, const std::string& part) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    FontMappings f;
    std::string line;
    bool font = false;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string range, perms, offset, dev, inode, path;
        if (line.find('-') < line.find(' ') && (words >> range >> perms >> offset >> dev >> inode)) {
            std::getline(words >> std::ws, path);
            font = path.find(part) != std::string::npos;
        } else if (font && line.rfind("Size:", 0) == 0) {
            f.size += std::strtol(line.c_str() + 5, nullptr, 10);
        } else if (font && line.rfind("Rss:", 0) == 0) {
            f.resident += std::strtol(line.c_str() + 4, nullptr, 10);
        }
    }
    return f;
}

TEST_F(MainWindow, CannotBeResizedMinimisedOrMaximised) {
    kt::WindowId w = launch();
    ASSERT_NE(w, 0u);
    EXPECT_TRUE(x->fixed_size(w));

    kt::Rect before = x->outer_rect(w);
    x->request_state(w, "_NET_WM_STATE_MAXIMIZED_VERT");
    x->request_state(w, "_NET_WM_STATE_MAXIMIZED_HORZ");
    x->iconify(w);
    // The manager refuses, which it tells nobody: a moment for a change made
    // by mistake to show.
    std::this_thread::sleep_for(800ms);
    EXPECT_TRUE(x->viewable(w));
    kt::Rect after = x->outer_rect(w);
    EXPECT_EQ(after.width, 900);
    EXPECT_EQ(after.height, 600);
    EXPECT_EQ(after.x, before.x);
    EXPECT_EQ(after.y, before.y);
}

TEST_F(MainWindow, WelcomePageIsRequestedOnceAtStartUp) {
    kt::WindowId w = launch();
    ASSERT_NE(w, 0u);
    ASSERT_TRUE(server->wait_requests_to("/img/1.html", 1));
    // A second request would be a fault with no event to wait for: a moment
    // for one to show.
    std::this_thread::sleep_for(1s);
    auto welcome = server->requests_to("/img/1.html");
    ASSERT_EQ(welcome.size(), 1u);
    EXPECT_EQ(welcome[0].line, "GET /img/1.html HTTP/1.1");
    EXPECT_TRUE(server->requests_to("/play.php").empty());
}

// Laying out the window's Chinese text reads some 10 MiB of the two CJK
// font files (the auto-hinter studies reference glyphs, and the kernel maps
// 64 KiB around each page read); once start-up has drawn, they are given
// back. The engine's page process does the same after a page has drawn.
TEST_F(MainWindow, TheFontPagesReadAtStartUpAreGivenBack) {
    start();
    server->route("/img/1.html", "<!doctype html><html><head><meta charset='utf-8'></head>"
                                 "<body><h1>欢迎使用咔嗒云点播</h1><p>粘贴链接，按播放。Paste a link and play.</p></body></html>");
    // The page process inside the engine's sandbox (a bus whose folder
    // exists, where bwrap works) and outside it (the tests' default).
    kt::TempDir bus_dir;
    for (const std::string& bus : {"unix:path=" + bus_dir.file("bus"), std::string("unix:path=/nonexistent/kada-test-bus")}) {
        const std::size_t requests = server->requests_to("/img/1.html").size();
        kt::WindowId w = launch(kt::program_path(), {}, {}, {{"DBUS_SESSION_BUS_ADDRESS", bus}});
        ASSERT_NE(w, 0u) << bus;
        ASSERT_TRUE(server->wait_requests_to("/img/1.html", requests + 1)) << bus;
        FontMappings f;
        EXPECT_TRUE(kt::wait_until([&] { return (f = font_mappings(app->pid(), "/arphic/")).size > 0 && f.resident < 512; }, 15s))
            << bus << ": the program: " << f.resident << " KiB of " << f.size << " KiB resident";
        std::vector<pid_t> pages;
        ASSERT_TRUE(kt::wait_until([&] { return !(pages = kt::descendants_named(app->pid(), "WebKitWebProces")).empty(); }, 10s))
            << bus;
        const bool sandboxed = !kt::descendants_named(app->pid(), "bwrap").empty();
        EXPECT_TRUE(kt::wait_until([&] { return (f = font_mappings(pages.front(), "/fonts/")).size > 0 && f.resident < 512; }, 15s))
            << bus << (sandboxed ? " (sandboxed)" : "") << ": the page process: " << f.resident << " KiB of " << f.size
            << " KiB resident";
        app->kill_all();
        app.reset();
    }
}

TEST_F(MainWindow, TypingGoesIntoTheBoxAtOnceAndEachClickRequestsThePlayPage) {
    kt::WindowId w = launch();
    ASSERT_NE(w, 0u);
    x->type_ascii("abc");
    press_play(w);
    ASSERT_TRUE(server->wait_requests_to("/play.php", 1)) << app->stderr_text();
    EXPECT_EQ(server->requests_to("/play.php")[0].line, "GET /play.php?str=abc HTTP/1.1");
    press_play(w);
    ASSERT_TRUE(server->wait_requests_to("/play.php", 2));
    EXPECT_EQ(server->requests_to("/play.php")[1].target, "/play.php?str=abc");
}

// A link dragged from another program, a browser say, onto the box lands
// there, and the play button sends it.
TEST_F(MainWindow, ALinkDraggedFromAnotherProgramOntoTheBoxIsPlayed) {
    kt::WindowId w = launch();
    ASSERT_NE(w, 0u);
    const std::string link = "magnet:?xt=urn:btih:c12fe1c06bba254a9dc9f519b335aa7c1367a88a&dn=dropped";
    kt::Process source(x.get(), KT_DRAG_SOURCE, {"30", "690", link});
    auto s = x->wait_window("drag source");
    ASSERT_TRUE(s) << source.stderr_text();
    ASSERT_TRUE(kt::wait_until([&] { return source.stdout_text().find("ready") != std::string::npos; }));
    kt::Rect from = x->client_rect(*s);
    auto [bx, by] = at(w, 154 + 300, 8 + 12);
    ASSERT_TRUE(x->drag(from.x + from.width / 2, from.y + from.height / 2, bx, by, {}, true, &source))
        << "the box never answered the drag: " << source.stdout_text() << x->screenshot("drag-not-answered");
    // The drop hands the text over after the release: a click before it
    // has arrived would play the box's old text.
    ASSERT_TRUE(kt::wait_until([&] { return source.stdout_text().find("drag ended") != std::string::npos; }))
        << x->screenshot("drag-not-ended");
    press_play(w);
    ASSERT_TRUE(server->wait_requests_to("/play.php", 1)) << app->stderr_text();
    EXPECT_EQ(server->requests_to("/play.php")[0].target, "/play.php?str=" + link);
}

struct LinkCase {
    const char* what;
    std::string link;
    std::string sent;  // the target the engine puts on the wire
};

class PlayLinks : public ProgramTest {};

// What the browser engine does with each link on its way to the wire: it
// escapes spaces, quotes, angle brackets and non-ASCII bytes and trims
// spaces at the ends of the whole address. The address it was handed is
// prefix + link exactly, '#' sent as %23 so that it does not end the query
// (in-process tests check that).
TEST_F(PlayLinks, EachLinkReachesThePlayServiceBehindStr) {
    const LinkCase cases[] = {
        {"empty", "", "/play.php?str="},
        {"spaces", " http://example.com/a.mp4 ", "/play.php?str=%20http://example.com/a.mp4"},
        {"ampersand and fragment", "http://example.com/v.php?a=1&b=2#frag",
         "/play.php?str=http://example.com/v.php?a=1&b=2%23frag"},
        {"number sign in an ed2k name", "ed2k://|file|Part#2.avi|734003200|0123456789ABCDEF0123456789ABCDEF|/",
         "/play.php?str=ed2k://|file|Part%232.avi|734003200|0123456789ABCDEF0123456789ABCDEF|/"},
        {"ed2k", "ed2k://|file|movie.rmvb|123456|0123456789ABCDEF0123456789ABCDEF|/",
         "/play.php?str=ed2k://|file|movie.rmvb|123456|0123456789ABCDEF0123456789ABCDEF|/"},
        {"magnet", "magnet:?xt=urn:btih:c12fe1c06bba254a9dc9f519b335aa7c1367a88a&dn=a&tr=udp://t.example:80",
         "/play.php?str=magnet:?xt=urn:btih:c12fe1c06bba254a9dc9f519b335aa7c1367a88a&dn=a&tr=udp://t.example:80"},
        {"thunder", "thunder://QUFodHRwOi8vZXhhbXBsZS5jb20vYS5tcDRaWg==",
         "/play.php?str=thunder://QUFodHRwOi8vZXhhbXBsZS5jb20vYS5tcDRaWg=="},
        {"word", "hello", "/play.php?str=hello"},
        {"chinese", "http://例子.com/视频.mp4",
         "/play.php?str=http://%E4%BE%8B%E5%AD%90.com/%E8%A7%86%E9%A2%91.mp4"},
        {"percent and quote", "a%20b\"c<d>", "/play.php?str=a%20b%22c%3Cd%3E"},
    };
    kt::WindowId w = launch();
    ASSERT_NE(w, 0u);
    std::size_t n = 0;
    for (const auto& c : cases) {
        click_client(w, 154 + 200, 8 + 12);
        x->key("a", {"Control_L"});
        if (c.link.empty()) x->key("BackSpace");
        else paste(c.link);
        press_play(w);
        ++n;
        ASSERT_TRUE(server->wait_requests_to("/play.php", n)) << c.what;
        EXPECT_EQ(server->requests_to("/play.php")[n - 1].target, c.sent) << c.what;
    }
}

TEST_F(PlayLinks, AHundredThousandCharacterLinkIsSentWhole) {
    std::string link = "http://example.com/" + std::string(100000 - 19, 'x');
    kt::WindowId w = launch();
    ASSERT_NE(w, 0u);
    paste(link);
    press_play(w);
    ASSERT_TRUE(server->wait_requests_to("/play.php", 1, 30s));
    EXPECT_EQ(server->requests_to("/play.php")[0].target, "/play.php?str=" + link);
}

// What reached the play page and when, seen from a moment of the test, each
// address cut short, for a failure's report.
std::string played(kt::RecordingServer& server, std::chrono::steady_clock::time_point since) {
    std::string out = "play requests received:\n";
    for (const auto& r : server.requests_to("/play.php")) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(r.received - since).count();
        out += "  at " + std::to_string(ms) + " ms: " + std::to_string(r.target.size()) + " bytes: " +
               r.target.substr(0, 60) + "\n";
    }
    return out;
}

TEST_F(PlayLinks, HostileInputNeitherCrashesNorHangs) {
    kt::WindowId w = launch();
    ASSERT_NE(w, 0u);
    // Control characters, as pasted from elsewhere.
    paste(std::string("\x01\x02\x1b[0m\x7f http://a/b", 14));
    press_play(w);
    ASSERT_TRUE(server->wait_requests_to("/play.php", 1));
    // Bytes that are no UTF-8 at all, as a careless program may offer them.
    click_client(w, 154 + 200, 8 + 12);
    x->key("a", {"Control_L"});
    paste(std::string("\xff\xfe\xc3(\xa0\xa1 http://a/\xe6\x97", 17));
    press_play(w);
    ASSERT_TRUE(server->wait_requests_to("/play.php", 2)) << app->stderr_text();
    ASSERT_TRUE(app->running()) << app->stderr_text();
    // Ten megabytes.
    click_client(w, 154 + 200, 8 + 12);
    x->key("a", {"Control_L"});
    paste(std::string(10u << 20, 'y'), 90s);
    press_play(w);
    ASSERT_TRUE(app->running()) << app->stderr_text();
    // Still answering: a short link goes through.
    click_client(w, 154 + 200, 8 + 12);
    x->key("a", {"Control_L"});
    paste("after");
    auto pressed = std::chrono::steady_clock::now();
    press_play(w);
    EXPECT_TRUE(kt::wait_until(
        [&] {
            for (auto& r : server->requests_to("/play.php"))
                if (r.target == "/play.php?str=after") return true;
            return false;
        },
        // The engine still works through the ten-megabyte address; on a
        // busy two-core machine that may take a minute or more.
        120s))
        << "(times from the last press)\n"
        << played(*server, pressed) << "screenshot: " << x->screenshot("hostile-input-after") << "\n"
        << app->stderr_text();
    EXPECT_TRUE(app->running());
}

// The colour of the window's own background, between the controls.
std::uint32_t face(ProgramTest& t, kt::WindowId w) {
    auto [sx, sy] = t.at(w, 2, 2);
    return t.x->pixel(sx, sy);
}

TEST_F(MainWindow, OnlyTheUncoveredPartOfThePageIsSeen) {
    start();
    server->route("/play.php",
                  "<!doctype html><html><body style='margin:0;background:#ff00ff;width:3000px;height:3000px'>"
                  "</body></html>");
    kt::WindowId w = launch();
    ASSERT_NE(w, 0u);
    press_play(w);
    ASSERT_TRUE(server->wait_requests_to("/play.php", 1));
    auto [ox, oy] = at(w, 0, 0);
    ASSERT_TRUE(kt::wait_until([&] { return x->pixel(ox + 400, oy + 300) == 0xFF00FF; }, 15s))
        << x->screenshot("page-not-shown");
    x->screenshot("page-shown");
    // The window comes up in the aero skin: its face is the skin's.
    std::uint32_t bg = face(*this, w);
    EXPECT_EQ(bg, aero_colour(kada::skin::Face));

    // The engine may still be painting parts of the page, and the part the
    // welcome balloon covered until the click: give it time to fill the
    // whole seen area before looking.
    const int seen_w = 871 - 18 + 1;
    std::vector<std::uint32_t> seen;
    // Drawn without accelerated compositing (no GPU here), a page that
    // scrolls gets a stray trace of WebKit's overlay scrollbar in its
    // top-left pixel: a slight shade of what is beneath, nothing of the
    // page lost. It is WebKit's own (a bare GtkFixed + WebKitWebView shows
    // it too, and not with GTK_OVERLAY_SCROLLING=0); that pixel is only
    // held to being the page's colour but for a shade.
    auto corner_ok = [](std::uint32_t p) { return (p & 0xFF00FFu) == 0xFF00FFu && ((p >> 8) & 0xFF) <= 0x40; };
    kt::wait_until(
        [&] {
            seen = x->pixels({ox + 18, oy + 40, seen_w, 527 - 40 + 1});
            return std::count(seen.begin() + 1, seen.end(), 0xFF00FFu) == static_cast<long>(seen.size() - 1);
        },
        15s);
    EXPECT_TRUE(corner_ok(seen.front())) << std::hex << seen.front();
    auto odd = std::find_if(seen.begin() + 1, seen.end(), [](std::uint32_t p) { return p != 0xFF00FFu; });
    EXPECT_TRUE(odd == seen.end()) << "at client (" << 18 + (odd - seen.begin()) % seen_w << ", "
                                   << 40 + (odd - seen.begin()) / seen_w << ") " << std::hex << *odd;
    auto right = x->pixels({ox + 872, oy + 40, 19, 520});
    EXPECT_EQ(std::count(right.begin(), right.end(), bg), static_cast<long>(right.size()));
    // The footer strip, except where the footer texts stand.
    auto bottom_left = x->pixels({ox + 18, oy + 528, 60, 32});
    EXPECT_EQ(std::count(bottom_left.begin(), bottom_left.end(), bg), static_cast<long>(bottom_left.size()));
    auto bottom_right = x->pixels({ox + 360, oy + 528, 512, 32});
    EXPECT_EQ(std::count(bottom_right.begin(), bottom_right.end(), bg), static_cast<long>(bottom_right.size()));
}

TEST_F(MainWindow, FooterAndLabelTextsAreDrawnInTheirColours) {
    kt::WindowId w = launch();
    ASSERT_NE(w, 0u);
    x->screenshot("main-window");
    // Glyph edges are blended with the background; the strokes' cores carry
    // the text colour.
    auto near = [](std::uint32_t px, std::uint32_t colour) {
        for (int shift : {16, 8, 0}) {
            int a = static_cast<int>((px >> shift) & 0xFF), b = static_cast<int>((colour >> shift) & 0xFF);
            if (std::abs(a - b) > 70) return false;
        }
        return true;
    };
    auto has = [&](kt::Rect r, std::uint32_t colour) {
        auto [ox, oy] = at(w, r.x, r.y);
        auto px = x->pixels({ox, oy, r.width, r.height});
        return std::count_if(px.begin(), px.end(), [&](std::uint32_t p) { return near(p, colour); }) > 5;
    };
    EXPECT_TRUE(has({80, 536, 88, 16}, 0xFF0000)) << "咔嗒网制作 in red";
    EXPECT_TRUE(has({176, 532, 96, 24}, 0x0000FF)) << "the site link in blue";
    EXPECT_TRUE(has({278, 532, 80, 24}, 0xFF0000)) << "官方微博 in red";
    // Left in the template's default black, it takes the skin's text colour.
    EXPECT_TRUE(has({40, 8, 104, 24}, aero_colour(kada::skin::Text))) << "视频播放地址 in the skin's text colour";
    EXPECT_FALSE(has({80, 536, 88, 16}, 0x0000FF));
}

TEST_F(MainWindow, TabAndShiftTabCycleBetweenTheBoxAndTheButton) {
    kt::WindowId w = launch();
    ASSERT_NE(w, 0u);
    x->key("Tab");  // box -> button
    x->key("space");
    ASSERT_TRUE(server->wait_requests_to("/play.php", 1));
    EXPECT_EQ(server->requests_to("/play.php")[0].target, "/play.php?str=");
    x->key("Tab");  // button -> box
    x->type_ascii("t");
    x->key("Tab", {"Shift_L"});  // box -> button
    x->key("space");
    ASSERT_TRUE(server->wait_requests_to("/play.php", 2));
    EXPECT_EQ(server->requests_to("/play.php")[1].target, "/play.php?str=t");
    x->key("Tab", {"Shift_L"});  // button -> box, wrapping
    x->key("End");
    x->type_ascii("u");
    x->key("Tab");
    x->key("space");
    ASSERT_TRUE(server->wait_requests_to("/play.php", 3));
    EXPECT_EQ(server->requests_to("/play.php")[2].target, "/play.php?str=tu");
}

TEST_F(MainWindow, EnterPressesNothingAndKeepsTheFocus) {
    kt::WindowId w = launch();
    ASSERT_NE(w, 0u);
    x->type_ascii("e");
    x->key("Return");
    x->type_ascii("f");  // still in the box
    x->key("Tab");
    x->key("Return");  // on the button: still nothing
    x->key("KP_Enter");
    // A load started by mistake may be cut short by the next one before it
    // reaches the network, so the space's request is no barrier: a moment
    // for a mistaken one to show.
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(server->requests_to("/play.php").empty());
    x->key("space");
    ASSERT_TRUE(server->wait_requests_to("/play.php", 1));
    EXPECT_EQ(server->requests_to("/play.php")[0].target, "/play.php?str=ef");
    x->key("F1");
    EXPECT_TRUE(app->running());
}

TEST_F(MainWindow, ThePageGetsKeysFirstAndEscapeItLeavesAloneStillCloses) {
    start();
    // A page that takes the focus and swallows Tab: typing goes to the page,
    // not to the box, while the page has the focus.
    server->route("/play.php",
                  "<!doctype html><html><body style='margin:0'>"
                  "<input id=i style='width:400px' autofocus onkeydown=\"if(event.key=='Tab')event.preventDefault()\">"
                  "<script>document.getElementById('i').addEventListener('input',e=>{"
                  "fetch('/typed?'+encodeURIComponent(e.target.value))});"
                  "document.getElementById('i').addEventListener('mousedown',()=>fetch('/pressed'));"
                  "fetch('/loaded')</script></body></html>");
    kt::WindowId w = launch();
    ASSERT_NE(w, 0u);
    press_play(w);
    ASSERT_TRUE(server->wait_requests_to("/loaded", 1)) << x->screenshot("page-keys-loaded");
    click_client(w, 18 + 100, 40 + 10);  // into the page's input
    // The page has the press, so the box has handed the focus to the page.
    ASSERT_TRUE(server->wait_requests_to("/pressed", 1)) << x->screenshot("page-keys-pressed");
    x->type_ascii("k");
    ASSERT_TRUE(server->wait_requests_to("/typed?k", 1)) << x->screenshot("page-keys");
    x->key("Tab");  // the page keeps it
    x->type_ascii("m");
    ASSERT_TRUE(server->wait_requests_to("/typed?km", 1));
    x->key("Escape");  // the page leaves Esc alone: the window closes
    auto code = app->wait_exit(15s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
}

}  // namespace
