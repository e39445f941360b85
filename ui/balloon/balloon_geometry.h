// Where a balloon goes and which pixels it covers: pure geometry, no display.
//
// The balloon is a body with rounded corners and a triangular pointer whose
// tip rests on the requested point. Its window holds the balloon and, beneath
// and beside it, the shadow: a copy of the outline moved right and down.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/geometry.h"
#include "ui/template.h"

namespace kada {

struct BalloonShapeSpec {
    Size corner{16, 16};
    Size margin{12, 12};
    int pointer_width = 12;
    int pointer_height = 16;
    int pointer_margin = 16;
    Point shadow_offset{2, 1};
};

struct BalloonPlacement {
    Rect window;  // on the screen: the balloon with room for the shadow
    Rect body;    // in the window
    // The pointer in the window, as pixel positions: the tip, then the ends
    // of the base on the body's edge.
    Point tip, base_a, base_b;
    bool mirrored = false;  // extends to the left of the point
    bool flipped = false;   // stands above the point
    bool operator==(const BalloonPlacement&) const = default;
};

// The body for a text block of the given natural size: the text plus 1 px
// each way, with the margin on every side.
Size balloon_body_size(Size text, const BalloonShapeSpec& spec);

// Puts the pointer's tip on the point, the body below and to the right;
// mirrors at the right edge of the virtual screen, turns over at its bottom,
// and last pushes the balloon back inside at the side it grows towards.
BalloonPlacement place_balloon(Size text, Point point, Rect virtual_screen, const BalloonShapeSpec& spec);

// Pixel masks over the window, row by row, one byte a pixel.
struct BalloonMasks {
    int width = 0, height = 0;
    std::vector<std::uint8_t> inside;  // the rounded body and the pointer
    std::vector<std::uint8_t> border;  // inside pixels on the outline
    std::vector<std::uint8_t> shadow;  // the outline moved by the shadow offset
    std::vector<std::uint8_t> shape;   // inside or shadow: what the window covers
    std::size_t at(int x, int y) const { return static_cast<std::size_t>(y) * width + x; }
};

BalloonMasks balloon_masks(const BalloonPlacement& p, const BalloonShapeSpec& spec, bool with_shadow = true);

}  // namespace kada
