// The main window's handlers: the start-up skin and welcome balloon, and the
// play button.
#include "ui/window/handlers.h"

#include "platform/trace.h"
#include "ui/window/balloon_command.h"
#include "ui/window/texts.h"

namespace kada {

namespace {

// 气球提示框1 of the main window.
constexpr std::uint32_t kWelcomeBalloonBox = 0x16010025;

}  // namespace

void request_playback(Window& w) {
    auto* box = w.control_as<EditBox>("编辑框1");
    auto* viewer = w.control_as<HtmlViewer>("超文本浏览框1");
    if (!box || !viewer) return;
    viewer->set_address(play_page_address(box->text()));
}

HandlerTable main_window_handlers(MainWindowServices services) {
    HandlerTable h;
    // Runs while the window is still hidden: the skin first, so the window
    // never shows unskinned, then the welcome balloon.
    h["_启动窗口_创建完毕"] = [services] {
        platform::TraceTimer timer("created");
        if (services.skins) skin::load_startup_skin(*services.skins);
        // The skin comes first (above), so the balloon is drawn over the
        // skinned desktop; the result is of no interest to the program.
        Window* w = services.main_window ? services.main_window() : nullptr;
        (void)pop_up_balloon(w, kMainWindowNumber, kWelcomeBalloonBox, 250, 140, kWelcomeText, -1);
    };
    h["_按钮1_被单击"] = [main_window = services.main_window] {
        if (Window* w = main_window ? main_window() : nullptr) request_playback(*w);
    };
    return h;
}

}  // namespace kada
