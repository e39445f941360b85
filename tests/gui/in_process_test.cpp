// The main window built inside the test process, so that what the program
// hands to the browser engine can be read back exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include <webkit2/webkit2.h>

#include <filesystem>

#include "gui/skin_colours.h"
#include "gui/in_process.h"
#include "ui/browser_box/long_address.h"
#include "harness/harness.h"
#include "platform/fonts.h"
#include "ui/balloon/balloon_tip_box.h"
#include "ui/balloon/event_hook.h"
#include "skin/binding.h"
#include "skin/catalogue.h"
#include "ui/control_style.h"
#include "ui/window/balloon_command.h"
#include "ui/window/handlers.h"
#include "ui/input_box/line_edit.h"
#include "ui/window/texts.h"
#include "ui/window/window.h"

namespace {

using namespace std::chrono_literals;

// Each test gets a fresh main window built from the parsed templates, plus its edit box and
// browser box found by their template names; the display and GTK itself come once per suite from
// InProcessDisplay.
class InProcess : public InProcessDisplay {
protected:
    void SetUp() override {
        // gtk_ok is set once by the suite setup; if GTK could not open the display, every test
        // stops here instead of failing later inside widget calls.
        ASSERT_TRUE(gtk_ok);
        auto set = kada::parse_templates(kada::kWindowTemplateData);
        ASSERT_TRUE(set);
        templates = std::move(*set);
        // The handlers get a getter lambda, not a pointer, because window is still null while
        // create runs; the lambda reads the member each time it is called, so a handler fired
        // after create returns sees the built window.
        window = kada::Window::create(*templates.find(kada::kMainWindowNumber), kada::main_window_handlers({[this] { return window.get(); }}));
        ASSERT_TRUE(window);
        box = window->control_as<kada::EditBox>("编辑框1");
        viewer = window->control_as<kada::HtmlViewer>("超文本浏览框1");
        // Both lookups are checked together, so no test body runs with a null box or viewer.
        ASSERT_TRUE(box && viewer);
    }
    void TearDown() override {
        // The window goes first, then the loop is turned for 50 ms so its destruction and any
        // queued events are handled before the next test builds a window on the same shared
        // display.
        window.reset();
        spin(std::chrono::milliseconds(50));
    }

    kada::TemplateSet templates;
    // Owns the window; box and viewer point into it and dangle once it is reset, so a test that
    // resets it early must not touch them afterwards.
    std::unique_ptr<kada::Window> window;
    kada::EditBox* box = nullptr;
    kada::HtmlViewer* viewer = nullptr;
};

TEST_F(InProcess, TheBrowserBoxStartsAtTheWelcomePageWithItsStoredSettings) {
    // The stored text size level 2 must map to zoom 1.0 with text-only zoom; level 2 is the middle
    // of the five levels 0 to 4 checked in TextSizeLevelsAreClampedToFiveSteps.
    EXPECT_EQ(viewer->address(), kada::welcome_page_address());
    EXPECT_EQ(viewer->text_size(), 2);
    EXPECT_FALSE(viewer->offline());
    EXPECT_FALSE(viewer->silent());
    auto* view = WEBKIT_WEB_VIEW(viewer->widget());
    EXPECT_DOUBLE_EQ(webkit_web_view_get_zoom_level(view), 1.0);
    EXPECT_TRUE(webkit_settings_get_zoom_text_only(webkit_web_view_get_settings(view)));
    EXPECT_STREQ(webkit_web_view_get_uri(view), kada::welcome_page_address().c_str());
    EXPECT_EQ(box->text(), "");
}

TEST_F(InProcess, ThePlayAddressHandedToTheEngineIsPrefixAndContentExactly) {
    // Empty text, surrounding spaces, query characters, ed2k pipes and spaces, a magnet with a
    // colon, non-ASCII host and path, control bytes and 100000 bytes: each must reach the viewer
    // untrimmed and unescaped after the prefix.
    const std::string contents[] = {
        "", " http://example.com/a.mp4 ", "http://example.com/v?a=1&b=2",
        "ed2k://|file|a b.avi|1|0123456789ABCDEF0123456789ABCDEF|/", "magnet:?xt=urn:btih:ab&dn=x:y",
        "thunder://QUFodHRwOi8vYS9iWlo=", "hello", "http://例子.com/视频.mp4", "\x01\x02\t\x1b",
        std::string(100000, 'z'),
    };
    for (const auto& c : contents) {
        box->set_text(c);
        kada::request_playback(*window);
        // The box keeps its content: requesting playback must not rewrite what was typed.
        EXPECT_EQ(box->text().size(), c.size());
        // EXPECT_TRUE on == instead of EXPECT_EQ keeps a failure from printing the 100000-byte
        // string; only its size is reported.
        EXPECT_TRUE(viewer->address() == kada::play_page_prefix() + c) << "content of " << c.size() << " bytes";
        // Whatever the content, the engine was handed some URI.
        EXPECT_NE(webkit_web_view_get_uri(WEBKIT_WEB_VIEW(viewer->widget())), nullptr);
    }
    // '#' goes as %23 and so reaches the engine's query, not its fragment.
    box->set_text("ed2k://|file|Part#2.avi|1|0123456789ABCDEF0123456789ABCDEF|/");
    kada::request_playback(*window);
    // Only '#' is escaped, while the pipes stay literal: "Part#2" becomes "Part%232".
    EXPECT_EQ(viewer->address(), kada::play_page_prefix() + "ed2k://|file|Part%232.avi|1|0123456789ABCDEF0123456789ABCDEF|/");
    // The engine's URI must match the viewer's address byte for byte.
    EXPECT_STREQ(webkit_web_view_get_uri(WEBKIT_WEB_VIEW(viewer->widget())), viewer->address().c_str());
}

TEST_F(InProcess, TheInputBoxHoldsTextOfAnyLengthAndEditsIt) {
    // 3u << 20 is 3145728 bytes of 'q'; the two added characters take three UTF-8 bytes each, so
    // set_text must carry 3145734 bytes intact.
    std::string big(3u << 20, 'q');
    big += "链接";
    box->set_text(big);
    EXPECT_EQ(box->text(), big);
    GtkEditable* e = GTK_EDITABLE(box->widget());
    // GtkEditable positions count characters, not bytes: this removes the first three q's.
    gtk_editable_delete_text(e, 0, 3);
    gint pos = 1;
    // Inserting at character 1 gives "q" + "中x" + the remaining q's; big.substr(4) drops the three
    // deleted q's and the one kept in front.
    gtk_editable_insert_text(e, "中x", -1, &pos);
    EXPECT_EQ(box->text(), "q中x" + big.substr(4));
    // An end position of -1 deletes to the end of the text.
    gtk_editable_delete_text(e, 0, -1);
    EXPECT_EQ(box->text(), "");
    // The program's own size helper must agree with the widget that nothing is left.
    EXPECT_EQ(kada::line_edit_text_size(box->widget()), 0u);
}

TEST_F(InProcess, ThePlayButtonCaptionUsesTheTemplateFont) {
    GtkWidget* button = window->control("按钮1")->widget();
    GtkWidget* label = gtk_bin_get_child(GTK_BIN(button));
    ASSERT_TRUE(GTK_IS_LABEL(label));
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(label)), "云 点 播");
    PangoFontDescription* desc = nullptr;
    // The font comes back as a newly allocated PangoFontDescription; it is freed below once all
    // its fields have been read.
    gtk_style_context_get(gtk_widget_get_style_context(label), gtk_widget_get_state_flags(label), "font", &desc,
                          nullptr);
    ASSERT_NE(desc, nullptr);
    EXPECT_STREQ(pango_font_description_get_family(desc), "宋体");
    // GTK keeps CSS sizes in points: 19 px at the usual 96 dots per inch.
    double size = double(pango_font_description_get_size(desc)) / PANGO_SCALE;
    // A size that is not absolute is in points: 14.25 pt * 96 / 72 = 19 px.
    if (!pango_font_description_get_size_is_absolute(desc)) size = size * 96.0 / 72.0;
    EXPECT_NEAR(size, 19.0, 0.01);
    EXPECT_EQ(pango_font_description_get_weight(desc), PANGO_WEIGHT_NORMAL);
    pango_font_description_free(desc);
    // The button cannot become the window's default widget.
    EXPECT_FALSE(gtk_widget_get_can_default(button));
}

TEST_F(InProcess, TextSizeLevelsAreClampedToFiveSteps) {
    auto* view = WEBKIT_WEB_VIEW(viewer->widget());
    double last = 0;
    // Levels 0 to 4 must give strictly rising zoom; last starts at 0, so level 0 must also have a
    // zoom above zero.
    for (int level = 0; level <= 4; ++level) {
        viewer->set_text_size(level);
        double z = webkit_web_view_get_zoom_level(view);
        EXPECT_GT(z, last) << level;
        last = z;
    }
    // Out-of-range levels are clamped, not rejected: 9 becomes 4 and -3 becomes 0.
    viewer->set_text_size(9);
    EXPECT_EQ(viewer->text_size(), 4);
    viewer->set_text_size(-3);
    EXPECT_EQ(viewer->text_size(), 0);
}

TEST_F(InProcess, OfflineFetchesNothingFromTheNetwork) {
    kt::RecordingServer server(0);
    // The address uses the port the server reports, so nothing depends on the value passed to its
    // constructor.
    std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    viewer->set_offline(true);
    viewer->set_address(base + "/offline");
    // Offline is checked by absence: 1.5 s of turning the loop with no request recorded.
    spin(1500ms);
    EXPECT_TRUE(server.requests_to("/offline").empty());
    viewer->set_offline(false);
    // The same server must then see the online request within 15 s, which shows it was reachable
    // and that the silence above came from offline mode.
    viewer->set_address(base + "/online");
    bool got = false;
    auto end = std::chrono::steady_clock::now() + 15s;
    while (!got && std::chrono::steady_clock::now() < end) {
        spin(50ms);
        got = !server.requests_to("/online").empty();
    }
    EXPECT_TRUE(got);
}

// The engine never sees an address longer than it can load; the box says
// why nothing loads instead.
TEST_F(InProcess, AnAddressTooLongForTheEngineGetsTheProgramsOwnPage) {
    kt::RecordingServer server(0);
    auto* view = WEBKIT_WEB_VIEW(viewer->widget());
    std::string at_limit = server.base() + "/long?";
    // Pads with 'a' up to exactly kLongestAddress bytes, the longest address the engine is still
    // given.
    at_limit.resize(kada::kLongestAddress, 'a');
    // A temporary copy is passed so at_limit stays intact for the comparison below.
    viewer->set_address(std::string(at_limit));
    EXPECT_EQ(std::string(webkit_web_view_get_uri(view)), at_limit) << "the engine was not given it";
    std::string over = at_limit + "a";
    viewer->set_address(std::string(over));
    // One byte over, the viewer still reports the full address even though the engine does not get
    // it.
    EXPECT_EQ(viewer->address().size(), over.size());
    auto title = [&] {
        const char* t = webkit_web_view_get_title(view);
        return std::string(t ? t : "");
    };
    // Waits up to 20 s for the program's page to take its title; the engine shows that page under
    // about:blank, as checked below.
    for (auto end = std::chrono::steady_clock::now() + 20s; title() != "链接太长" && std::chrono::steady_clock::now() < end;)
        spin(50ms);
    EXPECT_EQ(title(), "链接太长");
    EXPECT_EQ(std::string(webkit_web_view_get_uri(view)), "about:blank");
}

// The engine's context menu on a link and on an image keeps what works
// there and offers no download, which the box would refuse.
TEST_F(InProcess, TheContextMenuOffersNoDownloadTheBoxWouldRefuse) {
    kt::RecordingServer server(0);
    // The page has no margin and stacks a 100 px link, a 100 px image and a 100 px paragraph, so
    // page heights 50, 150 and 250 land in the middle of each.
    server.route("/menu",
                 "<!doctype html><body style='margin:0'>"
                 "<a href='/file.zip' style='display:block;height:100px;font-size:60px'>a link</a>"
                 "<img style='display:block;width:200px;height:100px' src='data:image/png;base64,"
                 "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg=='>"
                 "<p style='height:100px;margin:0;font-size:40px'>text</p></body>");
    auto* view = WEBKIT_WEB_VIEW(viewer->widget());
    viewer->set_address(server.base() + "/menu");
    window->show_controls();
    // Real clicks need the window shown and the view mapped on screen.
    window->show();
    auto loaded = [&] {
        return gtk_widget_get_mapped(GTK_WIDGET(view)) && !webkit_web_view_is_loading(view) &&
               webkit_web_view_get_estimated_load_progress(view) == 1.0;
    };
    for (auto end = std::chrono::steady_clock::now() + 20s; !loaded() && std::chrono::steady_clock::now() < end;)
        spin(50ms);
    ASSERT_TRUE(loaded()) << gtk_widget_get_mapped(GTK_WIDGET(view)) << webkit_web_view_is_loading(view) << " "
                          << webkit_web_view_get_estimated_load_progress(view) << " " << webkit_web_view_get_uri(view);
    // A short extra spin lets layout settle after the load finishes.
    spin(300ms);

    // Each menu the engine would show, as its items' actions, and none shown.
    using Menu = std::vector<WebKitContextMenuAction>;
    std::vector<Menu> menus;
    // The handler records each menu's items as stock actions, with separators as NO_ACTION, and
    // returns TRUE so the engine shows nothing; &menus outlives the connection, which is cut
    // below.
    gulong id = g_signal_connect(
        view, "context-menu",
        G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer out) -> gboolean {
            Menu m;
            for (GList* i = webkit_context_menu_get_items(menu); i; i = i->next) {
                auto* item = static_cast<WebKitContextMenuItem*>(i->data);
                m.push_back(webkit_context_menu_item_is_separator(item) ? WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION
                                                                        : webkit_context_menu_item_get_stock_action(item));
            }
            static_cast<std::vector<Menu>*>(out)->push_back(m);
            return TRUE;
        }),
        &menus);
    // Maps view point (40, page_y) into the toplevel, adds the toplevel's screen origin,
    // right-clicks there through the X session and waits up to 10 s for a new menu; on a timeout
    // it returns an empty menu, so the has checks fail.
    auto menu_at = [&](int page_y) {
        int wx = 0, wy = 0, ox = 0, oy = 0;
        GtkWidget* top = GTK_WIDGET(window->gtk_window());
        gtk_widget_translate_coordinates(GTK_WIDGET(view), top, 40, page_y, &wx, &wy);
        gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
        std::size_t before = menus.size();
        x->click(ox + wx, oy + wy, 3);
        for (auto end = std::chrono::steady_clock::now() + 10s;
             menus.size() == before && std::chrono::steady_clock::now() < end;)
            spin(20ms);
        return menus.size() > before ? menus.back() : Menu{};
    };
    auto has = [](const Menu& m, WebKitContextMenuAction a) { return std::find(m.begin(), m.end(), a) != m.end(); };
    // A menu is untidy if a separator comes first, last or right after another separator; {copy,
    // separator, separator, reload} fails, and for i == 0 the short-circuit keeps m[i - 1] from
    // being read.
    auto tidy = [](const Menu& m) {
        for (std::size_t i = 0; i < m.size(); ++i)
            if (m[i] == WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION &&
                (i == 0 || i + 1 == m.size() || m[i - 1] == WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION))
                return false;
        return true;
    };

    Menu link = menu_at(50);
    EXPECT_TRUE(has(link, WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD)) << link.size() << " items";
    EXPECT_TRUE(has(link, WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW));
    EXPECT_FALSE(has(link, WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK));
    EXPECT_TRUE(tidy(link));
    Menu image = menu_at(150);
    EXPECT_TRUE(has(image, WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD)) << image.size() << " items";
    EXPECT_FALSE(has(image, WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK));
    EXPECT_TRUE(tidy(image));
    Menu page = menu_at(250);
    EXPECT_TRUE(has(page, WEBKIT_CONTEXT_MENU_ACTION_RELOAD)) << page.size() << " items";
    EXPECT_TRUE(tidy(page));
    g_signal_handler_disconnect(view, id);
    // Right-clicking the link must not have requested the file it points to.
    EXPECT_TRUE(server.requests_to("/file.zip").empty());
}

// ---- the balloon tip box ----------------------------------------------------

constexpr std::uint32_t kTipBox = 0x16010025;

TEST_F(InProcess, TheBalloonComesOnlyFromItsOwnBoxAndNotForAnEmptyText) {
    auto* tip = window->control_as<kada::BalloonTipBox>("气球提示框1");
    ASSERT_NE(tip, nullptr);
    // The tip box takes no place in the layout, so it has no widget.
    EXPECT_EQ(tip->widget(), nullptr) << "no place in the layout";
    EXPECT_TRUE(kada::event_hook_installed());
    const std::uint32_t main = kada::kMainWindowNumber;
    // A null window, the wrong window number, the wrong control number and another control's
    // number are each refused; only the exact window and tip box pair is accepted.
    EXPECT_FALSE(kada::pop_up_balloon(nullptr, main, kTipBox, 250, 140, "x", -1));
    EXPECT_FALSE(kada::pop_up_balloon(window.get(), main + 1, kTipBox, 250, 140, "x", -1));
    EXPECT_FALSE(kada::pop_up_balloon(window.get(), main, kTipBox + 1, 250, 140, "x", -1));
    EXPECT_FALSE(kada::pop_up_balloon(window.get(), main, 0x16010004, 250, 140, "x", -1)) << "the input box";
    // The pop-up is decided and shown within the call: nothing to wait for.
    EXPECT_FALSE(tip->shown());

    // Empty text is accepted, but no balloon is shown for it.
    EXPECT_TRUE(kada::pop_up_balloon(window.get(), main, kTipBox, 250, 140, "", -1));
    EXPECT_FALSE(tip->shown());
    EXPECT_FALSE(gtk_widget_get_visible(tip->balloon_window()));

    // An icon the box has no image for: the text alone.
    EXPECT_TRUE(kada::pop_up_balloon(window.get(), main, kTipBox, 250, 140, kada::kWelcomeText, 3));
    EXPECT_TRUE(tip->shown());
    GtkWidget* b = tip->balloon_window();
    // Mapping and size come back from the X server asynchronously, so the test waits; a width
    // above 1 rules out a size not yet allocated.
    EXPECT_TRUE(wait_for([&] { return gtk_widget_get_mapped(b) && gtk_widget_get_allocated_width(b) > 1; }));
    // The balloon never takes focus away from the main window, whether on map or later.
    EXPECT_FALSE(gtk_window_get_accept_focus(GTK_WINDOW(b)));
    EXPECT_FALSE(gtk_window_get_focus_on_map(GTK_WINDOW(b)));
    const auto& p = tip->placement();
    // The tip's point, as an offset inside the balloon window, lands exactly on the requested 250,
    // 140.
    EXPECT_EQ(p.window.left + p.tip.x, 250);
    EXPECT_EQ(p.window.top + p.tip.y, 140);
    int wx = 0, wy = 0;
    // The balloon's real origin on screen must match the computed placement.
    gdk_window_get_origin(gtk_widget_get_window(b), &wx, &wy);
    EXPECT_EQ(wx, p.window.left);
    EXPECT_EQ(wy, p.window.top);
    EXPECT_EQ(gtk_widget_get_allocated_width(b), p.window.width);
    EXPECT_EQ(gtk_widget_get_allocated_height(b), p.window.height);
    // Three lines of 9 pt text, the widest a little over twenty characters.
    EXPECT_GT(p.body.height, 24 + 3 * 10);
    EXPECT_LT(p.body.height, 24 + 3 * 20);
    EXPECT_GT(p.body.width, 200);
    EXPECT_LT(p.body.width, 420);
}

TEST_F(InProcess, MovementAndReleasesLeaveTheBalloonAKeyHidesItAndTheHookGoesWithTheBox) {
    auto* tip = window->control_as<kada::BalloonTipBox>("气球提示框1");
    ASSERT_NE(tip, nullptr);
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window->gtk_window()));
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    auto put = [&](GdkEventType type) {
        GdkEvent* e = gdk_event_new(type);
        // The window is given its own reference because gdk_event_free drops the event's reference
        // to it.
        e->any.window = GDK_WINDOW(g_object_ref(gw));
        e->any.send_event = TRUE;
        if (type == GDK_KEY_PRESS) {
            e->key.keyval = GDK_KEY_Shift_L;
            gdk_event_set_device(e, gdk_seat_get_keyboard(seat));
        } else {
            gdk_event_set_device(e, gdk_seat_get_pointer(seat));
        }
        gdk_event_put(e);
        gdk_event_free(e);
        // The event is in GDK's own queue: handled once the queue is empty.
        while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    };
    // Tab and CRLF in the text; nullopt leaves the auto-close switch out.
    tip->pop_up(250, 140, "one\ttwo\r\nthree", -1, std::nullopt);
    ASSERT_TRUE(tip->shown());
    put(GDK_MOTION_NOTIFY);
    put(GDK_BUTTON_RELEASE);
    put(GDK_ENTER_NOTIFY);
    // Motion, a button release and pointer entry all leave the balloon up.
    EXPECT_TRUE(tip->shown());
    // A single Shift press is enough to hide it.
    put(GDK_KEY_PRESS);
    EXPECT_FALSE(tip->shown());
    EXPECT_FALSE(gtk_widget_get_visible(tip->balloon_window()));

    EXPECT_TRUE(kada::event_hook_installed());
    // Destroying the window takes the hook with it; TearDown's later reset then has nothing to do.
    window.reset();
    EXPECT_FALSE(kada::event_hook_installed());
}

// Whether the balloon is shown when timeouts of the main loop fire, added
// right after the pop-up: one at a millisecond before the delay, ahead of
// the balloon's own timer whatever the loop's lateness (higher priority),
// and one at the delay, behind it (lower priority). The order of events, not
// the clock, decides, so a busy machine changes nothing.
struct AroundTheDelay {
    bool before = false, after = false;
};

// Turns the main loop, blocking, until both probe timeouts have fired.
AroundTheDelay shown_around(kada::BalloonTipBox* tip, guint delay_ms) {
    struct Probe {
        kada::BalloonTipBox* tip;
        bool shown = false, fired = false;
    } before{tip}, after{tip};
    auto look = +[](gpointer p) -> gboolean {
        auto* probe = static_cast<Probe*>(p);
        probe->shown = probe->tip->shown();
        probe->fired = true;
        // Each probe fires only once.
        return G_SOURCE_REMOVE;
    };
    // delay_ms must be at least 1: with 3000 the probes fire at 2999 ms and 3000 ms.
    g_timeout_add_full(G_PRIORITY_HIGH, delay_ms - 1, look, &before, nullptr);
    g_timeout_add_full(G_PRIORITY_LOW, delay_ms, look, &after, nullptr);
    while (!before.fired || !after.fired) gtk_main_iteration_do(TRUE);
    return {before.shown, after.shown};
}

TEST_F(InProcess, WithTheAutoCloseSwitchTheBalloonGoesAfterItsDelay) {
    auto* tip = window->control_as<kada::BalloonTipBox>("气球提示框1");
    ASSERT_NE(tip, nullptr);
    const int delay = tip->style().autoclose_delay;
    // The check depends on this template's 3000 ms delay.
    ASSERT_EQ(delay, 3000);
    // true switches auto-close on for this pop-up.
    tip->pop_up(250, 140, "bye", -1, true);
    AroundTheDelay on = shown_around(tip, static_cast<guint>(delay));
    EXPECT_TRUE(on.before) << "closed before its delay";
    EXPECT_FALSE(on.after) << "still shown after its delay";
    // Switched off, or left out: it stays.
    for (std::optional<bool> off : {std::optional<bool>(false), std::optional<bool>()}) {
        // Each pass pops up again, first with auto-close false and then with it left out; both
        // must still be shown after the delay.
        tip->pop_up(250, 140, "stay", -1, off);
        AroundTheDelay stays = shown_around(tip, static_cast<guint>(delay));
        EXPECT_TRUE(stays.before && stays.after) << (off ? "switched off" : "left out");
    }
}

// The engine itself, loaded through the program's binding.
TEST_F(InProcess, TheEngineTakesEveryOneOfTheSkinsThatTheProgramCarries) {
    kt::TempDir dir;
    int reports = 0;
    // The report callback captures nothing, so it reaches the counter through this static pointer.
    static int* seen = nullptr;
    seen = &reports;
    kada::skin::EngineBinding engine([](std::string_view, std::string_view) { ++*seen; }, {KT_ENGINE});
    // Every skin from 1 to kSkinCount is written to a file and attached; attach_ex must return 0
    // for each.
    for (std::int32_t n = 1; n <= kada::skin::kSkinCount; ++n) {
        std::string path = kada::skin::skin_file_path(dir.path(), n);
        auto p = kada::payloads::skin(n);
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(p.data()), static_cast<std::streamsize>(p.size()));
        EXPECT_EQ(engine.attach_ex(path.c_str(), ""), 0) << kada::skin::skin_name(n);
        // A short spin lets the new style reach the window before its colour is read.
        spin(10ms);
        GdkRGBA face = kada::face_colour(GTK_WIDGET(window->gtk_window()));
        // Each channel is scaled to 0..255 and rounded, then packed as 0xRRGGBB: red 1.0, green
        // 0.5, blue 0 gives 0xFF8000.
        std::uint32_t rgb = (std::uint32_t(face.red * 255 + 0.5) << 16) | (std::uint32_t(face.green * 255 + 0.5) << 8) |
                            std::uint32_t(face.blue * 255 + 0.5);
        EXPECT_EQ(rgb, skin_colour(n, kada::skin::Face)) << kada::skin::skin_name(n);
    }
    // No skin may cause the engine to send any report.
    EXPECT_EQ(reports, 0);
    engine.unload();
}

// The creation-complete handler with the real loader and binding: aero is
// written and applied before anything is shown.
TEST_F(InProcess, TheCreationCompleteHandlerSkinsTheWindowInAero) {
    kt::TempDir dir;
    kada::skin::EngineBinding engine(nullptr, {KT_ENGINE});
    // The loader gets the engine, the skin payloads and the directory with a trailing slash.
    kada::skin::SkinLoader loader(engine, kada::payloads::skin, [&] { return dir.path() + "/"; });
    std::unique_ptr<kada::Window> skinned;
    // The getter lambda reads skinned when called, as in SetUp, because the pointer is still null
    // during create.
    skinned = kada::Window::create(*templates.find(kada::kMainWindowNumber),
                                   kada::main_window_handlers({[&] { return skinned.get(); }, &loader}));
    ASSERT_TRUE(skinned);
    GdkRGBA before = kada::face_colour(GTK_WIDGET(skinned->gtk_window()));
    // The creation-complete event is fired by its template name.
    skinned->fire("创建完毕");
    EXPECT_TRUE(engine.loaded());
    EXPECT_TRUE(std::filesystem::exists(dir.file("aero.she")));
    GdkRGBA after = kada::face_colour(GTK_WIDGET(skinned->gtk_window()));
    std::uint32_t rgb = (std::uint32_t(after.red * 255 + 0.5) << 16) | (std::uint32_t(after.green * 255 + 0.5) << 8) |
                        std::uint32_t(after.blue * 255 + 0.5);
    EXPECT_EQ(rgb, aero_colour(kada::skin::Face));
    // The face colour must differ from its colour before the skin was applied.
    EXPECT_FALSE(gdk_rgba_equal(&before, &after));
    // The skinned window is destroyed before the engine is unloaded.
    skinned.reset();
    engine.unload();
}

}  // namespace
