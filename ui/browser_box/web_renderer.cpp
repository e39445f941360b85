// The web engine's drawing decided once at start-up from the machine's GL.
#include "ui/browser_box/web_renderer.h"

#include <webkit2/webkit2.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/gl_driver.h"
#include "platform/gl_probe.h"
#include "platform/trace.h"
#include "ui/browser_box/renderer_choice.h"

namespace kada {

namespace {

// The outcome kept for the whole process: the compositing policy, and whether the GL driver was
// kept out of the program's own process, which only a decision made with may_keep_gl_out can set.
struct Decision {
    Acceleration acceleration = Acceleration::EngineDefault;
    bool gl_kept_out = false;
};

// WEBKIT_DISABLE_COMPOSITING_MODE and WEBKIT_FORCE_COMPOSITING_MODE still
// decide where the user sets them.
Decision decide(bool may_keep_gl_out) {
    platform::TraceTimer timer("renderer");
    RendererFacts facts;
    if (const char* v = std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE")) facts.disable_compositing_env = v;
    if (const char* v = std::getenv("WEBKIT_FORCE_COMPOSITING_MODE")) facts.force_compositing_env = v;
    // The renderer name is asked only where renderer_name_needed leaves it open, since asking
    // loads the GL driver. These locals hold the strings that the views in facts point into until
    // decide returns.
    std::optional<std::string> driver = platform::gpu_kernel_driver(), name;
    if (driver) facts.gpu_driver = *driver;
    if (renderer_name_needed(facts) && (name = platform::gl_renderer_name())) facts.gl_renderer = *name;
    Decision d;
    d.acceleration = choose_acceleration(facts);
    if (may_keep_gl_out && gl_driver_needless_here(facts))
        d.gl_kept_out = platform::keep_gl_driver_out_of_process();
    return d;
}

std::optional<Decision>& decision() {
    static std::optional<Decision> d;
    return d;
}

}  // namespace

void prepare_web_renderer() {
    if (!decision()) decision() = decide(true);
}

void web_renderer_toolkit_started() {
    if (decision() && decision()->gl_kept_out) platform::gl_driver_toolkit_started();
}

void apply_web_renderer(WebKitSettings* settings) {
    // Whichever of prepare_web_renderer or this runs first decides. When the decision is made
    // here, the GL driver is never kept out, and web_renderer_toolkit_started then does nothing.
    if (!decision()) decision() = decide(false);
    if (decision()->acceleration == Acceleration::LaterPages)
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

void web_renderer_page_after_start(WebKitSettings* settings) {
    if (!decision() || decision()->acceleration != Acceleration::LaterPages) return;
    // Once the policy is already ALWAYS, later page changes leave the settings untouched.
    if (webkit_settings_get_hardware_acceleration_policy(settings) == WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS) return;
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
}

}  // namespace kada
