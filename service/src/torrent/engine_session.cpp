// The engine's libtorrent session: made and closed, its alerts read on the
// main loop, torrents opened, added, stopped to keep within max_active, and
// the once-a-second tick that gives up on metadata and stops idle torrents.
#include <glib-unix.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/load_torrent.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/write_resume_data.hpp>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "torrent/engine_impl.hpp"

namespace kada::torrent {

namespace {

// With stop_seeding_after_playback, a torrent nobody reads for this long
// is stopped.
constexpr gint64 kPlaybackOverSeconds = 30;

std::string hex(const lt::info_hash_t& hashes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  auto add = [&](const char* data, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      auto c = static_cast<unsigned char>(data[i]);
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  };
  if (hashes.has_v1()) {
    add(hashes.v1.data(), hashes.v1.size());
  } else {
    add(hashes.v2.data(), hashes.v2.size());
  }
  return out;
}

constexpr std::size_t kMaxMetadataBytes = 64 * 1024 * 1024;

}  // namespace

Engine::Impl::Impl(EngineConfig c) : config(std::move(c)) {
  std::error_code ec;
  data_dir = config.cache_dir / "data";
  meta_dir = config.cache_dir / "meta";
  fs::create_directories(data_dir, ec);
  if (!ec) fs::create_directories(meta_dir, ec);
  if (ec) throw std::runtime_error("cannot make the torrent cache " + config.cache_dir.string() + ": " + ec.message());
  remove_stray_links();
  session = std::make_unique<lt::session>(make_session_params(config.network, config.listen, peer_sockets));
  wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd < 0) throw std::runtime_error("eventfd failed");
  wake_source = g_unix_fd_add(wake_fd, G_IO_IN, &Impl::on_wake, this);
  int fd = wake_fd;
  // Called on libtorrent's thread: only wake the main loop.
  session->set_alert_notify([fd] {
    std::uint64_t one = 1;
    ssize_t n = write(fd, &one, sizeof one);
    (void)n;
  });
  tick_source = g_timeout_add_seconds(1, &Impl::on_tick, this);
}

Engine::Impl::~Impl() {
  session->set_alert_notify([] {});
  if (tick_source) g_source_remove(tick_source);
  if (pump_source) g_source_remove(pump_source);
  if (ack_source) g_source_remove(ack_source);
  if (spare_source) g_source_remove(spare_source);
  if (wake_source) g_source_remove(wake_source);
  save_all_resume_data();
  session.reset();
  close(wake_fd);
}

void Engine::Impl::save_all_resume_data() {
  int asked = 0;
  for (auto& [key, t] : torrents) {
    if (t->run == Torrent::Run::kRunning && t->state == Torrent::State::kReady) {
      t->handle.save_resume_data(lt::torrent_handle::save_info_dict);
      ++asked;
    }
  }
  gint64 until = g_get_monotonic_time() + 3 * G_USEC_PER_SEC;
  while (asked > 0 && g_get_monotonic_time() < until) {
    session->wait_for_alert(lt::milliseconds(200));
    std::vector<lt::alert*> alerts;
    session->pop_alerts(&alerts);
    for (lt::alert* a : alerts) {
      if (auto* r = lt::alert_cast<lt::save_resume_data_alert>(a)) {
        write_file_atomically(meta_dir / (hex(r->params.info_hashes) + ".resume"), lt::write_resume_data_buf(r->params));
        --asked;
      } else if (lt::alert_cast<lt::save_resume_data_failed_alert>(a)) {
        --asked;
      }
    }
  }
}

gboolean Engine::Impl::on_wake(gint fd, GIOCondition, gpointer self) {
  std::uint64_t n;
  while (read(fd, &n, sizeof n) > 0) {
  }
  static_cast<Impl*>(self)->handle_alerts();
  return G_SOURCE_CONTINUE;
}

gboolean Engine::Impl::on_tick(gpointer self) {
  static_cast<Impl*>(self)->tick();
  return G_SOURCE_CONTINUE;
}

gboolean Engine::Impl::on_pump(gpointer self) {
  auto* impl = static_cast<Impl*>(self);
  impl->pump_source = 0;
  impl->pump_all();
  return G_SOURCE_REMOVE;
}

// For a while after a player begins to wait on a piece, the
// acknowledgements its peers' data may be waiting for go out every
// kAckFlushMs instead of after up to 40 ms (see peer_tuning.hpp): a seek on
// a nearby peer waited 40 ms for one, more than once. A wait that lasts
// longer has other causes, and the timer stops.
void Engine::Impl::keep_acks_quick(Torrent& t, int piece) {
  if (t.ack_piece == piece) return;
  t.ack_piece = piece;
  ack_until = g_get_monotonic_time() + kAckFlushSeconds * G_USEC_PER_SEC;
  if (!ack_source) ack_source = g_timeout_add(kAckFlushMs, &Impl::on_ack, this);
}

gboolean Engine::Impl::on_ack(gpointer self) {
  auto* impl = static_cast<Impl*>(self);
  bool flushed = false;
  if (g_get_monotonic_time() < impl->ack_until) {
    for (auto& [key, t] : impl->torrents) {
      if (t->run == Torrent::Run::kRunning && t->state == Torrent::State::kReady && !t->waiting.empty()) {
        flushed = impl->peer_sockets->flush_acks(t->handle) > 0 || flushed;
      }
    }
  }
  if (flushed) return G_SOURCE_CONTINUE;
  impl->ack_source = 0;
  return G_SOURCE_REMOVE;
}

void Engine::Impl::schedule_pump() {
  // In turn with the loop's sockets and alerts, not after them: a player
  // waits on every pump, and as an idle source it waited behind a busy
  // download's alerts, 1 to 12 ms before a seek's window was set.
  if (!pump_source) pump_source = g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::on_pump, this, nullptr);
}

Torrent* Engine::Impl::find(const lt::torrent_handle& h) {
  for (auto& [key, t] : torrents) {
    if (t->run != Torrent::Run::kStopped && t->handle == h) return t.get();
  }
  return nullptr;
}

std::shared_ptr<Torrent> Engine::Impl::open(lt::add_torrent_params params, SourceError* error) {
  if (!params.info_hashes.has_v1() && !params.info_hashes.has_v2()) {
    if (error) *error = make_error(SourceError::Kind::kUnplayable, "链接里没有可用的 BitTorrent 信息哈希（xt=urn:btih:…）");
    return nullptr;
  }
  std::string key = hex(params.info_hashes);
  auto it = torrents.find(key);
  if (it != torrents.end()) {
    Torrent& t = *it->second;
    // A link given again may bring peers the first did not.
    t.lonely_since = 0;
    for (const auto& peer : params.peers) {
      if (t.run == Torrent::Run::kRunning) t.handle.connect_peer(peer);
      t.link_params.peers.push_back(peer);
    }
    if (t.state == Torrent::State::kFailed && t.error.kind == SourceError::Kind::kNoAnswer) {
      t.state = Torrent::State::kFinding;  // ask again
      t.started = now_seconds();
    }
    return it->second;
  }
  auto t = std::make_shared<Torrent>();
  t->key = key;
  t->link_params = std::move(params);
  t->started = now_seconds();
  t->last_read = now_seconds();
  torrents.emplace(key, t);
  start(*t);
  return t;
}

lt::add_torrent_params Engine::Impl::add_params_for(Torrent& t) {
  lt::add_torrent_params p;
  fs::path resume = meta_dir / (t.key + ".resume");
  fs::path meta = meta_dir / (t.key + ".torrent");
  lt::error_code ec;
  bool loaded = false;
  std::string bytes = read_file(resume, kMaxMetadataBytes);
  if (!bytes.empty()) {
    p = lt::read_resume_data({bytes.data(), static_cast<std::ptrdiff_t>(bytes.size())}, ec);
    loaded = !ec && p.ti && hex(p.info_hashes) == t.key;
  }
  if (!loaded) {
    p = lt::add_torrent_params();
    bytes = read_file(meta, kMaxMetadataBytes);
    if (!bytes.empty()) {
      try {
        p = lt::load_torrent_buffer({bytes.data(), static_cast<std::ptrdiff_t>(bytes.size())});
        loaded = p.ti && hex(p.info_hashes) == t.key;
      } catch (const std::exception&) {
        loaded = false;
      }
    }
  }
  if (!loaded) {
    p = t.link_params;
  } else {
    for (const auto& peer : t.link_params.peers) p.peers.push_back(peer);
    for (const auto& tr : t.link_params.trackers) p.trackers.push_back(tr);
    if (t.link_params.ti && !p.ti) p.ti = t.link_params.ti;
  }
  p.save_path = (data_dir / t.key).string();
  p.storage_mode = lt::storage_mode_sparse;
  p.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed | lt::torrent_flags::seed_mode |
               lt::torrent_flags::upload_mode | lt::torrent_flags::stop_when_ready);
  p.flags |= lt::torrent_flags::default_dont_download;
  p.upload_limit = config.upload_limit_bytes > 0 ? config.upload_limit_bytes : -1;
  // Our own priorities decide; a resume file's are replaced once the file is picked.
  p.file_priorities.clear();
  p.piece_priorities.clear();
  return p;
}

void Engine::Impl::start(Torrent& t) {
  if (t.state == Torrent::State::kFailed) return;
  if (t.run == Torrent::Run::kStopping) {
    t.restart_after_stop = true;
    return;
  }
  if (t.run != Torrent::Run::kStopped) return;
  make_room(t);
  t.discard = false;
  // A torrent stopped to make room stays in the session until libtorrent has
  // removed it, so adding this one now would let a quick run of new links
  // hold many more than max_active there at once. It waits instead: the pump
  // after their removal starts it again.
  std::size_t in_session = 0;
  for (auto& [key, other] : torrents) {
    if (other.get() != &t && other->run != Torrent::Run::kStopped) ++in_session;
  }
  if (in_session + 1 > config.max_active) return;
  std::error_code ec;
  fs::create_directories(data_dir / t.key, ec);
  lt::add_torrent_params p = add_params_for(t);
  if (!p.ti) t.started = now_seconds();
  t.run = Torrent::Run::kAdding;
  t.window_first = t.window_end = -1;
  t.seek_piece = -1;
  t.held_pieces.clear();
  session->async_add_torrent(std::move(p));
}

// Keeps the session within max_active: stops the torrent read least
// recently (those waiting for data last).
void Engine::Impl::make_room(const Torrent& keep) {
  std::vector<Torrent*> running;
  for (auto& [key, t] : torrents) {
    if (t.get() != &keep && (t->run == Torrent::Run::kRunning || t->run == Torrent::Run::kAdding)) {
      running.push_back(t.get());
    }
  }
  while (running.size() + 1 > config.max_active && !running.empty()) {
    auto victim = std::min_element(running.begin(), running.end(), [](Torrent* a, Torrent* b) {
      bool wa = !a->waiting.empty();
      bool wb = !b->waiting.empty();
      if (wa != wb) return !wa;
      return a->last_read < b->last_read;
    });
    stop(**victim);
    running.erase(victim);
  }
}

// Asks the session to remove the torrent, once: a handle the session has
// already removed throws when asked again. With `discard` its files go
// with it and no resume data is kept.
void Engine::Impl::stop(Torrent& t, bool discard) {
  if (discard) t.discard = true;
  if (t.run == Torrent::Run::kRunning) {
    t.run = Torrent::Run::kStopping;
    release_held_pieces(t);  // before the resume data keeps them
    if (t.state == Torrent::State::kReady && !t.discard) {
      t.handle.save_resume_data(lt::torrent_handle::save_info_dict);  // removed once saved
    } else {
      remove_from_session(t, t.handle);
    }
  } else if (t.run == Torrent::Run::kAdding) {
    t.restart_after_stop = false;
    t.run = Torrent::Run::kStopping;  // removed when its add_torrent_alert comes
  }
  // Already stopping: the session's answer to that stop removes it, and
  // `discard` is heeded then.
  t.reading.clear();
}

void Engine::Impl::remove_from_session(Torrent& t, const lt::torrent_handle& h) {
  session->remove_torrent(h, t.discard ? lt::session::delete_files : lt::remove_flags_t{});
}

void Engine::Impl::handle_alerts() {
  std::vector<lt::alert*> alerts;
  session->pop_alerts(&alerts);
  for (lt::alert* a : alerts) handle(a);
  schedule_pump();
}

void Engine::Impl::handle(lt::alert* a) {
  if (auto* add = lt::alert_cast<lt::add_torrent_alert>(a)) {
    auto it = torrents.find(hex(add->params.info_hashes));
    if (it == torrents.end()) {
      if (!add->error) session->remove_torrent(add->handle);
      return;
    }
    Torrent& t = *it->second;
    if (add->error) {
      t.run = Torrent::Run::kStopped;
      fail(t, make_error(SourceError::Kind::kOther, "无法加入这个种子：" + add->error.message()));
      return;
    }
    t.handle = add->handle;
    if (t.run == Torrent::Run::kStopping) {
      remove_from_session(t, add->handle);
      return;
    }
    t.run = Torrent::Run::kRunning;
    if (add->params.ti) on_metadata(t);
    return;
  }
  if (auto* removed = lt::alert_cast<lt::torrent_removed_alert>(a)) {
    auto it = torrents.find(hex(removed->info_hashes));
    if (it == torrents.end()) return;
    Torrent& t = *it->second;
    if (t.run != Torrent::Run::kStopping) return;
    t.run = Torrent::Run::kStopped;
    t.handle = lt::torrent_handle();
    if (t.restart_after_stop || !t.waiting.empty()) {
      t.restart_after_stop = false;
      start(t);
    }
    return;
  }
  if (auto* saved = lt::alert_cast<lt::save_resume_data_alert>(a)) {
    std::string key = hex(saved->params.info_hashes);
    Torrent* t = find(saved->handle);
    if (!t || !t->discard) {
      write_file_atomically(meta_dir / (key + ".resume"), lt::write_resume_data_buf(saved->params));
    }
    if (t && t->run == Torrent::Run::kStopping) remove_from_session(*t, t->handle);
    return;
  }
  if (auto* failed = lt::alert_cast<lt::save_resume_data_failed_alert>(a)) {
    Torrent* t = find(failed->handle);
    if (t && t->run == Torrent::Run::kStopping) remove_from_session(*t, t->handle);
    return;
  }
  auto* deleted = lt::alert_cast<lt::torrent_deleted_alert>(a);
  auto* not_deleted = lt::alert_cast<lt::torrent_delete_failed_alert>(a);
  if (deleted || not_deleted) {
    std::string key = hex(deleted ? deleted->info_hashes : not_deleted->info_hashes);
    auto it = torrents.find(key);
    // Not if it has been started again since (which clears `discard`): the
    // folder is that run's.
    if (it == torrents.end() || it->second->discard) {
      std::error_code ec;
      fs::remove_all(data_dir / key, ec);
      if (it != torrents.end()) it->second->discard = false;
    }
    return;
  }
  if (auto* meta = lt::alert_cast<lt::metadata_received_alert>(a)) {
    Torrent* t = find(meta->handle);
    if (t && t->run == Torrent::Run::kRunning) on_metadata(*t);
    return;
  }
  if (auto* prio = lt::alert_cast<lt::file_prio_alert>(a)) {
    if (Torrent* t = find(prio->handle)) renew_window(*t);
    return;
  }
  if (auto* done = lt::alert_cast<lt::piece_finished_alert>(a)) {
    Torrent* t = find(done->handle);
    if (!t) return;
    int piece = static_cast<int>(done->piece_index);
    ++t->pieces_passed;
    if (piece == t->seek_piece) seek_piece_passed(*t);
    t->hash_failures.erase(piece);
    for (const Waiter& w : t->waiting) {
      if (piece_of(*t, w.offset) == piece) {
        if (!read_passed_piece(*t, piece)) request_piece(*t, piece);
        break;
      }
    }
    return;
  }
  if (auto* bad = lt::alert_cast<lt::hash_failed_alert>(a)) {
    Torrent* t = find(bad->handle);
    if (t) ++t->hash_failures[static_cast<int>(bad->piece_index)];
    return;
  }
  if (auto* rp = lt::alert_cast<lt::read_piece_alert>(a)) {
    Torrent* t = find(rp->handle);
    if (!t) return;
    int piece = static_cast<int>(rp->piece);
    t->reading.erase(piece);
    if (rp->error) {
      std::vector<Waiter> failed;
      take_waiters(*t, [&](const Waiter& w) { return piece_of(*t, w.offset) == piece; }, failed);
      SourceError e = make_error(SourceError::Kind::kOther, "读不出已下载的数据：" + rp->error.message());
      for (Waiter& w : failed) w.done({}, &e, nullptr);
      return;
    }
    // The alert's buffer is a fresh piece-sized allocation already: kept as
    // it is, the bytes are copied once less on their way to the player
    // (copies into fresh pages were most of the service's work at speed).
    t->pieces.push_back(PieceBytes{piece, std::shared_ptr<const char>(rp->buffer.get(), [keep = rp->buffer](const char*) {}),
                                   static_cast<std::size_t>(rp->size)});
    while (t->pieces.size() > kCachedPieces) t->pieces.pop_front();
    return;
  }
  if (auto* fe = lt::alert_cast<lt::file_error_alert>(a)) {
    Torrent* t = find(fe->handle);
    if (!t) return;
    if (fe->error == std::errc::no_space_on_device || fe->error.value() == ENOSPC) {
      fail(*t, make_error(SourceError::Kind::kNoSpace,
                          "缓存所在的磁盘已满，种子的数据写不下了（" + config.cache_dir.string() + "）"));
    } else {
      fail(*t, make_error(SourceError::Kind::kOther, "缓存文件出错：" + fe->error.message()));
    }
    return;
  }
  if (auto* te = lt::alert_cast<lt::tracker_error_alert>(a)) {
    Torrent* t = find(te->handle);
    if (t) t->trouble = "Tracker 没有回应：" + te->error.message();
    return;
  }
}

void Engine::Impl::tick() {
  gint64 now = now_seconds();
  std::vector<std::string> forget;
  for (auto& [key, tp] : torrents) {
    Torrent& t = *tp;
    if (t.state == Torrent::State::kFinding && t.run != Torrent::Run::kStopped &&
        now - t.started >= static_cast<gint64>(config.metadata_timeout_seconds)) {
      fail(t, make_error(SourceError::Kind::kNoAnswer,
                         "等了 " + std::to_string(config.metadata_timeout_seconds) +
                             " 秒，没有一个节点发来这个种子的信息（元数据）；链接里的节点和 Tracker 都没有回应"));
    }
    if (t.run == Torrent::Run::kRunning && t.waiting.empty()) {
      gint64 idle = now - t.last_read;
      gint64 limit = config.stop_seeding_after_playback ? kPlaybackOverSeconds
                                                        : static_cast<gint64>(config.idle_stop_seconds);
      if (t.state == Torrent::State::kReady && idle >= limit) stop(t);
    }
    if (t.run == Torrent::Run::kRunning && !t.waiting.empty()) fail_hopeless_reads(t);
    if (t.sources == 0 && t.waiting.empty() && t.ready_waiters.empty() &&
        (t.run == Torrent::Run::kStopped || t.state == Torrent::State::kFailed)) {
      if (t.run == Torrent::Run::kStopped) forget.push_back(key);
    }
  }
  for (const auto& key : forget) torrents.erase(key);
  schedule_pump();
}

}  // namespace kada::torrent
