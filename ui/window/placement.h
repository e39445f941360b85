// Where the main window goes and how big its client area must be so that
// the outer rectangle, frame included, has the template's size.
#pragma once

#include "platform/geometry.h"

namespace kada {

// Centred on the primary screen, each division truncated toward zero, and
// nothing keeps the window on the screen.
inline Point centred_position(Size screen, Size outer) {
    return {(screen.width - outer.width) / 2, (screen.height - outer.height) / 2};
}

// The client size that gives the wanted outer size with the given frame; a
// frame larger than the window leaves a 1 × 1 client rather than nothing.
inline Size client_size_for(Size outer, FrameExtents f) {
    int w = outer.width - f.left - f.right;
    int h = outer.height - f.top - f.bottom;
    return {w < 1 ? 1 : w, h < 1 ? 1 : h};
}

// The client area at a window scale: the template's sizes are logical
// pixels, the manager's frame is in device pixels (it knows nothing of the
// toolkit's scale). The device size is exact; the logical size is rounded
// up, so the toolkit lays out at least every device pixel of the client
// area and the last partial logical row or column is cut off by the window.
struct ClientGeometry {
    Size logical;
    Size device;
    bool operator==(const ClientGeometry&) const = default;
};

inline ClientGeometry client_geometry_for(Size outer, FrameExtents device_frame, int scale) {
    if (scale < 1) scale = 1;
    Size device = client_size_for({outer.width * scale, outer.height * scale}, device_frame);
    return {{(device.width + scale - 1) / scale, (device.height + scale - 1) / scale}, device};
}

}  // namespace kada
