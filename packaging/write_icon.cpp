// Writes DEFAULT_ICON as a PNG for the desktop entry, from the same pixels
// the program draws its window icon with. Larger sizes repeat each pixel:
// the icon is drawn for 32 × 32, and smoothing would only blur it.
#include <cstdio>
#include <cstdlib>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "ui/window/icon.h"

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s OUT.png [SIZE]\n", argv[0]);
        return 2;
    }
    const int size = argc == 3 ? std::atoi(argv[2]) : kada::kIconSize;
    if (size < kada::kIconSize || size > 1024 || size % kada::kIconSize != 0) {
        std::fprintf(stderr, "SIZE must be a multiple of %d up to 1024\n", kada::kIconSize);
        return 2;
    }
    GdkPixbuf* icon = kada::default_icon();
    GdkPixbuf* scaled = icon ? gdk_pixbuf_scale_simple(icon, size, size, GDK_INTERP_NEAREST) : nullptr;
    GError* error = nullptr;
    if (!scaled || !gdk_pixbuf_save(scaled, argv[1], "png", &error, nullptr)) {
        std::fprintf(stderr, "cannot write %s: %s\n", argv[1], error ? error->message : "no icon");
        return 1;
    }
    g_object_unref(scaled);
    g_object_unref(icon);
    return 0;
}
