// Whether the web engine composites its pages on the GPU. Accelerated
// compositing pays off only on a real GPU: on a software GL (llvmpipe and
// its kin, as in VMs, containers and remote desktops) it draws every frame
// on the CPU once more and keeps a GL driver and its buffers in memory, and
// with no GL at all it has nothing to run on. Pure: the facts come from
// platform/gl_probe.h and the environment.
#pragma once

#include <optional>
#include <string_view>

namespace kada {

// Without compositing the engine now and then leaves a video that enters
// full screen black while it plays on, and switched on only for full screen
// it is slow to show the first frame and leaves the video undrawn in the
// window afterwards. So the saving is kept where it costs nothing: the start
// page, which has no video, is drawn without; the first address the
// program loads after it switches compositing on for good.
enum class Acceleration {
    EngineDefault,  // leave the engine's own policy alone
    LaterPages,     // the start page without accelerated compositing, every page after it with
};

struct RendererFacts {
    // The engine's own switches, WEBKIT_DISABLE_COMPOSITING_MODE and
    // WEBKIT_FORCE_COMPOSITING_MODE, as found in the environment.
    std::optional<std::string_view> disable_compositing_env;
    std::optional<std::string_view> force_compositing_env;
    // The kernel driver of the first DRM render node; nullopt where there is
    // none, and whatever GL there is then runs on the CPU.
    std::optional<std::string_view> gpu_driver;
    // The GL_RENDERER string; nullopt where it was not asked (see
    // renderer_name_needed) or no GL context could be made.
    std::optional<std::string_view> gl_renderer;
};

// A GL_RENDERER string of a driver that rasterises on the CPU.
bool is_software_gl_renderer(std::string_view renderer);

// Whether the decision needs the GL_RENDERER string. Asking loads the GL
// driver (on llvmpipe, over 100 ms and 12 MiB), so it is asked only where
// the render node's kernel driver leaves it open: virtual GPUs, which may or
// may not forward to a real one, and drivers not known here.
bool renderer_name_needed(const RendererFacts& facts);

Acceleration choose_acceleration(const RendererFacts& facts);

// Whether the program's own process can do without a GL driver: the user
// switched compositing off, and no GL was loaded to find that out. The
// engine opens a GL display in the program's process to take composited
// frames from its web processes, and decides once, at start, whether it
// can: a process that started without a driver never composites, so the
// program's own choice (composited pages after the start page) needs it.
bool gl_driver_needless_here(const RendererFacts& facts);

}  // namespace kada
