// Answering reads: pieces read back from the session, the window of piece
// deadlines ahead of the player, and reads that can never be answered.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <libtorrent/torrent_status.hpp>

#include "torrent/engine_impl.hpp"

namespace kada::torrent {

namespace {

// A piece wanted by a read that failed its hash this often, or at all
// when no peer is left to send it again, fails the read.
constexpr int kMaxHashFailures = 4;
// ... and "no peer left" means none for this long: a peer just given may
// still be connecting.
constexpr gint64 kLonelySeconds = 5;
// Pieces read and kept for the reads that follow in them.
constexpr std::size_t kCachedPieces = 8;

}  // namespace

int Engine::Impl::window_pieces(const Torrent& t) const {
  int n = static_cast<int>(kWindowBytes / std::max<std::uint64_t>(t.piece_length, 1));
  return std::clamp(n, kMinWindowPieces, kMaxWindowPieces);
}

// Deadlines for the pieces from `first` on, nearest first. A read that
// goes on from the last one slides the window; any other is a seek, and
// the old deadlines go, so that the pieces at the new place come first.
void Engine::Impl::set_window(Torrent& t, int first, int count) {
  int last_piece = piece_of(t, t.info.size - 1);
  bool sequential = t.window_first >= 0 && first >= t.position && first <= t.position + 1;
  int from = first;
  if (sequential) {
    from = std::max(first, t.window_end);
  } else {
    t.handle.clear_piece_deadlines();
  }
  int end = std::min(first + count, last_piece + 1);
  for (int p = from; p < end; ++p) {
    t.handle.set_piece_deadline(lt::piece_index_t{p}, (p - first) * kDeadlineStepMs);
  }
  t.position = first;
  t.window_first = first;
  t.window_end = std::max(end, sequential ? t.window_end : end);
}

// Through the session: for a piece it has that the file could not give.
void Engine::Impl::request_piece(Torrent& t, int piece) {
  if (t.reading.count(piece) || cached_piece(t, piece)) return;
  t.reading.insert(piece);
  t.handle.read_piece(lt::piece_index_t{piece});
}

void Engine::Impl::keep_piece(Torrent& t, PieceBytes piece) {
  t.pieces.push_back(std::move(piece));
  while (t.pieces.size() > kCachedPieces) t.pieces.pop_front();
}

// The session writes a piece to the file before it checks its hash, and
// counts it had only once the check passed, so a piece it has is in the
// file as it will stay. A read is answered from there, as much of it as
// the pieces had in a row hold: no read back by the session (its own read,
// a copy into a fresh buffer and an alert, on its one network thread,
// which at full speed was more work than the download, and 6 to 17 ms more
// before a seek was answered). The name comes from the torrent: the file
// is opened beneath the torrent's folder and through no symbolic link, or
// not at all (the session's read is asked then). Empty `data`: not read.
PieceBytes Engine::Impl::read_from_file(const Torrent& t, std::uint64_t offset, std::size_t max) {
  PieceBytes out;
  if (t.file_path.empty() || t.run != Torrent::Run::kRunning || offset >= t.info.size) return out;
  int last = piece_of(t, offset);
  const std::uint64_t want_end = std::min<std::uint64_t>(offset + max, t.info.size);
  while (piece_of(t, want_end - 1) > last && has_piece(t, last + 1)) ++last;
  const std::uint64_t end =
      std::min<std::uint64_t>(want_end, (static_cast<std::uint64_t>(last) + 1) * t.piece_length - t.file_offset);
  int dir = ::open((data_dir / t.key).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return out;
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(syscall(SYS_openat2, dir, t.file_path.c_str(), &how, sizeof how));
  close(dir);
  if (fd < 0) return out;
  const std::size_t size = static_cast<std::size_t>(end - offset);
  std::unique_ptr<char[]> bytes(new char[size]);
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = pread(fd, bytes.get() + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fd);
  if (got < size) return out;
  out.index = piece_of(t, offset);
  out.data = std::shared_ptr<const char>(bytes.release(), std::default_delete<char[]>());
  out.size = size;
  out.start = t.file_offset + offset;
  return out;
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
  // Ready. What the session has is read from the file now; what it read
  // back itself is in the cache.
  std::map<std::uint64_t, PieceBytes> from_file;  // by the waiter's id
  for (const Waiter& w : t.waiting) {
    if (w.offset >= t.info.size || !has_piece(t, piece_of(t, w.offset)) || cached_piece(t, piece_of(t, w.offset))) {
      continue;
    }
    PieceBytes bytes = read_from_file(t, w.offset, w.max);
    if (bytes.data) from_file.emplace(w.id, std::move(bytes));
  }
  std::vector<std::pair<Waiter, PieceBytes>> served;
  take_waiters(t, [&](const Waiter& w) { return from_file.count(w.id) > 0; }, answer);
  for (Waiter& w : answer) served.emplace_back(std::move(w), std::move(from_file[w.id]));
  answer.clear();
  take_waiters(
      t,
      [&](const Waiter& w) { return w.offset >= t.info.size || cached_piece(t, piece_of(t, w.offset)) != nullptr; },
      answer);
  for (Waiter& w : answer) {
    PieceBytes bytes;
    if (w.offset < t.info.size) bytes = *cached_piece(t, piece_of(t, w.offset));
    served.emplace_back(std::move(w), std::move(bytes));
  }
  if (!t.waiting.empty()) {
    if (t.run == Torrent::Run::kStopped) {
      start(t);
    } else if (t.run == Torrent::Run::kRunning) {
      // The newest read moves the window; older ones still waiting (a
      // player reading the start and the end at once) keep their piece
      // first in line without taking the window away.
      for (std::size_t i = 0; i < t.waiting.size(); ++i) {
        int piece = piece_of(t, t.waiting[i].offset);
        if (has_piece(t, piece)) {
          request_piece(t, piece);
        } else if (i + 1 == t.waiting.size()) {
          set_window(t, piece, window_pieces(t));
        } else {
          t.handle.set_piece_deadline(lt::piece_index_t{piece}, 0);
        }
      }
      fail_hopeless_reads(t);
    }
  }
  for (auto& [w, bytes] : served) {
    if (!bytes.data) {
      w.done({}, nullptr, nullptr);
      continue;
    }
    std::uint64_t abs = t.file_offset + w.offset;
    std::uint64_t in_piece = abs - bytes.start;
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
