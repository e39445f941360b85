#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/web_sandbox.h"

namespace {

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
// folder; the probe must turn the sandbox down first.
TEST(WebSandbox, ABusAddressInAMissingFolderTurnsTheSandboxDown) {
    const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    std::string saved = old ? old : "";
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kada-unit/bus", 1);
    auto p = kada::platform::probe_web_sandbox();
    if (old) setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
    else unsetenv("DBUS_SESSION_BUS_ADDRESS");
    EXPECT_FALSE(p.usable);
    EXPECT_NE(p.why_not.find("/nonexistent/kada-unit"), std::string::npos) << p.why_not;
}

}  // namespace
