// Where a balloon goes and the pixels it covers.
#include "ui/balloon/balloon_geometry.h"

#include <algorithm>

namespace kada {

// Example: text 100 × 20 with the default 12 × 12 margin gives a body of 125 × 45.
Size balloon_body_size(Size text, const BalloonShapeSpec& spec) {
    return {text.width + 1 + 2 * spec.margin.width, text.height + 1 + 2 * spec.margin.height};
}

BalloonPlacement place_balloon(Size text, Point point, Rect vs, const BalloonShapeSpec& spec) {
    BalloonPlacement p;
    Size body = balloon_body_size(text, spec);
    // The pointer's base must fit on the body's edge between the corners.
    body.width = std::max(body.width, spec.pointer_margin + spec.pointer_width + 1);
    const int ph = spec.pointer_height;
    const int right = vs.left + vs.width, bottom = vs.top + vs.height;

    // The unmirrored body would start pointer_margin left of the point; it is mirrored when its
    // right end would pass the screen's right edge. Example: screen 1920 wide, point x 1900, body
    // 125: 1900 − 16 + 125 = 2009 > 1920, so it is mirrored.
    p.mirrored = point.x - spec.pointer_margin + body.width > right;
    // Flipped when the pointer plus the body hanging below the point would pass the screen's
    // bottom.
    p.flipped = point.y + ph + body.height > bottom;

    // In balloon coordinates first: pointer above, near the left end.
    int tip_x = spec.pointer_margin;
    int base_a_x = spec.pointer_margin, base_b_x = spec.pointer_margin + spec.pointer_width;
    if (p.mirrored) {
        // Reflecting column x to width − 1 − x keeps the pointer on the body's columns; base_a and
        // base_b swap sides, which reverses the triangle's winding.
        tip_x = body.width - 1 - tip_x;
        base_a_x = body.width - 1 - base_a_x;
        base_b_x = body.width - 1 - base_b_x;
    }
    // Unflipped, the tip is on row 0 and the body starts ph rows down. Flipped, the body starts at
    // row 0, the base lies on its last row, and the tip is ph rows below that.
    int tip_y = 0, base_y = ph, body_y = ph;
    if (p.flipped) {
        body_y = 0;
        base_y = body.height - 1;
        tip_y = body.height - 1 + ph;
    }
    p.body = {0, body_y, body.width, body.height};
    p.tip = {tip_x, tip_y};
    p.base_a = {base_a_x, base_y};
    p.base_b = {base_b_x, base_y};

    // The window's origin is set so that the tip's pixel lands exactly on the point. Example from
    // above: tip_x = 124 − 16 = 108, so left = 1900 − 108 = 1792.
    int left = point.x - tip_x;
    int top = point.y - tip_y;
    // Only the horizontal side the balloon grows towards is clamped, which can move the tip off
    // the point; top is never adjusted.
    if (!p.mirrored && left < vs.left) left = vs.left;
    if (p.mirrored && left + body.width > right) left = right - body.width;
    // The window's height includes the pointer's rows, and both sizes include the shadow offset,
    // so the moved outline still fits.
    p.window = {left, top, body.width + spec.shadow_offset.x, body.height + ph + spec.shadow_offset.y};
    return p;
}

namespace {

// Whether the pixel is in the body with its corners rounded by the ellipse:
// a pixel of a corner square counts when its centre lies in the ellipse.
bool in_rounded_rect(int x, int y, const Rect& r, Size corner) {
    if (x < r.left || y < r.top || x >= r.left + r.width || y >= r.top + r.height) return false;
    // Radii are half the corner size, capped at half the rectangle's side; a zero radius means
    // square corners.
    double rx = std::min(corner.width, r.width) / 2.0, ry = std::min(corner.height, r.height) / 2.0;
    if (rx <= 0 || ry <= 0) return true;
    double px = x + 0.5 - r.left, py = y + 0.5 - r.top;
    // The pixel centre is clamped into the rectangle shrunk by the radii. Outside the corner
    // squares, at least one of dx and dy is zero, so the test reduces to the rectangle; inside
    // them, it is a normalised ellipse distance.
    double cx = px < rx ? rx : (px > r.width - rx ? r.width - rx : px);
    double cy = py < ry ? ry : (py > r.height - ry ? r.height - ry : py);
    double dx = (px - cx) / rx, dy = (py - cy) / ry;
    return dx * dx + dy * dy <= 1.0;
}

// The sign says on which side of the line from a to b the point c lies; the products are taken in
// long.
long cross(Point a, Point b, Point c) {
    return static_cast<long>(b.x - a.x) * (c.y - a.y) - static_cast<long>(b.y - a.y) * (c.x - a.x);
}

// Whether the pixel's position lies in the triangle, its edges included, so
// that the tip's own pixel belongs to it.
bool in_triangle(Point q, Point a, Point b, Point c) {
    // The point is inside when no two signs are opposite. This holds for either winding order, so
    // mirrored pointers need no special case.
    long d1 = cross(a, b, q), d2 = cross(b, c, q), d3 = cross(c, a, q);
    bool neg = d1 < 0 || d2 < 0 || d3 < 0, pos = d1 > 0 || d2 > 0 || d3 > 0;
    return !(neg && pos);
}

}  // namespace

BalloonMasks balloon_masks(const BalloonPlacement& p, const BalloonShapeSpec& spec, bool with_shadow) {
    BalloonMasks m;
    m.width = p.window.width;
    m.height = p.window.height;
    std::size_t n = static_cast<std::size_t>(m.width) * m.height;
    m.inside.assign(n, 0);
    m.border.assign(n, 0);
    m.shadow.assign(n, 0);
    m.shape.assign(n, 0);
    // The triangle's bounding box skips the cross products for pixels that cannot be in the
    // pointer.
    const int ptop = std::min(p.tip.y, p.base_a.y), pbottom = std::max(p.tip.y, p.base_a.y);
    const int pleft = std::min({p.tip.x, p.base_a.x, p.base_b.x}), pright = std::max({p.tip.x, p.base_a.x, p.base_b.x});
    for (int y = 0; y < m.height; ++y)
        for (int x = 0; x < m.width; ++x) {
            bool in = in_rounded_rect(x, y, p.body, spec.corner);
            if (!in && y >= ptop && y <= pbottom && x >= pleft && x <= pright)
                in = in_triangle({x, y}, p.tip, p.base_a, p.base_b);
            m.inside[m.at(x, y)] = in;
        }
    // Positions outside the window count as outside, so inside pixels on the window's edge become
    // border.
    auto inside = [&](int x, int y) { return x >= 0 && y >= 0 && x < m.width && y < m.height && m.inside[m.at(x, y)]; };
    for (int y = 0; y < m.height; ++y)
        for (int x = 0; x < m.width; ++x) {
            if (!inside(x, y)) continue;
            // A pixel is border when any of its four direct neighbours is outside.
            m.border[m.at(x, y)] = !inside(x - 1, y) || !inside(x + 1, y) || !inside(x, y - 1) || !inside(x, y + 1);
        }
    // With no shadow, the offsets are zero and shadow stays all zero, so shape equals inside.
    const int dx = with_shadow ? spec.shadow_offset.x : 0, dy = with_shadow ? spec.shadow_offset.y : 0;
    for (int y = 0; y < m.height; ++y)
        for (int x = 0; x < m.width; ++x) {
            std::size_t i = m.at(x, y);
            // Shadow pixels are those the outline covers once moved by the offset, minus the
            // balloon itself.
            m.shadow[i] = with_shadow && inside(x - dx, y - dy) && !m.inside[i];
            m.shape[i] = m.inside[i] || m.shadow[i];
        }
    return m;
}

}  // namespace kada
