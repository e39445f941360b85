// Loading a style sheet into a GTK style provider, refusing it on the first
// complaint of GTK's parser. Needs GTK's types, not a display, so the
// compiler checks a skin's sheet exactly as the engine will.
#pragma once

#include <gtk/gtk.h>

#include <string>

namespace kada::skin {

struct CssParse {
    GtkCssProvider* provider = nullptr;  // owned by the caller; null when refused
    std::string why;
    unsigned line = 0;  // 0-based line of the first complaint in the sheet
};

CssParse load_css(const std::string& css);

}  // namespace kada::skin
