// The binding against real shared libraries: a stand-in that records its
// call, one that lacks the export, and places where nothing loads.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <filesystem>
#include <string>
#include <vector>

#include "skin/binding.h"

namespace fs = std::filesystem;

namespace {

// How often the report callback ran and the names it got last; it is reset before each case so
// counts start at zero.
struct Reported {
    int count = 0;
    std::string library, export_name;
};
Reported g_reported;

// The report callback handed to EngineBinding; it only records, so the tests can check what was
// named as missing.
void record_report(std::string_view library, std::string_view export_name) {
    ++g_reported.count;
    g_reported.library = library;
    g_reported.export_name = export_name;
}

class Binding : public ::testing::Test {
protected:
    void SetUp() override { g_reported = {}; }
    // What the recording stand-in saw, read through a handle of our own.
    template <class F>
    static F stub_fn(const char* name) {
        // RTLD_NOLOAD returns a handle only when the library is already in the process, so looking
        // never loads it. The reference taken here is dropped at once, and the pointer stays
        // usable while the binding keeps the library loaded.
        void* h = dlopen(KT_STUB_ENGINE, RTLD_NOW | RTLD_NOLOAD);
        if (!h) return nullptr;
        auto f = reinterpret_cast<F>(dlsym(h, name));
        dlclose(h);
        return f;
    }
    static bool stub_loaded() {
        void* h = dlopen(KT_STUB_ENGINE, RTLD_NOW | RTLD_NOLOAD);
        if (h) dlclose(h);
        return h != nullptr;
    }
    // One path that does not exist and one that exists but is a directory, so neither loads.
    const std::string missing = "/nonexistent/kada/SkinH_EL.dll";
    const std::string a_directory = fs::temp_directory_path().string();
};

TEST_F(Binding, LoadsTheFirstLibraryThatLoadsAndCallsItsExport) {
    kada::skin::EngineBinding b(record_report, {missing, a_directory, KT_STUB_ENGINE, KT_STUB_NO_EXPORT});
    EXPECT_FALSE(b.loaded());
    EXPECT_FALSE(stub_loaded()) << "nothing loads before the first call";
    EXPECT_EQ(b.attach_ex("/t/aero.she", ""), 42);
    EXPECT_TRUE(b.loaded());
    EXPECT_EQ(b.attach_ex("/t/second.she", "arg"), 42);
    EXPECT_EQ(g_reported.count, 0);
    auto calls = stub_fn<int (*)()>("stub_calls");
    auto path = stub_fn<const char* (*)()>("stub_last_path");
    auto argument = stub_fn<const char* (*)()>("stub_last_argument");
    ASSERT_TRUE(calls && path && argument);
    // Both calls reached one loaded copy, which kept the second call's arguments.
    EXPECT_EQ(calls(), 2);
    EXPECT_STREQ(path(), "/t/second.she");
    EXPECT_STREQ(argument(), "arg");
    b.unload();
    EXPECT_FALSE(b.loaded());
    EXPECT_FALSE(stub_loaded()) << "unload lets the library go";
}

TEST_F(Binding, MissingLibraryOrExportIsReportedAndNothingIsCalledOrKept) {
    // Either nothing loads, or the first library to load lacks the export.
    const std::vector<std::vector<std::string>> cases = {
        {missing},
        {missing, a_directory},
        {KT_STUB_NO_EXPORT},
        // The first library that loads is taken, even when a later one has
        // the export.
        {missing, KT_STUB_NO_EXPORT, KT_STUB_ENGINE},
    };
    for (const auto& candidates : cases) {
        g_reported = {};
        kada::skin::EngineBinding b(record_report, candidates);
        // Failure gives -1 and exactly one report, which names the library and export by fixed
        // names rather than by the paths tried.
        EXPECT_EQ(b.attach_ex("x.she", ""), -1);
        EXPECT_EQ(g_reported.count, 1);
        EXPECT_EQ(g_reported.library, "SkinH_EL.dll");
        EXPECT_EQ(g_reported.export_name, "SkinH_Attach_Ex");
        EXPECT_FALSE(b.loaded());
        void* h = dlopen(KT_STUB_NO_EXPORT, RTLD_NOW | RTLD_NOLOAD);
        EXPECT_EQ(h, nullptr) << "a library without the export is let go again";
        if (h) dlclose(h);
        EXPECT_FALSE(stub_loaded());
    }
}

}  // namespace
