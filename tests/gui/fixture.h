// A fresh X session, a recording play service and the program under test.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>

#include "harness/harness.h"

namespace kt {
// The whole answer, head and body, to a GET of `target` on the play port
// over loopback; `headers` are further header lines, each ending in CRLF.
inline std::string fetch_from_play_port(const std::string& target, const std::string& headers = {}) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(play_service_port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string out;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(play_service_port()) +
                          "\r\n" + headers + "Connection: close\r\n\r\n";
        send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        char buf[65536];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    return out;
}
}  // namespace kt

class ProgramTest : public ::testing::Test {
public:
    void start(int width = 1024, int height = 768, kt::Manager manager = kt::Manager::Openbox) {
        x = std::make_unique<kt::XSession>(width, height, manager);
        server = std::make_unique<kt::RecordingServer>(kt::play_service_port());
        server->route("/play.php", "<!doctype html><html><body style='margin:0'>play</body></html>");
    }

    // Starts the program and waits for its main window.
    kt::WindowId launch(const std::string& exe = kt::program_path(), const std::vector<std::string>& args = {},
                  const std::string& cwd = {}, const std::map<std::string, std::string>& env = {}) {
        if (!x) start();
        app = std::make_unique<kt::Process>(x.get(), exe, args, env, cwd);
        // Far past what a start takes even on a loaded machine (a second or
        // two when quiet): each wait below is for the thing itself, and says
        // which never came.
        constexpr auto kLaunchDeadline = std::chrono::seconds(60);
        auto w = x->wait_window(kt::kTitle, kLaunchDeadline);
        if (!w) {
            ADD_FAILURE() << "no main window; stderr:\n" << app->stderr_text();
            return 0;
        }
        // Let the manager finish framing and focusing it, and the program
        // draw it: a test's first key or click must reach the window, and a
        // test's first look at the screen must find it painted. Without a
        // manager nothing frames or focuses it.
        if (x->manager() != kt::Manager::Bare) {
            if (!kt::wait_until([&] { return x->frame_extents(*w).has_value(); }, kLaunchDeadline))
                ADD_FAILURE() << "the window manager never framed the main window";
            if (!kt::wait_until([&] { return x->has_focus(*w); }, kLaunchDeadline))
                ADD_FAILURE() << "the window manager never focused the main window " << x->screenshot("never-focused");
        }
        if (!kt::wait_until([&] { return drawn(*w); }, kLaunchDeadline))
            ADD_FAILURE() << "the main window was never drawn " << x->screenshot("never-drawn");
        return *w;
    }

    // Whether the window shows a frame: the label 视频播放地址 stands on the
    // face in a colour of its own (the part of it on the screen).
    bool drawn(kt::WindowId w) {
        kt::Rect c = x->client_rect(w);
        int x0 = std::max(c.x + 40, 0), y0 = std::max(c.y + 8, 0);
        kt::Rect screen = x->screen();
        int x1 = std::min(c.x + 144, screen.width), y1 = std::min(c.y + 32, screen.height);
        if (x1 <= x0 || y1 <= y0) return true;  // off the screen: nothing to see
        auto px = x->pixels({x0, y0, x1 - x0, y1 - y0});
        return std::any_of(px.begin(), px.end(), [&](std::uint32_t p) { return p != px.front(); });
    }

    // A point of the main window's client area on the screen.
    std::pair<int, int> at(kt::WindowId w, int cx, int cy) {
        kt::Rect r = x->client_rect(w);
        return {r.x + cx, r.y + cy};
    }

    void click_client(kt::WindowId w, int cx, int cy) {
        auto [sx, sy] = at(w, cx, cy);
        x->click(sx, sy);
    }

    // Pastes into whatever has the focus, and waits until the program has
    // the whole text, so that a click right after finds it there.
    void paste(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        x->paste(text);
        EXPECT_TRUE(x->wait_paste_taken(timeout)) << "the pasted text was never taken";
    }

    // The play button's middle.
    void press_play(kt::WindowId w) { click_client(w, 654 + 76, 3 + 16); }

    std::unique_ptr<kt::XSession> x;
    std::unique_ptr<kt::RecordingServer> server;
    std::unique_ptr<kt::Process> app;
};

#ifdef KT_SERVICE_PROGRAM
// The real bundled play service on the play port, in place of the recorder.
class WithPlayService : public ProgramTest {
public:
    void SetUp() override {
        x = std::make_unique<kt::XSession>();
        service = std::make_unique<kt::Process>(
            nullptr, KT_SERVICE_PROGRAM,
            std::vector<std::string>{"--listen", "127.0.0.1:" + std::to_string(kt::play_service_port()), "--log",
                                     log.file("requests.log")});
        ASSERT_TRUE(kt::wait_until([&] { return service->stdout_text().find("listening on") != std::string::npos; }))
            << service->stderr_text();
    }
    kt::TempDir log;
    std::unique_ptr<kt::Process> service;
};
#endif
