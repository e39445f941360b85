// The torrent cache on disk: its files, the cap (least recently played
// torrents go first), eviction, and what a refused torrent leaves behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <fstream>
#include <system_error>

#include "text.hpp"
#include "torrent/engine_impl.hpp"

namespace kada::torrent {

namespace {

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

}  // namespace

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

// A symbolic link in the cache is never ours: whoever put it there may
// hope that a torrent writes through it. Removing the link touches
// nothing it points to.
void Engine::Impl::remove_stray_links() {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(config.cache_dir, fs::directory_options::none, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (it->is_symlink(ec)) {
      std::error_code rm;
      fs::remove(it->path(), rm);
    }
  }
}

// Room for a file of `size`: least recently played torrents go first; a
// file larger than the cap, or than the disk can hold, fails clearly.
bool Engine::Impl::make_space(Torrent& t, std::uint64_t size) {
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

void Engine::Impl::evict(const std::string& key) {
  auto known = torrents.find(key);
  std::error_code ec;
  if (known != torrents.end()) {
    discard_data(*known->second);
    known->second->state = Torrent::State::kFinding;
  } else {
    fs::remove_all(data_dir / key, ec);
  }
  for (const char* ext : {".torrent", ".resume"}) fs::remove(meta_dir / (key + ext), ec);
}

// Takes the torrent out of the session and removes all it put in the
// cache; links are removed, never followed.
void Engine::Impl::discard_data(Torrent& t) {
  stop(t, true);
  std::error_code ec;
  fs::remove_all(data_dir / t.key, ec);
}

void Engine::Impl::touch(Torrent& t) {
  gint64 now = now_seconds();
  if (now - t.last_touch < 30) return;
  t.last_touch = now;
  utimensat(AT_FDCWD, (meta_dir / (t.key + ".torrent")).c_str(), nullptr, 0);
}

}  // namespace kada::torrent
