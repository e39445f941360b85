// Which label names an input box for a screen reader: the one written just
// left of it on the same row, as a form's caption is. Needs no display.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "ui/template.h"

namespace kada {

// Index into `controls` of the caption label of controls[box], if any: a
// Label with visible text whose right edge lies at most kCaptionGap pixels
// left of the box and whose middle falls within the box's height; the
// nearest such label wins.
inline constexpr int kCaptionGap = 40;
std::optional<std::size_t> caption_label_for(const std::vector<ControlTemplate>& controls, std::size_t box);

}  // namespace kada
