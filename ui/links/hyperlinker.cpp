// The footer links: text that shows whether the pointer is over it and
// whether its last opening worked, and opens its target on a press.
#include "ui/links/hyperlinker.h"

#include "ui/links/link_opening.h"
#include "ui/painted/painted_control.h"
#include "platform/shell_open.h"

namespace kada {

namespace {

// The desktop's own handler first; when it has none for the target (a bare
// host name has no scheme to find one by), the web page application's
// command line with the target after it.
bool open_target(const std::string& target) {
    if (platform::open_with_default_handler(target)) return true;
    auto entry = platform::default_html_command();
    if (!entry) return false;
    auto line = command_line_from_exec(*entry);
    if (!line) return false;
    auto argv = fallback_argv(*line, target);
    return argv && platform::spawn_command(*argv);
}

class HyperLinker : public PaintedControl {
public:
    explicit HyperLinker(ControlTemplate t) : PaintedControl(std::move(t), PaintedRole::Link) {
        gtk_widget_add_events(widget_, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_LEAVE_NOTIFY_MASK);
        gtk_widget_set_can_focus(widget_, FALSE);
        g_signal_connect(widget_, "realize", G_CALLBACK(+[](GtkWidget* w, gpointer) {
                             GdkDisplay* d = gtk_widget_get_display(w);
                             GdkCursor* hand = gdk_cursor_new_from_name(d, "pointer");
                             if (!hand) hand = gdk_cursor_new_for_display(d, GDK_HAND2);
                             gdk_window_set_cursor(gtk_widget_get_window(w), hand);
                             if (hand) g_object_unref(hand);
                         }),
                         nullptr);
        g_signal_connect(widget_, "motion-notify-event",
                         G_CALLBACK(+[](GtkWidget*, GdkEventMotion* ev, gpointer self) -> gboolean {
                             static_cast<HyperLinker*>(self)->moved(ev->x, ev->y);
                             return TRUE;
                         }),
                         this);
        // The grab lets the program's own windows that follow the pointer
        // (the other link, the boxes, the page) have the moves over them, so
        // the link learns from its leave event that the pointer went there.
        // A leave that comes with a change of grab (the toolkit's own, as
        // the press's grab ends or the link's begins) counts by its point
        // too: the toolkit may report the pointer's going off the link with
        // such a leave alone, and the moves after it go elsewhere.
        g_signal_connect(widget_, "leave-notify-event",
                         G_CALLBACK(+[](GtkWidget*, GdkEventCrossing* ev, gpointer self) -> gboolean {
                             auto* link = static_cast<HyperLinker*>(self);
                             if (link->hover_.hovered) link->moved(ev->x, ev->y);
                             return FALSE;
                         }),
                         this);
        g_signal_connect(widget_, "grab-broken-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                             static_cast<HyperLinker*>(self)->holds_pointer_ = false;
                             return FALSE;
                         }),
                         this);
        // Only plain presses open, and of a double click only the first:
        // GDK reports the second press as a plain press too (its double-click
        // event comes after it), so the pair is told apart here by time and
        // place.
        g_signal_connect(widget_, "button-press-event",
                         G_CALLBACK(+[](GtkWidget*, GdkEventButton* ev, gpointer self) -> gboolean {
                             if (ev->button == 1 && ev->type == GDK_BUTTON_PRESS)
                                 static_cast<HyperLinker*>(self)->pressed(ev);
                             return TRUE;
                         }),
                         this);
    }

protected:
    Look look() const override {
        std::string text = tpl_.text("caption");
        if (text.empty()) text = tpl_.text("target");
        Rgb colour = hover_.hovered ? tpl_.colour("hover_colour").value_or(Rgb{49, 106, 197})
                     : visited_      ? tpl_.colour("visited_colour").value_or(Rgb{128, 0, 0})
                                     : tpl_.colour("normal_colour").value_or(Rgb{0, 0, 255});
        return {text, colour, true};
    }

private:
    void moved(double x, double y) {
        bool inside = x >= 0 && y >= 0 && x < gtk_widget_get_allocated_width(widget_) &&
                      y < gtk_widget_get_allocated_height(widget_);
        LinkHover::Step step = hover_.on_move(inside, holds_pointer_);
        if (step.repaint) gtk_widget_queue_draw(widget_);
        if (step.release) release_pointer();
        if (step.grab) grab_pointer();
    }

    void grab_pointer() {
        GdkWindow* win = gtk_widget_get_window(widget_);
        if (!win) return;
        GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget_));
        // With owner events, moves over the program's windows that do not
        // follow the pointer (the labels) and moves outside the program come
        // here. Without them, the first move off the link after the grab
        // never arrived.
        holds_pointer_ = gdk_seat_grab(seat, win, GDK_SEAT_CAPABILITY_ALL_POINTING, TRUE, nullptr, nullptr,
                                       nullptr, nullptr) == GDK_GRAB_SUCCESS;
    }

    void release_pointer() {
        if (!holds_pointer_) return;
        gdk_seat_ungrab(gdk_display_get_default_seat(gtk_widget_get_display(widget_)));
        holds_pointer_ = false;
    }

    void pressed(const GdkEventButton* ev) {
        int max_time = 400, max_distance = 5;
        g_object_get(gtk_widget_get_settings(widget_), "gtk-double-click-time", &max_time,
                     "gtk-double-click-distance", &max_distance, nullptr);
        if (double_click_.second_press(ev->time, static_cast<int>(ev->x_root), static_cast<int>(ev->y_root),
                                       static_cast<std::uint32_t>(max_time), max_distance))
            return;
        open();
    }

    void open() {
        auto target = link_open_target(tpl_.text("mode") == "email", tpl_.text("target"));
        bool was = visited_;
        visited_ = target && open_target(*target);
        if (visited_) gtk_widget_queue_draw(widget_);
        if (visited_ != was) painted_area_visited_changed(widget_);
    }

    // What the link opens, as the desktop is handed it.
    std::string access_uri() const override {
        return link_open_target(tpl_.text("mode") == "email", tpl_.text("target")).value_or("");
    }
    bool access_visited() const override { return visited_; }
    void access_open() override { open(); }

    LinkHover hover_;
    DoubleClick double_click_;
    bool holds_pointer_ = false;
    bool visited_ = false;
};

}  // namespace

std::unique_ptr<Control> create_hyperlinker(const ControlTemplate& t) { return std::make_unique<HyperLinker>(t); }

}  // namespace kada
