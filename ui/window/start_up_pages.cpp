// Start-up reads some 10 MiB of the CJK font files that no later drawing
// needs (platform/font_pages.cpp says why). They are given back once the
// window shows what it shows at start: the window drawn, the welcome page
// in, the labels drawn again over it. Giving them back earlier would only
// have the next draw read them again.
#include "ui/window/start_up_pages.h"

#include <webkit2/webkit2.h>

#include "platform/font_pages.h"

namespace kada {

namespace {

// Quiet this long after the last draw, start-up's drawing is taken as done.
constexpr guint kSettledMs = 250;
// A page that takes longer than this does not hold the rest back.
constexpr guint kPageWaitMs = 5000;

struct StartUp {
    bool armed = false, drawn = false, page_in = false;
    guint settle = 0, page_wait = 0;
    GtkWidget* window = nullptr;
    GtkWidget* view = nullptr;
};

StartUp& start_up() {
    static StartUp s;
    return s;
}

void disconnect_all();

void settle_again() {
    StartUp& s = start_up();
    if (!s.drawn || !s.page_in) return;
    if (s.settle) g_source_remove(s.settle);
    s.settle = g_timeout_add_full(
        G_PRIORITY_LOW, kSettledMs,
        +[](gpointer) -> gboolean {
            StartUp& s = start_up();
            s.settle = 0;
            // Nothing calls settle_again() after this.
            disconnect_all();
            platform::release_font_file_pages();
            return G_SOURCE_REMOVE;
        },
        nullptr, nullptr);
}

void page_in() {
    StartUp& s = start_up();
    if (s.page_in) return;
    s.page_in = true;
    if (s.page_wait) g_source_remove(s.page_wait);
    s.page_wait = 0;
    settle_again();
}

gboolean on_draw(GtkWidget*, cairo_t*, gpointer) {
    StartUp& s = start_up();
    if (!s.drawn) {
        s.drawn = true;
        if (!s.page_in)
            s.page_wait = g_timeout_add(kPageWaitMs, +[](gpointer) -> gboolean {
                start_up().page_wait = 0;
                page_in();
                return G_SOURCE_REMOVE;
            }, nullptr);
    }
    settle_again();
    return FALSE;
}

// A load that fails ends with WEBKIT_LOAD_FINISHED too.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    if (event == WEBKIT_LOAD_FINISHED) page_in();
}

void disconnect_all() {
    StartUp& s = start_up();
    if (s.page_wait) g_source_remove(s.page_wait);
    s.page_wait = 0;
    if (s.window) {
        g_signal_handlers_disconnect_by_func(s.window, reinterpret_cast<gpointer>(on_draw), nullptr);
        g_object_remove_weak_pointer(G_OBJECT(s.window), reinterpret_cast<gpointer*>(&s.window));
        s.window = nullptr;
    }
    if (s.view) {
        g_signal_handlers_disconnect_by_func(s.view, reinterpret_cast<gpointer>(on_load_changed), nullptr);
        g_object_remove_weak_pointer(G_OBJECT(s.view), reinterpret_cast<gpointer*>(&s.view));
        s.view = nullptr;
    }
}

}  // namespace

void give_back_start_up_font_pages(GtkWidget* window, GtkWidget* view) {
    StartUp& s = start_up();
    if (s.armed || !window) return;
    s.armed = true;
    s.window = window;
    g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&s.window));
    g_signal_connect_after(window, "draw", G_CALLBACK(on_draw), nullptr);
    if (view && WEBKIT_IS_WEB_VIEW(view)) {
        s.view = view;
        g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&s.view));
        g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    } else {
        s.page_in = true;
    }
}

}  // namespace kada
