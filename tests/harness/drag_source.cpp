// Another program that offers a text by dragging, as a link on a page in a
// browser does: a small window at a given place whose label drags the text.
//
//   kt-drag-source X Y TEXT [TARGET]
//
// With a TARGET (UTF8_STRING, STRING, TEXT, ...) the text is offered in that
// one form only, as older X programs offer it; else in every text form.
// Prints "ready" once the window is on the screen, "drag began" once a drag
// has started (the pointer is the drag's from then on), "answered X Y
// ACCEPTED" once the target has answered the drag at the pointer's place X Y
// (ACCEPTED: 1 if it takes the text there, 0 if not), and "drag ended" once
// a drag is over: the target has taken the text and finished the drop (or
// refused it).
//
// Why the answer: a drop lands where the target was last told the pointer
// is, and is let go only if the target's last answer took the text. The
// drag protocol (XDND) has one position on its way at a time, and GDK drops
// a pointer motion that comes while an answer is outstanding instead of
// sending it later; so on a busy machine the target may never hear of the
// pointer's last place, and a release lands short, or nowhere. This program
// tells the target where the pointer is until it has answered there, and
// whoever drives the pointer lets go only after that answer, as a hand
// waits for the drop marker.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct Drag {
    GdkDragContext* context = nullptr;
    guint timer = 0;
    int x = 0, y = 0;  // the last place sent
    bool sent = false;
};
Drag drag;

// Sends the pointer's place to the target under it, if no answer is
// outstanding; a send that goes through at the place last sent means the
// target has answered there.
gboolean tell_target(gpointer) {
    GdkDragContext* context = drag.context;
    GdkScreen* screen = nullptr;
    int px = 0, py = 0;
    gdk_device_get_position(gdk_drag_context_get_device(context), &screen, &px, &py);
    GdkWindow* dest = nullptr;
    GdkDragProtocol protocol = GDK_DRAG_PROTO_NONE;
    gdk_drag_find_window_for_screen(context, gdk_drag_context_get_drag_window(context), screen, px, py, &dest,
                                    &protocol);
    if (!dest) {
        drag.sent = false;
        return G_SOURCE_CONTINUE;
    }
    const bool held_back = gdk_drag_motion(context, dest, protocol, px, py, gdk_drag_context_get_suggested_action(context),
                                           gdk_drag_context_get_actions(context), GDK_CURRENT_TIME);
    g_object_unref(dest);
    if (!held_back) {
        if (drag.sent && drag.x == px && drag.y == py) {
            std::printf("answered %d %d %d\n", px, py, gdk_drag_context_get_selected_action(context) != 0);
            std::fflush(stdout);
        }
        drag.x = px;
        drag.y = py;
        drag.sent = true;
    }
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
    if ((argc != 4 && argc != 5) || !gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "usage: kt-drag-source X Y TEXT [TARGET] (with a display)\n");
        return 2;
    }
    static std::string text = argv[3];
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "drag source");
    gtk_window_set_default_size(GTK_WINDOW(window), 200, 40);
    gtk_window_move(GTK_WINDOW(window), std::atoi(argv[1]), std::atoi(argv[2]));
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(box), gtk_label_new("drag me"));
    gtk_container_add(GTK_CONTAINER(window), box);
    if (argc == 5) {
        GtkTargetEntry only = {argv[4], 0, 0};
        gtk_drag_source_set(box, GDK_BUTTON1_MASK, &only, 1, GDK_ACTION_COPY);
    } else {
        gtk_drag_source_set(box, GDK_BUTTON1_MASK, nullptr, 0, GDK_ACTION_COPY);
        gtk_drag_source_add_text_targets(box);
    }
    g_signal_connect(box, "drag-data-get", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* sd, guint, guint, gpointer) {
                         gtk_selection_data_set_text(sd, text.data(), static_cast<gint>(text.size()));
                     }),
                     nullptr);
    g_signal_connect(box, "drag-begin", G_CALLBACK(+[](GtkWidget*, GdkDragContext* context, gpointer) {
                         drag.context = GDK_DRAG_CONTEXT(g_object_ref(context));
                         drag.sent = false;
                         drag.timer = g_timeout_add(20, tell_target, nullptr);
                         std::printf("drag began\n");
                         std::fflush(stdout);
                     }),
                     nullptr);
    g_signal_connect(box, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer) {
                         if (drag.timer) g_source_remove(drag.timer);
                         if (drag.context) g_object_unref(drag.context);
                         drag = {};
                         std::printf("drag ended\n");
                         std::fflush(stdout);
                     }),
                     nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                         std::printf("ready\n");
                         std::fflush(stdout);
                         return FALSE;
                     }),
                     nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
