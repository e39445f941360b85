/*
 * Checks how the program starts and ends. Each way of closing the main window must exit with 0.
 * Each start-up fault in the table must show a report box before any main window and then exit
 * with 255. A few start-up conditions are also covered: no display, a foreign working directory
 * and an unusable temporary directory. The faults build writes markers on standard error when its
 * release routine runs and when libraries are unloaded, so their presence and order show how
 * shutdown went. PrintTo and the name generators give each parameter row its own readable test
 * name.
 */
#include <unistd.h>

#include <filesystem>

#include "gui/fixture.h"

namespace {

using namespace std::chrono_literals;

class Frame : public ProgramTest {};

enum class CloseBy { CloseBox, AltF4, Escape, EscapeOnTheButton };

struct CloseCase {
    const char* name;
    CloseBy by;
    // The faults build (tests/fault_main.cpp) is the real program with its
    // release routine and library unloading wrapped to say on standard
    // error that they ran: only there is the order of the shutdown seen.
    // For the real program the exit code is what shows.
    bool faults_build;
};

void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

class FrameClose : public ProgramTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(FrameClose, ClosingTheWindowEndsWithZero) {
    const CloseCase& c = GetParam();
    // launch returns 0 when no main window came, which the assertion below turns into a stop.
    kt::WindowId w = launch(c.faults_build ? kt::fault_program_path() : kt::program_path());
    ASSERT_NE(w, 0u);
    switch (c.by) {
    case CloseBy::CloseBox: {
        kt::Rect outer = x->outer_rect(w);
        // Frame extents come in the order left, right, top, bottom, so index 2 is the title bar's
        // height. With a top extent of 24 the click lands 12 pixels below the outer top and 10
        // pixels in from the right edge. launch has already waited for the extents, so value()
        // finds them.
        auto extents = x->frame_extents(w).value();
        // openbox puts the close button at the right end of the title bar.
        x->click(outer.x + outer.width - 10, outer.y + static_cast<int>(extents[2]) / 2);
        break;
    }
    case CloseBy::AltF4:
        x->key("F4", {"Alt_L"});
        break;
    case CloseBy::Escape:
        x->key("Escape");
        break;
    case CloseBy::EscapeOnTheButton:
        // Tab moves the focus before Escape comes, so Escape arrives with the focus on another
        // control.
        x->key("Tab");
        x->key("Escape");
        break;
    }
    auto code = app->wait_exit(15s);
    ASSERT_TRUE(code.has_value()) << "still running";
    EXPECT_EQ(*code, 0);
    // The real program writes no markers, so its exit code is all there is to check.
    if (!c.faults_build) return;
    std::string err = app->stderr_text();
    EXPECT_NE(err.find("release routine ran"), std::string::npos) << err;
    // The skin engine was loaded at the first call and is let go last.
    EXPECT_NE(err.find("libraries unloaded (engine was loaded)"), std::string::npos) << err;
    // A missing marker gives npos, which compares as the largest position; the two checks above
    // report that case first.
    EXPECT_LT(err.find("release routine ran"), err.find("libraries unloaded"));
}

INSTANTIATE_TEST_SUITE_P(Ways, FrameClose,
                         ::testing::Values(CloseCase{"CloseBox", CloseBy::CloseBox, true},
                                           CloseCase{"AltF4", CloseBy::AltF4, true},
                                           CloseCase{"Escape", CloseBy::Escape, true},
                                           CloseCase{"RealProgramAltF4", CloseBy::AltF4, false},
                                           CloseCase{"RealProgramEscapeOnTheButton", CloseBy::EscapeOnTheButton, false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct FatalCase {
    const char* fault;
    std::string report;
};

void PrintTo(const FatalCase& c, std::ostream* os) { *os << c.fault; }

class FrameFatal : public ProgramTest, public ::testing::WithParamInterface<FatalCase> {};

TEST_P(FrameFatal, ShowsTheReportBeforeTheWindowAndEndsWith255) {
    start();
    // Started directly rather than through launch, which would wait for a main window these faults
    // never show.
    app = std::make_unique<kt::Process>(x.get(), kt::fault_program_path(), std::vector<std::string>{GetParam().fault});
    auto box = x->wait_window("错误");
    ASSERT_TRUE(box.has_value()) << app->stderr_text();
    // The main window has never been shown: it is not on screen now, and
    // it was never mapped before the box either.
    EXPECT_TRUE(x->find_windows(kt::kTitle, true).empty());
    x->screenshot(std::string("fatal-") + GetParam().fault);
    EXPECT_TRUE(app->running()) << "the box must wait for OK";
    // The whole report is already on standard error while the box still waits for OK.
    EXPECT_EQ(app->stderr_text(), GetParam().report);

    x->key("Return");
    auto code = app->wait_exit(15s);
    ASSERT_TRUE(code.has_value()) << "still running after OK";
    EXPECT_EQ(*code, 255);
    std::string err = app->stderr_text();
    // A fatal start skips the release routine but still unloads the libraries.
    EXPECT_EQ(err.find("release routine ran"), std::string::npos) << err;
    EXPECT_NE(err.find("libraries unloaded"), std::string::npos) << err;
}

// Every report starts with this head, and its lines end in CRLF.
const std::string kHead = "运行时出错!\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Table, FrameFatal,
    ::testing::Values(FatalCase{"bad-template", kHead + "错误信息：载入窗口模板数据段出错!\r\n"},
                      FatalCase{"unknown-handler", kHead + "错误信息：载入窗口模板数据段出错!\r\n"},
                      FatalCase{"no-main-window", kHead + "错误信息：载入启动窗口失败\r\n"},
                      FatalCase{"bad-control", kHead + "错误信息：载入启动窗口失败\r\n"},
                      FatalCase{"fatal-in-create",
                                kHead + "错误代码：6\r\n\r\n错误信息：调用DLL命令后发现堆栈错误\r\n"},
                      FatalCase{"message-in-create", kHead + "错误代码：-7\r\n\r\n错误信息：自定义的错误\r\n"},
                      FatalCase{"alloc-in-create", kHead + "错误信息：分配 100 字节内存失败!\r\n"}),
    [](const auto& info) {
        // Test names may hold only letters, digits and underscores, so "bad-template" becomes
        // "bad_template".
        std::string n = info.param.fault;
        for (char& c : n)
            if (c == '-') c = '_';
        return n;
    });

TEST_F(Frame, HandlerThatDestroysTheWindowEndsAtOnceWithNothingShown) {
    start();
    app = std::make_unique<kt::Process>(x.get(), kt::fault_program_path(), std::vector<std::string>{"destroy-in-create"});
    bool ever_shown = false;
    auto code = std::optional<int>{};
    kt::wait_until(
        [&] {
            // Checked at every poll and kept once true, so a window mapped only briefly is still
            // caught.
            ever_shown = ever_shown || !x->find_windows(kt::kTitle, true).empty();
            return !app->running();
        },
        20s);
    // wait_until's result is ignored; a zero wait here reports whether the process has ended.
    code = app->wait_exit(0ms);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
    EXPECT_FALSE(ever_shown);
    EXPECT_NE(app->stderr_text().find("release routine ran"), std::string::npos);
}

TEST_F(Frame, CurrentDirectoryIsTheProgramDirectoryWhereverStarted) {
    kt::TempDir elsewhere;
    kt::WindowId w = launch(kt::program_path(), {"--ignored", "arguments"}, elsewhere.path());
    ASSERT_NE(w, 0u);
    // On Linux, the /proc/<pid>/cwd link names the working directory of the running process.
    std::string cwd = std::filesystem::read_symlink("/proc/" + std::to_string(app->pid()) + "/cwd").string();
    EXPECT_EQ(cwd, std::filesystem::path(kt::program_path()).parent_path().string());
}

TEST(FrameNoDisplay, ReportGoesToStandardErrorAndEndsWith255) {
    // No X session is started, and both display variables are emptied, so the program has no
    // display to open.
    kt::Process p(nullptr, kt::program_path(), {}, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
    auto code = p.wait_exit(20s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 255);
    std::string err = p.stderr_text();
    EXPECT_NE(err.find("运行时出错!\r\n\r\n错误信息：载入启动窗口失败\r\n"), std::string::npos) << err;
}

// Without a home the engine library has nowhere to go: that case ends in
// the library report (skin tests).
TEST_F(Frame, UnwritableTemporaryDirectoryDoesNotStopStartUp) {
    // Nothing can be created under /proc, so the temporary directory is unusable.
    kt::WindowId w = launch(kt::program_path(), {}, {}, {{"TMPDIR", "/proc/nonexistent"}});
    ASSERT_NE(w, 0u);
    EXPECT_TRUE(x->viewable(w));
    EXPECT_TRUE(app->running());
}

}  // namespace
