// What screen readers see of the input box: an entry whose text they read
// (by character, word or line, with the caret and the selection) and edit
// (set, insert, delete, cut, copy, paste), told of every change and caret
// move. Reads take only the asked-for part of the text, so a text of
// megabytes costs no more per question than a short one.
#pragma once

#include <gtk/gtk.h>

namespace kada {

GType line_edit_accessible_get_type();

// What a screen reader calls the box (its caption), read only when asked.
void line_edit_set_accessible_name(GtkWidget* box, const char* name);

}  // namespace kada
