// The main window's client area: a fixed layout whose size is set from
// outside (the window's outer size less the frame) and never follows its
// children. Controls that reach past it are clipped by the window, as in
// the window's model; they never make the window grow.
#pragma once

#include <gtk/gtk.h>

namespace kada {

GtkWidget* client_area_new();

// The size the area asks for, both as its minimum and its natural size.
void client_area_set_size(GtkWidget* area, int width, int height);
void client_area_get_size(GtkWidget* area, int* width, int* height);

}  // namespace kada
