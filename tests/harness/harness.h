// What every test of the real program needs: its own X server with a real
// window manager, a recording HTTP server standing in for the play service,
// the program itself with a fresh home, real input and a look at the screen.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

typedef struct _XDisplay Display;

namespace kt {

using namespace std::chrono_literals;

// An X window id; 0 is no window.
using WindowId = unsigned long;

// Runs the calling test process in a network namespace of its own with a
// loopback interface, so that its recording server can take the play
// service's port whatever else runs on the machine. Gives false where that
// is not allowed; the tests then share the machine's loopback.
bool isolate_network();

// Polls until the predicate holds or the time is up.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s);

// A temporary directory removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
};

// The window managers the tests run under. None leaves the X server
// without one: nothing redirects a client's configure requests.
enum class Manager { Openbox, Metacity, Xfwm4, Mutter, Bare };
std::string manager_name(Manager m);

// Xvfb with a window manager (openbox unless told), on a display number of
// its own.
class Process;
class ClipboardOwner;

class XSession {
public:
    explicit XSession(int width = 1024, int height = 768, Manager manager = Manager::Openbox);
    ~XSession();
    const std::string& display_name() const { return name_; }
    Display* dpy() const { return dpy_; }
    pid_t server_pid() const { return xvfb_; }
    Manager manager() const { return manager_; }

    // Top-level client windows (those with WM_STATE) whose title is exactly
    // the given text.
    std::vector<WindowId> find_windows(const std::string& title, bool viewable_only = true);
    std::optional<WindowId> wait_window(const std::string& title, std::chrono::milliseconds timeout = 20s);
    std::string title(WindowId w);
    bool viewable(WindowId w);
    // The client area on the screen.
    Rect client_rect(WindowId w);
    // The outer rectangle: client area plus the frame the manager reports.
    Rect outer_rect(WindowId w);
    std::optional<std::array<long, 4>> frame_extents(WindowId w);
    // A text property (WM_NAME, WM_ICON_NAME) decoded to UTF-8 by Xlib, and
    // the name of its type (COMPOUND_TEXT, STRING, UTF8_STRING).
    std::optional<std::string> text_property(WindowId w, const std::string& property, std::string* type = nullptr);
    // Lays the screen out as monitors (RandR 1.5 monitors without outputs,
    // which the manager sees through Xinerama), the first one primary.
    void set_monitors(const std::vector<Rect>& monitors);
    // Merges X resources (xrdb), e.g. "Xft.dpi: 144".
    void merge_resources(const std::string& resources);
    // How long the window manager took to take over the screen.
    std::chrono::milliseconds manager_start_time() const { return manager_start_; }
    // Pings the client as a window manager does (_NET_WM_PING) and waits for
    // its answer: the client has handled every event that reached it before.
    bool ping(WindowId w, std::chrono::milliseconds timeout = 15s);
    // Whether keys go to the window (or a window inside it) now.
    bool has_focus(WindowId w);
    // Whether the size hints pin the window to one size.
    bool fixed_size(WindowId w);
    // The size hints' minimum and maximum as "min WxH max WxH", for messages.
    std::string size_hints(WindowId w);
    // Asks the manager, as a pager would, to add (or remove) a _NET_WM_STATE.
    void request_state(WindowId w, const std::string& state_atom, bool add = true);
    void iconify(WindowId w);

    // Real input through XTest.
    void move_pointer(int x, int y);
    void click(int x, int y, int button = 1);
    // A double (2) or triple (3) click of the first button, its presses well
    // within kDoubleClickTime of each other.
    void clicks(int x, int y, int count);
    // Presses the first button at one point, moves to the other in steps as
    // a hand does, waits there for the target's answer and lets go (or, with
    // release false, keeps the button down). A test that turns its own main
    // loop passes it as `wait`, which spends the time between steps.
    //
    // With `source`, a kt-drag-source whose window is under the first point:
    // the steps wait for its drag to have begun, and the release for the
    // target's answer at the last point, as the source reports them (a
    // release before that answer drops elsewhere or nowhere). Gives whether
    // that answer came (within a generous deadline); true without a source.
    bool drag(int x0, int y0, int x1, int y1, const std::function<void(std::chrono::milliseconds)>& wait = {},
              bool release = true, Process* source = nullptr);
    void key(const std::string& keysym_name, const std::vector<std::string>& modifiers = {});
    void type_ascii(const std::string& text);
    // Puts the text on the clipboard (held by the test as another program
    // would hold it) and presses Ctrl+V.
    void paste(const std::string& text);
    // Whether the text of the last paste has been handed over in full to
    // whoever asked for it, and is queued for them ahead of any input sent
    // after this: the paste is asynchronous, and a click that comes before
    // the text has arrived finds the old one.
    bool wait_paste_taken(std::chrono::milliseconds timeout = 30s);
    // What the clipboard's owner hands over as text (xclip -o); empty where
    // nobody owns it.
    std::string clipboard_text();

    // The whole screen.
    Rect screen();
    // The root window's pixel, as 0xRRGGBB.
    std::uint32_t pixel(int x, int y);
    // A rectangle of the screen, row by row, as 0xRRGGBB.
    std::vector<std::uint32_t> pixels(const Rect& r);
    // Saves the whole screen as PNG; gives the path.
    std::string screenshot(const std::string& name);
    void sync();

private:
    // Until the pointer's logical state has it at (x, y), and with
    // buttons_up no button down (see harness.cpp).
    void wait_pointer(int x, int y, bool buttons_up);
    std::string name_;
    TempDir wm_home_;  // the manager's settings and caches stay in here
    pid_t xvfb_ = -1, wm_ = -1;
    std::unique_ptr<ClipboardOwner> clip_;
    std::chrono::milliseconds manager_start_{0};
    Manager manager_;
    Display* dpy_ = nullptr;
};

struct Request {
    std::string line;    // the request line exactly as received
    std::string target;  // the part between method and version
    std::string head;    // the header lines after the request line
    // When the request's head was complete, for latency measurements.
    std::chrono::steady_clock::time_point received{};
};

// An answer of the recording server. It is never cached.
struct Response {
    int status = 200;
    std::string content_type = "text/html; charset=utf-8";
    std::vector<std::pair<std::string, std::string>> headers;  // Location, Set-Cookie, ...
    std::string body;
    // Answers "Range: bytes=FIRST-[LAST]" with that part (206), as a media
    // server does; a player seeks, or starts a loop again, that way.
    bool ranges = false;
};

// A real HTTP server on 127.0.0.1 (or another loopback address, for a site
// of another origin) that records every request line and
// answers with a page: a route's answer where one matches the path's start
// (the latest route first), else a plain page.
class RecordingServer {
public:
    explicit RecordingServer(int port, const std::string& address = "127.0.0.1");
    ~RecordingServer();
    int port() const { return port_; }
    std::string base() const { return "http://" + address_ + ":" + std::to_string(port_); }
    void route(const std::string& path_prefix, const std::string& html);
    void route(const std::string& path_prefix, Response response);
    std::vector<Request> requests();
    // Cheaper than requests().size() for tight polling.
    std::size_t request_count();
    std::vector<Request> requests_to(const std::string& path_prefix);
    bool wait_requests_to(const std::string& path_prefix, std::size_t count,
                          std::chrono::milliseconds timeout = 15s);

private:
    void serve();
    void handle(int fd);
    int listen_fd_ = -1;
    int port_ = 0;
    std::string address_;
    std::thread thread_;
    std::mutex mu_;
    std::vector<Request> requests_;
    std::vector<std::pair<std::string, Response>> routes_;
    bool stop_ = false;
};

// The double-click time the programs under test get (gtk-double-click-time
// in their settings), far below the desktop's 400 ms: two presses further
// apart than kPastDoubleClick are two clicks, with no long pause between.
inline constexpr std::chrono::milliseconds kDoubleClickTime = 150ms;
inline constexpr std::chrono::milliseconds kPastDoubleClick = kDoubleClickTime + 100ms;

// An environment value that removes the variable instead.
inline const std::string kUnsetEnv = "\x01unset";

// The session bus address programs under test get: one that leads nowhere,
// so GLib neither reaches the machine's bus nor starts one with dbus-launch.
inline const std::string kNowhereBusAddress = "unix:path=/nonexistent/kada-test-bus";

// A run of a program under test, with HOME, TMPDIR and the XDG folders in a
// fresh directory of its own, and its standard error collected.
class Process {
public:
    Process(const XSession* x, const std::string& exe, const std::vector<std::string>& args = {},
            const std::map<std::string, std::string>& env = {}, const std::string& cwd = {});
    ~Process();
    pid_t pid() const { return pid_; }
    const TempDir& home() const { return home_; }
    // The exit code, or nullopt if it is still running after the timeout.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = 15s);
    bool running();
    std::string stderr_text();
    std::string stdout_text();
    void kill_all();

private:
    TempDir home_;
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string err_path_, out_path_;
};

// Paths of the programs under test, set by the build.
std::string program_path();       // build/kada-vod
std::string fault_program_path(); // the program with injected faults
int play_service_port();          // the port of the built-in play host

// The main window's title.
inline const std::string kTitle = "咔嗒云点播 1.0  by 咔嗒网";

std::string read_file(const std::string& path);

// The processes under `root` (children, theirs, and so on) that the kernel
// names `comm`, by walking /proc: the engine's page processes run under
// bwrap where its sandbox starts.
std::vector<pid_t> descendants_named(pid_t root, const std::string& comm);

}  // namespace kt
