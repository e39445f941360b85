#include "torrent_play.hpp"

#include <glib.h>
#include <libtorrent/magnet_uri.hpp>

#include <deque>
#include <fstream>
#include <memory>
#include <string>

#include "answers.hpp"
#include "link.hpp"
#include "source_registry.hpp"
#include "stream_pages.hpp"
#include "text.hpp"
#include "torrent/engine.hpp"
#include "torrent/play_pages.hpp"

namespace kada {

namespace {

namespace fs = std::filesystem;

// Consent pages waiting for a press, newest last; each token is good once.
constexpr std::size_t kPendingConsents = 64;
constexpr gint64 kConsentLifetimeUs = 15 * 60 * G_USEC_PER_SEC;

struct PendingConsent {
  std::string token;
  std::string link;
  gint64 made = 0;
};

struct TorrentPlay {
  std::unique_ptr<torrent::Engine> engine;
  std::deque<PendingConsent> pending;
};

TorrentPlay& play() {
  static auto* state = new TorrentPlay();
  return *state;
}

fs::path settings_file() { return fs::path(g_get_user_config_dir()) / "kada-vod" / "service.conf"; }

// The user's "ask no more", kept in the service's own settings file.
bool remembered_consent() {
  std::ifstream in(settings_file());
  std::string line;
  while (std::getline(in, line)) {
    if (trim_ascii_space(line) == "peer-to-peer = yes") return true;
  }
  return false;
}

bool remember_consent() {
  std::error_code ec;
  fs::create_directories(settings_file().parent_path(), ec);
  fs::path tmp = settings_file();
  tmp += ".part";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << "# kada-vod-service: the user agreed to join peer-to-peer swarms without being asked.\n"
           "peer-to-peer = yes\n";
    if (!out) return false;
  }
  fs::rename(tmp, settings_file(), ec);
  return !ec;
}

// Pages of ours are never framed by another: a press on the consent button
// is the user's own.
Answer torrent_page(Page&& page) {
  Answer answer = page_answer(std::move(page));
  answer.headers.emplace_back("X-Frame-Options", "DENY");
  for (auto& [name, value] : answer.headers) {
    if (name == "Content-Security-Policy") value += "; frame-ancestors 'none'; connect-src 'self'";
  }
  return answer;
}

torrent::Engine* engine(Service& service, std::string* error) {
  TorrentPlay& p = play();
  if (p.engine) return p.engine.get();
  const Options& o = service.options;
  torrent::EngineConfig c;
  c.cache_dir = o.torrent_cache.empty() ? fs::path(g_get_user_cache_dir()) / "kada-vod" / "torrents"
                                        : fs::path(o.torrent_cache);
  c.cache_cap_bytes = std::uint64_t{o.cache_size_mib} << 20;
  c.max_active = o.max_torrents;
  c.upload_limit_bytes = static_cast<int>(std::min<std::uint64_t>(std::uint64_t{o.upload_limit_kib} * 1024, 1u << 30));
  c.stop_seeding_after_playback = o.stop_seeding_after_playback;
  c.metadata_timeout_seconds = o.metadata_timeout_seconds;
  c.network = o.peers_loopback_only ? torrent::PeerNetwork::kLoopbackOnly
              : o.dht               ? torrent::PeerNetwork::kEverything
                                    : torrent::PeerNetwork::kLinkAndTrackers;
  try {
    p.engine = std::make_unique<torrent::Engine>(c);
  } catch (const std::exception& e) {
    *error = e.what();
    return nullptr;
  }
  return p.engine.get();
}

// Joins the swarm: the player page of a new stream of the link.
Answer start_playing(Service& service, const std::string& link) {
  std::string why;
  torrent::Engine* e = engine(service, &why);
  if (!e) return torrent_page(render_source_failed(500, "无法准备种子缓存：" + why));
  SourceError error;
  std::unique_ptr<ByteSource> source = e->open_magnet(link, &error);
  if (!source) return torrent_page(render_source_failed(400, error.message));
  std::string id = service.sources ? service.sources->add(std::move(source), link) : std::string();
  if (id.empty()) return torrent_page(render_sources_busy());
  return torrent_page(torrent::render_player(id));
}

Answer ask_first(const std::string& link) {
  TorrentPlay& p = play();
  PendingConsent c;
  c.token = random_id();
  c.link = link;
  c.made = g_get_monotonic_time();
  std::string token = c.token;
  p.pending.push_back(std::move(c));
  while (p.pending.size() > kPendingConsents) p.pending.pop_front();
  return torrent_page(torrent::render_consent(token, link, parse_magnet(link).name));
}

std::string query_value(std::string_view query, std::string_view name) {
  std::size_t at = 0;
  while (at <= query.size()) {
    std::size_t end = query.find('&', at);
    if (end == std::string_view::npos) end = query.size();
    std::string_view part = query.substr(at, end - at);
    if (part.size() > name.size() && part.substr(0, name.size()) == name && part[name.size()] == '=') {
      return std::string(part.substr(name.size() + 1));
    }
    at = end + 1;
  }
  return {};
}

}  // namespace

std::optional<Answer> torrent_answer(Service& service, std::string_view path, std::string_view query,
                                     const char* site) {
  if (path == torrent::kStatusScriptPath) {
    std::string_view script = torrent::status_script();
    Answer a = common_answer(200);
    a.headers.insert(a.headers.end(), {{"Content-Type", "text/javascript; charset=utf-8"},
                                       {"Cache-Control", "max-age=3600"}});
    a.body = g_bytes_new_static(script.data(), script.size());
    return a;
  }
  if (path == torrent::kAgreePath) {
    // The button is on our own page: a press from anywhere else is not the
    // user's answer, whatever token it carries.
    if (site && std::string_view(site) != "same-origin")
      return torrent_page(torrent::render_consent_refused("这个请求不是从本服务自己的页面发出的，没有加入下载群。"));
    std::string token = query_value(query, "t");
    TorrentPlay& p = play();
    gint64 now = g_get_monotonic_time();
    for (auto it = p.pending.begin(); it != p.pending.end(); ++it) {
      if (it->token != token || !is_source_id(token) || now - it->made > kConsentLifetimeUs) continue;
      std::string link = std::move(it->link);
      p.pending.erase(it);
      if (query_value(query, "remember") == "1") remember_consent();
      return start_playing(service, link);
    }
    return torrent_page(torrent::render_consent_refused("这个按钮已经用过或者过期了，没有加入下载群。"));
  }
  if (path != "/play.php") return std::nullopt;
  ReceivedLink received = extract_link(query);
  if (received.status != ReceivedLink::Status::kOk) return std::nullopt;
  ClassifiedLink link = classify(received.raw, received.decoded);
  // A magnet link without a BitTorrent hash gets the page that says what
  // it lacks.
  if (link.kind != LinkKind::kMagnet) return std::nullopt;
  libtorrent::error_code ec;
  libtorrent::add_torrent_params params =
      libtorrent::parse_magnet_uri(libtorrent::string_view(link.address.data(), link.address.size()), ec);
  if (ec || (!params.info_hashes.has_v1() && !params.info_hashes.has_v2())) return std::nullopt;
  // Only the program's own navigation (no site behind it) or a page of ours
  // may start a torrent at once; a request another site caused gets the
  // question, as does an engine that does not say where a request came from.
  bool ours = site && (std::string_view(site) == "none" || std::string_view(site) == "same-origin");
  bool agreed = service.options.allow_peer_to_peer || remembered_consent();
  return ours && agreed ? start_playing(service, link.address) : ask_first(link.address);
}

bool torrent_answer(Service& service, SoupServerMessage* msg, std::string_view path, std::string_view query) {
  const char* site = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Sec-Fetch-Site");
  std::optional<Answer> answer = torrent_answer(service, path, query, site);
  if (!answer) return false;
  set_answer(msg, *answer);
  return true;
}

void torrent_shutdown() { play().engine.reset(); }

}  // namespace kada
