// Once a torrent's metadata is here: which of its files plays, whether it
// may be played at all, its priorities; and the status the player's page
// polls.
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>
#include <libtorrent/write_resume_data.hpp>

#include "text.hpp"
#include "torrent/engine_impl.hpp"

namespace kada::torrent {

namespace {

// Files listed on the page of a torrent with nothing playable.
constexpr std::size_t kListedFiles = 200;

}  // namespace

void Engine::Impl::on_metadata(Torrent& t) {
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
      discard_data(t);
      fail(t, make_error(SourceError::Kind::kRefused, "种子里有符号链接（" + to_display(fs.file_path(i)) +
                                                          "），为了缓存以外的文件安全，不播放这个种子"));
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
  t.file_path = fs.file_path(lt::file_index_t{chosen});
  t.file_offset = static_cast<std::uint64_t>(fs.file_offset(lt::file_index_t{chosen}));
  std::string name = t.files[static_cast<std::size_t>(chosen)].path;
  std::size_t slash = name.rfind('/');
  t.info.name = to_display(slash == std::string::npos ? name : name.substr(slash + 1));
  t.info.content_type = playable_content_type(name);
  t.info.size = size;
  if (!make_space(t, size)) return;
  t.state = Torrent::State::kReady;
  keep_buffer_spare(static_cast<std::size_t>(t.piece_length));
  apply_priorities(t);
  touch(t);
}

void Engine::Impl::apply_priorities(Torrent& t) {
  std::vector<lt::download_priority_t> prio(t.files.size(), lt::dont_download);
  prio[static_cast<std::size_t>(t.file)] = lt::default_priority;
  t.handle.prioritize_files(prio);
  // The player reads the start, and for many formats the end, first.
  t.window_first = -1;
  set_window(t, piece_of(t, 0), kMinWindowPieces);
  ask_last_piece(t);
}

void Engine::Impl::ask_last_piece(Torrent& t) {
  t.handle.set_piece_deadline(lt::piece_index_t{piece_of(t, t.info.size - 1)}, kDeadlineStepMs);
}

// The session applies file priorities later, on its disk thread, and then
// gives every piece of the file its file's priority: that undoes the top
// priority the deadlines gave the window, and the first requests went to
// pieces anywhere in the file while the player waited for its first one.
void Engine::Impl::renew_window(Torrent& t) {
  if (t.state != Torrent::State::kReady || t.window_first < 0) return;
  int first = t.window_first;
  int count = std::max({t.window_end - first, t.window_count, kMinWindowPieces});
  t.window_first = -1;
  set_window(t, first, count);
  ask_last_piece(t);
}

std::string Engine::Impl::status_json(const Torrent& t) {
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

}  // namespace kada::torrent
