// The input box on screen: the laid-out stretch of text around the caret,
// scrolling that keeps the caret in sight, hit testing, caret stops, the
// blinking caret and the drawing of the box.

#include "ui/input_box/line_edit_impl.h"

namespace kada::line_edit_detail {

namespace {

// Fixed greys for the sunken edge that draw paints round the box; they do not come from the theme.
const GdkRGBA kEdgeShadow{160 / 255.0, 160 / 255.0, 160 / 255.0, 1};
const GdkRGBA kEdgeDarkShadow{105 / 255.0, 105 / 255.0, 105 / 255.0, 1};
const GdkRGBA kEdgeLight{227 / 255.0, 227 / 255.0, 227 / 255.0, 1};
const GdkRGBA kEdgeHighlight{1, 1, 1, 1};

// Caret stops (grapheme clusters), from Pango's rules over a short stretch.

struct LocalAttrs {
    // One entry per character of the stretch plus one for its end, matching the one-per-position
    // array that pango_get_log_attrs fills.
    std::vector<std::size_t> pos;  // byte offset of each position
    std::vector<PangoLogAttr> attrs;
};

// Analyses only the bytes [lo, hi). Both ends must be character boundaries, because
// g_utf8_next_char walks from lo.
LocalAttrs local_attrs(const Utf8Text& t, std::size_t lo, std::size_t hi) {
    LocalAttrs a;
    const char* s = t.data() + lo;
    auto len = static_cast<int>(hi - lo);
    for (const char* p = s; p < s + len; p = g_utf8_next_char(p)) a.pos.push_back(lo + static_cast<std::size_t>(p - s));
    a.pos.push_back(hi);
    a.attrs.resize(a.pos.size());
    pango_get_log_attrs(s, len, -1, pango_language_get_default(), a.attrs.data(), static_cast<int>(a.attrs.size()));
    return a;
}

// Looking at only this many characters keeps the cost of finding a stop independent of the text's
// length. A cluster longer than the reach falls back to a step of one character.
constexpr std::size_t kClusterReach = 64;   // characters looked at for a caret stop
constexpr std::size_t kClusterContext = 8;  // characters of context on the other side

}  // namespace

// Finds the first position after b that Pango marks as a caret stop, with 8 characters of context
// behind b and 64 ahead. If there is none, it steps one character with t.next.
std::size_t next_stop(const Utf8Text& t, std::size_t b) {
    if (b >= t.size()) return t.size();
    std::size_t lo = t.back(b, kClusterContext), hi = t.forward(b, kClusterReach);
    LocalAttrs a = local_attrs(t, lo, hi);
    for (std::size_t i = 0; i < a.pos.size(); ++i) {
        if (a.pos[i] <= b) continue;
        // A stretch that is cut short looks to Pango like the end of the text, where the caret may
        // always stand. Breaking here, unless hi really is the end of the text, avoids a false
        // stop.
        if (a.pos[i] == hi && hi < t.size()) break;
        if (a.attrs[i].is_cursor_position) return a.pos[i];
    }
    return t.next(b);
}

// The mirror of next_stop: it reaches 64 characters back and takes 8 characters of context ahead.
// A lo that is cut short is not trusted as the start of the text.
std::size_t prev_stop(const Utf8Text& t, std::size_t b) {
    if (b == 0) return 0;
    std::size_t lo = t.back(b, kClusterReach), hi = t.forward(b, kClusterContext);
    LocalAttrs a = local_attrs(t, lo, hi);
    for (std::size_t i = a.pos.size(); i-- > 0;) {
        if (a.pos[i] >= b) continue;
        if (a.pos[i] == lo && lo > 0) break;
        if (a.attrs[i].is_cursor_position) return a.pos[i];
    }
    return t.prev(b);
}

// Reads Pango's flag for the position at b, with 8 characters of context on each side. It returns
// false when b is not one of the stretch's positions.
bool backspace_deletes_character(const Utf8Text& t, std::size_t b) {
    std::size_t lo = t.back(b, kClusterContext), hi = t.forward(b, kClusterContext);
    LocalAttrs a = local_attrs(t, lo, hi);
    for (std::size_t i = 0; i < a.pos.size(); ++i)
        if (a.pos[i] == b) return a.attrs[i].backspace_deletes_character;
    return false;
}

// What is laid out: a stretch around the caret, which holds the view
// (never right of the caret) and all that the view shows. One layout
// serves scrolling, hit testing and drawing alike.
std::pair<std::size_t, std::size_t> Impl::chunk() const {
    std::size_t s = span();
    // Both ends move in whole quanta, so the caret moving within one quantum gives the same [lo,
    // hi) and layout_of reuses the layout. With a text width of 300, span is 856: a caret at 1000
    // gives lo 128 and hi 1920, capped at the text's size.
    std::size_t lo = cursor > s ? (cursor - s) / kQuantum * kQuantum : 0;
    std::size_t hi = std::min(size(), (cursor + s + kQuantum - 1) / kQuantum * kQuantum);
    return {text.floor(lo), text.floor(hi)};
}

void Impl::ensure_metrics() {
    // The metrics stay cached until style_changed clears the flag. They come from the box's own
    // font if one is set, otherwise from the widget context's font.
    if (metrics_valid) return;
    PangoContext* ctx = gtk_widget_get_pango_context(w);
    const PangoFontDescription* desc = font ? font : pango_context_get_font_description(ctx);
    PangoFontMetrics* m = pango_context_get_metrics(ctx, desc, pango_context_get_language(ctx));
    ascent = pango_font_metrics_get_ascent(m);
    descent = pango_font_metrics_get_descent(m);
    pango_font_metrics_unref(m);
    metrics_valid = true;
}

void Impl::style_changed() {
    invalidate();
    // The layout is dropped, not only marked stale, so that the next layout_of creates a new one
    // from the widget's current Pango context.
    if (layout) g_clear_object(&layout);
    metrics_valid = false;
}

PangoLayout* Impl::layout_of(std::size_t lo, std::size_t hi) {
    // The layout is reused only while it is still valid and covers the same stretch; invalidate
    // forces a rebuild even for the same ends.
    if (layout && lay_valid && lay_lo == lo && lay_hi == hi) return layout;
    if (!layout) {
        layout = gtk_widget_create_pango_layout(w, nullptr);
        pango_layout_set_single_paragraph_mode(layout, TRUE);
        pango_layout_set_auto_dir(layout, FALSE);
    }
    // This is set on every rebuild; a null font unsets it, so the context's font applies.
    pango_layout_set_font_description(layout, font);
    // This records whether the preedit is in this layout; index_of, offset_of and caret_index read
    // it to shift indexes past the preedit.
    lay_preedit = !preedit.empty() && lo <= cursor && cursor <= hi;
    std::string t;
    if (lay_preedit) {
        t.reserve(hi - lo + preedit.size());
        t.append(text.data() + lo, cursor - lo);
        t += preedit;
        t.append(text.data() + cursor, hi - cursor);
    } else {
        t.assign(text.data() + lo, hi - lo);
    }
    pango_layout_set_text(layout, t.data(), static_cast<int>(t.size()));
    PangoAttrList* attrs = pango_attr_list_new();
    if (lay_preedit && preedit_attrs)
        pango_attr_list_splice(attrs, preedit_attrs, static_cast<int>(cursor - lo), static_cast<int>(preedit.size()));
    pango_layout_set_attributes(layout, attrs);
    pango_attr_list_unref(attrs);
    lay_lo = lo;
    lay_hi = hi;
    lay_valid = true;
    return layout;
}

PangoLayout* Impl::current_layout() {
    auto [lo, hi] = chunk();
    return layout_of(lo, hi);
}

// Between text offsets and indexes of the current layout.
int Impl::index_of(std::size_t b) const {
    // Offsets after the caret move right by the preedit's length. With lay_lo 128, the caret at
    // 200 and a 6-byte preedit, offset 200 gives 72 and offset 210 gives 88. b must not be below
    // lay_lo.
    std::size_t i = b - lay_lo;
    if (lay_preedit && b > cursor) i += preedit.size();
    return static_cast<int>(i);
}

std::size_t Impl::offset_of(int index) const {
    // This is the inverse of index_of. Using the example there, index 75, inside the preedit,
    // gives the caret 200, and index 88 gives 210. Negative indexes count as 0, and results are
    // capped at lay_hi.
    auto i = static_cast<std::size_t>(std::max(index, 0));
    if (lay_preedit) {
        std::size_t c0 = cursor - lay_lo;
        if (i > c0 && i < c0 + preedit.size()) return cursor;
        if (i >= c0 + preedit.size()) return std::min(lay_hi, i - preedit.size() + lay_lo);
    }
    return std::min(lay_hi, i + lay_lo);
}

int Impl::x_of_index(int index) const {
    PangoRectangle strong;
    // It reads the layout field directly, so current_layout must already have been called for the
    // current stretch.
    pango_layout_get_cursor_pos(layout, index, &strong, nullptr);
    return strong.x;
}

// The leftmost view that still shows `target` (the caret, or the end of
// the text) at the right edge.
std::size_t Impl::view_for_right_edge(std::size_t target, bool caret) {
    PangoLayout* l = current_layout();
    target = std::min(target, lay_hi);
    // When the target is the caret's offset but not the caret itself, the preedit's length is
    // added so that the text after the preedit is measured.
    int xt = caret ? x_of_index(caret_index())
                   : x_of_index(index_of(target) + (lay_preedit && target == cursor ? static_cast<int>(preedit.size()) : 0));
    int want = xt - room();
    // If the target already fits when shown from the stretch's start, the view is lay_lo.
    // Otherwise Pango's guess at x = want is refined one character at a time, never past the
    // target.
    if (want <= x_of_index(0)) return lay_lo;
    int index = 0, trailing = 0;
    pango_layout_xy_to_index(l, want, 0, &index, &trailing);
    std::size_t p = offset_of(index);
    while (p < target && x_of(p) < want) p = text.next(p);
    return p;
}

// Keeps the caret in sight and, while text lies hidden on the left,
// leaves no empty room on the right.
void Impl::fix_scroll() {
    std::size_t n = size();
    // The view is first pulled back into the text, which may have shrunk since.
    view = text.floor(std::min(view, n));
    // With no room for text, the view simply follows the caret.
    if (room() <= 0) {
        view = cursor;
        return;
    }
    // This makes lay_lo, lay_hi and x_of refer to the stretch around the caret as it now stands.
    current_layout();
    if (cursor < view) view = cursor;
    else if (view < lay_lo || x_of_index(caret_index()) - x_of(view) > room()) view = view_for_right_edge(cursor, true);
    // When the stretch reaches the end of the text, the view moves left so that the end is no
    // further left than the right edge.
    if (view > 0 && lay_hi == n) view = std::min(view, view_for_right_edge(n, false));
    update_im_location();
}

// Top of the layout: the baseline where the font's ascent and descent
// sit centred in the text area, as GtkEntry places it.
int Impl::layout_y(PangoLayout* l) {
    ensure_metrics();
    int top = kBorder;
    int area = std::max(0, height() - 2 * kBorder) * PANGO_SCALE;
    PangoRectangle logical;
    pango_layout_get_extents(l, nullptr, &logical);
    // In Pango units: the font's ascent and descent are centred in the area, and then the baseline
    // is shifted to the layout's top. With a height of 24 px and a 12 px ascent, a 4 px descent
    // and a baseline of 12, y is 2 px, and the result is 4 px.
    int y = (area - ascent - descent) / 2 + ascent - pango_layout_get_baseline(l);
    // A layout taller than the area is centred; otherwise it is kept inside the area.
    if (logical.height > area) y = (area - logical.height) / 2;
    else if (y < 0) y = 0;
    else if (y + logical.height > area) y = area - logical.height;
    return top + PANGO_PIXELS(y);
}

// The text offset under a point of the widget.
std::size_t Impl::offset_at(double x) {
    PangoLayout* l = current_layout();
    int lx = layout_x(x);
    int index = 0, trailing = 0;
    pango_layout_xy_to_index(l, lx, 0, &index, &trailing);
    int c0 = index_of(cursor);
    // A hit on the preedit drops trailing, so the hit maps to the caret itself.
    if (lay_preedit && index >= c0 && index < c0 + static_cast<int>(preedit.size())) trailing = 0;
    std::size_t p = offset_of(index);
    // trailing moves the offset past the character when the point falls on its later half.
    return std::min(lay_hi, text.forward(p, static_cast<std::size_t>(trailing)));
}

// Whether a point of the widget lies on selected text as drawn: on a
// character inside the selection, not merely next to it.
bool Impl::on_selection(double x) {
    if (!has_selection()) return false;
    PangoLayout* l = current_layout();
    int index = 0, trailing = 0;
    // This is false for a point outside the layout, such as right of the last character, even when
    // the selection reaches the end. trailing is ignored, so the test is about the character under
    // the point.
    if (!pango_layout_xy_to_index(l, layout_x(x), 0, &index, &trailing)) return false;
    int c0 = index_of(cursor);
    if (lay_preedit && index >= c0 && index < c0 + static_cast<int>(preedit.size())) return false;
    std::size_t p = offset_of(index);
    return p >= sel_lo() && p < sel_hi();
}

// The caret's left edge in widget pixels.
int Impl::caret_px() {
    current_layout();
    // The caret's distance from the view's left edge, converted to pixels, shifted by the text
    // area's margin.
    return text_x() + PANGO_PIXELS(x_of_index(caret_index()) - x_of(std::clamp(view, lay_lo, lay_hi)));
}

bool Impl::blink_settings(int* cycle_ms, int* timeout_s) const {
    gboolean blink = TRUE;
    gint time = 1200, timeout = 10;
    g_object_get(gtk_widget_get_settings(w), "gtk-cursor-blink", &blink, "gtk-cursor-blink-time", &time,
                 "gtk-cursor-blink-timeout", &timeout, nullptr);
    *cycle_ms = std::max(time, 100);
    *timeout_s = timeout;
    return blink;
}

void Impl::stop_blink() {
    if (blink_timer) g_source_remove(blink_timer);
    blink_timer = 0;
    // It leaves the caret shown.
    caret_on = true;
}

// The caret shows at once after any activity and blinks again after.
void Impl::pend_blink() {
    // This stamps the time that blink_tick's idle timeout measures from.
    last_activity = g_get_monotonic_time();
    bool was_off = !caret_on;
    caret_on = true;
    // A timer starts only while focused and only if none is running; a redraw is queued only if
    // the caret was hidden.
    if (!blink_timer && gtk_widget_has_focus(w)) schedule_blink();
    if (was_off) gtk_widget_queue_draw(w);
}

void Impl::schedule_blink() {
    int cycle = 0, timeout = 0;
    // With blinking disabled no timer is set, and the caret stays as it is.
    if (!blink_settings(&cycle, &timeout)) return;
    // On for two thirds of a cycle, off for one.
    guint wait = static_cast<guint>(caret_on ? cycle * 2 / 3 : cycle / 3);
    // With a 1200 ms cycle, the caret is on for 800 ms and off for 400 ms.
    blink_timer = g_timeout_add(wait, &Impl::blink_tick, this);
}

gboolean Impl::blink_tick(gpointer data) {
    auto* d = static_cast<Impl*>(data);
    // Each timer fires once; the next phase is scheduled afresh at the end.
    d->blink_timer = 0;
    int cycle = 0, timeout = 0;
    d->blink_settings(&cycle, &timeout);
    bool idle_long = timeout > 0 && g_get_monotonic_time() - d->last_activity > gint64{timeout} * G_USEC_PER_SEC;
    // After timeout seconds without activity, blinking stops while the caret is on, so it rests
    // visible until pend_blink starts it again. A timeout of 0 or less never stops it.
    if (idle_long && d->caret_on) return G_SOURCE_REMOVE;  // stays on
    d->caret_on = !d->caret_on;
    gtk_widget_queue_draw(d->w);
    d->schedule_blink();
    return G_SOURCE_REMOVE;
}

void fill(cairo_t* cr, const GdkRGBA& c, double x, double y, double w, double h) {
    gdk_cairo_set_source_rgba(cr, &c);
    cairo_rectangle(cr, x, y, w, h);
    cairo_fill(cr);
}

GdkRGBA theme_colour(GtkWidget* w, const char* name, GdkRGBA fallback) {
    // It starts from the fallback and lets the style context's named colour replace it.
    GdkRGBA c = fallback;
    gtk_style_context_lookup_color(gtk_widget_get_style_context(w), name, &c);
    return c;
}

void Impl::draw(cairo_t* cr) {
    int wd = width(), ht = height();
    bool sensitive = gtk_widget_is_sensitive(w);
    GdkRGBA text_colour = fg;
    // When the box is insensitive, the text is drawn halfway between fg and bg in each channel,
    // with fg's alpha; black on white gives mid grey.
    if (!sensitive) {
        text_colour.red = (fg.red + bg.red) / 2;
        text_colour.green = (fg.green + bg.green) / 2;
        text_colour.blue = (fg.blue + bg.blue) / 2;
    }
    fill(cr, bg, 0, 0, wd, ht);
    // A sunken client edge: shadow above and left, light below and right.
    fill(cr, kEdgeShadow, 0, 0, wd - 1, 1);
    fill(cr, kEdgeShadow, 0, 0, 1, ht - 1);
    fill(cr, kEdgeHighlight, 0, ht - 1, wd, 1);
    fill(cr, kEdgeHighlight, wd - 1, 0, 1, ht);
    fill(cr, kEdgeDarkShadow, 1, 1, wd - 3, 1);
    fill(cr, kEdgeDarkShadow, 1, 1, 1, ht - 3);
    fill(cr, kEdgeLight, 1, ht - 2, wd - 2, 1);
    fill(cr, kEdgeLight, wd - 2, 1, 1, ht - 2);

    int tw = text_width(), th = std::max(0, ht - 2 * kBorder);
    // If the box is too small for a text area, only the edge is drawn.
    if (tw <= 0 || th <= 0) return;
    cairo_save(cr);
    cairo_rectangle(cr, text_x(), kBorder, tw, th);
    cairo_clip(cr);

    PangoLayout* l = current_layout();
    // This puts the view's x at text_x, so text left of the view falls outside the clip.
    int xo = text_x() - PANGO_PIXELS(x_of(std::clamp(view, lay_lo, lay_hi)));
    int yo = layout_y(l);
    gdk_cairo_set_source_rgba(cr, &text_colour);
    cairo_move_to(cr, xo, yo);
    pango_cairo_show_layout(cr, l);

    bool focused = gtk_widget_has_focus(w);
    if (focused && has_selection()) {
        // The ends are clamped to the stretch, so a selection reaching beyond it still marks the
        // part that is laid out. When s equals e, nothing of the selection is laid out.
        std::size_t s = std::clamp(sel_lo(), lay_lo, lay_hi), e = std::clamp(sel_hi(), lay_lo, lay_hi);
        if (s < e) {
            gint range[2] = {index_of(s), index_of(e)};
            cairo_region_t* region = gdk_pango_layout_get_clip_region(l, xo, yo, range, 1);
            // Colours set on the box win over the theme's, which win over the built-in ones.
            GdkRGBA sbg = sel_bg.value_or(theme_colour(w, "theme_selected_bg_color", GdkRGBA{0, 120 / 255.0, 215 / 255.0, 1}));
            GdkRGBA sfg = sel_fg.value_or(theme_colour(w, "theme_selected_fg_color", GdkRGBA{1, 1, 1, 1}));
            cairo_save(cr);
            gdk_cairo_region(cr, region);
            cairo_clip(cr);
            gdk_cairo_set_source_rgba(cr, &sbg);
            // The selected glyphs' region is filled, and then the whole layout is drawn again in
            // the selection's text colour, clipped to that region.
            cairo_paint(cr);
            gdk_cairo_set_source_rgba(cr, &sfg);
            cairo_move_to(cr, xo, yo);
            pango_cairo_show_layout(cr, l);
            cairo_restore(cr);
            cairo_region_destroy(region);
        }
    }

    // The caret shows only while the box is focused, in the on phase, without a selection, and
    // inside the stretch. Its top is the baseline minus the ascent, so it spans the font's height
    // whatever the line's height.
    if (focused && caret_on && !has_selection() && cursor >= lay_lo && cursor <= lay_hi) {
        ensure_metrics();
        int x = xo + PANGO_PIXELS(x_of_index(caret_index()));
        int top = yo + PANGO_PIXELS(pango_layout_get_baseline(l) - ascent);
        int h = PANGO_PIXELS(ascent + descent);
        bool block = overwrite && preedit.empty() && cursor < size();
        int cw = 1;
        // In overwrite mode the caret is a block as wide as the next caret stop: with x at 40 px
        // and the stop at 47 px, it is 7 px wide. It is at least 1 px wide, and the layout is
        // drawn over it in bg so that the character shows inverted.
        if (block) cw = std::max(1, PANGO_PIXELS(x_of(std::min(next_stop(text, cursor), lay_hi))) + xo - x);
        fill(cr, text_colour, x, top, cw, h);
        if (block) {
            cairo_rectangle(cr, x, top, cw, h);
            cairo_clip(cr);
            gdk_cairo_set_source_rgba(cr, &bg);
            cairo_move_to(cr, xo, yo);
            pango_cairo_show_layout(cr, l);
        }
    }
    if (drop_at != npos && drop_at <= size()) {
        // The drop caret is a 1 px line at the floored drop point, drawn whether or not the box is
        // focused or the caret is on.
        std::size_t at = text.floor(drop_at);
        if (at >= lay_lo && at <= lay_hi) {
            ensure_metrics();
            int top = yo + PANGO_PIXELS(pango_layout_get_baseline(l) - ascent);
            fill(cr, text_colour, xo + PANGO_PIXELS(x_of(at)), top, 1, PANGO_PIXELS(ascent + descent));
        }
    }
    // This ends the text-area clip and the block caret's clip together, since both were set after
    // the save.
    cairo_restore(cr);
}

}  // namespace kada::line_edit_detail
