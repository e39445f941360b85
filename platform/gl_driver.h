// Keeps the GL driver out of this process. The web engine opens an EGL
// display in the program's own process too, only to see whether its pages
// could hand their frames over as GPU buffers; where pages are drawn without
// accelerated compositing that display is never used, yet opening it loads
// the GL driver (on Mesa's llvmpipe, libLLVM: 60 ms or more, and 8 MiB of
// relocations written). The engine goes on without it, as it does on a
// machine with no EGL at all.
#pragma once

namespace kada::platform {

// Makes this process's EGL find no driver, and leaves the environment as it
// was, so that the processes the engine starts later still find theirs.
// Must run before anything in the process touches EGL, and while the
// process has a single thread (it changes the environment for a moment).
// Gives false where it could not (no libEGL); nothing is changed then.
bool keep_gl_driver_out_of_process();

}  // namespace kada::platform
