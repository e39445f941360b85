// The process-wide event observer, put in front of GTK's handler.
#include "ui/balloon/event_hook.h"

#include <utility>
#include <vector>

#include <gtk/gtk.h>

namespace kada {

namespace {

struct Entry {
    int id;
    EventObserver observer;
};

std::vector<Entry>& observers() {
    static std::vector<Entry> list;
    return list;
}
int g_next_id = 1;
bool g_installed = false;

// GTK's own handling, as gtk_init puts it in place.
void gtk_only(GdkEvent* event, gpointer) { gtk_main_do_event(event); }

void dispatch(GdkEvent* event, gpointer) {
    // An observer may add or remove observers: walk by id, not by iterator.
    std::vector<int> ids;
    for (const auto& e : observers()) ids.push_back(e.id);
    for (int id : ids) {
        EventObserver o;
        for (const auto& e : observers())
            if (e.id == id) o = e.observer;
        if (o) o(event);
    }
    gtk_main_do_event(event);
}

}  // namespace

int add_event_observer(EventObserver observer) {
    int id = g_next_id++;
    observers().push_back({id, std::move(observer)});
    if (!g_installed) {
        gdk_event_handler_set(dispatch, nullptr, nullptr);
        g_installed = true;
    }
    return id;
}

void remove_event_observer(int id) {
    auto& list = observers();
    for (auto it = list.begin(); it != list.end(); ++it)
        if (it->id == id) {
            list.erase(it);
            break;
        }
    if (list.empty() && g_installed) {
        gdk_event_handler_set(gtk_only, nullptr, nullptr);
        g_installed = false;
    }
}

bool event_hook_installed() { return g_installed; }

}  // namespace kada
