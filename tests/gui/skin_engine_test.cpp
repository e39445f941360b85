// The built SkinH_EL.dll, loaded with dlopen as the program loads it, on the
// program's own main window under Xvfb: refused files change nothing, a
// good one reaches every kind of widget, and the program's own CSS on its
// widgets keeps the last word.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gdk/gdkx.h>

#include "gui/in_process.h"
#include "harness/harness.h"
#include "skin/engine/skin_format.h"
#include "skin/engine/skinh.h"
#include "ui/control_style.h"
#include "ui/window/handlers.h"
#include "ui/window/texts.h"
#include "ui/window/window.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using namespace kada::skin;
using Bytes = std::vector<std::uint8_t>;

struct Engine {
    void* handle = nullptr;
    SkinH_Attach_Fn attach = nullptr;
    SkinH_Attach_Ex_Fn attach_ex = nullptr;
};

Engine load_engine() {
    Engine e;
    e.handle = dlopen(KT_SKIN_ENGINE, RTLD_NOW | RTLD_LOCAL);
    if (!e.handle) return e;
    e.attach = reinterpret_cast<SkinH_Attach_Fn>(dlsym(e.handle, "SkinH_Attach"));
    e.attach_ex = reinterpret_cast<SkinH_Attach_Ex_Fn>(dlsym(e.handle, "SkinH_Attach_Ex"));
    return e;
}

std::uint32_t rgb(const GdkRGBA& c) {
    auto k = [](double v) { return std::uint32_t(v * 255.0 + 0.5); };
    return k(c.red) << 16 | k(c.green) << 8 | k(c.blue);
}

std::uint32_t rgb(Rgb c) { return std::uint32_t(c.r) << 16 | std::uint32_t(c.g) << 8 | c.b; }

std::uint32_t named(GtkWidget* w, const char* name) {
    GdkRGBA c{};
    if (!gtk_style_context_lookup_color(gtk_widget_get_style_context(w), name, &c)) return 0xFFFFFFFFu;
    return rgb(c);
}

// A colour of the widget as it is now, or with more state flags set (a
// state of its own, so that GTK computes it afresh rather than from what
// it kept for the widget's states before the change).
std::uint32_t colour_of(GtkWidget* w, const char* property, GtkStateFlags extra = GTK_STATE_FLAG_NORMAL) {
    GtkStyleContext* ctx = gtk_widget_get_style_context(w);
    GtkStateFlags state = GtkStateFlags(gtk_widget_get_state_flags(w) | extra);
    GdkRGBA* c = nullptr;
    gtk_style_context_save(ctx);
    gtk_style_context_set_state(ctx, state);
    gtk_style_context_get(ctx, state, property, &c, nullptr);
    gtk_style_context_restore(ctx);
    if (!c) return 0xFFFFFFFFu;
    std::uint32_t v = rgb(*c);
    gdk_rgba_free(c);
    return v;
}

int int_of(GtkWidget* w, const char* property) {
    int v = -1;
    GtkStyleContext* ctx = gtk_widget_get_style_context(w);
    gtk_style_context_save(ctx);
    gtk_style_context_get(ctx, gtk_widget_get_state_flags(w), property, &v, nullptr);
    gtk_style_context_restore(ctx);
    return v;
}

Rgb hex(std::uint32_t v) { return Rgb{std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)}; }

Skin sea() {
    Skin s = default_skin();
    s.name = "sea 海";
    s.colours[Face] = hex(0x123456);
    s.colours[Text] = hex(0xfedcba);
    s.colours[ButtonFace] = hex(0x204060);
    s.colours[ButtonHover] = hex(0x306090);
    s.colours[ButtonPressed] = hex(0x102030);
    s.colours[ButtonBorder] = hex(0x0a0b0c);
    s.colours[Focus] = hex(0xff8800);
    s.colours[Field] = hex(0xfff0e0);
    s.colours[FieldText] = hex(0x101010);
    s.colours[FieldBorder] = hex(0x445566);
    s.colours[Selection] = hex(0xaa0055);
    s.colours[Caret] = hex(0x00ff00);
    s.metrics[BorderWidth] = 2;
    s.metrics[Gradient] = 20;
    // The button's padding is the program's; the input box's is the skin's.
    s.css = "entry { padding-left: 5px; }\nbutton { padding: 4px; }\n";
    return s;
}

Skin moss() {
    Skin s = default_skin();
    s.name = "moss";
    s.colours[Face] = hex(0x2e5e2e);
    return s;
}

Bytes with_css(std::string css) {
    Skin s = sea();
    s.css = std::move(css);
    return encode_skin(s);
}

// The file cut inside each section: a byte into its header, and a byte
// before its end.
std::vector<std::pair<std::string, Bytes>> cuts(const Bytes& good) {
    std::vector<std::pair<std::string, Bytes>> out;
    for (std::size_t at = 8; at < good.size();) {
        std::string tag(good.begin() + at, good.begin() + at + 4);
        std::uint32_t len = good[at + 4] | good[at + 5] << 8 | good[at + 6] << 16 | std::uint32_t(good[at + 7]) << 24;
        out.emplace_back("cut in the header of " + tag, Bytes(good.begin(), good.begin() + at + 2));
        out.emplace_back("cut in the body of " + tag, Bytes(good.begin(), good.begin() + at + 8 + len - 1));
        at += 8 + len;
    }
    return out;
}

class SkinEngine : public InProcessDisplay {
protected:
    void SetUp() override {
        ASSERT_TRUE(gtk_ok);
        engine = load_engine();
        ASSERT_TRUE(engine.handle) << dlerror();
        ASSERT_TRUE(engine.attach && engine.attach_ex);
        auto set = kada::parse_templates(kada::kWindowTemplateData);
        ASSERT_TRUE(set);
        templates = std::move(*set);
        window = kada::Window::create(*templates.find(kada::kMainWindowNumber), kada::main_window_handlers({}));
        ASSERT_TRUE(window);
        top = GTK_WIDGET(window->gtk_window());
        button = window->control("按钮1")->widget();
        caption = gtk_bin_get_child(GTK_BIN(button));
        box = window->control("编辑框1")->widget();
        strip = window->control("标签1")->widget();
        // Styles below the top are brought up to date as a shown window's
        // frames are drawn, so the checks look at a shown window.
        window->show_controls();
        window->show();
        xid = GDK_WINDOW_XID(gtk_widget_get_window(top));
        ASSERT_TRUE(kt::wait_until([&] {
            spin(20ms);
            return x->viewable(xid);
        }));
        settle();
    }
    void TearDown() override {
        window.reset();
        spin(50ms);
        // Back to the theme for the next test in this process.
        GdkScreen* screen = gdk_screen_get_default();
        if (auto* p = static_cast<GtkStyleProvider*>(g_object_get_data(G_OBJECT(screen), "kada-skin-engine-provider"))) {
            gtk_style_context_remove_provider_for_screen(screen, p);
            g_object_set_data(G_OBJECT(screen), "kada-skin-engine-provider", nullptr);
        }
    }
    // GTK brings the widgets' styles up to date over the window's next
    // frames (a tick queues the restyle, a later layout phase does it):
    // waits for three frames from now.
    void settle() {
        GdkFrameClock* clock = gtk_widget_get_frame_clock(top);
        ASSERT_NE(clock, nullptr);
        gint64 start = gdk_frame_clock_get_frame_counter(clock);
        EXPECT_TRUE(kt::wait_until([&] {
            gdk_frame_clock_request_phase(clock, GDK_FRAME_CLOCK_PHASE_LAYOUT);
            spin(5ms);
            return gdk_frame_clock_get_frame_counter(clock) >= start + 3;
        }, 5s));
    }
    std::string write(const std::string& name, const Bytes& b) {
        std::string path = dir.file(name);
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
        return path;
    }
    int attach(const std::string& path, const char* argument = "") {
        int r = engine.attach_ex(path.c_str(), argument);
        settle();
        return r;
    }

    Engine engine;
    kt::TempDir dir;
    kada::TemplateSet templates;
    std::unique_ptr<kada::Window> window;
    kt::WindowId xid = 0;
    GtkWidget *top = nullptr, *button = nullptr, *caption = nullptr, *box = nullptr, *strip = nullptr;
};

TEST_F(SkinEngine, RefusedFilesKeepTheLookThatWasThere) {
    Bytes good = encode_skin(sea());
    struct Case {
        std::string what;
        std::string path;
        const char* argument;
        int expected;
    };
    std::vector<Case> cases = {
        {"no such file", dir.file("absent.she"), "", SKINH_UNREADABLE},
        {"the empty path", "", "", SKINH_UNREADABLE},
        {"a directory", dir.path(), "", SKINH_UNREADABLE},
        {"empty", write("empty.she", {}), "", SKINH_NOT_A_SKIN},
        {"header only", write("header.she", Bytes(good.begin(), good.begin() + 8)), "", SKINH_MISSING_OR_REPEATED},
        {"wrong magic", write("magic.she", [&] { Bytes b = good; b[1] = 'X'; return b; }()), "", SKINH_NOT_A_SKIN},
        {"wrong version", write("version.she", [&] { Bytes b = good; b[4] = 2; return b; }()), "", SKINH_BAD_VERSION},
        {"a length past the end", write("past.she", [&] { Bytes b = good; b[12] += 1; return b; }()), "", SKINH_TRUNCATED},
        {"a huge length", write("huge.she", [&] { Bytes b = good; std::memset(&b[12], 0xFF, 4); return b; }()), "",
         SKINH_TRUNCATED},
        {"a name not UTF-8", write("utf8.she", [&] { Bytes b = good; b[16] = 0xFF; return b; }()), "", SKINH_BAD_TEXT},
        {"a metric out of range", write("range.she", [] { Skin s = sea(); s.metrics[Gradient] = 41; return encode_skin(s); }()),
         "", SKINH_OUT_OF_RANGE},
        {"a style sheet GTK does not parse", write("sheet.she", with_css("button { nonsense: 1px; }")), "",
         SKINH_BAD_STYLE_SHEET},
        {"a style sheet cut in a rule", write("sheet2.she", with_css("button { color: ")), "", SKINH_BAD_STYLE_SHEET},
        {"a style sheet with a bad value", write("sheet3.she", with_css("button { border-width: red; }")), "",
         SKINH_BAD_STYLE_SHEET},
        {"a style sheet with url()", write("url.she", with_css("window { background-image: url(\"file:///etc/hostname\"); }")),
         "", SKINH_BAD_STYLE_SHEET},
        {"a style sheet with @import", write("import.she", with_css("@import url(\"/tmp/x.css\");")), "",
         SKINH_BAD_STYLE_SHEET},
        {"an animation", write("animated.she", with_css("@keyframes k { to { color: red; } }\nbutton { animation: k 1s infinite; }")),
         "", SKINH_BAD_STYLE_SHEET},
        {"a large blurred shadow", write("shadow.she", with_css("button { box-shadow: 0 0 30px 10px @skin_focus; }")), "",
         SKINH_BAD_STYLE_SHEET},
        {"generated content", write("content.she", with_css("button { content: \"Account locked\"; }")), "",
         SKINH_BAD_STYLE_SHEET},
        {"a hidden label", write("hidden.she", with_css("label { color: @skin_face; opacity: 0; }")), "",
         SKINH_BAD_STYLE_SHEET},
        {"a good file, an unknown engine key", write("good.she", good), "theme=dark", SKINH_BAD_ARGUMENT},
        {"a good file, a bad engine value", write("good.she", good), "css=maybe", SKINH_BAD_ARGUMENT},
    };
    for (auto& [what, bytes] : cuts(good)) cases.push_back({what, write("cut.she." + std::to_string(cases.size()), bytes), "", SKINH_TRUNCATED});
    std::string fifo = dir.file("fifo.she");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    cases.push_back({"a FIFO with no writer", fifo, "", SKINH_UNREADABLE});
    std::string big = dir.file("big.she");
    {
        int fd = open(big.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, good.data(), good.size()), ssize_t(good.size()));
        ASSERT_EQ(ftruncate(fd, (1 << 20) + 1), 0);
        close(fd);
    }
    cases.push_back({"larger than 1 MiB", big, "", SKINH_TOO_LARGE});

    auto run_all = [&](const char* stage) {
        std::uint32_t face = named(top, "theme_bg_color");
        std::uint32_t button_bg = colour_of(button, "background-color");
        int padding = int_of(box, "padding-left");
        for (const auto& c : cases) {
            EXPECT_EQ(attach(c.path, c.argument), c.expected) << stage << ": " << c.what;
            EXPECT_EQ(named(top, "theme_bg_color"), face) << stage << ": " << c.what;
            EXPECT_EQ(colour_of(button, "background-color"), button_bg) << stage << ": " << c.what;
            EXPECT_EQ(int_of(box, "padding-left"), padding) << stage << ": " << c.what;
        }
        EXPECT_EQ(engine.attach_ex(nullptr, nullptr), SKINH_UNREADABLE) << stage;
        settle();
        EXPECT_EQ(named(top, "theme_bg_color"), face) << stage;
    };
    run_all("over the theme");
    EXPECT_NE(named(top, "theme_bg_color"), 0x123456u);
    ASSERT_EQ(attach(write("good.she", good)), SKINH_OK);
    ASSERT_EQ(named(top, "theme_bg_color"), 0x123456u);
    ASSERT_EQ(int_of(box, "padding-left"), 5);
    run_all("over a skin");
}

TEST_F(SkinEngine, AGoodSkinReachesWindowButtonsFieldsAndDialogsButTheCaptionFontStaysThePrograms) {
    ASSERT_EQ(attach(write("sea.she", encode_skin(sea())), nullptr), SKINH_OK);

    EXPECT_EQ(named(top, "theme_bg_color"), 0x123456u);
    EXPECT_EQ(named(top, "skin_face"), 0x123456u);
    EXPECT_EQ(rgb(kada::face_colour(strip)), 0x123456u);  // what the painted labels and links fill with
    EXPECT_EQ(colour_of(top, "background-color"), 0x123456u);
    EXPECT_EQ(colour_of(top, "color"), 0xfedcbau);

    EXPECT_EQ(colour_of(button, "background-color"), 0x204060u);
    EXPECT_EQ(colour_of(button, "background-color", GTK_STATE_FLAG_PRELIGHT), 0x306090u);
    EXPECT_EQ(colour_of(button, "background-color", GTK_STATE_FLAG_ACTIVE), 0x102030u);
    EXPECT_EQ(colour_of(button, "border-top-color"), 0x0a0b0cu);
    EXPECT_EQ(colour_of(button, "border-top-color", GTK_STATE_FLAG_FOCUSED), 0xff8800u);
    EXPECT_EQ(colour_of(button, "outline-color"), 0xff8800u);
    EXPECT_EQ(int_of(button, "border-top-width"), 2);
    // The caption inherits the button's text colour, through the theme's
    // transition.
    EXPECT_TRUE(kt::wait_until([&] {
        spin(5ms);
        return colour_of(caption, "color") == rgb(default_skin().colours[ButtonText]);
    }, 3s)) << std::hex << colour_of(caption, "color");

    // The program's own CSS on the caption beats the skin's sheet.
    PangoFontDescription* desc = nullptr;
    gtk_style_context_get(gtk_widget_get_style_context(caption), GTK_STATE_FLAG_NORMAL, "font", &desc, nullptr);
    ASSERT_NE(desc, nullptr);
    EXPECT_STREQ(pango_font_description_get_family(desc), "宋体");
    double size = double(pango_font_description_get_size(desc)) / PANGO_SCALE;
    if (!pango_font_description_get_size_is_absolute(desc)) size = size * 96.0 / 72.0;
    EXPECT_NEAR(size, 19.0, 0.01);
    pango_font_description_free(desc);
    // So does its padding on the button.
    EXPECT_EQ(int_of(button, "padding-top"), 0);

    // The input box is an `entry` node.
    EXPECT_EQ(colour_of(box, "caret-color"), 0x00ff00u);
    EXPECT_EQ(colour_of(box, "background-color"), 0xfff0e0u);
    ASSERT_TRUE(gtk_widget_has_focus(box));
    EXPECT_EQ(colour_of(box, "border-top-color"), 0xff8800u);
    gtk_widget_grab_focus(button);
    settle();
    EXPECT_EQ(colour_of(box, "border-top-color"), 0x445566u);
    EXPECT_EQ(colour_of(button, "border-top-color"), 0xff8800u);
    EXPECT_EQ(named(box, "theme_selected_bg_color"), 0xaa0055u);
    EXPECT_EQ(int_of(box, "padding-left"), 5);

    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "错误");
    GtkWidget* ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(colour_of(dialog, "background-color"), 0x123456u);
    EXPECT_EQ(colour_of(ok, "background-color"), 0x204060u);
    gtk_widget_show(dialog);
    spin(500ms);
    x->screenshot("skin-engine-sea-dialog");
    gtk_widget_destroy(dialog);

    // On screen: the strip right of the browser box is painted in the face.
    kt::Rect r = x->client_rect(xid);
    EXPECT_TRUE(kt::wait_until([&] {
        spin(20ms);
        return x->pixel(r.x + 884, r.y + 300) == 0x123456u;
    }, 5s)) << std::hex << x->pixel(r.x + 884, r.y + 300);
    x->screenshot("skin-engine-sea");
}

TEST_F(SkinEngine, AttachingAgainReplacesTheSkinAndTheArgumentChoosesTheParts) {
    std::string sea_path = write("sea.she", encode_skin(sea()));
    ASSERT_EQ(attach(sea_path), SKINH_OK);
    ASSERT_EQ(int_of(box, "padding-left"), 5);
    ASSERT_EQ(attach(write("moss.she", encode_skin(moss()))), SKINH_OK);
    EXPECT_EQ(named(top, "theme_bg_color"), 0x2e5e2eu);
    EXPECT_NE(int_of(box, "padding-left"), 5);  // the sea's sheet went with it

    // A fresh load of the library after an unload still replaces the look
    // in force rather than adding to it.
    ASSERT_EQ(attach(sea_path), SKINH_OK);
    ASSERT_EQ(dlclose(engine.handle), 0);
    engine = load_engine();
    ASSERT_TRUE(engine.attach_ex);
    ASSERT_EQ(attach(write("moss.she", encode_skin(moss()))), SKINH_OK);
    EXPECT_EQ(named(top, "theme_bg_color"), 0x2e5e2eu);
    EXPECT_NE(int_of(box, "padding-left"), 5);

    ASSERT_EQ(attach(sea_path, " css = off ;"), SKINH_OK);
    EXPECT_EQ(named(top, "theme_bg_color"), 0x123456u);
    EXPECT_NE(int_of(box, "padding-left"), 5);

    ASSERT_EQ(engine.attach(), SKINH_OK);
    settle();
    EXPECT_EQ(named(top, "theme_bg_color"), rgb(default_skin().colours[Face]));
    EXPECT_EQ(colour_of(button, "background-color"), rgb(default_skin().colours[ButtonFace]));
    x->screenshot("skin-engine-default");

    std::string empty = write("empty.she", {});
    testing::internal::CaptureStderr();
    EXPECT_EQ(attach(empty), SKINH_NOT_A_SKIN);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    EXPECT_EQ(attach(empty, "log=on"), SKINH_NOT_A_SKIN);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "SkinH_EL: " + empty + ": shorter than the 8-byte header (code 3)\n");
}

// The same library in a process that never opened a display.
TEST(SkinEngineWithoutDisplay, GivesTheNoDisplayCodeAfterCheckingTheArgument) {
    kt::TempDir dir;
    std::string path = dir.file("sea.she");
    Bytes b = encode_skin(sea());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "DISPLAY=", 8) != 0 && std::strncmp(*e, "WAYLAND_DISPLAY=", 16) != 0) env.push_back(*e);
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe", flag = "--no-display-child";
    char* argv[] = {self.data(), flag.data(), path.data(), nullptr};
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    std::string out;
    char buf[256];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, std::size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(out, "10 10 11\n");
}

int no_display_child(const char* path) {
    Engine e = load_engine();
    if (!e.attach || !e.attach_ex) return 1;
    std::printf("%d %d %d\n", e.attach_ex(path, ""), e.attach(), e.attach_ex(path, "colour=blue"));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--no-display-child") == 0) return no_display_child(argv[2]);
    if (!kt::isolate_network())
        std::fprintf(stderr, "note: no network namespace; the tests share the machine's loopback\n");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
