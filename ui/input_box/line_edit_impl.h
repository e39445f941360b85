// The input box's widget from the inside: its state and what its parts
// share. Private to ui/input_box/: line_edit.cpp holds the GObject type,
// each line_edit_*.cpp one concern of it (see the README).
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtk/gtk.h>

#include "ui/input_box/text_model.h"
#include "ui/input_box/word_boundaries.h"

namespace kada::line_edit_detail {

constexpr std::size_t npos = std::string::npos;

// "positions-changed": the caret or the selection's other end moved.
extern guint positions_changed_signal;

constexpr int kBorder = 2;  // the sunken edge
constexpr int kMargin = 2;  // between the edge and the text, left and right
// The laid-out stretch's ends move in steps of this many bytes, so that the
// caret moving about keeps its layout.
constexpr std::size_t kQuantum = 128;

enum class Step { Chars, Words, Ends };
enum class Drag { None, Chars, Words, All };

// Caret stops (grapheme clusters), from Pango's rules over a short stretch
// (line_edit_layout.cpp).
std::size_t next_stop(const Utf8Text& t, std::size_t b);
std::size_t prev_stop(const Utf8Text& t, std::size_t b);
bool backspace_deletes_character(const Utf8Text& t, std::size_t b);

struct Impl {
    GtkWidget* w = nullptr;
    Utf8Text text;
    // Byte offsets: the caret, the other end of the selection, and the
    // text at the left edge of the text area.
    std::size_t cursor = 0, anchor = 0, view = 0;
    GtkIMContext* im = nullptr;
    bool need_im_reset = false;
    std::string preedit;
    PangoAttrList* preedit_attrs = nullptr;
    std::size_t preedit_cursor = 0;  // bytes into the preedit

    // One laid-out stretch of text [lay_lo, lay_hi), the preedit spliced in
    // at the caret when it falls inside.
    PangoLayout* layout = nullptr;
    std::size_t lay_lo = 0, lay_hi = 0;
    bool lay_preedit = false;
    bool lay_valid = false;
    int ascent = 0, descent = 0;  // Pango units, of the font in use
    bool metrics_valid = false;
    PangoFontDescription* font = nullptr;
    GdkRGBA fg{0, 0, 0, 1}, bg{1, 1, 1, 1};
    std::optional<GdkRGBA> sel_fg, sel_bg;
    bool overwrite = false;
    bool in_click = false;
    bool disposed = false;
    // Replacing the whole text, or pasting over a selection, is one change
    // to "changed" listeners, as with GtkEntry.
    int change_depth = 0;
    bool change_pending = false;
    Drag drag = Drag::None;
    std::size_t drag_lo = 0, drag_hi = 0;  // what the pressing click selected
    double drag_x = 0;
    guint scroll_timer = 0;
    guint blink_timer = 0;
    bool caret_on = true;
    gint64 last_activity = 0;
    std::size_t middle_paste_at = npos;

    // Drag and drop, as in GtkEntry: a press on selected text may become a
    // drag of that text rather than a new selection, and while something
    // is dragged over the box a second caret shows where it would go.
    bool press_on_selection = false;
    double press_x = 0, press_y = 0;
    std::size_t press_at = 0;
    std::size_t drop_at = npos;
    GtkWidget* popup = nullptr;

    ~Impl() {
        if (layout) g_object_unref(layout);
        if (preedit_attrs) pango_attr_list_unref(preedit_attrs);
        if (font) pango_font_description_free(font);
        if (im) g_object_unref(im);
    }

    GtkEditable* editable() const { return GTK_EDITABLE(w); }
    std::size_t size() const { return text.size(); }
    bool has_selection() const { return cursor != anchor; }
    std::size_t sel_lo() const { return std::min(cursor, anchor); }
    std::size_t sel_hi() const { return std::max(cursor, anchor); }
    WordScanner words() const { return WordScanner(text); }

    // --- geometry -----------------------------------------------------------

    int width() const { return gtk_widget_get_allocated_width(w); }
    int height() const { return gtk_widget_get_allocated_height(w); }
    int text_x() const { return kBorder + kMargin; }
    int text_width() const { return std::max(0, width() - 2 * (kBorder + kMargin)); }
    // How far the caret may stand right of the view's left edge.
    int room() const { return (text_width() - 1) * PANGO_SCALE; }
    // Bytes laid out on each side of the caret: more than the text area
    // shows of any ordinary text.
    std::size_t span() const { return 256 + 2 * static_cast<std::size_t>(std::max(text_width(), 100)); }

    std::pair<std::size_t, std::size_t> chunk() const;
    void ensure_metrics();

    void invalidate() { lay_valid = false; }
    void style_changed();
    PangoLayout* layout_of(std::size_t lo, std::size_t hi);
    PangoLayout* current_layout();
    int index_of(std::size_t b) const;
    std::size_t offset_of(int index) const;
    int caret_index() const { return index_of(cursor) + (lay_preedit ? static_cast<int>(preedit_cursor) : 0); }
    int x_of_index(int index) const;
    int x_of(std::size_t b) const { return x_of_index(index_of(b)); }

    std::size_t view_for_right_edge(std::size_t target, bool caret);
    void fix_scroll();
    int layout_y(PangoLayout* l);

    // A point of the widget in the current layout's units.
    int layout_x(double x) { return x_of(std::clamp(view, lay_lo, lay_hi)) + static_cast<int>((x - text_x()) * PANGO_SCALE); }

    std::size_t offset_at(double x);
    bool on_selection(double x);
    int caret_px();
    void update_im_location();

    // --- caret and selection ----------------------------------------------

    void set_positions(std::size_t c, std::size_t a);
    void reset_im();
    void move(Step step, int dir, bool extend);

    void select_all() { set_positions(size(), 0); }

    // --- edits, through GtkEditable so that its signals see them -----------

    std::size_t char_pos(std::size_t b) { return text.char_of(b); }

    void begin_change() { ++change_depth; }
    void end_change();
    void emit_changed();
    std::size_t insert(std::size_t at, const std::string& t);
    void erase(std::size_t from, std::size_t to);
    void delete_selection();
    void enter_text(const std::string& t);
    void backspace();
    void delete_chars_forward();
    void delete_word(int dir);
    void toggle_overwrite();

    // --- clipboards ----------------------------------------------------------

    std::string selected_text() const { return text.str().substr(sel_lo(), sel_hi() - sel_lo()); }

    void copy();
    void cut();
    void paste(GdkAtom which);
    static void paste_received(GtkClipboard*, const gchar* t, gpointer data);
    void update_primary();
    static void primary_get(GtkClipboard*, GtkSelectionData* sd, guint, gpointer owner);
    static void primary_clear(GtkClipboard*, gpointer owner);

    // --- caret blinking -------------------------------------------------------

    bool blink_settings(int* cycle_ms, int* timeout_s) const;
    void stop_blink();
    void pend_blink();
    void schedule_blink();
    static gboolean blink_tick(gpointer data);

    // --- mouse ---------------------------------------------------------------

    void drag_to(std::size_t p);
    static gboolean scroll_tick(gpointer data);
    void stop_drag();
    void press(GdkEventButton* ev);
    void release();
    void motion(GdkEventMotion* ev);
    void start_text_drag(GdkEventMotion* ev);

    // --- context menu ----------------------------------------------------------

    void popup_menu(const GdkEvent* trigger);
    static void popup_targets_received(GtkClipboard*, GtkSelectionData* sd, gpointer data);

    // --- drawing ---------------------------------------------------------------

    void draw(cairo_t* cr);
};

struct KadaLineEdit {
    GtkWidget parent;
    Impl* impl;
};

struct KadaLineEditClass {
    GtkWidgetClass parent_class;
};

inline Impl* impl_of(gpointer o) { return reinterpret_cast<KadaLineEdit*>(o)->impl; }

// The GtkWidget class the box's own derives from, for chaining up.
GtkWidgetClass* parent_widget_class();

// GtkEditable (line_edit_editing.cpp).
void kada_line_edit_editable_init(GtkEditableInterface* iface);

// Key bindings (line_edit_editing.cpp).
gboolean key_press(GtkWidget* w, GdkEventKey* ev);
gboolean key_release(GtkWidget* w, GdkEventKey* ev);

// The mouse (line_edit_pointer.cpp).
gboolean button_press(GtkWidget* w, GdkEventButton* ev);
gboolean button_release(GtkWidget* w, GdkEventButton* ev);
gboolean motion_notify(GtkWidget* w, GdkEventMotion* ev);

// Drag and drop (line_edit_clipboard.cpp).
void drag_data_get(GtkWidget* w, GdkDragContext*, GtkSelectionData* sd, guint, guint);
void drag_data_delete(GtkWidget* w, GdkDragContext*);
gboolean drag_motion(GtkWidget* w, GdkDragContext* ctx, gint x, gint, guint time);
void drag_leave(GtkWidget* w, GdkDragContext*, guint);
gboolean drag_drop(GtkWidget* w, GdkDragContext* ctx, gint, gint, guint time);
void drag_data_received(GtkWidget* w, GdkDragContext* ctx, gint x, gint, GtkSelectionData* sd, guint, guint time);

// The input method's signals (line_edit_input_method.cpp).
void im_commit(GtkIMContext*, const gchar* str, gpointer self);
void im_preedit_changed(GtkIMContext* ctx, gpointer self);
gboolean im_retrieve_surrounding(GtkIMContext* ctx, gpointer self);
gboolean im_delete_surrounding(GtkIMContext*, gint offset, gint n_chars, gpointer self);

}  // namespace kada::line_edit_detail
