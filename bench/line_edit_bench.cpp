// Timing of the input box's text edit with texts of megabytes: setting the
// text, drawing it, typing at its end, pasting and clearing it, and what a
// screen reader asks of it. A GtkEntry
// given one megabyte is timed beside it for scale. Runs under its own Xvfb
// and openbox; prints figures and asserts nothing.
//
//   build/bench/kada-line-edit-bench
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include <gtk/gtk.h>

#include "harness/harness.h"
#include "ui/input_box/line_edit.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// The sync first makes the X server answer everything sent so far, so its replies and events are
// queued before the non-blocking drain takes them.
void settle() {
    gdk_display_sync(gdk_display_get_default());
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

// The predicate is checked before the deadline, so one already true returns at once; otherwise
// events are settled and the loop sleeps 1 ms between checks until the timeout passes, then gives
// false.
bool wait_for(const std::function<bool()>& pred, std::chrono::seconds timeout) {
    auto end = Clock::now() + timeout;
    while (!pred()) {
        if (Clock::now() > end) return false;
        settle();
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

void figure(const char* what, double ms) { std::printf("%-52s %10.3f ms\n", what, ms); }

// One full paint of the widget, as the window would ask for it.
void draw(GtkWidget* w) {
    // Painting into an off-screen image of the widget's allocated size times the widget's own
    // drawing, with no X server round trip.
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, gtk_widget_get_allocated_width(w),
                                                    gtk_widget_get_allocated_height(w));
    cairo_t* cr = cairo_create(s);
    gtk_widget_draw(w, cr);
    cairo_destroy(cr);
    cairo_surface_destroy(s);
}

// A key press and release handed straight to the widget, past the X server.
void key(GtkWidget* w, guint keyval, guint state = 0) {
    GdkKeymapKey* keys = nullptr;
    gint n = 0;
    guint16 code = 0;
    // The first keycode bound to the keyval is used; with none the code stays 0 and the event
    // still carries the keyval, and keys is freed either way.
    if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gtk_widget_get_display(w)), keyval, &keys, &n) && n > 0)
        code = static_cast<guint16>(keys[0].keycode);
    g_free(keys);
    GdkDevice* kbd = gdk_seat_get_keyboard(gdk_display_get_default_seat(gtk_widget_get_display(w)));
    for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
        GdkEvent* ev = gdk_event_new(type);
        // The event holds its own reference to the window, which gdk_event_free drops, so the
        // window needs this extra reference.
        ev->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(w)));
        ev->key.send_event = TRUE;
        ev->key.time = GDK_CURRENT_TIME;
        ev->key.state = state;
        ev->key.keyval = keyval;
        ev->key.hardware_keycode = code;
        gdk_event_set_device(ev, kbd);
        // The event is handled synchronously inside this call, so the caller's timing covers the
        // widget's whole response to it.
        gtk_widget_event(w, ev);
        gdk_event_free(ev);
    }
}

}  // namespace

int main() {
    kt::XSession x;
    setenv("DISPLAY", x.display_name().c_str(), 1);
    // With the bridge off, the accessible read later is only the in-process ATK object, with
    // nothing sending its events out.
    setenv("NO_AT_BRIDGE", "1", 1);
    // The simple input context keeps key handling inside the process, with no external input
    // method between the key and the box.
    setenv("GTK_IM_MODULE", "gtk-im-context-simple", 1);
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "no display\n");
        return 1;
    }
    // Without blinking no caret timer queues redraws between the timed steps.
    g_object_set(gtk_settings_get_default(), "gtk-cursor-blink", FALSE, nullptr);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* fixed = gtk_fixed_new();
    GtkWidget* edit = kada::line_edit_new();
    gtk_widget_set_size_request(edit, 438, 25);
    gtk_fixed_put(GTK_FIXED(fixed), edit, 10, 10);
    GtkWidget* entry = gtk_entry_new();
    gtk_widget_set_size_request(entry, 438, 25);
    gtk_fixed_put(GTK_FIXED(fixed), entry, 10, 50);
    gtk_container_add(GTK_CONTAINER(window), fixed);
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
    // Focus is grabbed only after the window is active, or the waits run out after 10 seconds and
    // the bench goes on regardless.
    wait_for([&] { return gtk_window_is_active(GTK_WINDOW(window)); }, 10s);
    gtk_widget_grab_focus(edit);
    settle();

    const std::string one(1u << 20, 'x');
    const std::string ten(10u << 20, 'y');

    auto t = Clock::now();
    kada::line_edit_set_text(edit, one);
    figure("set_text 1 MB", ms_since(t));
    t = Clock::now();
    // The 10 MiB text replaces the 1 MiB one, so this times a replacement rather than a set on an
    // empty box.
    kada::line_edit_set_text(edit, ten);
    figure("set_text 10 MB", ms_since(t));

    const int draws = 200;
    t = Clock::now();
    for (int i = 0; i < draws; ++i) draw(edit);
    // The total of 200 paints is divided by 200 to give the cost of one.
    figure("redraw, 10 MB, caret at the start (each)", ms_since(t) / draws);

    t = Clock::now();
    key(edit, GDK_KEY_End);
    figure("End in 10 MB", ms_since(t));
    t = Clock::now();
    for (int i = 0; i < draws; ++i) draw(edit);
    figure("redraw, 10 MB, caret at the end (each)", ms_since(t) / draws);

    t = Clock::now();
    // The keyvals cycle through a to z by i % 26; i = 27 types b.
    for (int i = 0; i < 100; ++i) key(edit, GDK_KEY_a + static_cast<guint>(i % 26));
    figure("100 keystrokes at the end of 10 MB", ms_since(t));
    t = Clock::now();
    for (int i = 0; i < 100; ++i) {
        key(edit, GDK_KEY_a + static_cast<guint>(i % 26));
        draw(edit);
    }
    figure("100 keystrokes at the end of 10 MB, each drawn", ms_since(t));
    t = Clock::now();
    for (int i = 0; i < 100; ++i) key(edit, GDK_KEY_BackSpace);
    figure("100 BackSpaces at the end of 10 MB", ms_since(t));

    key(edit, GDK_KEY_Home);
    t = Clock::now();
    for (int i = 0; i < 100; ++i) key(edit, GDK_KEY_b);
    figure("100 keystrokes at the start of 10 MB", ms_since(t));
    t = Clock::now();
    for (int i = 0; i < 100; ++i) key(edit, GDK_KEY_Right, GDK_CONTROL_MASK);
    figure("100 Ctrl+Right in one 10 MB word", ms_since(t));

    t = Clock::now();
    key(edit, GDK_KEY_a, GDK_CONTROL_MASK);
    key(edit, GDK_KEY_BackSpace);
    figure("Ctrl+A, BackSpace on 10 MB", ms_since(t));

    // Through the X selection, INCR transfer included.
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), ten.data(), static_cast<gint>(ten.size()));
    // Settling lets the clipboard ownership reach the X server before the paste asks for the
    // contents.
    settle();
    t = Clock::now();
    key(edit, GDK_KEY_v, GDK_CONTROL_MASK);
    // The paste arrives asynchronously through the selection, so time runs until the box holds
    // exactly 10 MiB; that size is reached only if the box was empty before the paste.
    bool pasted = wait_for([&] { return kada::line_edit_text_size(edit) == ten.size(); }, 120s);
    figure(pasted ? "Ctrl+V of 10 MB until it is in" : "Ctrl+V of 10 MB (did not arrive)", ms_since(t));

    // A screen reader's questions about a 10 MB text of Chinese and Latin
    // (one to three bytes a character), through the box's accessible text.
    std::string mixed;
    while (mixed.size() < (10u << 20)) mixed += "咔嗒云点播 play http://kada.example/v?id=42 ";
    kada::line_edit_set_text(edit, mixed);
    settle();
    // Typing into it before anyone asks for its accessible, for comparison.
    auto type_100 = [&](guint where, const char* what) {
        key(edit, where);
        auto t0 = Clock::now();
        for (int i = 0; i < 100; ++i) key(edit, GDK_KEY_a + static_cast<guint>(i % 26));
        figure(what, ms_since(t0));
    };
    type_100(GDK_KEY_End, "100 keystrokes at the end of 10 MB mixed, accessible off");
    type_100(GDK_KEY_Home, "100 keystrokes at the start of 10 MB mixed, accessible off");
    // The accessible is made on this first request, and the typing after it shows what having it
    // costs.
    AtkText* at = ATK_TEXT(gtk_widget_get_accessible(edit));
    // The character count falls short of the byte count, since each Chinese character takes three
    // bytes and each Latin one takes one.
    gint chars = atk_text_get_character_count(at);
    std::printf("accessible text: %d characters in %zu bytes\n", chars, mixed.size());
    t = Clock::now();
    // The first read after the accessible exists is timed on its own, apart from the repeated
    // reads below.
    g_free(atk_text_get_text(at, chars / 2, chars / 2 + 100));
    figure("AtkText: first 100-char read mid 10 MB", ms_since(t));
    const int reads = 1000;
    std::uint32_t state = 12345;
    auto next_offset = [&] {
        // A fixed seed makes every run read the same offsets; taking them modulo chars - 100 keeps
        // each 100-character read inside the text.
        state = state * 1664525u + 1013904223u;
        return static_cast<gint>(state % static_cast<std::uint32_t>(chars - 100));
    };
    t = Clock::now();
    std::size_t got = 0;
    for (int i = 0; i < reads; ++i) {
        gint o = next_offset();
        gchar* s = atk_text_get_text(at, o, o + 100);
        // The summed lengths are used at the end, so the reads feed a result that is printed.
        got += std::strlen(s);
        g_free(s);
    }
    figure("AtkText: 100-char read, random offsets (each)", ms_since(t) / reads);
    t = Clock::now();
    for (int i = 0; i < reads; ++i) {
        gint start = 0, end = 0;
        g_free(atk_text_get_string_at_offset(at, next_offset(), ATK_TEXT_GRANULARITY_WORD, &start, &end));
    }
    figure("AtkText: word at a random offset (each)", ms_since(t) / reads);
    // The caret is put at the end so the caret offset reads count the whole text before it.
    key(edit, GDK_KEY_End);
    t = Clock::now();
    for (int i = 0; i < reads; ++i) (void)atk_text_get_caret_offset(at);
    figure("AtkText: caret offset at the end (each)", ms_since(t) / reads);
    // The accessible now listens to every edit and caret move.
    type_100(GDK_KEY_End, "100 keystrokes at the end of 10 MB mixed, accessible on");
    type_100(GDK_KEY_Home, "100 keystrokes at the start of 10 MB mixed, accessible on");
    t = Clock::now();
    // Taking a full copy gives a floor to set the per-read figures against.
    got += kada::line_edit_text(edit).size();
    figure("for scale: one copy of the whole 10 MB", ms_since(t));
    if (got == 0) std::printf("nothing read\n");

    // For scale: what the same box cost as a GtkEntry.
    gtk_widget_grab_focus(entry);
    settle();
    t = Clock::now();
    // The GtkEntry gets one tenth of the text the box was given, and its set and draw are timed
    // together.
    gtk_entry_set_text(GTK_ENTRY(entry), one.c_str());
    draw(entry);
    figure("GtkEntry: set_text 1 MB and one redraw", ms_since(t));
    // Position -1 puts the caret at the end, so the keystrokes append.
    gtk_editable_set_position(GTK_EDITABLE(entry), -1);
    t = Clock::now();
    for (int i = 0; i < 10; ++i) {
        key(entry, GDK_KEY_a);
        draw(entry);
    }
    figure("GtkEntry: 10 keystrokes at the end of 1 MB, each drawn", ms_since(t));

    // Destroying the top-level window also destroys the box and the entry it holds.
    gtk_widget_destroy(window);
    settle();
    return 0;
}
