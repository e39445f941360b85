// The input box's GObject type: its life, realizing, size and focus, its
// class, and the calls the rest of the program makes on it. Each concern of
// the widget lives in a line_edit_*.cpp of its own (see the README).
#include "ui/input_box/line_edit.h"

#include "ui/input_box/line_edit_accessible.h"
#include "ui/input_box/line_edit_impl.h"

namespace kada {

namespace line_edit_detail {

// Id of the "positions-changed" signal; it stays zero until the class initialiser below registers
// the signal.
guint positions_changed_signal = 0;

// Registers the box as a direct GtkWidget subclass that also implements GtkEditable, with
// kada_line_edit_editable_init filling the interface table; that interface is what lets
// gtk_editable_* calls and the insert-text and delete-text signals work on the box.
G_DEFINE_TYPE_WITH_CODE(KadaLineEdit, kada_line_edit, GTK_TYPE_WIDGET,
                        G_IMPLEMENT_INTERFACE(GTK_TYPE_EDITABLE, kada_line_edit_editable_init))

GtkWidgetClass* parent_widget_class() { return GTK_WIDGET_CLASS(kada_line_edit_parent_class); }

// --- GtkWidget -------------------------------------------------------------------

void kada_line_edit_init(KadaLineEdit* self) {
    auto* w = GTK_WIDGET(self);
    // Each instance owns a heap Impl that the functions below reach through impl_of; dispose stops
    // its activity and finalize deletes it, in that order.
    self->impl = new Impl;
    Impl* d = self->impl;
    d->w = w;
    // The box has a GdkWindow of its own, so realize below must create it with the event mask and
    // the text cursor.
    gtk_widget_set_has_window(w, TRUE);
    gtk_widget_set_can_focus(w, TRUE);
    // The default flags cover highlighting only; motion, drops and received data go to the drag_*
    // handlers set in the class initialiser.
    gtk_drag_dest_set(w, GTK_DEST_DEFAULT_HIGHLIGHT, nullptr, 0, static_cast<GdkDragAction>(GDK_ACTION_COPY | GDK_ACTION_MOVE));
    gtk_drag_dest_add_text_targets(w);
    d->im = gtk_im_multicontext_new();
    // Each of the four input-method handlers gets the instance as user data, which is what lets
    // dispose disconnect them all in one call.
    g_signal_connect(d->im, "commit", G_CALLBACK(im_commit), self);
    g_signal_connect(d->im, "preedit-changed", G_CALLBACK(im_preedit_changed), self);
    g_signal_connect(d->im, "retrieve-surrounding", G_CALLBACK(im_retrieve_surrounding), self);
    g_signal_connect(d->im, "delete-surrounding", G_CALLBACK(im_delete_surrounding), self);
}

// GObject may run dispose more than once; the disposed flag limits the teardown to the first run,
// while the parent's dispose is chained on every run.
void dispose(GObject* o) {
    Impl* d = impl_of(o);
    if (!d->disposed) {
        d->disposed = true;
        d->stop_drag();
        d->stop_blink();
        if (d->popup) gtk_widget_destroy(d->popup);
        // Matches the handlers connected in init by their data pointer, so no late input-method
        // event reaches a box that is being torn down.
        g_signal_handlers_disconnect_by_data(d->im, o);
    }
    G_OBJECT_CLASS(kada_line_edit_parent_class)->dispose(o);
}

void finalize(GObject* o) {
    // Runs after dispose has stopped drags and blinking; the parent's finalize comes last because
    // it frees the instance itself.
    delete impl_of(o);
    G_OBJECT_CLASS(kada_line_edit_parent_class)->finalize(o);
}

void realize(GtkWidget* w) {
    Impl* d = impl_of(w);
    GtkAllocation a;
    gtk_widget_get_allocation(w, &a);
    gtk_widget_set_realized(w, TRUE);
    // Zeroed so any attribute not set below, and not named in the mask passed to gdk_window_new,
    // keeps a defined value.
    GdkWindowAttr attr{};
    attr.window_type = GDK_WINDOW_CHILD;
    attr.x = a.x;
    attr.y = a.y;
    attr.width = a.width;
    attr.height = a.height;
    attr.wclass = GDK_INPUT_OUTPUT;
    attr.visual = gtk_widget_get_visual(w);
    // The widget's own events plus exposure, buttons, motion only while the first button is held,
    // keys, pointer crossing and focus changes.
    attr.event_mask = gtk_widget_get_events(w) | GDK_EXPOSURE_MASK | GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                      GDK_BUTTON1_MOTION_MASK | GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK | GDK_ENTER_NOTIFY_MASK |
                      GDK_LEAVE_NOTIFY_MASK | GDK_FOCUS_CHANGE_MASK;
    // The cursor is passed only when the display supplies a "text" cursor; the new window holds
    // what it needs, so the local reference is dropped right after.
    attr.cursor = gdk_cursor_new_from_name(gtk_widget_get_display(w), "text");
    GdkWindow* win = gdk_window_new(gtk_widget_get_parent_window(w), &attr,
                                    GDK_WA_X | GDK_WA_Y | GDK_WA_VISUAL | (attr.cursor ? GDK_WA_CURSOR : 0));
    if (attr.cursor) g_object_unref(attr.cursor);
    gtk_widget_register_window(w, win);
    gtk_widget_set_window(w, win);
    // Done after the window exists, so the input method can place its windows relative to the box.
    gtk_im_context_set_client_window(d->im, win);
    d->fix_scroll();
    d->update_primary();
}

// Undoes realize: any drag ends, the input method loses its client window, and the primary
// selection is cleared only while this box owns it, so another program's selection is left alone.
void unrealize(GtkWidget* w) {
    Impl* d = impl_of(w);
    d->stop_drag();
    gtk_im_context_set_client_window(d->im, nullptr);
    GtkClipboard* c = gtk_widget_get_clipboard(w, GDK_SELECTION_PRIMARY);
    if (gtk_clipboard_get_owner(c) == G_OBJECT(w)) gtk_clipboard_clear(c);
    if (d->popup) gtk_widget_destroy(d->popup);
    GTK_WIDGET_CLASS(kada_line_edit_parent_class)->unrealize(w);
}

void size_allocate(GtkWidget* w, GtkAllocation* a) {
    gtk_widget_set_allocation(w, a);
    // Before realize there is no window to move; realize reads the allocation itself. The cached
    // layout is dropped and the scroll redone because the visible width may have changed.
    if (gtk_widget_get_realized(w)) gdk_window_move_resize(gtk_widget_get_window(w), a->x, a->y, a->width, a->height);
    Impl* d = impl_of(w);
    d->invalidate();
    d->fix_scroll();
}

// Minimum is the border and margin on both sides plus one pixel; natural adds 20 average
// characters. With border plus margin 3 and a character width of 7 pixels, min is 7 and natural
// 147.
void preferred_width(GtkWidget* w, gint* min, gint* nat) {
    Impl* d = impl_of(w);
    d->ensure_metrics();
    PangoContext* ctx = gtk_widget_get_pango_context(w);
    // Measures the font set by line_edit_set_font when there is one, else the widget context's
    // font.
    PangoFontMetrics* m = pango_context_get_metrics(ctx, d->font ? d->font : pango_context_get_font_description(ctx),
                                                     pango_context_get_language(ctx));
    int ch = PANGO_PIXELS(pango_font_metrics_get_approximate_char_width(m));
    pango_font_metrics_unref(m);
    *min = 2 * (kBorder + kMargin) + 1;
    *nat = *min + 20 * ch;
}

void preferred_height(GtkWidget* w, gint* min, gint* nat) {
    Impl* d = impl_of(w);
    d->ensure_metrics();
    // Ascent plus descent rounded up to whole pixels: 15.3 pixels gives a 16-pixel line, so 16
    // plus twice the border is the minimum.
    int line = PANGO_PIXELS_CEIL(d->ascent + d->descent);
    *min = line + 2 * kBorder;
    *nat = *min + 2;
}

// Returns FALSE so the draw signal still goes on to any other handlers.
gboolean draw(GtkWidget* w, cairo_t* cr) {
    impl_of(w)->draw(cr);
    return FALSE;
}

// Redraws for the focused look, flags the input method for a reset, tells it focus arrived and
// schedules the caret blink.
gboolean focus_in(GtkWidget* w, GdkEventFocus* ev) {
    Impl* d = impl_of(w);
    gtk_widget_queue_draw(w);
    d->need_im_reset = true;
    gtk_im_context_focus_in(d->im);
    d->pend_blink();
    return GTK_WIDGET_CLASS(kada_line_edit_parent_class)->focus_in_event(w, ev);
}

// Ends any drag and the blink, resets the input method before telling it focus left, and redraws
// for the unfocused look.
gboolean focus_out(GtkWidget* w, GdkEventFocus* ev) {
    Impl* d = impl_of(w);
    d->stop_drag();
    d->stop_blink();
    d->need_im_reset = true;
    d->reset_im();
    gtk_im_context_focus_out(d->im);
    gtk_widget_queue_draw(w);
    return GTK_WIDGET_CLASS(kada_line_edit_parent_class)->focus_out_event(w, ev);
}

// Tabbing in selects everything, as GtkEntry does; a click does not.
void grab_focus(GtkWidget* w) {
    Impl* d = impl_of(w);
    GTK_WIDGET_CLASS(kada_line_edit_parent_class)->grab_focus(w);
    gboolean select_on_focus = TRUE;
    // Stays TRUE when the setting cannot be read.
    g_object_get(gtk_widget_get_settings(w), "gtk-entry-select-on-focus", &select_on_focus, nullptr);
    if (!d->in_click && select_on_focus) d->select_all();
}

void style_updated(GtkWidget* w) {
    // Parent first so the new style is in place before style_changed reads it; the resize request
    // follows because the font, and with it the preferred size, may have changed.
    GTK_WIDGET_CLASS(kada_line_edit_parent_class)->style_updated(w);
    Impl* d = impl_of(w);
    d->style_changed();
    d->fix_scroll();
    gtk_widget_queue_resize(w);
}

// Keyboard menu key: the menu is shown with no triggering event, and TRUE tells GTK a menu was
// shown.
gboolean popup_menu(GtkWidget* w) {
    impl_of(w)->popup_menu(nullptr);
    return TRUE;
}

void unmap(GtkWidget* w) {
    impl_of(w)->stop_drag();
    GTK_WIDGET_CLASS(kada_line_edit_parent_class)->unmap(w);
}

void kada_line_edit_class_init(KadaLineEditClass* klass) {
    GObjectClass* oc = G_OBJECT_CLASS(klass);
    oc->dispose = dispose;
    oc->finalize = finalize;
    GtkWidgetClass* wc = GTK_WIDGET_CLASS(klass);
    wc->realize = realize;
    wc->unrealize = unrealize;
    wc->unmap = unmap;
    wc->size_allocate = size_allocate;
    wc->get_preferred_width = preferred_width;
    wc->get_preferred_height = preferred_height;
    wc->draw = draw;
    wc->key_press_event = key_press;
    wc->key_release_event = key_release;
    wc->button_press_event = button_press;
    wc->button_release_event = button_release;
    wc->motion_notify_event = motion_notify;
    wc->focus_in_event = focus_in;
    wc->focus_out_event = focus_out;
    wc->grab_focus = grab_focus;
    wc->style_updated = style_updated;
    wc->popup_menu = popup_menu;
    wc->drag_data_get = drag_data_get;
    wc->drag_data_delete = drag_data_delete;
    wc->drag_motion = drag_motion;
    wc->drag_leave = drag_leave;
    wc->drag_drop = drag_drop;
    wc->drag_data_received = drag_data_received;
    // Themes style the box under the "entry" CSS name, as they would a GtkEntry.
    gtk_widget_class_set_css_name(wc, "entry");
    gtk_widget_class_set_accessible_type(wc, line_edit_accessible_get_type());
    // No arguments and no class handler, so only connected handlers such as the accessible's run.
    positions_changed_signal = g_signal_new("positions-changed", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0,
                                            nullptr, nullptr, nullptr, G_TYPE_NONE, 0);
}

Impl* checked(GtkWidget* w) {
    // Emits a critical warning and returns null for any widget that is not a line edit, so each
    // public function below returns its default instead of touching another type.
    g_return_val_if_fail(is_line_edit(w), nullptr);
    return impl_of(w);
}

}  // namespace line_edit_detail

using namespace line_edit_detail;

GType line_edit_get_type() { return kada_line_edit_get_type(); }

GtkWidget* line_edit_new() { return GTK_WIDGET(g_object_new(kada_line_edit_get_type(), nullptr)); }

bool is_line_edit(GtkWidget* w) { return w && G_TYPE_CHECK_INSTANCE_TYPE(w, kada_line_edit_get_type()); }

std::string line_edit_text(GtkWidget* w) {
    Impl* d = checked(w);
    return d ? d->text.str() : std::string();
}

std::size_t line_edit_text_size(GtkWidget* w) {
    Impl* d = checked(w);
    return d ? d->size() : 0;
}

void line_edit_set_text(GtkWidget* w, std::string_view text) {
    Impl* d = checked(w);
    if (!d) return;
    std::string valid;
    // g_utf8_validate with an explicit length fails on embedded NUL bytes, so they go through
    // g_utf8_make_valid and come out as U+FFFD as well.
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        valid.assign(text);
    } else {
        g_autofree char* v = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
        valid = v;
    }
    // Same text: returns before any signal is emitted and leaves the caret where it was.
    if (valid == d->text.str()) return;
    d->reset_im();
    d->begin_change();
    // Going through GtkEditable emits delete-text and insert-text, which the accessible object
    // listens to; the edit is bracketed by begin_change and end_change.
    gtk_editable_delete_text(d->editable(), 0, -1);
    gint pos = 0;
    // Insertion at character 0 of an empty box, so the caret ends at the start.
    gtk_editable_insert_text(d->editable(), valid.c_str(), static_cast<gint>(valid.size()), &pos);
    d->end_change();
}

std::size_t line_edit_cursor(GtkWidget* w) {
    Impl* d = checked(w);
    return d ? d->cursor : 0;
}

std::pair<std::size_t, std::size_t> line_edit_selection(GtkWidget* w) {
    Impl* d = checked(w);
    return d ? std::pair{d->sel_lo(), d->sel_hi()} : std::pair<std::size_t, std::size_t>{0, 0};
}

void line_edit_select(GtkWidget* w, std::size_t anchor, std::size_t cursor) {
    Impl* d = checked(w);
    if (!d) return;
    d->reset_im();
    // set_positions takes the caret first and the anchor second, the reverse of this function's
    // argument order.
    d->set_positions(cursor, anchor);
}

std::size_t line_edit_scroll_offset(GtkWidget* w) {
    Impl* d = checked(w);
    return d ? d->view : 0;
}

void line_edit_set_colours(GtkWidget* w, const GdkRGBA& text, const GdkRGBA& background) {
    Impl* d = checked(w);
    if (!d) return;
    // Only a redraw is queued, since colours do not change the size.
    d->fg = text;
    d->bg = background;
    gtk_widget_queue_draw(w);
}

void line_edit_set_selection_colours(GtkWidget* w, const GdkRGBA& text, const GdkRGBA& background) {
    Impl* d = checked(w);
    if (!d) return;
    d->sel_fg = text;
    d->sel_bg = background;
    gtk_widget_queue_draw(w);
}

void line_edit_set_font(GtkWidget* w, const PangoFontDescription* font) {
    Impl* d = checked(w);
    if (!d) return;
    if (d->font) pango_font_description_free(d->font);
    // A copy is kept, so the caller still owns and frees its description; null falls back to the
    // style font.
    d->font = font ? pango_font_description_copy(font) : nullptr;
    d->style_changed();
    d->fix_scroll();
    gtk_widget_queue_resize(w);
}

const Utf8Text& line_edit_model(GtkWidget* w) {
    // Returned for a widget that is not a line edit, so callers always get a valid reference.
    static const Utf8Text empty;
    Impl* d = checked(w);
    return d ? d->text : empty;
}

bool line_edit_overwrite(GtkWidget* w) {
    Impl* d = checked(w);
    return d && d->overwrite;
}

}  // namespace kada
