// The template's colours and fonts turned into GTK colours, CSS and Pango
// font descriptions.
#include "ui/control_style.h"

namespace kada {

GdkRGBA to_rgba(const Rgb& c) {
    return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, 1.0};
}

GdkRGBA face_colour(GtkWidget* w) {
    GtkWidget* top = gtk_widget_get_toplevel(w);
    GdkRGBA c{240 / 255.0, 240 / 255.0, 240 / 255.0, 1.0};
    GtkStyleContext* ctx = gtk_widget_get_style_context(top ? top : w);
    gtk_style_context_lookup_color(ctx, "theme_bg_color", &c);
    c.alpha = 1.0;
    return c;
}

// Text sizes in the fixed layout. Every control has a place and a size in
// pixels, so its text is given in pixels too and is never scaled on its own:
// a font setting (Xft.dpi, GDK_DPI_SCALE, a larger desktop font size in
// points) leaves every text of the window as it is at 96 dpi, since text
// grown inside a box that did not grow with it is cut off. The one setting
// that makes the window larger, the window scale (GDK_SCALE), scales the
// boxes and their text together. Template fonts are pixel heights already;
// a control without one takes the desktop's interface font, its size in
// points taken at 96 dpi.
PangoFontDescription* default_gui_font(GtkWidget* w) {
    gchar* name = nullptr;
    g_object_get(gtk_widget_get_settings(w), "gtk-font-name", &name, nullptr);
    PangoFontDescription* desc = pango_font_description_from_string(name && *name ? name : "Sans 9");
    g_free(name);
    if (!pango_font_description_get_size_is_absolute(desc)) {
        double points = pango_font_description_get_size(desc) / double(PANGO_SCALE);
        if (points <= 0) points = 9;
        pango_font_description_set_absolute_size(desc, points * 96.0 / 72.0 * PANGO_SCALE);
    }
    return desc;
}

FontSpec default_gui_font_spec(GtkWidget* w) {
    PangoFontDescription* desc = default_gui_font(w);
    FontSpec f;
    const char* family = pango_font_description_get_family(desc);
    f.face = family ? family : "Sans";
    f.pixel_height = pango_font_description_get_size(desc) / PANGO_SCALE;
    f.weight = pango_font_description_get_weight(desc);
    f.italic = pango_font_description_get_style(desc) != PANGO_STYLE_NORMAL;
    pango_font_description_free(desc);
    return f;
}

PangoFontDescription* font_description(GtkWidget* w, const std::optional<FontSpec>& spec) {
    if (!spec) return default_gui_font(w);
    PangoFontDescription* desc = pango_font_description_new();
    pango_font_description_set_family(desc, spec->face.c_str());
    pango_font_description_set_absolute_size(desc, spec->pixel_height * PANGO_SCALE);
    pango_font_description_set_weight(desc, static_cast<PangoWeight>(spec->weight ? spec->weight : 400));
    pango_font_description_set_style(desc, spec->italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
    return desc;
}

std::string css_font(const FontSpec& f) {
    std::string css = "font-family: \"";
    for (char c : f.face) {
        if (c == '"' || c == '\\') css += '\\';
        css += c;
    }
    css += "\"; font-size: " + std::to_string(f.pixel_height) + "px; font-weight: " +
           std::to_string(f.weight ? f.weight : 400) + "; font-style: " + (f.italic ? "italic" : "normal") + ";";
    return css;
}

void apply_css(GtkWidget* w, const std::string& css) {
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(w), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
}

}  // namespace kada
