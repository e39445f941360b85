// The web browser box: a WebKit view that keeps its address and navigates
// every time it is set.
#include <webkit2/webkit2.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kada_config.h"
#include "platform/paths.h"
#include "platform/port_owner.h"
#include "platform/trace.h"
#include "platform/web_sandbox.h"
#include "ui/control_style.h"
#include "ui/controls.h"
#include "ui/browser_box/held_port.h"
#include "ui/browser_box/long_address.h"
#include "ui/browser_box/play_host_failure.h"
#include "ui/browser_box/web_policy.h"
#include "ui/browser_box/web_renderer.h"

namespace kada {

namespace {

// Kept between runs: cookies, so that a login to the play service survives
// a restart; HSTS, so that a site that asked for https keeps getting it;
// the HTTP disk cache. Not kept: what pages store for themselves (local
// storage, IndexedDB, WebSQL, service workers, the media keys' salt,
// tracking statistics: everything under the engine's data folder, which is
// a folder of its own; and the Cache API's storage, the one such store in
// the cache folder). They are removed at every start before the engine
// runs, so no page reads what an earlier run left and no engine process
// has them open. Removing a folder takes microseconds; asking the engine to
// clear them would start its network process and wait for it, 100 to
// 700 ms before the first page could load.
void remove_pages_data(const std::string& pages_dir, const std::string& cache_dir) {
    std::error_code ec;
    // remove_all removes a symbolic link itself, never what it points to.
    for (const std::string& d : {pages_dir, cache_dir + "/CacheStorage"}) {
        std::filesystem::remove_all(d, ec);
        if (ec) g_printerr("kada-vod: could not remove %s: %s\n", d.c_str(), ec.message().c_str());
    }
}

// The module the engine loads into its page processes (web_extension.cpp):
// beside the program in the build folder, under lib/ where the package puts
// it. Without it pages run as before, only keeping their font pages.
std::string web_extension_folder() {
    const std::string dir = platform::program_directory();
    for (const std::string& candidate : {dir + "/web-extension", dir + "/../lib/kada-vod/web-extension"}) {
        std::error_code ec;
        std::filesystem::path folder = std::filesystem::canonical(candidate, ec);
        if (!ec && std::filesystem::is_regular_file(folder / "libkada-web-extension.so", ec)) return folder.string();
    }
    return {};
}

WebKitWebContext* shared_context() {
    static WebKitWebContext* ctx = [] {
        // HLS (.m3u8) plays only when asked for: the engine leaves it off by
        // default, and then reports "Missing decoder: application/x-hls"
        // even with GStreamer's hlsdemux (gstreamer1.0-plugins-bad)
        // installed. The web processes are started with our environment;
        // a value the user set is kept.
        g_setenv("WEBKIT_GST_ENABLE_HLS_SUPPORT", "1", FALSE);
        // Our folders in the XDG data and cache folders; the engine keeps
        // what pages store in "pages", removed at every start.
        g_autofree char* data_dir = g_build_filename(g_get_user_data_dir(), "kada-vod", nullptr);
        g_autofree char* pages_dir = g_build_filename(data_dir, "pages", nullptr);
        g_autofree char* cache_dir = g_build_filename(g_get_user_cache_dir(), "kada-vod", nullptr);
        {
            platform::TraceTimer t("clear");
            remove_pages_data(pages_dir, cache_dir);
        }
        g_mkdir_with_parents(data_dir, 0700);
        WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", pages_dir,
                                                                         "base-cache-directory", cache_dir, nullptr);
        WebKitWebContext* c = webkit_web_context_new_with_website_data_manager(data);
        // One page at a time: the smallest caches serve it best.
        webkit_web_context_set_cache_model(c, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
        if (std::string folder = web_extension_folder(); !folder.empty())
            webkit_web_context_set_web_extensions_directory(c, folder.c_str());

        // The engine's own sandbox around the processes that run pages, where
        // the machine lets it start; elsewhere pages still run, and the
        // reason is logged at info level (G_MESSAGES_DEBUG=kada-vod shows
        // it): standard error stays for the errors the program reports.
        {
            platform::TraceTimer t("sandbox");
            platform::SandboxProbe probe = platform::probe_web_sandbox();
            if (probe.usable) {
                webkit_web_context_set_sandbox_enabled(c, TRUE);
            } else {
                g_log("kada-vod", G_LOG_LEVEL_INFO, "web pages run without the engine's sandbox: %s",
                      probe.why_not.c_str());
            }
        }

        WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(data);
        g_autofree char* cookie_file = g_build_filename(data_dir, "cookies.sqlite", nullptr);
        webkit_cookie_manager_set_persistent_storage(cookies, cookie_file, WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
        webkit_cookie_manager_set_accept_policy(cookies, WEBKIT_COOKIE_POLICY_ACCEPT_NO_THIRD_PARTY);
        g_object_unref(data);  // the context holds it

        // Downloads are refused, whoever starts them (see README.md): the
        // program has no place of its own for files, pages come from
        // wherever the play page leads, and a save dialog would let such a
        // page pick the name and coax one click out of the user. A page's
        // response that the box cannot show is refused before it gets here;
        // this catches the rest (a download attribute, a blob).
        g_signal_connect(c, "download-started", G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* d, gpointer) {
                             webkit_download_cancel(d);
                         }),
                         nullptr);
        return c;
    }();
    return ctx;
}

bool is_network_uri(const char* uri) {
    if (!uri) return false;
    g_autofree char* scheme = g_uri_parse_scheme(uri);
    if (!scheme) return false;
    return g_ascii_strcasecmp(scheme, "http") == 0 || g_ascii_strcasecmp(scheme, "https") == 0 ||
           g_ascii_strcasecmp(scheme, "ftp") == 0;
}

const char* request_uri(WebKitNavigationAction* action) {
    WebKitURIRequest* req = action ? webkit_navigation_action_get_request(action) : nullptr;
    const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
    return uri ? uri : "";
}

// The view's count of the user's presses, kept on the widget itself.
GestureWindows& gesture_windows(WebKitWebView* view) {
    auto* g = static_cast<GestureWindows*>(g_object_get_data(G_OBJECT(view), "kada-gesture-windows"));
    if (!g) {
        g = new GestureWindows;
        g_object_set_data_full(G_OBJECT(view), "kada-gesture-windows", g,
                               +[](gpointer p) { delete static_cast<GestureWindows*>(p); });
    }
    return *g;
}

// A page asked for a new window: a web page the user clicked for opens in
// the user's own browser, outside the main window, once a click; nothing
// else starts.
void open_new_window(WebKitWebView* view, WebKitNavigationAction* action) {
    const char* uri = request_uri(action);
    WebRequest r{uri, WebTarget::kNewWindow, webkit_navigation_action_is_user_gesture(action) != FALSE};
    if (decide_web_request(r) == WebAction::kHandToBrowser && gesture_windows(view).take())
        g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
}

gboolean decide_policy(WebKitWebView* view, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer self) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* rd = WEBKIT_RESPONSE_POLICY_DECISION(d);
        WebKitURIResponse* response = webkit_response_policy_decision_get_response(rd);
        SoupMessageHeaders* headers = response ? webkit_uri_response_get_http_headers(response) : nullptr;
        const char* disposition = headers ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
        if (response_shown_in_view(webkit_response_policy_decision_is_mime_type_supported(rd) != FALSE,
                                   disposition ? disposition : ""))
            return FALSE;
        webkit_policy_decision_ignore(d);
        return TRUE;
    }
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(d);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // Handled here rather than let through to "create", which then
        // does not run for it.
        open_new_window(view, action);
        webkit_policy_decision_ignore(d);
        return TRUE;
    }
    const char* uri = request_uri(action);
    bool refuse = decide_web_request({uri, WebTarget::kInView, false}) == WebAction::kRefuse;
    // Offline: nothing is fetched from the network.
    if (static_cast<HtmlViewer*>(self)->offline() && is_network_uri(uri)) refuse = true;
    if (!refuse) return FALSE;
    webkit_policy_decision_ignore(d);
    return TRUE;
}

MenuEntry menu_entry(WebKitContextMenuItem* item) {
    if (webkit_context_menu_item_is_separator(item)) return MenuEntry::kSeparator;
    switch (webkit_context_menu_item_get_stock_action(item)) {
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK:
        return MenuEntry::kDownload;
    default:
        return MenuEntry::kOther;
    }
}

// The engine's context menu offers to download a link, an image or a video;
// the box refuses every download, so those items would do nothing at all.
gboolean trim_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
    std::vector<WebKitContextMenuItem*> items;
    std::vector<MenuEntry> entries;
    for (GList* i = webkit_context_menu_get_items(menu); i; i = i->next) {
        items.push_back(static_cast<WebKitContextMenuItem*>(i->data));
        entries.push_back(menu_entry(items.back()));
    }
    std::vector<bool> kept = kept_menu_entries(entries);
    for (std::size_t i = 0; i < items.size(); ++i)
        if (!kept[i]) webkit_context_menu_remove(menu, items[i]);
    // Nothing left: no empty menu either.
    return webkit_context_menu_get_n_items(menu) == 0;
}

// The play service's own page did not load: our page says what to do, in
// place of the engine's one English line. A newer load that cut this one
// short, and a load the policy refused, are no failure of the service.
// Pages the user opened from there keep the engine's own error pages.
gboolean show_play_host_failure(WebKitWebView* view, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer) {
    if (!failing_uri || !is_play_host_uri(failing_uri, config::kPlayHost)) return FALSE;
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
        g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD))
        return FALSE;
    const std::string page = play_host_failure_page(config::kPlayHost, error ? error->message : "");
    // Shown for the failed address, so that the next press of the play
    // button loads that address again rather than being taken as no change.
    webkit_web_view_load_alternate_html(view, page.c_str(), failing_uri, nullptr);
    return TRUE;
}

// Any local account may bind a free loopback port first; a page from a port
// another account holds is that account's, made to look like the service's.
// Then the box shows a page of its own and asks that port for nothing.
bool shown_held_port_page(WebKitWebView* view, const std::string& address) {
    platform::TraceTimer timer("port-owner");
    auto where = http_host_port(address);
    if (!where) return false;
    auto holder = platform::loopback_port_held_by_another(where->host, where->port);
    if (!holder) return false;
    webkit_web_view_load_html(view, held_port_page(*where, *holder).c_str(), "about:blank");
    return true;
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
    // A page's own data: address stays in a frame; the web policy relies on it.
    webkit_settings_set_allow_top_navigation_to_data_urls(settings, FALSE);
    apply_web_renderer(settings);

    // Dialogs of the engine are suppressed only in silent mode.
    g_signal_connect(view, "script-dialog", G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog*, gpointer self) -> gboolean {
                         return static_cast<HtmlViewer*>(self)->silent_ ? TRUE : FALSE;
                     }),
                     this);
    // What pages may load, open and show: ui/browser_box/web_policy.h.
    g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), this);
    g_signal_connect(view, "context-menu", G_CALLBACK(trim_context_menu), nullptr);
    g_signal_connect(view, "load-failed", G_CALLBACK(show_play_host_failure), nullptr);
    // window.open and whatever else asks for a window without a policy
    // decision first; no window is ever made.
    g_signal_connect(view, "create", G_CALLBACK(+[](WebKitWebView* v, WebKitNavigationAction* action, gpointer) -> GtkWidget* {
                         open_new_window(v, action);
                         return nullptr;
                     }),
                     nullptr);
    // Each press starts a new gesture; seen before the engine gets it.
    for (const char* signal : {"button-press-event", "key-press-event"})
        g_signal_connect(view, signal, G_CALLBACK(+[](WebKitWebView* v, GdkEvent*, gpointer) -> gboolean {
                             gesture_windows(v).user_input();
                             return FALSE;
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

void HtmlViewer::set_address(std::string_view address) { set_address(std::string(address)); }

void HtmlViewer::set_address(std::string&& address) {
    // Every address after the start page may play video: composited from
    // before it starts loading (see ui/browser_box/renderer_choice.h;
    // switched while a page loads, its video was seen to stop).
    if (!address_.empty()) web_renderer_page_after_start(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(widget_)));
    // Taken over, not copied: a link may be tens of megabytes.
    address_ = std::move(address);
    if (address_.size() > kLongestAddress) {
        webkit_web_view_load_html(WEBKIT_WEB_VIEW(widget_), long_address_page(address_.size()).c_str(), "about:blank");
        return;
    }
    if (shown_held_port_page(WEBKIT_WEB_VIEW(widget_), address_)) return;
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
