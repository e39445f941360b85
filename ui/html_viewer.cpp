// The web browser box: a WebKit view that keeps its address and navigates
// every time it is set.
#include <webkit2/webkit2.h>

#include <cstdlib>

#include "platform/gl_probe.h"
#include "platform/trace.h"
#include "ui/control_style.h"
#include "ui/controls.h"
#include "ui/renderer_choice.h"

namespace kada {

namespace {

WebKitWebContext* shared_context() {
    static WebKitWebContext* ctx = [] {
        WebKitWebContext* c = webkit_web_context_get_default();
        // One page at a time: the smallest caches serve it best.
        webkit_web_context_set_cache_model(c, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
        return c;
    }();
    return ctx;
}

// ---- renderer choice: accelerated compositing only on a real GPU ----------
// Decided once, before the first page; WEBKIT_DISABLE_COMPOSITING_MODE and
// WEBKIT_FORCE_COMPOSITING_MODE still decide where the user sets them.
void apply_renderer_choice(WebKitSettings* settings) {
    static const Acceleration choice = [] {
        platform::TraceTimer timer("renderer");
        RendererFacts facts;
        if (const char* v = std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE")) facts.disable_compositing_env = v;
        if (const char* v = std::getenv("WEBKIT_FORCE_COMPOSITING_MODE")) facts.force_compositing_env = v;
        std::optional<std::string> driver = platform::gpu_kernel_driver(), name;
        if (driver) facts.gpu_driver = *driver;
        if (renderer_name_needed(facts) && (name = platform::gl_renderer_name())) facts.gl_renderer = *name;
        return choose_acceleration(facts);
    }();
    if (choice == Acceleration::Never)
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}
// ---------------------------------------------------------------------------

bool is_network_uri(const char* uri) {
    if (!uri) return false;
    g_autofree char* scheme = g_uri_parse_scheme(uri);
    if (!scheme) return false;
    return g_ascii_strcasecmp(scheme, "http") == 0 || g_ascii_strcasecmp(scheme, "https") == 0 ||
           g_ascii_strcasecmp(scheme, "ftp") == 0;
}

}  // namespace

double text_zoom_for_level(int level) {
    static constexpr double kZoom[] = {0.7, 0.85, 1.0, 1.15, 1.3};
    if (level < 0) level = 0;
    if (level > 4) level = 4;
    return kZoom[level];
}

HtmlViewer::HtmlViewer(ControlTemplate t) : Control(std::move(t)) {
    // Play pages start their video by themselves, sound included, as the
    // user asked for it with the click.
    WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
    GtkWidget* view;
    {
        platform::TraceTimer timer("webview");
        view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shared_context(), "website-policies", policies,
                                       nullptr));
    }
    g_object_unref(policies);
    if (!view) return;
    widget_ = view;
    WebKitWebView* wv = WEBKIT_WEB_VIEW(view);
    if (auto bg = tpl_.colour("background")) {
        GdkRGBA c = to_rgba(*bg);
        webkit_web_view_set_background_color(wv, &c);
    }
    WebKitSettings* settings = webkit_web_view_get_settings(wv);
    webkit_settings_set_zoom_text_only(settings, TRUE);
    apply_renderer_choice(settings);

    // Dialogs of the engine are suppressed only in silent mode.
    g_signal_connect(view, "script-dialog", G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog*, gpointer self) -> gboolean {
                         return static_cast<HtmlViewer*>(self)->silent_ ? TRUE : FALSE;
                     }),
                     this);
    // Offline: nothing is fetched from the network.
    g_signal_connect(view, "decide-policy", G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer self) -> gboolean {
                         if (!static_cast<HtmlViewer*>(self)->offline_) return FALSE;
                         if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
                         auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(d);
                         WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
                         WebKitURIRequest* req = webkit_navigation_action_get_request(action);
                         if (!is_network_uri(webkit_uri_request_get_uri(req))) return FALSE;
                         webkit_policy_decision_ignore(d);
                         return TRUE;
                     }),
                     this);
    // A page that asks for a new window gets one: the user's own browser,
    // outside the main window.
    g_signal_connect(view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction* action, gpointer) -> GtkWidget* {
                         WebKitURIRequest* req = webkit_navigation_action_get_request(action);
                         const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
                         if (uri && *uri) g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
                         return nullptr;
                     }),
                     nullptr);

    set_offline(tpl_.flag("offline", false));
    set_silent(tpl_.flag("silent", false));
    set_text_size(tpl_.integer("text_size", 2));
    std::string start = tpl_.text("address");
    if (!start.empty()) {
        platform::TraceTimer timer("first-load");
        set_address(start);
    }
}

void HtmlViewer::set_text_size(int level) {
    text_size_ = level < 0 ? 0 : level > 4 ? 4 : level;
    webkit_web_view_set_zoom_level(WEBKIT_WEB_VIEW(widget_), text_zoom_for_level(text_size_));
}

void HtmlViewer::set_address(std::string_view address) {
    address_.assign(address.data(), address.size());
    // GTK hands out UTF-8 only; anything else is made valid rather than
    // refused, so the engine always gets a navigation.
    if (g_utf8_validate(address_.data(), static_cast<gssize>(address_.size()), nullptr) &&
        address_.find('\0') == std::string::npos) {
        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(widget_), address_.c_str());
    } else {
        g_autofree char* valid = g_utf8_make_valid(address_.data(), static_cast<gssize>(address_.size()));
        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(widget_), valid);
    }
}

}  // namespace kada
