// Keeping the GL driver out of the program's own process (libglvnd's EGL
// vendor list and GTK's GDK_GL) where pages are not composited.
#include "platform/gl_driver.h"

#include <EGL/egl.h>
#include <dlfcn.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace kada::platform {

namespace {
// Whether GDK_GL=disable is the program's and not the user's.
bool g_set_gdk_gl = false;
}  // namespace

// libglvnd, the EGL of Debian and most distributions, reads its list of
// drivers once, at the first EGL call, from the files that
// __EGL_VENDOR_LIBRARY_FILENAMES names where it is set. Pointed at a file
// that names no driver for that one call, this process's list stays empty
// for its lifetime; the variable is then put back as it was before anything
// else can read it, so the engine's own processes inherit the user's
// environment untouched. An EGL without that variable simply loads its
// driver later, as it would have.
bool keep_gl_driver_out_of_process() {
    void* egl = dlopen("libEGL.so.1", RTLD_LAZY | RTLD_LOCAL);
    if (!egl) return false;
    auto query = reinterpret_cast<PFNEGLQUERYSTRINGPROC>(dlsym(egl, "eglQueryString"));
    if (!query) return false;
    constexpr const char* kVendors = "__EGL_VENDOR_LIBRARY_FILENAMES";
    std::optional<std::string> before;
    if (const char* v = std::getenv(kVendors)) before = v;
    setenv(kVendors, "/dev/null", 1);
    (void)query(EGL_NO_DISPLAY, EGL_EXTENSIONS);  // the client extensions: reading them loads the list
    if (before) setenv(kVendors, before->c_str(), 1);
    else unsetenv(kVendors);
    if (!std::getenv("GDK_GL")) g_set_gdk_gl = setenv("GDK_GL", "disable", 1) == 0;
    // The library stays loaded: the engine links it anyway.
    return true;
}

void gl_driver_toolkit_started() {
    // GTK's own threads may read the environment by now; removing a
    // variable frees no string they could be reading.
    if (g_set_gdk_gl) unsetenv("GDK_GL");
    g_set_gdk_gl = false;
}

}  // namespace kada::platform
