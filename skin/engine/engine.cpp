// SkinH_EL.dll: applies a skin to every window of the process through one
// style provider for the default screen.
#include "skin/engine/skinh.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include <gtk/gtk.h>

#include "skin/engine/gtk_css.h"
#include "skin/engine/skin_format.h"

namespace {

using namespace kada::skin;

// Above the theme and the user's settings, below the program's own CSS on
// single widgets (and the user's gtk.css), which keep the last word.
constexpr guint kSkinPriority = (GTK_STYLE_PROVIDER_PRIORITY_SETTINGS + GTK_STYLE_PROVIDER_PRIORITY_APPLICATION) / 2;
static_assert(kSkinPriority > GTK_STYLE_PROVIDER_PRIORITY_THEME &&
              kSkinPriority < GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

// The provider in force hangs on the screen itself, so it is found and
// replaced even by a fresh load of this library after an unload.
constexpr const char* kProviderKey = "kada-skin-engine-provider";

// Reads the whole file without blocking on a FIFO or device and without
// reading more than the size limit allows.
Outcome read_file(const char* path, std::vector<std::uint8_t>& out) {
    if (!path || !*path) return {Result::Unreadable, "no path"};
    int fd;
    do fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return {Result::Unreadable, std::strerror(errno)};
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return {Result::Unreadable, "not a regular file"};
    }
    if (st.st_size < 0 || std::uint64_t(st.st_size) > kMaxFileSize) {
        close(fd);
        return {Result::TooLarge, "larger than 1 MiB"};
    }
    // One byte more than the size seen, so that a file that grew since is
    // noticed; it may grow no further than the limit.
    std::vector<std::uint8_t> buf(std::size_t(st.st_size) + 1);
    std::size_t got = 0;
    for (;;) {
        if (got == buf.size()) {
            if (buf.size() > kMaxFileSize) break;
            buf.resize(std::min(buf.size() * 2, kMaxFileSize + 1));
        }
        ssize_t n = read(fd, buf.data() + got, buf.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            close(fd);
            return {Result::Unreadable, std::strerror(e)};
        }
        if (n == 0) break;
        got += std::size_t(n);
    }
    close(fd);
    if (got > kMaxFileSize) return {Result::TooLarge, "larger than 1 MiB"};
    buf.resize(got);
    out = std::move(buf);
    return {};
}

int finish(const Outcome& o, const char* path, bool log) {
    if (log && !o)
        std::fprintf(stderr, "SkinH_EL: %s: %s (code %d)\n", path ? path : "(default skin)", o.why.c_str(),
                     static_cast<int>(o.code));
    return static_cast<int>(o.code);
}

int attach(const Skin* builtin, const char* path, const char* argument) {
    EngineOptions options;
    if (auto o = parse_engine_argument(argument, options); !o) return finish(o, path, true);
    GdkScreen* screen = gdk_screen_get_default();
    if (!screen) return finish({Result::NoDisplay, "no display"}, path, options.log);

    Skin skin;
    if (builtin) {
        skin = *builtin;
    } else {
        std::vector<std::uint8_t> bytes;
        if (auto o = read_file(path, bytes); !o) return finish(o, path, options.log);
        if (auto o = parse_skin(bytes, skin); !o) return finish(o, path, options.log);
    }
    CssParse css = load_css(skin_css(skin, options.own_css));
    if (!css.provider)
        return finish({Result::BadStyleSheet, "style sheet: " + css.why}, path, options.log);

    // The new look goes on before the old comes off, so no window is ever
    // drawn in GTK's own theme in between.
    auto* old = static_cast<GtkStyleProvider*>(g_object_get_data(G_OBJECT(screen), kProviderKey));
    gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(css.provider), kSkinPriority);
    if (old) gtk_style_context_remove_provider_for_screen(screen, old);
    g_object_set_data_full(G_OBJECT(screen), kProviderKey, css.provider, g_object_unref);
    return 0;
}

// Nothing may leave through the C interface: running out of memory is a
// file that could not be read.
template <class F>
int guarded(F f) {
    try {
        return f();
    } catch (...) {
        return SKINH_UNREADABLE;
    }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int SkinH_Attach(void) {
    return guarded([] { return attach(&default_skin(), nullptr, nullptr); });
}

extern "C" __attribute__((visibility("default"))) int SkinH_Attach_Ex(const char* skin_path,
                                                                      const char* engine_argument) {
    return guarded([&] { return attach(nullptr, skin_path, engine_argument); });
}
