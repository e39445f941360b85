// A top-level window built from its template: the GTK window, its controls
// in their places and stacking, its keyboard rules and its placement.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>

#include "ui/controls.h"
#include "ui/window/placement.h"
#include "ui/template.h"

namespace kada {

using HandlerTable = std::map<std::string, Handler, std::less<>>;

class Window {
public:
    // Builds the window hidden, with all its controls, placed and stacked.
    // Null when the window or any control cannot be made; what was made is
    // destroyed again.
    static std::unique_ptr<Window> create(const WindowTemplate& t, const HandlerTable& handlers);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    bool exists() const { return gtk_ != nullptr; }
    void destroy();
    void show_controls();
    void show();
    void fire(std::string_view event) const;

    Control* control(std::string_view name) const;
    Control* control_by_number(std::uint32_t number) const;
    template <typename T>
    T* control_as(std::string_view name) const {
        return dynamic_cast<T*>(control(name));
    }
    GtkWindow* gtk_window() const { return gtk_; }
    std::uint32_t number() const { return number_; }

    // Called once the window has been destroyed, however that came about.
    std::function<void()> on_destroyed;

private:
    Window() = default;
    bool build(const WindowTemplate& t, const HandlerTable& handlers);
    void place();
    // `configured`: the size a configure event gave the window (logical),
    // where one did.
    void keep_outer_size(std::optional<Size> configured = std::nullopt);
    void apply_device_size();
    bool handle_key(GdkEventKey* ev, bool after_page);
    void move_focus(int step);
    std::vector<Control*> tab_order() const;
    bool focus_in_page() const;
    void restack();

    // Full screen for the page (see window.cpp).
    void connect_full_screen(Control* browser);
    void page_enters_full_screen(GtkWidget* view);
    void page_leaves_full_screen();
    void full_screen_refused();
    void full_screen_state_changed(GdkEventWindowState* ev);
    void give_way_to_full_screen();
    void full_screen_configured(int width, int height);
    void restore_from_full_screen();
    bool away_from_before_full_screen();
    void put_back_after_full_screen();
    void leave_page_full_screen();
    void let_size_go(bool free);

    std::uint32_t number_ = 0;
    GtkWindow* gtk_ = nullptr;
    GtkWidget* fixed_ = nullptr;
    Size outer_;
    ClientGeometry client_;  // what the client area is meant to be
    std::string title_;
    Point position_;
    bool esc_closes_ = true;
    bool placed_ = false;
    int functions_ = 0;   // what the manager may do with the window
    int keep_state_ = 0;  // window states the template does not allow
    std::vector<std::unique_ptr<Control>> controls_;  // creation order
    std::vector<std::string> stack_order_;            // the template's order, top first
    struct FullScreen {
        GtkWidget* view = nullptr;   // the browser box that asked
        bool requested = false;      // asked of the manager, no answer yet
        bool active = false;         // full screen, the layout given way
        bool settling = false;       // just left; the frame may come back late
        bool repaint = false;        // left; painted anew once back at its size
        GtkWidget* focus = nullptr;  // where the focus was before
        Point position;              // the outer rectangle's place before
        guint answer_timer = 0;
        guint repaint_timer = 0;     // the second painting after leaving
        gint64 settled_at = 0;       // when the frame came back (monotonic, µs)
        int put_back = 0;            // size and place put back since then
        guint put_back_timer = 0;    // a size other than its own, looked at again
        std::vector<GtkWidget*> hidden;
    } fs_;
    std::vector<std::pair<std::string, Handler>> handlers_;
};

}  // namespace kada
