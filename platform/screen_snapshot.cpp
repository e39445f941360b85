// Reading back what the X server shows in a rectangle of the screen.
#include "platform/screen_snapshot.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>

#include <algorithm>

namespace kada::platform {

namespace {

// Counts the zero bits below the mask's lowest set bit, which is how far a channel must be shifted
// down: 0xff00 gives 8, and an empty mask gives 0.
int shift_of(unsigned long mask) {
    int s = 0;
    while (mask && !(mask & 1)) {
        mask >>= 1;
        ++s;
    }
    return s;
}

}  // namespace

bool snapshot_screen(GdkScreen* screen, int left, int top, int width, int height, std::uint32_t* pixels, int stride) {
    GdkDisplay* display = gdk_screen_get_display(screen);
    if (!GDK_IS_X11_DISPLAY(display)) return false;
    GdkWindow* root = gdk_screen_get_root_window(screen);
    // Clips the rectangle to the root window, so pixels outside it in the buffer stay as they
    // were; when nothing of it is on screen there is nothing to read.
    int l = std::max(left, 0), t = std::max(top, 0);
    int r = std::min(left + width, gdk_window_get_width(root));
    int b = std::min(top + height, gdk_window_get_height(root));
    if (r <= l || b <= t) return false;

    Display* dpy = gdk_x11_display_get_xdisplay(display);
    // The error trap swallows any X error from the read, and a failed read then shows up as a null
    // image.
    gdk_x11_display_error_trap_push(display);
    XImage* img = XGetImage(dpy, GDK_WINDOW_XID(root), l, t, static_cast<unsigned>(r - l),
                            static_cast<unsigned>(b - t), AllPlanes, ZPixmap);
    gdk_x11_display_error_trap_pop_ignored(display);
    if (!img) return false;
    const unsigned long rm = img->red_mask, gm = img->green_mask, bm = img->blue_mask;
    const int rs = shift_of(rm), gs = shift_of(gm), bs = shift_of(bm);
    // Pixels already laid out as 0x00RRGGBB words in this machine's byte order are copied one word
    // at a time, with alpha forced opaque, instead of going through XGetPixel.
    const bool direct = img->bits_per_pixel == 32 && rm == 0xff0000 && gm == 0xff00 && bm == 0xff &&
                        img->byte_order == (G_BYTE_ORDER == G_LITTLE_ENDIAN ? LSBFirst : MSBFirst);
    // Stretches a channel of any width to 0..255: a 5-bit red in mask 0xf800 has shift 11 and max
    // 31, so 31 gives 255 and 16 gives 131.
    auto scale = [](unsigned long v, unsigned long mask, int shift) {
        unsigned long max = mask >> shift;
        return max ? static_cast<std::uint32_t>((v & mask) >> shift) * 255u / static_cast<std::uint32_t>(max) : 0u;
    };
    for (int y = 0; y < b - t; ++y) {
        // The buffer starts at (left, top), but the read starts at the clipped corner: with left =
        // -10, l is 0 and each row is written from column 10.
        std::uint32_t* row = pixels + static_cast<std::size_t>(y + t - top) * stride + (l - left);
        if (direct) {
            const auto* src = reinterpret_cast<const std::uint32_t*>(img->data + static_cast<std::size_t>(y) * img->bytes_per_line);
            for (int x = 0; x < r - l; ++x) row[x] = 0xff000000u | (src[x] & 0xffffffu);
            continue;
        }
        for (int x = 0; x < r - l; ++x) {
            unsigned long p = XGetPixel(img, x, y);
            row[x] = 0xff000000u | (scale(p, rm, rs) << 16) | (scale(p, gm, gs) << 8) | scale(p, bm, bs);
        }
    }
    XDestroyImage(img);
    return true;
}

}  // namespace kada::platform
