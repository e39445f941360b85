// The real program as a screen reader sees it: its accessibility tree read
// over AT-SPI from this process, on a session bus of the test's own.
#include "gui/fixture.h"
#include "harness/a11y.h"
#include "harness/desktop.h"
#include "ui/balloon/balloon_markup.h"
#include "ui/window/texts.h"

namespace {

using namespace std::chrono_literals;

// Fixture for reading the running program through AT-SPI: launch_read fills bus, w and root, and
// the helpers below all search or act from root, so each test calls launch_read before anything
// else.
class ScreenReader : public ProgramTest {
protected:
    // std::map::merge moves over only keys the caller's env lacks, so a variable the test passes
    // in wins over the one the accessibility session supplies.
    void launch_read(std::map<std::string, std::string> env = {}) {
        bus = kt::A11ySession::get();
        ASSERT_NE(bus, nullptr) << "no session bus or AT-SPI client";
        env.merge(bus->program_env());
        w = launch(kt::program_path(), {}, {}, env);
        ASSERT_NE(w, 0u);
        // The program is matched to its accessibility root by process id; if it never registers,
        // its standard error is shown to explain why.
        root = bus->wait_app(app->pid());
        ASSERT_TRUE(root) << "the program never registered on the accessibility bus\n" << app->stderr_text();
    }

    // Polls until exactly one node of the role exists; with none or with two, n stays null until
    // wait_until gives up, the failure is recorded without stopping the test, and the null node is
    // returned for the caller to assert on.
    kt::Node one(AtspiRole role) {
        kt::Node n;
        kt::wait_until([&] {
            auto all = kt::find_role(root, role);
            if (all.size() == 1) n = all[0];
            return n != nullptr;
        });
        EXPECT_TRUE(n) << "no single " << kt::role_name(role) << " in\n" << kt::dump(root);
        return n;
    }

    std::string text_of(const kt::Node& n, int from = 0, int to = -1) {
        // In AT-SPI an end offset of -1 means the end of the text, so the defaults read the whole
        // text; a null reply becomes the empty string.
        g_autofree gchar* s = atspi_text_get_text(ATSPI_TEXT(n.get()), from, to, nullptr);
        return s ? s : "";
    }
    int caret_of(const kt::Node& n) { return atspi_text_get_caret_offset(ATSPI_TEXT(n.get()), nullptr); }

    // True only when the node offers exactly one action, that action has the expected name, and
    // performing it succeeds; the && chain skips the action when the name differs.
    bool act(const kt::Node& n, const std::string& expected_name) {
        AtspiAction* a = atspi_accessible_get_action_iface(n.get());
        if (!a) return false;
        bool ok = atspi_action_get_n_actions(a, nullptr) == 1;
        g_autofree gchar* name = atspi_action_get_action_name(a, 0, nullptr);
        ok = ok && name && expected_name == name && atspi_action_do_action(a, 0, nullptr);
        g_object_unref(a);
        return ok;
    }

    // The program's standard error is printed only for a failed test, keeping passing runs quiet.
    void TearDown() override {
        if (HasFailure() && app) std::cerr << "program's standard error:\n" << app->stderr_text();
    }

    kt::A11ySession* bus = nullptr;
    kt::WindowId w = 0;
    kt::Node root;
};

TEST_F(ScreenReader, LabelsAndLinksHaveTheirRolesNamesAndAddressesAndLinksAreNoTabStops) {
    launch_read();
    for (const char* label : {"视频播放地址", "咔嗒网制作"})
        EXPECT_TRUE(kt::wait_named(root, ATSPI_ROLE_LABEL, label)) << label << " in\n" << kt::dump(root);

    struct Expected {
        std::string name, uri;
    };
    // The site link shows its target, having no caption.
    const Expected links[] = {{"官方微博", "http://weibo.example/kada"}, {"kada.example", "kada.example"}};
    for (const auto& l : links) {
        kt::Node n = kt::wait_named(root, ATSPI_ROLE_LINK, l.name);
        ASSERT_TRUE(n) << l.name << " in\n" << kt::dump(root);
        AtspiHyperlink* h = atspi_accessible_get_hyperlink(n.get());
        ASSERT_NE(h, nullptr) << l.name;
        EXPECT_EQ(atspi_hyperlink_get_n_anchors(h, nullptr), 1) << l.name;
        g_autofree gchar* uri = atspi_hyperlink_get_uri(h, 0, nullptr);
        EXPECT_STREQ(uri, l.uri.c_str()) << l.name;
        g_object_unref(h);
        // Links must not take focus, so Tab skips them, and none is visited before anything has
        // opened it.
        EXPECT_FALSE(kt::has_state(n, ATSPI_STATE_FOCUSABLE)) << l.name;
        EXPECT_FALSE(kt::has_state(n, ATSPI_STATE_VISITED)) << l.name;
    }
    // Exactly two links in the whole tree, so no stray control is also exposed as a link.
    EXPECT_EQ(kt::find_role(root, ATSPI_ROLE_LINK).size(), 2u);

    // Tab goes round the box and the button only, as before; the box is
    // named by its caption.
    kt::Node entry = one(ATSPI_ROLE_ENTRY), button = one(ATSPI_ROLE_PUSH_BUTTON);
    ASSERT_TRUE(entry && button);
    EXPECT_EQ(kt::name_of(entry), "视频播放地址");
    EXPECT_EQ(kt::name_of(button), "云 点 播");
    // The entry starts focused; two Tabs must bring focus to the button and back, so the cycle
    // holds these two controls only.
    EXPECT_TRUE(kt::wait_until([&] { return kt::has_state(entry, ATSPI_STATE_FOCUSED); }, 5s));
    x->key("Tab");
    EXPECT_TRUE(kt::wait_until([&] { return kt::has_state(button, ATSPI_STATE_FOCUSED); }, 5s));
    x->key("Tab");
    EXPECT_TRUE(kt::wait_until([&] { return kt::has_state(entry, ATSPI_STATE_FOCUSED); }, 5s));
}

// The recording desktop registers a browser for web pages and http links with "%u" as its
// argument, so every open the program asks for is written down instead of starting a browser.
TEST_F(ScreenReader, ALinksActionOpensItAsAPressDoesFallbackAndVisitedIncluded) {
    kt::RecordingDesktop desk;
    auto env = desk.env();
    desk.write_recorder();
    desk.register_browser("%u", {"text/html", "x-scheme-handler/http"});
    launch_read(env);

    kt::Node microblog = kt::wait_named(root, ATSPI_ROLE_LINK, "官方微博");
    kt::Node site = kt::wait_named(root, ATSPI_ROLE_LINK, "kada.example");
    ASSERT_TRUE(microblog && site) << kt::dump(root);

    ASSERT_TRUE(act(microblog, "click"));
    ASSERT_TRUE(desk.wait_opened(1)) << app->stderr_text();
    EXPECT_EQ(desk.opened()[0], "[http://weibo.example/kada]");
    // Only the activated link turns visited; the other stays unvisited until its own action.
    EXPECT_TRUE(kt::wait_until([&] { return kt::has_state(microblog, ATSPI_STATE_VISITED); }, 5s));
    EXPECT_FALSE(kt::has_state(site, ATSPI_STATE_VISITED));

    // The bare host has no handler of its own: the web page application's
    // command line takes it, as for a press.
    ASSERT_TRUE(act(site, "click"));
    ASSERT_TRUE(desk.wait_opened(2)) << app->stderr_text();
    EXPECT_EQ(desk.opened()[1], "[kada.example]");
    EXPECT_TRUE(kt::wait_until([&] { return kt::has_state(site, ATSPI_STATE_VISITED); }, 5s));
    x->screenshot("a11y-links-visited");
}

TEST_F(ScreenReader, TypedTextAndTheCaretAreReadByCharacterWordAndLine) {
    launch_read();
    kt::Node entry = one(ATSPI_ROLE_ENTRY);
    ASSERT_TRUE(entry);
    ASSERT_NE(atspi_accessible_get_text_iface(entry.get()), nullptr);
    EXPECT_TRUE(kt::has_state(entry, ATSPI_STATE_EDITABLE));
    EXPECT_TRUE(kt::has_state(entry, ATSPI_STATE_SINGLE_LINE));

    x->type_ascii("play http://kada.example");
    ASSERT_TRUE(kt::wait_until([&] { return text_of(entry) == "play http://kada.example"; }, 5s)) << text_of(entry);
    EXPECT_EQ(caret_of(entry), 24);
    EXPECT_EQ(atspi_text_get_character_count(ATSPI_TEXT(entry.get()), nullptr), 24);
    EXPECT_EQ(text_of(entry, 5, 9), "http");

    x->key("Left", {"Control_L"});
    ASSERT_TRUE(kt::wait_until([&] { return caret_of(entry) == 17; }, 5s)) << caret_of(entry);

    struct Unit {
        AtspiTextGranularity g;
        int at;
        std::string text;
        int start, end;
    };
    const Unit units[] = {
        {ATSPI_TEXT_GRANULARITY_CHAR, 5, "h", 5, 6},
        {ATSPI_TEXT_GRANULARITY_WORD, 6, "http://", 5, 12},
        {ATSPI_TEXT_GRANULARITY_WORD, 0, "play ", 0, 5},
        {ATSPI_TEXT_GRANULARITY_WORD, 20, "example", 17, 24},
        {ATSPI_TEXT_GRANULARITY_LINE, 3, "play http://kada.example", 0, 24},
    };
    for (const auto& u : units) {
        AtspiTextRange* r = atspi_text_get_string_at_offset(ATSPI_TEXT(entry.get()), u.at, u.g, nullptr);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->content, u.text) << u.at;
        EXPECT_EQ(r->start_offset, u.start) << u.at;
        EXPECT_EQ(r->end_offset, u.end) << u.at;
        g_boxed_free(ATSPI_TYPE_TEXT_RANGE, r);
    }

    // A selection made with the keys is the reader's selection, and one
    // the reader makes is the box's.
    x->key("Home", {"Shift_L"});
    ASSERT_TRUE(kt::wait_until([&] { return atspi_text_get_n_selections(ATSPI_TEXT(entry.get()), nullptr) == 1; }, 5s));
    AtspiRange* sel = atspi_text_get_selection(ATSPI_TEXT(entry.get()), 0, nullptr);
    ASSERT_NE(sel, nullptr);
    EXPECT_EQ(sel->start_offset, 0);
    EXPECT_EQ(sel->end_offset, 17);
    g_free(sel);
    EXPECT_TRUE(atspi_text_set_selection(ATSPI_TEXT(entry.get()), 0, 5, 9, nullptr));
    x->key("x");
    EXPECT_TRUE(kt::wait_until([&] { return text_of(entry) == "play x://kada.example"; }, 5s)) << text_of(entry);
    EXPECT_EQ(caret_of(entry), 6);
}

// What a screen reader hears as it happens: each insertion and deletion
// with its place and text, and each caret move.
TEST_F(ScreenReader, EditsAndCaretMovesAreAnnouncedWithTheirPlaceAndText) {
    launch_read();
    kt::Node entry = one(ATSPI_ROLE_ENTRY);
    ASSERT_TRUE(entry);
    struct Heard {
        std::string type, text;
        int detail1, detail2;
    };
    // Static because the callback is a captureless lambda turned into a plain function pointer by
    // the unary +, which cannot capture; cleared so an earlier run leaves nothing behind.
    static std::vector<Heard> heard;
    heard.clear();
    AtspiEventListener* l = atspi_event_listener_new_simple(
        +[](const AtspiEvent* e) {
            std::string text = G_VALUE_HOLDS_STRING(&e->any_data) ? g_value_get_string(&e->any_data) : "";
            heard.push_back({e->type, text, e->detail1, e->detail2});
        },
        nullptr);
    for (const char* type : {"object:text-changed", "object:text-caret-moved"})
        ASSERT_TRUE(atspi_event_listener_register(l, type, nullptr));
    // Each poll drains pending GLib events without blocking so the listener receives them, then
    // searches everything heard so far; order between events is not checked.
    auto hear = [&](const std::string& type, const std::string& text, int d1, int d2) {
        return kt::wait_until(
            [&] {
                while (g_main_context_iteration(nullptr, FALSE)) {
                }
                for (const auto& h : heard)
                    if (h.type == type && h.text == text && h.detail1 == d1 && h.detail2 == d2) return true;
                return false;
            },
            5s);
    };
    auto said = [&] {
        std::string s;
        for (const auto& h : heard) s += h.type + " '" + h.text + "' " + std::to_string(h.detail1) + " " + std::to_string(h.detail2) + "\n";
        return s;
    };
    x->type_ascii("abc");
    // For text-changed, detail1 is the offset and detail2 the length: typing "abc" ends with "c"
    // inserted at 2, length 1, and the caret at 3; Home puts it at 0; Delete removes "a" at 0;
    // pasting "xy" inserts 2 characters at 0 and leaves the caret at 2.
    EXPECT_TRUE(hear("object:text-changed:insert", "c", 2, 1)) << said();
    EXPECT_TRUE(hear("object:text-caret-moved", "", 3, 0)) << said();
    x->key("Home");
    EXPECT_TRUE(hear("object:text-caret-moved", "", 0, 0)) << said();
    x->key("Delete");
    EXPECT_TRUE(hear("object:text-changed:delete", "a", 0, 1)) << said();
    x->paste("xy");
    EXPECT_TRUE(hear("object:text-changed:insert", "xy", 0, 2)) << said();
    EXPECT_TRUE(hear("object:text-caret-moved", "", 2, 0)) << said();
    // The listener is deregistered for both event types before its last reference is dropped.
    for (const char* type : {"object:text-changed", "object:text-caret-moved"})
        atspi_event_listener_deregister(l, type, nullptr);
    g_object_unref(l);
}

TEST_F(ScreenReader, TextSetThroughEditableTextIsShownAndSentAndTheButtonsActionPlays) {
    launch_read();
    kt::Node entry = one(ATSPI_ROLE_ENTRY), button = one(ATSPI_ROLE_PUSH_BUTTON);
    ASSERT_TRUE(entry && button);
    AtspiEditableText* e = atspi_accessible_get_editable_text_iface(entry.get());
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(atspi_editable_text_set_text_contents(e, "http://example.com/a.mp4", nullptr));
    EXPECT_TRUE(atspi_editable_text_insert_text(e, 19, "v/", 2, nullptr));
    EXPECT_TRUE(atspi_editable_text_delete_text(e, 0, 7, nullptr));
    g_object_unref(e);
    EXPECT_EQ(text_of(entry), "example.com/v/a.mp4");
    x->screenshot("a11y-text-set");

    // The button's only action must act as a press: one request reaches /play.php with the box's
    // text as str.
    ASSERT_TRUE(act(button, "click"));
    ASSERT_TRUE(server->wait_requests_to("/play.php", 1)) << app->stderr_text();
    EXPECT_EQ(server->requests_to("/play.php")[0].target, "/play.php?str=example.com/v/a.mp4");
}

TEST_F(ScreenReader, TheWelcomeBalloonIsANotificationWithItsTextWhileShown) {
    launch_read();
    // The notification's name is compared with the welcome markup's text once laid out, that is,
    // the text left after its markup is processed.
    std::string text = kada::lay_out_markup(kada::kWelcomeText).text;
    kt::Node balloon = kt::wait_named(root, ATSPI_ROLE_NOTIFICATION, text);
    ASSERT_TRUE(balloon) << kt::dump(root);
    EXPECT_TRUE(kt::has_state(balloon, ATSPI_STATE_SHOWING));
    // A key press must take away the showing state, so the node stays in the tree but is no longer
    // shown.
    x->key("a");
    EXPECT_TRUE(kt::wait_until([&] { return !kt::has_state(balloon, ATSPI_STATE_SHOWING); }, 5s));
}

TEST_F(ScreenReader, TheBrowserBoxHoldsThePagesOwnDocument) {
    launch_read();
    // Either document role counts, since the page may report itself as a web document or as a
    // document frame.
    auto is_document = [](const kt::Node& n) {
        AtspiRole r = kt::role_of(n);
        return r == ATSPI_ROLE_DOCUMENT_WEB || r == ATSPI_ROLE_DOCUMENT_FRAME;
    };
    // The welcome page (the recording server's page) is read from the
    // document beneath the browser box. A navigation replaces the
    // document, so each look starts again from the top.
    auto reads_page = [](const kt::Node& n) {
        AtspiText* t = atspi_accessible_get_text_iface(n.get());
        if (!t) return false;
        g_autofree gchar* s = atspi_text_get_text(t, 0, -1, nullptr);
        g_object_unref(t);
        return s && std::string(s).find("recorded") != std::string::npos;
    };
    bool found = kt::wait_until(
        [&] {
            // The cache is cleared on every poll so that a document replaced by a navigation is
            // fetched afresh rather than read from stale nodes; loading may take up to 30 seconds.
            atspi_accessible_clear_cache(root.get());
            for (const kt::Node& doc : kt::find_all(root, is_document))
                if (!kt::find_all(doc, reads_page).empty()) return true;
            return false;
        },
        30s);
    EXPECT_TRUE(found) << kt::dump(root);
}

}  // namespace
