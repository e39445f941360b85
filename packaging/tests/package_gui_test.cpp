// The installed system, as far as a test can have it: the program and the
// play service from their unpacked packages, the service started on the
// program's first connection by its socket, nothing mocked.
#include <algorithm>
#include <fstream>
#include <string>

#include "gui/fixture.h"

namespace {

using namespace std::chrono_literals;

class FromThePackages : public ProgramTest {
public:
    void SetUp() override {
        x = std::make_unique<kt::XSession>();
        const std::string root = KT_PACKAGE_ROOT;
        log_ = root + "/gui-requests.log";
        std::remove(log_.c_str());
        activator_ = std::make_unique<kt::Process>(
            nullptr, "systemd-socket-activate",
            std::vector<std::string>{"-l", "127.0.0.1:" + std::to_string(kt::play_service_port()), "sh",
                                     KT_RELAUNCH_SCRIPT, root + "/gui-relaunch.record",
                                     root + "/root-kada-vod-service/usr/bin/kada-vod-service", "--log", log_});
        ASSERT_TRUE(kt::wait_until([&] { return activator_->stderr_text().find("Listening on") != std::string::npos; }))
            << activator_->stderr_text();
    }
    void TearDown() override {
        app.reset();
        if (activator_) activator_->kill_all();
    }

    std::string requests() { return kt::read_file(log_); }

    std::string log_;
    std::unique_ptr<kt::Process> activator_;
};

TEST_F(FromThePackages, TheProgramShowsTheWelcomePageOfTheSocketActivatedService) {
    EXPECT_EQ(activator_->stdout_text().find("listening on"), std::string::npos)
        << "the service ran before anyone connected";
    kt::WindowId w = launch(std::string(KT_PACKAGE_ROOT) + "/root-kada-vod/usr/bin/kada-vod");
    ASSERT_NE(w, 0u);
    ASSERT_TRUE(kt::wait_until([&] { return requests().find("GET /img/1.html HTTP/1.1") != std::string::npos; }, 20s))
        << "no welcome page request reached the service; service:\n"
        << activator_->stderr_text() << "\nprogram:\n" << app->stderr_text();
    EXPECT_NE(activator_->stdout_text().find("listening on http://127.0.0.1:" +
                                             std::to_string(kt::play_service_port())),
              std::string::npos);
    // The welcome page's own background fills most of the page area; an
    // error page or a blank view would not have it.
    auto [ox, oy] = at(w, 0, 0);
    auto welcome_shown = [&] {
        auto px = x->pixels({ox + 18, oy + 40, 854, 488});
        return std::count(px.begin(), px.end(), 0xF4F5F7u) > static_cast<long>(px.size() / 3);
    };
    EXPECT_TRUE(kt::wait_until(welcome_shown, 20s)) << x->screenshot("package-welcome-missing");
    x->screenshot("package-welcome");
    EXPECT_TRUE(app->running());
}

}  // namespace
