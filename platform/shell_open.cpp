// GIO stands in for the shell's "open" and for the registry's web page
// class; GLib's spawn for starting a command line.
#include "platform/shell_open.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

namespace kada::platform {

bool open_with_default_handler(const std::string& target) {
    // A text without a scheme (a bare host name) finds no handler here and
    // fails, which sends the caller on to the web page application.
    GError* error = nullptr;
    gboolean ok = g_app_info_launch_default_for_uri(target.c_str(), nullptr, &error);
    if (error) g_error_free(error);
    return ok;
}

std::optional<DesktopCommand> default_html_command() {
    GAppInfo* app = g_app_info_get_default_for_type("text/html", FALSE);
    if (!app) return std::nullopt;
    std::optional<DesktopCommand> out;
    if (G_IS_DESKTOP_APP_INFO(app)) {
        GDesktopAppInfo* d = G_DESKTOP_APP_INFO(app);
        auto key = [d](const char* name) {
            char* v = g_desktop_app_info_get_string(d, name);
            std::string s = v ? v : "";
            g_free(v);
            return s;
        };
        const char* file = g_desktop_app_info_get_filename(d);
        const char* name = g_app_info_get_name(app);
        out = DesktopCommand{key("Exec"), key("Icon"), name ? name : "", file ? file : ""};
    }
    g_object_unref(app);
    return out;
}

bool spawn_command(const std::vector<std::string>& argv) {
    if (argv.empty()) return false;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Without DO_NOT_REAP_CHILD GLib starts the program through an
    // intermediate child and waits only for that: the program itself runs on
    // unwaited, and a failed exec still comes back as an error.
    GError* error = nullptr;
    gboolean ok = g_spawn_async(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &error);
    if (error) g_error_free(error);
    return ok;
}

}  // namespace kada::platform
