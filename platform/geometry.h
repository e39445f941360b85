// Points, sizes and window-manager frames in pixels: the plain values that
// the Linux layer and the window's placement both speak.
#pragma once

namespace kada {

struct Point {
    int x = 0, y = 0;
    bool operator==(const Point&) const = default;
};

struct Size {
    int width = 0, height = 0;
    bool operator==(const Size&) const = default;
};

struct FrameExtents {
    int left = 0, right = 0, top = 0, bottom = 0;
    bool operator==(const FrameExtents&) const = default;
};

}  // namespace kada
