// The 23 skins the program carries, read back through the engine's own
// parser: each is a valid skin under its catalogue name, a look of its own,
// and its text stays readable on every background it is drawn on.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <tuple>

#include "payloads/payloads.h"
#include "skin/catalogue.h"
#include "skin/engine/skin_format.h"

namespace {

using namespace kada::skin;

double channel(std::uint8_t v) {
    double c = v / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double luminance(Rgb c) { return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b); }

// WCAG 2 contrast ratio.
double contrast(Rgb a, Rgb b) {
    double la = luminance(a), lb = luminance(b);
    if (la < lb) std::swap(la, lb);
    return (la + 0.05) / (lb + 0.05);
}

Skin parsed(std::int32_t number) {
    auto p = kada::payloads::skin(number);
    Skin s;
    Outcome o = parse_skin(std::span<const std::uint8_t>(p.data(), p.size()), s);
    EXPECT_TRUE(o) << skin_name(number) << ": " << o.why;
    return s;
}

TEST(Skins, EachPayloadIsAValidSkinUnderItsCatalogueName) {
    for (std::int32_t n = 1; n <= kSkinCount; ++n) EXPECT_EQ(parsed(n).name, skin_name(n));
}

TEST(Skins, TextOnEveryBackgroundMeetsWcagAA) {
    const std::tuple<Colour, Colour, const char*> pairs[] = {
        {Text, Face, "text on face"},
        {ButtonText, ButtonFace, "button text at rest"},
        {ButtonText, ButtonHover, "button text under the pointer"},
        {ButtonText, ButtonPressed, "button text pressed"},
        {FieldText, Field, "input text"},
        {SelectionText, Selection, "selected text"},
    };
    for (std::int32_t n = 1; n <= kSkinCount; ++n) {
        Skin s = parsed(n);
        for (const auto& [fg, bg, what] : pairs)
            EXPECT_GE(contrast(s.colours[fg], s.colours[bg]), 4.5) << skin_name(n) << ": " << what;
    }
}

TEST(Skins, EachHasALookOfItsOwn) {
    std::set<std::tuple<int, int, int, int, int, int>> looks;
    for (std::int32_t n = 1; n <= kSkinCount; ++n) {
        Skin s = parsed(n);
        Rgb f = s.colours[Face], b = s.colours[ButtonFace];
        EXPECT_TRUE(looks.insert({f.r, f.g, f.b, b.r, b.g, b.b}).second) << skin_name(n) << " repeats a look";
        // A button is told apart from the face it stands on, and answers
        // the pointer and a press.
        EXPECT_NE(s.colours[ButtonHover], s.colours[ButtonFace]) << skin_name(n);
        EXPECT_NE(s.colours[ButtonPressed], s.colours[ButtonFace]) << skin_name(n);
        EXPECT_NE(s.colours[ButtonPressed], s.colours[ButtonHover]) << skin_name(n);
    }
}

TEST(Skins, DarkSkinsAreDark) {
    for (std::string_view dark : {"black", "darkroyale", "insomnia", "xmp", "asus", "gem"}) {
        std::int32_t n = 1;
        while (skin_name(n) != dark) ++n;
        EXPECT_LT(luminance(parsed(n).colours[Face]), 0.05) << dark;
    }
    EXPECT_GT(luminance(parsed(1).colours[Face]), 0.5) << "aero is light";
}

}  // namespace
