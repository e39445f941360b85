// The balloon's pixels around its text: fill, shadow, border and the blend
// with what lies beneath. Pure pixel work on 32-bit 0xAARRGGBB pixels
// (cairo's ARGB32 and RGB24 in memory), no display.
#pragma once

#include <cstdint>

#include "ui/balloon/balloon_geometry.h"
#include "ui/template.h"

namespace kada {

struct BalloonColours {
    Rgb fill{255, 255, 225};
    Rgb border{0, 0, 0};
    int shadow_scale = 117;  // each channel beneath the shadow times this / 255
    int opacity = 90;        // per cent of the balloon over what lies beneath
};

// An image the size of the masks; stride in pixels.
struct PixelImage {
    std::uint32_t* pixels = nullptr;
    int stride = 0;
    std::uint32_t& at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * stride + x]; }
};

// First step, before the text: `image` holds what lies beneath. The shadow
// darkens it, softened over a 3 × 3 box, and the balloon is filled.
void paint_balloon_base(PixelImage image, const BalloonMasks& m, Point shadow_offset, const BalloonColours& c);

// Last step, after the text: the border, then the balloon blended over
// `beneath` (the same pixels the first step started from). Pixels outside
// the shape are left alone.
void finish_balloon(PixelImage image, const PixelImage& beneath, const BalloonMasks& m, const BalloonColours& c);

// For a compositing window system: the same balloon as premultiplied
// translucent pixels over nothing. `image` has the filled balloon with its
// text; the shadow becomes black at the strength the scale gives.
void finish_balloon_translucent(PixelImage image, const BalloonMasks& m, Point shadow_offset, const BalloonColours& c);

}  // namespace kada
