/*
 * Exercises the torrent decisions that need no session: which file to play, which cached torrents
 * to evict, whether a path resolves inside a root, how a piece bitfield maps to byte ranges of one
 * file, and JSON string quoting. Only stays_inside touches the filesystem, through a per-process
 * temp folder holding a symlink to /etc.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "torrent/choice.hpp"

namespace kada::torrent {
namespace {

TEST(TorrentChoice, PicksTheLargestPlayableFile) {
  struct Case {
    const char* what;
    std::vector<FileEntry> files;
    int expected;
  };
  // A true third field rules a file out whatever its size; extensions match without case, only in
  // the last path component, and equal sizes keep the earlier index.
  const Case cases[] = {
      {"empty", {}, -1},
      {"nothing playable", {{"a.txt", 10, false}, {"b.m3u8", 10, false}, {"c.exe", 99, false}}, -1},
      {"larger non-video ignored", {{"a.iso", 900, false}, {"b.mkv", 100, false}, {"c.MP4", 200, false}}, 2},
      {"symlink or pad file never", {{"a.mp4", 900, true}, {"b.webm", 100, false}}, 1},
      {"empty file never", {{"a.mp4", 0, false}}, -1},
      {"first of equals", {{"x/a.mp4", 5, false}, {"y/b.mp4", 5, false}}, 0},
      {"dot only in a folder", {{"v.mp4/readme", 500, false}, {"z.ogv", 4, false}}, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(pick_playable_file(c.files), c.expected) << c.what;
}

TEST(TorrentChoice, EvictsLeastRecentlyPlayedAndNeverWhatIsInUse) {
  std::vector<CachedTorrent> cached = {
      {"new", 40, 300, false}, {"old", 40, 100, false}, {"busy", 40, 50, true}, {"mid", 40, 200, false}};
  // Adding 50 under a cap of 150: dropping "old" leaves 120 + 50 = 170, still over, so "mid" goes
  // too, giving 130; "busy" is never chosen.
  Eviction e = choose_evictions(cached, 50, 150);  // 160 used
  EXPECT_EQ(e.remove, (std::vector<std::string>{"old", "mid"}));
  EXPECT_TRUE(e.fits);
  // 160 + 10 = 170 fits the cap of 170 exactly, so nothing is removed.
  Eviction none = choose_evictions(cached, 10, 170);
  EXPECT_TRUE(none.remove.empty());
  EXPECT_TRUE(none.fits);
  // Only "busy" would be left: 40 + 120 > 150 — nothing is thrown away.
  Eviction no = choose_evictions(cached, 120, 150);
  EXPECT_FALSE(no.fits);
  EXPECT_TRUE(no.remove.empty());
  EXPECT_FALSE(choose_evictions({}, 151, 150).fits);
}

TEST(TorrentChoice, PathsStayInsideTheirRoot) {
  namespace fs = std::filesystem;
  fs::path root = fs::temp_directory_path() / ("kada-choice-" + std::to_string(getpid()));
  fs::create_directories(root / "real");
  fs::create_symlink("/etc", root / "link");
  EXPECT_TRUE(stays_inside(root, root / "a" / "b.mp4"));
  EXPECT_TRUE(stays_inside(root, root / "real" / "b.mp4"));
  EXPECT_FALSE(stays_inside(root, root / ".." / "b.mp4"));
  EXPECT_FALSE(stays_inside(root, root / "a" / ".." / ".." / "b.mp4"));
  EXPECT_FALSE(stays_inside(root, "/etc/passwd"));
  // The root itself does not count as inside it.
  EXPECT_FALSE(stays_inside(root, root));
  // Lexically inside, but the link resolves to /etc.
  EXPECT_FALSE(stays_inside(root, root / "link" / "passwd"));
  fs::remove_all(root);
}

TEST(TorrentChoice, BufferedRangesFollowTheFileNotThePieces) {
  // Pieces of 10 bytes, a file from byte 15 to 45.
  std::vector<bool> have = {true, true, true, false, true};
  // File bytes 15–45 span pieces 1–4: pieces 1 and 2 give file bytes [0,15), piece 3 is missing,
  // and piece 4 gives [25,30); piece 0 lies before the file.
  auto r = have_ranges(have, 10, 15, 30);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].first, 0u);
  EXPECT_EQ(r[0].end, 15u);
  EXPECT_EQ(r[1].first, 25u);
  EXPECT_EQ(r[1].end, 30u);
  EXPECT_TRUE(have_ranges({}, 10, 0, 30).empty());
}

TEST(TorrentChoice, JsonStringsAreSafe) {
  EXPECT_EQ(json_string("a\"b\\c\n</script>\x01"), "\"a\\\"b\\\\c\\n\\u003c/script>\xef\xbf\xbd\"");
  EXPECT_EQ(json_string("\xff"), "\"\xef\xbf\xbd\"");
}

}  // namespace
}  // namespace kada::torrent
