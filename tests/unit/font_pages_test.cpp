#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/font_pages.h"

namespace fs = std::filesystem;

namespace {

TEST(FontPages, OnlyReadOnlyFontFilesWithNoPagesOfTheirOwnAreGivenBack) {
    using kada::platform::is_read_only_font_mapping;
    struct Case {
        const char* perms;
        const char* path;
        std::size_t anonymous_kib;
        bool give_back;
    } cases[] = {
        {"r--p", "/usr/share/fonts/truetype/arphic/uming.ttc", 0, true},
        {"r--p", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 0, true},
        {"r--p", "/home/u/.local/share/fonts/My Font Bold.OTF", 0, true},
        {"r--p", "/usr/share/fonts/type1/urw-base35/NimbusSans-Regular.pfb", 0, true},
        {"r--s", "/usr/share/fonts/x.ttf", 0, false},
        {"rw-p", "/usr/share/fonts/x.ttf", 0, false},
        {"r-xp", "/usr/share/fonts/x.ttf", 0, false},
        // Written once and made read-only again: those pages exist nowhere
        // else.
        {"r--p", "/usr/share/fonts/x.ttf", 4, false},
        {"r--p", "/usr/share/fonts/x.ttf (deleted)", 0, false},
        {"r--p", "/usr/lib/x86_64-linux-gnu/libfreetype.so.6", 0, false},
        {"r--p", "/usr/share/fonts/truetype/ttf", 0, false},
        {"r--p", "[vvar]", 0, false},
        {"r--p", "", 0, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_read_only_font_mapping(c.perms, c.path, c.anonymous_kib), c.give_back)
            << c.perms << " " << c.path << " anonymous " << c.anonymous_kib;
}

// Resident kB of this process's mapping that starts at `start`.
long resident_kib(const void* start) {
    char head[32];
    std::snprintf(head, sizeof head, "%lx-", reinterpret_cast<unsigned long>(start));
    std::ifstream in("/proc/self/smaps");
    std::string line;
    bool in_it = false;
    while (std::getline(in, line)) {
        if (line.rfind(head, 0) == 0) in_it = true;
        else if (in_it && line.rfind("Rss:", 0) == 0) return std::strtol(line.c_str() + 4, nullptr, 10);
    }
    return -1;
}

class FontFile : public ::testing::Test {
protected:
    static constexpr std::size_t kSize = 1 << 20;
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "kada-font-pages-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        path = dir + "/face.ttf";
        std::string bytes(kSize, '\0');
        for (std::size_t i = 0; i < kSize; ++i) bytes[i] = static_cast<char>('a' + i % 26);
        std::ofstream(path, std::ios::binary) << bytes;
    }
    void TearDown() override {
        for (void* m : maps) munmap(m, kSize);
        fs::remove_all(dir);
    }
    // The file mapped as FreeType maps a font (read-only, private), every
    // page read.
    char* mapped(int prot) {
        int fd = open(path.c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        void* m = mmap(nullptr, kSize, prot, MAP_PRIVATE, fd, 0);
        close(fd);
        EXPECT_NE(m, MAP_FAILED);
        maps.push_back(m);
        auto* p = static_cast<char*>(m);
        volatile char sum = 0;
        for (std::size_t i = 0; i < kSize; i += 4096) sum = sum + p[i];
        return p;
    }
    std::string dir, path;
    std::vector<void*> maps;
};

TEST_F(FontFile, ItsPagesAreGivenBackAndReadAgainUnchanged) {
    char* font = mapped(PROT_READ);
    ASSERT_GE(resident_kib(font), 1024);
    EXPECT_GE(kada::platform::release_font_file_pages(), kSize);
    EXPECT_EQ(resident_kib(font), 0);
    for (std::size_t i = 0; i < kSize; i += 1000) ASSERT_EQ(font[i], 'a' + i % 26) << i;
}

TEST_F(FontFile, PagesOfItsOwnAreKept) {
    // Written in place, then made read-only, and writable all along: those
    // pages are the mapping's own, and would be lost.
    char* patched = mapped(PROT_READ | PROT_WRITE);
    std::memset(patched, '#', 8192);
    ASSERT_EQ(mprotect(patched, kSize, PROT_READ), 0);
    char* writable = mapped(PROT_READ | PROT_WRITE);
    std::memset(writable + 4096, '!', 4096);
    kada::platform::release_font_file_pages();
    EXPECT_EQ(patched[0], '#');
    EXPECT_EQ(patched[8191], '#');
    EXPECT_EQ(writable[4096], '!');
    EXPECT_GE(resident_kib(patched), 1024);
}

}  // namespace
