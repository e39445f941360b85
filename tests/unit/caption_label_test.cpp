#include <gtest/gtest.h>

#include "ui/window/caption_label.h"

namespace {

kada::ControlTemplate control(const char* kind, kada::Rect r, const char* text = "") {
    kada::ControlTemplate c;
    c.name = text;
    c.kind = kind;
    c.rect = r;
    c.props["text"] = text;
    return c;
}

TEST(CaptionLabel, TheNearestLabelJustLeftOnTheSameRowNamesTheBox) {
    const kada::Rect box{154, 8, 438, 25};
    struct Case {
        const char* what;
        std::vector<kada::ControlTemplate> others;
        std::optional<std::string> caption;
    };
    const Case cases[] = {
        {"the main window's row", {control("Label", {40, 8, 104, 24}, "视频播放地址"), control("Label", {0, 528, 872, 40}, " ")},
         "视频播放地址"},
        {"the nearer of two", {control("Label", {0, 8, 60, 24}, "far"), control("Label", {70, 8, 80, 24}, "near")}, "near"},
        {"too far left", {control("Label", {0, 8, 100, 24}, "far")}, std::nullopt},
        {"overlapping the box is no caption", {control("Label", {150, 8, 40, 24}, "over")}, std::nullopt},
        {"another row", {control("Label", {40, 40, 104, 24}, "below")}, std::nullopt},
        {"blank text", {control("Label", {40, 8, 104, 24}, " \t")}, std::nullopt},
        {"not a label", {control("Button", {40, 8, 104, 24}, "go")}, std::nullopt},
    };
    for (const auto& c : cases) {
        std::vector<kada::ControlTemplate> all = c.others;
        all.push_back(control("EditBox", box));
        auto found = kada::caption_label_for(all, all.size() - 1);
        if (!c.caption) {
            EXPECT_FALSE(found) << c.what;
        } else {
            ASSERT_TRUE(found) << c.what;
            EXPECT_EQ(all[*found].text("text"), *c.caption) << c.what;
        }
    }
}

}  // namespace
