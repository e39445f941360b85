#include "torrent_harness.hpp"

#include <glib.h>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/load_torrent.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_info.hpp>

#include <fstream>

namespace kada::test {

namespace lt = libtorrent;
namespace fs = std::filesystem;

std::string pattern_bytes(std::size_t size, unsigned salt) {
  std::string out(size, '\0');
  std::uint32_t x = 2463534242u ^ (salt * 2654435761u);
  for (std::size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x);
  }
  return out;
}

BuiltTorrent build_torrent(const std::string& name, const std::vector<TorrentFileSpec>& files, int piece_length,
                           bool single_file) {
  std::string all;
  lt::entry info(lt::entry::dictionary_t);
  info["name"] = name;
  info["piece length"] = piece_length;
  if (single_file) {
    info["length"] = static_cast<std::int64_t>(files.at(0).bytes.size());
    all = files.at(0).bytes;
  } else {
    lt::entry::list_type list;
    for (const TorrentFileSpec& f : files) {
      lt::entry e(lt::entry::dictionary_t);
      lt::entry::list_type path;
      for (const std::string& part : f.path) path.emplace_back(part);
      e["path"] = path;
      if (!f.symlink_to.empty()) {
        e["length"] = 0;
        e["attr"] = "l";
        lt::entry::list_type target;
        target.emplace_back(f.symlink_to);
        e["symlink path"] = target;
      } else {
        e["length"] = static_cast<std::int64_t>(f.bytes.size());
        all += f.bytes;
      }
      list.push_back(e);
    }
    info["files"] = list;
  }
  std::string pieces;
  for (std::size_t at = 0; at < all.size(); at += static_cast<std::size_t>(piece_length)) {
    std::size_t n = std::min(all.size() - at, static_cast<std::size_t>(piece_length));
    lt::sha1_hash h = lt::hasher(all.data() + at, static_cast<int>(n)).final();
    pieces.append(h.data(), h.size());
  }
  info["pieces"] = pieces;
  std::string info_bytes;
  lt::bencode(std::back_inserter(info_bytes), info);
  lt::sha1_hash ih = lt::hasher(info_bytes).final();
  lt::entry top(lt::entry::dictionary_t);
  top["info"] = info;
  BuiltTorrent out;
  lt::bencode(std::back_inserter(out.metadata), top);
  static const char* digits = "0123456789abcdef";
  for (char c : ih) {
    out.info_hash_hex += digits[(static_cast<unsigned char>(c) >> 4)];
    out.info_hash_hex += digits[static_cast<unsigned char>(c) & 15];
  }
  return out;
}

std::string magnet_for(const BuiltTorrent& torrent) { return "magnet:?xt=urn:btih:" + torrent.info_hash_hex; }

struct Seeder::Impl {
  std::unique_ptr<lt::session> session;
  lt::torrent_handle handle;
};

Seeder::Seeder(const BuiltTorrent& torrent, const std::vector<TorrentFileSpec>& files, const fs::path& dir,
               bool corrupt)
    : impl_(std::make_unique<Impl>()) {
  lt::add_torrent_params p = lt::load_torrent_buffer({torrent.metadata.data(),
                                                      static_cast<std::ptrdiff_t>(torrent.metadata.size())});
  fs::create_directories(dir);
  // The data goes where this libtorrent puts it, after its own cleaning of
  // the names.
  const lt::file_storage& st = p.ti->files();
  std::size_t next = 0;
  for (lt::file_index_t i : st.file_range()) {
    if (st.pad_file_at(i) || (st.file_flags(i) & lt::file_storage::flag_symlink)) {
      ++next;
      continue;
    }
    std::string bytes = files.at(next++).bytes;
    if (corrupt) {
      for (char& c : bytes) c = static_cast<char>(~c);
    }
    fs::path where = dir / st.file_path(i);
    fs::create_directories(where.parent_path());
    std::ofstream(where, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  p.save_path = dir.string();
  p.flags |= lt::torrent_flags::seed_mode;
  p.flags &= ~(lt::torrent_flags::auto_managed | lt::torrent_flags::paused);
  impl_->session = std::make_unique<lt::session>(torrent::make_session_params(torrent::PeerNetwork::kLoopbackOnly));
  impl_->handle = impl_->session->add_torrent(std::move(p));
}

Seeder::~Seeder() = default;

std::uint16_t Seeder::port() const {
  for (int i = 0; i < 100 && impl_->session->listen_port() == 0; ++i) g_usleep(20000);
  return impl_->session->listen_port();
}

std::string Seeder::peer_param() const { return "&x.pe=127.0.0.1:" + std::to_string(port()); }

std::uint64_t Seeder::uploaded() const {
  return static_cast<std::uint64_t>(impl_->handle.status().total_payload_upload);
}

void Seeder::set_upload_limit(int bytes_per_second) {
  impl_->handle.set_upload_limit(bytes_per_second > 0 ? bytes_per_second : -1);
}

torrent::EngineConfig loopback_engine_config(const fs::path& cache_dir) {
  torrent::EngineConfig c;
  c.cache_dir = cache_dir;
  c.network = torrent::PeerNetwork::kLoopbackOnly;
  c.metadata_timeout_seconds = 5;
  c.cache_cap_bytes = 64 * 1024 * 1024;
  return c;
}

bool run_until(const std::function<bool()>& done, double seconds) {
  gint64 until = g_get_monotonic_time() + static_cast<gint64>(seconds * G_USEC_PER_SEC);
  guint tick = g_timeout_add(50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = false;
  while (!(ok = done()) && g_get_monotonic_time() < until) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return ok;
}

}  // namespace kada::test
