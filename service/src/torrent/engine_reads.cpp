// Answering reads: pieces read back from the session, the window of piece
// deadlines ahead of the player, and reads that can never be answered.
#include <libtorrent/torrent_status.hpp>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "torrent/engine_impl.hpp"

namespace kada::torrent {

namespace {

// A piece wanted by a read that failed its hash this often, or at all
// when no peer is left to send it again, fails the read.
constexpr int kMaxHashFailures = 4;
// ... and "no peer left" means none for this long: a peer just given may
// still be connecting.
constexpr gint64 kLonelySeconds = 5;

}  // namespace

int Engine::Impl::window_pieces(const Torrent& t) const {
  int n = static_cast<int>(kWindowBytes / std::max<std::uint64_t>(t.piece_length, 1));
  return std::clamp(n, kMinWindowPieces, kMaxWindowPieces);
}

// Deadlines for the pieces from `first` on, nearest first. A read that
// goes on from the last one slides the window; any other is a seek.
//
// After a seek the first piece is all that matters, and the session's
// picker does not see it so: it takes the pieces of one priority in no
// set order (the window's first piece came fourth of four, 35 ms late),
// and with more pieces begun than it has peers it finishes those first,
// nearest to done first, whatever their priority (the piece it was
// fetching in the background before the seek). So a seek gives only its
// first piece a deadline, holds the pieces begun elsewhere at priority 0,
// and sets the rest of the window once that piece has passed.
void Engine::Impl::set_window(Torrent& t, int first, int count) {
  int last_piece = piece_of(t, t.info.size - 1);
  bool sequential = t.window_first >= 0 && first >= t.position && first <= t.position + 1;
  t.position = first;
  if (!sequential) {
    t.handle.clear_piece_deadlines();
    release_held_pieces(t);
    t.window_first = first;
    t.window_count = count;
    if (!t.handle.have_piece(lt::piece_index_t{first})) {
      hold_begun_pieces(t, first, std::min(first + count, last_piece + 1));
      t.handle.set_piece_deadline(lt::piece_index_t{first}, 0);
      t.seek_piece = first;
      t.window_end = first + 1;
      return;
    }
    t.seek_piece = -1;
    t.window_end = first;
  } else {
    // Widened once the seek's first piece has passed (seek_piece_passed).
    if (t.seek_piece >= 0) return;
    t.window_first = first;
    t.window_count = count;
  }
  set_deadlines(t, first, std::max(first, t.window_end), std::min(first + count, last_piece + 1));
}

// Deadlines for the pieces [from, end), counted from `first`.
void Engine::Impl::set_deadlines(Torrent& t, int first, int from, int end) {
  for (int p = from; p < end; ++p) {
    t.handle.set_piece_deadline(lt::piece_index_t{p}, (p - first) * kDeadlineStepMs);
  }
  t.window_end = std::max(end, t.window_end);
}

// Until the seek's first piece has passed: every other piece the session has
// begun at priority 0 (those in the window too: begun is what the session
// finishes first), and the rest of the window just below the first piece,
// so that it comes next and not a piece anywhere.
void Engine::Impl::hold_begun_pieces(Torrent& t, int first, int end) {
  std::vector<lt::download_priority_t> now = t.handle.get_piece_priorities();
  auto was = [&](int piece) {
    return piece >= 0 && piece < static_cast<int>(now.size()) ? now[static_cast<std::size_t>(piece)] : lt::dont_download;
  };
  std::set<int> begun;
  std::vector<std::pair<lt::piece_index_t, lt::download_priority_t>> change;
  for (const lt::partial_piece_info& p : t.handle.get_download_queue()) {
    int piece = static_cast<int>(p.piece_index);
    begun.insert(piece);
    if (piece == first || was(piece) == lt::dont_download) continue;
    t.held_pieces.emplace_back(piece, was(piece));
    change.emplace_back(p.piece_index, lt::dont_download);
  }
  for (int piece = first + 1; piece < end; ++piece) {
    if (begun.count(piece) || was(piece) >= kNextPriority) continue;
    t.held_pieces.emplace_back(piece, was(piece));
    change.emplace_back(lt::piece_index_t{piece}, kNextPriority);
  }
  if (!change.empty()) t.handle.prioritize_pieces(change);
}

void Engine::Impl::release_held_pieces(Torrent& t) {
  if (t.held_pieces.empty()) return;
  std::vector<std::pair<lt::piece_index_t, lt::download_priority_t>> back;
  for (auto& [piece, was] : t.held_pieces) back.emplace_back(lt::piece_index_t{piece}, was);
  t.held_pieces.clear();
  if (t.handle.is_valid()) t.handle.prioritize_pieces(back);
}

// The seek's first piece is in: the pieces held give way, and the window
// beyond it gets its deadlines.
void Engine::Impl::seek_piece_passed(Torrent& t) {
  if (t.seek_piece < 0) return;
  int first = t.seek_piece;
  t.seek_piece = -1;
  release_held_pieces(t);
  int last_piece = piece_of(t, t.info.size - 1);
  set_deadlines(t, first, std::max(first + 1, t.window_end),
                std::min(t.window_first + t.window_count, last_piece + 1));
}

void Engine::Impl::request_piece(Torrent& t, int piece) {
  if (t.reading.count(piece)) return;
  t.reading.insert(piece);
  t.handle.read_piece(lt::piece_index_t{piece});
}

// A piece a player waits on, read from the played file as soon as it has
// passed its hash check, instead of asking the session to read it back:
// the session writes each block to the file as it comes, on its one network
// thread, and checks the piece from the file, so the bytes are there; its
// own read-back queues behind the download on that thread, 10 to 20 ms
// after a seek while the window behind it streams in. Only the played
// file's part of the piece is read (a piece may begin in the file before
// it); the rest stays zero and is never served. The file's name comes from
// the torrent, so it is opened only beneath the torrent's folder and
// through no link. False when it cannot be read so: the session reads it.
bool Engine::Impl::read_passed_piece(Torrent& t, int piece) {
  if (cached_piece(t, piece)) return true;
  if (t.file_path.empty() || t.piece_length == 0 || t.reading.count(piece)) return false;
  const std::uint64_t piece_start = static_cast<std::uint64_t>(piece) * t.piece_length;
  const std::uint64_t file_end = t.file_offset + t.info.size;
  const std::uint64_t from = std::max(piece_start, t.file_offset);
  const std::uint64_t to = std::min(piece_start + t.piece_length, file_end);
  if (from >= to) return false;
  int dir = ::open((data_dir / t.key).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return false;
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(syscall(SYS_openat2, dir, t.file_path.c_str(), &how, sizeof how));
  close(dir);
  if (fd < 0) return false;
  const std::size_t size = static_cast<std::size_t>(to - piece_start);
  char* buffer = nullptr;
  std::shared_ptr<const char> bytes = piece_buffers->take(static_cast<std::size_t>(t.piece_length), &buffer);
  keep_buffer_spare(static_cast<std::size_t>(t.piece_length));
  std::memset(buffer, 0, static_cast<std::size_t>(from - piece_start));
  char* into = buffer + (from - piece_start);
  const std::size_t want = static_cast<std::size_t>(to - from);
  std::size_t got = 0;
  while (got < want) {
    ssize_t n = pread(fd, into + got, want - got, static_cast<off_t>(from - t.file_offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fd);
  if (got < want) return false;
  t.pieces.push_back(PieceBytes{piece, std::move(bytes), size});
  while (t.pieces.size() > kCachedPieces) t.pieces.pop_front();
  return true;
}

void PieceBuffers::use_size(std::size_t size) {
  if (size == size_) return;
  spare_.clear();
  size_ = size;
}

std::shared_ptr<const char> PieceBuffers::take(std::size_t size, char** writable) {
  use_size(size);
  std::unique_ptr<char[]> buffer;
  if (!spare_.empty()) {
    buffer = std::move(spare_.back());
    spare_.pop_back();
  } else {
    buffer.reset(new char[size]);
  }
  *writable = buffer.get();
  // Given back on the main loop, where the stream lets go of its bytes.
  std::weak_ptr<PieceBuffers> pool = weak_from_this();
  return std::shared_ptr<const char>(buffer.release(), [pool, size](const char* p) {
    std::unique_ptr<char[]> back(const_cast<char*>(p));
    auto self = pool.lock();
    if (self && self->size_ == size && self->spare_.size() < kCachedPieces) self->spare_.push_back(std::move(back));
  });
}

void PieceBuffers::make_spare(std::size_t size) {
  if (has_spare(size)) return;
  use_size(size);
  std::unique_ptr<char[]> buffer(new char[size]);
  std::memset(buffer.get(), 0, size);
  spare_.push_back(std::move(buffer));
}

// One buffer kept spare for the next piece a player waits on, made when
// the main loop has nothing else to do.
void Engine::Impl::keep_buffer_spare(std::size_t size) {
  if (piece_buffers->has_spare(size)) return;
  spare_size = size;
  if (!spare_source) spare_source = g_idle_add_full(G_PRIORITY_LOW, &Impl::on_spare, this, nullptr);
}

gboolean Engine::Impl::on_spare(gpointer self) {
  auto* impl = static_cast<Impl*>(self);
  impl->spare_source = 0;
  impl->piece_buffers->make_spare(impl->spare_size);
  return G_SOURCE_REMOVE;
}

const PieceBytes* Engine::Impl::cached_piece(const Torrent& t, int piece) const {
  for (const PieceBytes& p : t.pieces) {
    if (p.index == piece) return &p;
  }
  return nullptr;
}

void Engine::Impl::fail(Torrent& t, SourceError e) {
  t.state = Torrent::State::kFailed;
  t.error = std::move(e);
  if (t.run == Torrent::Run::kRunning || t.run == Torrent::Run::kAdding) stop(t);
  schedule_pump();
}

void Engine::Impl::pump_all() {
  std::vector<std::shared_ptr<Torrent>> all;
  for (auto& [key, t] : torrents) all.push_back(t);
  for (auto& t : all) pump(*t);
}

// Answers what can be answered now and asks the session for the rest.
// Callbacks may call back into the engine, so they run on copies taken
// out of the torrent first.
void Engine::Impl::pump(Torrent& t) {
  if (t.state == Torrent::State::kFinding) {
    if (t.run == Torrent::Run::kStopped && (t.sources > 0 || !t.waiting.empty())) start(t);
    return;
  }
  std::vector<ByteSource::Ready> ready;
  ready.swap(t.ready_waiters);
  for (auto& r : ready) {
    if (t.state == Torrent::State::kReady) {
      r(&t.info, nullptr);
    } else {
      r(nullptr, &t.error);
    }
  }
  std::vector<Waiter> answer;
  if (t.state == Torrent::State::kFailed) {
    take_waiters(t, [](const Waiter&) { return true; }, answer);
    SourceError e = t.error;
    for (Waiter& w : answer) w.done({}, &e, nullptr);
    return;
  }
  // Ready.
  take_waiters(
      t,
      [&](const Waiter& w) { return w.offset >= t.info.size || cached_piece(t, piece_of(t, w.offset)) != nullptr; },
      answer);
  std::vector<std::pair<Waiter, PieceBytes>> served;
  for (Waiter& w : answer) {
    PieceBytes bytes;
    if (w.offset < t.info.size) bytes = *cached_piece(t, piece_of(t, w.offset));
    served.emplace_back(std::move(w), std::move(bytes));
  }
  bool read_now = false;  // a read waits on a piece just read from the file
  if (!t.waiting.empty()) {
    if (t.run == Torrent::Run::kStopped) {
      start(t);
    } else if (t.run == Torrent::Run::kRunning) {
      // The newest read moves the window; older ones still waiting (a
      // player reading the start and the end at once) keep their piece
      // first in line without taking the window away.
      for (std::size_t i = 0; i < t.waiting.size(); ++i) {
        int piece = piece_of(t, t.waiting[i].offset);
        if (t.handle.have_piece(lt::piece_index_t{piece})) {
          // As its alert would have (alerts are dropped when the queue is full).
          if (piece == t.seek_piece) seek_piece_passed(t);
          if (read_passed_piece(t, piece)) {
            read_now = true;
          } else {
            request_piece(t, piece);
          }
        } else if (i + 1 == t.waiting.size()) {
          // At the start of a download the session now and then leaves one
          // of the first pieces with a deadline that it never asks of any
          // peer, and fetches that piece only once nothing else is left: a
          // player waited 25 s for it while the pieces after it came in
          // order. Set afresh, as after a seek, the deadline works.
          if (t.stall_piece != piece) {
            t.stall_piece = piece;
            t.stall_mark = t.pieces_passed;
          } else if (t.pieces_passed - t.stall_mark >= kStallPieces) {
            t.stall_mark = t.pieces_passed;
            t.window_first = -1;
          }
          set_window(t, piece, window_pieces(t));
          keep_acks_quick(t, piece);
        } else {
          t.handle.set_piece_deadline(lt::piece_index_t{piece}, 0);
        }
      }
      fail_hopeless_reads(t);
    }
  }
  if (read_now) schedule_pump();
  for (auto& [w, bytes] : served) {
    if (!bytes.data) {
      w.done({}, nullptr, nullptr);
      continue;
    }
    std::uint64_t abs = t.file_offset + w.offset;
    std::uint64_t in_piece = abs % t.piece_length;
    std::uint64_t len = std::min<std::uint64_t>({w.max, bytes.size - in_piece, t.info.size - w.offset});
    w.done(bytes.view().substr(in_piece, len), nullptr, bytes.data);
  }
}

// A read whose piece keeps failing its hash check, or any read once the
// peers that sent bad pieces are gone and no other is left, would
// otherwise wait for ever.
void Engine::Impl::fail_hopeless_reads(Torrent& t) {
  if (t.hash_failures.empty()) return;
  gint64 now = now_seconds();
  if (t.handle.status(lt::torrent_handle::status_flags_t{}).num_peers > 0) {
    t.lonely_since = 0;
  } else if (t.lonely_since == 0) {
    t.lonely_since = now;
  }
  bool peers = t.lonely_since == 0 || now - t.lonely_since < kLonelySeconds;
  std::vector<Waiter> failed;
  take_waiters(
      t,
      [&](const Waiter& w) {
        auto it = t.hash_failures.find(piece_of(t, w.offset));
        return !peers || (it != t.hash_failures.end() && it->second >= kMaxHashFailures);
      },
      failed);
  SourceError e = make_error(SourceError::Kind::kOther, "节点发来的数据没有通过校验，已断开这些节点；没有别的节点能补上");
  for (Waiter& w : failed) w.done({}, &e, nullptr);
}

}  // namespace kada::torrent
