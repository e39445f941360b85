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
// process has a single thread (it changes the environment). Gives false
// where it could not (no libEGL); nothing is changed then.
//
// GTK, too, loads the GL driver when it opens a display no GTK program has
// opened before (it looks for GL-capable visuals and leaves its findings on
// the root window for the next one); GDK_GL=disable, unless the user set
// GDK_GL, keeps that out as well. GTK reads it as it starts:
// gl_driver_toolkit_started() then takes it out of the environment again.
bool keep_gl_driver_out_of_process();
void gl_driver_toolkit_started();

}  // namespace kada::platform
