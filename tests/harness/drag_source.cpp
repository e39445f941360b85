// Another program that offers a text by dragging, as a link on a page in a
// browser does: a small window at a given place whose label drags the text.
//
//   kt-drag-source X Y TEXT [TARGET]
//
// With a TARGET (UTF8_STRING, STRING, TEXT, ...) the text is offered in that
// one form only, as older X programs offer it; else in every text form.
// Prints "ready" once the window is on the screen, and "drag ended" once a
// drag is over: the target has taken the text and finished the drop (or
// refused it).
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>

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
    g_signal_connect(box, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer) {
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
