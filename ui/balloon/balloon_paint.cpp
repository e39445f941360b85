// The balloon's fill, shadow, border and blend, on plain pixels.
#include "ui/balloon/balloon_paint.h"

#include <vector>

namespace kada {

namespace {

// Packs 0xAARRGGBB; the alpha defaults to opaque.
constexpr std::uint32_t pack(int r, int g, int b, int a = 255) {
    return (static_cast<std::uint32_t>(a) << 24) | (static_cast<std::uint32_t>(r) << 16) |
           (static_cast<std::uint32_t>(g) << 8) | static_cast<std::uint32_t>(b);
}
int ch(std::uint32_t p, int shift) { return static_cast<int>((p >> shift) & 0xff); }

// How much shadow each pixel gets, 0..9: the number of pixels of its 3 × 3
// box that lie in the outline moved by the offset.
std::vector<std::uint8_t> shadow_strength(const BalloonMasks& m, Point off) {
    // Tells whether a pixel is covered by the inside mask once that mask is moved by the offset.
    auto moved = [&](int x, int y) {
        x -= off.x;
        y -= off.y;
        return x >= 0 && y >= 0 && x < m.width && y < m.height && m.inside[m.at(x, y)];
    };
    std::vector<std::uint8_t> s(m.shape.size(), 0);
    for (int y = 0; y < m.height; ++y)
        for (int x = 0; x < m.width; ++x) {
            // Strength is counted only for shadow pixels: 9 deep inside the shadow, fewer near its
            // edge, which softens the edge.
            if (!m.shadow[m.at(x, y)]) continue;
            int n = 0;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) n += moved(x + dx, y + dy);
            s[m.at(x, y)] = static_cast<std::uint8_t>(n);
        }
    return s;
}

}  // namespace

void paint_balloon_base(PixelImage image, const BalloonMasks& m, Point shadow_offset, const BalloonColours& c) {
    std::vector<std::uint8_t> strength = shadow_strength(m, shadow_offset);
    const std::uint32_t fill = pack(c.fill.r, c.fill.g, c.fill.b);
    // Scale out of 255 × 9: a full box darkens by exactly the shadow scale.
    for (int y = 0; y < m.height; ++y)
        for (int x = 0; x < m.width; ++x) {
            std::size_t i = m.at(x, y);
            std::uint32_t& p = image.at(x, y);
            if (m.inside[i]) {
                p = fill;
            } else if (m.shadow[i]) {
                int n = strength[i];
                // k blends no darkening (255) with full darkening (shadow_scale), weighted by n
                // out of 9; the division rounds. Example: scale 117, n 9, channel 200 gives (200 ×
                // 1053 + 1147) / 2295 = 92.
                int k = (9 - n) * 255 + n * c.shadow_scale;  // out of 9 × 255
                auto scale = [&](int v) { return (v * k + 9 * 255 / 2) / (9 * 255); };
                p = pack(scale(ch(p, 16)), scale(ch(p, 8)), scale(ch(p, 0)));
            }
        }
}

void finish_balloon(PixelImage image, const PixelImage& beneath, const BalloonMasks& m, const BalloonColours& c) {
    const std::uint32_t border = pack(c.border.r, c.border.g, c.border.b);
    const int a = c.opacity;
    for (int y = 0; y < m.height; ++y)
        for (int x = 0; x < m.width; ++x) {
            std::size_t i = m.at(x, y);
            // Only balloon pixels are blended; shadow pixels keep what the first step gave them.
            if (!m.inside[i]) continue;
            // Border pixels take the border colour over whatever fill or text was there.
            std::uint32_t p = m.border[i] ? border : image.at(x, y);
            std::uint32_t b = beneath.at(x, y);
            // Per-cent mix with rounding. Example: opacity 90, balloon 255 over 0 gives (22950 +
            // 50) / 100 = 230.
            auto mix = [&](int shift) { return (ch(p, shift) * a + ch(b, shift) * (100 - a) + 50) / 100; };
            image.at(x, y) = pack(mix(16), mix(8), mix(0));
        }
}

void finish_balloon_translucent(PixelImage image, const BalloonMasks& m, Point shadow_offset, const BalloonColours& c) {
    std::vector<std::uint8_t> strength = shadow_strength(m, shadow_offset);
    const std::uint32_t border = pack(c.border.r, c.border.g, c.border.b);
    // Opacity as an 8-bit alpha, rounded: 90 per cent gives 230.
    const int alpha = (255 * c.opacity + 50) / 100;
    for (int y = 0; y < m.height; ++y)
        for (int x = 0; x < m.width; ++x) {
            std::size_t i = m.at(x, y);
            std::uint32_t& p = image.at(x, y);
            if (m.inside[i]) {
                std::uint32_t q = m.border[i] ? border : p;
                // Colour channels are premultiplied by the alpha, with rounding.
                auto pre = [&](int shift) { return (ch(q, shift) * alpha + 127) / 255; };
                p = pack(pre(16), pre(8), pre(0), alpha);
            } else if (m.shadow[i]) {
                int n = strength[i];
                // Black premultiplied has zero colour, so only the alpha carries the shadow.
                // Example: scale 117, n 9 gives (9 × 138 + 4) / 9 = 138.
                p = pack(0, 0, 0, (n * (255 - c.shadow_scale) + 4) / 9);
            } else {
                // Pixels outside the shape become fully transparent.
                p = 0;
            }
        }
}

}  // namespace kada
