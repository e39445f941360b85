// Giving back, once, the font file pages that start-up's text read.
#pragma once

#include <gtk/gtk.h>

namespace kada {

// The first call arranges it for the run: once `window` has drawn, the
// first page of `view` (a WebKitWebView, or null) has finished or failed
// loading, and the window has then not drawn for a moment, the pages of
// the font files that laying out start-up's text read are given back
// (platform/font_pages.h). Later calls do nothing.
void give_back_start_up_font_pages(GtkWidget* window, GtkWidget* view);

}  // namespace kada
