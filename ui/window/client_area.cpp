// The main window's client area: a fixed layout sized from outside.
#include "ui/window/client_area.h"

namespace kada {

namespace {

struct KadaClientArea {
    GtkFixed parent;
    int width;
    int height;
};

struct KadaClientAreaClass {
    GtkFixedClass parent_class;
};

GType kada_client_area_get_type();

#define KADA_CLIENT_AREA(o) (G_TYPE_CHECK_INSTANCE_CAST((o), kada_client_area_get_type(), KadaClientArea))

G_DEFINE_TYPE(KadaClientArea, kada_client_area, GTK_TYPE_FIXED)

// GtkFixed asks for the union of its children; this area asks for its own
// size alone, so a control at (872, 40) of width 24 in a 863-pixel-wide
// client area is simply cut off at the window's edge.
void client_area_preferred_width(GtkWidget* w, gint* minimum, gint* natural) {
    *minimum = *natural = KADA_CLIENT_AREA(w)->width;
}

void client_area_preferred_height(GtkWidget* w, gint* minimum, gint* natural) {
    *minimum = *natural = KADA_CLIENT_AREA(w)->height;
}

void kada_client_area_class_init(KadaClientAreaClass* klass) {
    GtkWidgetClass* widget = GTK_WIDGET_CLASS(klass);
    widget->get_preferred_width = client_area_preferred_width;
    widget->get_preferred_height = client_area_preferred_height;
}

void kada_client_area_init(KadaClientArea* self) {
    self->width = 1;
    self->height = 1;
}

}  // namespace

GtkWidget* client_area_new() { return GTK_WIDGET(g_object_new(kada_client_area_get_type(), nullptr)); }

void client_area_set_size(GtkWidget* area, int width, int height) {
    KadaClientArea* a = KADA_CLIENT_AREA(area);
    if (a->width == width && a->height == height) return;
    a->width = width;
    a->height = height;
    gtk_widget_queue_resize(area);
}

void client_area_get_size(GtkWidget* area, int* width, int* height) {
    KadaClientArea* a = KADA_CLIENT_AREA(area);
    *width = a->width;
    *height = a->height;
}

}  // namespace kada
