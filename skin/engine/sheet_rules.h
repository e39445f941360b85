// What a skin's own style sheet may say. A skin file can come from anyone
// who could write it where the program looks, so its sheet may do what our
// skins do and no more: colours, borders, corner radii, small shadows and
// one gradient on buttons and the input box. Nothing that hides a control
// (sizes, opacity, transparent text, large padding), draws text or shapes
// (generated content, layered or patterned backgrounds, text shadows), or
// keeps the processor busy (animations, transitions, blurred shadows).
#pragma once

#include <string>
#include <string_view>

namespace kada::skin {

// Empty when the sheet keeps to the rules, else why not (for a log line or
// a compiler message). Assumes the text is valid UTF-8.
std::string sheet_rule_broken(std::string_view css);

}  // namespace kada::skin
