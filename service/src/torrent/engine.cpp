#include "torrent/engine.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/load_torrent.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>
#include <libtorrent/write_resume_data.hpp>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "text.hpp"
#include "torrent/choice.hpp"

namespace kada::torrent {

namespace lt = libtorrent;
namespace fs = std::filesystem;

namespace {

// Pieces kept in memory after being read back from the session: the player
// reads a piece in several ranges, and usually the same ones twice.
constexpr std::size_t kCachedPieces = 8;
// Pieces ahead of the read position that get deadlines: at least this many,
// and enough to cover kWindowBytes.
constexpr int kMinWindowPieces = 4;
constexpr std::uint64_t kWindowBytes = 4 * 1024 * 1024;
constexpr int kMaxWindowPieces = 64;
constexpr int kDeadlineStepMs = 150;
// With stop_seeding_after_playback, a torrent nobody reads for this long
// is stopped.
constexpr gint64 kPlaybackOverSeconds = 30;
// A piece wanted by a read that failed its hash this often, or at all
// when no peer is left to send it again, fails the read.
constexpr int kMaxHashFailures = 4;
// ... and "no peer left" means none for this long: a peer just given may
// still be connecting.
constexpr gint64 kLonelySeconds = 5;
// Files listed on the page of a torrent with nothing playable.
constexpr std::size_t kListedFiles = 200;

gint64 now_seconds() { return g_get_monotonic_time() / G_USEC_PER_SEC; }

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

SourceError make_error(SourceError::Kind kind, std::string message) {
  SourceError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

std::string read_file(const fs::path& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string out;
  char buf[65536];
  while (in && out.size() <= limit) {
    in.read(buf, sizeof buf);
    out.append(buf, static_cast<std::size_t>(in.gcount()));
  }
  return out.size() > limit ? std::string() : out;
}

bool write_file_atomically(const fs::path& path, const std::vector<char>& bytes) {
  fs::path tmp = path;
  tmp += ".part";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) return false;
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) fs::remove(tmp, ec);
  return !ec;
}

// Bytes a folder takes on disk (blocks, so sparse files count what they hold).
std::uint64_t disk_usage(const fs::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      total += static_cast<std::uint64_t>(st.st_blocks) * 512;
    }
  }
  return total;
}

constexpr std::size_t kMaxMetadataBytes = 64 * 1024 * 1024;

}  // namespace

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
  State state = State::kFinding;
  SourceError error;
  gint64 started = 0;    // when the current metadata wait began
  gint64 last_read = 0;  // monotonic seconds
  gint64 last_touch = 0;
  int sources = 0;

  std::vector<FileEntry> files;
  int file = -1;
  std::uint64_t file_offset = 0;
  SourceInfo info;
  std::uint64_t piece_length = 0;
  int num_pieces = 0;

  std::vector<ByteSource::Ready> ready_waiters;
  std::vector<Waiter> waiting;
  std::set<int> reading;  // read_piece asked, answer not yet here
  std::deque<std::pair<int, std::shared_ptr<const std::string>>> pieces;
  int window_first = -1;
  int window_end = -1;
  int position = -1;  // piece of the last read that was not had
  std::map<int, int> hash_failures;
  gint64 lonely_since = 0;  // when the last peer went, after bad pieces
  std::string trouble;  // shown on the page: the last storage or tracker problem
};

struct Engine::Impl {
  EngineConfig config;
  fs::path data_dir;
  fs::path meta_dir;
  std::unique_ptr<lt::session> session;
  int wake_fd = -1;
  guint wake_source = 0;
  guint tick_source = 0;
  guint pump_source = 0;
  std::map<std::string, std::shared_ptr<Torrent>> torrents;
  std::uint64_t next_id = 1;

  explicit Impl(EngineConfig c) : config(std::move(c)) {
    std::error_code ec;
    data_dir = config.cache_dir / "data";
    meta_dir = config.cache_dir / "meta";
    fs::create_directories(data_dir, ec);
    if (!ec) fs::create_directories(meta_dir, ec);
    if (ec) throw std::runtime_error("cannot make the torrent cache " + config.cache_dir.string() + ": " + ec.message());
    remove_stray_links();
    session = std::make_unique<lt::session>(make_session_params(config.network, config.listen));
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

  ~Impl() {
    session->set_alert_notify([] {});
    if (tick_source) g_source_remove(tick_source);
    if (pump_source) g_source_remove(pump_source);
    if (wake_source) g_source_remove(wake_source);
    save_all_resume_data();
    session.reset();
    close(wake_fd);
  }

  // A symbolic link in the cache is never ours: whoever put it there may
  // hope that a torrent writes through it. Removing the link touches
  // nothing it points to.
  void remove_stray_links() {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(config.cache_dir, fs::directory_options::none, ec), end;
         !ec && it != end; it.increment(ec)) {
      if (it->is_symlink(ec)) {
        std::error_code rm;
        fs::remove(it->path(), rm);
      }
    }
  }

  void save_all_resume_data() {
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

  static gboolean on_wake(gint fd, GIOCondition, gpointer self) {
    std::uint64_t n;
    while (read(fd, &n, sizeof n) > 0) {
    }
    static_cast<Impl*>(self)->handle_alerts();
    return G_SOURCE_CONTINUE;
  }

  static gboolean on_tick(gpointer self) {
    static_cast<Impl*>(self)->tick();
    return G_SOURCE_CONTINUE;
  }

  static gboolean on_pump(gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    impl->pump_source = 0;
    impl->pump_all();
    return G_SOURCE_REMOVE;
  }

  void schedule_pump() {
    if (!pump_source) pump_source = g_idle_add(&Impl::on_pump, this);
  }

  Torrent* find(const lt::torrent_handle& h) {
    for (auto& [key, t] : torrents) {
      if (t->run != Torrent::Run::kStopped && t->handle == h) return t.get();
    }
    return nullptr;
  }

  // ---- opening ----

  std::shared_ptr<Torrent> open(lt::add_torrent_params params, SourceError* error) {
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

  lt::add_torrent_params add_params_for(Torrent& t) {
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

  void start(Torrent& t) {
    if (t.state == Torrent::State::kFailed) return;
    if (t.run == Torrent::Run::kStopping) {
      t.restart_after_stop = true;
      return;
    }
    if (t.run != Torrent::Run::kStopped) return;
    make_room(t);
    std::error_code ec;
    fs::create_directories(data_dir / t.key, ec);
    lt::add_torrent_params p = add_params_for(t);
    if (!p.ti) t.started = now_seconds();
    t.run = Torrent::Run::kAdding;
    t.window_first = t.window_end = -1;
    session->async_add_torrent(std::move(p));
  }

  // Keeps the session within max_active: stops the torrent read least
  // recently (those waiting for data last).
  void make_room(const Torrent& keep) {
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

  void stop(Torrent& t) {
    if (t.run == Torrent::Run::kRunning) {
      t.run = Torrent::Run::kStopping;
      if (t.state == Torrent::State::kReady) {
        t.handle.save_resume_data(lt::torrent_handle::save_info_dict);  // removed once saved
      } else {
        session->remove_torrent(t.handle);
      }
    } else if (t.run == Torrent::Run::kAdding) {
      t.restart_after_stop = false;
      t.run = Torrent::Run::kStopping;  // removed when its add_torrent_alert comes
    }
    t.reading.clear();
  }

  // ---- alerts ----

  void handle_alerts() {
    std::vector<lt::alert*> alerts;
    session->pop_alerts(&alerts);
    for (lt::alert* a : alerts) handle(a);
    schedule_pump();
  }

  void handle(lt::alert* a) {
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
        session->remove_torrent(add->handle);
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
      write_file_atomically(meta_dir / (key + ".resume"), lt::write_resume_data_buf(saved->params));
      Torrent* t = find(saved->handle);
      if (t && t->run == Torrent::Run::kStopping) session->remove_torrent(t->handle);
      return;
    }
    if (auto* failed = lt::alert_cast<lt::save_resume_data_failed_alert>(a)) {
      Torrent* t = find(failed->handle);
      if (t && t->run == Torrent::Run::kStopping) session->remove_torrent(t->handle);
      return;
    }
    if (auto* meta = lt::alert_cast<lt::metadata_received_alert>(a)) {
      Torrent* t = find(meta->handle);
      if (t && t->run == Torrent::Run::kRunning) on_metadata(*t);
      return;
    }
    if (auto* done = lt::alert_cast<lt::piece_finished_alert>(a)) {
      Torrent* t = find(done->handle);
      if (!t) return;
      int piece = static_cast<int>(done->piece_index);
      t->hash_failures.erase(piece);
      for (const Waiter& w : t->waiting) {
        if (piece_of(*t, w.offset) == piece) {
          request_piece(*t, piece);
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
        for (Waiter& w : failed) w.done({}, &e);
        return;
      }
      t->pieces.emplace_back(piece, std::make_shared<const std::string>(rp->buffer.get(),
                                                                        static_cast<std::size_t>(rp->size)));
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

  // ---- metadata ----

  void on_metadata(Torrent& t) {
    if (t.state != Torrent::State::kFinding) {
      if (t.state == Torrent::State::kReady) apply_priorities(t);
      return;
    }
    std::shared_ptr<const lt::torrent_info> ti = t.handle.torrent_file();
    if (!ti) return;
    const lt::file_storage& fs = ti->files();
    t.files.clear();
    for (lt::file_index_t i : fs.file_range()) {
      FileEntry f;
      f.path = fs.file_path(i);
      f.size = static_cast<std::uint64_t>(fs.file_size(i));
      f.special = fs.pad_file_at(i) || (fs.file_flags(i) & lt::file_storage::flag_symlink);
      t.files.push_back(std::move(f));
    }
    t.piece_length = static_cast<std::uint64_t>(ti->piece_length());
    t.num_pieces = ti->num_pieces();
    // Keep the metadata so the torrent plays from the cache with no peer.
    {
      lt::add_torrent_params keep;
      keep.ti = std::const_pointer_cast<lt::torrent_info>(ti);
      fs::path meta = meta_dir / (t.key + ".torrent");
      // A v2 or hybrid torrent's piece layers are not in its torrent_info;
      // written without them, it still plays from the cache (its v1 hashes,
      // or the layers asked of peers again). Anything else that keeps it
      // from being written only costs the replay with no peer.
      try {
        if (!fs::exists(meta)) {
          write_file_atomically(meta, lt::write_torrent_file_buf(keep, lt::write_flags::allow_missing_piece_layer));
        }
      } catch (const std::exception&) {
      }
    }
    // Nothing of it is fetched until a file is picked and checked.
    std::vector<lt::download_priority_t> none(static_cast<std::size_t>(fs.num_files()), lt::dont_download);
    t.handle.prioritize_files(none);

    // A symbolic link in a torrent is of no use to a player and a risk to
    // the files around the cache: such torrents are not played.
    for (lt::file_index_t i : fs.file_range()) {
      if (fs.file_flags(i) & lt::file_storage::flag_symlink) {
        fail(t, make_error(SourceError::Kind::kRefused, "种子里有符号链接（" + to_display(fs.file_path(i)) +
                                                            "），为了缓存以外的文件安全，不播放这个种子"));
        discard_data(t);
        return;
      }
    }
    int chosen = pick_playable_file(t.files);
    if (chosen < 0) {
      fail(t, make_error(SourceError::Kind::kUnplayable, "这个种子里没有能播放的文件"));
      return;
    }
    fs::path root = data_dir / t.key;
    fs::path where = root / fs.file_path(lt::file_index_t{chosen});
    if (!stays_inside(root, where)) {
      fail(t, make_error(SourceError::Kind::kRefused, "种子里的文件名会写到缓存文件夹以外，不播放"));
      return;
    }
    std::uint64_t size = t.files[static_cast<std::size_t>(chosen)].size;
    t.file = chosen;
    t.file_offset = static_cast<std::uint64_t>(fs.file_offset(lt::file_index_t{chosen}));
    std::string name = t.files[static_cast<std::size_t>(chosen)].path;
    std::size_t slash = name.rfind('/');
    t.info.name = to_display(slash == std::string::npos ? name : name.substr(slash + 1));
    t.info.content_type = playable_content_type(name);
    t.info.size = size;

    if (!make_space(t, size)) return;
    t.state = Torrent::State::kReady;
    apply_priorities(t);
    touch(t);
  }

  void apply_priorities(Torrent& t) {
    std::vector<lt::download_priority_t> prio(t.files.size(), lt::dont_download);
    prio[static_cast<std::size_t>(t.file)] = lt::default_priority;
    t.handle.prioritize_files(prio);
    // The player reads the start, and for many formats the end, first.
    t.window_first = -1;
    set_window(t, piece_of(t, 0), kMinWindowPieces);
    int last = piece_of(t, t.info.size - 1);
    t.handle.set_piece_deadline(lt::piece_index_t{last}, kDeadlineStepMs);
  }

  // Room for a file of `size`: least recently played torrents go first; a
  // file larger than the cap, or than the disk can hold, fails clearly.
  bool make_space(Torrent& t, std::uint64_t size) {
    fs::path mine = data_dir / t.key;
    std::uint64_t have = disk_usage(mine);
    std::uint64_t needed = size > have ? size - have : 0;
    if (size > config.cache_cap_bytes) {
      fail(t, make_error(SourceError::Kind::kTooLarge, "要播放的文件有 " + human_size(size) + "，超过了缓存上限 " +
                                                           human_size(config.cache_cap_bytes) + "（--cache-size）"));
      return false;
    }
    std::vector<CachedTorrent> cached;
    std::error_code ec;
    for (fs::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string key = it->path().filename().string();
      if (key == t.key) continue;
      CachedTorrent c;
      c.key = key;
      c.bytes = disk_usage(it->path());
      struct stat st {};
      if (stat((meta_dir / (key + ".torrent")).c_str(), &st) == 0) c.last_played = st.st_mtime;
      auto known = torrents.find(key);
      c.in_use = known != torrents.end() && known->second->sources > 0;
      cached.push_back(c);
    }
    Eviction ev = choose_evictions(cached, needed + have, config.cache_cap_bytes);
    if (!ev.fits) {
      fail(t, make_error(SourceError::Kind::kTooLarge,
                         "缓存里正在播放的种子占满了上限 " + human_size(config.cache_cap_bytes) + "，放不下这个文件"));
      return false;
    }
    for (const std::string& key : ev.remove) evict(key);
    struct statvfs vfs {};
    if (statvfs(config.cache_dir.c_str(), &vfs) == 0) {
      std::uint64_t free_bytes = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
      if (free_bytes < needed) {
        fail(t, make_error(SourceError::Kind::kNoSpace, "缓存所在的磁盘空间不够：要 " + human_size(needed) + "，只剩 " +
                                                            human_size(free_bytes) + "（" +
                                                            config.cache_dir.string() + "）"));
        return false;
      }
    }
    return true;
  }

  void evict(const std::string& key) {
    auto known = torrents.find(key);
    if (known != torrents.end()) {
      Torrent& t = *known->second;
      if (t.run == Torrent::Run::kRunning || t.run == Torrent::Run::kAdding) {
        t.run = Torrent::Run::kStopping;
        session->remove_torrent(t.handle, lt::session::delete_files);
      }
      t.state = Torrent::State::kFinding;
    }
    std::error_code ec;
    fs::remove_all(data_dir / key, ec);
    for (const char* ext : {".torrent", ".resume"}) fs::remove(meta_dir / (key + ext), ec);
  }

  // Removes what a refused torrent may have put in the cache; links are
  // removed, never followed.
  void discard_data(Torrent& t) {
    if (t.run == Torrent::Run::kStopping) {
      session->remove_torrent(t.handle, lt::session::delete_files);
    }
    std::error_code ec;
    fs::remove_all(data_dir / t.key, ec);
  }

  void touch(Torrent& t) {
    gint64 now = now_seconds();
    if (now - t.last_touch < 30) return;
    t.last_touch = now;
    utimensat(AT_FDCWD, (meta_dir / (t.key + ".torrent")).c_str(), nullptr, 0);
  }

  // ---- reads ----

  int piece_of(const Torrent& t, std::uint64_t offset) const {
    return static_cast<int>((t.file_offset + offset) / t.piece_length);
  }

  int window_pieces(const Torrent& t) const {
    int n = static_cast<int>(kWindowBytes / std::max<std::uint64_t>(t.piece_length, 1));
    return std::clamp(n, kMinWindowPieces, kMaxWindowPieces);
  }

  // Deadlines for the pieces from `first` on, nearest first. A read that
  // goes on from the last one slides the window; any other is a seek, and
  // the old deadlines go, so that the pieces at the new place come first.
  void set_window(Torrent& t, int first, int count) {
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

  void request_piece(Torrent& t, int piece) {
    if (t.reading.count(piece)) return;
    t.reading.insert(piece);
    t.handle.read_piece(lt::piece_index_t{piece});
  }

  std::shared_ptr<const std::string> cached_piece(const Torrent& t, int piece) const {
    for (const auto& [p, bytes] : t.pieces) {
      if (p == piece) return bytes;
    }
    return nullptr;
  }

  template <typename Pred>
  void take_waiters(Torrent& t, Pred pred, std::vector<Waiter>& out) {
    auto keep = std::stable_partition(t.waiting.begin(), t.waiting.end(), [&](const Waiter& w) { return !pred(w); });
    std::move(keep, t.waiting.end(), std::back_inserter(out));
    t.waiting.erase(keep, t.waiting.end());
  }

  void fail(Torrent& t, SourceError e) {
    t.state = Torrent::State::kFailed;
    t.error = std::move(e);
    if (t.run == Torrent::Run::kRunning || t.run == Torrent::Run::kAdding) stop(t);
    schedule_pump();
  }

  void pump_all() {
    std::vector<std::shared_ptr<Torrent>> all;
    for (auto& [key, t] : torrents) all.push_back(t);
    for (auto& t : all) pump(*t);
  }

  // Answers what can be answered now and asks the session for the rest.
  // Callbacks may call back into the engine, so they run on copies taken
  // out of the torrent first.
  void pump(Torrent& t) {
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
      for (Waiter& w : answer) w.done({}, &e);
      return;
    }
    // Ready.
    take_waiters(
        t,
        [&](const Waiter& w) { return w.offset >= t.info.size || cached_piece(t, piece_of(t, w.offset)) != nullptr; },
        answer);
    std::vector<std::pair<Waiter, std::shared_ptr<const std::string>>> served;
    for (Waiter& w : answer) {
      std::shared_ptr<const std::string> bytes;
      if (w.offset < t.info.size) bytes = cached_piece(t, piece_of(t, w.offset));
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
          if (t.handle.have_piece(lt::piece_index_t{piece})) {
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
      if (!bytes) {
        w.done({}, nullptr);
        continue;
      }
      std::uint64_t abs = t.file_offset + w.offset;
      std::uint64_t in_piece = abs % t.piece_length;
      std::uint64_t len = std::min<std::uint64_t>({w.max, bytes->size() - in_piece, t.info.size - w.offset});
      w.done(std::string_view(*bytes).substr(in_piece, len), nullptr);
    }
  }

  // A read whose piece keeps failing its hash check, or any read once the
  // peers that sent bad pieces are gone and no other is left, would
  // otherwise wait for ever.
  void fail_hopeless_reads(Torrent& t) {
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
    for (Waiter& w : failed) w.done({}, &e);
  }

  void tick() {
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

  std::string status_json(const Torrent& t) {
    std::string out = "{";
    auto field = [&](const char* name, const std::string& value) {
      if (out.size() > 1) out += ',';
      out += '"';
      out += name;
      out += "\":";
      out += value;
    };
    const char* state = "finding-peers";
    lt::torrent_status st;
    bool live = t.run == Torrent::Run::kRunning && t.handle.is_valid();
    if (live) st = t.handle.status(lt::torrent_handle::query_pieces);
    if (t.state == Torrent::State::kFailed) {
      state = "failed";
    } else if (t.state == Torrent::State::kReady) {
      state = live ? "playing" : "stopped";
    } else if (live && st.num_peers > 0) {
      state = "metadata";
    }
    field("state", json_string(state));
    if (t.state == Torrent::State::kFailed) {
      field("error", json_string(t.error.message));
      static const char* kinds[] = {"not-found", "refused", "no-answer", "no-space", "unplayable", "too-large", "other"};
      field("error_kind", json_string(kinds[static_cast<int>(t.error.kind)]));
    }
    field("peers", std::to_string(live ? st.num_peers : 0));
    field("seeds", std::to_string(live ? st.num_seeds : 0));
    field("download_rate", std::to_string(live ? st.download_payload_rate : 0));
    field("upload_rate", std::to_string(live ? st.upload_payload_rate : 0));
    if (!t.trouble.empty()) field("trouble", json_string(t.trouble));
    if (t.file >= 0) {
      field("name", json_string(t.info.name));
      field("size", std::to_string(t.info.size));
      std::vector<bool> have;
      if (live) {
        have.reserve(static_cast<std::size_t>(st.pieces.size()));
        for (lt::piece_index_t p : st.pieces.range()) have.push_back(st.pieces.get_bit(p));
      }
      std::string ranges = "[";
      std::uint64_t total = 0;
      for (const ByteRange& r : have_ranges(have, t.piece_length, t.file_offset, t.info.size)) {
        if (ranges.size() > 1) ranges += ',';
        ranges += "[" + std::to_string(r.first) + "," + std::to_string(r.end) + "]";
        total += r.end - r.first;
      }
      ranges += "]";
      if (live) {
        field("buffered", ranges);
        field("buffered_bytes", std::to_string(total));
      }
    }
    if (!t.files.empty() && (t.file < 0 || t.state == Torrent::State::kFailed)) {
      std::string files = "[";
      for (std::size_t i = 0; i < t.files.size() && i < kListedFiles; ++i) {
        if (t.files[i].special) continue;
        if (files.size() > 1) files += ',';
        files += "{\"path\":" + json_string(t.files[i].path) + ",\"size\":" + std::to_string(t.files[i].size) + "}";
      }
      files += "]";
      field("files", files);
      field("file_count", std::to_string(t.files.size()));
    }
    out += "}";
    return out;
  }
};

namespace {

class TorrentSource final : public ByteSource {
 public:
  TorrentSource(Engine::Impl* engine, std::shared_ptr<Torrent> t) : engine_(engine), t_(std::move(t)) {
    ++t_->sources;
    t_->last_read = now_seconds();
  }
  ~TorrentSource() override {
    --t_->sources;
    auto& w = t_->waiting;
    w.erase(std::remove_if(w.begin(), w.end(), [&](const Waiter& x) { return x.owner == this; }), w.end());
    // Its ready callbacks stay queued but are never called.
    *alive_ = false;
  }

  void when_ready(Ready ready) override {
    auto alive = alive_;
    t_->ready_waiters.push_back([alive, ready = std::move(ready)](const SourceInfo* info, const SourceError* error) {
      if (*alive) ready(info, error);
    });
    engine_->schedule_pump();
  }

  std::uint64_t read(std::uint64_t offset, std::size_t max, ReadDone done) override {
    Waiter w;
    w.id = engine_->next_id++;
    w.offset = offset;
    w.max = std::max<std::size_t>(max, 1);
    w.done = std::move(done);
    w.owner = this;
    t_->waiting.push_back(std::move(w));
    t_->last_read = now_seconds();
    if (t_->state == Torrent::State::kReady) engine_->touch(*t_);
    engine_->schedule_pump();
    return t_->waiting.back().id;
  }

  void cancel(std::uint64_t id) override {
    std::erase_if(t_->waiting, [&](const Waiter& w) { return w.id == id; });
  }

  std::string status_json() const override { return engine_->status_json(*t_); }

 private:
  Engine::Impl* engine_;
  std::shared_ptr<Torrent> t_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace

Engine::Engine(EngineConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}
Engine::~Engine() = default;

std::unique_ptr<ByteSource> Engine::open_magnet(std::string_view link, SourceError* error) {
  lt::error_code ec;
  lt::add_torrent_params p = lt::parse_magnet_uri(lt::string_view(link.data(), link.size()), ec);
  if (ec) {
    if (error) *error = make_error(SourceError::Kind::kUnplayable, "读不懂这个磁力链接：" + ec.message());
    return nullptr;
  }
  auto t = impl_->open(std::move(p), error);
  if (!t) return nullptr;
  return std::make_unique<TorrentSource>(impl_.get(), std::move(t));
}

std::unique_ptr<ByteSource> Engine::open_torrent_file(std::string_view bytes, SourceError* error) {
  lt::add_torrent_params p;
  try {
    p = lt::load_torrent_buffer({bytes.data(), static_cast<std::ptrdiff_t>(bytes.size())});
  } catch (const std::exception& e) {
    if (error) *error = make_error(SourceError::Kind::kUnplayable, std::string("这不是一个可用的 .torrent 文件：") + e.what());
    return nullptr;
  }
  auto t = impl_->open(std::move(p), error);
  if (!t) return nullptr;
  return std::make_unique<TorrentSource>(impl_.get(), std::move(t));
}

std::size_t Engine::torrents_in_session() const { return impl_->session->get_torrents().size(); }
std::size_t Engine::torrents_known() const { return impl_->torrents.size(); }
std::uint16_t Engine::listen_port() const { return impl_->session->listen_port(); }

}  // namespace kada::torrent
