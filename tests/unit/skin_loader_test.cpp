/*
 * Tests three related pieces of skin handling: the catalogue that turns a number into a skin name
 * and file path, the payload table that holds one skin file per number, and SkinLoader, which
 * writes the chosen payload into a temporary directory and hands a path to an engine.
 * RecordingEngine captures each attach_ex call, so tests can check the path and argument the
 * loader passed. The fixture creates a fresh mkdtemp directory with a "tmp/" subdirectory for each
 * test and deletes it in TearDown. The loader reads the temporary path through a callback, so a
 * test can redirect or empty `temp` before calling load.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "payloads/payloads.h"
#include "skin/catalogue.h"
#include "skin/skin_loader.h"

namespace fs = std::filesystem;
using kada::skin::SkinLoader;

namespace {

// Zero, negatives, 24 and up and both integer extremes all give "aero", the same name as 1. So
// anything outside 1..23 falls back to the first entry, while 22 and 23 are the last two real
// names.
TEST(SkinCatalogue, NumbersOutsideTheCatalogueSelectAero) {
    const struct {
        std::int32_t number;
        std::string_view name;
    } cases[] = {{24, "aero"}, {0, "aero"}, {-1, "aero"}, {100, "aero"}, {INT_MIN, "aero"},
                 {INT_MAX, "aero"}, {1, "aero"}, {23, "xmp"}, {22, "wish"}};
    // Streaming the number after the check labels which case failed.
    for (const auto& c : cases) EXPECT_EQ(kada::skin::skin_name(c.number), c.name) << c.number;
}

TEST(SkinCatalogue, EveryNumberSelectsItsOwnNameInAlphabeticalOrder) {
    const std::string_view expected[] = {"aero",  "asus",       "black",   "compact",   "darkroyale", "dogmax",
                                         "elegance", "enjoy",   "gem",     "hlong",     "homestead",  "insomnia",
                                         "itunes", "longhorn",  "office2007", "ouframe", "pixos",     "qq2008",
                                         "royale", "storm",     "vista",   "wish",      "xmp"};
    // Each check compares a neighbour with the previous name using strictly-less, which proves the
    // list is sorted and has no duplicates.
    for (std::int32_t n = 1; n <= 23; ++n) {
        EXPECT_EQ(kada::skin::skin_name(n), expected[n - 1]) << n;
        if (n > 1) {
            EXPECT_LT(kada::skin::skin_name(n - 1), kada::skin::skin_name(n));
        }
    }
    // A slash is added only when the directory lacks one: "/t" and 23 give "/t/xmp.she". Number 24
    // falls back to aero, and an empty directory gives a bare file name.
    EXPECT_EQ(kada::skin::skin_file_path("/t/", 24), "/t/aero.she");
    EXPECT_EQ(kada::skin::skin_file_path("/t", 23), "/t/xmp.she");
    EXPECT_EQ(kada::skin::skin_file_path("", 3), "black.she");
}

TEST(SkinPayloads, EachIsASkinFileOfItsOwn) {
    for (std::int32_t n = 1; n <= 23; ++n) {
        auto p = kada::payloads::skin(n);
        // At least eight bytes are required before reading the four-byte ".SHE" header.
        ASSERT_GE(p.size(), 8u) << n;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.data()), 4), ".SHE") << n;
        // Each earlier number is compared with this one, so all 253 pairs among 23 payloads must
        // differ.
        for (std::int32_t m = 1; m < n; ++m) {
            auto q = kada::payloads::skin(m);
            EXPECT_FALSE(p.size() == q.size() && std::equal(p.begin(), p.end(), q.begin())) << n << " = " << m;
        }
    }
    // Unlike skin_name, the payload lookup does not fall back: out-of-range numbers get an empty
    // payload.
    EXPECT_TRUE(kada::payloads::skin(0).empty());
    EXPECT_TRUE(kada::payloads::skin(24).empty());
}

// Records every call the loader makes into the engine.
class RecordingEngine : public kada::skin::SkinEngine {
public:
    struct Call {
        std::string path, argument;
        bool argument_null;
    };
    int attach_ex(const char* path, const char* argument) override {
        // A null pointer is stored as "", and argument_null keeps the difference, so a test can
        // tell an empty string from a null argument. The fixed return value is never read by these
        // tests.
        calls.push_back({path ? path : "", argument ? argument : "", argument == nullptr});
        return 3;
    }
    std::vector<Call> calls;
};

class SkinLoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX suffix inside the string's own buffer. If it fails, the
        // ASSERT ends the test before `dir` is set.
        std::string tmpl = (fs::temp_directory_path() / "kada-skins-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        // The trailing slash lets tests build expected paths as temp + "aero.she".
        temp = dir + "/tmp/";
        fs::create_directory(temp);
    }
    void TearDown() override { fs::remove_all(dir); }

    SkinLoader loader() {
        // The lambda reads `temp` each time it is called, so reassigning `temp` in a test changes
        // where the loader writes.
        return SkinLoader(engine, kada::payloads::skin, [this] { return temp; });
    }
    // The loader as the main window calls it, with a path and an engine
    // argument of the caller's.
    void load(std::int32_t number, std::string& path, bool path_given, std::string& arg, bool arg_given) {
        // The number is always marked as given. The loader may write a resolved path back into
        // `path` and clear `arg`, which the tests then inspect.
        loader().load({number, true}, {path, path_given}, {arg, arg_given});
    }
    static std::string content(const std::string& path) {
        // A missing or unreadable file yields an empty string.
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static std::string payload(std::int32_t n) {
        auto p = kada::payloads::skin(n);
        return std::string(reinterpret_cast<const char*>(p.data()), p.size());
    }
    // Used to prove that the loader leaves no extra files behind in the temporary directory.
    std::vector<std::string> temp_entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(temp)) names.push_back(e.path().filename().string());
        return names;
    }

    std::string dir, temp;
    RecordingEngine engine;
};

// On a fresh directory the startup load writes payload 1 as aero.she, readable by others. It
// attaches that file with an empty, non-null argument.
TEST_F(SkinLoaderTest, FreshTemporaryDirectoryGetsAeroWrittenAndAttached) {
    kada::skin::load_startup_skin(loader());
    ASSERT_EQ(engine.calls.size(), 1u);
    EXPECT_EQ(engine.calls[0].path, temp + "aero.she");
    EXPECT_EQ(engine.calls[0].argument, "");
    EXPECT_FALSE(engine.calls[0].argument_null);
    EXPECT_EQ(content(temp + "aero.she"), payload(1));
    EXPECT_EQ(temp_entries(), std::vector<std::string>{"aero.she"});
    EXPECT_EQ(fs::status(temp + "aero.she").permissions() & fs::perms::others_read, fs::perms::others_read);
}

TEST_F(SkinLoaderTest, NumberSelectsTheFileAndThePathLandsInTheCallersVariable) {
    // 23 selects xmp, 100 falls back to aero (payload 1), and 5 selects compact. The file content
    // is compared with the payload of the fallback number.
    for (std::int32_t n : {23, 100, 5}) {
        std::string path, arg;
        load(n, path, false, arg, false);
        std::string expected = temp + std::string(kada::skin::skin_name(n)) + ".she";
        EXPECT_EQ(path, expected);
        EXPECT_EQ(engine.calls.back().path, expected);
        EXPECT_EQ(content(expected), payload(kada::skin::clamp_skin_number(n)));
    }
}

// Whatever already sits at the skin's file name (junk, an empty file, a directory or a dangling
// symlink) is neither rewritten nor replaced, yet its path is still handed to the engine.
TEST_F(SkinLoaderTest, WhateverStandsAtTheNameIsLeftAloneAndHandedOver) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> plant;
    };
    const std::string outside = dir + "/outside";
    const Case cases[] = {
        {"junk file", [](const std::string& p) { std::ofstream(p, std::ios::binary) << "not a skin\x01\x02"; }},
        {"empty file", [](const std::string& p) { std::ofstream(p, std::ios::binary); }},
        {"directory", [](const std::string& p) { fs::create_directory(p); }},
        {"dangling link", [&](const std::string& p) { fs::create_symlink(outside, p); }},
    };
    for (const auto& c : cases) {
        std::string at = temp + "aero.she";
        fs::remove_all(at);
        c.plant(at);
        struct stat before {};
        // lstat does not follow links, so the symlink itself is compared. Inode, nanosecond mtime
        // and mode would change if the entry were recreated.
        ASSERT_EQ(lstat(at.c_str(), &before), 0);
        // Only regular files are read; directories and links are compared by their stat data
        // alone.
        std::string before_content = fs::is_regular_file(fs::symlink_status(at)) ? content(at) : "";

        std::string path, arg;
        load(24, path, false, arg, false);
        EXPECT_EQ(engine.calls.back().path, at) << c.what;
        struct stat after {};
        ASSERT_EQ(lstat(at.c_str(), &after), 0) << c.what;
        EXPECT_EQ(after.st_ino, before.st_ino) << c.what;
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << c.what;
        EXPECT_EQ(after.st_mode, before.st_mode) << c.what;
        if (S_ISREG(after.st_mode)) {
            EXPECT_EQ(content(at), before_content) << c.what;
        }
        // A file created at the link's target would mean the loader wrote through the symlink.
        EXPECT_FALSE(fs::exists(outside)) << c.what << ": written through the link";
        EXPECT_EQ(temp_entries().size(), 1u) << c.what;
    }
}

// A caller path that exists is attached as is, the caller's variable is left alone, and nothing is
// written to the temporary directory.
TEST_F(SkinLoaderTest, AnExistingPathOfTheCallersIsAttachedUnchanged) {
    std::string mine = dir + "/my skin.she";
    std::ofstream(mine) << "anything";
    std::string path = mine, arg;
    load(7, path, true, arg, false);
    EXPECT_EQ(path, mine);
    ASSERT_EQ(engine.calls.size(), 1u);
    EXPECT_EQ(engine.calls[0].path, mine);
    EXPECT_TRUE(temp_entries().empty());
    // A directory counts as existing too.
    path = dir;
    load(7, path, true, arg, false);
    EXPECT_EQ(path, dir);
    EXPECT_EQ(engine.calls.back().path, dir);
    EXPECT_TRUE(temp_entries().empty());
}

// A caller path naming nothing is overwritten with the catalogue path, and its missing parent
// directory is not created.
TEST_F(SkinLoaderTest, APathThatNamesNothingIsReplacedByTheCataloguePath) {
    std::string path = dir + "/no/such.she", arg;
    load(2, path, true, arg, false);
    EXPECT_EQ(path, temp + "asus.she");
    EXPECT_EQ(engine.calls.back().path, temp + "asus.she");
    EXPECT_EQ(content(temp + "asus.she"), payload(2));
    EXPECT_FALSE(fs::exists(dir + "/no"));
}

// A given argument reaches the engine byte for byte and stays in the caller's variable. When it is
// not given, the variable is cleared and the engine receives "", never null.
TEST_F(SkinLoaderTest, EngineArgumentIsPassedWhenGivenAndEmptiedWhenNot) {
    std::string path, arg = "mode=x \xe4\xb8\xad";
    load(1, path, false, arg, true);
    EXPECT_EQ(engine.calls.back().argument, "mode=x \xe4\xb8\xad");
    EXPECT_EQ(arg, "mode=x \xe4\xb8\xad");
    path.clear();
    load(1, path, false, arg, false);
    EXPECT_EQ(engine.calls.back().argument, "");
    EXPECT_FALSE(engine.calls.back().argument_null);
    EXPECT_EQ(arg, "");
}

TEST_F(SkinLoaderTest, UnwritableTemporaryDirectoryStillCallsTheEngine) {
    // A file where the folder should be: no write can succeed there, even
    // for root.
    std::ofstream(dir + "/blocked") << "x";
    // A path under a regular file can never be created, so the write must fail. The engine is
    // still called once with the would-be path, and the blocking file keeps its "x".
    temp = dir + "/blocked/";
    std::string path, arg;
    load(24, path, false, arg, false);
    ASSERT_EQ(engine.calls.size(), 1u);
    EXPECT_EQ(engine.calls[0].path, dir + "/blocked/aero.she");
    EXPECT_EQ(content(dir + "/blocked"), "x");
}

TEST_F(SkinLoaderTest, NoTemporaryDirectoryWritesNothingAndGivesTheEngineNoFile) {
    // The current directory is the program's own: no skin file lands there.
    temp.clear();
    std::string cwd = fs::current_path().string();
    fs::current_path(dir);
    std::string path, arg;
    load(24, path, false, arg, false);
    // The directory is restored before any ASSERT so that an early return cannot leave later tests
    // running in `dir`.
    fs::current_path(cwd);
    EXPECT_EQ(path, "");
    ASSERT_EQ(engine.calls.size(), 1u);
    EXPECT_EQ(engine.calls.back().path, "");
    EXPECT_FALSE(fs::exists(dir + "/aero.she"));
    EXPECT_TRUE(fs::is_empty(dir + "/tmp"));
}

}  // namespace
