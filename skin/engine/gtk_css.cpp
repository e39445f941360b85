// Loading a style sheet into a GTK style provider, refused on the parser's
// first complaint.
#include "skin/engine/gtk_css.h"

namespace kada::skin {

namespace {

struct Complaint {
    bool seen = false;
    std::string why;
    unsigned line = 0;
};

void on_parsing_error(GtkCssProvider*, GtkCssSection* section, GError* error, gpointer data) {
    auto* c = static_cast<Complaint*>(data);
    if (c->seen) return;
    c->seen = true;
    c->why = error && error->message ? error->message : "the style sheet does not parse";
    c->line = section ? gtk_css_section_get_start_line(section) : 0;
}

}  // namespace

CssParse load_css(const std::string& css) {
    CssParse r;
    GtkCssProvider* provider = gtk_css_provider_new();
    Complaint complaint;
    // The handler is ours and this library may be unloaded while the
    // provider lives on: it is disconnected before the provider leaves here.
    gulong id = g_signal_connect(provider, "parsing-error", G_CALLBACK(on_parsing_error), &complaint);
    GError* error = nullptr;
    gboolean ok = gtk_css_provider_load_from_data(provider, css.data(), static_cast<gssize>(css.size()), &error);
    g_signal_handler_disconnect(provider, id);
    if (!ok || error || complaint.seen) {
        r.why = complaint.seen ? complaint.why : error ? error->message : "the style sheet does not parse";
        r.line = complaint.line;
        if (error) g_error_free(error);
        g_object_unref(provider);
        return r;
    }
    r.provider = provider;
    return r;
}

}  // namespace kada::skin
