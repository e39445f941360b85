// The input box's accessible object: reading, editing and change
// notifications for screen readers.
#include "ui/input_box/line_edit_accessible.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>

#include <gtk/gtk-a11y.h>

#include "ui/input_box/line_edit.h"
#include "ui/input_box/word_boundaries.h"

namespace kada {

namespace {

struct KadaLineEditAccessible {
    // The parent instance must come first so GObject casts between the two types work.
    GtkWidgetAccessible parent;
    // What screen readers were last told, in characters.
    gint caret;
    gint sel_lo, sel_hi;
};
struct KadaLineEditAccessibleClass {
    GtkWidgetAccessibleClass parent_class;
};

void text_init(AtkTextIface* iface);
void editable_init(AtkEditableTextIface* iface);

// Implements AtkText for reading and AtkEditableText for editing on top of the usual widget
// accessible.
G_DEFINE_TYPE_WITH_CODE(KadaLineEditAccessible, kada_line_edit_accessible, GTK_TYPE_WIDGET_ACCESSIBLE,
                        G_IMPLEMENT_INTERFACE(ATK_TYPE_TEXT, text_init)
                            G_IMPLEMENT_INTERFACE(ATK_TYPE_EDITABLE_TEXT, editable_init))

KadaLineEditAccessible* self_of(gpointer o) { return reinterpret_cast<KadaLineEditAccessible*>(o); }

GtkWidget* box_of(gpointer o) {
    // Null once the accessible has lost its widget or when the widget is not a line edit; every
    // interface function checks this before using the box.
    GtkWidget* w = gtk_accessible_get_widget(GTK_ACCESSIBLE(o));
    return is_line_edit(w) ? w : nullptr;
}

// A character range of the text, clamped; end < 0 means the end.
struct Range {
    gint lo = 0, hi = 0;
};

// With 10 characters, (3, -1) gives (3, 10), (12, -1) gives the empty (10, 10), and (5, 2) gives
// the empty (2, 2), since lo is clamped into 0..hi.
Range clamp_range(const Utf8Text& t, gint lo, gint hi) {
    auto n = static_cast<gint>(t.chars());
    if (hi < 0 || hi > n) hi = n;
    lo = std::clamp(lo, 0, hi);
    return {lo, hi};
}

gchar* slice(const Utf8Text& t, Range r) {
    // Character offsets become byte offsets before copying; the caller frees the result with
    // g_free.
    std::size_t from = t.byte_of(static_cast<std::size_t>(r.lo));
    std::size_t to = t.byte_of(static_cast<std::size_t>(r.hi));
    return g_strndup(t.data() + from, to - from);
}

gint char_at(const Utf8Text& t, std::size_t byte) { return static_cast<gint>(t.char_of(byte)); }

std::pair<gint, gint> selection_chars(GtkWidget* w) {
    const Utf8Text& t = line_edit_model(w);
    // The selection comes ordered and in bytes; both ends are turned into character offsets.
    auto [lo, hi] = line_edit_selection(w);
    return {char_at(t, lo), char_at(t, hi)};
}

// --- reading ------------------------------------------------------------------

gchar* get_text(AtkText* a, gint start, gint end) {
    GtkWidget* w = box_of(a);
    if (!w) return nullptr;
    const Utf8Text& t = line_edit_model(w);
    return slice(t, clamp_range(t, start, end));
}

gint get_character_count(AtkText* a) {
    GtkWidget* w = box_of(a);
    return w ? static_cast<gint>(line_edit_model(w).chars()) : 0;
}

gunichar get_character_at_offset(AtkText* a, gint offset) {
    GtkWidget* w = box_of(a);
    if (!w) return 0;
    const Utf8Text& t = line_edit_model(w);
    // Offsets outside the text give character 0.
    if (offset < 0 || static_cast<std::size_t>(offset) >= t.chars()) return 0;
    return t.at(t.byte_of(static_cast<std::size_t>(offset)));
}

gint get_caret_offset(AtkText* a) {
    GtkWidget* w = box_of(a);
    return w ? char_at(line_edit_model(w), line_edit_cursor(w)) : 0;
}

gboolean set_caret_offset(AtkText* a, gint offset) {
    GtkWidget* w = box_of(a);
    if (!w) return FALSE;
    // The offset is in characters, as GtkEditable takes it; the call always reports success.
    gtk_editable_set_position(GTK_EDITABLE(w), offset);
    return TRUE;
}

// The word at a character offset, as the input box's own word movements
// see words; each word runs to the next one's start.
Range word_range(const Utf8Text& t, gint offset) {
    // Negative offsets are read as the start of the text.
    auto [lo, hi] = WordScanner(t).word_at(t.byte_of(static_cast<std::size_t>(std::max(offset, 0))));
    return {char_at(t, lo), char_at(t, hi)};
}

// The offset is clamped to 0..n first; a character unit at the very end is empty, so with 5
// characters offset 5 gives (5, 5).
Range unit_at(const Utf8Text& t, gint offset, AtkTextGranularity g) {
    auto n = static_cast<gint>(t.chars());
    offset = std::clamp(offset, 0, n);
    switch (g) {
    case ATK_TEXT_GRANULARITY_CHAR:
        return {offset, std::min(offset + 1, n)};
    case ATK_TEXT_GRANULARITY_WORD:
        return word_range(t, offset);
    default:
        // One line, one sentence, one paragraph: the box holds one line.
        return {0, n};
    }
}

gchar* answer(const Utf8Text& t, Range r, gint* start, gint* end) {
    *start = r.lo;
    *end = r.hi;
    return slice(t, r);
}

gchar* get_string_at_offset(AtkText* a, gint offset, AtkTextGranularity g, gint* start, gint* end) {
    *start = *end = 0;
    GtkWidget* w = box_of(a);
    if (!w) return nullptr;
    const Utf8Text& t = line_edit_model(w);
    return answer(t, unit_at(t, offset, g), start, end);
}

// Sentence, line and paragraph boundaries all map to the line unit, which is the whole text.
AtkTextGranularity granularity_of(AtkTextBoundary b) {
    switch (b) {
    case ATK_TEXT_BOUNDARY_CHAR:
        return ATK_TEXT_GRANULARITY_CHAR;
    case ATK_TEXT_BOUNDARY_WORD_START:
    case ATK_TEXT_BOUNDARY_WORD_END:
        return ATK_TEXT_GRANULARITY_WORD;
    default:
        return ATK_TEXT_GRANULARITY_LINE;
    }
}

gchar* get_text_at_offset(AtkText* a, gint offset, AtkTextBoundary b, gint* start, gint* end) {
    return get_string_at_offset(a, offset, granularity_of(b), start, end);
}

// The unit before or after the one at the offset; empty at either end of
// the text.
gchar* neighbour(AtkText* a, gint offset, AtkTextBoundary b, gint* start, gint* end, bool after) {
    *start = *end = 0;
    GtkWidget* w = box_of(a);
    if (!w) return nullptr;
    const Utf8Text& t = line_edit_model(w);
    auto n = static_cast<gint>(t.chars());
    AtkTextGranularity g = granularity_of(b);
    Range here = unit_at(t, offset, g);
    // Starts as an empty range at the end being walked toward. For "ab cd" by character at offset
    // 0, after gives (1, 2); before gives (0, 0) because the unit at 0 already starts the text.
    Range r{after ? n : 0, after ? n : 0};
    if (after && here.hi < n) r = unit_at(t, here.hi, g);
    else if (!after && here.lo > 0) r = unit_at(t, here.lo - 1, g);
    return answer(t, r, start, end);
}

gchar* get_text_before_offset(AtkText* a, gint offset, AtkTextBoundary b, gint* start, gint* end) {
    return neighbour(a, offset, b, start, end, false);
}
gchar* get_text_after_offset(AtkText* a, gint offset, AtkTextBoundary b, gint* start, gint* end) {
    return neighbour(a, offset, b, start, end, true);
}

gint get_n_selections(AtkText* a) {
    GtkWidget* w = box_of(a);
    if (!w) return 0;
    auto [lo, hi] = line_edit_selection(w);
    // The box has one selection at most, counted only when it is not empty.
    return lo != hi ? 1 : 0;
}

gchar* get_selection(AtkText* a, gint n, gint* start, gint* end) {
    *start = *end = 0;
    GtkWidget* w = box_of(a);
    // Only selection index 0 exists.
    if (!w || n != 0) return nullptr;
    auto [lo, hi] = selection_chars(w);
    if (lo == hi) return nullptr;
    return answer(line_edit_model(w), {lo, hi}, start, end);
}

gboolean set_selection(AtkText* a, gint n, gint start, gint end) {
    GtkWidget* w = box_of(a);
    if (!w || n != 0) return FALSE;
    gtk_editable_select_region(GTK_EDITABLE(w), start, end);
    return TRUE;
}

gboolean add_selection(AtkText* a, gint start, gint end) {
    // One selection at most, as in any entry.
    return get_n_selections(a) == 0 && set_selection(a, 0, start, end);
}

gboolean remove_selection(AtkText* a, gint n) {
    // Fails when there is nothing to remove; otherwise sets the position to the caret's current
    // character offset, so the caret itself does not move.
    GtkWidget* w = box_of(a);
    if (!w || n != 0 || get_n_selections(a) == 0) return FALSE;
    gtk_editable_set_position(GTK_EDITABLE(w), get_caret_offset(a));
    return TRUE;
}

void text_init(AtkTextIface* iface) {
    iface->get_text = get_text;
    iface->get_character_count = get_character_count;
    iface->get_character_at_offset = get_character_at_offset;
    iface->get_caret_offset = get_caret_offset;
    iface->set_caret_offset = set_caret_offset;
    iface->get_string_at_offset = get_string_at_offset;
    iface->get_text_at_offset = get_text_at_offset;
    iface->get_text_before_offset = get_text_before_offset;
    iface->get_text_after_offset = get_text_after_offset;
    iface->get_n_selections = get_n_selections;
    iface->get_selection = get_selection;
    iface->set_selection = set_selection;
    iface->add_selection = add_selection;
    iface->remove_selection = remove_selection;
}

// --- editing --------------------------------------------------------------------

void set_text_contents(AtkEditableText* a, const gchar* s) {
    // A null text is taken as clearing the box.
    if (GtkWidget* w = box_of(a)) line_edit_set_text(w, s ? s : "");
}

void insert_text(AtkEditableText* a, const gchar* s, gint length, gint* position) {
    GtkWidget* w = box_of(a);
    // The length goes through unchanged, so -1 means a NUL-terminated string as GtkEditable takes
    // it.
    if (w && s) gtk_editable_insert_text(GTK_EDITABLE(w), s, length, position);
}

void delete_text(AtkEditableText* a, gint start, gint end) {
    if (GtkWidget* w = box_of(a)) gtk_editable_delete_text(GTK_EDITABLE(w), start, end);
}

void copy_text(AtkEditableText* a, gint start, gint end) {
    GtkWidget* w = box_of(a);
    if (!w) return;
    const Utf8Text& t = line_edit_model(w);
    g_autofree gchar* s = slice(t, clamp_range(t, start, end));
    // Uses the clipboard, not the primary selection, with the clamped character range.
    gtk_clipboard_set_text(gtk_widget_get_clipboard(w, GDK_SELECTION_CLIPBOARD), s, -1);
}

void cut_text(AtkEditableText* a, gint start, gint end) {
    // Copy first, while the text to be cut is still in the box.
    copy_text(a, start, end);
    delete_text(a, start, end);
}

struct PasteRequest {
    GtkWidget* box;  // held
    gint position;
};

void paste_text(AtkEditableText* a, gint position) {
    GtkWidget* w = box_of(a);
    if (!w) return;
    // The box is referenced so it outlives the asynchronous request; the callback drops the
    // reference and frees the request on every path.
    auto* req = new PasteRequest{GTK_WIDGET(g_object_ref(w)), position};
    gtk_clipboard_request_text(
        gtk_widget_get_clipboard(w, GDK_SELECTION_CLIPBOARD),
        +[](GtkClipboard*, const gchar* s, gpointer data) {
            auto* r = static_cast<PasteRequest*>(data);
            // Nothing is inserted when the clipboard has no text or the box is being destroyed.
            if (s && !gtk_widget_in_destruction(r->box)) {
                gint pos = r->position;
                gtk_editable_insert_text(GTK_EDITABLE(r->box), s, -1, &pos);
            }
            g_object_unref(r->box);
            delete r;
        },
        req);
}

void editable_init(AtkEditableTextIface* iface) {
    iface->set_text_contents = set_text_contents;
    iface->insert_text = insert_text;
    iface->delete_text = delete_text;
    iface->copy_text = copy_text;
    iface->cut_text = cut_text;
    iface->paste_text = paste_text;
}

// --- telling of changes -------------------------------------------------------

void inserted(GtkEditable*, const gchar* s, gint len, gint* position, gpointer a) {
    // Connected after the default handler, so the position has already moved past the new text:
    // inserting "héllo" (6 bytes, 5 characters) at character 3 leaves position 8 and reports start
    // 3, length 5.
    if (len < 0) len = static_cast<gint>(std::strlen(s));
    auto n = static_cast<gint>(g_utf8_strlen(s, len));
    g_signal_emit_by_name(a, "text-changed::insert", *position - n, n);
}

// Before the text goes, so that the reader can still fetch what went.
void deleting(GtkEditable* e, gint start, gint end, gpointer a) {
    // Clamped like any range here, so end -1 means the end; an empty range is not reported.
    Range r = clamp_range(line_edit_model(GTK_WIDGET(e)), start, end);
    if (r.hi > r.lo) g_signal_emit_by_name(a, "text-changed::delete", r.lo, r.hi - r.lo);
}

// Compared with what readers were last told: the caret is reported only when it moved, and the
// selection only when the old or new one is not empty and an end differs, so a caret step from (4,
// 4) to (5, 5) sends only text-caret-moved.
void positions_changed(GtkWidget* w, gpointer a) {
    KadaLineEditAccessible* self = self_of(a);
    gint caret = char_at(line_edit_model(w), line_edit_cursor(w));
    auto [lo, hi] = selection_chars(w);
    bool had = self->sel_lo != self->sel_hi, has = lo != hi;
    bool selection_moved = (had || has) && (lo != self->sel_lo || hi != self->sel_hi);
    self->sel_lo = lo;
    self->sel_hi = hi;
    if (caret != self->caret) {
        self->caret = caret;
        g_signal_emit_by_name(a, "text-caret-moved", caret);
    }
    if (selection_moved) g_signal_emit_by_name(a, "text-selection-changed");
}

void initialize(AtkObject* o, gpointer data) {
    ATK_OBJECT_CLASS(kada_line_edit_accessible_parent_class)->initialize(o, data);
    o->role = ATK_ROLE_ENTRY;
    auto* w = GTK_WIDGET(data);
    KadaLineEditAccessible* self = self_of(o);
    // Seeded from the box so the first positions-changed compares against the real state rather
    // than zero.
    self->caret = char_at(line_edit_model(w), line_edit_cursor(w));
    std::tie(self->sel_lo, self->sel_hi) = selection_chars(w);
    // Insertions are reported after they happen and deletions before; connect_object ends each
    // handler when the accessible goes.
    g_signal_connect_object(w, "insert-text", G_CALLBACK(inserted), o, G_CONNECT_AFTER);
    g_signal_connect_object(w, "delete-text", G_CALLBACK(deleting), o, GConnectFlags(0));
    g_signal_connect_object(w, "positions-changed", G_CALLBACK(positions_changed), o, GConnectFlags(0));
}

constexpr const char* kNameKey = "kada-accessible-name";

// A name set on the accessible itself wins; else the box's caption.
const gchar* get_name(AtkObject* o) {
    // A name set on the accessible through ATK is returned first; the caption stored on the box
    // comes second.
    if (const gchar* set = ATK_OBJECT_CLASS(kada_line_edit_accessible_parent_class)->get_name(o)) return set;
    GtkWidget* w = box_of(o);
    return w ? static_cast<const gchar*>(g_object_get_data(G_OBJECT(w), kNameKey)) : nullptr;
}

AtkStateSet* ref_state_set(AtkObject* o) {
    AtkStateSet* s = ATK_OBJECT_CLASS(kada_line_edit_accessible_parent_class)->ref_state_set(o);
    // Editable and single-line are added only while the accessible still has its box.
    if (box_of(o)) {
        atk_state_set_add_state(s, ATK_STATE_EDITABLE);
        atk_state_set_add_state(s, ATK_STATE_SINGLE_LINE);
    }
    return s;
}

void kada_line_edit_accessible_init(KadaLineEditAccessible* self) {
    self->caret = 0;
    self->sel_lo = self->sel_hi = 0;
}

void kada_line_edit_accessible_class_init(KadaLineEditAccessibleClass* klass) {
    AtkObjectClass* ac = ATK_OBJECT_CLASS(klass);
    ac->initialize = initialize;
    ac->ref_state_set = ref_state_set;
    ac->get_name = get_name;
}

}  // namespace

GType line_edit_accessible_get_type() { return kada_line_edit_accessible_get_type(); }

void line_edit_set_accessible_name(GtkWidget* box, const char* name) {
    // The name is copied and freed with g_free when replaced or when the box goes; a null name
    // removes the stored caption.
    g_object_set_data_full(G_OBJECT(box), kNameKey, g_strdup(name), g_free);
}

}  // namespace kada
