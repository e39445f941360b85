/*
 * Table tests for how the renderer choice is made from facts gathered about the machine: the
 * render node's kernel driver, the engine's disable and force variables, and, only when asked for,
 * the GL renderer name. Each row of the first table states whether that name must be read before
 * deciding and which Acceleration follows. Each row of the second states whether the program's own
 * process can skip the GL driver. Every row builds a fresh RendererFacts, and the first table
 * fills gl_renderer only after renderer_name_needed has answered, so that question is put with
 * only the facts that need no GL loaded.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "ui/browser_box/renderer_choice.h"

namespace {

using kada::Acceleration;
using std::nullopt;

// An absent optional means the fact is missing, which is not the same as an empty string: an empty
// driver is a link that could not be read, an empty variable counts as set and on, and a missing
// driver means there is no render node.
struct RendererCase {
    const char* what;
    std::optional<std::string_view> driver;    // render node's kernel driver
    std::optional<std::string_view> renderer;  // GL_RENDERER, where asked
    std::optional<std::string_view> disable_env, force_env;
    bool ask;  // whether the GL name is needed before deciding
    Acceleration expected;
};

constexpr auto Later = Acceleration::LaterPages;
constexpr auto Default = Acceleration::EngineDefault;

// Known drivers decide without the GL name, yet the row with a known driver and a software GL name
// still gives LaterPages, so a name that is present is honoured even when it was not asked for.
// Any variable set to something other than "0" gives EngineDefault whatever the hardware, since
// the engine then acts on it itself.
TEST(RendererChoice, CompositesOnlyOnARealGpuUnlessTheUserChose) {
    const RendererCase cases[] = {
        // No GPU the kernel drives: VMs without one, containers, servers.
        {"no render node", nullopt, nullopt, nullopt, nullopt, false, Later},
        // Known GPU drivers: decided without loading GL.
        {"i915", "i915", nullopt, nullopt, nullopt, false, Default},
        {"amdgpu", "amdgpu", nullopt, nullopt, nullopt, false, Default},
        {"nvidia's own", "nvidia-drm", nullopt, nullopt, nullopt, false, Default},
        {"a GPU whose GL fell back to llvmpipe", "i915", "llvmpipe (LLVM 15.0.6, 256 bits)", nullopt, nullopt, false, Later},
        // Virtual and unknown drivers: the GL name decides.
        {"virtio without 3D: llvmpipe", "virtio_gpu", "llvmpipe (LLVM 15.0.6, 256 bits)", nullopt, nullopt, true, Later},
        {"virgl forwards to the host", "virtio_gpu", "virgl (Mesa Intel(R) Xe Graphics (TGL GT2))", nullopt, nullopt, true, Default},
        {"VMware SVGA3D names LLVM but is hardware", "vmwgfx", "SVGA3D; build: RELEASE;  LLVM;", nullopt, nullopt, true, Default},
        {"softpipe", "vgem", "softpipe", nullopt, nullopt, true, Later},
        {"old swrast by name", "vgem", "Software Rasterizer", nullopt, nullopt, true, Later},
        {"swrast in a vendor string", "vgem", "Mesa DRI swrast", nullopt, nullopt, true, Later},
        {"zink on lavapipe", "vgem", "zink Vulkan 1.3(llvmpipe (LLVM 15.0.7, 256 bits) (MESA_LLVMPIPE))", nullopt, nullopt, true, Later},
        {"SwiftShader", "vgem", "Google SwiftShader", nullopt, nullopt, true, Later},
        {"WSL's WARP", "dxg", "D3D12 (Microsoft Basic Render Driver)", nullopt, nullopt, true, Later},
        {"WSL on a GPU", "dxg", "D3D12 (NVIDIA GeForce RTX 3070)", nullopt, nullopt, true, Default},
        {"AMD names LLVM too", "someday", "AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)", nullopt, nullopt, true, Default},
        {"case does not hide software", "vgem", "LLVMPIPE (LLVM 17)", nullopt, nullopt, true, Later},
        {"unknown driver, no GL at all", "vgem", nullopt, nullopt, nullopt, true, Later},
        {"unknown driver, empty name", "vgem", "", nullopt, nullopt, true, Later},
        {"driver link unreadable", "", nullopt, nullopt, nullopt, true, Later},
        // The engine's own switches: the user has chosen, the engine reads them.
        {"disable on a GPU", "i915", nullopt, "1", nullopt, false, Default},
        {"force on software", "virtio_gpu", nullopt, nullopt, "1", false, Default},
        {"force with no GPU", nullopt, nullopt, nullopt, "1", false, Default},
        {"set but empty counts as on", nullopt, nullopt, "", nullopt, false, Default},
        {"0 means off", nullopt, nullopt, "0", "0", false, Later},
        {"0 means off on a GPU too", "amdgpu", nullopt, "0", nullopt, false, Default},
    };
    // renderer_name_needed runs before gl_renderer is set, so it sees only what is known without
    // loading GL; the name is added afterwards and the choice is made on the full facts.
    for (const auto& c : cases) {
        kada::RendererFacts f;
        f.gpu_driver = c.driver;
        f.disable_compositing_env = c.disable_env;
        f.force_compositing_env = c.force_env;
        EXPECT_EQ(kada::renderer_name_needed(f), c.ask) << c.what;
        f.gl_renderer = c.renderer;
        EXPECT_EQ(kada::choose_acceleration(f), c.expected) << c.what;
    }
}

// The program's own process goes without a GL driver only where nothing
// it shows is ever composited: where the user switched compositing off.
TEST(RendererChoice, TheProgramGoesWithoutGlOnlyWhereTheUserSwitchedCompositingOff) {
    // needless is true only where the disable variable is on and force is not: "0" counts as
    // unset, and force on top of disable still needs GL.
    struct Case {
        const char* what;
        std::optional<std::string_view> driver, disable_env, force_env;
        bool needless;
    } cases[] = {
        {"no render node: later pages are composited", nullopt, nullopt, nullopt, false},
        {"a real GPU composites", "i915", nullopt, nullopt, false},
        {"a virtual GPU", "virtio_gpu", nullopt, nullopt, false},
        {"the user switched compositing off, even on a GPU", "amdgpu", "1", nullopt, true},
        {"the user switched it off without a GPU", nullopt, "1", nullopt, true},
        {"the user forced compositing", nullopt, nullopt, "1", false},
        {"forced wins over off", nullopt, "1", "1", false},
        {"0 is no switch", nullopt, "0", "0", false},
    };
    for (const auto& c : cases) {
        kada::RendererFacts f;
        f.gpu_driver = c.driver;
        f.disable_compositing_env = c.disable_env;
        f.force_compositing_env = c.force_env;
        EXPECT_EQ(kada::gl_driver_needless_here(f), c.needless) << c.what;
    }
}

}  // namespace
