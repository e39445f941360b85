#include "platform/web_sandbox.h"

#include <glib.h>

namespace kada::platform {

SandboxProbe probe_web_sandbox() {
    SandboxProbe p;
    // The engine runs the bwrap it was built with; Debian's is this one.
    const char* bwrap = "/usr/bin/bwrap";
    if (!g_file_test(bwrap, G_FILE_TEST_IS_EXECUTABLE)) {
        p.why_not = std::string(bwrap) + " is missing";
        return p;
    }
    // New user (when not root), pid, ipc, uts and network namespaces over a
    // read-only view of the system: what the engine's sandbox needs first.
    const char* argv[] = {bwrap, "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc",
                          "--unshare-user-try", "--unshare-pid", "--unshare-ipc", "--unshare-uts",
                          "--unshare-net", "--die-with-parent", "--", "/bin/true", nullptr};
    gchar* err = nullptr;
    gint status = 0;
    GError* error = nullptr;
    gboolean ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr,
                                static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL), nullptr, nullptr,
                                nullptr, &err, &status, &error);
    if (!ran) {
        p.why_not = error ? error->message : "bwrap did not start";
        if (error) g_error_free(error);
    } else if (!g_spawn_check_wait_status(status, nullptr)) {
        std::string msg = err ? err : "";
        while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r')) msg.pop_back();
        p.why_not = msg.empty() ? "bwrap failed" : msg;
    } else {
        p.usable = true;
    }
    g_free(err);
    return p;
}

}  // namespace kada::platform
