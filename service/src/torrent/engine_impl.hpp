// The engine's private state, shared by its files: engine_session (the
// libtorrent session, its alerts, starting and stopping torrents),
// engine_metadata (which file plays, the status), engine_reads (answering
// reads, the pieces' deadlines ahead of the player), engine_cache (the
// cache's folders, its cap, eviction), engine (the public side and the
// ByteSource of a torrent's file). Nothing outside these files includes it.
#pragma once

#include <glib.h>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_handle.hpp>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "source.hpp"
#include "torrent/choice.hpp"
#include "torrent/engine.hpp"
#include "torrent/peer_tuning.hpp"

namespace kada::torrent {

namespace lt = libtorrent;
namespace fs = std::filesystem;

// Pieces ahead of the read position that get deadlines: at least this many,
// and enough to cover kWindowBytes.
inline constexpr int kMinWindowPieces = 4;
inline constexpr std::uint64_t kWindowBytes = 4 * 1024 * 1024;
inline constexpr int kMaxWindowPieces = 64;
inline constexpr int kDeadlineStepMs = 150;
// After a seek, the rest of the window waits at this priority, below the
// first piece's (a deadline's, the top).
inline constexpr lt::download_priority_t kNextPriority{6};
// Pieces that may pass while the piece a read waits on, first in line,
// has not: beyond that its deadline is taken as lost and set afresh.
inline constexpr int kStallPieces = 8;
// How often the acknowledgements held back on a waiting torrent's peer
// connections are sent.
inline constexpr guint kAckFlushMs = 2;
inline constexpr gint64 kAckFlushSeconds = 2;

// Pieces kept in memory after being read: the player reads a piece in
// several ranges, and usually the same ones twice.
inline constexpr std::size_t kCachedPieces = 8;

inline gint64 now_seconds() { return g_get_monotonic_time() / G_USEC_PER_SEC; }

inline SourceError make_error(SourceError::Kind kind, std::string message) {
  SourceError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

// The cache's files (engine_cache.cpp).
std::string read_file(const fs::path& path, std::size_t limit);
bool write_file_atomically(const fs::path& path, const std::vector<char>& bytes);

// A piece read back from the session, in the session's own buffer: the
// stream hands it on to the socket without copying it.
struct PieceBytes {
  int index = -1;
  std::shared_ptr<const char> data;
  std::size_t size = 0;
  std::string_view view() const { return {data.get(), size}; }
};

struct Waiter {
  std::uint64_t id = 0;
  std::uint64_t offset = 0;
  std::size_t max = 0;
  ByteSource::ReadDone done;
  const void* owner = nullptr;
};

struct Torrent {
  enum class State { kFinding, kReady, kFailed };
  enum class Run { kStopped, kAdding, kRunning, kStopping };

  std::string key;
  lt::add_torrent_params link_params;  // from the link: peers, trackers, name
  lt::torrent_handle handle;
  Run run = Run::kStopped;
  bool restart_after_stop = false;
  // Its files are to go with it (evicted, refused): the stop under way
  // deletes them, keeps no resume data, and the folder is removed again
  // once the session is done with it, since the session's storage may
  // still write there as it closes.
  bool discard = false;
  State state = State::kFinding;
  SourceError error;
  gint64 started = 0;    // when the current metadata wait began
  gint64 last_read = 0;  // monotonic seconds
  gint64 last_touch = 0;
  int sources = 0;

  std::vector<FileEntry> files;
  int file = -1;
  std::string file_path;  // of the played file, inside the torrent's data folder
  std::uint64_t file_offset = 0;
  SourceInfo info;
  std::uint64_t piece_length = 0;
  int num_pieces = 0;

  std::vector<ByteSource::Ready> ready_waiters;
  std::vector<Waiter> waiting;
  std::set<int> reading;  // read_piece asked, answer not yet here
  std::deque<PieceBytes> pieces;
  int window_first = -1;
  int window_end = -1;
  int window_count = 0;  // pieces the window is to cover
  // The first piece at a new place, while it has not passed: the window
  // beyond it waits, and the other pieces the session had begun are held
  // (priority 0), with their priorities to give back.
  int seek_piece = -1;
  std::vector<std::pair<int, lt::download_priority_t>> held_pieces;
  int position = -1;  // piece of the last read that was not had
  int ack_piece = -1;  // the piece whose wait last started the ack timer
  // The piece the newest read waits on, and how many pieces had passed
  // when it began to: see pump().
  int stall_piece = -1;
  std::uint64_t stall_mark = 0;
  std::uint64_t pieces_passed = 0;
  std::map<int, int> hash_failures;
  gint64 lonely_since = 0;  // when the last peer went, after bad pieces
  std::string trouble;  // shown on the page: the last storage or tracker problem
};

// Piece-sized buffers handed back once nothing holds their bytes, for the
// next piece read from a file: a fresh buffer of a megabyte costs a page
// fault for every 4 KiB, and on a virtual machine those faults took most of
// the 8 ms such a read took.
class PieceBuffers : public std::enable_shared_from_this<PieceBuffers> {
 public:
  std::shared_ptr<const char> take(std::size_t size, char** writable);
  bool has_spare(std::size_t size) const { return size == size_ && !spare_.empty(); }
  // A buffer of `size` with its pages in place, for the next take(): the
  // page faults of a fresh one took 3 ms of a seek's 15 (a megabyte) on
  // a virtual machine; here they are taken while nothing waits.
  void make_spare(std::size_t size);

 private:
  void use_size(std::size_t size);  // buffers of another size are dropped
  std::size_t size_ = 0;
  std::vector<std::unique_ptr<char[]>> spare_;
};

struct Engine::Impl {
  EngineConfig config;
  std::shared_ptr<PieceBuffers> piece_buffers = std::make_shared<PieceBuffers>();
  fs::path data_dir;
  fs::path meta_dir;
  std::shared_ptr<PeerSockets> peer_sockets = std::make_shared<PeerSockets>();
  std::unique_ptr<lt::session> session;
  int wake_fd = -1;
  guint wake_source = 0;
  guint tick_source = 0;
  guint pump_source = 0;
  guint ack_source = 0;
  guint spare_source = 0;
  std::size_t spare_size = 0;
  gint64 ack_until = 0;  // monotonic µs
  std::map<std::string, std::shared_ptr<Torrent>> torrents;
  std::uint64_t next_id = 1;

  // engine_session.cpp
  explicit Impl(EngineConfig c);
  ~Impl();
  void save_all_resume_data();
  static gboolean on_wake(gint fd, GIOCondition, gpointer self);
  static gboolean on_tick(gpointer self);
  static gboolean on_pump(gpointer self);
  static gboolean on_ack(gpointer self);
  static gboolean on_spare(gpointer self);
  void keep_buffer_spare(std::size_t size);
  void keep_acks_quick(Torrent& t, int piece);
  void schedule_pump();
  Torrent* find(const lt::torrent_handle& h);
  std::shared_ptr<Torrent> open(lt::add_torrent_params params, SourceError* error);
  lt::add_torrent_params add_params_for(Torrent& t);
  void start(Torrent& t);
  void make_room(const Torrent& keep);
  void stop(Torrent& t, bool discard = false);
  void remove_from_session(Torrent& t, const lt::torrent_handle& h);
  void handle_alerts();
  void handle(lt::alert* a);
  void tick();

  // engine_metadata.cpp
  void on_metadata(Torrent& t);
  void apply_priorities(Torrent& t);
  void renew_window(Torrent& t);
  void ask_last_piece(Torrent& t);
  std::string status_json(const Torrent& t);

  // engine_cache.cpp
  void remove_stray_links();
  bool make_space(Torrent& t, std::uint64_t size);
  void evict(const std::string& key);
  void discard_data(Torrent& t);
  void touch(Torrent& t);

  // engine_reads.cpp
  int window_pieces(const Torrent& t) const;
  void set_window(Torrent& t, int first, int count);
  void hold_begun_pieces(Torrent& t, int first, int end);
  void release_held_pieces(Torrent& t);
  void seek_piece_passed(Torrent& t);
  void set_deadlines(Torrent& t, int first, int from, int end);
  void request_piece(Torrent& t, int piece);
  bool read_passed_piece(Torrent& t, int piece);
  const PieceBytes* cached_piece(const Torrent& t, int piece) const;
  void fail(Torrent& t, SourceError e);
  void pump_all();
  void pump(Torrent& t);
  void fail_hopeless_reads(Torrent& t);

  int piece_of(const Torrent& t, std::uint64_t offset) const {
    return static_cast<int>((t.file_offset + offset) / t.piece_length);
  }

  template <typename Pred>
  void take_waiters(Torrent& t, Pred pred, std::vector<Waiter>& out) {
    auto keep = std::stable_partition(t.waiting.begin(), t.waiting.end(), [&](const Waiter& w) { return !pred(w); });
    std::move(keep, t.waiting.end(), std::back_inserter(out));
    t.waiting.erase(keep, t.waiting.end());
  }
};

}  // namespace kada::torrent
