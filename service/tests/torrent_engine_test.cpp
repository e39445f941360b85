// The torrent engine against seeders of the test's own on loopback.
#include <arpa/inet.h>
#include <dirent.h>
#include <glib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>

#include "http_client.hpp"
#include "torrent/choice.hpp"
#include "torrent/peer_tuning.hpp"
#include "torrent_harness.hpp"

namespace kada::test {
namespace {

namespace fs = std::filesystem;
using torrent::Engine;

struct Ready {
  bool called = false;
  std::optional<SourceInfo> info;
  std::optional<SourceError> error;
};

void watch_ready(ByteSource& source, Ready& r) {
  source.when_ready([&r](const SourceInfo* info, const SourceError* error) {
    r.called = true;
    if (info) r.info = *info;
    if (error) r.error = *error;
  });
}

struct ReadResult {
  std::string bytes;
  std::optional<SourceError> error;
};

// Reads [offset, offset + length) through as many reads as the source needs.
// Every answer must come with what keeps its bytes (the stream holds on to
// them): they are held to the end, past the engine's own use of them, and
// must still be the bytes that were read.
ReadResult read_range(ByteSource& source, std::uint64_t offset, std::uint64_t length, double seconds = 30) {
  ReadResult out;
  struct Held {
    ByteSource::Keep keep;
    std::string_view bytes;
    std::size_t at;  // in out.bytes
  };
  std::vector<Held> held;
  bool pending = false;
  gint64 until = g_get_monotonic_time() + static_cast<gint64>(seconds * G_USEC_PER_SEC);
  while (out.bytes.size() < length && !out.error && g_get_monotonic_time() < until) {
    pending = true;
    bool empty = false;
    std::uint64_t at = offset + out.bytes.size();
    source.read(at, static_cast<std::size_t>(length - out.bytes.size()),
                [&](std::string_view bytes, const SourceError* error, const ByteSource::Keep& keep) {
                  pending = false;
                  if (error) out.error = *error;
                  empty = bytes.empty();
                  if (!bytes.empty()) {
                    EXPECT_TRUE(keep) << "bytes at " << at << " come without what keeps them";
                    held.push_back({keep, bytes, out.bytes.size()});
                  }
                  out.bytes.append(bytes);
                });
    double left = static_cast<double>(until - g_get_monotonic_time()) / G_USEC_PER_SEC;
    if (!run_until([&] { return !pending; }, left)) break;
    if (empty && !out.error) break;
  }
  for (const Held& h : held) {
    if (h.keep) {
      EXPECT_TRUE(h.bytes == std::string_view(out.bytes).substr(h.at, h.bytes.size())) << "held bytes changed";
    }
  }
  return out;
}

std::set<std::string> tree(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.insert(it->path().lexically_relative(dir).string());
  }
  return out;
}

int open_descriptors() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

class TorrentEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_path(::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    engine_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  Engine& engine(std::function<void(torrent::EngineConfig&)> tweak = {}) {
    if (!engine_) {
      torrent::EngineConfig c = loopback_engine_config(root_ / "cache");
      if (tweak) tweak(c);
      engine_ = std::make_unique<Engine>(c);
    }
    return *engine_;
  }
  std::unique_ptr<ByteSource> open(const std::string& magnet) {
    SourceError e;
    auto s = engine().open_magnet(magnet, &e);
    EXPECT_TRUE(s) << e.message;
    return s;
  }
  // A one-file torrent, seeded, and read through once.
  struct Played {
    std::vector<TorrentFileSpec> files;
    BuiltTorrent torrent;
    std::unique_ptr<Seeder> seeder;
    std::unique_ptr<ByteSource> source;
  };
  Played play_through(const std::string& name, std::size_t size, unsigned salt) {
    Played p;
    p.files = {{{name}, pattern_bytes(size, salt), ""}};
    p.torrent = build_torrent(name, p.files, 32 * 1024, true);
    p.seeder = std::make_unique<Seeder>(p.torrent, p.files, root_ / "seeder");
    p.source = open(magnet_for(p.torrent) + p.seeder->peer_param());
    ReadResult all = read_range(*p.source, 0, size);
    EXPECT_FALSE(all.error) << all.error->message;
    EXPECT_TRUE(all.bytes == p.files[0].bytes);
    return p;
  }
  fs::path root_;
  std::unique_ptr<Engine> engine_;
};

TEST_F(TorrentEngineTest, PlaysTheLargestPlayableFileWithTheRightBytes) {
  struct Case {
    const char* what;
    std::vector<TorrentFileSpec> files;
    bool single;
    std::size_t expected;  // index of the file that plays
  };
  std::vector<Case> cases = {
      {"single file", {{{"clip.mp4"}, pattern_bytes(300 * 1024 + 7, 1), ""}}, true, 0},
      {"several files, a bigger one not playable, pieces across files",
       {{{"readme.txt"}, pattern_bytes(5000, 2), ""},
        {{"extras", "small.mkv"}, pattern_bytes(100 * 1024, 3), ""},
        {{"big.iso"}, pattern_bytes(600 * 1024, 4), ""},
        {{"movie", "Main.MP4"}, pattern_bytes(400 * 1024 + 13, 5), ""},
        {{"sub.srt"}, pattern_bytes(3000, 6), ""}},
       false,
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    engine_.reset();
    fs::remove_all(root_ / "cache");
    BuiltTorrent t = build_torrent(c.single ? c.files[0].path.back() : "T", c.files, 16 * 1024, c.single);
    Seeder seeder(t, c.files, root_ / ("seeder-" + t.info_hash_hex));
    auto source = open(magnet_for(t) + "&dn=T" + seeder.peer_param());
    Ready r;
    watch_ready(*source, r);
    ASSERT_TRUE(run_until([&] { return r.called; }, 30));
    ASSERT_TRUE(r.info) << r.error->message;
    const std::string& want = c.files[c.expected].bytes;
    EXPECT_EQ(r.info->size, want.size());
    EXPECT_EQ(r.info->name, c.files[c.expected].path.back());
    EXPECT_EQ(r.info->content_type, "video/mp4");
    // The end first, as a player looking for an index does, then all of it.
    ReadResult tail = read_range(*source, want.size() - 1000, 1000);
    ASSERT_FALSE(tail.error) << tail.error->message;
    EXPECT_TRUE(tail.bytes == want.substr(want.size() - 1000));
    ReadResult all = read_range(*source, 0, want.size());
    ASSERT_FALSE(all.error) << all.error->message;
    EXPECT_TRUE(all.bytes == want);
    ReadResult past = read_range(*source, want.size(), 10);
    EXPECT_TRUE(past.bytes.empty());
    EXPECT_FALSE(past.error);
    // Nothing but the played file is fetched (the pieces it shares with
    // its neighbours aside).
    std::uint64_t on_disk = 0;
    for (const auto& e : fs::recursive_directory_iterator(root_ / "cache" / "data")) {
      if (e.is_regular_file()) on_disk += e.file_size();
    }
    EXPECT_LT(on_disk, want.size() + 2 * 16 * 1024 + 5000);
  }
}

TEST_F(TorrentEngineTest, ASeekToTheMiddleIsAnsweredBeforeTheFileArrives) {
  std::vector<TorrentFileSpec> files = {{{"long.webm"}, pattern_bytes(6 * 1024 * 1024, 7), ""}};
  BuiltTorrent t = build_torrent("long.webm", files, 64 * 1024, true);
  Seeder seeder(t, files, root_ / "seeder");
  seeder.set_upload_limit(400 * 1024);
  auto source = open(magnet_for(t) + seeder.peer_param());
  std::uint64_t middle = 3 * 1024 * 1024 + 12345;
  gint64 start = g_get_monotonic_time();
  ReadResult r = read_range(*source, middle, 100 * 1024);
  double took = static_cast<double>(g_get_monotonic_time() - start) / G_USEC_PER_SEC;
  ASSERT_FALSE(r.error) << r.error->message;
  EXPECT_TRUE(r.bytes == files[0].bytes.substr(middle, 100 * 1024));
  // At 400 KB/s the whole file takes 15 s; the middle came first.
  EXPECT_LT(seeder.uploaded(), files[0].bytes.size() / 2) << "took " << took << " s";
  std::string status = source->status_json();
  EXPECT_NE(status.find("\"buffered\":[["), std::string::npos) << status;
}

// After a seek the piece the player waits on is the one fetched first:
// not the pieces after it (the session takes pieces of one priority in no
// set order), nor a piece it had begun elsewhere (it finishes those first
// when it has begun more than it has peers).
TEST_F(TorrentEngineTest, AfterASeekThePieceWaitedOnIsSentFirst) {
  constexpr int kPiece = 256 * 1024;
  constexpr int kPieces = 64;
  constexpr int kBlocks = kPiece / (16 * 1024);
  std::vector<TorrentFileSpec> files = {{{"seek.mkv"}, pattern_bytes(kPieces * kPiece, 9), ""}};
  BuiltTorrent t = build_torrent("seek.mkv", files, kPiece, true);
  Seeder seeder(t, files, root_ / "seeder");
  seeder.set_upload_limit(2 * 1024 * 1024);
  auto source = open(magnet_for(t) + seeder.peer_param());
  ReadResult start = read_range(*source, 0, 1000);
  ASSERT_FALSE(start.error) << start.error->message;
  for (int seek = 0; seek < 3; ++seek) {
    SCOPED_TRACE("seek " + std::to_string(seek));
    // To a piece of which nothing has been sent yet.
    std::vector<int> before = seeder.sent_pieces();
    int target = kPieces / 2 + seek * 8;
    while (target < kPieces && std::count(before.begin(), before.end(), target) > 0) ++target;
    ASSERT_LT(target, kPieces);
    std::uint64_t at = static_cast<std::uint64_t>(target) * kPiece;
    ReadResult r = read_range(*source, at, 1000);
    ASSERT_FALSE(r.error) << r.error->message;
    EXPECT_TRUE(r.bytes == files[0].bytes.substr(at, 1000));
    std::vector<int> sent = seeder.sent_pieces();
    auto last = std::find(sent.rbegin(), sent.rend(), target);
    ASSERT_NE(last, sent.rend());
    std::vector<int> until(sent.begin() + static_cast<std::ptrdiff_t>(before.size()), last.base());
    int others = static_cast<int>(until.size()) - static_cast<int>(std::count(until.begin(), until.end(), target));
    std::string order;
    for (int p : until) order += std::to_string(p) + " ";
    EXPECT_EQ(std::count(until.begin(), until.end(), target), kBlocks) << order;
    // What was already asked of the seeder when the player seeked, no more.
    EXPECT_LE(others, torrent::kMinRequestsPerPeer) << order;
  }
}

// A player reads at several places at once (the start, an index at the
// end, the place the user seeks to) and jumps again before the last piece
// came: each jump drops the window it made before, and no read waiting
// there may be failed or forgotten for it.
TEST_F(TorrentEngineTest, ReadsAtSeveralPlacesWhileSeekingAreAllAnswered) {
  std::vector<TorrentFileSpec> files = {{{"jumps.mkv"}, pattern_bytes(4 * 1024 * 1024 + 321, 8), ""}};
  const std::string& want = files[0].bytes;
  BuiltTorrent t = build_torrent("jumps.mkv", files, 64 * 1024, true);
  Seeder seeder(t, files, root_ / "seeder");
  seeder.set_upload_limit(600 * 1024);
  std::vector<std::unique_ptr<ByteSource>> players;
  for (int i = 0; i < 4; ++i) players.push_back(open(magnet_for(t) + seeder.peer_param()));
  Ready r;
  watch_ready(*players[0], r);
  ASSERT_TRUE(run_until([&] { return r.called; }, 30));
  ASSERT_TRUE(r.info) << r.error->message;
  struct Pending {
    std::uint64_t at;
    bool done = false;
    std::string bytes;
    std::optional<SourceError> error;
  };
  std::vector<Pending> reads(4);
  reads[0].at = 0;
  reads[1].at = 3 * 1024 * 1024 + 5;
  reads[2].at = want.size() - 100;
  reads[3].at = 1024 * 1024 + 77;
  for (std::size_t i = 0; i < reads.size(); ++i) {
    Pending& p = reads[i];
    players[i]->read(p.at, 1000, [&p](std::string_view bytes, const SourceError* error, const ByteSource::Keep&) {
      p.done = true;
      p.bytes.assign(bytes);
      if (error) p.error = *error;
    });
    // Each jump reaches the engine before the pieces of the last one came.
    run_until([] { return false; }, 0.05);
  }
  ASSERT_TRUE(run_until(
      [&] { return std::all_of(reads.begin(), reads.end(), [](const Pending& p) { return p.done; }); }, 60))
      << "unanswered: " << [&] {
           std::string s;
           for (const Pending& p : reads) {
             if (!p.done) s += std::to_string(p.at) + " ";
           }
           return s;
         }();
  for (const Pending& p : reads) {
    SCOPED_TRACE(p.at);
    ASSERT_FALSE(p.error) << p.error->message;
    ASSERT_FALSE(p.bytes.empty());
    EXPECT_TRUE(p.bytes == want.substr(p.at, p.bytes.size()));
  }
}

TEST_F(TorrentEngineTest, ATorrentWithNothingPlayableListsItsFiles) {
  std::vector<TorrentFileSpec> files = {{{"notes.txt"}, pattern_bytes(20000, 8), ""},
                                        {{"setup.exe"}, pattern_bytes(40000, 9), ""},
                                        {{"list.m3u8"}, pattern_bytes(100, 10), ""}};
  BuiltTorrent t = build_torrent("stuff", files);
  Seeder seeder(t, files, root_ / "seeder");
  auto source = open(magnet_for(t) + seeder.peer_param());
  Ready r;
  watch_ready(*source, r);
  ASSERT_TRUE(run_until([&] { return r.called; }, 30));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->kind, SourceError::Kind::kUnplayable);
  std::string status = source->status_json();
  for (const char* name : {"stuff/notes.txt", "stuff/setup.exe", "stuff/list.m3u8"}) {
    EXPECT_NE(status.find(name), std::string::npos) << status;
  }
  ReadResult read = read_range(*source, 0, 10);
  ASSERT_TRUE(read.error);
  EXPECT_EQ(read.error->kind, SourceError::Kind::kUnplayable);
}

TEST_F(TorrentEngineTest, HostileNamesStayInTheCache) {
  fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  std::string cache_parent_before;
  std::vector<TorrentFileSpec> files = {
      {{"..", "..", "..", "escape.mp4"}, pattern_bytes(50000, 11), ""},
      {{"/tmp", "abs.mkv"}, pattern_bytes(70000, 12), ""},
      {{"link.mp4"}, "", "../../../../outside"},
      {{"a", "..", "..", "b.webm"}, pattern_bytes(30000, 13), ""},
  };
  BuiltTorrent t = build_torrent("../../evil", files);
  Seeder seeder(t, files, root_ / "seeder");
  std::set<std::string> before = tree(root_);
  auto source = open(magnet_for(t) + seeder.peer_param());
  Ready r;
  watch_ready(*source, r);
  ASSERT_TRUE(run_until([&] { return r.called; }, 30));
  if (r.info) {
    EXPECT_EQ(r.info->size, 70000u);  // the largest; the link is never played
    ReadResult all = read_range(*source, 0, r.info->size);
    ASSERT_FALSE(all.error) << all.error->message;
    EXPECT_TRUE(all.bytes == files[1].bytes);
  }
  source.reset();
  engine_.reset();
  // Everything new is inside the cache, and the cache holds no link.
  for (const std::string& path : tree(root_)) {
    if (before.count(path)) continue;
    EXPECT_EQ(path.rfind("cache", 0), 0u) << path;
  }
  EXPECT_TRUE(tree(outside).empty());
  for (const auto& e : fs::recursive_directory_iterator(root_ / "cache")) {
    EXPECT_FALSE(e.is_symlink()) << e.path();
  }
}

TEST_F(TorrentEngineTest, ALinkPlantedInTheCacheIsNotWrittenThrough) {
  std::vector<TorrentFileSpec> files = {{{"v.mp4"}, pattern_bytes(40000, 14), ""}};
  BuiltTorrent t = build_torrent("pack", files);
  fs::path victim = root_ / "victim";
  fs::create_directories(victim);
  fs::create_directories(root_ / "cache" / "data");
  fs::create_symlink(victim, root_ / "cache" / "data" / t.info_hash_hex);
  Seeder seeder(t, files, root_ / "seeder");
  auto source = open(magnet_for(t) + seeder.peer_param());
  ReadResult all = read_range(*source, 0, files[0].bytes.size());
  ASSERT_FALSE(all.error) << all.error->message;
  EXPECT_TRUE(all.bytes == files[0].bytes);
  EXPECT_TRUE(tree(victim).empty());
}

TEST_F(TorrentEngineTest, AFileLargerThanTheCapIsRefusedAndNotFetched) {
  std::vector<TorrentFileSpec> files = {{{"huge.mkv"}, pattern_bytes(3 * 1024 * 1024, 15), ""}};
  BuiltTorrent t = build_torrent("huge.mkv", files, 64 * 1024, true);
  Seeder seeder(t, files, root_ / "seeder");
  engine([](torrent::EngineConfig& c) { c.cache_cap_bytes = 1024 * 1024; });
  auto source = open(magnet_for(t) + seeder.peer_param());
  Ready r;
  watch_ready(*source, r);
  ASSERT_TRUE(run_until([&] { return r.called; }, 30));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->kind, SourceError::Kind::kTooLarge);
  EXPECT_NE(r.error->message.find("3.0 MB"), std::string::npos) << r.error->message;
  run_until([] { return false; }, 1);
  EXPECT_LT(seeder.uploaded(), 256u * 1024);
}

TEST_F(TorrentEngineTest, BadPiecesAreRefetchedFromAnHonestPeerOrFailTheRead) {
  std::vector<TorrentFileSpec> files = {{{"v.mp4"}, pattern_bytes(512 * 1024, 16), ""}};
  BuiltTorrent t = build_torrent("v.mp4", files, 32 * 1024, true);
  // libtorrent first tries an encrypted handshake, which the liar does not
  // speak, then plain text: give it the time.
  auto patient = [](torrent::EngineConfig& c) { c.metadata_timeout_seconds = 30; };
  engine(patient);
  {
    SCOPED_TRACE("only a liar");
    LyingPeer liar(t);
    ASSERT_NE(liar.port(), 0);
    auto source = open(magnet_for(t) + liar.peer_param());
    ReadResult r = read_range(*source, 0, 1000, 40);
    ASSERT_TRUE(r.error) << "read " << r.bytes.size() << " bytes, liar sent " << liar.blocks_sent() << " blocks; "
                         << source->status_json();
    EXPECT_NE(r.error->message.find("校验"), std::string::npos) << r.error->message;
    EXPECT_GT(liar.blocks_sent(), 0);
  }
  engine_.reset();
  fs::remove_all(root_ / "cache");
  engine(patient);
  {
    SCOPED_TRACE("a liar, then an honest peer");
    LyingPeer liar(t);
    auto source = open(magnet_for(t) + liar.peer_param());
    // The whole file is wanted in the background: the liar is asked for it.
    ASSERT_TRUE(run_until([&] { return liar.blocks_sent() >= 2; }, 40)) << source->status_json();
    run_until([] { return false; }, 1);  // its piece fails, it is dropped
    Seeder honest(t, files, root_ / "honest");
    auto again = open(magnet_for(t) + honest.peer_param());
    ReadResult r = read_range(*again, 0, files[0].bytes.size(), 60);
    ASSERT_FALSE(r.error) << r.error->message;
    EXPECT_EQ(r.bytes.size(), files[0].bytes.size()) << again->status_json();
    EXPECT_TRUE(r.bytes == files[0].bytes);
  }
}

TEST_F(TorrentEngineTest, MetadataThatNeverComesEndsTheWait) {
  // A port nobody listens on.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  std::string magnet = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&x.pe=127.0.0.1:" +
                       std::to_string(ntohs(addr.sin_port));
  auto source = open(magnet);
  Ready r;
  watch_ready(*source, r);
  bool read_done = false;
  std::optional<SourceError> read_error;
  source->read(0, 100, [&](std::string_view, const SourceError* e, const ByteSource::Keep&) {
    read_done = true;
    if (e) read_error = *e;
  });
  EXPECT_NE(source->status_json().find("finding-peers"), std::string::npos) << source->status_json();
  ASSERT_TRUE(run_until([&] { return r.called && read_done; }, 20));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->kind, SourceError::Kind::kNoAnswer);
  ASSERT_TRUE(read_error);
  std::string status = source->status_json();
  EXPECT_NE(status.find("\"state\":\"failed\""), std::string::npos) << status;
  EXPECT_NE(status.find("元数据"), std::string::npos) << status;
}

TEST_F(TorrentEngineTest, AThousandMagnetLinksInARowStayBounded) {
  engine([](torrent::EngineConfig& c) { c.max_active = 4; });
  int fds_before = open_descriptors();
  std::size_t most_in_session = 0;
  for (int i = 0; i < 1000; ++i) {
    char hash[41];
    std::snprintf(hash, sizeof hash, "%040x", i + 1);
    auto source = open(std::string("magnet:?xt=urn:btih:") + hash + "&x.pe=127.0.0.1:9");
    ASSERT_TRUE(source);
    source->read(0, 10, [](std::string_view, const SourceError*, const ByteSource::Keep&) {});
    if (i % 50 == 0) {
      // Before the main loop turns too: the session takes adds in order on
      // its own thread, so it counts every one asked for so far, and what
      // was stopped to make room is only removed once the loop has seen
      // that it was added.
      most_in_session = std::max(most_in_session, engine().torrents_in_session());
      run_until([] { return false; }, 0.05);
      most_in_session = std::max(most_in_session, engine().torrents_in_session());
    }
  }
  run_until([&] { return engine().torrents_known() <= 4; }, 15);
  EXPECT_LE(most_in_session, 4u);
  EXPECT_LE(engine().torrents_in_session(), 4u);
  EXPECT_LE(engine().torrents_known(), 4u);
  EXPECT_LT(open_descriptors(), fds_before + 40);
}

TEST_F(TorrentEngineTest, APlayedTorrentPlaysAgainFromTheCacheWithTheSeederGone) {
  std::vector<TorrentFileSpec> files = {{{"again.mp4"}, pattern_bytes(700 * 1024, 17), ""}};
  BuiltTorrent t = build_torrent("again.mp4", files, 32 * 1024, true);
  {
    Seeder seeder(t, files, root_ / "seeder");
    auto source = open(magnet_for(t) + seeder.peer_param());
    ReadResult all = read_range(*source, 0, files[0].bytes.size());
    ASSERT_FALSE(all.error) << all.error->message;
    source.reset();
    engine_.reset();  // as when the service exits
  }
  auto source = open(magnet_for(t) + "&x.pe=127.0.0.1:9");
  ReadResult all = read_range(*source, 0, files[0].bytes.size(), 20);
  ASSERT_FALSE(all.error) << all.error->message;
  EXPECT_TRUE(all.bytes == files[0].bytes);
}

// Pieces a read waits on are read from the played file, which the engine
// opens only beneath the torrent's folder and through no link; where it
// cannot (here the file was swapped for a link to where it went), the
// session's own read answers, with the right bytes.
TEST_F(TorrentEngineTest, PiecesAreReadThroughTheSessionWhereTheFileCannotBeOpened) {
  Played p = play_through("swapped.mp4", 300 * 1024 + 11, 21);
  fs::path data = root_ / "cache" / "data" / p.torrent.info_hash_hex / "swapped.mp4";
  ASSERT_TRUE(fs::is_regular_file(data));
  fs::rename(data, root_ / "moved.mp4");
  fs::create_symlink(root_ / "moved.mp4", data);
  ReadResult again = read_range(*p.source, 0, p.files[0].bytes.size(), 20);
  ASSERT_FALSE(again.error) << again.error->message;
  EXPECT_TRUE(again.bytes == p.files[0].bytes);
}

// The engine's own peer connections send their small messages at once
// (TCP_NODELAY); a seeder's session, without the engine's registry, is
// left as libtorrent makes it.
TEST_F(TorrentEngineTest, TheEnginesPeerSocketsSendAtOnce) {
  Played p = play_through("quick.mp4", 200 * 1024, 23);
  int ours = 0;
  int theirs = 0;
  DIR* dir = opendir("/proc/self/fd");
  ASSERT_TRUE(dir);
  while (dirent* e = readdir(dir)) {
    int fd = std::atoi(e->d_name);
    sockaddr_in mine{};
    sockaddr_in peer{};
    socklen_t len = sizeof mine;
    if (fd <= 2 || getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &len) != 0 || mine.sin_family != AF_INET) {
      continue;
    }
    len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    int nodelay = 0;
    len = sizeof nodelay;
    if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len) != 0) continue;
    if (ntohs(peer.sin_port) == p.seeder->port()) {
      ++ours;
      EXPECT_EQ(nodelay, 1) << "the engine's socket to the seeder";
    } else if (ntohs(mine.sin_port) == p.seeder->port()) {
      ++theirs;
      EXPECT_EQ(nodelay, 0) << "the seeder's socket";
    }
  }
  closedir(dir);
  EXPECT_EQ(ours, 1);
  EXPECT_EQ(theirs, 1);
}

TEST_F(TorrentEngineTest, TheLeastRecentlyPlayedTorrentMakesRoom) {
  engine([](torrent::EngineConfig& c) { c.cache_cap_bytes = 3 * 1024 * 1024; });
  std::vector<std::string> hashes;
  for (unsigned i = 0; i < 3; ++i) {
    std::vector<TorrentFileSpec> files = {{{"f.mp4"}, pattern_bytes(1200 * 1024, 20 + i), ""}};
    BuiltTorrent t = build_torrent("f" + std::to_string(i) + ".mp4", files, 64 * 1024, true);
    hashes.push_back(t.info_hash_hex);
    Seeder seeder(t, files, root_ / ("seeder" + std::to_string(i)));
    auto source = open(magnet_for(t) + seeder.peer_param());
    ReadResult all = read_range(*source, 0, files[0].bytes.size());
    ASSERT_FALSE(all.error) << all.error->message;
    // Played in order 0, 1, 2; a second apart so their times differ.
    utimensat(AT_FDCWD, (root_ / "cache" / "meta" / (t.info_hash_hex + ".torrent")).c_str(), nullptr, 0);
    struct timespec times[2] = {{static_cast<time_t>(1000 + i), 0}, {static_cast<time_t>(1000 + i), 0}};
    utimensat(AT_FDCWD, (root_ / "cache" / "meta" / (t.info_hash_hex + ".torrent")).c_str(), times, 0);
  }
  // The session deletes an evicted torrent's files on its own thread, and
  // its storage may still write there as it closes: the folder must be gone
  // once it is done, and stay gone.
  fs::path evicted = root_ / "cache" / "data" / hashes[0];
  EXPECT_TRUE(run_until([&] { return !fs::exists(evicted); }, 10));
  run_until([] { return false; }, 0.5);
  EXPECT_FALSE(fs::exists(evicted));
  EXPECT_FALSE(fs::exists(root_ / "cache" / "meta" / (hashes[0] + ".resume")));
  EXPECT_TRUE(fs::exists(root_ / "cache" / "data" / hashes[1]));
  EXPECT_TRUE(fs::exists(root_ / "cache" / "data" / hashes[2]));
}

TEST_F(TorrentEngineTest, AFullDiskIsReportedAndNothingOutsideTheCacheIsWritten) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  fs::path cache = root_ / "small";
  fs::create_directories(cache);
  if (mount("tmpfs", cache.c_str(), "tmpfs", 0, "size=2m") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  struct Unmount {
    fs::path p;
    ~Unmount() { umount2(p.c_str(), MNT_DETACH); }
  } unmount{cache};
  std::vector<TorrentFileSpec> files = {{{"big.mp4"}, pattern_bytes(4 * 1024 * 1024, 30), ""}};
  BuiltTorrent t = build_torrent("big.mp4", files, 64 * 1024, true);
  Seeder seeder(t, files, root_ / "seeder");
  std::set<std::string> before = tree(root_);
  {
    torrent::EngineConfig c = loopback_engine_config(cache / "torrents");
    Engine engine(c);
    SourceError e;
    auto source = engine.open_magnet(magnet_for(t) + seeder.peer_param(), &e);
    ASSERT_TRUE(source);
    Ready r;
    watch_ready(*source, r);
    ReadResult read = read_range(*source, 0, 1000, 30);
    ASSERT_TRUE(r.called);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->kind, SourceError::Kind::kNoSpace);
    EXPECT_NE(r.error->message.find("磁盘"), std::string::npos) << r.error->message;
    ASSERT_TRUE(read.error);
    EXPECT_NE(source->status_json().find("no-space"), std::string::npos) << source->status_json();
  }
  for (const std::string& path : tree(root_)) {
    if (!before.count(path)) {
      EXPECT_EQ(path.rfind("small", 0), 0u) << path;
    }
  }
}

}  // namespace
}  // namespace kada::test
