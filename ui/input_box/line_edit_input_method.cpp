// The input box and the input method: the preedit shown at the caret, the
// text around the caret the method may read and delete, and where the
// method's window goes.

#include "ui/input_box/line_edit_impl.h"

namespace kada::line_edit_detail {

// Calls gtk_im_context_reset only when need_im_reset is set, and clears the flag first, so
// repeated calls between two edits reset the method at most once.
void Impl::reset_im() {
    if (!need_im_reset) return;
    need_im_reset = false;
    gtk_im_context_reset(im);
}

// Tells the input method where the caret is, so it can place its window: a zero-width rectangle at
// the caret's left edge, as tall as the font's ascent plus descent in pixels. Before the widget is
// realized, or without a context, it does nothing.
void Impl::update_im_location() {
    if (!gtk_widget_get_realized(w) || !im) return;
    PangoLayout* l = current_layout();
    ensure_metrics();
    GdkRectangle r;
    r.x = caret_px();
    r.y = layout_y(l);
    r.width = 0;
    r.height = PANGO_PIXELS(ascent + descent);
    gtk_im_context_set_cursor_location(im, &r);
}

// --- input method ------------------------------------------------------------

void im_commit(GtkIMContext*, const gchar* str, gpointer self) {
    // An empty commit changes nothing; any other text goes through enter_text, just as typed text
    // does.
    Impl* d = impl_of(self);
    if (str && *str) d->enter_text(str);
}

void im_preedit_changed(GtkIMContext* ctx, gpointer self) {
    Impl* d = impl_of(self);
    gchar* str = nullptr;
    PangoAttrList* attrs = nullptr;
    gint cursor_chars = 0;
    gtk_im_context_get_preedit_string(ctx, &str, &attrs, &cursor_chars);
    d->preedit = str ? str : "";
    if (d->preedit_attrs) pango_attr_list_unref(d->preedit_attrs);
    d->preedit_attrs = attrs;
    // The method gives its caret in characters. It is clamped to the preedit's length and turned
    // into bytes, which caret_index adds to the caret's layout index; for example, "é1" with
    // cursor_chars 2 gives 3 bytes.
    glong n = g_utf8_strlen(d->preedit.c_str(), -1);
    cursor_chars = std::clamp(cursor_chars, 0, static_cast<gint>(n));
    d->preedit_cursor = static_cast<std::size_t>(g_utf8_offset_to_pointer(d->preedit.c_str(), cursor_chars) - d->preedit.c_str());
    g_free(str);
    // The layout must be rebuilt with the new preedit spliced in before fix_scroll measures the
    // caret.
    d->invalidate();
    d->fix_scroll();
    d->pend_blink();
    gtk_widget_queue_draw(d->w);
}

gboolean im_retrieve_surrounding(GtkIMContext* ctx, gpointer self) {
    Impl* d = impl_of(self);
    // Enough around the caret for any input method, never the whole text.
    std::size_t lo = d->text.floor(d->cursor - std::min<std::size_t>(d->cursor, 2048));
    // Up to 2048 bytes on each side of the caret, clipped at the text's ends, with both ends
    // passed through text.floor. The caret is given relative to lo: with the caret at 100 in a
    // 5000-byte text, lo is 0, hi is 2148 and the caret is 100.
    std::size_t hi = d->text.floor(std::min(d->size(), d->cursor + 2048));
    gtk_im_context_set_surrounding(ctx, d->text.data() + lo, static_cast<gint>(hi - lo), static_cast<gint>(d->cursor - lo));
    return TRUE;
}

gboolean im_delete_surrounding(GtkIMContext*, gint offset, gint n_chars, gpointer self) {
    Impl* d = impl_of(self);
    // offset and n_chars are counts relative to the caret, stepped through with text.back and
    // text.forward. A negative offset walks back from the caret, and n_chars then walks forward
    // from there; a negative n_chars deletes nothing.
    std::size_t from = offset < 0 ? d->text.back(d->cursor, static_cast<std::size_t>(-offset))
                                  : d->text.forward(d->cursor, static_cast<std::size_t>(offset));
    std::size_t to = d->text.forward(from, static_cast<std::size_t>(std::max(n_chars, 0)));
    d->erase(from, to);
    return TRUE;
}

}  // namespace kada::line_edit_detail
