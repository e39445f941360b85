// The service's pages, as the program shows them, draw their Chinese and
// their Latin text in one sans face: a line that mixes them must not read
// as a serif Ming face beside a sans Latin one.
#include <algorithm>
#include <cstdlib>

#include "gui/fixture.h"

// After gtest: Xlib's macros (None, Bool) would break its headers.
#include <X11/Xlib.h>

namespace {

using namespace std::chrono_literals;

// A link whose page mixes Chinese and Latin text in its heading and
// details, and whose page is the same on every request (no token, no
// video).
const std::string kLink = "ed2k://|file|周杰伦 Jay Chou - 晴天 Sunny Day (Live 2004).mkv|734003200|"
                          "0123456789ABCDEF0123456789ABCDEF|/";

// The link as a browser's address escapes it in a query: controls, space,
// quotes, '#', '<', '>' and every byte of a non-ASCII character.
std::string as_sent(const std::string& link) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : link) {
        if (c <= 0x20 || c >= 0x7F || c == '"' || c == '#' || c == '\'' || c == '<' || c == '>') {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Whether a pop-up window (the welcome balloon) is shown over `r`. The
// toolkit keeps small ones of its own mapped off the screen.
bool pop_up_over(Display* dpy, const kt::Rect& r) {
    ::Window root = DefaultRootWindow(dpy), parent, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(dpy, root, &root, &parent, &children, &count)) return false;
    bool shown = false;
    for (unsigned int i = 0; i < count && !shown; ++i) {
        XWindowAttributes a;
        if (XGetWindowAttributes(dpy, children[i], &a) && a.map_state == IsViewable && a.override_redirect)
            shown = a.x < r.x + r.width && a.x + a.width > r.x && a.y < r.y + r.height && a.y + a.height > r.y;
    }
    if (children) XFree(children);
    return shown;
}

class PageFont : public ProgramTest {
public:
    // The program's page area once the page for kLink is drawn and still:
    // the same picture twice, half a second apart, with no pop-up over it.
    std::vector<std::uint32_t> shown_page(const std::string& shot) {
        kt::WindowId w = launch();
        EXPECT_NE(w, 0u);
        if (!w) return {};
        click_client(w, 154 + 200, 8 + 12);
        paste(kLink);
        press_play(w);
        auto [ox, oy] = at(w, 0, 0);
        const kt::Rect page{ox + 18, oy + 40, 854, 488};
        std::vector<std::uint32_t> last, now;
        bool still = kt::wait_until(
            [&] {
                now = x->pixels(page);
                bool dark_text = std::count_if(now.begin(), now.end(), [](std::uint32_t p) {
                                     return ((p >> 16) & 0xFF) < 0x60 && ((p >> 8) & 0xFF) < 0x60 && (p & 0xFF) < 0x60;
                                 }) > 500;
                bool same = dark_text && now == last && !pop_up_over(x->dpy(), page);
                last = now;
                if (!same) std::this_thread::sleep_for(500ms);
                return same;
            },
            40s);
        x->screenshot(shot);
        EXPECT_TRUE(still) << "the page never settled: " << x->screenshot(shot + "-unsettled");
        app.reset();
        return now;
    }

    // The page for kLink served by the test in place of the service, with
    // the body's face set to `family`; what the program shows of it.
    std::vector<std::uint32_t> page_in(const std::string& html, const std::string& family, const std::string& shot) {
        std::string page = html;
        auto head_end = page.find("</head>");
        EXPECT_NE(head_end, std::string::npos);
        if (head_end == std::string::npos) return {};
        page.insert(head_end, "<style>body{font-family:" + family + "!important}</style>");
        server->route("/play.php", page);
        return shown_page(shot);
    }
};

// The service's own page against the same page with one face forced for
// the whole body: pixel for pixel the same. The same page in a serif Ming
// face for everything, or in the machine's default sans, looks different:
// the comparison sees a wrong face for either script.
TEST_F(PageFont, ChineseAndLatinTextOfAPageComeFromOneSansFace) {
    x = std::make_unique<kt::XSession>();
    kt::TempDir log;
    auto service = std::make_unique<kt::Process>(
        nullptr, KT_SERVICE_PROGRAM,
        std::vector<std::string>{"--listen", "127.0.0.1:" + std::to_string(kt::play_service_port()), "--log",
                                 log.file("requests.log")});
    ASSERT_TRUE(kt::wait_until([&] { return service->stdout_text().find("listening on") != std::string::npos; }))
        << service->stderr_text();
    // The page exactly as the program's request gets it.
    const std::string target = "/play.php?str=" + as_sent(kLink);
    const std::string answer = kt::fetch_from_play_port(target);
    ASSERT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer.substr(0, 300);
    const std::string html = answer.substr(answer.find("\r\n\r\n") + 4);
    ASSERT_NE(html.find("晴天"), std::string::npos) << html;
    const auto own = shown_page("page-font-service");
    ASSERT_FALSE(own.empty());
    // The program asked for the very page the test read: the log holds the
    // test's request and the program's.
    const std::string requests = kt::read_file(log.file("requests.log"));
    const std::size_t first = requests.find("GET " + target + " ");
    ASSERT_NE(first, std::string::npos) << requests;
    ASSERT_NE(requests.find("GET " + target + " ", first + 1), std::string::npos) << requests;
    service.reset();

    server = std::make_unique<kt::RecordingServer>(kt::play_service_port());
    const auto one_face = page_in(html, "\"WenQuanYi Micro Hei\"", "page-font-one-face");
    ASSERT_EQ(one_face.size(), own.size());
    // Pixels that differ by more than the engine's own rounding: the same
    // glyphs drawn twice may blend a level apart (one tile's text came out
    // 1 off in each channel on a loaded machine), while another face moves
    // whole strokes.
    auto differing = [&](const std::vector<std::uint32_t>& other) {
        auto apart = [](std::uint32_t a, std::uint32_t b) {
            for (int shift : {0, 8, 16})
                if (std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)) > 8) return true;
            return false;
        };
        std::size_t n = 0;
        for (std::size_t i = 0; i < own.size() && i < other.size(); ++i) n += apart(own[i], other[i]);
        return n;
    };
    EXPECT_EQ(differing(one_face), 0u) << "the service's page draws some text in another face";

    // The comparison's own check: a wrong face for the Chinese text, and a
    // wrong one for the Latin text, each show.
    EXPECT_GT(differing(page_in(html, "\"AR PL UMing CN\"", "page-font-ming")), 500u);
    EXPECT_GT(differing(page_in(html, "\"DejaVu Sans\"", "page-font-dejavu")), 500u);
}

}  // namespace
