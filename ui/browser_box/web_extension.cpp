// A module the engine loads into each of its page processes: after a page
// has loaded and drawn, the font file pages its text read are given back,
// as the program's own process does after start-up (platform/font_pages.h
// says why there are so many). The welcome page alone leaves 2.9 MiB of its
// Chinese face resident otherwise. It does nothing else and never touches
// a page.
#include <webkit2/webkit-web-extension.h>

#include "platform/font_pages.h"

namespace {

// A page draws within a few frames of its document loading; this leaves
// room for the first draws and the images that load with it.
constexpr guint kAfterLoadMs = 500;

guint g_give_back = 0;

void on_document_loaded(WebKitWebPage*, gpointer) {
    if (g_give_back) g_source_remove(g_give_back);
    g_give_back = g_timeout_add_full(
        G_PRIORITY_LOW, kAfterLoadMs,
        +[](gpointer) -> gboolean {
            g_give_back = 0;
            kada::platform::release_font_file_pages();
            return G_SOURCE_REMOVE;
        },
        nullptr, nullptr);
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "document-loaded", G_CALLBACK(on_document_loaded), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
