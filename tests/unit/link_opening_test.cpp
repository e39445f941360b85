#include <gtest/gtest.h>

#include "ui/links/link_opening.h"

namespace {

using Args = std::vector<std::string>;

TEST(LinkTarget, WebModeHandsTheTargetOnAsStoredAndEmailModeAddsMailto) {
    EXPECT_EQ(kada::link_open_target(false, "kada.example"), "kada.example");
    EXPECT_EQ(kada::link_open_target(false, "http://weibo.example/kada"), "http://weibo.example/kada");
    EXPECT_EQ(kada::link_open_target(true, "me@kada.example"), "mailto:me@kada.example");
    EXPECT_EQ(kada::link_open_target(false, ""), std::nullopt);
    EXPECT_EQ(kada::link_open_target(true, ""), std::nullopt);
}

struct CutCase {
    const char* what;
    std::string line, cut;
};

TEST(CutAtDocument, QuotedPlaceholderWinsThenBarePlaceholderElseWholeLine) {
    const CutCase cases[] = {
        {"quoted with arguments after", R"(/opt/web/browser --new "%1" --private)", "/opt/web/browser --new "},
        {"bare", "/usr/bin/browser %1 --x", "/usr/bin/browser "},
        {"bare first, quoted later: quoted wins", R"(browser %1 --a "%1" --b)", "browser %1 --a "},
        {"none: whole line", "browser --new-window", "browser --new-window"},
        {"inside a longer word", "browser --url=%1x --y", "browser --url="},
        {"quote only before it is no quoted placeholder", R"(browser "%1 x)", R"(browser ")"},
        {"quoted at the very start", R"("%1" tail)", ""},
        {"escaped percent is no placeholder", "browser --p=%%1 %1", "browser --p=%%1 "},
        {"escaped percent only", "browser 100%%1", "browser 100%%1"},
        {"empty", "", ""},
        {"lone percent at the end", "browser %", "browser %"},
    };
    for (const auto& c : cases) EXPECT_EQ(kada::cut_at_document(c.line), c.cut) << c.what;
}

struct ExecCase {
    const char* what;
    std::string exec;
    std::optional<std::string> line;
};

TEST(CommandLineFromExec, FieldCodesAsTheDesktopEntryRulesSay) {
    const ExecCase cases[] = {
        {"url", "firefox %u", "firefox %1"},
        {"url list in quotes", R"(chromium --new "%U" --x)", R"(chromium --new "%1" --x)"},
        {"file", "viewer %f", "viewer %1"},
        {"file list", "viewer %F", "viewer %1"},
        {"only the first document code", "app %F %u %f", "app %1  "},
        {"icon, name, location",
         "app %i %c %k %u",
         R"(app "--icon" "web-browser" "My Browser" "/home/u/.local/share/applications/b.desktop" %1)"},
        {"literal percent stays escaped", "app --zoom=100%% %u", "app --zoom=100%% %1"},
        {"deprecated codes go", "app %d %D %n %N %v %m %u", "app       %1"},
        {"code inside a quoted argument", R"(app "--title=%c" %u)", R"(app "--title=My Browser" %1)"},
        {"escapes inside quotes are kept for the splitter", R"(app "a\"%u" x)", R"(app "a\"%1" x)"},
        {"no document code", "app --new", "app --new"},
        {"unknown code", "app %z %u", std::nullopt},
        {"lone percent at the end", "app %", std::nullopt},
    };
    for (const auto& c : cases) {
        kada::platform::DesktopCommand e{c.exec, "web-browser", "My Browser",
                                         "/home/u/.local/share/applications/b.desktop"};
        EXPECT_EQ(kada::command_line_from_exec(e), c.line) << c.what;
    }
}

TEST(CommandLineFromExec, MissingIconAndLocationExpandToNothing) {
    EXPECT_EQ(kada::command_line_from_exec({"app %i %k %u", "", "B", ""}), "app   %1");
}

TEST(CommandLineFromExec, FilledInValuesComeBackWhole) {
    // Quotes, shell characters and percents in the entry's own values must
    // reach the program as one argument each, never as a placeholder.
    kada::platform::DesktopCommand e{"app %c %k %i %u", R"(ic$on\)", R"(A "B" `c` $D 50%1)", "/p/a b.desktop"};
    auto line = kada::command_line_from_exec(e);
    ASSERT_TRUE(line);
    EXPECT_EQ(kada::fallback_argv(*line, "kada.example"),
              (Args{"app", R"(A "B" `c` $D 50%1)", "/p/a b.desktop", "--icon", R"(ic$on\)", "kada.example"}));
}

struct SplitCase {
    const char* what;
    std::string line;
    std::optional<Args> args;
};

TEST(SplitCommandLine, DesktopEntryQuotingAndNothingElse) {
    const SplitCase cases[] = {
        {"blanks separate", "a b \t c\nd", Args{"a", "b", "c", "d"}},
        {"leading and trailing blanks", "  a  ", Args{"a"}},
        {"quoted program with a space", R"("/opt/my browser/run" --x)", Args{"/opt/my browser/run", "--x"}},
        {"escapes in quotes", R"(p "a \"q\" \` \$ \\ b")", Args{"p", R"(a "q" ` $ \ b)"}},
        {"other backslashes in quotes are kept", R"(p "a\nb")", Args{"p", R"(a\nb)"}},
        {"backslash outside quotes is literal", R"(p a\ b)", Args{"p", R"(a\)", "b"}},
        {"single quotes are no quotes", "p 'two words' it's", Args{"p", "'two", "words'", "it's"}},
        {"shell characters mean nothing", "p a;rm -rf x|y&z $(id) `id` #frag >out",
         Args{"p", "a;rm", "-rf", "x|y&z", "$(id)", "`id`", "#frag", ">out"}},
        {"empty quoted argument", R"(p "" x)", Args{"p", "", "x"}},
        {"quotes joined to a word", R"(p --a="b c"d)", Args{"p", "--a=b cd"}},
        {"unclosed quote", R"(p "abc)", std::nullopt},
        {"unclosed after escape", R"(p "abc\")", std::nullopt},
        {"nothing", "", std::nullopt},
        {"blanks only", " \t\n", std::nullopt},
        {"empty program", R"("" x)", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(kada::split_command_line(c.line), c.args) << c.what;
}

struct FallbackCase {
    const char* what;
    std::string exec, target;
    std::optional<Args> args;
};

TEST(FallbackArgv, ExecLineCutThenTheTargetUnquotedAfterOneSpace) {
    const FallbackCase cases[] = {
        {"quoted %u with arguments after", R"("/opt/Web Browser/web" --new-tab "%u" --no-remote)", "kada.example",
         Args{"/opt/Web Browser/web", "--new-tab", "kada.example"}},
        {"bare %u", "web %u --x", "http://weibo.example/kada", Args{"web", "http://weibo.example/kada"}},
        {"no document code: whole line", "web --new-window", "kada.example",
         Args{"web", "--new-window", "kada.example"}},
        {"%u inside a word", "web --url=%u", "kada.example", Args{"web", "--url=", "kada.example"}},
        {"target with shell characters stays one argument", "web %u",
         "http://x.example/?a=1&b=$(id);c#f", Args{"web", "http://x.example/?a=1&b=$(id);c#f"}},
        {"literal percent before the cut", "web --zoom=100%% %u", "kada.example",
         Args{"web", "--zoom=100%", "kada.example"}},
        {"a percent pair in the target stays", "web %u", "http://x.example/a%%20b",
         Args{"web", "http://x.example/a%%20b"}},
        {"cut inside a quoted argument leaves it open", R"(web "--url=%u")", "kada.example", std::nullopt},
        {"document code only", "%u", "kada.example", Args{"kada.example"}},
    };
    for (const auto& c : cases) {
        auto line = kada::command_line_from_exec({c.exec, "", "Web", ""});
        ASSERT_TRUE(line) << c.what;
        EXPECT_EQ(kada::fallback_argv(*line, c.target), c.args) << c.what;
    }
}

}  // namespace

namespace {

using Step = kada::LinkHover::Step;

TEST(LinkHover, EntersOnAnyMoveLeavesOnAMoveOutsideAndTakesThePointerBackWhenLost) {
    kada::LinkHover h;
    EXPECT_EQ(h.on_move(true, false), (Step{.repaint = true, .grab = true}));
    EXPECT_TRUE(h.hovered);
    EXPECT_EQ(h.on_move(true, true), Step{}) << "still over it, still holding: nothing";
    EXPECT_EQ(h.on_move(true, false), (Step{.grab = true})) << "lost the pointer while over it";
    EXPECT_TRUE(h.hovered);
    EXPECT_EQ(h.on_move(false, true), (Step{.repaint = true, .release = true}));
    EXPECT_FALSE(h.hovered);
    EXPECT_EQ(h.on_move(false, false), Step{}) << "a late move from outside after letting go";
    EXPECT_FALSE(h.hovered);
    EXPECT_EQ(h.on_move(true, false), (Step{.repaint = true, .grab = true})) << "back over it";
}

}  // namespace

namespace {

TEST(DoubleClick, OnlyTheSecondPressOfAPairCloseInTimeAndPlaceIsOne) {
    kada::DoubleClick d;
    const std::uint32_t t = 400;
    const int r = 5;
    EXPECT_FALSE(d.second_press(1000, 10, 10, t, r));
    EXPECT_TRUE(d.second_press(1300, 12, 9, t, r));
    EXPECT_FALSE(d.second_press(1350, 12, 9, t, r)) << "a third press starts afresh";
    EXPECT_FALSE(d.second_press(1800, 12, 9, t, r)) << "too late";
    EXPECT_FALSE(d.second_press(1900, 30, 9, t, r)) << "too far";
    EXPECT_TRUE(d.second_press(2300, 35, 4, t, r)) << "exactly at the limits";
    // The server's time wraps after 49 days; the pair across it still counts.
    EXPECT_FALSE(d.second_press(0xFFFFFF00u, 0, 0, t, r));
    EXPECT_TRUE(d.second_press(0x50u, 0, 0, t, r));
}

}  // namespace
