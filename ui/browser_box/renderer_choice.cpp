// The rules that decide whether the web engine composites on the GPU.
#include "ui/browser_box/renderer_choice.h"

#include <algorithm>
#include <cctype>

namespace kada {

namespace {

bool contains_nocase(std::string_view haystack, std::string_view needle) {
    auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
    return it != haystack.end();
}

// The engine reads its switches as on when set to anything but "0".
bool switch_on(const std::optional<std::string_view>& value) { return value && *value != "0"; }

bool user_chose(const RendererFacts& f) {
    return switch_on(f.disable_compositing_env) || switch_on(f.force_compositing_env);
}

// Kernel drivers of GPUs with their own 3D engine: their GL is hardware.
bool hardware_gpu_driver(std::string_view driver) {
    static constexpr std::string_view kHardware[] = {
        "i915", "xe", "amdgpu", "radeon", "nouveau", "nvidia", "nvidia-drm", "msm", "panfrost", "panthor",
        "lima", "v3d", "vc4", "etnaviv", "asahi", "powervr", "imagination", "mali",
    };
    return std::find(std::begin(kHardware), std::end(kHardware), driver) != std::end(kHardware);
}

}  // namespace

bool is_software_gl_renderer(std::string_view renderer) {
    // Mesa's CPU drivers (gallium llvmpipe and softpipe, the old swrast
    // "Software Rasterizer", Vulkan's lavapipe under zink), Google's
    // SwiftShader, and Windows' WARP as WSL's d3d12 driver names it.
    // Virtual GPUs that forward to the host's (virgl, VMware's SVGA3D) are
    // hardware here: their strings may name LLVM, which therefore proves
    // nothing by itself.
    static constexpr std::string_view kSoftware[] = {
        "llvmpipe", "softpipe", "swrast", "software rasterizer", "lavapipe", "swiftshader", "basic render driver",
    };
    for (std::string_view s : kSoftware)
        if (contains_nocase(renderer, s)) return true;
    return false;
}

bool renderer_name_needed(const RendererFacts& facts) {
    return !user_chose(facts) && facts.gpu_driver && !hardware_gpu_driver(*facts.gpu_driver);
}

Acceleration choose_acceleration(const RendererFacts& facts) {
    // Either switch means the user has chosen; the engine reads both itself.
    if (user_chose(facts)) return Acceleration::EngineDefault;
    if (!facts.gpu_driver) return Acceleration::LaterPages;
    // A name, where it was asked, wins: a GPU whose driver Mesa cannot run
    // falls back to llvmpipe.
    if (facts.gl_renderer && !facts.gl_renderer->empty())
        return is_software_gl_renderer(*facts.gl_renderer) ? Acceleration::LaterPages : Acceleration::EngineDefault;
    return hardware_gpu_driver(*facts.gpu_driver) ? Acceleration::EngineDefault : Acceleration::LaterPages;
}

bool gl_driver_needless_here(const RendererFacts& facts) {
    return switch_on(facts.disable_compositing_env) && !switch_on(facts.force_compositing_env);
}

}  // namespace kada
