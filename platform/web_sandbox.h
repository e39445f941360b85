// Whether the browser engine's own sandbox for its web processes
// (bubblewrap) can start on this machine. Containers without unprivileged
// user namespaces or without bwrap cannot run it, and the engine aborts the
// whole program when a sandboxed process cannot start: its bus proxy when
// the session bus address names a folder that does not exist, its web
// process when the X display cannot be reached through its socket file
// (the sandbox has no network, so no abstract socket). A bus socket right
// in the root folder is refused too: the engine would mount the whole root
// writable into its bus proxy's sandbox. The engine is only asked for the
// sandbox after these have been checked.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kada::platform {

struct SandboxProbe {
    bool usable = false;
    std::string why_not;  // for the notice when it is not usable
};

// Runs bwrap once with the kinds of namespace the engine asks for (one
// short-lived process) and checks the bus folders the engine will mount.
// After start_web_sandbox_probe, the answer of that run, waited for.
SandboxProbe probe_web_sandbox();

// Starts the probe on a thread of its own, so that the bwrap run (a few
// milliseconds of fork, namespaces and exec) overlaps the toolkit's start
// instead of delaying the first page. At most once, before the first
// probe_web_sandbox.
void start_web_sandbox_probe();

// The folder of the first socket path in a D-Bus address, as the engine
// mounts it: "unix:path=/run/user/1000/bus" gives "/run/user/1000". None for
// an address without a path (abstract sockets, tcp) or no address.
std::optional<std::string> dbus_socket_folder(std::string_view address);

// The socket file of a local X display (":0", ":12.1"); none for a display
// on another host or over TCP, which the sandbox reaches over the network.
std::optional<std::string> x11_socket_file(std::string_view display);

}  // namespace kada::platform
