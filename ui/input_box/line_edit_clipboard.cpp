// The input box's text going out and coming in: the clipboard and the
// primary selection, the context menu of their commands, and drag and
// drop as GtkEntry does it.

#include "ui/input_box/line_edit_impl.h"

namespace kada::line_edit_detail {

namespace {

// What the box offers as its selection and as a dragged text, and takes.
GtkTargetList* text_targets() {
    // A new list holding the standard text targets, each with info 0. Every caller owns the list
    // and frees it with gtk_target_list_unref once the call that needed it returns.
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_text_targets(list, 0);
    return list;
}

// What follows the pointer: the start of the dragged text in the box's
// font, a few lines at most, as GtkEntry shows it. Only the start is laid
// out, so dragging ten megabytes costs no more than dragging a word.
cairo_surface_t* drag_icon(GtkWidget* w, const Utf8Text& text, std::size_t lo, std::size_t hi,
                           const PangoFontDescription* font, const GdkRGBA& colour) {
    constexpr int kMaxWidth = 250, kMaxLines = 7, kBorder = 2;
    constexpr std::size_t kMaxBytes = 2000;
    // Only about 2000 bytes are laid out, and the cut goes through text.floor. For example, lo 10
    // and hi 50000 give end = text.floor(2010), and an ellipsis is appended because end < hi.
    std::size_t end = hi - lo > kMaxBytes ? text.floor(lo + kMaxBytes) : hi;
    std::string t(text.data() + lo, end - lo);
    if (end < hi) t += "\u2026";
    PangoLayout* l = gtk_widget_create_pango_layout(w, t.c_str());
    if (font) pango_layout_set_font_description(l, font);
    pango_layout_set_wrap(l, PANGO_WRAP_WORD_CHAR);
    int lw = 0;
    pango_layout_get_size(l, &lw, nullptr);
    // The width is the text's natural width, capped at 250 px in Pango units. A short word keeps
    // its own width, and longer text wraps at the cap.
    pango_layout_set_width(l, std::min(lw, kMaxWidth * PANGO_SCALE));
    // A negative height limits each paragraph to that many lines, here 7. With end ellipsizing,
    // the last shown line ends in an ellipsis.
    pango_layout_set_height(l, -kMaxLines);
    pango_layout_set_ellipsize(l, PANGO_ELLIPSIZE_END);
    int pw = 0, ph = 0;
    pango_layout_get_pixel_size(l, &pw, &ph);
    // The surface is sized to the laid-out text plus a 2 px border on every side. The caller
    // releases it after handing it to the drag.
    cairo_surface_t* s = gdk_window_create_similar_surface(gtk_widget_get_window(w), CAIRO_CONTENT_COLOR_ALPHA,
                                                           pw + 2 * kBorder, ph + 2 * kBorder);
    cairo_t* cr = cairo_create(s);
    gdk_cairo_set_source_rgba(cr, &colour);
    cairo_move_to(cr, kBorder, kBorder);
    pango_cairo_show_layout(cr, l);
    cairo_destroy(cr);
    g_object_unref(l);
    return s;
}

// Where a drop at x would go: nowhere (npos) when it would land on the
// selection, which it then replaces.
std::size_t drop_offset(Impl* d, double x) {
    std::size_t p = d->offset_at(x);
    // Both ends of the selection count as on it. With a selection 3..8, offsets 3 and 8 give npos
    // and 2 gives 2. Without a selection, the offset itself is returned.
    return d->has_selection() && p >= d->sel_lo() && p <= d->sel_hi() ? npos : p;
}

}  // namespace

void Impl::copy() {
    // Unlike cut, copy is silent when nothing is selected, and the clipboard keeps its old
    // contents.
    if (!has_selection()) return;
    std::string t = selected_text();
    gtk_clipboard_set_text(gtk_widget_get_clipboard(w, GDK_SELECTION_CLIPBOARD), t.data(), static_cast<gint>(t.size()));
}

void Impl::cut() {
    // With no selection, cut only rings the bell and changes nothing.
    if (!has_selection()) {
        gtk_widget_error_bell(w);
        return;
    }
    // The text must be copied before delete_selection removes it. In the reverse order, copy would
    // find no selection and put nothing on the clipboard.
    copy();
    delete_selection();
}

void Impl::paste(GdkAtom which) {
    // The reference keeps the widget alive however late the clipboard answers. paste_received
    // releases it on every path.
    g_object_ref(w);
    gtk_clipboard_request_text(gtk_widget_get_clipboard(w, which), &Impl::paste_received, w);
}

void Impl::paste_received(GtkClipboard*, const gchar* t, gpointer data) {
    auto* w = static_cast<GtkWidget*>(data);
    Impl* d = impl_of(w);
    // The widget can be disposed while the request is pending. Then nothing is inserted, and only
    // the reference is dropped.
    if (!d->disposed) {
        // middle_paste_at is taken and reset first, so a later keyboard paste never reuses an old
        // click position.
        std::size_t at = d->middle_paste_at;
        d->middle_paste_at = npos;
        // A null text means the clipboard held nothing usable as text; the bell is all the user
        // gets.
        if (!t) {
            gtk_widget_error_bell(w);
        } else {
            // A middle click outside the selection pastes where it was
            // clicked; inside, it replaces the selection.
            if (at != npos && !(at >= d->sel_lo() && at <= d->sel_hi())) d->set_positions(at, at);
            // Deleting the selection, inserting and moving the caret form one change, so
            // end_change emits a single "changed" for all three.
            d->begin_change();
            d->delete_selection();
            // insert gives the byte offset just after the pasted text, and the caret lands there
            // with nothing selected.
            std::size_t end = d->insert(d->cursor, t);
            d->set_positions(end, end);
            d->end_change();
        }
    }
    g_object_unref(w);
}

void Impl::update_primary() {
    // Until the widget is realized, its selection is neither claimed nor released as primary.
    if (!gtk_widget_get_realized(w)) return;
    GtkClipboard* c = gtk_widget_get_clipboard(w, GDK_SELECTION_PRIMARY);
    if (has_selection()) {
        // When the widget already owns the primary selection, nothing is claimed again.
        // primary_get reads the current selection each time it is asked, so a changed selection
        // needs no new claim.
        if (gtk_clipboard_get_owner(c) == G_OBJECT(w)) return;
        GtkTargetList* list = text_targets();
        gint n = 0;
        GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &n);
        // primary_get and primary_clear receive the widget as owner. The target table and list are
        // freed right after the call.
        gtk_clipboard_set_with_owner(c, targets, static_cast<guint>(n), &Impl::primary_get, &Impl::primary_clear,
                                     G_OBJECT(w));
        gtk_target_table_free(targets, n);
        gtk_target_list_unref(list);
    } else if (gtk_clipboard_get_owner(c) == G_OBJECT(w)) {
        gtk_clipboard_clear(c);
    }
}

void Impl::primary_get(GtkClipboard*, GtkSelectionData* sd, guint, gpointer owner) {
    Impl* d = impl_of(owner);
    // The selection may have emptied since it was claimed. Then no text is set and the requester
    // receives nothing.
    if (!d->has_selection()) return;
    std::string t = d->selected_text();
    gtk_selection_data_set_text(sd, t.data(), static_cast<gint>(t.size()));
}

// Someone else took the primary selection: ours goes, as in GtkEntry.
void Impl::primary_clear(GtkClipboard*, gpointer owner) {
    Impl* d = impl_of(owner);
    if (d->disposed) return;
    // Collapsing to the caret calls update_primary through set_positions. With no selection left
    // and another owner in place, nothing is reclaimed or cleared.
    d->set_positions(d->cursor, d->cursor);
}

void Impl::start_text_drag(GdkEventMotion* ev) {
    // The press that began on the selection becomes this drag, so the flag is reset before the
    // drag starts.
    press_on_selection = false;
    GtkTargetList* list = text_targets();
    // The drag starts from the press coordinates rather than the motion's, so it begins where the
    // button went down. Both copy and move are offered to the target.
    GdkDragContext* ctx =
        gtk_drag_begin_with_coordinates(w, list, static_cast<GdkDragAction>(GDK_ACTION_COPY | GDK_ACTION_MOVE),
                                        GDK_BUTTON_PRIMARY, reinterpret_cast<GdkEvent*>(ev), static_cast<gint>(press_x),
                                        static_cast<gint>(press_y));
    gtk_target_list_unref(list);
    // A null context means no drag began, and no icon is built.
    if (!ctx) return;
    // The icon shows the selection in the box's font and foreground colour. The surface is
    // released here once it has been handed to the context.
    cairo_surface_t* icon = drag_icon(w, text, sel_lo(), sel_hi(), font, fg);
    gtk_drag_set_icon_surface(ctx, icon);
    cairo_surface_destroy(icon);
}

void Impl::popup_menu(const GdkEvent* trigger) {
    struct Pending {
        GtkWidget* w;
        GdkEvent* trigger;
    };
    g_object_ref(w);
    // The menu waits for the clipboard's TARGETS answer to know whether Paste applies. The widget
    // reference and a copy of the trigger event travel in Pending, which the callback frees along
    // with them.
    auto* pending = new Pending{w, trigger ? gdk_event_copy(trigger) : nullptr};
    gtk_clipboard_request_contents(gtk_widget_get_clipboard(w, GDK_SELECTION_CLIPBOARD),
                                   gdk_atom_intern_static_string("TARGETS"),
                                   +[](GtkClipboard*, GtkSelectionData* sd, gpointer data) {
                                       auto* p = static_cast<Pending*>(data);
                                       Impl* d = impl_of(p->w);
                                       // A null sd, or one without a text target, leaves Paste
                                       // insensitive.
                                       bool can_paste = sd && gtk_selection_data_targets_include_text(sd);
                                       // If the widget was disposed or unmapped while waiting, no
                                       // menu is shown, but the cleanup at the end still runs.
                                       if (!d->disposed && gtk_widget_get_mapped(p->w)) {
                                           // At most one popup exists: an earlier one is destroyed
                                           // before the new one is made.
                                           if (d->popup) gtk_widget_destroy(d->popup);
                                           GtkWidget* menu = gtk_menu_new();
                                           d->popup = menu;
                                           // The detach callback clears popup, so the field never
                                           // refers to a destroyed menu.
                                           gtk_menu_attach_to_widget(GTK_MENU(menu), p->w, +[](GtkWidget* owner, GtkMenu*) {
                                               impl_of(owner)->popup = nullptr;
                                           });
                                           bool sel = d->has_selection();
                                           struct Item {
                                               const char* label;
                                               bool sensitive;
                                               void (*act)(Impl*);
                                           };
                                           // The null entry becomes the separator. Cut, Copy and
                                           // Delete need a selection, Paste needs clipboard text,
                                           // and Select All needs a non-empty text.
                                           const Item items[] = {
                                               {"Cu_t", sel, [](Impl* i) { i->cut(); }},
                                               {"_Copy", sel, [](Impl* i) { i->copy(); }},
                                               {"_Paste", can_paste, [](Impl* i) { i->paste(GDK_SELECTION_CLIPBOARD); }},
                                               {"_Delete", sel, [](Impl* i) { i->delete_selection(); }},
                                               {nullptr, false, nullptr},
                                               {"Select _All", d->size() > 0, [](Impl* i) { i->select_all(); }},
                                           };
                                           for (const Item& it : items) {
                                               GtkWidget* mi;
                                               if (!it.label) {
                                                   mi = gtk_separator_menu_item_new();
                                               } else {
                                                   // GTK's own wording, in the user's language.
                                                   mi = gtk_menu_item_new_with_mnemonic(g_dgettext("gtk30", it.label));
                                                   gtk_widget_set_sensitive(mi, it.sensitive);
                                                   // Each item carries its action pointer, so one
                                                   // capture-less activate callback serves every item;
                                                   // the widget is passed as its data.
                                                   g_object_set_data(G_OBJECT(mi), "kada-act", reinterpret_cast<gpointer>(it.act));
                                                   g_signal_connect(mi, "activate", G_CALLBACK(+[](GtkMenuItem* m, gpointer owner) {
                                                                        auto act = reinterpret_cast<void (*)(Impl*)>(
                                                                            g_object_get_data(G_OBJECT(m), "kada-act"));
                                                                        Impl* i = impl_of(owner);
                                                                        // An action chosen after the widget was disposed
                                                                        // does nothing.
                                                                        if (!i->disposed) act(i);
                                                                    }),
                                                                    p->w);
                                               }
                                               gtk_widget_show(mi);
                                               gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
                                           }
                                           // Gone once closed; an item's action runs after the close.
                                           g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* m, gpointer) {
                                                                // The reference taken on the menu keeps it valid
                                                                // until this idle callback destroys it and drops
                                                                // that reference.
                                                                g_idle_add(
                                                                    +[](gpointer mm) -> gboolean {
                                                                        gtk_widget_destroy(GTK_WIDGET(mm));
                                                                        g_object_unref(mm);
                                                                        return G_SOURCE_REMOVE;
                                                                    },
                                                                    g_object_ref(m));
                                                            }),
                                                            nullptr);
                                           // With a trigger event, the menu opens at the pointer.
                                           // Without one, it hangs below a 1 px wide rectangle at
                                           // the caret, as tall as the box, and its first item is
                                           // selected so the keyboard can work it.
                                           if (p->trigger) {
                                               gtk_menu_popup_at_pointer(GTK_MENU(menu), p->trigger);
                                           } else {
                                               GdkRectangle r{d->caret_px(), 0, 1, d->height()};
                                               gtk_menu_popup_at_rect(GTK_MENU(menu), gtk_widget_get_window(p->w), &r,
                                                                      GDK_GRAVITY_SOUTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
                                               gtk_menu_shell_select_first(GTK_MENU_SHELL(menu), FALSE);
                                           }
                                       }
                                       // This cleanup runs whether or not a menu was shown,
                                       // releasing everything popup_menu took.
                                       if (p->trigger) gdk_event_free(p->trigger);
                                       g_object_unref(p->w);
                                       delete p;
                                   },
                                   pending);
}

// --- drag and drop, as GtkEntry does it -------------------------------------------

void drag_data_get(GtkWidget* w, GdkDragContext*, GtkSelectionData* sd, guint, guint) {
    Impl* d = impl_of(w);
    // With no selection, nothing is set and the drop receives no text.
    if (!d->has_selection()) return;
    std::string t = d->selected_text();
    gtk_selection_data_set_text(sd, t.data(), static_cast<gint>(t.size()));
}

// The dragged text was moved, not copied: it goes from here.
void drag_data_delete(GtkWidget* w, GdkDragContext*) {
    Impl* d = impl_of(w);
    // The input method is reset before the text changes.
    d->reset_im();
    d->delete_selection();
}

gboolean drag_motion(GtkWidget* w, GdkDragContext* ctx, gint x, gint, guint time) {
    Impl* d = impl_of(w);
    // before lets the box redraw only when the drop mark actually moves.
    std::size_t before = d->drop_at;
    auto action = static_cast<GdkDragAction>(0);
    // drop_at stays npos when no target matches or the pointer is over the selection.
    d->drop_at = npos;
    if (gtk_drag_dest_find_target(w, ctx, nullptr) != GDK_NONE) {
        bool from_here = gtk_drag_get_source_widget(ctx) == w;
        action = gdk_drag_context_get_suggested_action(ctx);
        d->drop_at = drop_offset(d, x);
        if (d->drop_at != npos) {
            // Inside the box a drag moves the text, unless a key asked
            // for a copy.
            if (from_here && (gdk_drag_context_get_actions(ctx) & GDK_ACTION_MOVE)) action = GDK_ACTION_MOVE;
        } else if (from_here) {
            action = static_cast<GdkDragAction>(0);  // onto the very text being dragged
        }
    }
    // Action 0 refuses the drop at this point. The box is highlighted only while some action is
    // offered.
    gdk_drag_status(ctx, action, time);
    if (action) gtk_drag_highlight(w);
    else gtk_drag_unhighlight(w);
    if (d->drop_at != before) gtk_widget_queue_draw(w);
    // TRUE tells GTK the box handled the motion itself, whether or not a drop is accepted here.
    return TRUE;
}

void drag_leave(GtkWidget* w, GdkDragContext*, guint) {
    Impl* d = impl_of(w);
    gtk_drag_unhighlight(w);
    // A redraw is needed only if a drop mark was showing.
    if (d->drop_at != npos) gtk_widget_queue_draw(w);
    d->drop_at = npos;
}

gboolean drag_drop(GtkWidget* w, GdkDragContext* ctx, gint, gint, guint time) {
    GdkAtom target = gtk_drag_dest_find_target(w, ctx, nullptr);
    // Requesting the data leads to drag_data_received, which inserts the text and finishes the
    // drag. Without a text target, the drop fails at once.
    if (target != GDK_NONE) gtk_drag_get_data(w, ctx, target, time);
    else gtk_drag_finish(ctx, FALSE, FALSE, time);
    return TRUE;
}

void drag_data_received(GtkWidget* w, GdkDragContext* ctx, gint x, gint, GtkSelectionData* sd, guint, guint time) {
    Impl* d = impl_of(w);
    g_autofree guchar* t = gtk_selection_data_get_text(sd);
    // Without text, or after disposal, the drop fails, so the source is not told to delete
    // anything.
    if (!t || d->disposed) {
        gtk_drag_finish(ctx, FALSE, FALSE, time);
        return;
    }
    d->reset_im();
    std::string text(reinterpret_cast<const char*>(t));
    // The position is worked out again from the drop's x, by the same rule as in drag_motion.
    std::size_t at = drop_offset(d, x);
    if (at != npos) {
        // Outside the selection, the text goes in at the drop point. If the drop lies before the
        // selection, real_insert_text shifts the selection right, so a later drag_data_delete
        // still removes the dragged text.
        d->insert(at, text);
    } else {
        std::size_t lo = d->sel_lo(), hi = d->sel_hi();
        // A drop onto the selection replaces it, and erasing plus inserting emit a single
        // "changed".
        d->begin_change();
        d->erase(lo, hi);
        d->insert(lo, text);
        d->end_change();
    }
    // The drop succeeds. Deletion is requested only for a move, which for a drag from this box
    // reaches drag_data_delete.
    gtk_drag_finish(ctx, TRUE, gdk_drag_context_get_selected_action(ctx) == GDK_ACTION_MOVE, time);
}

}  // namespace kada::line_edit_detail
