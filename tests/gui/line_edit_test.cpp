// The input box's own text edit, driven in this process on a real X server.
// Where GtkEntry's behaviour is the target, a GtkEntry in the same window
// gets the same keys and is the oracle.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <sstream>

#include "harness/harness.h"
#include "ui/input_box/line_edit.h"

namespace {

using namespace std::chrono_literals;

// GTK stays on the display it first opened, so the process keeps one X
// session until it exits.
kt::XSession* session() {
    // The session and the result of gtk_init_check live in statics, so the first call creates the
    // X session and initialises GTK once. Every later call skips that block and only returns the
    // stored result. If initialisation failed, each later call returns nullptr without trying
    // again, because x is already set.
    static std::unique_ptr<kt::XSession> x;
    static bool ok = false;
    if (!x) {
        x = std::make_unique<kt::XSession>();
        // DISPLAY has to point at the harness's server before gtk_init_check runs, since that call
        // opens the default display from it. The final argument 1 overwrites any DISPLAY already
        // inherited.
        setenv("DISPLAY", x->display_name().c_str(), 1);
        // Stops GTK from starting the accessibility bridge, so only the X server is involved in
        // the test.
        setenv("NO_AT_BRIDGE", "1", 1);
        // Synthesised key events are core events, which GDK drops while it
        // listens to XInput2.
        setenv("GDK_CORE_DEVICE_EVENTS", "1", 1);
        // Selects GTK's built-in simple input method. The input-method test relies on it to turn
        // Ctrl+Shift+U and a hex code into a character.
        setenv("GTK_IM_MODULE", "gtk-im-context-simple", 1);
        // Limits GDK to its X11 backend. It must be called before gtk_init_check to have any
        // effect.
        gdk_set_allowed_backends("x11");
        // gtk_init_check returns false rather than ending the process when no display can be
        // opened. SetUp then fails each test through its ASSERT_NE.
        ok = gtk_init_check(nullptr, nullptr);
    }
    return ok ? x.get() : nullptr;
}

// The sync is a round trip to the server, so every event the server had already sent is queued
// locally. The loop then handles all queued events without ever blocking in the main loop.
void settle() {
    gdk_display_sync(gdk_display_get_default());
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

// Generous: the manager, started with the test, may take seconds to map
// and focus a window on a busy machine.
bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 15s) {
    // The steps are settle first, then the predicate, then the deadline, so the predicate always
    // sees events handled up to that moment. It is checked at least once even with a zero timeout,
    // and once more after each sleep before giving up.
    auto end = std::chrono::steady_clock::now() + timeout;
    while (true) {
        settle();
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        // The short sleep keeps the poll from spinning the CPU while the server or the window
        // manager catches up.
        std::this_thread::sleep_for(5ms);
    }
}

// Unlike a plain sleep, this keeps GTK handling events for the whole period d. Timers, redraws and
// drag replies therefore make progress while the test waits.
void spin(std::chrono::milliseconds d) {
    auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
        settle();
        std::this_thread::sleep_for(5ms);
    }
}

// A key to send, given as a GDK keyval together with the GdkModifierType bits for Control and
// Shift that go with it.
struct Key {
    guint keyval;
    guint mods;
};

// "C-S-Left BackSpace 'abc'": keys by GDK name with C- and S- for Control
// and Shift, quoted text typed a character at a time.
std::vector<Key> keys(const std::string& seq) {
    // Tokens are separated by spaces. A quoted run becomes one key per byte, and any other token
    // is a key name that may carry modifier prefixes.
    std::vector<Key> out;
    std::size_t i = 0;
    while (i < seq.size()) {
        if (seq[i] == ' ') {
            ++i;
        } else if (seq[i] == '\'') {
            // The text between the quotes is taken one byte at a time, and gdk_unicode_to_keyval
            // maps each byte. Uppercase letters also get Shift, so 'XY' gives two Shift-modified
            // keys and 'q' gives a plain one.
            std::size_t end = seq.find('\'', i + 1);
            for (std::size_t k = i + 1; k < end; ++k) {
                auto c = static_cast<unsigned char>(seq[k]);
                out.push_back({gdk_unicode_to_keyval(c), g_ascii_isupper(c) ? guint{GDK_SHIFT_MASK} : 0u});
            }
            // Moves past the closing quote, so the next token starts after it.
            i = end + 1;
        } else {
            // A named key runs to the next space, or to the end of the sequence for the last
            // token.
            std::size_t end = seq.find(' ', i);
            if (end == std::string::npos) end = seq.size();
            std::string name = seq.substr(i, end - i);
            guint mods = 0;
            // Strips each two-character prefix such as "C-" or "S-". C adds Control and any other
            // letter adds Shift. For example, "C-S-Left" becomes Control|Shift with the name
            // "Left", and "C-a" becomes Control with "a". A prefix is stripped only while more
            // than two characters remain.
            while (name.size() > 2 && name[1] == '-') {
                mods |= name[0] == 'C' ? GDK_CONTROL_MASK : GDK_SHIFT_MASK;
                name = name.substr(2);
            }
            // An unknown name gives GDK_KEY_VoidSymbol. ADD_FAILURE records the failure but lets
            // the test go on, and the void key is still added to the list.
            guint kv = gdk_keyval_from_name(name.c_str());
            if (kv == GDK_KEY_VoidSymbol) ADD_FAILURE() << "no key " << name;
            out.push_back({kv, mods});
            i = end;
        }
    }
    return out;
}

// What a GtkEditable shows: text, caret and selection in characters.
struct Snapshot {
    // Text, caret and selection are measured in characters, as GtkEditable reports them. changes
    // is the number of "changed" signals counted by the caller. The defaulted == compares all four
    // fields, so one EXPECT_EQ checks the text, the caret, the selection and the signal count
    // together.
    std::string text;
    int cursor = 0, lo = 0, hi = 0;
    int changes = 0;
    bool operator==(const Snapshot&) const = default;
};

// Lets gtest print a Snapshot in failure messages, for example "ab" cursor 2 selection 1..2, 0
// changes.
std::ostream& operator<<(std::ostream& os, const Snapshot& s) {
    return os << "\"" << s.text << "\" cursor " << s.cursor << " selection " << s.lo << ".." << s.hi << ", "
              << s.changes << " changes";
}

// The widget has no change counter of its own, so the caller passes the count in. Callers that
// leave it out compare with a count of zero on both sides.
Snapshot snapshot(GtkWidget* w, int changes = 0) {
    Snapshot s;
    // gtk_editable_get_chars returns newly allocated text. g_autofree frees it when the function
    // returns, after it has been copied into s.text.
    g_autofree char* t = gtk_editable_get_chars(GTK_EDITABLE(w), 0, -1);
    s.text = t;
    s.cursor = gtk_editable_get_position(GTK_EDITABLE(w));
    // With nothing selected, both bounds come out equal. The tests rely on that through checks
    // such as lo == hi.
    gtk_editable_get_selection_bounds(GTK_EDITABLE(w), &s.lo, &s.hi);
    s.changes = changes;
    return s;
}

// A byte offset is a character boundary when it is the end of the string, or when the byte there
// is not a UTF-8 continuation byte (top two bits 10). In a three-byte character, offsets 1 and 2
// both land on continuation bytes and fail the check.
bool valid_boundary(const std::string& s, std::size_t b) {
    return b <= s.size() && (b == s.size() || (static_cast<unsigned char>(s[b]) & 0xC0) != 0x80);
}

class LineEdit : public ::testing::Test {
protected:
    // Every test gets a fresh window with three widgets: the edit under test, a GtkEntry that
    // serves as the oracle, and a button that focus can be moved to.
    void SetUp() override {
        x = session();
        ASSERT_NE(x, nullptr);
        // With blinking off, the caret is either drawn or not drawn, regardless of when the widget
        // is painted. The double-click time comes from the harness constant, so GTK's window for
        // joining clicks is the one the harness uses.
        g_object_set(gtk_settings_get_default(), "gtk-cursor-blink", FALSE, "gtk-double-click-time",
                     static_cast<int>(kt::kDoubleClickTime.count()), nullptr);
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window), "line edit test");
        // GtkFixed places the children at exact positions: the edit at (10,10) with size 438×25,
        // the entry below it at y 45 with the same width, and the button at y 90. Later tests
        // assert the 438×25 allocation and use those numbers for pixel and scroll checks.
        GtkWidget* fixed = gtk_fixed_new();
        edit = kada::line_edit_new();
        gtk_widget_set_size_request(edit, 438, 25);
        gtk_fixed_put(GTK_FIXED(fixed), edit, 10, 10);
        entry = gtk_entry_new();
        gtk_widget_set_size_request(entry, 438, -1);
        gtk_fixed_put(GTK_FIXED(fixed), entry, 10, 45);
        button = gtk_button_new_with_label("button");
        gtk_fixed_put(GTK_FIXED(fixed), button, 10, 90);
        gtk_container_add(GTK_CONTAINER(window), fixed);
        // Each key release anywhere in the window increments keys_done, which is the counter send
        // waits on. Returning FALSE lets the release carry on to the focused widget.
        g_signal_connect(window, "key-release-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey*, gpointer n) -> gboolean {
                             ++*static_cast<int*>(n);
                             return FALSE;
                         }),
                         &keys_done);
        // The window is moved and presented, then the test waits until it is active and the edit
        // is mapped. Synthesised keys and clicks before that point could reach another window or
        // nothing.
        gtk_window_move(GTK_WINDOW(window), 40, 40);
        gtk_widget_show_all(window);
        gtk_window_present(GTK_WINDOW(window));
        ASSERT_TRUE(wait_for([&] { return gtk_window_is_active(GTK_WINDOW(window)) && gtk_widget_get_mapped(edit); }));
        // Starts each test with keyboard focus in the edit.
        gtk_widget_grab_focus(edit);
        settle();
    }
    void TearDown() override {
        // The window is destroyed and the destruction settled before the next test builds its own
        // window. The fixture's fields are then released with the fixture, including the helper
        // process in source.
        if (window) gtk_widget_destroy(window);
        settle();
    }

    // Each key is handled before the next goes: GDK may hold events back
    // for a frame.
    void send(GtkWidget* w, const std::vector<Key>& ks) {
        // gtk_test_widget_send_key sends a press and a release. Waiting for keys_done to pass its
        // old value ensures this key's release was handled before the next key goes out. That
        // keeps key order and modifier state exact.
        for (const Key& k : ks) {
            int before = keys_done;
            ASSERT_TRUE(gtk_test_widget_send_key(w, k.keyval, static_cast<GdkModifierType>(k.mods)));
            ASSERT_TRUE(wait_for([&] { return keys_done > before; })) << "key " << gdk_keyval_name(k.keyval);
        }
    }
    // Key sequences written as text, sent to the edit.
    void send(const std::string& seq) { send(edit, keys(seq)); }

    // Puts the text in, then selects anchor..cursor (characters), with the
    // widget focused; gives the "changed" count of what follows.
    struct Counter {
        // The handler gets the Counter itself through the swapped connection and the this pointer.
        // The Counter therefore has to stay at one address while connected. The destructor
        // disconnects it, so the count covers only the lifetime of the Counter.
        GtkWidget* w;
        gulong id;
        int n = 0;
        explicit Counter(GtkWidget* widget) : w(widget) {
            id = g_signal_connect_swapped(w, "changed", G_CALLBACK(+[](Counter* c) { ++c->n; }), this);
        }
        ~Counter() { g_signal_handler_disconnect(w, id); }
    };
    // The widget gets focus first. Then the old text is deleted and the new text inserted at
    // position 0. select_region puts the anchor at its first argument and the caret at its second.
    // For example, prepare(w, "abc def ghi", 7, 4) selects 4..7 with the caret at 4.
    void prepare(GtkWidget* w, const std::string& text, int anchor, int cursor) {
        gtk_widget_grab_focus(w);
        gtk_editable_delete_text(GTK_EDITABLE(w), 0, -1);
        gint pos = 0;
        gtk_editable_insert_text(GTK_EDITABLE(w), text.c_str(), -1, &pos);
        gtk_editable_select_region(GTK_EDITABLE(w), anchor, cursor);
        settle();
    }
    // The Counter is created after prepare, so only the keys' own edits are counted.
    Snapshot run(GtkWidget* w, const std::string& text, int anchor, int cursor, const std::string& seq) {
        prepare(w, text, anchor, cursor);
        Counter c(w);
        send(w, keys(seq));
        return snapshot(w, c.n);
    }

    // A point of a widget on the screen.
    std::pair<int, int> on_screen(GtkWidget* w, double wx, double wy) {
        // The point is translated from the widget into toplevel coordinates, then the toplevel
        // window's origin on the root window is added. The doubles are cut to whole pixels.
        int tx = 0, ty = 0, ox = 0, oy = 0;
        gtk_widget_translate_coordinates(w, window, static_cast<int>(wx), static_cast<int>(wy), &tx, &ty);
        gdk_window_get_origin(gtk_widget_get_window(window), &ox, &oy);
        return {ox + tx, oy + ty};
    }
    // Button 1 by default. The middle-click test passes 2 to paste the primary selection.
    void click(GtkWidget* w, double wx, double wy, int button_no = 1) {
        auto [sx, sy] = on_screen(w, wx, wy);
        x->click(sx, sy, button_no);
    }

    // Where the edit draws the boundary before character index k of its
    // text, measured on a layout of our own in the widget's font.
    double boundary_x(const std::string& text, int k) {
        // Pango positions take byte indexes, so character k is turned into a byte offset first.
        // The result in Pango units is divided by PANGO_SCALE and shifted by 4 pixels. The value
        // matches the screen only while the edit's view starts at the beginning of the text.
        PangoLayout* l = gtk_widget_create_pango_layout(edit, text.c_str());
        PangoRectangle r;
        pango_layout_index_to_pos(l, static_cast<int>(g_utf8_offset_to_pointer(text.c_str(), k) - text.c_str()), &r);
        g_object_unref(l);
        return 4 + r.x / static_cast<double>(PANGO_SCALE);
    }
    // The logical width of the whole string in pixels, laid out in the edit's font. The scroll
    // test uses it to check how much text fits after the scroll offset.
    double text_width(const std::string& text) {
        PangoLayout* l = gtk_widget_create_pango_layout(edit, text.c_str());
        int w = 0;
        pango_layout_get_size(l, &w, nullptr);
        g_object_unref(l);
        return w / static_cast<double>(PANGO_SCALE);
    }

    // Where a widget, the edit or the GtkEntry, draws the boundary before
    // character k of its text.
    double boundary_in(GtkWidget* w, const std::string& text, int k) {
        // For the edit, this uses the same measure as boundary_x. For the entry, it uses the
        // entry's own layout, so both widgets are hit at matching text boundaries even though
        // their padding differs.
        if (!GTK_IS_ENTRY(w)) return boundary_x(text, k);
        // The entry has no window of its own: its offsets count from its
        // parent's.
        int ox = 0;
        gtk_entry_get_layout_offsets(GTK_ENTRY(w), &ox, nullptr);
        GtkAllocation a;
        gtk_widget_get_allocation(w, &a);
        // The layout offsets are measured in the coordinates of the window that contains the
        // entry. Subtracting the allocation's x makes them relative to the entry itself, which is
        // what on_screen expects.
        ox -= a.x;
        PangoRectangle r;
        pango_layout_index_to_pos(gtk_entry_get_layout(GTK_ENTRY(w)),
                                  static_cast<int>(g_utf8_offset_to_pointer(text.c_str(), k) - text.c_str()), &r);
        return ox + r.x / static_cast<double>(PANGO_SCALE);
    }

    // Drags from a point of one widget of this window to a point of another
    // and waits until the widget it started from has seen the drag end.
    void drag(GtkWidget* from, double fx, double fy, GtkWidget* to, double tx, double ty) {
        // Both ends are converted to screen points before the harness starts the drag. The
        // drag-end handler is connected before the drag so the signal cannot be missed, and it is
        // disconnected afterwards so the local counter cannot be touched once this function
        // returns.
        auto [ax, ay] = on_screen(from, fx, fy);
        auto [bx, by] = on_screen(to, tx, ty);
        int ended = 0;
        gulong id = g_signal_connect_swapped(from, "drag-end", G_CALLBACK(+[](int* n) { ++*n; }), &ended);
        x->drag(ax, ay, bx, by, spin);
        EXPECT_TRUE(wait_for([&] { return ended > 0; }, 10s)) << "the drag never ended";
        g_signal_handler_disconnect(from, id);
        settle();
    }

    // Another program that offers the text by dragging, as a browser offers
    // a link; gives the middle of its label on the screen.
    // With a target, the text is offered in that one form only.
    std::pair<int, int> offer_from_another_program(const std::string& text, const std::string& target = {}) {
        // Ends any earlier helper and waits until its window is gone. This stops a stale "drag
        // source" window from being found instead of the new one.
        source.reset();
        EXPECT_TRUE(wait_for([&] { return x->find_windows("drag source").empty(); }));
        // The first two arguments are passed unchanged to the helper. The text follows, and an
        // optional target name comes last, which limits the offer to that one form.
        std::vector<std::string> args{"30", "600", text};
        if (!target.empty()) args.push_back(target);
        source = std::make_unique<kt::Process>(x, KT_DRAG_SOURCE, args);
        auto w = x->wait_window("drag source");
        EXPECT_TRUE(w) << source->stderr_text();
        // The helper writes "ready" to its standard output once it can start a drag. Dragging from
        // it earlier could find nothing to drag.
        EXPECT_TRUE(wait_for([&] { return source->stdout_text().find("ready") != std::string::npos; }));
        // With no window there is nothing to drag from. The failure is already recorded, and {0,
        // 0} is returned so the caller can carry on.
        if (!w) return {0, 0};
        kt::Rect r = x->client_rect(*w);
        return {r.x + r.width / 2, r.y + r.height / 2};
    }

    // Drags from the other program's label to a point and lets go once the
    // widget there has answered the drag at that point; waits until the
    // other program has seen the drop finished (the text taken) or refused.
    void drop_from_another_program(int sx, int sy, int tx, int ty, const std::string& what) {
        // Only output written after this point is searched. An earlier "drag ended" from a
        // previous drop in the same helper therefore cannot end the wait too soon.
        const std::size_t from = source->stdout_text().size();
        EXPECT_TRUE(x->drag(sx, sy, tx, ty, spin, true, source.get()))
            << what << ": no answer at the drop point\n" << source->stdout_text().substr(from);
        EXPECT_TRUE(wait_for([&] { return source->stdout_text().find("drag ended", from) != std::string::npos; }, 30s))
            << what << ": the drag never ended";
    }

    // The helper that offers drags is kept in the fixture. It lives across both drops of a case
    // and is ended by the next offer or with the fixture.
    std::unique_ptr<kt::Process> source;
    kt::XSession* x = nullptr;
    GtkWidget* window = nullptr;
    GtkWidget* edit = nullptr;
    GtkWidget* entry = nullptr;
    GtkWidget* button = nullptr;
    // Counts every key release the window has seen, written by the handler connected in SetUp and
    // read by send.
    int keys_done = 0;
};

// One editing case: starting text, anchor and caret in characters, and the key sequence in the
// notation keys() accepts.
struct KeyCase {
    const char* what;
    std::string text;
    int anchor, cursor;
    std::string keys;
};

// Each case runs first on the GtkEntry and then on the edit, with the same text, selection and
// keys. The entry's final state, including how many "changed" signals it emitted, is the expected
// result for the edit.
TEST_F(LineEdit, EditingKeysDoWhatTheyDoInAGtkEntry) {
    const std::string link = "http://example.com/a_b.mp4 视频 ok";
    const KeyCase cases[] = {
        {"words forward", link, 0, 0, "C-Right C-Right C-Right C-S-Right C-S-Right"},
        {"words back and delete", link, 32, 32, "C-Left C-Left C-S-Left BackSpace"},
        {"word deletes", "don't stop 3.14 now", 6, 6, "C-BackSpace C-Delete C-Delete"},
        {"chinese", "中文链接abc", 2, 2, "Left S-Left S-Left Right BackSpace Delete 'x' S-Home Delete"},
        {"combining marks", "e\xcc\x81" "a\xcc\x82\xcc\x81 q", 0, 0, "Right Right S-Right BackSpace BackSpace BackSpace"},
        {"thai vowel sign", "\xe0\xb8\x81\xe0\xb8\xb3\xe0\xb8\xa5\xe0\xb8\xb1\xe0\xb8\x87", 5, 5, "BackSpace BackSpace Left Delete"},
        {"emoji sequence", "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9 ok", 0, 0, "Right S-Right Left BackSpace End BackSpace"},
        {"typing replaces the selection", "hello world", 0, 11, "'x'"},
        {"select all and type", "hello world", 3, 3, "C-a 'q' 'r'"},
        {"selection collapses to its side", "hello world", 3, 8, "Left S-Right S-Right Right Right"},
        {"word moves leave the selection", "abc def ghi", 1, 6, "C-Right C-Left C-Left"},
        {"home end and shift", "one two three", 5, 5, "Home S-End S-Home End S-C-Left"},
        {"deletes with a selection", "one two three", 4, 7, "C-BackSpace S-End C-Delete"},
        {"nothing past the ends", "abc", 0, 0, "Left BackSpace End Right Delete"},
        {"select none", "hello", 0, 5, "C-S-a S-Left C-backslash C-slash"},
        {"overwrite", "hello world", 5, 5, "Insert 'XY' Insert 'z' Insert End 'w'"},
        {"control characters", "a\tb\nc\x01" "d", 0, 0, "End C-Left C-Left S-Left BackSpace"},
        {"keypad keys", "abc def", 3, 3, "KP_Left KP_Delete KP_End S-KP_Home"},
    };
    for (const auto& c : cases) {
        Snapshot expected = run(entry, c.text, c.anchor, c.cursor, c.keys);
        Snapshot got = run(edit, c.text, c.anchor, c.cursor, c.keys);
        EXPECT_EQ(got, expected) << c.what;
        // Checks that the edit's own text accessor agrees with what it reports through
        // GtkEditable.
        EXPECT_EQ(kada::line_edit_text(edit), got.text) << c.what;
    }
}

// Word moves compared over strings of letters, digits, punctuation, CJK,
// kana, marks and symbols, step by step across and back.
TEST_F(LineEdit, WordMovesMatchAGtkEntryOnMixedScripts) {
    // Each round joins random entries from this pool into a string, so word boundaries fall
    // between scripts, marks, digits and punctuation in many combinations.
    const char* pool[] = {"a", "Z", "9", "_", " ", ".", "/", "'", "中", "文", "ひ", "カ", "ー", "々", "\xe2\xbc\x80",
                          "한", "é", "\xcc\x81", "\xe2\x80\x8d", "\xd9\xa3", "\xe2\x85\xab", "\xc2\xb2", "\xf0\x9f\x98\x80",
                          "\t", "，", "Ａ"};
    // The caret after each of n presses of one key from a starting point.
    auto trail = [&](GtkWidget* w, const std::string& s, int from, const char* key, int n) {
        // Records the caret after every press, not only at the end. The first step where the two
        // widgets differ is then visible in the failure output.
        prepare(w, s, from, from);
        std::vector<int> out;
        for (int i = 0; i < n; ++i) {
            send(w, keys(key));
            out.push_back(gtk_editable_get_position(GTK_EDITABLE(w)));
        }
        return out;
    };
    // A fixed seed makes every run build the same 40 strings, so a failing string can be
    // reproduced.
    std::mt19937 rng(1234);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(pool) - 1);
    for (int round = 0; round < 40; ++round) {
        std::string s;
        // n is used three times: as the number of pool entries joined, as the number of presses,
        // and as the caret where the C-Left trail starts.
        const int n = 14;
        for (int i = 0; i < n; ++i) s += pool[pick(rng)];
        EXPECT_EQ(trail(edit, s, 0, "C-Right", n), trail(entry, s, 0, "C-Right", n)) << s;
        EXPECT_EQ(trail(edit, s, n, "C-Left", n), trail(entry, s, n, "C-Left", n)) << s;
        // The word deletes are compared through run, so the text, caret, selection and change
        // count must all match.
        EXPECT_EQ(run(edit, s, 7, 7, "C-BackSpace C-Delete"), run(entry, s, 7, 7, "C-BackSpace C-Delete")) << s;
    }
}

TEST_F(LineEdit, ClipboardKeysRoundTripAndPastedLineBreaksStayAsGtkEntryKeepsThem) {
    // Pastes arrive asynchronously from the clipboard, so the text is polled until it matches.
    auto wait_text = [&](GtkWidget* w, const std::string& want) {
        return wait_for([&] { return snapshot(w).text == want; });
    };
    // A worked trace of this block. Selecting 5..9 takes "this". C-c and C-v at the end give "copy
    // this pleasethis". C-a C-x empties the edit and puts the whole text on the clipboard, and
    // S-Insert brings it back.
    prepare(edit, "copy this please", 5, 9);
    send("C-c End C-v");
    ASSERT_TRUE(wait_text(edit, "copy this pleasethis"));
    send("C-a C-x");
    EXPECT_EQ(kada::line_edit_text(edit), "");
    send("S-Insert");
    ASSERT_TRUE(wait_text(edit, "copy this pleasethis"));
    // S-C-Right from Home selects "copy", and C-Insert copies it, so the next S-Insert appends
    // "copy".
    send("Home S-C-Right C-Insert End S-Delete");  // nothing selected at the end: Shift+Delete only cuts a selection
    send("S-Insert");
    ASSERT_TRUE(wait_text(edit, "copy this pleasethiscopy"));
    // Shift+Right twice selects "co" and Shift+Delete cuts it. The following End S-Insert appends
    // "co" at the end.
    send("Home S-Right S-Right S-Delete");
    EXPECT_EQ(kada::line_edit_text(edit), "py this pleasethiscopy");
    send("End S-Insert");
    ASSERT_TRUE(wait_text(edit, "py this pleasethiscopyco"));

    // Line breaks, tabs and control characters from the clipboard.
    const std::string clip = "one\r\ntwo\nthree\tfour\x01" "five";
    // Puts text with CR LF, LF, a tab and a control byte on the clipboard. Both widgets paste it
    // so the edit's cleaning can be compared with the entry's.
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), clip.data(), static_cast<gint>(clip.size()));
    settle();
    for (GtkWidget* w : {entry, edit}) {
        prepare(w, "[]", 1, 1);
        send(w, keys("C-v"));
        // The paste is asynchronous. Once the text is longer than the two starting characters, the
        // paste has landed.
        ASSERT_TRUE(wait_for([&] { return snapshot(w).text.size() > 2; }));
    }
    EXPECT_EQ(snapshot(edit), snapshot(entry));
}

TEST_F(LineEdit, SelectedTextIsThePrimarySelectionAndMiddleClickPastesIt) {
    GtkClipboard* primary = gtk_clipboard_get(GDK_SELECTION_PRIMARY);
    // C-S-Right from offset 6 selects the word "beta". The edit should then own PRIMARY and serve
    // that text to a reader.
    prepare(edit, "alpha beta gamma", 6, 6);
    send("C-S-Right");
    EXPECT_EQ(gtk_clipboard_get_owner(primary), G_OBJECT(edit));
    g_autofree char* held = gtk_clipboard_wait_for_text(primary);
    ASSERT_NE(held, nullptr);
    EXPECT_STREQ(held, "beta");
    // Right collapses the selection, so the edit must give up PRIMARY.
    send("Right");
    EXPECT_NE(gtk_clipboard_get_owner(primary), G_OBJECT(edit));

    // Someone else takes it: the selection goes, as in GtkEntry.
    send("C-a");
    ASSERT_EQ(gtk_clipboard_get_owner(primary), G_OBJECT(edit));
    // Another owner taking PRIMARY must clear the edit's selection. After C-a the caret sits at
    // the end, byte 16 of the 16-byte text, and both selection ends collapse there.
    gtk_clipboard_set_text(primary, "<mid>", -1);
    settle();
    EXPECT_EQ(kada::line_edit_selection(edit), (std::pair<std::size_t, std::size_t>{16, 16}));

    // A middle click pastes at the pointer, not at the caret.
    send("End");
    const std::string text = "alpha beta gamma";
    // The click lands just right of the boundary after "alpha", while the caret is at the end. The
    // pasted "<mid>" showing up after "alpha" shows that the pointer, not the caret, chose the
    // place.
    click(edit, boundary_x(text, 5) + 0.8, 12, 2);
    ASSERT_TRUE(wait_for([&] { return kada::line_edit_text(edit) == "alpha<mid> beta gamma"; }))
        << kada::line_edit_text(edit);
}

TEST_F(LineEdit, ClicksPlaceTheCaretAtTheNearestBoundaryAndNeverSelectAll) {
    // The text has 13 characters, so boundaries 0, 2, 5, 9 and 12 cover Latin letters, spaces and
    // the CJK characters.
    const std::string text = "WWW MMM 中文 ok";
    prepare(edit, text, 0, 0);
    // Focus starts on the button, so each click is a first click into an unfocused edit. That is
    // the case where a selection must not appear.
    gtk_widget_grab_focus(button);
    settle();
    for (int k : {0, 2, 5, 9, 12}) {
        // Just right of the boundary, and just left of it.
        for (double nudge : {1.5, -1.5}) {
            // Left of boundary 0 there is no character, so that nudge is skipped.
            if (k == 0 && nudge < 0) continue;
            click(edit, boundary_x(text, k) + nudge, 12);
            // The wait turns the loop after a round trip to the server: the
            // release, sent before it, has been handled too.
            ASSERT_TRUE(wait_for([&] { return gtk_widget_has_focus(edit); }));
            Snapshot s = snapshot(edit);
            EXPECT_EQ(s.cursor, k) << "nudge " << nudge;
            EXPECT_EQ(s.lo, s.hi) << "a click selects nothing";
            gtk_widget_grab_focus(button);
            spin(kt::kPastDoubleClick);  // no double click with the next one
        }
    }
    // A click at x 430 is past the end of the text, and the caret must go to the end, character
    // 13.
    click(edit, 430, 12);
    ASSERT_TRUE(wait_for([&] { return gtk_editable_get_position(GTK_EDITABLE(edit)) == 13; }));
    // Shift+click extends from the caret.
    spin(kt::kPastDoubleClick);
    auto [sx, sy] = on_screen(edit, boundary_x(text, 4) + 1.5, 12);
    // Shift is held down at the server around the click, so GDK reports the click with the Shift
    // modifier. The expected result is the range from the clicked boundary 4 to the old caret at
    // 13.
    KeyCode shift = XKeysymToKeycode(x->dpy(), XStringToKeysym("Shift_L"));
    XTestFakeKeyEvent(x->dpy(), shift, True, CurrentTime);
    x->click(sx, sy);
    XTestFakeKeyEvent(x->dpy(), shift, False, CurrentTime);
    XSync(x->dpy(), False);
    ASSERT_TRUE(wait_for([&] { return snapshot(edit).lo == 4; }));
    EXPECT_EQ(snapshot(edit).hi, 13);
}

TEST_F(LineEdit, DoubleClickSelectsTheWordAsAGtkEntryDoesAndTripleClickSelectsAll) {
    const std::string text = "http://example.com/a_b.mp4 视频 ok";
    // Where each widget draws a character's middle.
    auto middle_of = [&](GtkWidget* w, int k) {
        // The middle of character k in each widget's own drawing. The entry uses its layout and
        // layout offsets. The edit uses a fresh layout in its font with the same 4-pixel offset
        // boundary_x adds, and that layout must be released afterwards.
        PangoLayout* l = GTK_IS_ENTRY(w) ? gtk_entry_get_layout(GTK_ENTRY(w)) : gtk_widget_create_pango_layout(edit, text.c_str());
        int ox = 4;
        if (GTK_IS_ENTRY(w)) gtk_entry_get_layout_offsets(GTK_ENTRY(w), &ox, nullptr);
        PangoRectangle r;
        pango_layout_index_to_pos(l, static_cast<int>(g_utf8_offset_to_pointer(text.c_str(), k) - text.c_str()), &r);
        if (!GTK_IS_ENTRY(w)) g_object_unref(l);
        return ox + (r.x + r.width / 2) / static_cast<double>(PANGO_SCALE);
    };
    auto double_click = [&](GtkWidget* w, double wx) {
        // Both clicks land at half the widget's height, so the entry and the edit are hit on the
        // same text line.
        int h = gtk_widget_get_allocated_height(w);
        auto [sx, sy] = on_screen(w, wx, h / 2.0);
        x->clicks(sx, sy, 2);
    };
    // Each is read at once: the other one taking the primary selection
    // clears it.
    auto selected_by_double_click = [&](GtkWidget* w, int k) {
        // Waiting past the double-click time first keeps the first click from joining clicks made
        // in an earlier round.
        prepare(w, text, 0, 0);
        spin(kt::kPastDoubleClick);
        double_click(w, middle_of(w, k));
        // Every character here is in a word the GtkEntry selects: wait for
        // the selection as long as a busy machine needs.
        wait_for([&] { return snapshot(w).lo != snapshot(w).hi; });
        return snapshot(w);
    };
    // The characters cover letters inside the link, a place after the punctuation, the space at
    // 26, the CJK characters at 27 and the word "ok" at 30.
    for (int k : {2, 5, 9, 18, 19, 21, 26, 27, 30}) {
        Snapshot want = selected_by_double_click(entry, k);
        EXPECT_NE(want.lo, want.hi);
        EXPECT_EQ(selected_by_double_click(edit, k), want) << "character " << k;
    }
    spin(kt::kPastDoubleClick);
    // Three clicks on one character of the 32-character text must select all of it, which means a
    // span of 32.
    auto [sx, sy] = on_screen(edit, middle_of(edit, 3), 12);
    x->clicks(sx, sy, 3);
    ASSERT_TRUE(wait_for([&] { return snapshot(edit).hi - snapshot(edit).lo == 32; })) << snapshot(edit);
}

TEST_F(LineEdit, DraggingSelectsAndScrollsPastTheEdge) {
    std::string text;
    // Sixty pieces of a digit and "ab" give 180 characters, far wider than the box.
    for (int i = 0; i < 60; ++i) text += std::to_string(i % 10) + "ab";
    prepare(edit, text, 0, 0);
    settle();
    ASSERT_EQ(kada::line_edit_scroll_offset(edit), 0u);
    auto [sx, sy] = on_screen(edit, boundary_x(text, 2) + 1, 12);
    Display* d = x->dpy();
    x->move_pointer(sx, sy);
    // The press is sent first and a short spin follows, so the edit has handled it before any
    // motion arrives.
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XSync(d, False);
    spin(50ms);
    auto [ex, ey] = on_screen(edit, 200, 12);
    // Moving to x 200 stays inside the box. The selection must grow from the pressed boundary 2
    // while the view does not move.
    XTestFakeMotionEvent(d, 0, ex, ey, CurrentTime);
    XSync(d, False);
    ASSERT_TRUE(wait_for([&] { return snapshot(edit).hi > 2; }));
    EXPECT_EQ(snapshot(edit).lo, 2);
    EXPECT_EQ(kada::line_edit_scroll_offset(edit), 0u) << "no scrolling inside the box";
    // Past the right edge it keeps going.
    auto [fx, fy] = on_screen(edit, 438 + 40, 12);
    XTestFakeMotionEvent(d, 0, fx, fy, CurrentTime);
    XSync(d, False);
    EXPECT_TRUE(wait_for([&] { return snapshot(edit).hi == static_cast<int>(text.size()); }, 10s)) << snapshot(edit);
    // After the release, the anchor stays at 2 and the view stays scrolled. Nothing may keep
    // moving afterwards.
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XSync(d, False);
    settle();
    EXPECT_EQ(snapshot(edit).lo, 2);
    EXPECT_GT(kada::line_edit_scroll_offset(edit), 0u);
    std::size_t after = snapshot(edit).hi;
    spin(200ms);
    EXPECT_EQ(static_cast<std::size_t>(snapshot(edit).hi), after) << "released: nothing moves";
}

TEST_F(LineEdit, TabbingInSelectsAllAndClickingInDoesNot) {
    prepare(edit, "some link", 2, 2);
    gtk_widget_grab_focus(button);
    settle();
    // Tab from the button moves focus to the edit. Entering by keyboard selects all, with the
    // caret at the end: character 9 of "some link".
    send(button, keys("Tab"));
    ASSERT_TRUE(gtk_widget_has_focus(edit));
    EXPECT_EQ(snapshot(edit), (Snapshot{"some link", 9, 0, 9}));
    // Focus leaving keeps the selection.
    gtk_widget_grab_focus(button);
    settle();
    EXPECT_EQ(snapshot(edit), (Snapshot{"some link", 9, 0, 9}));
    // A click into the unfocused edit places the caret at the clicked boundary, 2, with nothing
    // selected.
    click(edit, boundary_x("some link", 2) + 1.5, 12);
    ASSERT_TRUE(wait_for([&] { return gtk_widget_has_focus(edit); }));
    EXPECT_EQ(snapshot(edit), (Snapshot{"some link", 2, 2, 2}));
}

TEST_F(LineEdit, TheCaretStaysInSightAndNoRoomIsLeftEmptyOnTheRight) {
    // The text has 19 + 300 + 8 = 327 ASCII characters. Byte offsets and character offsets are
    // therefore equal, and the substr calls below cut at characters.
    const std::string text = "http://example.com/" + std::string(300, 'w') + "/end.mp4";
    prepare(edit, "", 0, 0);
    // Setting text leaves the caret and the view at the start.
    kada::line_edit_set_text(edit, text);
    EXPECT_EQ(kada::line_edit_cursor(edit), 0u);
    EXPECT_EQ(kada::line_edit_scroll_offset(edit), 0u);
    // At the end the view starts at the leftmost place that still shows
    // the caret inside the text area.
    const double area = 438 - 8 - 1;
    send("End");
    // At the end, the view offset v is the smallest one that still fits: the text from v fits the
    // area, while the text from v-1 would not.
    std::size_t v = kada::line_edit_scroll_offset(edit);
    ASSERT_GT(v, 0u);
    EXPECT_LE(text_width(text.substr(v)), area + 0.5);
    EXPECT_GT(text_width(text.substr(v - 1)), area - 0.5);
    // Going left past the edge scrolls one step at a time.
    for (int i = 0; i < 40; ++i) send("Left");
    std::size_t caret = kada::line_edit_cursor(edit);
    std::size_t v2 = kada::line_edit_scroll_offset(edit);
    EXPECT_LE(v2, caret);
    EXPECT_EQ(v2, v) << "the caret was still in sight";
    send("Home");
    EXPECT_EQ(kada::line_edit_scroll_offset(edit), 0u);
    // Deleting at the end pulls hidden text back in.
    send("End BackSpace BackSpace BackSpace BackSpace");
    std::string now = kada::line_edit_text(edit);
    std::size_t v3 = kada::line_edit_scroll_offset(edit);
    EXPECT_LT(v3, v);
    EXPECT_LE(text_width(now.substr(v3)), area + 0.5);
    EXPECT_GT(text_width(now.substr(v3 - 1)), area - 0.5);
}

TEST_F(LineEdit, TenMegabytesAreSetEditedSelectedAndDeleted) {
    // 10 MiB of 'y' plus one three-byte character. Byte and character counts differ by 2 from here
    // on.
    std::string big(10u << 20, 'y');
    big += "尾";
    kada::line_edit_set_text(edit, big);
    ASSERT_EQ(kada::line_edit_text_size(edit), big.size());
    EXPECT_EQ(gtk_editable_get_position(GTK_EDITABLE(edit)), 0);
    send("End 'abc'");
    EXPECT_EQ(kada::line_edit_cursor(edit), big.size() + 3);
    // Bytes and characters after End 'abc': the caret is big.size()+3 in bytes, but (10<<20)+1+3
    // in characters, because the multi-byte character counts once.
    EXPECT_EQ(gtk_editable_get_position(GTK_EDITABLE(edit)), static_cast<int>((10u << 20) + 4));
    EXPECT_GT(kada::line_edit_scroll_offset(edit), big.size() - 1000);
    // Trace: two BackSpaces remove "c" and "b", leaving the multi-byte character and "a". Two
    // Lefts put the caret before that character, and Delete removes it. The text becomes 10 MiB of
    // 'y' followed by "a", (10<<20)+1 bytes ending in "yya".
    send("BackSpace BackSpace Left Left Delete");
    std::string t = kada::line_edit_text(edit);
    ASSERT_EQ(t.size(), (10u << 20) + 1);
    EXPECT_EQ(t.substr(t.size() - 3), "yya");
    // After 'h' at the start, the rest is one word, so C-Right moves to the end: byte (10<<20)+2.
    send("Home 'h' C-Right");
    EXPECT_EQ(kada::line_edit_cursor(edit), (10u << 20) + 2);
    EXPECT_EQ(kada::line_edit_text(edit).substr(0, 3), "hyy");
    // Character offsets deep inside, after edits at both ends.
    gtk_editable_set_position(GTK_EDITABLE(edit), 5'000'000);
    EXPECT_EQ(kada::line_edit_cursor(edit), 5'000'000u);
    g_autofree char* tail = gtk_editable_get_chars(GTK_EDITABLE(edit), (10 << 20) - 1, -1);
    EXPECT_STREQ(tail, "yya");
    send("C-a 'z'");
    EXPECT_EQ(kada::line_edit_text(edit), "z");
    send("C-a BackSpace");
    EXPECT_EQ(kada::line_edit_text(edit), "");
}

TEST_F(LineEdit, TenMegabytesPastedFromAnotherProgramArriveWhole) {
    prepare(edit, "", 0, 0);
    std::string big(10u << 20, 'p');
    big += "!";
    // Ours from earlier tests would hide the moment the other program
    // takes the clipboard.
    gtk_clipboard_clear(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    settle();
    // The sixty-second wait below leaves room for the 10 MiB transfer.
    x->paste(big);
    ASSERT_TRUE(wait_for([&] { return kada::line_edit_text_size(edit) == big.size(); }, 60s))
        << kada::line_edit_text_size(edit);
    EXPECT_EQ(kada::line_edit_text(edit), big);
    // After the paste, the caret sits at the end of the inserted text.
    EXPECT_EQ(kada::line_edit_cursor(edit), big.size());
    send("BackSpace 'q'");
    std::string t = kada::line_edit_text(edit);
    EXPECT_EQ(t.substr(t.size() - 2), "pq");
}

// Character offsets through GtkEditable against a plain model, over a text
// of one- to four-byte characters many index blocks long.
TEST_F(LineEdit, CharacterOffsetsStayRightThroughEditsAnywhere) {
    // The model keeps one string per character, so character offsets index it directly. Entries
    // are one to four bytes long.
    const std::vector<std::string> pool = {"a", "é", "中", "\xf0\x9f\x98\x80", "z", "链"};
    std::mt19937 rng(99);
    // rnd(n) draws from 0 to n inclusive. A position p drawn with rnd(model.size()) can therefore
    // be the end of the text.
    auto rnd = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n)(rng); };
    std::vector<std::string> model;
    for (int i = 0; i < 30000; ++i) model.push_back(pool[rnd(pool.size() - 1)]);
    auto join = [&](std::size_t a, std::size_t b) {
        std::string s;
        for (std::size_t i = a; i < b; ++i) s += model[i];
        return s;
    };
    kada::line_edit_set_text(edit, join(0, model.size()));
    GtkEditable* e = GTK_EDITABLE(edit);
    // Rounds cycle through four operations: inserting, deleting, setting the caret, and reading a
    // range. Each checks the widget against the model.
    for (int round = 0; round < 400; ++round) {
        std::size_t p = rnd(model.size());
        switch (round % 4) {
        case 0: {
            std::vector<std::string> piece;
            // Inserts between zero and five characters. After the insert, pos must have moved on
            // by the number of characters, not bytes.
            for (std::size_t k = rnd(5); k > 0; --k) piece.push_back(pool[rnd(pool.size() - 1)]);
            std::string s;
            for (auto& c : piece) s += c;
            gint pos = static_cast<gint>(p);
            gtk_editable_insert_text(e, s.c_str(), -1, &pos);
            model.insert(model.begin() + static_cast<long>(p), piece.begin(), piece.end());
            ASSERT_EQ(pos, static_cast<gint>(p + piece.size()));
            break;
        }
        case 1: {
            // The end is clipped to the text length, so a deletion near the end removes only what
            // is there.
            std::size_t q = std::min(model.size(), p + rnd(8));
            gtk_editable_delete_text(e, static_cast<gint>(p), static_cast<gint>(q));
            model.erase(model.begin() + static_cast<long>(p), model.begin() + static_cast<long>(q));
            break;
        }
        case 2: {
            gtk_editable_set_position(e, static_cast<gint>(p));
            ASSERT_EQ(gtk_editable_get_position(e), static_cast<gint>(p));
            // line_edit_cursor reports bytes. It must equal the byte length of the first p
            // characters of the model.
            ASSERT_EQ(kada::line_edit_cursor(edit), join(0, p).size());
            break;
        }
        case 3: {
            std::size_t q = std::min(model.size(), p + rnd(20));
            g_autofree char* got = gtk_editable_get_chars(e, static_cast<gint>(p), static_cast<gint>(q));
            ASSERT_EQ(std::string(got), join(p, q)) << "round " << round;
            break;
        }
        }
    }
    EXPECT_EQ(kada::line_edit_text(edit), join(0, model.size()));
}

TEST_F(LineEdit, MultiByteTextIsNeverSplitAndBadBytesComeInAsReplacementCharacters) {
    prepare(edit, "链接中文测试", 3, 3);
    // After every key, the text must still be valid UTF-8, and the caret and both selection ends
    // must sit on character boundaries.
    for (const char* seq : {"Left", "S-Left", "Right", "S-Right", "BackSpace", "Delete", "C-BackSpace", "End",
                             "S-Home", "Right", "C-Left", "Delete"}) {
        send(seq);
        std::string t = kada::line_edit_text(edit);
        ASSERT_TRUE(g_utf8_validate(t.data(), static_cast<gssize>(t.size()), nullptr)) << seq;
        ASSERT_TRUE(valid_boundary(t, kada::line_edit_cursor(edit))) << seq;
        auto [lo, hi] = kada::line_edit_selection(edit);
        ASSERT_TRUE(valid_boundary(t, lo) && valid_boundary(t, hi)) << seq;
    }
    // Byte offsets that fall inside a character are moved to its start.
    kada::line_edit_set_text(edit, "中文");
    // Byte offsets 1 and 4 fall inside the two three-byte characters, so both move back to the
    // start of their character: 0 and 3.
    kada::line_edit_select(edit, 1, 4);
    EXPECT_EQ(kada::line_edit_selection(edit), (std::pair<std::size_t, std::size_t>{0, 3}));

    // The explicit length of 7 keeps the embedded NUL and the truncated sequence at the end. The
    // expected text shows a replacement character for the stray byte, for the NUL, and for each of
    // the two trailing bytes.
    kada::line_edit_set_text(edit, std::string("a\xff" "b\0c\xe4\xb8", 7));
    EXPECT_EQ(kada::line_edit_text(edit), "a\xef\xbf\xbd" "b\xef\xbf\xbd" "c\xef\xbf\xbd\xef\xbf\xbd");
    gint pos = 1;
    // Inserting two bytes, a lone lead byte followed by "(", at character 1 gives a replacement
    // character followed by "(".
    gtk_editable_insert_text(GTK_EDITABLE(edit), "\xc3(", 2, &pos);
    EXPECT_EQ(kada::line_edit_text(edit).substr(0, 9), "a\xef\xbf\xbd(\xef\xbf\xbd" "b");
}

TEST_F(LineEdit, SetTextEmitsChangesAsGtkEntryAndNothingForTheSameText) {
    // Both widgets start empty. The counters are created afterwards, so only the set_text calls
    // are counted.
    for (GtkWidget* w : {entry, edit}) prepare(w, "", 0, 0);
    Counter mine(edit), theirs(entry);
    // The list sets the same text twice in a row, twice. The counts after each step must equal the
    // entry's.
    for (const char* t : {"abc", "abc", "", "", "x", "y"}) {
        gtk_entry_set_text(GTK_ENTRY(entry), t);
        kada::line_edit_set_text(edit, t);
        EXPECT_EQ(mine.n, theirs.n) << "after \"" << t << "\"";
        EXPECT_EQ(snapshot(edit), snapshot(entry));
    }
}

// Chinese comes in through the input method: Ctrl+Shift+U and a code
// point in GTK's own method, with the preedit shown before the commit.
TEST_F(LineEdit, InputMethodPreeditAndCommitGoInAtTheCaret) {
    prepare(edit, "abcd", 2, 2);
    // Draws the edit into an offscreen image and returns the raw bytes. Any visible change, such
    // as the preedit, changes the returned string.
    auto render = [&] {
        int w = gtk_widget_get_allocated_width(edit), h = gtk_widget_get_allocated_height(edit);
        cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
        cairo_t* cr = cairo_create(s);
        gtk_widget_draw(edit, cr);
        cairo_destroy(cr);
        cairo_surface_flush(s);
        std::string px(reinterpret_cast<char*>(cairo_image_surface_get_data(s)),
                       static_cast<std::size_t>(cairo_image_surface_get_stride(s) * h));
        cairo_surface_destroy(s);
        return px;
    };
    std::string before = render();
    // Ctrl+Shift+U starts code entry in the simple input method, and the hex digits that follow
    // form the preedit.
    x->key("u", {"Control_L", "Shift_L"});
    x->type_ascii("4e2d");
    EXPECT_TRUE(wait_for([&] { return render() != before; })) << "the preedit is shown";
    EXPECT_EQ(kada::line_edit_text(edit), "abcd") << "but it is not text yet";
    x->key("space");
    // Space commits the preedit at the caret, which was at 2. The caret ends after the inserted
    // character: 2 bytes plus the character's 3, byte 5.
    ASSERT_TRUE(wait_for([&] { return kada::line_edit_text(edit) == "ab中cd"; })) << kada::line_edit_text(edit);
    EXPECT_EQ(kada::line_edit_cursor(edit), 5u);
}

// px holds the pixels row after row with no padding, so pixel (x, y) is at y*w+x. at() masks off
// the top byte, which RGB24 leaves unused.
struct Image {
    int w = 0, h = 0;
    std::vector<std::uint32_t> px;
    std::uint32_t at(int x, int y) const { return px[static_cast<std::size_t>(y * w + x)] & 0xFFFFFF; }
    static int r(std::uint32_t p) { return (p >> 16) & 0xFF; }
    static int g(std::uint32_t p) { return (p >> 8) & 0xFF; }
    static int b(std::uint32_t p) { return p & 0xFF; }
};

// Cairo rows may be padded, so each row is read through the stride and the pixels are packed into
// a list without gaps.
Image draw_widget(GtkWidget* w) {
    Image img;
    img.w = gtk_widget_get_allocated_width(w);
    img.h = gtk_widget_get_allocated_height(w);
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, img.w, img.h);
    cairo_t* cr = cairo_create(s);
    gtk_widget_draw(w, cr);
    cairo_destroy(cr);
    cairo_surface_flush(s);
    int stride = cairo_image_surface_get_stride(s);
    for (int y = 0; y < img.h; ++y)
        for (int x = 0; x < img.w; ++x)
            img.px.push_back(reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(s) + y * stride)[x]);
    cairo_surface_destroy(s);
    return img;
}

// Pixels inside the sunken edge, between two columns, that pass f.
int count_if_px(const Image& img, int x0, int x1, const std::function<bool(std::uint32_t)>& f) {
    // Rows 2 to h-3 skip the two-pixel edge at the top and bottom. Columns run from x0 up to, but
    // not including, x1.
    int n = 0;
    for (int y = 2; y < img.h - 2; ++y)
        for (int x = x0; x < x1; ++x) n += f(img.at(x, y));
    return n;
}

TEST_F(LineEdit, LooksSunkenWhiteWithBlackTextCentredAndItsColoursCanChange) {
    // The size checks guard the pixel coordinates used below, which assume the 438×25 allocation
    // from SetUp.
    ASSERT_EQ(gtk_widget_get_allocated_width(edit), 438);
    ASSERT_EQ(gtk_widget_get_allocated_height(edit), 25);
    prepare(edit, "", 0, 0);
    // Focus goes to the button so no caret is drawn and the empty box is pure background.
    gtk_widget_grab_focus(button);
    settle();
    Image empty = draw_widget(edit);
    EXPECT_EQ(empty.at(219, 12), 0xFFFFFFu);
    EXPECT_EQ(count_if_px(empty, 2, 436, [](std::uint32_t p) { return p != 0xFFFFFF; }), 0) << "nothing inside the edge";
    auto grey = [](std::uint32_t p) { return Image::r(p) == Image::g(p) && Image::g(p) == Image::b(p); };
    // Each pair compares the top or left edge with the matching bottom or right edge, on the outer
    // and the inner ring. Both are grey, the top and left ones dark (red below 200) and the others
    // light (above 210).
    for (auto [dark, light] : {std::pair{empty.at(100, 0), empty.at(100, 24)}, {empty.at(0, 12), empty.at(437, 12)},
                               {empty.at(100, 1), empty.at(100, 23)}, {empty.at(1, 12), empty.at(436, 12)}}) {
        EXPECT_TRUE(grey(dark) && grey(light));
        EXPECT_LT(Image::r(dark), 200);
        EXPECT_GT(Image::r(light), 210);
    }
    EXPECT_LT(Image::r(empty.at(100, 1)), Image::r(empty.at(100, 0))) << "the inner shadow is the darker";

    // Capitals with no descenders let the dark pixels' vertical extent show the centring.
    kada::line_edit_set_text(edit, "MMMMHHHH");
    Image text = draw_widget(edit);
    int top = text.h, bottom = -1, left = text.w;
    for (int y = 0; y < text.h; ++y)
        for (int x = 2; x < text.w - 2; ++x)
            if (Image::r(text.at(x, y)) < 80) {
                top = std::min(top, y);
                bottom = std::max(bottom, y);
                left = std::min(left, x);
            }
    ASSERT_GE(bottom, 0) << "black text";
    EXPECT_GE(left, 3);
    EXPECT_LE(left, 7) << "left-aligned inside a small margin";
    EXPECT_NEAR((top + bottom) / 2.0, 12, 3) << "capitals centred";

    // From the pixels checked below, the first colour is the text colour (red) and the second the
    // background (yellow): the background at (400,12) is yellow, and red text appears near the
    // left.
    kada::line_edit_set_colours(edit, GdkRGBA{1, 0, 0, 1}, GdkRGBA{1, 1, 0, 1});
    Image coloured = draw_widget(edit);
    EXPECT_EQ(coloured.at(400, 12), 0xFFFF00u);
    EXPECT_GT(count_if_px(coloured, 4, 100, [](std::uint32_t p) { return Image::r(p) > 200 && Image::g(p) < 60; }), 10);
    EXPECT_EQ(count_if_px(coloured, 4, 434, [](std::uint32_t p) { return Image::r(p) < 80; }), 0) << "no black left";

    // The font description is freed right after the call. The spin gives the edit time to lay out
    // again before the next drawing.
    PangoFontDescription* small_font = pango_font_description_from_string("Sans 5");
    kada::line_edit_set_font(edit, small_font);
    pango_font_description_free(small_font);
    spin(100ms);
    Image small = draw_widget(edit);
    int right_small = 0, right_large = 0;
    for (int y = 0; y < small.h; ++y)
        for (int x = 4; x < 434; ++x) {
            // Red text has a green channel of 0 and the yellow background has 255. A low green
            // value therefore marks a text pixel, whether drawn in the small font or the large
            // one.
            if (Image::g(small.at(x, y)) < 60) right_small = std::max(right_small, x);
            if (Image::g(coloured.at(x, y)) < 60) right_large = std::max(right_large, x);
        }
    EXPECT_LT(right_small, right_large) << "a smaller font draws narrower text";
}

TEST_F(LineEdit, CaretAndSelectionShowOnlyWhileFocused) {
    // From the pixel test below, the second colour is the selection background, a green of 128.
    kada::line_edit_set_selection_colours(edit, GdkRGBA{1, 1, 1, 1}, GdkRGBA{0, 128 / 255.0, 0, 1});
    auto green = [](std::uint32_t p) { return Image::r(p) < 10 && Image::b(p) < 10 && std::abs(Image::g(p) - 128) < 8; };
    auto dark = [](std::uint32_t p) { return Image::r(p) < 80; };
    // prepare gives the edit focus, so a caret must be drawn in the first columns of the empty
    // box.
    prepare(edit, "", 0, 0);
    EXPECT_GT(count_if_px(draw_widget(edit), 3, 8, dark), 8) << "a caret at the start";
    gtk_widget_grab_focus(button);
    settle();
    EXPECT_EQ(count_if_px(draw_widget(edit), 3, 8, dark), 0);

    // The selection is shown in green only while the edit has focus. The range itself, bytes 0..8,
    // survives the loss of focus.
    prepare(edit, "selected", 0, 8);
    EXPECT_GT(count_if_px(draw_widget(edit), 4, 100, green), 50);
    gtk_widget_grab_focus(button);
    settle();
    EXPECT_EQ(count_if_px(draw_widget(edit), 4, 100, green), 0);
    EXPECT_EQ(kada::line_edit_selection(edit), (std::pair<std::size_t, std::size_t>{0, 8}));
}

TEST_F(LineEdit, TheContextMenuOffersTheClipboardActions) {
    prepare(edit, "menu text", 0, 4);
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "clip", -1);
    settle();
    // The menu takes the keyboard: the key's release goes to it.
    ASSERT_TRUE(gtk_test_widget_send_key(edit, GDK_KEY_F10, GDK_SHIFT_MASK));
    GtkWidget* menu = nullptr;
    ASSERT_TRUE(wait_for([&] {
        GList* menus = gtk_menu_get_for_attach_widget(edit);
        menu = menus ? GTK_WIDGET(menus->data) : nullptr;
        return menu && gtk_widget_get_visible(menu);
    }));
    g_autoptr(GList) items = gtk_container_get_children(GTK_CONTAINER(menu));
    std::vector<bool> sensitive;
    GtkWidget* select_all = nullptr;
    // Separators are skipped. The last remaining item is kept as select_all, and its sensitivity
    // is recorded along with the others.
    for (GList* i = items; i; i = i->next) {
        if (GTK_IS_SEPARATOR_MENU_ITEM(i->data)) continue;
        sensitive.push_back(gtk_widget_get_sensitive(GTK_WIDGET(i->data)));
        select_all = GTK_WIDGET(i->data);
    }
    EXPECT_EQ(sensitive, (std::vector<bool>{true, true, true, true, true}));  // cut copy paste delete, select all
    // Activating Select All must select the whole text, bytes 0..9. The menu must then be detached
    // from the edit.
    gtk_menu_shell_activate_item(GTK_MENU_SHELL(menu), select_all, TRUE);
    settle();
    EXPECT_EQ(kada::line_edit_selection(edit), (std::pair<std::size_t, std::size_t>{0, 9}));
    EXPECT_TRUE(wait_for([&] { return gtk_menu_get_for_attach_widget(edit) == nullptr; })) << "closed and gone";
}

// --- drag and drop ---------------------------------------------------------

TEST_F(LineEdit, ADropFromAnotherProgramGoesWhereAGtkEntryPutsIt) {
    // One drop: the box's text and selection before the drop, the boundary the pointer is over,
    // and the text the other program offers.
    struct DropCase {
        const char* what;
        std::string text;
        int anchor, cursor;
        int at;  // the character boundary the pointer is over at the drop
        std::string dropped;
    };
    const DropCase cases[] = {
        {"into a link", "http://a.com/x.mp4", 0, 0, 7, "ZZ"},
        {"an empty box", "", 0, 0, 0, "ed2k://|file|a.mkv|1|ABC|/"},
        {"after the end", "magnet:?xt", 2, 2, 10, "&dn=x"},
        {"onto the selection: it replaces it", "abc def ghi", 4, 7, 5, "XY"},
        {"after the selection: it stays selected", "abc def ghi", 4, 7, 9, "XY"},
        {"before the selection: it moves along", "abc def ghi", 7, 4, 2, "XY"},
        {"between Chinese characters", "中文链接", 0, 0, 2, "视频"},
        {"a line break stays as GtkEntry keeps it", "ab", 1, 1, 1, "line\nbreak"},
    };
    // A new helper offers each case's text. The entry takes the drop first, then the edit takes
    // the same drop at the matching boundary.
    for (const DropCase& c : cases) {
        auto [sx, sy] = offer_from_another_program(c.dropped);
        auto dropped_on = [&](GtkWidget* w) {
            prepare(w, c.text, c.anchor, c.cursor);
            Counter changes(w);
            // One pixel right of the boundary in each widget's own drawing. The vertical point is
            // the middle of that widget.
            auto [tx, ty] = on_screen(w, boundary_in(w, c.text, c.at) + 1, gtk_widget_get_allocated_height(w) / 2.0);
            drop_from_another_program(sx, sy, tx, ty, c.what);
            spin(100ms);  // anything more would come now
            return snapshot(w, changes.n);
        };
        Snapshot want = dropped_on(entry);
        // If the entry takes nothing, the comparison would be empty, so that is checked first.
        EXPECT_NE(want.text, c.text) << c.what << ": the GtkEntry took nothing";
        EXPECT_EQ(dropped_on(edit), want) << c.what;
    }
}

// Older X programs offer a text in one form of their own; each is one a
// GtkEntry takes.
TEST_F(LineEdit, ADropOfferedInOneTextFormOnlyLandsAsInAGtkEntry) {
    const std::string text = "ab";
    // The same Latin-1 text goes through each single target, and the entry's result is the
    // expected one for every form.
    for (const char* target : {"UTF8_STRING", "STRING", "TEXT", "COMPOUND_TEXT", "text/plain;charset=utf-8"}) {
        // Latin-1 only: STRING holds nothing else.
        const std::string dropped = "caf\xc3\xa9 \xc2\xbd";
        // Each target gets a new helper offering the text only in that form.
        auto [sx, sy] = offer_from_another_program(dropped, target);
        auto dropped_on = [&](GtkWidget* w) {
            prepare(w, text, 1, 1);
            Counter changes(w);
            // The drop point is the boundary after the first character of "ab". The entry must end
            // with the dropped text between the two letters.
            auto [tx, ty] = on_screen(w, boundary_in(w, text, 1) + 1, gtk_widget_get_allocated_height(w) / 2.0);
            drop_from_another_program(sx, sy, tx, ty, target);
            spin(100ms);
            return snapshot(w, changes.n);
        };
        Snapshot want = dropped_on(entry);
        EXPECT_EQ(want.text, "a" + dropped + "b") << target << ": the GtkEntry";
        EXPECT_EQ(dropped_on(edit), want) << target;
    }
}

TEST_F(LineEdit, TheSelectionDragsOutAsTextAndMovesWithinTheBoxAsInAGtkEntry) {
    const std::string text = "abc def ghi";
    // The edit's height, used for the vertical point of the drags that start or end in the edit.
    double h = gtk_widget_get_allocated_height(edit);
    // Within the widget: dropped elsewhere the selected text moves there;
    // a press on it let go where it was puts the caret there.
    auto moved = [&](GtkWidget* w, int to) {
        // "def" (4..7) is selected. The press lands inside it, at boundary 5 + 2, and the release
        // lands at boundary to. The wait for more than one change allows for a delete and an
        // insert, and its result is not asserted.
        prepare(w, text, 4, 7);
        Counter changes(w);
        double hw = gtk_widget_get_allocated_height(w);
        drag(w, boundary_in(w, text, 5) + 2, hw / 2, w, boundary_in(w, text, to) + 1, hw / 2);
        wait_for([&] { return changes.n > 1; }, 2s);
        return snapshot(w, changes.n);
    };
    // Moving to the end gives "abc  ghidef", and moving to boundary 1 gives "adefbc  ghi". Those
    // are the entry's results, and the edit must match them.
    for (int to : {11, 1}) {
        Snapshot want = moved(entry, to);
        EXPECT_EQ(want.text, to == 11 ? "abc  ghidef" : "adefbc  ghi");
        EXPECT_EQ(moved(edit, to), want) << "moved to " << to;
    }
    // (A GtkEntry puts the caret a few pixels left of such a press, a
    // character early here: no oracle for this one.)
    auto pressed = [&](GtkWidget* w) {
        // A press inside the selection that is released where it was pressed must place the caret
        // at that boundary, 6, with nothing selected.
        prepare(w, text, 4, 7);
        spin(kt::kPastDoubleClick);
        click(w, boundary_in(w, text, 6) + 1, gtk_widget_get_allocated_height(w) / 2.0);
        wait_for([&] { return snapshot(w).lo == snapshot(w).hi; }, 2s);
        return snapshot(w);
    };
    EXPECT_EQ(pressed(edit), (Snapshot{text, 6, 6, 6}));

    // Out of the widget: a copy, both ways.
    prepare(edit, text, 8, 11);
    gtk_entry_set_text(GTK_ENTRY(entry), "to:");
    drag(edit, boundary_x(text, 9) + 2, h / 2, entry, boundary_in(entry, "to:", 3) + 3,
         gtk_widget_get_allocated_height(entry) / 2.0);
    EXPECT_TRUE(wait_for([&] { return snapshot(entry).text == "to:ghi"; }, 2s)) << snapshot(entry);
    EXPECT_EQ(snapshot(edit).text, text);
    gtk_widget_grab_focus(entry);
    // Then the whole entry text is dragged into the edit between the brackets. The edit must read
    // "[to:ghi]" and the entry keeps its text.
    gtk_editable_select_region(GTK_EDITABLE(entry), 0, 6);
    kada::line_edit_set_text(edit, "[]");
    settle();
    drag(entry, boundary_in(entry, "to:ghi", 3), gtk_widget_get_allocated_height(entry) / 2.0, edit,
         boundary_x("[]", 1) + 1, h / 2);
    EXPECT_TRUE(wait_for([&] { return kada::line_edit_text(edit) == "[to:ghi]"; }, 2s)) << kada::line_edit_text(edit);
    EXPECT_EQ(snapshot(entry).text, "to:ghi");
}

TEST_F(LineEdit, WhileTextIsDraggedOverItASecondCaretShowsWhereItWouldGo) {
    // Eight spaces between the letters leave columns where no glyph is drawn.
    const std::string text = "ab        cd";
    auto [sx, sy] = offer_from_another_program("x");
    prepare(edit, text, 0, 0);
    // Focus on the button removes the edit's own caret. Any dark pixels in the column can then
    // only be the drop caret.
    gtk_widget_grab_focus(button);  // no blinking caret of its own
    settle();
    double h = gtk_widget_get_allocated_height(edit);
    // A column between two spaces, where nothing else is drawn.
    double at = boundary_x(text, 6);
    auto [cx, cy] = on_screen(edit, at, 0);
    // A column three pixels wide around boundary 6, inset four pixels from the top and bottom of
    // the box.
    const kt::Rect column{cx - 1, cy + 4, 3, static_cast<int>(h) - 8};
    auto dark = [&] {
        int n = 0;
        // A pixel counts as dark when its lowest byte, the blue channel, is under 0x80.
        for (std::uint32_t p : x->pixels(column)) n += (p & 0xff) < 0x80;
        return n;
    };
    ASSERT_EQ(dark(), 0) << "nothing there before the drag";
    auto [tx, ty] = on_screen(edit, at + 1, h / 2);
    // The drag is held without releasing. At least half the box height of dark pixels must appear
    // in the column.
    ASSERT_TRUE(x->drag(sx, sy, tx, ty, spin, /*release=*/false, source.get())) << "the box never answered the drag";
    EXPECT_TRUE(wait_for([&] { return dark() >= static_cast<int>(h) / 2; }, 5s)) << dark() << " dark pixels";
    // Gone as soon as the drag leaves the box.
    auto [bx, by] = on_screen(button, 5, 5);
    // Moving the pointer over the button takes the drag out of the box, and the second caret must
    // go.
    XTestFakeMotionEvent(x->dpy(), 0, bx, by, CurrentTime);
    XSync(x->dpy(), False);
    EXPECT_TRUE(wait_for([&] { return dark() == 0; }, 5s)) << dark() << " dark pixels";
    // Escape is pressed and released, then the button is let go. The spin gives any drop time to
    // land, and the text must be unchanged.
    XTestFakeKeyEvent(x->dpy(), XKeysymToKeycode(x->dpy(), XStringToKeysym("Escape")), True, CurrentTime);
    XTestFakeKeyEvent(x->dpy(), XKeysymToKeycode(x->dpy(), XStringToKeysym("Escape")), False, CurrentTime);
    XTestFakeButtonEvent(x->dpy(), 1, False, CurrentTime);
    XSync(x->dpy(), False);
    spin(200ms);
    EXPECT_EQ(kada::line_edit_text(edit), text) << "nothing dropped";
}

}  // namespace
