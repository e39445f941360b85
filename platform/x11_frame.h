// What the window manager adds around a top-level window, asked for before
// the window is mapped so that the outer rectangle can be exact from the
// first frame on.
#pragma once

#include <optional>

#include <gdk/gdk.h>

#include "platform/geometry.h"

namespace kada::platform {

// Frames are in device pixels, as the manager gives them: at a window scale
// above one the caller converts.

// The frame the manager has set on the window (_NET_FRAME_EXTENTS), if any.
std::optional<FrameExtents> frame_extents(GdkWindow* window);

// Asks a manager that supports it for the frame of a realized, unmapped
// window and waits up to timeout_ms for the answer. Without a manager, or
// one that does not answer, gives nullopt at once or after the wait.
std::optional<FrameExtents> request_frame_extents(GdkWindow* window, int timeout_ms);

// The outer rectangle's top-left corner on the screen, frame included.
std::optional<Point> outer_origin(GdkWindow* window);

// The client window's size in device pixels.
std::optional<Size> device_size(GdkWindow* window);

// Pins a toplevel to a client size in device pixels: the size hints'
// minimum and maximum, and the window itself. For sizes that no whole
// logical size gives at the window's scale (an odd frame at scale 2).
void set_fixed_device_size(GdkWindow* window, Size size);

// Drops the maximum size from the size hints at once, ahead of the
// toolkit's next update of them.
void drop_maximum_size(GdkWindow* window);

// Puts the size hints (WM_NORMAL_HINTS) into one fixed form, whatever the
// toolkit last wrote: the fields of the flags given, every other field 0,
// no program-given position. Writes only where they differ; to be called
// whenever the property changes.
void keep_size_hints_form(GdkWindow* window);

}  // namespace kada::platform
