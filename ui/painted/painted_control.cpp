// The painted controls' base: its own window, hover, press and painting.
#include "ui/painted/painted_control.h"

#include "ui/control_style.h"

namespace kada {

// area_ holds the same widget as widget_ but is registered as a GObject weak pointer, so GTK sets
// it to null if the area is destroyed first; the destructor relies on that to decide whether
// detaching is still needed.
PaintedControl::PaintedControl(ControlTemplate t, PaintedRole role) : Control(std::move(t)) {
    widget_ = painted_area_new(role, this);
    area_ = widget_;
    g_object_add_weak_pointer(G_OBJECT(area_), reinterpret_cast<gpointer*>(&area_));
    // Returning TRUE stops later draw handlers, so only paint() draws the area.
    g_signal_connect(widget_, "draw", G_CALLBACK(+[](GtkWidget* w, cairo_t* cr, gpointer self) -> gboolean {
                         static_cast<PaintedControl*>(self)->paint(w, cr);
                         return TRUE;
                     }),
                     this);
}

// An area that outlives the control no longer asks it anything.
PaintedControl::~PaintedControl() {
    if (!area_) return;
    // The weak pointer is removed first so that destroying the area later cannot write into the
    // freed control.
    g_object_remove_weak_pointer(G_OBJECT(area_), reinterpret_cast<gpointer*>(&area_));
    painted_area_detach(area_);
}

void PaintedControl::paint(GtkWidget* w, cairo_t* cr) {
    GdkRGBA bg = tpl_.colour("background") ? to_rgba(*tpl_.colour("background")) : face_colour(w);
    gdk_cairo_set_source_rgba(cr, &bg);
    cairo_paint(cr);
    Look l = look();
    if (l.text.empty()) return;
    PangoLayout* layout = gtk_widget_create_pango_layout(w, nullptr);
    PangoFontDescription* desc = font_description(w, tpl_.font());
    pango_layout_set_font_description(layout, desc);
    pango_font_description_free(desc);
    pango_layout_set_single_paragraph_mode(layout, TRUE);
    pango_layout_set_text(layout, l.text.c_str(), static_cast<int>(l.text.size()));
    int tw = 0, th = 0;
    pango_layout_get_pixel_size(layout, &tw, &th);
    int w_px = gtk_widget_get_allocated_width(w), h_px = gtk_widget_get_allocated_height(w);
    // Integer division truncates: a 37-pixel text in a 100-pixel area starts at x = 31, and text
    // taller than the area gets a negative y and spills above the top.
    int x = l.centred ? (w_px - tw) / 2 : 0;
    int y = (h_px - th) / 2;
    GdkRGBA fg = to_rgba(l.colour);
    // The skin colour replaces the template colour, and its alpha is forced to 1 so the text is
    // drawn opaque.
    if (l.skin_text_colour) {
        gtk_style_context_lookup_color(gtk_widget_get_style_context(w), "theme_fg_color", &fg);
        fg.alpha = 1.0;
    }
    gdk_cairo_set_source_rgba(cr, &fg);
    cairo_move_to(cr, x, y);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
}

}  // namespace kada
