// What GL the machine offers. The kernel driver of a DRM render node is a
// directory read and a link read; the GL_RENDERER string needs the GL driver
// loaded (through EGL, without a window, the libraries opened for the
// question alone) and costs far more, so it is asked only when needed.
#pragma once

#include <optional>
#include <string>

namespace kada::platform {

// The kernel driver behind the first render node ("i915", "amdgpu",
// "virtio_gpu", …); nullopt where there is no render node.
std::optional<std::string> gpu_kernel_driver();

// GL_RENDERER of a GLES context; nullopt where none could be made.
std::optional<std::string> gl_renderer_name();

}  // namespace kada::platform
