// A top-level window built from its template: controls, stacking, keys,
// placement, the exact outer size and the page's full screen.
#include "ui/window/window.h"

#include <algorithm>

#include <gdk/gdkkeysyms.h>
#include <webkit2/webkit2.h>

#include "platform/x11_frame.h"
#include "platform/x11_title.h"
#include "ui/window/caption_label.h"
#include "ui/window/client_area.h"
#include "ui/window/icon.h"
#include "ui/window/start_up_pages.h"
#include "ui/input_box/line_edit_accessible.h"

namespace kada {

namespace {

Size primary_screen(GdkDisplay* display, Point* origin) {
    GdkMonitor* m = gdk_display_get_primary_monitor(display);
    if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
    if (!m) {
        *origin = {};
        GdkScreen* s = gdk_display_get_default_screen(display);
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        return {gdk_screen_get_width(s), gdk_screen_get_height(s)};
        G_GNUC_END_IGNORE_DEPRECATIONS
    }
    GdkRectangle r;
    gdk_monitor_get_geometry(m, &r);
    *origin = {r.x, r.y};
    return {r.width, r.height};
}

// Long enough for the manager to have finished putting the frame back.
constexpr guint kRepaintAgainMs = 300;

// How long after leaving full screen a stray size from it is undone, and
// how long such a size must stay to be taken for one. The window cannot be
// resized by hand, so a size of another's in that time is never the
// user's; and on a loaded machine the toolkit's late configure may come
// seconds after the frame is back.
constexpr gint64 kPutBackWatchUs = 10 * 1000 * 1000;
constexpr guint kPutBackCheckMs = 250;
// A manager that keeps its own size for the window is not fought for long.
constexpr int kPutBackTries = 3;

// The whole window, its controls' own windows included, drawn anew.
void paint_all_again(GtkWindow* window) {
    gdk_window_invalidate_rect(gtk_widget_get_window(GTK_WIDGET(window)), nullptr, TRUE);
    gtk_widget_queue_draw(GTK_WIDGET(window));
}

}  // namespace

std::unique_ptr<Window> Window::create(const WindowTemplate& t, const HandlerTable& handlers) {
    std::unique_ptr<Window> w(new Window());
    if (!w->build(t, handlers)) {
        w->destroy();
        return nullptr;
    }
    return w;
}

Window::~Window() {
    // The owner is told only about destruction it did not ask for itself.
    on_destroyed = nullptr;
    destroy();
}

void Window::destroy() {
    if (!gtk_) return;
    GtkWidget* w = GTK_WIDGET(gtk_);
    gtk_widget_destroy(w);  // the destroy handler clears gtk_ and tells the owner
}

bool Window::build(const WindowTemplate& t, const HandlerTable& handlers) {
    number_ = t.number;
    outer_ = {t.width, t.height};
    esc_closes_ = t.flag("esc_closes", true);
    for (const auto& [event, handler] : t.events) {
        auto it = handlers.find(handler);
        if (it != handlers.end()) handlers_.emplace_back(event, it->second);
    }

    // The browser box before everything else: its engine starts the
    // processes that fetch and draw the first page, which then start while
    // the rest of the window is built.
    struct Early {
        std::vector<std::pair<const ControlTemplate*, std::unique_ptr<Control>>> made;
        // A build that stops half way takes down what it made and did not place.
        ~Early() {
            for (auto& [ct, c] : made) {
                GtkWidget* w = c ? c->widget() : nullptr;
                if (!w || gtk_widget_get_parent(w)) continue;
                g_object_ref_sink(w);
                gtk_widget_destroy(w);
                g_object_unref(w);
            }
        }
    } early_controls;
    auto& early = early_controls.made;
    for (const auto& ct : t.controls) {
        if (ct.kind != "HtmlViewer") continue;
        std::unique_ptr<Control> c = create_control(ct);
        if (!c) return false;
        early.emplace_back(&ct, std::move(c));
    }

    gtk_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    if (!gtk_) return false;
    g_signal_connect(gtk_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                         auto* win = static_cast<Window*>(self);
                         win->gtk_ = nullptr;
                         win->fixed_ = nullptr;
                         if (win->fs_.answer_timer) g_source_remove(win->fs_.answer_timer);
                         if (win->fs_.repaint_timer) g_source_remove(win->fs_.repaint_timer);
                         if (win->fs_.put_back_timer) g_source_remove(win->fs_.put_back_timer);
                         win->fs_ = {};
                         if (win->on_destroyed) win->on_destroyed();
                     }),
                     this);
    title_ = t.text("title");
    gtk_window_set_title(gtk_, title_.c_str());
    gtk_window_set_resizable(gtk_, t.text("border", "fixed") != "fixed");
    gtk_window_set_skip_taskbar_hint(gtk_, !t.flag("taskbar", true));
    gtk_window_set_keep_above(gtk_, t.flag("topmost", false));
    if (GdkPixbuf* icon = default_icon()) {
        gtk_window_set_icon(gtk_, icon);
        g_object_unref(icon);
    }

    fixed_ = client_area_new();
    gtk_container_add(GTK_CONTAINER(gtk_), fixed_);
    gtk_widget_show(fixed_);

    // Created bottom first, so each new control's window lands on top of
    // the ones before it.
    for (auto it = t.controls.rbegin(); it != t.controls.rend(); ++it) {
        std::unique_ptr<Control> c;
        for (auto& [ct, made] : early)
            if (ct == &*it) c = std::move(made);
        if (!c) c = create_control(*it);
        if (!c) return false;
        for (const auto& [event, handler] : it->events) {
            auto h = handlers.find(handler);
            if (h != handlers.end()) c->bind(event, h->second);
        }
        if (GtkWidget* w = c->widget()) {
            gtk_widget_set_size_request(w, it->rect.width, it->rect.height);
            gtk_fixed_put(GTK_FIXED(fixed_), w, it->rect.left, it->rect.top);
            gtk_widget_set_can_focus(w, it->tab_stop || WEBKIT_IS_WEB_VIEW(w));
        }
        controls_.push_back(std::move(c));
    }

    // A box is named for screen readers by the label that captions it.
    for (std::size_t i = 0; i < t.controls.size(); ++i) {
        if (t.controls[i].kind != "EditBox") continue;
        auto label = caption_label_for(t.controls, i);
        Control* box = control(t.controls[i].name);
        if (label && box && box->widget())
            line_edit_set_accessible_name(box->widget(), t.controls[*label].text("text").c_str());
    }

    gtk_widget_realize(GTK_WIDGET(gtk_));
    gtk_widget_realize(fixed_);
    GdkWindow* gdkwin = gtk_widget_get_window(GTK_WIDGET(gtk_));
    if (!gdkwin) return false;
    platform::set_legacy_title(gdkwin, title_);

    // A fixed frame with a title, a system menu and a close box: the
    // manager offers neither resizing, minimising nor maximising.
    int decor = GDK_DECOR_BORDER | GDK_DECOR_TITLE;
    if (t.flag("sysmenu", true)) decor |= GDK_DECOR_MENU;
    if (t.flag("minbox", false)) decor |= GDK_DECOR_MINIMIZE;
    if (t.flag("maxbox", false)) decor |= GDK_DECOR_MAXIMIZE;
    gdk_window_set_decorations(gdkwin, static_cast<GdkWMDecoration>(decor));
    int funcs = GDK_FUNC_MOVE | GDK_FUNC_CLOSE;
    if (t.flag("minbox", false)) funcs |= GDK_FUNC_MINIMIZE;
    if (t.flag("maxbox", false)) funcs |= GDK_FUNC_MAXIMIZE;
    gdk_window_set_functions(gdkwin, static_cast<GdkWMFunction>(funcs));
    functions_ = funcs;

    for (const auto& ct : t.controls) stack_order_.push_back(ct.name);
    restack();

    place();
    g_signal_connect(gtk_, "map", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                         static_cast<Window*>(self)->apply_device_size();
                     }),
                     this);
    g_signal_connect(gtk_, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEvent* ev, gpointer self) -> gboolean {
                         static_cast<Window*>(self)->full_screen_configured(ev->configure.width, ev->configure.height);
                         static_cast<Window*>(self)->keep_outer_size(Size{ev->configure.width, ev->configure.height});
                         return FALSE;
                     }),
                     this);
    // A manager may set the frame's extents after its last configure of the
    // window: the frame itself is news too.
    gtk_widget_add_events(GTK_WIDGET(gtk_), GDK_PROPERTY_CHANGE_MASK);
    g_signal_connect(gtk_, "property-notify-event", G_CALLBACK(+[](GtkWidget*, GdkEventProperty* ev, gpointer self) -> gboolean {
                         if (ev->atom == gdk_atom_intern_static_string("_NET_FRAME_EXTENTS"))
                             static_cast<Window*>(self)->keep_outer_size();
                         // The toolkit writes the size hints in forms of its
                         // own (see platform/x11_frame.h): after full screen
                         // they would differ from before.
                         else if (ev->atom == gdk_atom_intern_static_string("WM_NORMAL_HINTS"))
                             platform::keep_size_hints_form(ev->window);
                         return FALSE;
                     }),
                     this);
    // Some managers (openbox among them) keep a minimise button whatever the
    // window asks for; a window without that box does not go.
    keep_state_ = (t.flag("minbox", false) ? 0 : GDK_WINDOW_STATE_ICONIFIED) |
                  (t.flag("maxbox", false) ? 0 : GDK_WINDOW_STATE_MAXIMIZED);
    g_signal_connect(gtk_, "window-state-event", G_CALLBACK(+[](GtkWidget* w, GdkEventWindowState* ev, gpointer self) -> gboolean {
                         static_cast<Window*>(self)->full_screen_state_changed(ev);
                         int refused = static_cast<Window*>(self)->keep_state_ & ev->changed_mask & ev->new_window_state;
                         if (refused & GDK_WINDOW_STATE_ICONIFIED) gtk_window_deiconify(GTK_WINDOW(w));
                         if (refused & GDK_WINDOW_STATE_MAXIMIZED) gtk_window_unmaximize(GTK_WINDOW(w));
                         return FALSE;
                     }),
                     this);
    g_signal_connect(gtk_, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* ev, gpointer self) -> gboolean {
                         return static_cast<Window*>(self)->handle_key(ev, false);
                     }),
                     this);
    g_signal_connect_after(gtk_, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* ev, gpointer self) -> gboolean {
                               return static_cast<Window*>(self)->handle_key(ev, true);
                           }),
                           this);

    for (const auto& c : controls_)
        if (c->widget() && WEBKIT_IS_WEB_VIEW(c->widget())) connect_full_screen(c.get());

    auto order = tab_order();
    if (!order.empty()) gtk_window_set_focus(gtk_, order.front()->widget());
    return true;
}

// Stacks the controls' own windows: the first of the template on top, each
// further one directly below the one before.
void Window::restack() {
    GdkWindow* above = nullptr;
    for (const auto& name : stack_order_) {
        Control* c = control(name);
        GtkWidget* w = c ? c->widget() : nullptr;
        if (!w) continue;
        gtk_widget_realize(w);
        if (!gtk_widget_get_has_window(w)) continue;
        GdkWindow* gw = gtk_widget_get_window(w);
        if (above) gdk_window_restack(gw, above, FALSE);
        else gdk_window_raise(gw);
        above = gw;
    }
}

// Centred on the primary screen, the outer rectangle (frame included) of the
// template's size: the client area is what is left inside the frame that the
// window manager says it will draw. The template's pixels are logical ones;
// at a window scale above one the outer rectangle is the template's size
// times the scale in device pixels, centred in device pixels.
void Window::place() {
    GdkWindow* gdkwin = gtk_widget_get_window(GTK_WIDGET(gtk_));
    int scale = gdk_window_get_scale_factor(gdkwin);
    Point origin;
    Size screen = primary_screen(gtk_widget_get_display(GTK_WIDGET(gtk_)), &origin);
    Point p = centred_position({screen.width * scale, screen.height * scale},
                               {outer_.width * scale, outer_.height * scale});
    position_ = {origin.x + p.x / scale, origin.y + p.y / scale};
    FrameExtents frame = platform::request_frame_extents(gdkwin, 250).value_or(FrameExtents{});
    client_ = client_geometry_for(outer_, frame, scale);
    client_area_set_size(fixed_, client_.logical.width, client_.logical.height);
    gtk_window_set_default_size(gtk_, client_.logical.width, client_.logical.height);
    // As a user-given position (USPosition): managers such as openbox pull a
    // merely program-given one fully onto the screen, and the window may
    // reach beyond the screen's edges on a small screen.
    std::string geometry = "+";
    geometry += std::to_string(position_.x);
    geometry += '+';
    geometry += std::to_string(position_.y);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (!gtk_window_parse_geometry(gtk_, geometry.c_str())) gtk_window_move(gtk_, position_.x, position_.y);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

// The toolkit sizes windows in whole logical pixels; where the client area
// in device pixels is not a multiple of the scale, the X window and its size
// hints are set to the exact device size behind the toolkit's back (it then
// reads the size back rounded up, which is the logical size it asked for).
void Window::apply_device_size() {
    if (!gtk_) return;
    GdkWindow* gdkwin = gtk_widget_get_window(GTK_WIDGET(gtk_));
    int scale = gdk_window_get_scale_factor(gdkwin);
    if (scale <= 1) return;
    auto now = platform::device_size(gdkwin);
    if (now && *now == client_.device) return;
    platform::set_fixed_device_size(gdkwin, client_.device);
}

// If the frame turns out other than announced, the window is sized again so
// that the outer rectangle keeps the template's size, at the same place. A
// manager that pulled the window fully onto a screen smaller than it (openbox
// does so with any position the program gives at mapping) gets the window
// moved back once, as the user could move it. A manager that ignores the
// size hints and makes the window larger without saying so gets its way:
// the client area keeps its size at the top-left corner, nothing stretches.
void Window::keep_outer_size(std::optional<Size> configured) {
    // Full screen has no frame and the monitor's size; neither is the
    // window's own.
    if (fs_.requested || fs_.active) return;
    GdkWindow* gdkwin = gtk_widget_get_window(GTK_WIDGET(gtk_));
    auto frame = platform::frame_extents(gdkwin);
    if (!frame) return;
    if (fs_.settling) {
        // The manager may put the frame back after saying the window is no
        // longer full screen; until then the frame it shows is none.
        if (*frame == FrameExtents{}) return;
        fs_.settling = false;
        fs_.settled_at = g_get_monotonic_time();
        fs_.put_back = 0;
        // Once more with the frame back: the size and place from before.
        if (away_from_before_full_screen()) put_back_after_full_screen();
    } else if (fs_.settled_at && g_get_monotonic_time() - fs_.settled_at < kPutBackWatchUs &&
               fs_.put_back < kPutBackTries && !fs_.put_back_timer) {
        // The toolkit may still act on a configure from full screen after
        // the window is back: under load it was seen to take the window to
        // the monitor's size and corner again, with size hints pinned there.
        // For a moment after leaving, a size other than its own is looked at
        // again a little later (sizes on the way back pass by themselves),
        // and whatever of the size and place is still not its own then is
        // undone. A place alone is not looked at: it may be the user's doing.
        // The size the configure gave counts as well as the size now: the
        // toolkit writes its own size hints again as it takes a configure,
        // the manager may have put the size back by them before this look,
        // which then saw a window merely moved and left it at the corner.
        auto now = platform::device_size(gdkwin);
        bool stray = (now && !(*now == client_.device)) || (configured && !(*configured == client_.logical));
        if (stray) {
            fs_.put_back_timer = g_timeout_add(kPutBackCheckMs, +[](gpointer self) -> gboolean {
                auto* win = static_cast<Window*>(self);
                win->fs_.put_back_timer = 0;
                if (!win->gtk_ || win->fs_.requested || win->fs_.active || win->fs_.settling) return G_SOURCE_REMOVE;
                if (win->away_from_before_full_screen()) {
                    ++win->fs_.put_back;
                    win->put_back_after_full_screen();
                }
                return G_SOURCE_REMOVE;
            }, this);
        }
    }
    ClientGeometry client = client_geometry_for(outer_, *frame, gdk_window_get_scale_factor(gdkwin));
    bool resize = !(client.logical == client_.logical);
    bool device_changed = !(client.device == client_.device);
    client_ = client;
    if (resize) {
        client_area_set_size(fixed_, client.logical.width, client.logical.height);
        // A window that may not be resized is never made smaller than its
        // default size: that goes with it, or a frame that turned out
        // larger than announced would leave the window too large.
        gtk_window_set_default_size(gtk_, client.logical.width, client.logical.height);
        gtk_window_resize(gtk_, client.logical.width, client.logical.height);
        // And at once, the pinned size hints first: the toolkit's own
        // request may reach the manager while the old hints still pin the
        // window to its old size, and is then lost.
        platform::set_fixed_device_size(gdkwin, client.device);
    }
    if (resize || device_changed) apply_device_size();
    bool move = false;
    Point at = position_;
    if (!placed_ && gtk_widget_get_mapped(GTK_WIDGET(gtk_))) {
        placed_ = true;
        auto origin = platform::outer_origin(gdkwin);
        move = origin && !(*origin == position_);
    } else if (placed_) {
        // Sized again where it is now: the user (or a full screen) may have
        // moved it since it was placed.
        at = platform::outer_origin(gdkwin).value_or(position_);
    }
    if (resize || device_changed || move) gtk_window_move(gtk_, at.x, at.y);
    if (fs_.repaint && !fs_.settling && !resize && !device_changed) {
        // Back at its own size after full screen: the X server kept what the
        // window showed at the monitor's size (north-west gravity), and the
        // controls' own windows came back over it; what the toolkit thinks
        // it has drawn is not what the screen shows, so all of it is laid
        // out and painted again.
        auto now = platform::device_size(gdkwin);
        if (now && *now == client_.device) {
            fs_.repaint = false;
            gtk_widget_queue_resize(GTK_WIDGET(gtk_));
            paint_all_again(gtk_);
            // And once more a moment later: under metacity the first
            // painting now and then does not reach the screen (about one
            // leave in twenty), and nothing else would paint the window
            // again until the user moves something over it.
            if (fs_.repaint_timer) g_source_remove(fs_.repaint_timer);
            fs_.repaint_timer = g_timeout_add(kRepaintAgainMs, +[](gpointer self) -> gboolean {
                auto* win = static_cast<Window*>(self);
                win->fs_.repaint_timer = 0;
                if (win->gtk_ && gtk_widget_get_realized(GTK_WIDGET(win->gtk_))) paint_all_again(win->gtk_);
                return G_SOURCE_REMOVE;
            }, this);
        }
    }
}

// Whether the window's size or place is other than before full screen.
bool Window::away_from_before_full_screen() {
    GdkWindow* gdkwin = gtk_widget_get_window(GTK_WIDGET(gtk_));
    auto size = platform::device_size(gdkwin);
    auto origin = platform::outer_origin(gdkwin);
    return (size && !(*size == client_.device)) || (origin && !(*origin == fs_.position));
}

// The size and place from before full screen, the pinned size hints first:
// hints the toolkit left at the monitor's size would hold the window there.
void Window::put_back_after_full_screen() {
    GdkWindow* gdkwin = gtk_widget_get_window(GTK_WIDGET(gtk_));
    platform::set_fixed_device_size(gdkwin, client_.device);
    // The toolkit's own idea too, or it may ask for its old one again.
    gtk_window_move(gtk_, fs_.position.x, fs_.position.y);
    gtk_window_resize(gtk_, client_.logical.width, client_.logical.height);
    // And at once: the toolkit sends a place it believes it has already
    // asked for only when it changes.
    gdk_window_move_resize(gdkwin, fs_.position.x, fs_.position.y, client_.logical.width, client_.logical.height);
    apply_device_size();
}

void Window::show_controls() {
    for (const auto& c : controls_) {
        if (!c->widget()) continue;
        if (c->tpl().visible) gtk_widget_show(c->widget());
        else gtk_widget_hide(c->widget());
    }
}

void Window::show() {
    if (!gtk_) return;
    GtkWidget* view = nullptr;
    for (const auto& c : controls_)
        if (c->widget() && WEBKIT_IS_WEB_VIEW(c->widget())) view = c->widget();
    give_back_start_up_font_pages(GTK_WIDGET(gtk_), view);
    gtk_widget_show(GTK_WIDGET(gtk_));
}

void Window::fire(std::string_view event) const {
    for (const auto& [name, h] : handlers_)
        if (name == event && h) h();
}

Control* Window::control(std::string_view name) const {
    for (const auto& c : controls_)
        if (c->name() == name) return c.get();
    return nullptr;
}

Control* Window::control_by_number(std::uint32_t number) const {
    for (const auto& c : controls_)
        if (c->tpl().number == number) return c.get();
    return nullptr;
}

// Visible tab stops by tab number, and among equal numbers in creation order.
std::vector<Control*> Window::tab_order() const {
    std::vector<Control*> stops;
    for (const auto& c : controls_)
        if (c->tpl().tab_stop && c->tpl().visible && c->widget()) stops.push_back(c.get());
    std::stable_sort(stops.begin(), stops.end(),
                     [](Control* a, Control* b) { return a->tpl().tab_order < b->tpl().tab_order; });
    return stops;
}

bool Window::focus_in_page() const {
    GtkWidget* f = gtk_window_get_focus(gtk_);
    for (; f; f = gtk_widget_get_parent(f))
        if (WEBKIT_IS_WEB_VIEW(f)) return true;
    return false;
}

void Window::move_focus(int step) {
    auto stops = tab_order();
    if (stops.empty()) return;
    GtkWidget* f = gtk_window_get_focus(gtk_);
    int at = -1;
    for (std::size_t i = 0; i < stops.size(); ++i)
        if (stops[i]->widget() == f) at = static_cast<int>(i);
    int n = static_cast<int>(stops.size());
    int next = at < 0 ? (step > 0 ? 0 : n - 1) : ((at + step) % n + n) % n;
    gtk_widget_grab_focus(stops[static_cast<std::size_t>(next)]->widget());
}

// The window looks at each key before its controls do, except while the page
// has the focus: then the page is offered the key first, and only a key it
// left alone comes back here (after_page).
bool Window::handle_key(GdkEventKey* ev, bool after_page) {
    if (!gtk_) return FALSE;
    bool in_page = focus_in_page();
    if (in_page != after_page) return FALSE;
    guint mods = ev->state & gtk_accelerator_get_default_mod_mask();
    switch (ev->keyval) {
    case GDK_KEY_Tab:
    case GDK_KEY_KP_Tab:
    case GDK_KEY_ISO_Left_Tab:
        if (in_page) return FALSE;  // the engine's own focus chain leads out of the page
        if (mods & (GDK_CONTROL_MASK | GDK_MOD1_MASK)) return FALSE;
        move_focus((ev->keyval == GDK_KEY_ISO_Left_Tab || (mods & GDK_SHIFT_MASK)) ? -1 : 1);
        return TRUE;
    case GDK_KEY_Escape:
        if (fs_.requested || fs_.active) {
            // Full screen takes Esc for itself: it leaves full screen and
            // closes nothing.
            leave_page_full_screen();
            return TRUE;
        }
        if (!esc_closes_ || (mods & (GDK_CONTROL_MASK | GDK_MOD1_MASK))) return FALSE;
        gtk_window_close(gtk_);
        return TRUE;
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
    case GDK_KEY_ISO_Enter:
        // No default button: Enter presses nothing and moves nothing.
        return !in_page;
    case GDK_KEY_F1:
        return TRUE;
    default:
        return FALSE;
    }
}

// ---- Full screen -------------------------------------------------------
// A page that asks for full screen (a video's own control, its script) gets
// the browser box alone over the whole monitor the window is on; the fixed
// size gives way for exactly that time. The layout changes only once the
// manager says the window is full screen, and comes back exactly when it
// says the window no longer is, however that came about (Esc, the page, the
// manager itself). A manager that never answers leaves nothing changed.

namespace {
constexpr guint kFullScreenAnswerMs = 3000;
}

void Window::connect_full_screen(Control* browser) {
    GtkWidget* view = browser->widget();
    g_signal_connect(view, "enter-fullscreen", G_CALLBACK(+[](WebKitWebView* v, gpointer self) -> gboolean {
                         static_cast<Window*>(self)->page_enters_full_screen(GTK_WIDGET(v));
                         return FALSE;  // the engine goes on to ask for the window's full screen
                     }),
                     this);
    g_signal_connect(view, "leave-fullscreen", G_CALLBACK(+[](WebKitWebView*, gpointer self) -> gboolean {
                         static_cast<Window*>(self)->page_leaves_full_screen();
                         return FALSE;
                     }),
                     this);
}

void Window::page_enters_full_screen(GtkWidget* view) {
    if (fs_.requested || fs_.active || !gtk_) return;
    fs_.view = view;
    fs_.requested = true;
    fs_.focus = gtk_window_get_focus(gtk_);
    GdkWindow* gdkwin = gtk_widget_get_window(GTK_WIDGET(gtk_));
    fs_.position = platform::outer_origin(gdkwin).value_or(position_);
    // Fixed size hints would keep the window at 900 × 600 on the monitor,
    // and managers such as metacity refuse full screen to a window that may
    // not be resized at all. Both must have reached the manager before the
    // engine's request does.
    let_size_go(true);
    if (fs_.answer_timer) g_source_remove(fs_.answer_timer);
    fs_.answer_timer = g_timeout_add(kFullScreenAnswerMs, +[](gpointer self) -> gboolean {
        auto* win = static_cast<Window*>(self);
        win->fs_.answer_timer = 0;
        if (win->fs_.requested && !win->fs_.active) win->full_screen_refused();
        return G_SOURCE_REMOVE;
    }, this);
}

void Window::page_leaves_full_screen() {
    // The engine unfullscreens the window next; the layout comes back when
    // the manager says so. A request the manager never answered ends here.
    if (fs_.requested && !fs_.active) full_screen_refused();
}

void Window::full_screen_refused() {
    fs_.requested = false;
    if (fs_.answer_timer) {
        g_source_remove(fs_.answer_timer);
        fs_.answer_timer = 0;
    }
    if (gtk_) let_size_go(false);
    leave_page_full_screen();
}

void Window::let_size_go(bool free) {
    GdkWindow* gdkwin = gtk_widget_get_window(GTK_WIDGET(gtk_));
    int funcs = free ? functions_ | GDK_FUNC_RESIZE : functions_;
    gdk_window_set_functions(gdkwin, static_cast<GdkWMFunction>(funcs));
    gtk_window_set_resizable(gtk_, free);
    if (free) platform::drop_maximum_size(gdkwin);
    else apply_device_size();
    gdk_display_flush(gdk_window_get_display(gdkwin));
}

void Window::full_screen_state_changed(GdkEventWindowState* ev) {
    if (!(ev->changed_mask & GDK_WINDOW_STATE_FULLSCREEN)) return;
    if (ev->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) {
        if (fs_.requested && !fs_.active) give_way_to_full_screen();
    } else if (fs_.active) {
        restore_from_full_screen();
    }
}

void Window::give_way_to_full_screen() {
    fs_.requested = false;
    fs_.active = true;
    if (fs_.answer_timer) {
        g_source_remove(fs_.answer_timer);
        fs_.answer_timer = 0;
    }
    fs_.hidden.clear();
    for (const auto& c : controls_) {
        GtkWidget* w = c->widget();
        if (!w || w == fs_.view || !gtk_widget_get_visible(w)) continue;
        gtk_widget_hide(w);
        fs_.hidden.push_back(w);
    }
    gtk_fixed_move(GTK_FIXED(fixed_), fs_.view, 0, 0);
    GdkWindow* gdkwin = gtk_widget_get_window(GTK_WIDGET(gtk_));
    full_screen_configured(gdk_window_get_width(gdkwin), gdk_window_get_height(gdkwin));
    gtk_widget_grab_focus(fs_.view);
}

// The browser box takes the whole window, which the manager has made the
// size of the monitor it is on (the manager knows the monitors best).
void Window::full_screen_configured(int width, int height) {
    if (!fs_.active || width < 1 || height < 1) return;
    gtk_widget_set_size_request(fs_.view, width, height);
}

void Window::restore_from_full_screen() {
    fs_.active = false;
    fs_.settling = true;
    fs_.repaint = true;
    for (const auto& c : controls_) {
        if (c->widget() != fs_.view) continue;
        const Rect& r = c->tpl().rect;
        gtk_widget_set_size_request(fs_.view, r.width, r.height);
        gtk_fixed_move(GTK_FIXED(fixed_), fs_.view, r.left, r.top);
    }
    for (GtkWidget* w : fs_.hidden) gtk_widget_show(w);
    fs_.hidden.clear();
    restack();  // showing a control's window raised it
    client_area_set_size(fixed_, client_.logical.width, client_.logical.height);
    let_size_go(false);
    gtk_window_resize(gtk_, client_.logical.width, client_.logical.height);
    gtk_window_move(gtk_, fs_.position.x, fs_.position.y);
    if (fs_.focus) gtk_widget_grab_focus(fs_.focus);
    // Left by the manager rather than the page: the page is told too.
    leave_page_full_screen();
}

void Window::leave_page_full_screen() {
    if (!fs_.view) return;
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(fs_.view),
                                        "if (document.fullscreenElement) document.exitFullscreen();", -1, nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

}  // namespace kada
