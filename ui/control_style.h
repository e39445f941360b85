// Colours and fonts as the control kinds draw them: the template's values
// turned into what GTK and Pango take.
#pragma once

#include <optional>
#include <string>

#include <gtk/gtk.h>

#include "ui/template.h"

namespace kada {

GdkRGBA to_rgba(const Rgb& c);

// The face colour: whatever the current theme (or skin) paints window
// backgrounds with, so painted strips match the window around them.
GdkRGBA face_colour(GtkWidget* w);

// The template's font, or the default GUI font when it has none, both in
// pixels whatever the font resolution (the rule is in control_style.cpp).
// Free it with pango_font_description_free.
PangoFontDescription* font_description(GtkWidget* w, const std::optional<FontSpec>& spec);

PangoFontDescription* default_gui_font(GtkWidget* w);
FontSpec default_gui_font_spec(GtkWidget* w);

// The font as CSS declarations, for widgets styled through CSS.
std::string css_font(const FontSpec& f);

// A style sheet for this one widget, above the theme's.
void apply_css(GtkWidget* w, const std::string& css);

}  // namespace kada
