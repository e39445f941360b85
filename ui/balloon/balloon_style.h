// The balloon tip box's stored settings, read from its control template.
// Independent of any toolkit.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/geometry.h"
#include "ui/template.h"

namespace kada {

// The look of plain text: the style sheet's body rule.
struct BalloonTextStyle {
    std::vector<std::string> families{"宋体", "Verdana"};
    double size_pt = 9;
    Rgb colour{0, 0, 0};
    bool operator==(const BalloonTextStyle&) const = default;
};

struct BalloonStyle {
    Rgb background{255, 255, 225};
    int transparency = 10;  // per cent of what lies beneath that shows through
    int direction = 0;      // 0: pointer on the top edge, near the left end
    Size corner{16, 16};    // the corners' ellipse
    Size margin{12, 12};    // between the text and the body's edge
    int pointer_width = 12;
    int pointer_height = 16;
    int pointer_margin = 16;  // from the body's end to the pointer's base
    Rgb border_colour{0, 0, 0};
    Size border{1, 1};
    bool shadow = true;
    Point shadow_offset{2, 1};
    int shadow_darkness = 60;  // per cent
    Size shadow_depth{2, 2};
    int fade_in = 0, fade_out = 0;
    int initial_delay = 600;
    int autoclose_delay = 3000;
    BalloonTextStyle text;

    // What each colour channel beneath the shadow is scaled by, out of 255:
    // the shadow's grey, lightened by the transparency.
    int shadow_scale() const;
};

// The settings as stored; a setting that is missing or unreadable keeps its
// default, and sizes are kept within what a balloon can sensibly draw.
BalloonStyle balloon_style(const ControlTemplate& t);

// The body rule of a style sheet ("body { font-size: 9pt; color: black;
// font-family: 宋体, Verdana; }"); what it does not say keeps the default.
BalloonTextStyle parse_body_rule(std::string_view css);

}  // namespace kada
