// The input box's editing: caret and selection moves, insertions and
// deletions through GtkEditable so that its signals see every change, and
// the key bindings that call them.

#include "ui/input_box/line_edit_impl.h"

#include <cstring>

#include <gdk/gdkkeysyms.h>

namespace kada::line_edit_detail {

void Impl::set_positions(std::size_t c, std::size_t a) {
    // Both offsets are clamped to the text's size, then passed through text.floor. For example, c
    // = 999 on a 10-byte text becomes text.floor(10).
    c = text.floor(std::min(c, size()));
    a = text.floor(std::min(a, size()));
    bool moved = c != cursor || a != anchor;
    cursor = c;
    anchor = a;
    // An unchanged pair skips the redraw, the primary update and the signal, so repeated calls
    // cost little.
    if (!moved) return;
    // Layout is invalidated before fix_scroll measures the new caret. positions_changed is emitted
    // last, after the scroll, the primary selection and the blink are current.
    invalidate();
    fix_scroll();
    update_primary();
    pend_blink();
    gtk_widget_queue_draw(w);
    g_signal_emit(w, positions_changed_signal, 0);
}

void Impl::move(Step step, int dir, bool extend) {
    reset_im();
    std::size_t p = cursor;
    // A plain move with a selection only collapses it: character and word steps go to its near
    // edge, while Home and End go to the text's ends.
    if (has_selection() && !extend) {
        if (step == Step::Ends) p = dir < 0 ? 0 : size();
        else p = dir < 0 ? sel_lo() : sel_hi();
    } else {
        switch (step) {
        case Step::Chars:
            p = dir < 0 ? prev_stop(text, cursor) : next_stop(text, cursor);
            // The bell rings only when a character step cannot move, at either end of the text.
            if (p == cursor) gtk_widget_error_bell(w);
            break;
        case Step::Words:
            p = dir < 0 ? words().backward(cursor, false) : words().forward(cursor, false);
            break;
        case Step::Ends:
            p = dir < 0 ? 0 : size();
            break;
        }
    }
    // Extending keeps the anchor. Otherwise the anchor follows the caret and any selection
    // collapses.
    set_positions(p, extend ? anchor : p);
}

void Impl::end_change() {
    // Only the outermost end_change emits, and only if something changed meanwhile. Each
    // begin_change needs exactly one end_change, or "changed" is held back for good.
    if (--change_depth == 0 && change_pending) {
        change_pending = false;
        g_signal_emit_by_name(w, "changed");
    }
}

void Impl::emit_changed() {
    // Inside begin_change/end_change, the signal is only noted and emitted once at the end.
    if (change_depth > 0) change_pending = true;
    else g_signal_emit_by_name(w, "changed");
}

// Inserts at a byte offset; gives the byte offset after the insertion.
std::size_t Impl::insert(std::size_t at, const std::string& t) {
    // GtkEditable counts in characters: the byte offset is converted, and pos comes back as the
    // character position after the new text, which is turned back into bytes.
    auto pos = static_cast<gint>(char_pos(at));
    gtk_editable_insert_text(editable(), t.c_str(), static_cast<gint>(t.size()), &pos);
    return text.byte_of(static_cast<std::size_t>(pos));
}

void Impl::erase(std::size_t from, std::size_t to) {
    // Empty or inverted ranges return early, so no delete-text signal is emitted.
    if (from >= to) return;
    gtk_editable_delete_text(editable(), static_cast<gint>(char_pos(from)), static_cast<gint>(char_pos(to)));
}

void Impl::delete_selection() {
    if (has_selection()) erase(sel_lo(), sel_hi());
}

// What typing does: the selection, or in overwrite mode the next
// character, gives way to the text.
void Impl::enter_text(const std::string& t) {
    // In overwrite mode with no selection, the cluster after the caret gives way. At the end of
    // the text, nothing is erased and the text is appended.
    if (has_selection()) delete_selection();
    else if (overwrite && cursor < size()) erase(cursor, next_stop(text, cursor));
    // By now cursor already reflects any erase, since real_delete_text moved it.
    std::size_t end = insert(cursor, t);
    set_positions(end, end);
}

// BackSpace takes the character cluster before the caret, except where
// the script composes clusters from parts (accents, Indic vowel signs):
// there only the last part goes.
void Impl::backspace() {
    reset_im();
    if (has_selection()) {
        delete_selection();
        return;
    }
    std::size_t p = prev_stop(text, cursor);
    if (p == cursor) {
        gtk_widget_error_bell(w);
        return;
    }
    // For example, e followed by a combining acute (or a precomposed é) gives two characters in
    // NFD. The whole cluster is erased and the first character, e, is put back, so only the accent
    // goes.
    if (backspace_deletes_character(text, cursor)) {
        std::string cluster(text.data() + p, cursor - p);
        g_autofree char* nfd = g_utf8_normalize(cluster.data(), static_cast<gssize>(cluster.size()), G_NORMALIZE_NFD);
        // If normalizing fails, the length is 0 and the cluster stays erased.
        glong len = nfd ? g_utf8_strlen(nfd, -1) : 0;
            erase(p, cursor);
        // A cluster of one character needs nothing put back.
        if (len > 1) {
            std::string keep(nfd, static_cast<std::size_t>(g_utf8_offset_to_pointer(nfd, len - 1) - nfd));
            // The erase already moved the caret to p, where the kept part is reinserted.
            std::size_t end = insert(cursor, keep);
            set_positions(end, end);
        }
        } else {
        erase(p, cursor);
    }
}

void Impl::delete_chars_forward() {
    reset_im();
    if (has_selection()) delete_selection();
    else if (cursor < size()) erase(cursor, next_stop(text, cursor));
    else gtk_widget_error_bell(w);
}

void Impl::delete_word(int dir) {
    reset_im();
    if (has_selection()) {
        delete_selection();
        return;
    }
    // With no selection, Ctrl+BackSpace deletes back to the previous word stop and Ctrl+Delete
    // forward to the next.
    if (dir < 0) erase(words().backward(cursor, false), cursor);
    else erase(cursor, words().forward(cursor, false));
}

void Impl::toggle_overwrite() {
    reset_im();
    // Only the mode flips; the text is untouched, and the redraw and blink restart show the
    // change.
    overwrite = !overwrite;
    pend_blink();
    gtk_widget_queue_draw(w);
}

// --- GtkEditable ---------------------------------------------------------------

void real_insert_text(GtkEditable* e, const gchar* t, gint len, gint* position) {
    Impl* d = impl_of(e);
    // A negative length means t ends at its NUL.
    if (len < 0) len = static_cast<gint>(std::strlen(t));
    auto total = static_cast<gint>(d->text.chars());
    // Positions out of range, including -1, mean the end. For example, 12 on a 5-character text
    // inserts at 5.
    gint pos = *position < 0 || *position > total ? total : *position;
    std::size_t at = d->text.byte_of(static_cast<std::size_t>(pos));
    auto n = static_cast<std::size_t>(len);
    std::size_t before = d->text.chars();
    d->text.insert(at, std::string_view(t, n));
    bool moved = false;
    // Offsets past the insertion point move right by the inserted byte count. One exactly at it
    // stays put, so the caret ends before the new text unless a caller moves it.
    for (std::size_t* p : {&d->cursor, &d->anchor})
        if (*p > at) {
            *p += n;
            moved = true;
        }
    if (d->view > at) d->view += n;
    *position = pos + static_cast<gint>(d->text.chars() - before);
    d->invalidate();
    d->fix_scroll();
    gtk_widget_queue_draw(d->w);
    d->emit_changed();
    // positions_changed follows only when the caret or the anchor moved; a shift of view alone
    // does not count.
    if (moved) g_signal_emit(d->w, positions_changed_signal, 0);
}

void real_delete_text(GtkEditable* e, gint start, gint end) {
    Impl* d = impl_of(e);
    auto total = static_cast<gint>(d->text.chars());
    // end -1, or past the end, means the end, and start is clamped to 0. An empty range returns
    // without any signal.
    if (end < 0 || end > total) end = total;
    if (start < 0) start = 0;
    if (start >= end) return;
    std::size_t from = d->text.byte_of(static_cast<std::size_t>(start));
    std::size_t to = d->text.byte_of(static_cast<std::size_t>(end));
    d->text.erase(from, to);
    bool moved = d->cursor > from || d->anchor > from;
    // Offsets inside the removed range go to from, and offsets after it move back by its length.
    // For example, with from 3 and to 7: 5 becomes 3, 9 becomes 5, and 2 stays.
    for (std::size_t* p : {&d->cursor, &d->anchor, &d->view})
        if (*p > from) *p -= std::min(*p, to) - from;
    d->invalidate();
    d->fix_scroll();
    // The primary selection is updated, since a deletion can empty the selection.
    d->update_primary();
    gtk_widget_queue_draw(d->w);
    d->emit_changed();
    if (moved) g_signal_emit(d->w, positions_changed_signal, 0);
}

void do_insert_text(GtkEditable* e, const gchar* t, gint len, gint* position) {
    if (len < 0) len = static_cast<gint>(std::strlen(t));
    // The reference keeps the widget alive while insert-text handlers run.
    g_object_ref(e);
    // Whatever comes in leaves as valid UTF-8 without NULs, and ends
    // where the signal's copy of it will end.
    if (g_utf8_validate(t, len, nullptr)) {
        std::string copy(t, static_cast<std::size_t>(len));
        g_signal_emit_by_name(e, "insert-text", copy.c_str(), len, position);
    } else {
        g_autofree char* valid = g_utf8_make_valid(t, len);
        g_signal_emit_by_name(e, "insert-text", valid, static_cast<gint>(std::strlen(valid)), position);
    }
    g_object_unref(e);
}

void do_delete_text(GtkEditable* e, gint start, gint end) {
    g_object_ref(e);
    g_signal_emit_by_name(e, "delete-text", start, end);
    g_object_unref(e);
}

gchar* get_chars(GtkEditable* e, gint start, gint end) {
    Impl* d = impl_of(e);
    auto total = static_cast<gint>(d->text.chars());
    if (end < 0 || end > total) end = total;
    // These are the same range rules as for delete, with start clamped into 0..end. The result is
    // a new string the caller frees.
    start = std::clamp(start, 0, end);
    std::size_t from = d->text.byte_of(static_cast<std::size_t>(start));
    std::size_t to = d->text.byte_of(static_cast<std::size_t>(end));
    return g_strndup(d->text.data() + from, to - from);
}

void set_selection_bounds(GtkEditable* e, gint start, gint end) {
    Impl* d = impl_of(e);
    auto total = static_cast<gint>(d->text.chars());
    // Out-of-range bounds mean the end. start becomes the anchor and end the caret, so a backward
    // range keeps its direction.
    if (start < 0 || start > total) start = total;
    if (end < 0 || end > total) end = total;
    d->reset_im();
    d->set_positions(d->text.byte_of(static_cast<std::size_t>(end)), d->text.byte_of(static_cast<std::size_t>(start)));
}

gboolean get_selection_bounds(GtkEditable* e, gint* start, gint* end) {
    Impl* d = impl_of(e);
    *start = static_cast<gint>(d->text.char_of(d->anchor));
    *end = static_cast<gint>(d->text.char_of(d->cursor));
    // The bounds are anchor and caret in characters; with no selection both equal the caret and
    // FALSE is returned.
    return d->has_selection();
}

void set_position(GtkEditable* e, gint position) {
    Impl* d = impl_of(e);
    auto total = static_cast<gint>(d->text.chars());
    // An out-of-range position, including -1, puts the caret at the end and clears any selection.
    if (position < 0 || position > total) position = total;
    std::size_t b = d->text.byte_of(static_cast<std::size_t>(position));
    d->set_positions(b, b);
}

gint get_position(GtkEditable* e) { return static_cast<gint>(impl_of(e)->text.char_of(impl_of(e)->cursor)); }

// do_insert_text and do_delete_text emit the insert-text and delete-text signals, and
// real_insert_text and real_delete_text carry out the edits. So every edit passes through handlers
// connected to those signals.
void kada_line_edit_editable_init(GtkEditableInterface* iface) {
    iface->do_insert_text = do_insert_text;
    iface->do_delete_text = do_delete_text;
    iface->insert_text = real_insert_text;
    iface->delete_text = real_delete_text;
    iface->get_chars = get_chars;
    iface->set_selection_bounds = set_selection_bounds;
    iface->get_selection_bounds = get_selection_bounds;
    iface->set_position = set_position;
    iface->get_position = get_position;
}

gboolean key_press(GtkWidget* w, GdkEventKey* ev) {
    Impl* d = impl_of(w);
    d->pend_blink();
    // The input method sees each key first; a key it consumes sets need_im_reset and goes no
    // further.
    if (gtk_im_context_filter_keypress(d->im, ev)) {
        d->need_im_reset = true;
        return TRUE;
    }
    // The bindings below apply only while nothing but Ctrl and Shift is held. With Alt or another
    // default modifier, the key goes to the parent class.
    guint mods = ev->state & gtk_accelerator_get_default_mod_mask();
    bool ctrl = mods & GDK_CONTROL_MASK, shift = mods & GDK_SHIFT_MASK;
    bool ours = !(mods & ~(GDK_CONTROL_MASK | GDK_SHIFT_MASK));
    if (ours) {
        switch (ev->keyval) {
        case GDK_KEY_Left:
        case GDK_KEY_KP_Left:
            d->move(ctrl ? Step::Words : Step::Chars, -1, shift);
            return TRUE;
        case GDK_KEY_Right:
        case GDK_KEY_KP_Right:
            d->move(ctrl ? Step::Words : Step::Chars, 1, shift);
            return TRUE;
        case GDK_KEY_Home:
        case GDK_KEY_KP_Home:
            d->move(Step::Ends, -1, shift);
            return TRUE;
        case GDK_KEY_End:
        case GDK_KEY_KP_End:
            d->move(Step::Ends, 1, shift);
            return TRUE;
        case GDK_KEY_BackSpace:
            if (ctrl) d->delete_word(-1);
            else d->backspace();
            return TRUE;
        case GDK_KEY_Delete:
        case GDK_KEY_KP_Delete:
            // Shift+Delete cuts. Ctrl+Delete, with or without Shift, deletes a word forward.
            if (shift && !ctrl) d->cut();
            else if (ctrl) d->delete_word(1);
            else d->delete_chars_forward();
            return TRUE;
        case GDK_KEY_Insert:
        case GDK_KEY_KP_Insert:
            // Shift+Insert pastes, Ctrl+Insert copies, and plain Insert toggles overwrite.
            // Ctrl+Shift+Insert is left to the remaining bindings and the parent class.
            if (shift && !ctrl) d->paste(GDK_SELECTION_CLIPBOARD);
            else if (ctrl && !shift) d->copy();
            else if (!ctrl && !shift) d->toggle_overwrite();
            else break;
            return TRUE;
        default:
            break;
        }
        if (ctrl) {
            // Lowercasing lets the Shift variants, such as Ctrl+Shift+A, match the same cases.
            switch (gdk_keyval_to_lower(ev->keyval)) {
            case GDK_KEY_a:
                // Ctrl+Shift+A, like Ctrl+backslash, deselects and leaves the caret where it is.
                if (shift) d->set_positions(d->cursor, d->cursor);
                else d->select_all();
                return TRUE;
            case GDK_KEY_slash:
                d->select_all();
                return TRUE;
            case GDK_KEY_backslash:
                d->set_positions(d->cursor, d->cursor);
                return TRUE;
            case GDK_KEY_c:
                // Ctrl+Shift+C, X and V are left to the parent class.
                if (shift) break;
                d->copy();
                return TRUE;
            case GDK_KEY_x:
                if (shift) break;
                d->cut();
                return TRUE;
            case GDK_KEY_v:
                if (shift) break;
                d->paste(GDK_SELECTION_CLIPBOARD);
                return TRUE;
            default:
                break;
            }
        }
    }
    // Keys without a binding here, including plain printable ones, go to the parent widget class.
    return parent_widget_class()->key_press_event(w, ev);
}

gboolean key_release(GtkWidget* w, GdkEventKey* ev) {
    Impl* d = impl_of(w);
    // Releases also go through the input method, which may consume them like presses.
    if (gtk_im_context_filter_keypress(d->im, ev)) {
        d->need_im_reset = true;
        return TRUE;
    }
    return parent_widget_class()->key_release_event(w, ev);
}

}  // namespace kada::line_edit_detail
