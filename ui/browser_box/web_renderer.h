// How the browser box's engine draws on this machine: decided once, at
// start-up, from ui/browser_box/renderer_choice.h's rules and the facts the
// platform layer gathers.
#pragma once

typedef struct _WebKitSettings WebKitSettings;

namespace kada {

// Decides, and where the program's own process needs no GL driver keeps it
// out. Run before the toolkit starts, while the process has a single thread.
void prepare_web_renderer();

// To be called once the toolkit has started, after prepare_web_renderer.
void web_renderer_toolkit_started();

// Applies the decision to a view's settings. Without prepare_web_renderer
// first it decides now and leaves the GL driver alone.
void apply_web_renderer(WebKitSettings* settings);

// A view goes on from its start page to another: where the start page was
// drawn without accelerated compositing, this and every later page get it.
void web_renderer_page_after_start(WebKitSettings* settings);

}  // namespace kada
