// What the screen shows in a rectangle, read back from the X server: the
// balloon's see-through look where no compositor lays windows over each
// other.
#pragma once

#include <cstdint>

#include <gdk/gdk.h>

namespace kada::platform {

// Copies the screen's pixels in the rectangle (screen coordinates) into
// 0xAARRGGBB pixels, row by row with `stride` pixels a row. Parts of the
// rectangle off the screen are left as they were. False when nothing could
// be read.
bool snapshot_screen(GdkScreen* screen, int left, int top, int width, int height, std::uint32_t* pixels, int stride);

}  // namespace kada::platform
