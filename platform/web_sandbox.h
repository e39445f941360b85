// Whether the browser engine's own sandbox for its web processes
// (bubblewrap) can start on this machine. Containers without unprivileged
// user namespaces, or without the bwrap program, cannot run it, and a web
// process that fails to start leaves the browser box blank for good, so
// the engine is only asked for it after a probe has shown it works.
#pragma once

#include <string>

namespace kada::platform {

struct SandboxProbe {
    bool usable = false;
    std::string why_not;  // for the notice when it is not usable
};

// Runs bwrap once with the kinds of namespace the engine asks for; costs one
// short-lived process (a few milliseconds).
SandboxProbe probe_web_sandbox();

}  // namespace kada::platform
