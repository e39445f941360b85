// The balloon tip box: its balloon window, laid out, painted and placed,
// and what hides it.
#include "ui/balloon/balloon_tip_box.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/screen_snapshot.h"
#include "platform/trace.h"
#include "ui/balloon/balloon_markup.h"
#include "ui/balloon/balloon_paint.h"
#include "ui/balloon/event_hook.h"

namespace kada {

namespace {

BalloonShapeSpec shape_spec(const BalloonStyle& s) {
    BalloonShapeSpec spec;
    spec.corner = s.corner;
    spec.margin = s.margin;
    spec.pointer_width = s.pointer_width;
    spec.pointer_height = s.pointer_height;
    spec.pointer_margin = s.pointer_margin;
    spec.shadow_offset = s.shadow ? s.shadow_offset : Point{};
    return spec;
}

// The rectangle that spans all monitors.
Rect virtual_screen(GdkDisplay* display) {
    int n = gdk_display_get_n_monitors(display);
    int l = 0, t = 0, r = 0, b = 0;
    for (int i = 0; i < n; ++i) {
        GdkRectangle g;
        gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &g);
        if (i == 0 || g.x < l) l = g.x;
        if (i == 0 || g.y < t) t = g.y;
        if (i == 0 || g.x + g.width > r) r = g.x + g.width;
        if (i == 0 || g.y + g.height > b) b = g.y + g.height;
    }
    if (n == 0) {
        GdkScreen* s = gdk_display_get_default_screen(display);
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        r = gdk_screen_get_width(s);
        b = gdk_screen_get_height(s);
        G_GNUC_END_IGNORE_DEPRECATIONS
    }
    return {l, t, r - l, b - t};
}

// A text context of the box's own: its fonts are looked up once, when the
// box is made, and not again for each balloon.
PangoContext* make_text_context(GdkScreen* screen, const BalloonStyle& style) {
    PangoContext* ctx = pango_font_map_create_context(pango_cairo_font_map_get_default());
    double dpi = gdk_screen_get_resolution(screen);
    pango_cairo_context_set_resolution(ctx, dpi > 0 ? dpi : 96.0);
    if (const cairo_font_options_t* fo = gdk_screen_get_font_options(screen)) pango_cairo_context_set_font_options(ctx, fo);
    std::string families;
    for (const auto& f : style.text.families) {
        if (!families.empty()) families += ',';
        families += f;
    }
    PangoFontDescription* desc = pango_font_description_new();
    pango_font_description_set_family(desc, families.c_str());
    pango_font_description_set_size(desc, static_cast<gint>(style.text.size_pt * PANGO_SCALE));
    pango_context_set_font_description(ctx, desc);
    pango_font_description_free(desc);
    return ctx;
}

PangoLayout* make_layout(PangoContext* ctx, const BalloonText& text) {
    PangoLayout* layout = pango_layout_new(ctx);
    pango_layout_set_text(layout, text.text.data(), static_cast<int>(text.text.size()));
    PangoAttrList* attrs = pango_attr_list_new();
    for (const auto& s : text.spans) {
        auto add = [&](PangoAttribute* a) {
            a->start_index = static_cast<guint>(s.start);
            a->end_index = static_cast<guint>(s.end);
            pango_attr_list_insert(attrs, a);
        };
        if (s.bold) add(pango_attr_weight_new(PANGO_WEIGHT_BOLD));
        if (s.italic) add(pango_attr_style_new(PANGO_STYLE_ITALIC));
        if (s.underline) add(pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
    }
    pango_layout_set_attributes(layout, attrs);
    pango_attr_list_unref(attrs);
    return layout;
}

// What the window covers, as the region its shape is cut to.
cairo_region_t* shape_region(const BalloonMasks& m) {
    cairo_region_t* region = cairo_region_create();
    for (int y = 0; y < m.height; ++y) {
        int x = 0;
        while (x < m.width) {
            while (x < m.width && !m.shape[m.at(x, y)]) ++x;
            int start = x;
            while (x < m.width && m.shape[m.at(x, y)]) ++x;
            if (x > start) {
                cairo_rectangle_int_t r{start, y, x - start, 1};
                cairo_region_union_rectangle(region, &r);
            }
        }
    }
    return region;
}

PixelImage pixels_of(cairo_surface_t* s) {
    return {reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(s)), cairo_image_surface_get_stride(s) / 4};
}

}  // namespace

BalloonTipBox::BalloonTipBox(ControlTemplate t) : Control(std::move(t)), style_(balloon_style(tpl_)) {
    // The balloon's window exists, hidden and owned by nobody, from the
    // start; a popup so that the window manager neither activates it nor
    // lists it, and it stays above the program's own windows.
    balloon_ = gtk_window_new(GTK_WINDOW_POPUP);
    g_object_ref_sink(balloon_);
    gtk_window_set_type_hint(GTK_WINDOW(balloon_), GDK_WINDOW_TYPE_HINT_TOOLTIP);
    gtk_window_set_accept_focus(GTK_WINDOW(balloon_), FALSE);
    gtk_window_set_focus_on_map(GTK_WINDOW(balloon_), FALSE);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(balloon_), TRUE);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(balloon_), TRUE);
    gtk_window_set_keep_above(GTK_WINDOW(balloon_), TRUE);
    gtk_window_set_resizable(GTK_WINDOW(balloon_), FALSE);
    gtk_widget_set_app_paintable(balloon_, TRUE);
    gtk_widget_add_events(balloon_, GDK_BUTTON_PRESS_MASK | GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK);
    g_signal_connect(balloon_, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer self) -> gboolean {
                         auto* box = static_cast<BalloonTipBox*>(self);
                         if (!box->image_) return TRUE;
                         cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
                         cairo_set_source_surface(cr, box->image_, 0, 0);
                         cairo_paint(cr);
                         return TRUE;
                     }),
                     this);
    // Where a compositor runs, the window system lays the balloon over
    // whatever lies beneath; the window then needs an alpha channel.
    GdkScreen* screen = gtk_widget_get_screen(balloon_);
    GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
    translucent_ = rgba && gdk_screen_is_composited(screen);
    if (translucent_) gtk_widget_set_visual(balloon_, rgba);

    text_ = make_text_context(screen, style_);
    // Finding the faces for Chinese and Latin text is the slow part of a
    // first lay-out: done now, the balloon shows without that wait.
    PangoLayout* warm = pango_layout_new(text_);
    pango_layout_set_text(warm, "汉字Aa1", -1);
    int w, h;
    pango_layout_get_pixel_size(warm, &w, &h);
    g_object_unref(warm);

    observer_ = add_event_observer([this](GdkEvent* e) { observe(e); });
}

BalloonTipBox::~BalloonTipBox() {
    remove_event_observer(observer_);
    if (autoclose_timer_) g_source_remove(autoclose_timer_);
    if (activation_idle_) g_source_remove(activation_idle_);
    if (balloon_) {
        gtk_widget_destroy(balloon_);
        g_object_unref(balloon_);
    }
    if (image_) cairo_surface_destroy(image_);
    if (text_) g_object_unref(text_);
}

void BalloonTipBox::hide() {
    if (autoclose_timer_) g_source_remove(autoclose_timer_);
    autoclose_timer_ = 0;
    if (!shown_) return;
    shown_ = false;
    gtk_widget_hide(balloon_);
}

// Everything the program's windows are sent passes here first: presses of
// any button, the wheel and keys hide the balloon and still go on to where
// they were going; movement and releases do nothing.
void BalloonTipBox::observe(GdkEvent* e) {
    if (!shown_) return;
    switch (e->type) {
    case GDK_BUTTON_PRESS:
    case GDK_2BUTTON_PRESS:
    case GDK_3BUTTON_PRESS:
    case GDK_SCROLL:
    case GDK_KEY_PRESS:
        hide();
        break;
    case GDK_FOCUS_CHANGE:
        // Focus may only be moving between windows of the program: look once
        // the events queued with this one have been handled.
        if (!e->focus_change.in && !activation_idle_)
            activation_idle_ = g_idle_add(+[](gpointer self) -> gboolean {
                auto* box = static_cast<BalloonTipBox*>(self);
                box->activation_idle_ = 0;
                box->check_activation();
                return G_SOURCE_REMOVE;
            }, this);
        break;
    default:
        break;
    }
}

void BalloonTipBox::check_activation() {
    if (!shown_) return;
    GList* tops = gtk_window_list_toplevels();
    bool active = false;
    for (GList* l = tops; l; l = l->next)
        if (gtk_window_is_active(GTK_WINDOW(l->data))) active = true;
    g_list_free(tops);
    if (!active) hide();
}

void BalloonTipBox::pop_up(int x, int y, std::string_view text, int icon, std::optional<bool> auto_close) {
    // The box keeps no icon images, so no index can name one.
    (void)icon;
    hide();
    if (text.empty() || !render(x, y, text)) return;
    shown_ = true;
    gtk_widget_show(balloon_);
    if (auto_close.value_or(false))
        autoclose_timer_ = g_timeout_add(static_cast<guint>(style_.autoclose_delay), +[](gpointer self) -> gboolean {
            auto* box = static_cast<BalloonTipBox*>(self);
            box->autoclose_timer_ = 0;
            box->hide();
            return G_SOURCE_REMOVE;
        }, this);
}

bool BalloonTipBox::render(int x, int y, std::string_view text) {
    platform::TraceTimer timer("balloon");
    GdkScreen* screen = gtk_widget_get_screen(balloon_);
    BalloonText laid_out = lay_out_markup(text);
    if (laid_out.text.empty()) return false;
    // Screen readers announce a notification's text when its window shows.
    AtkObject* acc = gtk_widget_get_accessible(balloon_);
    atk_object_set_role(acc, ATK_ROLE_NOTIFICATION);
    atk_object_set_name(acc, laid_out.text.c_str());

    PangoLayout* layout = make_layout(text_, laid_out);
    PangoRectangle logical;
    pango_layout_get_pixel_extents(layout, nullptr, &logical);

    const BalloonShapeSpec spec = shape_spec(style_);
    placement_ = place_balloon({logical.width, logical.height}, {x, y}, virtual_screen(gdk_screen_get_display(screen)), spec);
    const Rect& win = placement_.window;
    BalloonMasks masks = balloon_masks(placement_, spec, style_.shadow);

    BalloonColours colours;
    colours.fill = style_.background;
    colours.border = style_.border_colour;
    colours.shadow_scale = style_.shadow_scale();
    colours.opacity = 100 - style_.transparency;

    if (image_) cairo_surface_destroy(image_);
    image_ = cairo_image_surface_create(translucent_ ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24, win.width, win.height);
    if (cairo_surface_status(image_) != CAIRO_STATUS_SUCCESS) {
        g_object_unref(layout);
        return false;
    }
    cairo_surface_flush(image_);
    PixelImage px = pixels_of(image_);
    // Without a compositor, what lies beneath is read now, before the
    // balloon covers it, and the balloon is blended over that.
    if (!translucent_) platform::snapshot_screen(screen, win.left, win.top, win.width, win.height, px.pixels, px.stride);
    std::vector<std::uint32_t> beneath_copy(static_cast<std::size_t>(px.stride) * win.height);
    std::memcpy(beneath_copy.data(), px.pixels, beneath_copy.size() * 4);
    PixelImage beneath{beneath_copy.data(), px.stride};

    paint_balloon_base(px, masks, spec.shadow_offset, colours);
    cairo_surface_mark_dirty(image_);

    cairo_t* cr = cairo_create(image_);
    const Rect& body = placement_.body;
    cairo_move_to(cr, body.left + style_.margin.width - logical.x, body.top + style_.margin.height - logical.y);
    cairo_set_source_rgb(cr, style_.text.colour.r / 255.0, style_.text.colour.g / 255.0, style_.text.colour.b / 255.0);
    pango_cairo_show_layout(cr, layout);
    cairo_destroy(cr);
    g_object_unref(layout);
    cairo_surface_flush(image_);

    if (translucent_) finish_balloon_translucent(px, masks, spec.shadow_offset, colours);
    else finish_balloon(px, beneath, masks, colours);
    cairo_surface_mark_dirty(image_);

    gtk_widget_set_size_request(balloon_, win.width, win.height);
    gtk_window_resize(GTK_WINDOW(balloon_), win.width, win.height);
    gtk_window_move(GTK_WINDOW(balloon_), win.left, win.top);
    cairo_region_t* region = shape_region(masks);
    gtk_widget_shape_combine_region(balloon_, region);
    gtk_widget_input_shape_combine_region(balloon_, region);
    cairo_region_destroy(region);
    return true;
}

}  // namespace kada
