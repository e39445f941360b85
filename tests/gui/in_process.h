// Tests that build the program's windows inside the test process itself.
// GTK connects to one display for the life of the process, so a suite
// shares one X session, and the tests turn the main loop by hand.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include <gtk/gtk.h>

#include "harness/harness.h"

class InProcessDisplay : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        x = new kt::XSession();
        setenv("DISPLAY", x->display_name().c_str(), 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        gdk_set_allowed_backends("x11");
        gtk_ok = gtk_init_check(nullptr, nullptr);
    }
    static void TearDownTestSuite() {
        // Nothing touches the display after this.
        delete x;
        x = nullptr;
    }

    // Runs the main loop for a while.
    static void spin(std::chrono::milliseconds d) {
        auto end = std::chrono::steady_clock::now() + d;
        while (std::chrono::steady_clock::now() < end) {
            while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // Turns the main loop until the predicate holds; generous, as the
    // manager and the X server share the machine with other tests.
    static bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (true) {
            gdk_display_sync(gdk_display_get_default());
            while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
            if (pred()) return true;
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    static inline kt::XSession* x = nullptr;
    static inline bool gtk_ok = false;
};
