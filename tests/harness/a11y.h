// The accessibility side of a test: a private session bus (on which the
// accessibility bus starts when first asked for, as on a desktop) shared by
// the program under test and this process, and a small AT-SPI client that
// reads the program's tree the way a screen reader does.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <atspi/atspi.h>

#include "harness/harness.h"

namespace kt {

// An AT-SPI object, released when the last copy goes.
using Node = std::shared_ptr<AtspiAccessible>;
Node adopt(AtspiAccessible* a);

// One per test process: libatspi keeps its first bus connection.
class A11ySession {
public:
    // Starts the bus and connects this process to it; null when the bus or
    // the client cannot start.
    static A11ySession* get();
    ~A11ySession();

    // What the program under test needs in its environment: the bus, and
    // the bridge that the other tests turn off.
    std::map<std::string, std::string> program_env() const;

    // The application with that process id, once it has registered.
    Node wait_app(pid_t pid, std::chrono::milliseconds timeout = 20s);

private:
    A11ySession() = default;
    TempDir dir_;
    std::string address_;
    std::unique_ptr<Process> bus_;
};

std::string name_of(const Node& n);
AtspiRole role_of(const Node& n);
std::string role_name(AtspiRole r);
std::vector<Node> children(const Node& n);
// Every object under n (n included) for which pred holds, depth first.
std::vector<Node> find_all(const Node& n, const std::function<bool(const Node&)>& pred);
std::vector<Node> find_role(const Node& n, AtspiRole role);
// The one object of that role and name under n, or null; polls, since the
// tree fills as windows are mapped.
Node wait_named(const Node& root, AtspiRole role, const std::string& name, std::chrono::milliseconds timeout = 10s);
bool has_state(const Node& n, AtspiStateType s);
// A printout of the tree, for failure messages.
std::string dump(const Node& n, int depth = 0);

}  // namespace kt
