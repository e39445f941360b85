// Making a control of each kind from its template: the button and the edit
// box here, the other kinds from their own folders.
#include "ui/controls.h"

#include "ui/balloon/balloon_tip_box.h"
#include "ui/control_style.h"
#include "ui/input_box/line_edit.h"
#include "ui/links/hyperlinker.h"
#include "ui/painted/painted_controls.h"

namespace kada {

namespace {

// A GTK button labelled with the template's "caption" text; each click fires the event 被单击 to the
// handlers bound to it.
class Button : public Control {
public:
    explicit Button(ControlTemplate t) : Control(std::move(t)) {
        widget_ = gtk_button_new_with_label(tpl_.text("caption").c_str());
        gtk_widget_set_can_default(widget_, FALSE);
        gtk_widget_set_focus_on_click(widget_, TRUE);
        // A provider reaches only the widget it is added to, so the caption's
        // font goes on the caption itself.
        if (GtkWidget* label = gtk_bin_get_child(GTK_BIN(widget_)); GTK_IS_LABEL(label)) {
            gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
            gtk_label_set_line_wrap(GTK_LABEL(label), tpl_.flag("multiline", false));
            // The template's font if it names one, otherwise the default GUI font, applied to the
            // label inside the button.
            apply_css(label, "label { " + css_font(tpl_.font() ? *tpl_.font() : default_gui_font_spec(label)) + " }");
        }
        // Drops the theme's minimum size and most of its padding, so the button can take the
        // template's rectangle even when that is small.
        apply_css(widget_, "button { min-height: 0; min-width: 0; padding: 0 4px; }");
        g_signal_connect(widget_, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                             static_cast<Button*>(self)->fire("被单击");
                         }),
                         this);
    }
};

}  // namespace

void Control::bind(std::string event, Handler h) { handlers_.emplace_back(std::move(event), std::move(h)); }

// Runs every handler bound under this event name in the order bound, so a name bound twice runs
// twice; empty handlers are skipped.
void Control::fire(std::string_view event) const {
    for (const auto& [name, h] : handlers_)
        if (name == event && h) h();
}

EditBox::EditBox(ControlTemplate t) : Control(std::move(t)) {
    widget_ = line_edit_new();
    // Black text on white when the template gives no colour or background.
    line_edit_set_colours(widget_, to_rgba(tpl_.colour("colour").value_or(Rgb{0, 0, 0})),
                          to_rgba(tpl_.colour("background").value_or(Rgb{255, 255, 255})));
    PangoFontDescription* desc = font_description(widget_, tpl_.font());
    line_edit_set_font(widget_, desc);
    pango_font_description_free(desc);
    line_edit_set_text(widget_, tpl_.text("text"));
}

std::string EditBox::text() const { return line_edit_text(widget_); }

void EditBox::set_text(std::string_view text) { line_edit_set_text(widget_, text); }

// Null for an unknown kind, or for a kind whose widget could not be made; Window::build then gives
// up the whole window.
std::unique_ptr<Control> create_control(const ControlTemplate& t) {
    std::unique_ptr<Control> c;
    if (t.kind == "EditBox") c = std::make_unique<EditBox>(t);
    else if (t.kind == "Button") c = std::make_unique<Button>(t);
    else if (t.kind == "Label") c = create_label(t);
    else if (t.kind == "HyperLinker") c = create_hyperlinker(t);
    else if (t.kind == "HtmlViewer") c = std::make_unique<HtmlViewer>(t);
    else if (t.kind == "Q_tip") c = std::make_unique<BalloonTipBox>(t);
    else return nullptr;
    // A Q_tip box is kept without a widget: Window::build places only controls that have one, but
    // still keeps the box so pop_up_balloon can find it by number.
    if (!c->widget() && t.kind != "Q_tip") return nullptr;
    return c;
}

}  // namespace kada
