// The skin engine's deployment and binding, and the skinned window, with the
// real program.
#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "gui/fixture.h"
#include "gui/skin_colours.h"

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

const std::string kLibraryReport =
    "运行时出错!\r\n\r\n错误信息：无法找到指定DLL库文件“SkinH_EL.dll”中的输出命令“SkinH_Attach_Ex”\r\n";

std::string payload_bytes() {
    auto p = kada::payloads::engine_library();
    return std::string(reinterpret_cast<const char*>(p.data()), p.size());
}

void write_file(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// A home of the test's own, set up before the program starts.
class Skinning : public ProgramTest {
protected:
    void SetUp() override { fs::create_directories(home.file("tmp")); }
    std::map<std::string, std::string> env() const {
        return {{"HOME", home.path()}, {"TMPDIR", home.file("tmp")}};
    }
    std::string system_library() const { return home.file(".local/lib/SkinH_EL.dll"); }

    // The program copied into a folder of its own, with whatever the test
    // puts beside it.
    std::string program_copy() {
        std::string exe = program_dir.file("kada-vod");
        fs::copy_file(kt::program_path(), exe, fs::copy_options::overwrite_existing);
        return exe;
    }

    kt::WindowId launch_here(const std::string& exe = kt::program_path(),
                             std::map<std::string, std::string> extra = {}) {
        auto e = env();
        for (auto& [k, v] : extra) e[k] = v;
        return launch(exe, {}, {}, e);
    }

    // The first call into the engine ends the run with the library report,
    // before the main window has ever shown. With a file size limit, the
    // program may write no file past it (RLIMIT_FSIZE, with SIGXFSZ
    // ignored, so a write fails with EFBIG as on a full disk instead of
    // killing it): any user can set that for a child. Limit and signal
    // disposition are inherited at the fork, so this process holds them only
    // while it starts the program.
    void expect_library_report(const std::string& exe = kt::program_path(),
                               std::optional<rlim_t> file_size_limit = std::nullopt) {
        if (!x) start();
        rlimit saved{};
        void (*saved_handler)(int) = SIG_DFL;
        if (file_size_limit) {
            ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
            rlimit limited = saved;
            limited.rlim_cur = *file_size_limit;
            saved_handler = signal(SIGXFSZ, SIG_IGN);
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0) << std::strerror(errno);
        }
        app = std::make_unique<kt::Process>(x.get(), exe, std::vector<std::string>{}, env());
        if (file_size_limit) {
            setrlimit(RLIMIT_FSIZE, &saved);
            signal(SIGXFSZ, saved_handler);
        }
        auto box = x->wait_window("错误");
        ASSERT_TRUE(box.has_value()) << app->stderr_text();
        EXPECT_TRUE(x->find_windows(kt::kTitle, true).empty());
        EXPECT_EQ(app->stderr_text(), kLibraryReport);
        // A key before the manager has given the box the focus goes nowhere.
        ASSERT_TRUE(kt::wait_until([&] { return x->has_focus(*box); }, 15s)) << x->screenshot("library-report-unfocused");
        x->key("Return");
        auto code = app->wait_exit(15s);
        ASSERT_TRUE(code.has_value()) << "still running after OK";
        EXPECT_EQ(*code, 255);
    }

    std::uint32_t face_pixel(kt::WindowId w) {
        auto [sx, sy] = at(w, 2, 2);
        return x->pixel(sx, sy);
    }

    void close_and_wait() {
        x->key("F4", {"Alt_L"});
        auto code = app->wait_exit(15s);
        ASSERT_TRUE(code.has_value());
        EXPECT_EQ(*code, 0);
    }

    // The program with no TMPDIR nor XDG_RUNTIME_DIR, seeing the shared /tmp
    // as another account left it: `plant` runs first, as root, in a mount
    // namespace of the program's own where /tmp is an overlay, so what it
    // plants and what the program writes there go when the program ends.
    kt::WindowId launch_with_shared_tmp(const std::string& plant) {
        const std::string script =
            "set -e\n"
            "mount -t tmpfs -o mode=1777 tmpfs /dev/shm\n"
            "mkdir /dev/shm/.upper /dev/shm/.work\n"
            "mount -t overlay overlay -o lowerdir=/tmp,upperdir=/dev/shm/.upper,workdir=/dev/shm/.work /tmp\n"
            "rm -rf /tmp/aero.she /tmp/kada-vod-$(id -u)\n" +
            plant + "\nexec \"$0\"\n";
        auto e = env();
        e["TMPDIR"] = kt::kUnsetEnv;
        e["XDG_RUNTIME_DIR"] = kt::kUnsetEnv;
        return launch("unshare", {"--mount", "--propagation", "private", "sh", "-c", script, kt::program_path()}, {}, e);
    }
    // A file as the running program sees it.
    std::string seen_by_program(const std::string& path) {
        return "/proc/" + std::to_string(app->pid()) + "/root" + path;
    }

    kt::TempDir home, program_dir;
};

TEST_F(Skinning, FreshHomeGetsTheLibraryOnceAndLaterRunsLeaveItAlone) {
    kt::WindowId w = launch_here();
    ASSERT_NE(w, 0u);
    close_and_wait();
    ASSERT_EQ(kt::read_file(system_library()), payload_bytes());
    // Our own engine, with both of its exports.
    void* h = dlopen(system_library().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    EXPECT_NE(dlsym(h, "SkinH_Attach"), nullptr);
    EXPECT_NE(dlsym(h, "SkinH_Attach_Ex"), nullptr);
    dlclose(h);
    // Nothing but the library was left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(home.file(".local/lib")), fs::directory_iterator()), 1);

    struct stat before {}, after {};
    ASSERT_EQ(stat(system_library().c_str(), &before), 0);
    // Not a wait: a rewrite must come late enough to change the file's time.
    std::this_thread::sleep_for(20ms);
    w = launch_here();
    ASSERT_NE(w, 0u);
    EXPECT_EQ(face_pixel(w), aero_colour(kada::skin::Face));
    close_and_wait();
    ASSERT_EQ(stat(system_library().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// What lies under a path, for a before/after comparison: its kind, and a
// file's bytes and identity (a rewrite in place changes its time, a
// replacement its inode), a folder's entries, a link's target and whether
// that exists.
std::string state_of(const std::string& path) {
    std::error_code ec;
    auto st = fs::symlink_status(path, ec);
    std::string out;
    if (fs::is_symlink(st)) {
        auto target = fs::read_symlink(path, ec);
        out = "link to " + target.string() + (fs::exists(target, ec) ? " (there)" : " (missing)");
    } else if (fs::is_directory(st)) {
        out = "folder:";
        for (const auto& e : fs::directory_iterator(path, ec)) out += " " + e.path().filename().string();
    } else if (fs::is_regular_file(st)) {
        struct stat s {};
        ::stat(path.c_str(), &s);
        out = "file " + std::to_string(s.st_ino) + " " + std::to_string(s.st_mtim.tv_sec) + "." +
              std::to_string(s.st_mtim.tv_nsec) + ": " + kt::read_file(path);
    } else {
        out = "nothing";
    }
    return out;
}

// Things already under the library's name (or in its way) that are not our
// engine: the program neither takes one for the engine nor changes it, and
// the first call into the engine ends in the library report.
struct Planted {
    const char* what;
    // Plants it into the home; gives the path to watch.
    std::function<std::string(const std::string& home, const std::string& library)> plant;
};

void PrintTo(const Planted& p, std::ostream* os) { *os << p.what; }

class SkinningPlanted : public Skinning, public ::testing::WithParamInterface<Planted> {};

TEST_P(SkinningPlanted, IsLeftAsItIsAndTheFirstCallReports) {
    const std::string watched = GetParam().plant(home.path(), system_library());
    const std::string before = state_of(watched);
    ASSERT_NE(before, "nothing");
    expect_library_report();
    EXPECT_EQ(state_of(watched), before);
}

INSTANTIATE_TEST_SUITE_P(
    UnderTheLibrarysName, SkinningPlanted,
    ::testing::Values(
        // Neither rewritten nor taken for the engine.
        Planted{"AFileThatIsNoLibrary",
                [](const std::string&, const std::string& lib) {
                    write_file(lib, "junk, not a library");
                    return lib;
                }},
        // Counts as present: nothing is written into it.
        Planted{"AFolder",
                [](const std::string&, const std::string& lib) {
                    fs::create_directories(lib);
                    return lib;
                }},
        Planted{"ALibraryWithoutTheExport",
                [](const std::string&, const std::string& lib) {
                    fs::create_directories(fs::path(lib).parent_path());
                    fs::copy_file(KT_STUB_NO_EXPORT, lib);
                    return lib;
                }},
        // A file where $HOME/.local should be: the folder cannot be made,
        // even by root. The program starts silently; the first call reports.
        Planted{"AFileInPlaceOfTheFolder",
                [](const std::string& home, const std::string&) {
                    write_file(home + "/.local", "x");
                    return home + "/.local";
                }},
        // Never followed: nothing appears where it points.
        Planted{"ALinkToElsewhere",
                [](const std::string& home, const std::string& lib) {
                    fs::create_directories(fs::path(lib).parent_path());
                    fs::create_directories(home + "/elsewhere");
                    fs::create_symlink(home + "/elsewhere/engine.so", lib);
                    return lib;
                }}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(Skinning, ACopyInTheProgramsFolderIsTakenFirst) {
    // The folder the deployment writes to holds a directory; the program's
    // own folder has the engine.
    fs::create_directories(system_library());
    std::string exe = program_copy();
    write_file(program_dir.file("SkinH_EL.dll"), payload_bytes());
    kt::WindowId w = launch_here(exe);
    ASSERT_NE(w, 0u);
    EXPECT_EQ(face_pixel(w), aero_colour(kada::skin::Face));
    close_and_wait();
    app.reset();

    // A library in the program's folder is taken even when it lacks the
    // export and a good one was deployed.
    fs::remove_all(system_library());
    write_file(system_library(), payload_bytes());
    fs::copy_file(KT_STUB_NO_EXPORT, program_dir.file("SkinH_EL.dll"), fs::copy_options::overwrite_existing);
    expect_library_report(exe);
}

TEST_F(Skinning, TheBareNameGoesThroughTheLoadersOwnSearch) {
    fs::create_directories(system_library());
    kt::TempDir libs;
    write_file(libs.file("SkinH_EL.dll"), payload_bytes());
    kt::WindowId w = launch_here(kt::program_path(), {{"LD_LIBRARY_PATH", libs.path()}});
    ASSERT_NE(w, 0u);
    EXPECT_EQ(face_pixel(w), aero_colour(kada::skin::Face));
}

TEST_F(Skinning, AWriteThatFailsPartWayLeavesNothingUnderTheName) {
    // No file may grow past half the library: the disk is full half-way.
    std::string lib_dir = home.file(".local/lib");
    fs::create_directories(lib_dir);
    expect_library_report(kt::program_path(), payload_bytes().size() / 2);
    EXPECT_FALSE(fs::exists(fs::symlink_status(system_library())));
    EXPECT_TRUE(fs::is_empty(lib_dir)) << "the part written is cleared away";
}

TEST_F(Skinning, TheWindowComesUpInAeroWithTheCoveredStripsInItsFace) {
    kt::WindowId w = launch_here();
    ASSERT_NE(w, 0u);
    x->screenshot("skinned-aero");
    const std::uint32_t face = aero_colour(kada::skin::Face);
    EXPECT_EQ(face_pixel(w), face);
    EXPECT_EQ(kt::read_file(home.file("tmp/aero.she")),
              std::string(reinterpret_cast<const char*>(kada::payloads::skin(1).data()), kada::payloads::skin(1).size()));
    auto all_face = [&](kt::Rect r) {
        auto [sx, sy] = at(w, r.x, r.y);
        auto px = x->pixels({sx, sy, r.width, r.height});
        return std::count(px.begin(), px.end(), face) == static_cast<long>(px.size());
    };
    // The strip right of the browser box, and the one below it where no
    // footer text stands.
    EXPECT_TRUE(all_face({872, 40, 19, 520}));
    EXPECT_TRUE(all_face({872, 528, 19, 32}));
    EXPECT_TRUE(all_face({0, 528, 78, 32}));
    EXPECT_TRUE(all_face({360, 528, 512, 32}));
    EXPECT_TRUE(all_face({0, 528, 872, 3}));
}

// Another account can write into /tmp before this user ever starts the
// program; nothing it leaves there reaches this user's window.
TEST_F(Skinning, SkinsPlantedInTheSharedTmpByAnotherAccountAreNeverLoaded) {
    if (geteuid() != 0) GTEST_SKIP() << "planting as another account needs root";
    // A well-formed skin of another look, owned by nobody.
    auto black = kada::payloads::skin(3);
    write_file(home.file("planted.she"), std::string(reinterpret_cast<const char*>(black.data()), black.size()));
    const std::string mine = "/tmp/kada-vod-" + std::to_string(geteuid());

    kt::WindowId w = launch_with_shared_tmp("install -o 65534 -g 65534 -m 0644 '" + home.file("planted.she") +
                                            "' /tmp/aero.she");
    ASSERT_NE(w, 0u) << app->stderr_text();
    x->screenshot("planted-tmp-aero");
    EXPECT_EQ(face_pixel(w), aero_colour(kada::skin::Face)) << "the window shows the planted skin";
    struct stat st {};
    ASSERT_EQ(lstat(seen_by_program(mine).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(kt::read_file(seen_by_program(mine + "/aero.she")),
              std::string(reinterpret_cast<const char*>(kada::payloads::skin(1).data()), kada::payloads::skin(1).size()));
    EXPECT_EQ(kt::read_file(seen_by_program("/tmp/aero.she")).size(), black.size()) << "left as it was";
    EXPECT_EQ(app->stderr_text(), "");
    close_and_wait();
    app.reset();

    // The program's own folder name, taken first by the other account, open
    // to all, with the skin inside: refused, said, and the default look.
    w = launch_with_shared_tmp("mkdir -m 0777 " + mine + "\ninstall -m 0644 '" + home.file("planted.she") + "' " + mine +
                               "/aero.she\nchown -R 65534:65534 " + mine);
    ASSERT_NE(w, 0u) << app->stderr_text();
    x->screenshot("planted-tmp-folder");
    EXPECT_NE(face_pixel(w), aero_colour(kada::skin::Face));
    EXPECT_NE(face_pixel(w), skin_colour(3, kada::skin::Face)) << "the window shows the planted skin";
    EXPECT_NE(app->stderr_text().find(mine + " belongs to another account (uid 65534)"), std::string::npos)
        << app->stderr_text();
    EXPECT_EQ(kt::read_file(seen_by_program(mine + "/aero.she")).size(), black.size()) << "left as it was";
    EXPECT_TRUE(app->running());
}

TEST_F(Skinning, ACorruptAeroFileLeavesTheDefaultLookAndAWorkingWindow) {
    // What the skin looks like, then the same program with a corrupt file in
    // its place: the difference is the skin's doing.
    kt::WindowId w = launch_here();
    ASSERT_NE(w, 0u);
    auto [bx, by] = at(w, 654 + 8, 3 + 4);  // inside the play button, off its caption
    std::uint32_t skinned_face = face_pixel(w), skinned_button = x->pixel(bx, by);
    close_and_wait();
    app.reset();

    write_file(home.file("tmp/aero.she"), std::string(".SHE\x01\0\0\0NAME\xff\xff\xff\xff", 16));
    w = launch_here();
    ASSERT_NE(w, 0u);
    x->screenshot("corrupt-aero");
    std::tie(bx, by) = at(w, 654 + 8, 3 + 4);
    EXPECT_NE(face_pixel(w), skinned_face);
    EXPECT_NE(x->pixel(bx, by), skinned_button);
    EXPECT_EQ(kt::read_file(home.file("tmp/aero.she")).size(), 16u) << "left as it was";
    x->type_ascii("still-works");
    press_play(w);
    ASSERT_TRUE(server->wait_requests_to("/play.php", 1)) << app->stderr_text();
    EXPECT_EQ(server->requests_to("/play.php")[0].target, "/play.php?str=still-works");
    EXPECT_TRUE(app->running());
}

TEST_F(Skinning, OnADarkSkinTheLabelInDefaultBlackTakesTheSkinsTextAndRedStaysRed) {
    // The black skin's file planted under the name the program looks for.
    auto p = kada::payloads::skin(3);
    write_file(home.file("tmp/aero.she"), std::string(reinterpret_cast<const char*>(p.data()), p.size()));
    kt::WindowId w = launch_here();
    ASSERT_NE(w, 0u);
    x->screenshot("skinned-black");
    EXPECT_EQ(face_pixel(w), skin_colour(3, kada::skin::Face));
    auto count_near = [&](kt::Rect r, std::uint32_t colour) {
        auto [sx, sy] = at(w, r.x, r.y);
        auto px = x->pixels({sx, sy, r.width, r.height});
        return std::count_if(px.begin(), px.end(), [&](std::uint32_t v) {
            for (int shift : {16, 8, 0})
                if (std::abs(int((v >> shift) & 0xFF) - int((colour >> shift) & 0xFF)) > 40) return false;
            return true;
        });
    };
    EXPECT_GT(count_near({40, 8, 104, 24}, skin_colour(3, kada::skin::Text)), 20) << "视频播放地址 readable";
    EXPECT_GT(count_near({80, 536, 88, 16}, 0xFF0000), 5) << "咔嗒网制作 keeps its red";
}

}  // namespace
