// Probing whether the web engine's sandbox (bubblewrap) can start here.
#include "platform/web_sandbox.h"

#include <glib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <system_error>

namespace kada::platform {

namespace {

// Where the engine was built to find its helpers; Debian's paths.
constexpr const char* kBwrap = "/usr/bin/bwrap";
constexpr const char* kDbusProxy = "/usr/bin/xdg-dbus-proxy";

// "/", and any other name for it ("/.", a link to it), as bwrap resolves it.
bool is_root_folder(const std::string& folder) {
    std::unique_ptr<char, decltype(&std::free)> real(realpath(folder.c_str(), nullptr), &std::free);
    return real && std::strcmp(real.get(), "/") == 0;
}

std::string bus_problem(const char* variable, const gchar* address) {
    if (!address) return {};
    auto folder = dbus_socket_folder(address);
    if (folder && !g_file_test(folder->c_str(), G_FILE_TEST_IS_DIR))
        return std::string(variable) + " names a folder that does not exist (" + *folder + ")";
    // The engine mounts the bus's folder writable into its bus proxy's
    // sandbox and then makes a file at that sandbox's root: with the root
    // folder itself mounted, that file lands in the real one. Where the
    // process may write there (run as root), every GLib program on the
    // machine then takes itself for a Flatpak app, this one included.
    if (folder && is_root_folder(*folder))
        return std::string(variable) + " names a socket directly in the root folder, which the engine's bus proxy " +
               "would be given to write to";
    return {};
}

bool accepts_connection(const std::string& socket_file) {
    sockaddr_un addr{};
    if (socket_file.size() >= sizeof addr.sun_path) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socket_file.c_str(), socket_file.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

}  // namespace

std::optional<std::string> x11_socket_file(std::string_view display) {
    if (!display.starts_with(':')) return std::nullopt;
    std::string_view digits = display.substr(1);
    std::size_t n = 0;
    while (n < digits.size() && digits[n] >= '0' && digits[n] <= '9') ++n;
    if (n == 0 || (n < digits.size() && digits[n] != '.')) return std::nullopt;
    return "/tmp/.X11-unix/X" + std::string(digits.substr(0, n));
}

std::optional<std::string> dbus_socket_folder(std::string_view address) {
    if (!address.starts_with("unix:")) return std::nullopt;
    auto at = address.find("path=");
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view path = address.substr(at + 5);
    path = path.substr(0, path.find(','));
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return std::string(".");
    if (slash == 0) return std::string("/");
    return std::string(path.substr(0, slash));
}

namespace {

// The environment as the probe found it, copied in the thread that starts
// the probe: the program changes its environment while GTK starts (see
// platform/gl_driver.h), and reading it from another thread meanwhile is
// not safe.
struct Environment {
    gchar** all = g_get_environ();
    ~Environment() { g_strfreev(all); }
    Environment() = default;
    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;
    const gchar* get(const char* name) const { return g_environ_getenv(all, name); }
};

std::future<SandboxProbe>& started_probe() {
    static std::future<SandboxProbe> f;
    return f;
}

SandboxProbe run_probe(const Environment& env);

}  // namespace

void start_web_sandbox_probe() {
    if (started_probe().valid()) return;
    try {
        auto env = std::make_shared<Environment>();
        started_probe() = std::async(std::launch::async, [env] { return run_probe(*env); });
    } catch (const std::system_error&) {
        // No thread to be had: probe_web_sandbox runs it when asked.
    }
}

SandboxProbe probe_web_sandbox() {
    if (started_probe().valid()) return started_probe().get();
    Environment env;
    return run_probe(env);
}

namespace {

SandboxProbe run_probe(const Environment& env) {
    SandboxProbe p;
    if (!g_file_test(kBwrap, G_FILE_TEST_IS_EXECUTABLE)) {
        p.why_not = std::string(kBwrap) + " is missing";
        return p;
    }
    if (env.get("DBUS_SESSION_BUS_ADDRESS") && !g_file_test(kDbusProxy, G_FILE_TEST_IS_EXECUTABLE)) {
        p.why_not = std::string(kDbusProxy) + " is missing";
        return p;
    }
    for (const char* v : {"DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS"}) {
        p.why_not = bus_problem(v, env.get(v));
        if (!p.why_not.empty()) return p;
    }
    if (const char* display = env.get("DISPLAY")) {
        auto socket_file = x11_socket_file(display);
        if (socket_file && !accepts_connection(*socket_file)) {
            p.why_not = "the display's socket " + *socket_file + " does not answer";
            return p;
        }
    }
    // The namespaces and mounts the engine's sandbox starts with; bwrap
    // makes a user namespace itself when it is not privileged.
    const char* argv[] = {kBwrap, "--die-with-parent", "--unshare-pid", "--unshare-uts", "--unshare-ipc",
                          "--unshare-net", "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc",
                          "--tmpfs", "/tmp", "--", "/bin/true", nullptr};
    gchar* err = nullptr;
    gint status = 0;
    GError* error = nullptr;
    gboolean ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv), env.all,
                                static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL), nullptr, nullptr, nullptr,
                                &err, &status, &error);
    if (!ran) {
        p.why_not = error ? error->message : "bwrap did not start";
        g_clear_error(&error);
    } else if (!g_spawn_check_wait_status(status, nullptr)) {
        std::string msg = err ? err : "";
        while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r')) msg.pop_back();
        p.why_not = msg.empty() ? "bwrap failed" : msg;
    } else {
        p.usable = true;
        p.why_not.clear();
    }
    g_free(err);
    return p;
}

}  // namespace

}  // namespace kada::platform
