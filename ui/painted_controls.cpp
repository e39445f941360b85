// The control kinds that paint themselves: labels and links.
#include "ui/painted_controls.h"

#include "ui/control_style.h"

namespace kada {

namespace {

// Labels and links paint themselves into a window of their own, so that
// they really cover whatever lies below them in the stacking order.
class PaintedControl : public Control {
public:
    explicit PaintedControl(ControlTemplate t) : Control(std::move(t)) {
        widget_ = gtk_drawing_area_new();
        g_signal_connect(widget_, "draw", G_CALLBACK(+[](GtkWidget* w, cairo_t* cr, gpointer self) -> gboolean {
                             static_cast<PaintedControl*>(self)->paint(w, cr);
                             return TRUE;
                         }),
                         this);
    }

protected:
    struct Look {
        std::string text;
        Rgb colour;
        bool centred = false;
        // Drawn in the skin's text colour instead: a label left in the
        // template's default black would vanish on a dark skin.
        bool skin_text_colour = false;
    };
    virtual Look look() const = 0;

    void paint(GtkWidget* w, cairo_t* cr) {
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
        int x = l.centred ? (w_px - tw) / 2 : 0;
        int y = (h_px - th) / 2;
        GdkRGBA fg = to_rgba(l.colour);
        if (l.skin_text_colour) {
            gtk_style_context_lookup_color(gtk_widget_get_style_context(w), "theme_fg_color", &fg);
            fg.alpha = 1.0;
        }
        gdk_cairo_set_source_rgba(cr, &fg);
        cairo_move_to(cr, x, y);
        pango_cairo_show_layout(cr, layout);
        g_object_unref(layout);
    }
};

class Label : public PaintedControl {
public:
    using PaintedControl::PaintedControl;

protected:
    Look look() const override {
        Rgb colour = tpl_.colour("colour").value_or(Rgb{});
        bool black = colour.r == 0 && colour.g == 0 && colour.b == 0;
        return {tpl_.text("text"), colour, false, black};
    }
};

// The footer link as it is drawn: its caption, or its target when it has
// none, centred in its normal colour.
class HyperLinker : public PaintedControl {
public:
    using PaintedControl::PaintedControl;

protected:
    Look look() const override {
        std::string text = tpl_.text("caption");
        if (text.empty()) text = tpl_.text("target");
        return {text, tpl_.colour("normal_colour").value_or(Rgb{0, 0, 255}), true};
    }
};

}  // namespace

std::unique_ptr<Control> create_label(const ControlTemplate& t) { return std::make_unique<Label>(t); }
std::unique_ptr<Control> create_hyperlinker(const ControlTemplate& t) { return std::make_unique<HyperLinker>(t); }

}  // namespace kada
