/*
 * Checks the web sandbox helpers: the folder a D-Bus address's socket lives in, the socket file of
 * a local X display, and that probe_web_sandbox refuses bus addresses it cannot mount safely and
 * gives the reason. The last test changes the process's DBUS_SESSION_BUS_ADDRESS and puts it back
 * afterwards, and cleans up the temporary folder and link it made.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/web_sandbox.h"

namespace {

// Only a "path" key of a unix address gives a folder, wherever the key stands among the others;
// its value ends at ',' and the address ends at ';'. Abstract sockets, tcp and the empty string
// give none.
TEST(WebSandbox, BusSocketFolderIsWhatTheEngineMounts) {
    using kada::platform::dbus_socket_folder;
    EXPECT_EQ(dbus_socket_folder("unix:path=/run/user/1000/bus"), "/run/user/1000");
    EXPECT_EQ(dbus_socket_folder("unix:path=/tmp/b,guid=0123"), "/tmp");
    EXPECT_EQ(dbus_socket_folder("unix:guid=1,path=/a/b/c"), "/a/b");
    EXPECT_EQ(dbus_socket_folder("unix:path=/bus"), "/");
    EXPECT_EQ(dbus_socket_folder("unix:path=/nonexistent/kada-test-bus;tcp:host=x"), "/nonexistent");
    EXPECT_EQ(dbus_socket_folder("unix:abstract=/tmp/dbus-x"), std::nullopt);
    EXPECT_EQ(dbus_socket_folder("tcp:host=localhost,port=1"), std::nullopt);
    EXPECT_EQ(dbus_socket_folder(""), std::nullopt);
}

// Only ":N" or ":N.S" with a decimal display number maps to a socket, and the screen number is
// dropped; a host name, no digits or trailing or path-like text give none.
TEST(WebSandbox, LocalDisplaysAreReachedThroughTheirSocketFile) {
    using kada::platform::x11_socket_file;
    EXPECT_EQ(x11_socket_file(":0"), "/tmp/.X11-unix/X0");
    EXPECT_EQ(x11_socket_file(":812.1"), "/tmp/.X11-unix/X812");
    EXPECT_EQ(x11_socket_file("localhost:10.0"), std::nullopt);
    EXPECT_EQ(x11_socket_file(":"), std::nullopt);
    EXPECT_EQ(x11_socket_file(":1x"), std::nullopt);
    EXPECT_EQ(x11_socket_file(":../../etc/x"), std::nullopt);
    EXPECT_EQ(x11_socket_file(""), std::nullopt);
}

// The engine aborts the program when its bus proxy cannot mount the bus's
// folder, and mounts the root folder writable when the bus is right in it;
// the probe must turn the sandbox down first, and say why.
TEST(WebSandbox, ABusAddressTheEngineCannotMountSafelyTurnsTheSandboxDown) {
    // The variable is read before the loop overwrites it, so that it can be restored or removed at
    // the end.
    const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    std::string saved = old ? old : "";
    // A link to the root folder, which bwrap would follow.
    char dir_template[] = "/tmp/kada-unit-sandbox-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string link = std::string(dir_template) + "/root";
    // The last case's path reaches the bus through this link, so it resolves into the root folder
    // even though it is written under /tmp.
    ASSERT_EQ(symlink("/", link.c_str()), 0);
    const struct {
        std::string address;
        const char* why;
    } cases[] = {
        {"unix:path=/nonexistent/kada-unit/bus", "/nonexistent/kada-unit"},
        {"unix:path=/kada-unit-bus", "root folder"},
        {"unix:guid=1,path=/kada-unit-bus", "root folder"},
        {"unix:path=/./kada-unit-bus", "root folder"},
        {"unix:path=" + link + "/bus", "root folder"},
    };
    // Each case sets the address, probes again, and expects the sandbox to be refused with the
    // expected text somewhere in why_not.
    for (const auto& c : cases) {
        setenv("DBUS_SESSION_BUS_ADDRESS", c.address.c_str(), 1);
        auto p = kada::platform::probe_web_sandbox();
        EXPECT_FALSE(p.usable) << c.address;
        EXPECT_NE(p.why_not.find(c.why), std::string::npos) << c.address << ": " << p.why_not;
    }
    // Restoring the environment keeps later tests in the same process from seeing the last case's
    // address.
    if (old) setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
    else unsetenv("DBUS_SESSION_BUS_ADDRESS");
    unlink(link.c_str());
    rmdir(dir_template);
}

}  // namespace
