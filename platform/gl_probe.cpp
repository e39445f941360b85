// Finding what GL the machine has: the render node's kernel driver, and the
// GL renderer's name through EGL without a window.
#include "platform/gl_probe.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <dirent.h>
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstring>

namespace kada::platform {

namespace {

constexpr unsigned kGlRenderer = 0x1F01;  // GL_RENDERER

}  // namespace

// A GLES context on Mesa's surfaceless platform: no window and no X
// connection, and an EGLDisplay of its own, so that terminating it cannot
// touch the display the engine uses.
std::optional<std::string> gl_renderer_name() {
    void* egl = dlopen("libEGL.so.1", RTLD_LAZY | RTLD_LOCAL);
    if (!egl) return std::nullopt;
    auto sym = [egl](const char* name) { return dlsym(egl, name); };
    auto get_proc = reinterpret_cast<PFNEGLGETPROCADDRESSPROC>(sym("eglGetProcAddress"));
    auto initialize = reinterpret_cast<PFNEGLINITIALIZEPROC>(sym("eglInitialize"));
    auto terminate = reinterpret_cast<PFNEGLTERMINATEPROC>(sym("eglTerminate"));
    auto bind_api = reinterpret_cast<PFNEGLBINDAPIPROC>(sym("eglBindAPI"));
    auto create_context = reinterpret_cast<PFNEGLCREATECONTEXTPROC>(sym("eglCreateContext"));
    auto destroy_context = reinterpret_cast<PFNEGLDESTROYCONTEXTPROC>(sym("eglDestroyContext"));
    auto make_current = reinterpret_cast<PFNEGLMAKECURRENTPROC>(sym("eglMakeCurrent"));
    std::optional<std::string> out;
    if (get_proc && initialize && terminate && bind_api && create_context && destroy_context && make_current) {
        auto get_platform_display = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(get_proc("eglGetPlatformDisplayEXT"));
        using GetString = const unsigned char* (*)(unsigned);
        auto get_string = reinterpret_cast<GetString>(get_proc("glGetString"));
        EGLDisplay dpy = get_platform_display
                             ? get_platform_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr)
                             : EGL_NO_DISPLAY;
        if (dpy != EGL_NO_DISPLAY && get_string && initialize(dpy, nullptr, nullptr)) {
            const EGLint attrs[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
            EGLContext ctx = bind_api(EGL_OPENGL_ES_API) ? create_context(dpy, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attrs)
                                                         : EGL_NO_CONTEXT;
            if (ctx != EGL_NO_CONTEXT) {
                if (make_current(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, ctx)) {
                    if (const unsigned char* r = get_string(kGlRenderer)) out = reinterpret_cast<const char*>(r);
                    make_current(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
                }
                destroy_context(dpy, ctx);
            }
            terminate(dpy);
        }
    }
    // The driver may have registered handlers that run at exit: the library
    // stays loaded.
    return out;
}

std::optional<std::string> gpu_kernel_driver() {
    DIR* d = opendir("/dev/dri");
    if (!d) return std::nullopt;
    std::string node;
    while (dirent* e = readdir(d)) {
        if (std::strncmp(e->d_name, "renderD", 7) == 0 && (node.empty() || node > e->d_name)) node = e->d_name;
    }
    closedir(d);
    if (node.empty()) return std::nullopt;
    char target[PATH_MAX];
    std::string link = "/sys/class/drm/" + node + "/device/driver";
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) return std::string();
    std::string path(target, static_cast<std::size_t>(n));
    return path.substr(path.rfind('/') + 1);
}

}  // namespace kada::platform
