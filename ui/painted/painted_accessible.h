// What screen readers are told about the controls that paint their own text
// (labels and links): the drawing area they paint into reports the control's
// role, its text as name and, for a link, its target and an action that
// opens it. The accessible side is made only when an assistive technology
// (or a test) asks for it, so it costs nothing at start-up otherwise.
#pragma once

#include <string>

#include <gtk/gtk.h>

namespace kada {

// Answers for the accessible side; implemented by the control.
class PaintedAccess {
public:
    virtual ~PaintedAccess() = default;
    virtual std::string access_name() const = 0;
    // Links only: the address the link opens, empty when it has none.
    virtual std::string access_uri() const { return {}; }
    virtual bool access_visited() const { return false; }
    // Does what a press does.
    virtual void access_open() {}
};

enum class PaintedRole { Label, Link };

// A drawing area whose accessible side asks `access`, which must outlive it
// or be detached first.
GtkWidget* painted_area_new(PaintedRole role, PaintedAccess* access);
void painted_area_detach(GtkWidget* area);
// Tells a screen reader, if one is looking, that the link's visited state
// changed.
void painted_area_visited_changed(GtkWidget* area);

}  // namespace kada
