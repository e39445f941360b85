// Tests that build the program's windows inside the test process itself.
// GTK connects to one display for the life of the process, so a suite
// shares one X session, and the tests turn the main loop by hand.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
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

    static inline kt::XSession* x = nullptr;
    static inline bool gtk_ok = false;
};
