/*
 * Builds fixtures for the torrent tests: bytes made from a seed, bencoded v1 torrents built by
 * hand, and raw tracker and HTTP answers. Seeder runs a real libtorrent session in seed mode on
 * loopback, with files written where that session expects them. LyingPeer is a raw-socket peer
 * that claims every piece and gives out correct metadata, but answers every block request with
 * filler bytes. WebServer answers each path with a stored raw response on its own thread per
 * connection, counts requests per path and can hold a connection open. run_until drives the GLib
 * main context until a condition holds or time runs out.
 */
#include "torrent_harness.hpp"

#include <arpa/inet.h>
#include <glib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/bdecode.hpp>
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

// An xorshift generator (shifts 13, 17, 5) seeded from salt: the same size and salt always give
// the same bytes, and different salts give different contents.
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

// Single-file mode uses only files[0]; multi-file mode lists every spec in order. The pieces are
// SHA-1 hashes over all file bytes joined in order, with no padding, so for 716805 bytes and
// 32768-byte pieces there are 22 hashes in 440 bytes. Link entries have length 0 and add no bytes.
// The metadata holds only the info dictionary, with no announce.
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
  // With no bytes at all, pieces stays empty and piece_count is 0.
  for (std::size_t at = 0; at < all.size(); at += static_cast<std::size_t>(piece_length)) {
    std::size_t n = std::min(all.size() - at, static_cast<std::size_t>(piece_length));
    lt::sha1_hash h = lt::hasher(all.data() + at, static_cast<int>(n)).final();
    pieces.append(h.data(), h.size());
  }
  info["pieces"] = pieces;
  BuiltTorrent out;
  std::string info_bytes;
  lt::bencode(std::back_inserter(info_bytes), info);
  // The info hash is taken over the exact bencoded info bytes, which are also kept in out.info so
  // with_announce and LyingPeer can reuse them unchanged.
  lt::sha1_hash ih = lt::hasher(info_bytes).final();
  out.info = info_bytes;
  out.piece_count = static_cast<int>(pieces.size() / 20);
  lt::entry top(lt::entry::dictionary_t);
  top["info"] = info;
  lt::bencode(std::back_inserter(out.metadata), top);
  // Lowercase hex, two digits per hash byte, high nibble first.
  static const char* digits = "0123456789abcdef";
  for (char c : ih) {
    out.info_hash_hex += digits[(static_cast<unsigned char>(c) >> 4)];
    out.info_hash_hex += digits[static_cast<unsigned char>(c) & 15];
  }
  return out;
}

std::string magnet_for(const BuiltTorrent& torrent) { return "magnet:?xt=urn:btih:" + torrent.info_hash_hex; }

// Bencoded dictionaries need their keys in sorted order, and "announce" comes before "info", so
// this order is required; the length prefix counts bytes.
std::string with_announce(const BuiltTorrent& torrent, const std::string& announce) {
  // The info dictionary goes in as the same bytes, so the hash stays.
  return "d8:announce" + std::to_string(announce.size()) + ":" + announce + "4:info" + torrent.info + "e";
}

// Compact peer list: four IPv4 bytes and then the port in big-endian order, six bytes in all,
// hence 6:. For example port 6881 (0x1AE1) ends with the bytes 0x1A and 0xE1. The keys interval
// and peers are in sorted order.
std::string tracker_answer(std::uint16_t port) {
  std::string peers = {127, 0, 0, 1, static_cast<char>(port >> 8), static_cast<char>(port & 0xFF)};
  return "d8:intervali1800e5:peers6:" + peers + "e";
}

// Every answer closes the connection, so without Content-Length the body ends when the socket
// closes; extra_headers must bring their own CRLF endings.
std::string http_answer(int status, const std::string& type, const std::string& body, const std::string& extra_headers,
                        bool length) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\n";
  if (!type.empty()) out += "Content-Type: " + type + "\r\n";
  if (length) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return out + extra_headers + "\r\n" + body;
}

// sent keeps the uploaded piece indexes across calls to sent_pieces, because the alerts are gone
// once they have been popped.
struct Seeder::Impl {
  std::unique_ptr<lt::session> session;
  lt::torrent_handle handle;
  std::vector<int> sent;
};

// Each entry that is neither padding nor a link gets the next spec's bytes at the path libtorrent
// gives it; skipped entries still move on to the next spec. corrupt flips every bit, so the data
// no longer matches the hashes.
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
  // Seed mode skips the initial hash check, so inverted data is still offered as if complete.
  p.flags |= lt::torrent_flags::seed_mode;
  // Not auto-managed and not paused, so the torrent starts seeding at once.
  p.flags &= ~(lt::torrent_flags::auto_managed | lt::torrent_flags::paused);
  lt::session_params params = torrent::make_session_params(torrent::PeerNetwork::kLoopbackOnly);
  // The upload category makes block_uploaded alerts get posted, and the large queue keeps them
  // from being dropped before sent_pieces reads them.
  params.settings.set_int(lt::settings_pack::alert_mask,
                          params.settings.get_int(lt::settings_pack::alert_mask) |
                              static_cast<int>(static_cast<std::uint32_t>(lt::alert_category::upload)));
  params.settings.set_int(lt::settings_pack::alert_queue_size, 100000);
  impl_->session = std::make_unique<lt::session>(std::move(params));
  impl_->handle = impl_->session->add_torrent(std::move(p));
  // Its storage sets up the folder (a link entry's link among it) on the
  // session's disk thread: done before a test looks at what is on disk.
  for (int i = 0; i < 1000; ++i) {
    lt::torrent_status st = impl_->handle.status();
    if (st.state == lt::torrent_status::seeding || st.errc) break;
    g_usleep(10000);
  }
}

Seeder::~Seeder() = default;

// The session may not have bound yet; this polls up to 100 × 20 ms = 2 s and may still return 0.
std::uint16_t Seeder::port() const {
  for (int i = 0; i < 100 && impl_->session->listen_port() == 0; ++i) g_usleep(20000);
  return impl_->session->listen_port();
}

std::string Seeder::peer_param() const { return "&x.pe=127.0.0.1:" + std::to_string(port()); }

std::uint64_t Seeder::uploaded() const {
  return static_cast<std::uint64_t>(impl_->handle.status().total_payload_upload);
}

// Pops every pending alert of the session, not only upload ones; an index is added once per
// uploaded block, so a piece can appear several times.
std::vector<int> Seeder::sent_pieces() const {
  std::vector<lt::alert*> alerts;
  impl_->session->pop_alerts(&alerts);
  for (lt::alert* a : alerts) {
    if (auto* up = lt::alert_cast<lt::block_uploaded_alert>(a)) impl_->sent.push_back(static_cast<int>(up->piece_index));
  }
  return impl_->sent;
}

int Seeder::connected_peers() const { return impl_->handle.status().num_peers; }

// A value of zero or below is passed as -1, which removes the limit.
void Seeder::set_upload_limit(int bytes_per_second) {
  impl_->handle.set_upload_limit(bytes_per_second > 0 ? bytes_per_second : -1);
}

namespace {

// Returns false on end of stream or error and leaves errno as recv set it, which the peer loop
// reads to tell a timeout apart.
bool read_exact(int fd, char* buf, std::size_t n) {
  while (n > 0) {
    ssize_t got = recv(fd, buf, n, 0);
    if (got <= 0) return false;
    buf += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool write_all(int fd, const std::string& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE.
    ssize_t sent = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    at += static_cast<std::size_t>(sent);
  }
  return true;
}

// Big-endian encoding, as used for lengths and fields in the peer wire protocol.
std::string be32(std::uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
  return out;
}

std::uint32_t read_be32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// The length prefix counts the id byte as well as the payload.
std::string message(char id, const std::string& payload) {
  return be32(static_cast<std::uint32_t>(payload.size() + 1)) + id + payload;
}

}  // namespace

// Port 0 lets the kernel choose the port; if bind or listen fails, no thread is started.
LyingPeer::LyingPeer(const BuiltTorrent& torrent, const std::string& address) : torrent_(torrent), address_(address) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_fd_, 8) != 0) return;
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, so port_ is set before serve can use it.
  thread_ = std::thread([this] { serve(); });
}

// Shutting down the listening socket makes accept fail, so serve returns and can be joined.
LyingPeer::~LyingPeer() {
  stop_ = true;
  shutdown(listen_fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  close(listen_fd_);
}

std::string LyingPeer::peer_param() const { return "&x.pe=" + address_ + ":" + std::to_string(port_); }
int LyingPeer::blocks_sent() const { return blocks_; }

// One connection at a time; a one-second receive timeout wakes blocked reads so stop_ is checked.
void LyingPeer::serve() {
  while (!stop_) {
    int fd = accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    timeval tv{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    serve_connection(fd);
    close(fd);
  }
}

void LyingPeer::serve_connection(int fd) {
  char hs[68];
  // An encrypted handshake is closed at once: libtorrent then tries again in
  // plain text.
  if (!read_exact(fd, hs, 1) || hs[0] != 19 || !read_exact(fd, hs + 1, sizeof hs - 1)) return;
  // Echoes the protocol name and reserved bytes, sets the extension bit in reserved byte 5, echoes
  // the info hash and adds its own peer id.
  std::string reply(hs, 28);
  reply[25] = 0x10;  // the extension protocol
  reply.append(hs + 28, 20);
  reply += "-XX0000-liarliarliar";
  // The extension handshake offers ut_metadata under id 1 together with the real metadata size, so
  // metadata fetches succeed.
  std::string ext = "d1:md11:ut_metadatai1ee13:metadata_sizei" + std::to_string(torrent_.info.size()) + "ee";
  reply += message(20, std::string(1, '\0') + ext);
  // A bitfield with every piece set, most significant bit first: 22 pieces take 3 bytes, with the
  // top 6 bits of the last byte set.
  std::string bitfield(static_cast<std::size_t>((torrent_.piece_count + 7) / 8), '\0');
  for (int i = 0; i < torrent_.piece_count; ++i) bitfield[static_cast<std::size_t>(i / 8)] |= static_cast<char>(0x80 >> (i % 8));
  reply += message(5, bitfield);
  // An unchoke comes right away, so requests can start without an interested exchange.
  reply += message(1, "");
  if (!write_all(fd, reply)) return;
  int their_metadata_id = 0;
  while (!stop_) {
    char head[4];
    if (!read_exact(fd, head, 4)) {
      // A receive timeout lands here, and the loop goes back to check stop_.
      if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return;
    }
    std::uint32_t len = read_be32(head);
    if (len == 0) continue;
    // Lengths above 1 MiB end the connection instead of allocating that much.
    if (len > 1 << 20) return;
    std::string body(len, '\0');
    if (!read_exact(fd, body.data(), len)) return;
    char id = body[0];
    // The block is made of the request's index and begin fields followed by length bytes of 0x5a,
    // and requests over 128 KiB end the connection.
    if (id == 6 && len == 13) {  // request: answer with the wrong bytes
      std::uint32_t length = read_be32(body.data() + 9);
      if (length > 1 << 17) return;
      std::string payload = body.substr(1, 8) + std::string(length, '\x5a');
      if (!write_all(fd, message(7, payload))) return;
      ++blocks_;
    } else if (id == 20 && len > 2) {
      lt::error_code ec;
      lt::bdecode_node d = lt::bdecode({body.data() + 2, static_cast<std::ptrdiff_t>(len - 2)}, ec);
      if (ec || d.type() != lt::bdecode_node::dict_t) continue;
      // Extension id 0 is the other side's handshake, which holds the id it wants ut_metadata
      // messages sent under.
      if (body[1] == 0) {
        lt::bdecode_node m = d.dict_find_dict("m");
        if (m) their_metadata_id = static_cast<int>(m.dict_find_int_value("ut_metadata", 0));
      } else if (their_metadata_id > 0 && d.dict_find_int_value("msg_type", -1) == 0) {
        auto piece = static_cast<std::size_t>(d.dict_find_int_value("piece", 0));
        std::string chunk = torrent_.info.substr(std::min(piece * 16384, torrent_.info.size()), 16384);
        std::string head_dict = "d8:msg_typei1e5:piecei" + std::to_string(piece) + "e10:total_sizei" +
                                std::to_string(torrent_.info.size()) + "ee";
        if (!write_all(fd, message(20, std::string(1, static_cast<char>(their_metadata_id)) + head_dict + chunk))) return;
      }
    }
  }
}

// Listens on a kernel-chosen loopback port; each accepted connection gets its own thread, and its
// fd is kept so the destructor can wake it.
WebServer::WebServer() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_fd_, 64) != 0) return;
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  accept_thread_ = std::thread([this] {
    while (!stop_) {
      int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard lock(mutex_);
      open_fds_.push_back(fd);
      threads_.emplace_back([this, fd] { serve_connection(fd); });
    }
  });
}

// Connections are shut down before their threads are joined, because a held connection waits in
// recv until the socket is shut.
WebServer::~WebServer() {
  stop_ = true;
  shutdown(listen_fd_, SHUT_RDWR);
  if (accept_thread_.joinable()) accept_thread_.join();
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& t : threads_) t.join();
  for (int fd : open_fds_) close(fd);
  close(listen_fd_);
}

std::string WebServer::url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

// Replacing an answer also clears any stall set on that path.
void WebServer::set(const std::string& path, std::string raw_answer) {
  std::lock_guard lock(mutex_);
  answers_[path] = std::move(raw_answer);
  stalls_.erase(path);
}

// Promises 100000 bytes but sends only body_start, then holds the connection.
void WebServer::set_stall(const std::string& path, const std::string& body_start) {
  std::lock_guard lock(mutex_);
  answers_[path] = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + body_start;
  stalls_[path] = true;
}

int WebServer::requests(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = requests_.find(path);
  return it == requests_.end() ? 0 : it->second;
}

// Reads until the blank line or 64 KiB and ignores any request body. The target is taken between
// the first two spaces and its query is cut off, so /download?id=7 counts under /download. Each
// request is counted before it is answered, and unknown paths get a 404.
void WebServer::serve_connection(int fd) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    ssize_t got = recv(fd, buf, sizeof buf, 0);
    if (got <= 0) return;
    head.append(buf, static_cast<std::size_t>(got));
  }
  std::size_t sp = head.find(' ');
  std::size_t sp2 = head.find(' ', sp + 1);
  std::string target = sp == std::string::npos || sp2 == std::string::npos ? "" : head.substr(sp + 1, sp2 - sp - 1);
  std::string path = target.substr(0, target.find('?'));
  std::string answer;
  bool stall = false;
  {
    std::lock_guard lock(mutex_);
    ++requests_[path];
    auto it = answers_.find(path);
    answer = it == answers_.end() ? http_answer(404, "text/html", "<p>not here</p>") : it->second;
    stall = stalls_.count(path) > 0;
  }
  write_all(fd, answer);
  if (stall) {
    // Holds the connection until the client closes it or the server stops.
    while (!stop_ && recv(fd, buf, sizeof buf, 0) > 0) {
    }
    return;
  }
  // Half-closing marks the end of the answer for a client reading to end of stream.
  shutdown(fd, SHUT_WR);
}

torrent::EngineConfig loopback_engine_config(const fs::path& cache_dir) {
  torrent::EngineConfig c;
  c.cache_dir = cache_dir;
  c.network = torrent::PeerNetwork::kLoopbackOnly;
  c.metadata_timeout_seconds = 5;
  c.cache_cap_bytes = 64 * 1024 * 1024;
  return c;
}

// The 50 ms timer keeps the blocking iteration from sleeping past the deadline. done is checked
// before the clock, so a condition met at the last moment still counts.
bool run_until(const std::function<bool()>& done, double seconds) {
  gint64 until = g_get_monotonic_time() + static_cast<gint64>(seconds * G_USEC_PER_SEC);
  guint tick = g_timeout_add(50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = false;
  while (!(ok = done()) && g_get_monotonic_time() < until) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return ok;
}

}  // namespace kada::test
