// The input box under the mouse: a click places the caret, a double or
// triple click and a drag select, dragging past an edge scrolls, a middle
// click pastes, and a press on the selection may start a drag of it.

#include "ui/input_box/line_edit_impl.h"

namespace kada::line_edit_detail {

void Impl::drag_to(std::size_t p) {
    switch (drag) {
    case Drag::None:
        return;
    case Drag::Chars:
        set_positions(p, anchor);
        break;
    case Drag::Words: {
        std::size_t lo = words().backward(p, true), hi = words().forward(p, true);
        if (lo < drag_lo) set_positions(lo, drag_hi);
        else set_positions(std::max(hi, drag_hi), drag_lo);
        break;
    }
    case Drag::All:
        select_all();
        break;
    }
}

// Dragging past an edge keeps scrolling the text, faster the further
// the pointer is.
gboolean Impl::scroll_tick(gpointer data) {
    auto* d = static_cast<Impl*>(data);
    double left = d->text_x(), right = d->text_x() + d->text_width();
    if (d->drag == Drag::None || (d->drag_x >= left && d->drag_x < right)) {
        d->scroll_timer = 0;
        return G_SOURCE_REMOVE;
    }
    double beyond = d->drag_x < left ? left - d->drag_x : d->drag_x - right + 1;
    auto steps = static_cast<int>(1 + beyond / 8);
    std::size_t p = d->cursor;
    for (int i = 0; i < steps; ++i) p = d->drag_x < left ? prev_stop(d->text, p) : next_stop(d->text, p);
    d->drag_to(p);
    return G_SOURCE_CONTINUE;
}

void Impl::stop_drag() {
    press_on_selection = false;
    drag = Drag::None;
    if (scroll_timer) g_source_remove(scroll_timer);
    scroll_timer = 0;
}

void Impl::press(GdkEventButton* ev) {
    if (!gtk_widget_has_focus(w)) {
        in_click = true;
        gtk_widget_grab_focus(w);
        in_click = false;
    }
    std::size_t p = offset_at(ev->x);
    if (gdk_event_triggers_context_menu(reinterpret_cast<GdkEvent*>(ev))) {
        popup_menu(reinterpret_cast<GdkEvent*>(ev));
        return;
    }
    if (ev->button == GDK_BUTTON_MIDDLE && ev->type == GDK_BUTTON_PRESS) {
        gboolean primary_paste = TRUE;
        g_object_get(gtk_widget_get_settings(w), "gtk-enable-primary-paste", &primary_paste, nullptr);
        if (primary_paste) {
            middle_paste_at = p;
            paste(GDK_SELECTION_PRIMARY);
        }
        return;
    }
    if (ev->button != GDK_BUTTON_PRIMARY) return;
    reset_im();
    int clicks = ev->type == GDK_3BUTTON_PRESS ? 3 : ev->type == GDK_2BUTTON_PRESS ? 2 : 1;
    // What a click of this count selects on its own.
    std::size_t lo = p, hi = p;
    if (clicks == 2) {
        lo = words().backward(p, true);
        hi = words().forward(p, true);
    } else if (clicks == 3) {
        lo = 0;
        hi = size();
    }
    // A double or triple click comes after a single press: it selects,
    // whatever the press before it was about to do.
    press_on_selection = false;
    if (clicks == 1 && !(ev->state & GDK_SHIFT_MASK) && on_selection(ev->x)) {
        // Moved far enough, this press drags the selected text; released
        // where it was, it puts the caret there.
        press_on_selection = true;
        press_x = ev->x;
        press_y = ev->y;
        press_at = p;
        return;
    }
    drag = clicks == 3 ? Drag::All : clicks == 2 ? Drag::Words : Drag::Chars;
    drag_x = ev->x;
    if ((ev->state & GDK_SHIFT_MASK) && clicks == 1) {
        std::size_t s = sel_lo(), e = sel_hi();
        bool to_left = p < s ? true : p > e ? false : cursor == s && has_selection();
        if (to_left) set_positions(lo, e);
        else set_positions(hi, s);
        drag_lo = drag_hi = anchor;
        return;
    }
    drag_lo = lo;
    drag_hi = hi;
    set_positions(hi, lo);
}

void Impl::release() {
    bool was_click = press_on_selection;
    std::size_t p = press_at;
    stop_drag();
    if (was_click) set_positions(p, p);
}

void Impl::motion(GdkEventMotion* ev) {
    if (press_on_selection) {
        if (gtk_drag_check_threshold(w, static_cast<gint>(press_x), static_cast<gint>(press_y), static_cast<gint>(ev->x),
                                     static_cast<gint>(ev->y)))
            start_text_drag(ev);
        return;
    }
    if (drag == Drag::None) return;
    double x = ev->x;
    drag_x = x;
    double left = text_x(), right = text_x() + text_width();
    double inside = std::clamp(x, left, std::max(left, right - 1));
    drag_to(offset_at(inside));
    if ((x < left || x >= right) && !scroll_timer) scroll_timer = g_timeout_add(50, &Impl::scroll_tick, this);
}

gboolean button_press(GtkWidget* w, GdkEventButton* ev) {
    if (ev->window != gtk_widget_get_window(w)) return FALSE;
    impl_of(w)->press(ev);
    return TRUE;
}

gboolean button_release(GtkWidget* w, GdkEventButton* ev) {
    if (ev->button == GDK_BUTTON_PRIMARY) impl_of(w)->release();
    return TRUE;
}

gboolean motion_notify(GtkWidget* w, GdkEventMotion* ev) {
    if (ev->window != gtk_widget_get_window(w)) return FALSE;
    impl_of(w)->motion(ev);
    return TRUE;
}

}  // namespace kada::line_edit_detail
