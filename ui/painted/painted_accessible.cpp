// The accessible side of the painted controls: role, name, link target
// and the opening action.
#include "ui/painted/painted_accessible.h"

#include <gtk/gtk-a11y.h>

namespace kada {

namespace {

// Widget data keys: one holds the control's `PaintedAccess` (set by `painted_area_new`, cleared by
// `painted_area_detach`), the other the widget's accessible once one exists.
constexpr const char* kAccessKey = "kada-painted-access";
constexpr const char* kAccessibleKey = "kada-painted-accessible";

// Goes from the accessible to its widget to the control. It gives null once the widget is gone or
// detached, and every caller then falls back.
PaintedAccess* access_of(AtkObject* o) {
    GtkWidget* w = gtk_accessible_get_widget(GTK_ACCESSIBLE(o));
    return w ? static_cast<PaintedAccess*>(g_object_get_data(G_OBJECT(w), kAccessKey)) : nullptr;
}

// --- labels ----------------------------------------------------------------

struct KadaLabelAccessible {
    GtkWidgetAccessible parent;
};
struct KadaLabelAccessibleClass {
    GtkWidgetAccessibleClass parent_class;
};

G_DEFINE_TYPE(KadaLabelAccessible, kada_label_accessible, GTK_TYPE_WIDGET_ACCESSIBLE)

void kada_label_accessible_init(KadaLabelAccessible*) {}

// For a widget accessible, `data` is the widget. Storing the accessible on it lets
// `painted_area_visited_changed` find it without creating one.
void label_initialize(AtkObject* o, gpointer data) {
    ATK_OBJECT_CLASS(kada_label_accessible_parent_class)->initialize(o, data);
    o->role = ATK_ROLE_LABEL;
    // A link remembers its accessible so that it can report a change of its
    // visited state only when someone is looking.
    g_object_set_data(G_OBJECT(data), kAccessibleKey, o);
}

// The name set from outside (atk_object_set_name) wins; otherwise the
// control's text, kept on the object so that the pointer stays valid.
const gchar* label_get_name(AtkObject* o) {
    if (const gchar* set = ATK_OBJECT_CLASS(kada_label_accessible_parent_class)->get_name(o)) return set;
    PaintedAccess* a = access_of(o);
    if (!a) return nullptr;
    // The copy is kept on the accessible so the returned pointer outlives this call. Each call
    // replaces it, and `g_free` frees the old one.
    g_object_set_data_full(G_OBJECT(o), "kada-name", g_strdup(a->access_name().c_str()), g_free);
    return static_cast<const gchar*>(g_object_get_data(G_OBJECT(o), "kada-name"));
}

void kada_label_accessible_class_init(KadaLabelAccessibleClass* klass) {
    AtkObjectClass* ac = ATK_OBJECT_CLASS(klass);
    ac->initialize = label_initialize;
    ac->get_name = label_get_name;
}

// --- links -----------------------------------------------------------------

// The hyperlink object a link hands out: its one anchor is the link itself.
struct KadaLinkHyperlink {
    AtkHyperlink parent;
    // Cleared by GObject when the link's accessible is finalized, so a hyperlink that outlives it
    // reports nothing.
    AtkObject* owner;  // weak
};
struct KadaLinkHyperlinkClass {
    AtkHyperlinkClass parent_class;
};

G_DEFINE_TYPE(KadaLinkHyperlink, kada_link_hyperlink, ATK_TYPE_HYPERLINK)

void kada_link_hyperlink_init(KadaLinkHyperlink* self) { self->owner = nullptr; }

void hyperlink_finalize(GObject* o) {
    auto* self = reinterpret_cast<KadaLinkHyperlink*>(o);
    // Without this, the owner's finalization would write into this freed object.
    if (self->owner) g_object_remove_weak_pointer(G_OBJECT(self->owner), reinterpret_cast<gpointer*>(&self->owner));
    G_OBJECT_CLASS(kada_link_hyperlink_parent_class)->finalize(o);
}

// Only anchor 0 has a target. The caller owns the returned copy.
gchar* hyperlink_get_uri(AtkHyperlink* l, gint i) {
    auto* self = reinterpret_cast<KadaLinkHyperlink*>(l);
    PaintedAccess* a = self->owner && i == 0 ? access_of(self->owner) : nullptr;
    return a ? g_strdup(a->access_uri().c_str()) : nullptr;
}

AtkObject* hyperlink_get_object(AtkHyperlink* l, gint i) {
    auto* self = reinterpret_cast<KadaLinkHyperlink*>(l);
    return i == 0 ? self->owner : nullptr;
}

gint hyperlink_n_anchors(AtkHyperlink*) { return 1; }

// Valid only while the owner exists and its widget still has a control attached.
gboolean hyperlink_is_valid(AtkHyperlink* l) {
    auto* self = reinterpret_cast<KadaLinkHyperlink*>(l);
    return self->owner && access_of(self->owner);
}

gint hyperlink_start(AtkHyperlink*) { return 0; }
// The anchor spans the whole name, counted in characters rather than bytes.
gint hyperlink_end(AtkHyperlink* l) {
    auto* self = reinterpret_cast<KadaLinkHyperlink*>(l);
    PaintedAccess* a = self->owner ? access_of(self->owner) : nullptr;
    return a ? static_cast<gint>(g_utf8_strlen(a->access_name().c_str(), -1)) : 0;
}

void kada_link_hyperlink_class_init(KadaLinkHyperlinkClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = hyperlink_finalize;
    AtkHyperlinkClass* hc = ATK_HYPERLINK_CLASS(klass);
    hc->get_uri = hyperlink_get_uri;
    hc->get_object = hyperlink_get_object;
    hc->get_n_anchors = hyperlink_n_anchors;
    hc->is_valid = hyperlink_is_valid;
    hc->get_start_index = hyperlink_start;
    hc->get_end_index = hyperlink_end;
}

struct KadaLinkAccessible {
    KadaLabelAccessible parent;
    // Created on first request and held with one reference, which `link_finalize` drops.
    AtkHyperlink* link;
};
struct KadaLinkAccessibleClass {
    KadaLabelAccessibleClass parent_class;
};

void link_action_init(AtkActionIface* iface);
void link_hyperlink_impl_init(AtkHyperlinkImplIface* iface);

// Derived from the label accessible, so the name lookup and the storing of the accessible on the
// widget are inherited.
G_DEFINE_TYPE_WITH_CODE(KadaLinkAccessible, kada_link_accessible, kada_label_accessible_get_type(),
                        G_IMPLEMENT_INTERFACE(ATK_TYPE_ACTION, link_action_init)
                            G_IMPLEMENT_INTERFACE(ATK_TYPE_HYPERLINK_IMPL, link_hyperlink_impl_init))

void kada_link_accessible_init(KadaLinkAccessible* self) { self->link = nullptr; }

void link_initialize(AtkObject* o, gpointer data) {
    // The parent's initialize sets the label role, so the link role must be set after it.
    ATK_OBJECT_CLASS(kada_link_accessible_parent_class)->initialize(o, data);
    o->role = ATK_ROLE_LINK;
}

void link_finalize(GObject* o) {
    auto* self = reinterpret_cast<KadaLinkAccessible*>(o);
    if (self->link) g_object_unref(self->link);
    G_OBJECT_CLASS(kada_link_accessible_parent_class)->finalize(o);
}

AtkStateSet* link_ref_state_set(AtkObject* o) {
    AtkStateSet* s = ATK_OBJECT_CLASS(kada_link_accessible_parent_class)->ref_state_set(o);
    PaintedAccess* a = access_of(o);
    // Read from the control on each request, so the state always matches its current visited flag.
    if (a && a->access_visited()) atk_state_set_add_state(s, ATK_STATE_VISITED);
    return s;
}

AtkHyperlink* link_get_hyperlink(AtkHyperlinkImpl* impl) {
    auto* self = reinterpret_cast<KadaLinkAccessible*>(impl);
    if (!self->link) {
        auto* l = static_cast<KadaLinkHyperlink*>(g_object_new(kada_link_hyperlink_get_type(), nullptr));
        // Held weakly: the owner already holds the hyperlink, and a strong reference back would
        // keep both alive.
        l->owner = ATK_OBJECT(impl);
        g_object_add_weak_pointer(G_OBJECT(l->owner), reinterpret_cast<gpointer*>(&l->owner));
        self->link = ATK_HYPERLINK(l);
    }
    // Each call hands out a new reference for the caller to drop, while the cached one stays here.
    return ATK_HYPERLINK(g_object_ref(self->link));
}

void link_hyperlink_impl_init(AtkHyperlinkImplIface* iface) { iface->get_hyperlink = link_get_hyperlink; }

// The action runs from the main loop, as a press would, so that the screen
// reader's call returns at once however long the opening takes.
gboolean link_do_action(AtkAction* action, gint i) {
    if (i != 0) return FALSE;
    GtkWidget* w = gtk_accessible_get_widget(GTK_ACCESSIBLE(action));
    // An insensitive or hidden link refuses the action, as it would refuse a press.
    if (!w || !gtk_widget_is_sensitive(w) || !gtk_widget_get_visible(w)) return FALSE;
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE,
                    +[](gpointer data) -> gboolean {
                        auto* area = static_cast<GtkWidget*>(data);
                        // Looked up again when the idle runs, so a control detached after the call
                        // is skipped.
                        if (auto* a = static_cast<PaintedAccess*>(g_object_get_data(G_OBJECT(area), kAccessKey)))
                            a->access_open();
                        return G_SOURCE_REMOVE;
                    },
                    g_object_ref(w), g_object_unref);
    return TRUE;
}

gint link_n_actions(AtkAction*) { return 1; }
const gchar* link_action_name(AtkAction*, gint i) { return i == 0 ? "click" : nullptr; }
const gchar* link_action_description(AtkAction*, gint i) { return i == 0 ? "Opens the link" : nullptr; }

void link_action_init(AtkActionIface* iface) {
    iface->do_action = link_do_action;
    iface->get_n_actions = link_n_actions;
    iface->get_name = link_action_name;
    iface->get_description = link_action_description;
}

void kada_link_accessible_class_init(KadaLinkAccessibleClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = link_finalize;
    AtkObjectClass* ac = ATK_OBJECT_CLASS(klass);
    ac->initialize = link_initialize;
    ac->ref_state_set = link_ref_state_set;
}

// --- the drawing areas -------------------------------------------------------

struct KadaLabelArea {
    GtkDrawingArea parent;
};
struct KadaLabelAreaClass {
    GtkDrawingAreaClass parent_class;
};
G_DEFINE_TYPE(KadaLabelArea, kada_label_area, GTK_TYPE_DRAWING_AREA)
void kada_label_area_init(KadaLabelArea*) {}
void kada_label_area_class_init(KadaLabelAreaClass* klass) {
    // Makes GTK create a label accessible for every area of this type.
    gtk_widget_class_set_accessible_type(GTK_WIDGET_CLASS(klass), kada_label_accessible_get_type());
}

struct KadaLinkArea {
    GtkDrawingArea parent;
};
struct KadaLinkAreaClass {
    GtkDrawingAreaClass parent_class;
};
G_DEFINE_TYPE(KadaLinkArea, kada_link_area, GTK_TYPE_DRAWING_AREA)
void kada_link_area_init(KadaLinkArea*) {}
void kada_link_area_class_init(KadaLinkAreaClass* klass) {
    // Makes GTK create a link accessible for every area of this type.
    gtk_widget_class_set_accessible_type(GTK_WIDGET_CLASS(klass), kada_link_accessible_get_type());
}

}  // namespace

GtkWidget* painted_area_new(PaintedRole role, PaintedAccess* access) {
    GType t = role == PaintedRole::Link ? kada_link_area_get_type() : kada_label_area_get_type();
    GtkWidget* w = GTK_WIDGET(g_object_new(t, nullptr));
    // Stored without a destroy notify, so the widget never frees the control;
    // `painted_area_detach` must clear it before the control goes.
    g_object_set_data(G_OBJECT(w), kAccessKey, access);
    return w;
}

void painted_area_detach(GtkWidget* area) {
    // After this, the accessible's name, target, state and action fall back as if no control were
    // attached.
    if (area) g_object_set_data(G_OBJECT(area), kAccessKey, nullptr);
}

void painted_area_visited_changed(GtkWidget* area) {
    auto* o = static_cast<AtkObject*>(g_object_get_data(G_OBJECT(area), kAccessibleKey));
    auto* a = static_cast<PaintedAccess*>(g_object_get_data(G_OBJECT(area), kAccessKey));
    // Sends the change only when an accessible has been created and a control is still attached.
    if (o && a) atk_object_notify_state_change(o, ATK_STATE_VISITED, a->access_visited());
}

}  // namespace kada
