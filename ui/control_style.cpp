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

PangoFontDescription* font_description(GtkWidget* w, const std::optional<FontSpec>& spec) {
    if (!spec) {
        PangoFontDescription* desc = nullptr;
        gtk_style_context_get(gtk_widget_get_style_context(w), gtk_widget_get_state_flags(w), "font", &desc,
                              nullptr);
        return desc ? desc : pango_font_description_from_string("Sans 9");
    }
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
