// What the real program runs with: its template and handlers, the skin
// engine's deployment and binding, the work done before the toolkit starts.
#include "app/program.h"

#include "app/report.h"
#include "payloads/payloads.h"
#include "platform/web_sandbox.h"
#include "skin/deploy.h"
#include "ui/window/handlers.h"
#include "ui/window/texts.h"
#include "ui/browser_box/web_renderer.h"

namespace kada {

namespace {

[[noreturn]] void report_missing_export(std::string_view library, std::string_view export_name) {
    fatal_error(missing_export_message(library, export_name));
}

}  // namespace

Skinning::Skinning() : engine(report_missing_export), loader(engine, payloads::skin) {}

void set_up_program(Program& program, Skinning& skinning) {
    program.template_data = kWindowTemplateData;
    program.main_window = kMainWindowNumber;
    program.handlers = main_window_handlers({[] { return loaded_window(kMainWindowNumber); }, &skinning.loader});
    program.release_routine = [] {};
    program.before_toolkit = [] {
        prepare_web_renderer();
        platform::start_web_sandbox_probe();
    };
    program.after_toolkit = web_renderer_toolkit_started;
    program.startup_routine = [] { return skin::deploy_engine_library(payloads::engine_library()); };
    program.unload_libraries = [&skinning] { skinning.engine.unload(); };
}

}  // namespace kada
