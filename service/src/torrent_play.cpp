#include "torrent_play.hpp"

#include <glib.h>
#include <libtorrent/bdecode.hpp>
#include <libtorrent/load_torrent.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/torrent_info.hpp>

#include <deque>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "answers.hpp"
#include "link.hpp"
#include "source_registry.hpp"
#include "stream_pages.hpp"
#include "stream.hpp"
#include "text.hpp"
#include "torrent/choice.hpp"
#include "torrent/engine.hpp"
#include "torrent_fetch.hpp"
#include "torrent/play_pages.hpp"

namespace kada {

namespace {

namespace fs = std::filesystem;
namespace lt = libtorrent;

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

const char* fetch_site(SoupServerMessage* msg) {
  return soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Sec-Fetch-Site");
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

void answer(SoupServerMessage* msg, Answer&& a) { set_answer(msg, a); }

void answer_and_resume(SoupServerMessage* msg, Answer&& a) {
  answer(msg, std::move(a));
  soup_server_message_unpause(msg);
  g_object_unref(msg);
}

// The files of a .torrent file's bytes, for a page that lists them.
std::vector<torrent::FileEntry> files_of(const std::string& bytes) {
  std::vector<torrent::FileEntry> out;
  try {
    lt::add_torrent_params p = lt::load_torrent_buffer({bytes.data(), static_cast<std::ptrdiff_t>(bytes.size())});
    if (!p.ti) return out;
    const lt::file_storage& st = p.ti->files();
    for (lt::file_index_t i : st.file_range()) {
      if (st.pad_file_at(i)) continue;
      out.push_back({st.file_path(i), static_cast<std::uint64_t>(st.file_size(i)), false});
    }
  } catch (const std::exception&) {
  }
  return out;
}

// A torrent's source opened with the engine (made on first use) and
// registered under `key`: its id, or "" and `*failure` the page saying why
// (`bad_status` when the engine refuses what it was given).
std::string open_registered(Service& service, const std::string& key, int bad_status,
                            const std::function<std::unique_ptr<ByteSource>(torrent::Engine&, SourceError*)>& open,
                            std::shared_ptr<ByteSource>* opened, std::optional<Answer>* failure) {
  std::string why;
  torrent::Engine* e = engine(service, &why);
  if (!e) {
    failure->emplace(torrent_page(render_source_failed(500, "无法准备种子缓存：" + why)));
    return {};
  }
  SourceError error;
  std::shared_ptr<ByteSource> source = open(*e, &error);
  if (!source) {
    failure->emplace(torrent_page(render_source_failed(bad_status, error.message)));
    return {};
  }
  std::string id = service.sources ? service.sources->add(source, key) : std::string();
  if (id.empty()) {
    failure->emplace(torrent_page(render_sources_busy()));
    return {};
  }
  if (opened) *opened = std::move(source);
  return id;
}

// A .torrent file fetched for the link `key`: registers its stream and
// answers the paused `msg` with its player, or with why it cannot play.
void play_fetched(Service& service, SoupServerMessage* msg, const std::string& key, const std::string& bytes) {
  lt::error_code ec;
  lt::bdecode_node top = lt::bdecode({bytes.data(), static_cast<std::ptrdiff_t>(bytes.size())}, ec);
  if (ec || top.type() != lt::bdecode_node::dict_t || !top.dict_find_dict("info")) {
    answer_and_resume(msg, torrent_page(render_source_failed(
                               502, "网站送来的不是种子文件（.torrent）：内容不是种子文件的格式，也许是一个网页。")));
    return;
  }
  std::shared_ptr<ByteSource> source;
  std::optional<Answer> failure;
  std::string id = open_registered(
      service, key, 502, [&](torrent::Engine& e, SourceError* error) { return e.open_torrent_file(bytes, error); },
      &source, &failure);
  if (id.empty()) {
    answer_and_resume(msg, std::move(*failure));
    return;
  }
  // The metadata is in hand, so whether the torrent plays is known at once:
  // the page says it, as for a missing file.
  source->when_ready([msg, id, bytes](const SourceInfo* info, const SourceError* error) {
    if (info) {
      answer_and_resume(msg, torrent_page(torrent::render_player(id)));
    } else if (error->kind == SourceError::Kind::kUnplayable) {
      answer_and_resume(msg, torrent_page(torrent::render_nothing_to_play(502, error->message, files_of(bytes))));
    } else {
      answer_and_resume(msg, torrent_page(render_source_failed(status_for(*error), error->message)));
    }
  });
}

// Fetches the .torrent file for the paused `msg` and answers it.
void fetch_then_play(Service& service, SoupServerMessage* msg, const std::string& url, bool only_if_bittorrent,
                     std::function<void(SoupServerMessage*)> not_a_torrent) {
  Service* s = &service;
  bool started = fetch_torrent_file(
      url_escape_unsafe(url), only_if_bittorrent, static_cast<int>(service.options.fetch_timeout_seconds),
      [s, msg, url, not_a_torrent](TorrentFetch result) {
        if (result.not_a_torrent) {
          not_a_torrent(msg);
          soup_server_message_unpause(msg);
          g_object_unref(msg);
        } else if (!result.ok) {
          answer_and_resume(msg, torrent_page(render_source_failed(status_for(result.error), result.error.message)));
        } else {
          play_fetched(*s, msg, url, result.bytes);
        }
      });
  if (!started) {
    answer_and_resume(msg, torrent_page(render_source_failed(503, "正在取的种子文件太多了，请过一会儿再播放。")));
  }
}

// A .torrent file given by an http(s) link: fetched (only now, with every
// check passed), then played as a magnet link is. With `only_if_bittorrent`
// an answer of another type is not read, and `not_a_torrent` answers the
// request instead.
void fetch_and_play(Service& service, SoupServerMessage* msg, const std::string& url, bool only_if_bittorrent,
                    std::function<void(SoupServerMessage*)> not_a_torrent = {}) {
  g_object_ref(msg);
  soup_server_message_pause(msg);
  // Played before in this run: its stream is still registered, and plays
  // again without asking the web site; one that failed is fetched again.
  std::string id = service.sources ? service.sources->find_key(url) : std::string();
  std::shared_ptr<ByteSource> known = id.empty() ? nullptr : service.sources->find(id);
  if (!known) {
    fetch_then_play(service, msg, url, only_if_bittorrent, std::move(not_a_torrent));
    return;
  }
  Service* s = &service;
  known->when_ready([s, msg, url, id, only_if_bittorrent, not_a_torrent](const SourceInfo* info, const SourceError*) {
    if (info) {
      answer_and_resume(msg, torrent_page(torrent::render_player(id)));
      return;
    }
    s->sources->remove(id);
    fetch_then_play(*s, msg, url, only_if_bittorrent, not_a_torrent);
  });
}

// Joins the swarm of a magnet link: the player page of a new stream.
Answer magnet_player(Service& service, const std::string& link) {
  std::optional<Answer> failure;
  std::string id = open_registered(
      service, link, 400, [&](torrent::Engine& e, SourceError* error) { return e.open_magnet(link, error); }, nullptr,
      &failure);
  return id.empty() ? std::move(*failure) : torrent_page(torrent::render_player(id));
}

// Joins the swarm: the player page of a new stream of the link.
void start_playing(Service& service, SoupServerMessage* msg, const std::string& link) {
  if (is_torrent_address(link)) {
    fetch_and_play(service, msg, link, false);
    return;
  }
  answer(msg, magnet_player(service, link));
}

// The name a .torrent file's address shows: its last path part, unescaped.
std::string torrent_file_name(std::string_view url) {
  std::string path(url.substr(0, url.find_first_of("?#")));
  path = path.substr(path.rfind('/') + 1);
  char* decoded = g_uri_unescape_string(path.c_str(), nullptr);
  std::string out = decoded ? decoded : path;
  g_free(decoded);
  return out;
}

// The question before joining a swarm, with a one-use token for its button.
Answer consent_question(const std::string& link) {
  TorrentPlay& p = play();
  PendingConsent c;
  c.token = random_id();
  c.link = link;
  c.made = g_get_monotonic_time();
  std::string token = c.token;
  p.pending.push_back(std::move(c));
  while (p.pending.size() > kPendingConsents) p.pending.pop_front();
  if (is_torrent_address(link)) return torrent_page(torrent::render_consent(token, link, torrent_file_name(link), true));
  return torrent_page(torrent::render_consent(token, link, parse_magnet(link).name));
}

void ask_first(SoupServerMessage* msg, const std::string& link) { answer(msg, consent_question(link)); }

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

Answer status_script_answer() {
  std::string_view script = torrent::status_script();
  Answer a = common_answer(200);
  a.headers.insert(a.headers.end(), {{"Content-Type", "text/javascript; charset=utf-8"},
                                     {"Cache-Control", "max-age=3600"}});
  a.body = g_bytes_new_static(script.data(), script.size());
  return a;
}

// Whether the request may start a torrent (or the fetch of one) at once:
// only the program's own navigation (no site behind it) or a page of ours;
// a request another site caused gets the question, as does an engine that
// does not say where a request came from.
bool from_us(const char* site) {
  return site && (std::string_view(site) == "none" || std::string_view(site) == "same-origin");
}

// The link a play request's query names, classified; nullopt where it
// names none that can be read.
std::optional<ClassifiedLink> link_of(std::string_view query) {
  ReceivedLink received = extract_link(query);
  if (received.status != ReceivedLink::Status::kOk) return std::nullopt;
  return classify(received.raw, received.decoded);
}

// Whether it is a magnet link that can join a swarm: one without a
// BitTorrent hash gets the page that says what it lacks.
bool playable_magnet(const ClassifiedLink& link) {
  if (link.kind != LinkKind::kMagnet) return false;
  libtorrent::error_code ec;
  libtorrent::add_torrent_params params =
      libtorrent::parse_magnet_uri(libtorrent::string_view(link.address.data(), link.address.size()), ec);
  return !ec && (params.info_hashes.has_v1() || params.info_hashes.has_v2());
}

bool agreed(const Service& service) { return service.options.allow_peer_to_peer || remembered_consent(); }

// A magnet link's page: its player at once where the request may start it,
// else the question.
Answer magnet_answer(Service& service, const std::string& magnet, const char* site) {
  return from_us(site) && agreed(service) ? magnet_player(service, magnet) : consent_question(magnet);
}

}  // namespace

// Without a libsoup message (a long request the service reads itself): the
// status script and magnet links; a .torrent file's fetch needs a message
// to hold open, and such a request gets the ordinary pages.
std::optional<Answer> torrent_answer(Service& service, std::string_view path, std::string_view query,
                                     const char* site) {
  if (path == torrent::kStatusScriptPath) return status_script_answer();
  if (path != "/play.php") return std::nullopt;
  std::optional<ClassifiedLink> link = link_of(query);
  if (!link || !playable_magnet(*link)) return std::nullopt;
  return magnet_answer(service, link->address, site);
}

bool torrent_answer(Service& service, SoupServerMessage* msg, std::string_view path, std::string_view query) {
  if (path == torrent::kStatusScriptPath) {
    answer(msg, status_script_answer());
    return true;
  }
  if (path == torrent::kAgreePath) {
    const char* site = fetch_site(msg);
    // The button is on our own page: a press from anywhere else is not the
    // user's answer, whatever token it carries.
    if (site && std::string_view(site) != "same-origin") {
      answer(msg, torrent_page(torrent::render_consent_refused("这个请求不是从本服务自己的页面发出的，没有加入下载群。")));
      return true;
    }
    std::string token = query_value(query, "t");
    TorrentPlay& p = play();
    gint64 now = g_get_monotonic_time();
    for (auto it = p.pending.begin(); it != p.pending.end(); ++it) {
      if (it->token != token || !is_source_id(token) || now - it->made > kConsentLifetimeUs) continue;
      std::string link = std::move(it->link);
      p.pending.erase(it);
      if (query_value(query, "remember") == "1") remember_consent();
      start_playing(service, msg, link);
      return true;
    }
    answer(msg, torrent_page(torrent::render_consent_refused("这个按钮已经用过或者过期了，没有加入下载群。")));
    return true;
  }
  if (path != "/play.php") return false;
  std::optional<ClassifiedLink> found = link_of(query);
  if (!found) return false;
  const ClassifiedLink& link = *found;
  const char* site = fetch_site(msg);
  if (playable_magnet(link)) {
    answer(msg, magnet_answer(service, link.address, site));
    return true;
  }
  if (link.kind != LinkKind::kWebPage) return false;
  bool may_start = from_us(site) && agreed(service);
  if (is_torrent_address(link.address)) {
    if (may_start) fetch_and_play(service, msg, link.address, false);
    else ask_first(msg, link.address);
    return true;
  }
  // Any other page may turn out to be a .torrent file by its answer's
  // type. Before the user agreed to peer-to-peer nothing is asked of it:
  // it gets the page for a web page, as before.
  if (!may_start) return false;
  const char* host_header = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Host");
  std::string host = usable_host(host_header ? host_header : "", service.self_host);
  std::string query_copy(query);
  fetch_and_play(service, msg, link.address, true, [query_copy, host](SoupServerMessage* m) {
    answer(m, page_answer(render_play(query_copy, host)));
  });
  return true;
}

void torrent_shutdown() { play().engine.reset(); }

}  // namespace kada
