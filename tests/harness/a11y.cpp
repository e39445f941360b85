/*
 * Starts a private D-Bus session bus with dbus-daemon, points this process's environment at it and
 * starts libatspi on it, once per process, keeping the session in a function-level static.
 * program_env hands the same bus to the program under test with its accessibility bridge left on.
 * The other functions read that program's tree: Node holds an AtspiAccessible reference, children
 * wraps each child through adopt, find_all walks the tree depth first, and wait_app and wait_named
 * poll through wait_until until the wanted object shows up.
 */
#include "harness/a11y.h"

#include <cstdio>

#include <sstream>

namespace kt {

// Takes over the reference the caller already holds; the deleter drops it when the last copy of
// the Node goes, and a null pointer gives a null Node that is never unreferenced.
Node adopt(AtspiAccessible* a) {
    return Node(a, [](AtspiAccessible* p) {
        if (p) g_object_unref(p);
    });
}

A11ySession* A11ySession::get() {
    static std::unique_ptr<A11ySession> s;
    // Startup runs at most once: after a failed start s stays null, so every later call returns
    // null without trying again.
    static bool tried = false;
    if (tried) return s.get();
    tried = true;
    std::unique_ptr<A11ySession> made(new A11ySession());
    std::string socket = made->dir_.file("bus");
    made->address_ = "unix:path=" + socket;
    // Ready once it prints its address: its socket appears before the bus
    // listens on it, and a connection in between is refused, which
    // libatspi takes silently as no bus at all (a clean-clone run lost a
    // test so).
    made->bus_ = std::make_unique<Process>(
        nullptr, "dbus-daemon",
        std::vector<std::string>{"--session", "--nofork", "--print-address=1", "--address=" + made->address_},
        std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", made->address_}, {"DISPLAY", kUnsetEnv}});
    // With --print-address=1 the daemon writes its address to stdout, so the first newline there
    // means it is listening.
    auto ready = [&] { return made->bus_->stdout_text().find('\n') != std::string::npos; };
    if (!wait_until(ready, 10s)) {
        std::fprintf(stderr, "the session bus never said it was ready: %s\n", made->bus_->stderr_text().c_str());
        return nullptr;
    }
    // Set before atspi_init, so that libatspi's first connection, the one it keeps, goes to this
    // bus; with DISPLAY and AT_SPI_BUS_ADDRESS removed, neither a display nor an inherited address
    // can send it elsewhere.
    setenv("DBUS_SESSION_BUS_ADDRESS", made->address_.c_str(), 1);
    unsetenv("DISPLAY");
    unsetenv("AT_SPI_BUS_ADDRESS");
    // Results 0 and 1 both count as started; only a larger value is a failure.
    if (int error = atspi_init(); error > 1) {
        std::fprintf(stderr, "the AT-SPI client did not start (%d)\n", error);
        return nullptr;
    }
    // Stored only after every step has worked.
    s = std::move(made);
    return s.get();
}

A11ySession::~A11ySession() = default;

std::map<std::string, std::string> A11ySession::program_env() const {
    // spawn unsets a variable whose value is kUnsetEnv, which undoes the NO_AT_BRIDGE=1 that
    // Process sets by default.
    return {{"DBUS_SESSION_BUS_ADDRESS", address_}, {"NO_AT_BRIDGE", kUnsetEnv}};
}

Node A11ySession::wait_app(pid_t pid, std::chrono::milliseconds timeout) {
    Node found;
    wait_until(
        [&] {
            // Fetched again on each poll, so an application that registers late is still found.
            Node desktop = adopt(atspi_get_desktop(0));
            if (!desktop) return false;
            for (const Node& app : children(desktop))
                if (static_cast<pid_t>(atspi_accessible_get_process_id(app.get(), nullptr)) == pid) {
                    found = app;
                    return true;
                }
            return false;
        },
        timeout);
    // Null when no application with that pid appeared before the timeout.
    return found;
}

std::string name_of(const Node& n) {
    if (!n) return {};
    g_autofree gchar* s = atspi_accessible_get_name(n.get(), nullptr);
    return s ? s : "";
}

AtspiRole role_of(const Node& n) { return n ? atspi_accessible_get_role(n.get(), nullptr) : ATSPI_ROLE_INVALID; }

std::string role_name(AtspiRole r) {
    g_autofree gchar* s = atspi_role_get_name(r);
    return s ? s : "?";
}

std::vector<Node> children(const Node& n) {
    std::vector<Node> out;
    if (!n) return out;
    // A child that comes back null is skipped, so the result can hold fewer Nodes than count.
    gint count = atspi_accessible_get_child_count(n.get(), nullptr);
    for (gint i = 0; i < count; ++i)
        if (AtspiAccessible* c = atspi_accessible_get_child_at_index(n.get(), i, nullptr)) out.push_back(adopt(c));
    return out;
}

std::vector<Node> find_all(const Node& n, const std::function<bool(const Node&)>& pred) {
    std::vector<Node> out;
    if (!n) return out;
    if (pred(n)) out.push_back(n);
    for (const Node& c : children(n)) {
        auto sub = find_all(c, pred);
        out.insert(out.end(), sub.begin(), sub.end());
    }
    return out;
}

std::vector<Node> find_role(const Node& n, AtspiRole role) {
    return find_all(n, [&](const Node& c) { return role_of(c) == role; });
}

Node wait_named(const Node& root, AtspiRole role, const std::string& name, std::chrono::milliseconds timeout) {
    Node found;
    wait_until(
        [&] {
            // Cleared on each poll so that names and roles are read fresh rather than from the
            // cache.
            atspi_accessible_clear_cache(root.get());
            auto all = find_all(root, [&](const Node& c) { return role_of(c) == role && name_of(c) == name; });
            // Both no match and more than one match keep polling, so two objects with the same
            // role and name give null at the timeout.
            if (all.size() != 1) return false;
            found = all[0];
            return true;
        },
        timeout);
    return found;
}

bool has_state(const Node& n, AtspiStateType s) {
    AtspiStateSet* set = atspi_accessible_get_state_set(n.get());
    bool has = set && atspi_state_set_contains(set, s);
    if (set) g_object_unref(set);
    return has;
}

std::string dump(const Node& n, int depth) {
    std::ostringstream o;
    // Two spaces for each level: depth 2 gives four spaces before the role.
    o << std::string(static_cast<std::size_t>(depth) * 2, ' ') << role_name(role_of(n)) << " '" << name_of(n) << "'\n";
    for (const Node& c : children(n)) o << dump(c, depth + 1);
    return o.str();
}

}  // namespace kt
