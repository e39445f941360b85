/*
 * Provides the test harness's processes and their surroundings. spawn and stop start and end
 * children, each in a process group of its own, and Process adds a private home and captured
 * output. XSession runs an Xvfb server on a display number derived from the pid, optionally with a
 * window manager, and drives it through XTest input that waits until the server's pointer state
 * has caught up. It also queries windows and properties, serves pastes through a ClipboardOwner
 * and saves screenshots, which a gtest listener keeps only for failed tests. RecordingServer is a
 * threaded HTTP server that logs each request and answers by prefix routes, with optional byte
 * ranges.
 */
#include "harness.h"

// Before Xlib: its macros (None, Bool) clash with gtest's names.
#include <gtest/gtest.h>

#include "clipboard_owner.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

namespace kt {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Takes one snapshot of /proc and then, for each process with that comm, follows parent links
// upwards. Only strict descendants count: root itself is never returned.
std::vector<pid_t> descendants_named(pid_t root, const std::string& comm) {
    std::map<pid_t, pid_t> parent;
    std::map<pid_t, std::string> name;
    DIR* d = opendir("/proc");
    if (!d) return {};
    while (dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat("/proc/" + n + "/stat");
        std::string line;
        std::getline(stat, line);
        // The name sits between the first '(' and the last ')', since a comm may itself contain
        // ')'; the state and the parent pid follow it.
        auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 2 > line.size()) continue;
        pid_t pid = std::stoi(n);
        name[pid] = line.substr(open + 1, close - open - 1);
        std::istringstream rest(line.substr(close + 2));
        char state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        parent[pid] = ppid;
    }
    closedir(d);
    std::vector<pid_t> out;
    for (const auto& [pid, n] : name) {
        if (n != comm) continue;
        // The climb stops at pid 1, or where a parent was not in the snapshot; that case gives 0.
        for (pid_t p = parent[pid]; p > 1; p = parent.count(p) ? parent[p] : 0)
            if (p == root) {
                out.push_back(pid);
                break;
            }
    }
    return out;
}

bool isolate_network() {
    // A new network namespace has only a loopback device, which starts down; it is brought up so
    // that local connections work. Children spawned afterwards inherit the namespace.
    if (unshare(CLONE_NEWNET) != 0) return false;
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return false;
    struct ifreq ifr {};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    close(s);
    return ok;
}

// pred always runs at least once, even with a zero timeout, and then every 20 ms until it holds or
// time runs out.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(20ms);
    }
}

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kada-test-XXXXXX").string();
    // mkdtemp fills in the XXXXXX and creates the folder with mode 0700.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Files a test made read-only are still removed.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

namespace {

pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::string& out, const std::string& err, int keep_fd = -1, const std::string& cwd = {},
            const std::string& stdin_path = {}) {
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Both parent and child set the group, so it exists before either returns, whichever runs
        // first; stop and kill_all signal -pid, which needs that group.
        setpgid(0, 0);
        for (const auto& [k, v] : env) {
            if (v == kt::kUnsetEnv) unsetenv(k.c_str());
            else setenv(k.c_str(), v.c_str(), 1);
        }
        int in = open(stdin_path.empty() ? "/dev/null" : stdin_path.c_str(), O_RDONLY);
        if (in >= 0) dup2(in, 0);
        int o = open(out.empty() ? "/dev/null" : out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (o >= 0) dup2(o, 1);
        int e = open(err.empty() ? "/dev/null" : err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (e >= 0) dup2(e, 2);
        // Descriptors 3 to 1023 are closed, except keep_fd, which lets Xvfb write its display
        // number to the pipe.
        for (int fd = 3; fd < 1024; ++fd)
            if (fd != keep_fd) close(fd);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Exit status 127 means exec failed; 126 means chdir failed.
        _exit(127);
    }
    setpgid(pid, pid);
    return pid;
}

void stop(pid_t& pid) {
    if (pid <= 0) return;
    // The group gets SIGTERM, then up to 100 checks 10 ms apart (about a second). A SIGKILL to the
    // group follows in either case, for children the leader left behind, and pid is set to -1 so a
    // second call does nothing.
    kill(-pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            kill(-pid, SIGKILL);
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(10ms);
    }
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

std::string window_name(Display* dpy, Window w) {
    Atom net_name = XInternAtom(dpy, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    Atom type;
    int format;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::string name;
    // _NET_WM_NAME is read as UTF8_STRING, up to 4096 32-bit units; without it, WM_NAME is used
    // through XFetchName.
    if (XGetWindowProperty(dpy, w, net_name, 0, 4096, False, utf8, &type, &format, &n, &after, &data) == Success &&
        data) {
        name.assign(reinterpret_cast<char*>(data), n);
        XFree(data);
        return name;
    }
    char* wm = nullptr;
    if (XFetchName(dpy, w, &wm) && wm) {
        name = wm;
        XFree(wm);
    }
    return name;
}

// Xlib's default handler exits the process on any X error; this one ignores errors, so failing
// requests only give their failure results.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

}  // namespace

namespace {

// Starts Xvfb on the display (empty: the first free one) and gives its
// number once it is ready, or empty when it did not start.
std::string start_xvfb(const std::string& display, const std::string& geometry, pid_t& pid) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> argv{"Xvfb"};
    if (!display.empty()) argv.push_back(display);
    argv.insert(argv.end(), {"-displayfd", std::to_string(fds[1]), "-screen", "0", geometry, "-nolisten", "tcp",
                             "-noreset"});
    // With -displayfd, Xvfb writes its display number and a newline to that descriptor once it is
    // ready. The parent closes its write end so that the read sees end of file if Xvfb dies.
    pid = spawn(argv, {}, "", "", fds[1]);
    close(fds[1]);
    std::string number;
    char c;
    struct pollfd p {fds[0], POLLIN, 0};
    while (poll(&p, 1, 15000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    // With no number, the server is stopped and pid becomes -1.
    if (number.empty()) stop(pid);
    return number;
}

// Whether the root window has the property, naming a window (None too).
bool root_names_a_window(Display* dpy, const char* property) {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    // Holds only when the root has the property as exactly one WINDOW value.
    bool found = XGetWindowProperty(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, property, False), 0, 1, False,
                                    XA_WINDOW, &type, &format, &n, &after, &data) == Success &&
                 data && n == 1;
    if (data) XFree(data);
    return found;
}

}  // namespace

XSession::XSession(int width, int height, Manager manager) : manager_(manager) {
    std::string geometry = std::to_string(width) + "x" + std::to_string(height) + "x24";
    // A display number of this process's own. The first free number is
    // the same (0) in every network namespace, while the socket files in
    // /tmp/.X11-unix are shared by all of them: a program that reaches its
    // display through the file (the engine's sandboxed web process, with no
    // network of its own) would find another test's server there.
    std::string number;
    static int session = 0;
    // For pid 12345: 12345 % 8000 = 4345, and 4345 * 8 + 100 = 34860, so the numbers 34860 to
    // 34867 are tried. The static counter moves each later session in this process on to the next
    // number in that block. A number with a lock file is skipped, and if all eight fail Xvfb picks
    // one itself.
    int base = 100 + static_cast<int>(getpid() % 8000) * 8;
    for (int i = 0; i < 8 && number.empty(); ++i) {
        std::string n = std::to_string(base + (session++ % 8));
        if (access(("/tmp/.X" + n + "-lock").c_str(), F_OK) == 0) continue;
        number = start_xvfb(":" + n, geometry, xvfb_);
    }
    if (number.empty()) number = start_xvfb("", geometry, xvfb_);
    if (number.empty()) throw std::runtime_error("Xvfb did not start");
    name_ = ":" + number;
    dpy_ = XOpenDisplay(name_.c_str());
    if (!dpy_) throw std::runtime_error("cannot open " + name_);
    XSetErrorHandler(ignore_errors);
    if (manager == Manager::Bare) return;
    // xfwm4 and mutter keep their settings behind D-Bus: each gets a session
    // bus of its own, in its process group, so that stopping it stops both.
    std::vector<std::string> argv;
    switch (manager) {
    case Manager::Openbox: argv = {"openbox", "--sm-disable"}; break;
    case Manager::Metacity: argv = {"metacity", "--replace"}; break;
    case Manager::Xfwm4:
        argv = {"dbus-run-session", "--", "xfwm4", "--compositor=off", "--sm-client-disable"};
        break;
    case Manager::Mutter: argv = {"dbus-run-session", "--", "mutter", "--x11", "--replace", "--sm-disable"}; break;
    case Manager::Bare: break;
    }
    auto started = std::chrono::steady_clock::now();
    // The manager runs with the accessibility bridge off and with home, config, cache and runtime
    // folders in wm_home_.
    wm_ = spawn(argv, {{"DISPLAY", name_}, {"NO_AT_BRIDGE", "1"}, {"GTK_A11Y", "none"}, {"HOME", wm_home_.path()},
                        {"XDG_CONFIG_HOME", wm_home_.file("config")}, {"XDG_CACHE_HOME", wm_home_.file("cache")},
                        {"XDG_RUNTIME_DIR", wm_home_.path()}},
                "", "");
    bool wm_up = wait_until([&] { return root_names_a_window(dpy_, "_NET_SUPPORTING_WM_CHECK"); }, 20s);
    // Measured before the failure check, so the time is recorded even when the manager did not
    // start.
    manager_start_ = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    if (!wm_up) throw std::runtime_error(manager_name(manager) + " did not start");
    // xfwm4 takes the input focus for a window of its own as it starts, and
    // gives a new window the focus with the time of the last event it has
    // seen. Started right after it, the program's window now and then never
    // got the focus (its frame unfocused, the focus left on xfwm4's window:
    // 3 starts in 62 beside two busy processes), which a desktop up for a
    // while never shows; with a root property changed once xfwm4 had taken
    // the focus (its _NET_ACTIVE_WINDOW set), 40 starts in 40 got it. The
    // change is an event for it to see.
    if (manager == Manager::Xfwm4) {
        // The wait's result is not checked: after 10 s the property change goes out anyway.
        wait_until([&] {
            Window focus = None;
            int revert = 0;
            XGetInputFocus(dpy_, &focus, &revert);
            return root_names_a_window(dpy_, "_NET_ACTIVE_WINDOW") && focus != None && focus != PointerRoot;
        }, 10s);
        const unsigned char one = '1';
        XChangeProperty(dpy_, DefaultRootWindow(dpy_), XInternAtom(dpy_, "_KT_MANAGER_SEES", False), XA_STRING, 8,
                        PropModeReplace, &one, 1);
        XSync(dpy_, False);
    }
}

std::string manager_name(Manager m) {
    switch (m) {
    case Manager::Openbox: return "openbox";
    case Manager::Metacity: return "metacity";
    case Manager::Xfwm4: return "xfwm4";
    case Manager::Mutter: return "mutter";
    case Manager::Bare: return "none";
    }
    return "?";
}

XSession::~XSession() {
    // The clipboard owner goes first, then the manager and this connection, and Xvfb last, since
    // all of the others are connected to it.
    clip_.reset();
    stop(wm_);
    if (dpy_) XCloseDisplay(dpy_);
    stop(xvfb_);
}

void XSession::sync() { XSync(dpy_, False); }

std::vector<WindowId> XSession::find_windows(const std::string& title, bool viewable_only) {
    std::vector<WindowId> found;
    // A pre-order walk from the root that queries every window, so a busy server costs one
    // XQueryTree and one name lookup per window.
    std::function<void(Window)> walk = [&](Window w) {
        if (window_name(dpy_, w) == title && (!viewable_only || viewable(w))) found.push_back(w);
        Window root, parent, *children = nullptr;
        unsigned int n = 0;
        if (XQueryTree(dpy_, w, &root, &parent, &children, &n)) {
            for (unsigned int i = 0; i < n; ++i) walk(children[i]);
            if (children) XFree(children);
        }
    };
    walk(DefaultRootWindow(dpy_));
    return found;
}

std::optional<WindowId> XSession::wait_window(const std::string& title, std::chrono::milliseconds timeout) {
    std::optional<WindowId> w;
    wait_until(
        [&] {
            auto all = find_windows(title, true);
            // The first viewable match in tree order.
            if (!all.empty()) w = all.front();
            return w.has_value();
        },
        timeout);
    return w;
}

std::string XSession::title(WindowId w) { return window_name(dpy_, w); }

bool XSession::viewable(WindowId w) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy_, w, &a)) return false;
    return a.map_state == IsViewable;
}

Rect XSession::client_rect(WindowId w) {
    XWindowAttributes a{};
    XGetWindowAttributes(dpy_, w, &a);
    int x = 0, y = 0;
    Window child;
    // Translates the window's origin to root coordinates; if the attributes cannot be read, the
    // size stays 0x0.
    XTranslateCoordinates(dpy_, w, DefaultRootWindow(dpy_), 0, 0, &x, &y, &child);
    return {x, y, a.width, a.height};
}

std::optional<std::array<long, 4>> XSession::frame_extents(WindowId w) {
    Atom prop = XInternAtom(dpy_, "_NET_FRAME_EXTENTS", False);
    Atom type;
    int format;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy_, w, prop, 0, 4, False, XA_CARDINAL, &type, &format, &n, &after, &data) !=
            Success ||
        !data)
        return std::nullopt;
    std::optional<std::array<long, 4>> out;
    // Left, right, top and bottom as CARDINALs, which Xlib hands back as longs; any other count
    // gives nullopt.
    if (n == 4) {
        auto* v = reinterpret_cast<long*>(data);
        out = std::array<long, 4>{v[0], v[1], v[2], v[3]};
    }
    XFree(data);
    return out;
}

std::optional<std::string> XSession::text_property(WindowId w, const std::string& property, std::string* type) {
    XTextProperty tp{};
    if (!XGetTextProperty(dpy_, w, &tp, XInternAtom(dpy_, property.c_str(), False)) || !tp.value) return std::nullopt;
    if (type) {
        char* n = XGetAtomName(dpy_, tp.encoding);
        *type = n ? n : "";
        if (n) XFree(n);
    }
    // Decoded in a UTF-8 locale whatever the test's own.
    std::string saved = std::setlocale(LC_CTYPE, nullptr);
    std::setlocale(LC_CTYPE, "C.UTF-8");
    char** list = nullptr;
    int count = 0;
    int rc = Xutf8TextPropertyToTextList(dpy_, &tp, &list, &count);
    std::setlocale(LC_CTYPE, saved.c_str());
    XFree(tp.value);
    if (rc != Success || count < 1 || !list) {
        if (list) XFreeStringList(list);
        return std::nullopt;
    }
    // Only the first string of the property is returned.
    std::string out = list[0];
    XFreeStringList(list);
    return out;
}

void XSession::set_monitors(const std::vector<Rect>& monitors) {
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        const Rect& m = monitors[i];
        // The '*' marks the first monitor as primary.
        std::string name = (i == 0 ? "*kada" : "kada") + std::to_string(i);
        // Physical size is a quarter of the pixel size: a 1920x1080 monitor at 0,0 gives
        // "1920/480x1080/270+0+0".
        std::string geometry = std::to_string(m.width) + "/" + std::to_string(m.width / 4) + "x" +
                               std::to_string(m.height) + "/" + std::to_string(m.height / 4) + "+" +
                               std::to_string(m.x) + "+" + std::to_string(m.y);
        pid_t p = spawn({"xrandr", "--setmonitor", name, geometry, "none"}, {{"DISPLAY", name_}}, "", "");
        waitpid(p, nullptr, 0);
    }
    // The output's own monitor would cover them all.
    pid_t p = spawn({"xrandr", "--delmonitor", "screen"}, {{"DISPLAY", name_}}, "", "");
    waitpid(p, nullptr, 0);
    sync();
}

void XSession::merge_resources(const std::string& resources) {
    TempDir dir;
    std::string path = dir.file("resources");
    {
        std::ofstream out(path, std::ios::binary);
        out << resources << "\n";
    }
    // -nocpp skips the C preprocessor; the file goes with dir when this returns.
    pid_t p = spawn({"xrdb", "-nocpp", "-merge", path}, {{"DISPLAY", name_}}, "", "");
    waitpid(p, nullptr, 0);
}

Rect XSession::outer_rect(WindowId w) {
    Rect c = client_rect(w);
    auto e = frame_extents(w).value_or(std::array<long, 4>{0, 0, 0, 0});
    // A client at (100,50), 400x300, with extents left 2, right 2, top 24 and bottom 2 gives
    // (98,26), 404x326; without extents the client rectangle is returned.
    return {c.x - int(e[0]), c.y - int(e[2]), c.width + int(e[0] + e[1]), c.height + int(e[2] + e[3])};
}

bool XSession::ping(WindowId w, std::chrono::milliseconds timeout) {
    static long serial = 1000;
    // A static counter gives each ping its own stamp, so a late answer to an earlier ping is not
    // taken for this one.
    const long stamp = ++serial;
    Window root = DefaultRootWindow(dpy_);
    Atom protocols = XInternAtom(dpy_, "WM_PROTOCOLS", False), ping = XInternAtom(dpy_, "_NET_WM_PING", False);
    // The answer goes to the root window, to those that watch its children.
    XSelectInput(dpy_, root, SubstructureNotifyMask);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = protocols;
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(ping);
    e.xclient.data.l[1] = stamp;
    e.xclient.data.l[2] = static_cast<long>(w);
    XSendEvent(dpy_, w, False, NoEventMask, &e);
    XSync(dpy_, False);
    bool answered = wait_until(
        [&] {
            XEvent got;
            // Other ClientMessages on the root are taken off the queue and dropped.
            while (XCheckTypedWindowEvent(dpy_, root, ClientMessage, &got))
                if (got.xclient.message_type == protocols && got.xclient.data.l[0] == static_cast<long>(ping) &&
                    got.xclient.data.l[1] == stamp)
                    return true;
            return false;
        },
        timeout);
    XSelectInput(dpy_, root, NoEventMask);
    XSync(dpy_, True);  // what else the root's children did meanwhile is of no use
    return answered;
}

bool XSession::has_focus(WindowId w) {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(dpy_, &focus, &revert);
    // The focus may sit on a window inside the client's.
    for (Window at = focus; at != 0 && at != PointerRoot && at != DefaultRootWindow(dpy_);) {
        if (at == w) return true;
        Window root = 0, parent = 0, *children = nullptr;
        unsigned n = 0;
        if (!XQueryTree(dpy_, at, &root, &parent, &children, &n)) return false;
        if (children) XFree(children);
        at = parent;
    }
    return false;
}

bool XSession::fixed_size(WindowId w) {
    XSizeHints hints{};
    long supplied = 0;
    if (!XGetWMNormalHints(dpy_, w, &hints, &supplied)) return false;
    // Fixed only when both a minimum and a maximum are given and they are equal in both
    // directions.
    return (hints.flags & PMinSize) && (hints.flags & PMaxSize) && hints.min_width == hints.max_width &&
           hints.min_height == hints.max_height;
}

std::string XSession::size_hints(WindowId w) {
    XSizeHints hints{};
    long supplied = 0;
    if (!XGetWMNormalHints(dpy_, w, &hints, &supplied)) return "no size hints";
    auto pair = [](bool given, int width, int height) {
        return given ? std::to_string(width) + "x" + std::to_string(height) : std::string("none");
    };
    return "min " + pair(hints.flags & PMinSize, hints.min_width, hints.min_height) + " max " +
           pair(hints.flags & PMaxSize, hints.max_width, hints.max_height);
}

void XSession::request_state(WindowId w, const std::string& state_atom, bool add) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(dpy_, "_NET_WM_STATE", False);
    ev.xclient.format = 32;
    // An EWMH _NET_WM_STATE request to the root: 1 adds and 0 removes, the second property stays
    // 0, and source 1 marks a normal application; the substructure masks route it to the manager.
    ev.xclient.data.l[0] = add ? 1 : 0;
    ev.xclient.data.l[1] = static_cast<long>(XInternAtom(dpy_, state_atom.c_str(), False));
    ev.xclient.data.l[3] = 1;
    XSendEvent(dpy_, DefaultRootWindow(dpy_), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XSync(dpy_, False);
}

void XSession::iconify(WindowId w) {
    XIconifyWindow(dpy_, w, DefaultScreen(dpy_));
    XSync(dpy_, False);
}

// Input sent while the window manager holds the pointer frozen (the
// synchronous grab a manager takes on a press to focus and raise a window,
// until it lets the press through) waits in the server, and the logical
// state clients see lags behind. Sent on before that state has caught up,
// a click's release was seen to arrive where the next motion had taken the
// pointer, outside the button that had the press, and the click was lost.
// So each motion and click is complete in that state before the next
// input goes: where the pointer is, and no button down.
void XSession::wait_pointer(int x, int y, bool buttons_up) {
    Rect s = screen();
    // The server keeps the pointer on the screen, so an off-screen target is clamped first; on a
    // 1024-wide screen x = 2000 waits for 1023.
    x = std::clamp(x, 0, s.width - 1);
    y = std::clamp(y, 0, s.height - 1);
    wait_until(
        [&] {
            ::Window root, child;
            int rx, ry, wx, wy;
            unsigned int mask = 0;
            // A failed query ends the wait; the 30 s limit is likewise not reported.
            if (!XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &rx, &ry, &wx, &wy, &mask)) return true;
            const unsigned int buttons = Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask;
            return rx == x && ry == y && (!buttons_up || (mask & buttons) == 0);
        },
        30s);
}

void XSession::move_pointer(int x, int y) {
    XTestFakeMotionEvent(dpy_, 0, x, y, CurrentTime);
    XSync(dpy_, False);
    wait_pointer(x, y, false);
}

void XSession::click(int x, int y, int button) {
    move_pointer(x, y);
    // 30 ms between the move, the press and the release.
    std::this_thread::sleep_for(30ms);
    XTestFakeButtonEvent(dpy_, static_cast<unsigned>(button), True, CurrentTime);
    XSync(dpy_, False);
    std::this_thread::sleep_for(30ms);
    XTestFakeButtonEvent(dpy_, static_cast<unsigned>(button), False, CurrentTime);
    XSync(dpy_, False);
    wait_pointer(x, y, true);
}

void XSession::clicks(int x, int y, int count) {
    move_pointer(x, y);
    std::this_thread::sleep_for(30ms);
    // All in one go, with no delay: the X server makes them one after
    // another, milliseconds apart at most, so the presses stay within the
    // double-click time however late this process runs. Spaced by delays
    // the server kept itself, a double click was once taken as two single
    // clicks at a load of 13: a server short of time keeps a delay late.
    for (int i = 0; i < count; ++i) {
        // Always button 1, whatever the caller wants.
        XTestFakeButtonEvent(dpy_, 1, True, CurrentTime);
        XTestFakeButtonEvent(dpy_, 1, False, CurrentTime);
    }
    XSync(dpy_, False);
    wait_pointer(x, y, true);
}

bool XSession::drag(int x0, int y0, int x1, int y1, const std::function<void(std::chrono::milliseconds)>& wait,
                    bool release, Process* source) {
    auto pause = [&](std::chrono::milliseconds d) {
        if (wait) wait(d);
        else std::this_thread::sleep_for(d);
    };
    // What the source printed during this drag.
    const std::size_t from = source ? source->stdout_text().size() : 0;
    auto reported = [&](const std::string& line) {
        // Each awaited line gets up to 30 s; missing it makes drag return false.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (source->stdout_text().find(line, from) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            pause(10ms);
        }
        return true;
    };
    move_pointer(x0, y0);
    pause(50ms);
    XTestFakeButtonEvent(dpy_, 1, True, CurrentTime);
    XSync(dpy_, False);
    pause(50ms);
    bool answered = true;
    if (source) {
        // Past GTK's drag threshold (8 pixels), within the source's window.
        // Motion the source takes in before its drag has begun is not the
        // drag's.
        move_pointer(x0 + 20, y0);
        answered = reported("drag began\n");
        // The steps start from where the pointer now is.
        x0 += 20;
    }
    constexpr int kSteps = 12;
    for (int i = 1; i <= kSteps; ++i) {
        // Integer steps: from x 100 to 400, step 1 is at 125 and step 12 at exactly 400. The
        // "answered" line can then name x1 and y1 exactly.
        move_pointer(x0 + (x1 - x0) * i / kSteps, y0 + (y1 - y0) * i / kSteps);
        pause(25ms);
    }
    // The target answers each position; the drop goes with the last answer.
    if (source)
        answered = answered && reported("answered " + std::to_string(x1) + " " + std::to_string(y1) + " ");
    else
        pause(200ms);
    // Without release, button 1 stays down for the caller to finish.
    if (!release) return answered;
    XTestFakeButtonEvent(dpy_, 1, False, CurrentTime);
    XSync(dpy_, False);
    return answered;
}

void XSession::key(const std::string& keysym_name, const std::vector<std::string>& modifiers) {
    auto code = [&](const std::string& name) {
        KeySym ks = XStringToKeysym(name.c_str());
        if (ks == NoSymbol) throw std::runtime_error("no keysym " + name);
        KeyCode kc = XKeysymToKeycode(dpy_, ks);
        if (!kc) throw std::runtime_error("no keycode for " + name);
        return kc;
    };
    // Modifiers go down in the order given and come up in reverse, around one press and release of
    // the key.
    for (const auto& m : modifiers) XTestFakeKeyEvent(dpy_, code(m), True, CurrentTime);
    KeyCode k = code(keysym_name);
    XTestFakeKeyEvent(dpy_, k, True, CurrentTime);
    XTestFakeKeyEvent(dpy_, k, False, CurrentTime);
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it)
        XTestFakeKeyEvent(dpy_, code(*it), False, CurrentTime);
    XSync(dpy_, False);
    std::this_thread::sleep_for(50ms);
}

void XSession::type_ascii(const std::string& text) {
    // 8 ms between keys; "--" keeps a text that starts with '-' from being read as an option.
    pid_t p = spawn({"xdotool", "type", "--delay", "8", "--", text}, {{"DISPLAY", name_}}, "", "");
    waitpid(p, nullptr, 0);
    std::this_thread::sleep_for(50ms);
}

void XSession::paste(const std::string& text) {
    // The previous owner is gone before the new one takes the clipboard and its thread starts.
    clip_.reset();
    clip_ = std::make_unique<ClipboardOwner>(name_, text);
    key("v", {"Control_L"});
}

std::string XSession::clipboard_text() {
    TempDir dir;
    // Bounded: xclip waits for as long as the owner takes to answer.
    pid_t p = spawn({"timeout", "10", "xclip", "-o", "-selection", "clipboard"}, {{"DISPLAY", name_}},
                    dir.file("out"), "");
    int st = 0;
    // The exit status is not used; on any failure the result is just empty.
    waitpid(p, &st, 0);
    return read_file(dir.file("out"));
}

bool XSession::wait_paste_taken(std::chrono::milliseconds timeout) {
    // False when no paste has been made.
    return clip_ && clip_->wait_served(timeout);
}

Rect XSession::screen() { return {0, 0, DisplayWidth(dpy_, DefaultScreen(dpy_)), DisplayHeight(dpy_, DefaultScreen(dpy_))}; }

std::uint32_t XSession::pixel(int x, int y) {
    XImage* img = XGetImage(dpy_, DefaultRootWindow(dpy_), x, y, 1, 1, AllPlanes, ZPixmap);
    // Colours are masked to 24 bits, so 0xFFFFFFFF cannot be a real pixel and marks failure.
    if (!img) return 0xFFFFFFFF;
    std::uint32_t v = static_cast<std::uint32_t>(XGetPixel(img, 0, 0)) & 0xFFFFFF;
    XDestroyImage(img);
    return v;
}

std::vector<std::uint32_t> XSession::pixels(const Rect& r) {
    std::vector<std::uint32_t> out;
    XImage* img = XGetImage(dpy_, DefaultRootWindow(dpy_), r.x, r.y, static_cast<unsigned>(r.width),
                            static_cast<unsigned>(r.height), AllPlanes, ZPixmap);
    if (!img) return out;
    out.reserve(static_cast<std::size_t>(r.width * r.height));
    // Row by row, left to right.
    for (int y = 0; y < r.height; ++y)
        for (int x = 0; x < r.width; ++x) out.push_back(static_cast<std::uint32_t>(XGetPixel(img, x, y)) & 0xFFFFFF);
    XDestroyImage(img);
    return out;
}

namespace {

// Without KADA_SCREENSHOT_DIR, each test's screenshots go to a folder of its
// own (tests run side by side and name their shots alike), which stays only
// when the test failed: that is the evidence to look at.
std::string own_screenshot_folder(const ::testing::TestInfo& t) {
    std::string name = std::string(t.test_suite_name()) + "." + t.name();
    // Parameterised tests have '/' in their names: "Suite/1.Case/0" becomes "Suite_1.Case_0".
    std::replace(name.begin(), name.end(), '/', '_');
    return (fs::temp_directory_path() / ("kada-shots-" + std::to_string(getpid())) / name).string();
}

class ScreenshotFolders : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo& t) override {
        std::error_code ec;
        std::string dir = own_screenshot_folder(t);
        if (!fs::exists(dir, ec)) return;
        if (t.result()->Passed()) fs::remove_all(dir, ec);
        else std::fprintf(stderr, "screenshots of %s.%s kept in %s\n", t.test_suite_name(), t.name(), dir.c_str());
    }
    void OnTestProgramEnd(const ::testing::UnitTest&) override {
        std::error_code ec;
        // remove deletes only an empty folder, so folders that failed tests keep are left in
        // place.
        fs::remove(fs::temp_directory_path() / ("kada-shots-" + std::to_string(getpid())), ec);  // if empty
    }
};

// Runs when the program loads, so the listener is in place before the first test; screenshot
// refers to it so that it is linked in.
const bool screenshot_folders_watched = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new ScreenshotFolders);
    return true;
}();

}  // namespace

std::string XSession::screenshot(const std::string& name) {
    (void)screenshot_folders_watched;
    const char* dir = std::getenv("KADA_SCREENSHOT_DIR");
    const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
    // KADA_SCREENSHOT_DIR when set and not empty, else the running test's own folder, else the
    // temp folder.
    std::string folder = dir && *dir ? dir
                         : t        ? own_screenshot_folder(*t)
                                    : fs::temp_directory_path().string();
    fs::create_directories(folder);
    std::string path = folder + "/" + name + ".png";
    pid_t p = spawn({"import", "-window", "root", path}, {{"DISPLAY", name_}}, "", "");
    waitpid(p, nullptr, 0);
    return path;
}

RecordingServer::RecordingServer(int port, const std::string& address) : address_(address) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1)
        throw std::runtime_error("not an IPv4 address: " + address);
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_fd_, 64) != 0)
        throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(port) + ": " + std::strerror(errno));
    socklen_t len = sizeof addr;
    // Port 0 lets the kernel choose; getsockname reads back the port actually bound.
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
}

RecordingServer::~RecordingServer() {
    {
        std::lock_guard<std::mutex> l(mu_);
        // serve checks the flag between polls of at most 50 ms, so join returns soon after.
        stop_ = true;
    }
    thread_.join();
    close(listen_fd_);
}

void RecordingServer::route(const std::string& path_prefix, const std::string& html) {
    Response r;
    r.body = html;
    route(path_prefix, std::move(r));
}

void RecordingServer::route(const std::string& path_prefix, Response response) {
    std::lock_guard<std::mutex> l(mu_);
    // Inserted at the front and matched first-found, so a later route overrides an earlier one
    // with the same or a shorter prefix.
    routes_.insert(routes_.begin(), {path_prefix, std::move(response)});
}

std::vector<Request> RecordingServer::requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
}

std::size_t RecordingServer::request_count() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_.size();
}

std::vector<Request> RecordingServer::requests_to(const std::string& path_prefix) {
    std::vector<Request> out;
    // Filters a copy taken under the lock.
    for (auto& r : requests())
        if (r.target.rfind(path_prefix, 0) == 0) out.push_back(r);
    return out;
}

bool RecordingServer::wait_requests_to(const std::string& path_prefix, std::size_t count,
                                       std::chrono::milliseconds timeout) {
    return wait_until([&] { return requests_to(path_prefix).size() >= count; }, timeout);
}

void RecordingServer::serve() {
    std::vector<std::thread> workers;
    std::set<int> open_fds;
    std::mutex fds_mu;
    while (true) {
        {
            std::lock_guard<std::mutex> l(mu_);
            if (stop_) break;
        }
        struct pollfd p {listen_fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        int fd = accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) continue;
        {
            std::lock_guard<std::mutex> l(fds_mu);
            open_fds.insert(fd);
        }
        // One thread per connection. Threads are joined only when the server stops, so they pile
        // up for as long as it runs.
        workers.emplace_back([this, fd, &open_fds, &fds_mu] {
            handle(fd);
            std::lock_guard<std::mutex> l(fds_mu);
            open_fds.erase(fd);
            close(fd);
        });
    }
    {
        std::lock_guard<std::mutex> l(fds_mu);
        // shutdown wakes workers blocked in recv, so the joins below can finish.
        for (int fd : open_fds) shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers) t.join();
}

void RecordingServer::handle(int fd) {
    timeval tv{5, 0};
    // recv gives up after 5 s of silence. Reading stops at the blank line after the headers, or at
    // 64 MiB, and any body is never read.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string data;
    char buf[65536];
    constexpr std::size_t kMax = 64u << 20;
    while (data.find("\r\n\r\n") == std::string::npos && data.size() < kMax) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        data.append(buf, static_cast<std::size_t>(n));
    }
    auto received = std::chrono::steady_clock::now();
    std::string line = data.substr(0, data.find("\r\n"));
    auto sp1 = line.find(' '), sp2 = line.rfind(' ');
    // "GET /a?b=1 HTTP/1.1" gives the target "/a?b=1"; a line with one space or none gives an
    // empty target.
    std::string target = sp1 != std::string::npos && sp2 > sp1 ? line.substr(sp1 + 1, sp2 - sp1 - 1) : "";
    Response answer;
    answer.body = "<!doctype html><html><body>recorded</body></html>";
    {
        std::lock_guard<std::mutex> l(mu_);
        std::size_t head_start = line.size() + 2, head_end = data.find("\r\n\r\n");
        std::string head = head_end > head_start ? data.substr(head_start, head_end - head_start) : "";
        requests_.push_back({line, target, head, received});
        // The query is dropped for route matching, while the recorded target keeps it.
        std::string path = target.substr(0, target.find('?'));
        for (const auto& [prefix, r] : routes_)
            if (path.rfind(prefix, 0) == 0) {
                answer = r;
                break;
            }
    }
    if (answer.ranges && answer.status == 200) {
        answer.headers.push_back({"Accept-Ranges", "bytes"});
        std::string head = data.substr(0, data.find("\r\n\r\n"));
        std::string lower = head;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        // Searched in a lowercased copy, so any spelling of the header matches; 15 is the length
        // of "\r\nrange: bytes=", used as an offset into the original head.
        auto at = lower.find("\r\nrange: bytes=");
        if (at != std::string::npos) {
            std::size_t first = 0, last = answer.body.empty() ? 0 : answer.body.size() - 1;
            const char* spec = head.c_str() + at + 15;
            char* end = nullptr;
            first = std::strtoull(spec, &end, 10);
            // For a 1000-byte body, "bytes=100-" gives 100 to 999 and "bytes=100-199" gives 100
            // bytes, with Content-Range "bytes 100-199/1000"; a first byte at 1000 or beyond gives
            // 416.
            if (end && *end == '-' && end[1] >= '0' && end[1] <= '9') last = std::min<std::size_t>(last, std::strtoull(end + 1, nullptr, 10));
            if (first < answer.body.size() && first <= last) {
                answer.status = 206;
                answer.headers.push_back({"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                                               std::to_string(answer.body.size())});
                answer.body = answer.body.substr(first, last - first + 1);
            } else {
                answer.status = 416;
                answer.headers.push_back({"Content-Range", "bytes */" + std::to_string(answer.body.size())});
                answer.body.clear();
            }
        }
    }
    static const std::map<int, std::string> kReasons = {{200, "OK"}, {206, "Partial Content"}, {416, "Range Not Satisfiable"}, {301, "Moved Permanently"}, {302, "Found"},
                                                        {303, "See Other"}, {307, "Temporary Redirect"},
                                                        {404, "Not Found"}};
    auto reason = kReasons.find(answer.status);
    std::string resp = "HTTP/1.1 " + std::to_string(answer.status) + " " +
                       (reason != kReasons.end() ? reason->second : "Status") + "\r\nContent-Type: " +
                       answer.content_type + "\r\nCache-Control: no-store\r\n";
    for (const auto& [k, v] : answer.headers) resp += k + ": " + v + "\r\n";
    // One response per connection, closed after the body.
    resp += "Connection: close\r\nContent-Length: " + std::to_string(answer.body.size()) + "\r\n\r\n" + answer.body;
    std::size_t off = 0;
    while (off < resp.size()) {
        // MSG_NOSIGNAL keeps a peer that has gone from raising SIGPIPE in the test.
        ssize_t n = send(fd, resp.data() + off, resp.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
    }
}

Process::Process(const XSession* x, const std::string& exe, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, const std::string& cwd) {
    // Defaults first: a private home, the bridge off and a bus address that leads nowhere. The
    // session's DISPLAY comes next and the caller's env last, overriding both. Without a session
    // or a DISPLAY from the caller, DISPLAY is set empty.
    std::map<std::string, std::string> e = {
        {"HOME", home_.path()},
        {"TMPDIR", home_.file("tmp")},
        {"XDG_CONFIG_HOME", home_.file("config")},
        {"XDG_DATA_HOME", home_.file("data")},
        {"XDG_CACHE_HOME", home_.file("cache")},
        {"XDG_RUNTIME_DIR", home_.file("run")},
        {"NO_AT_BRIDGE", "1"},
        {"DBUS_SESSION_BUS_ADDRESS", kNowhereBusAddress},
    };
    for (const char* d : {"tmp", "config", "data", "cache", "run"}) mkdir(home_.file(d).c_str(), 0700);
    if (x) e["DISPLAY"] = x->display_name();
    for (const auto& [k, v] : env) e[k] = v;
    if (!x && !env.count("DISPLAY")) e["DISPLAY"] = "";
    // GTK reads its settings from here where no settings daemon runs; a
    // test that brings its own file keeps it.
    if (const std::string gtk = e["XDG_CONFIG_HOME"] + "/gtk-3.0"; !fs::exists(gtk + "/settings.ini")) {
        fs::create_directories(gtk);
        // Sets GTK's double-click time to kDoubleClickTime in this file, which the program reads
        // when no settings daemon runs.
        std::ofstream(gtk + "/settings.ini") << "[Settings]\ngtk-double-click-time=" << kDoubleClickTime.count()
                                             << "\n";
    }
    err_path_ = home_.file("stderr.txt");
    out_path_ = home_.file("stdout.txt");
    std::vector<std::string> argv{exe};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = spawn(argv, e, out_path_, err_path_, -1, cwd);
}

Process::~Process() { kill_all(); }

bool Process::running() {
    // The exit is reaped once and its status kept; a death by signal is 128 plus the signal, so
    // SIGKILL gives 137.
    if (status_) return false;
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return false;
    }
    return true;
}

std::optional<int> Process::wait_exit(std::chrono::milliseconds timeout) {
    wait_until([&] { return !running(); }, timeout);
    // nullopt when the process is still running at the timeout.
    return status_;
}

std::string Process::stderr_text() { return read_file(err_path_); }
std::string Process::stdout_text() { return read_file(out_path_); }

void Process::kill_all() {
    if (pid_ <= 0) return;
    if (running()) {
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    } else {
        // The group gets SIGKILL even after the leader has exited, so helpers left in the group go
        // too.
        kill(-pid_, SIGKILL);  // helpers it left behind (the engine's processes)
    }
    pid_ = -1;
}

std::string program_path() { return KT_PROGRAM; }
std::string fault_program_path() { return KT_FAULT_PROGRAM; }
int play_service_port() { return KT_PLAY_PORT; }

}  // namespace kt
