// The engine's public side and the ByteSource of a torrent's file; the
// engine itself is in engine_session, engine_metadata, engine_reads and
// engine_cache (engine_impl.hpp).
#include "torrent/engine.hpp"

#include <libtorrent/load_torrent.hpp>
#include <libtorrent/magnet_uri.hpp>

#include <stdexcept>

#include "torrent/engine_impl.hpp"

namespace kada::torrent {

namespace {

// The ByteSource handed out for a torrent's file. Its count in `sources` keeps the torrent from
// eviction by make_space, and lets pump start a stopped torrent.
class TorrentSource final : public ByteSource {
 public:
  TorrentSource(Engine::Impl* engine, std::shared_ptr<Torrent> t) : engine_(engine), t_(std::move(t)) {
    ++t_->sources;
    t_->last_read = now_seconds();
  }
  // Only this source's own reads are dropped, matched by `owner == this`. Other sources of the
  // same torrent keep theirs.
  ~TorrentSource() override {
    --t_->sources;
    auto& w = t_->waiting;
    w.erase(std::remove_if(w.begin(), w.end(), [&](const Waiter& x) { return x.owner == this; }), w.end());
    // Its ready callbacks stay queued but are never called.
    *alive_ = false;
  }

  void when_ready(Ready ready) override {
    auto alive = alive_;
    // The closure holds its own copy of the `alive_` pointer. A callback that pump runs after this
    // source is gone therefore sees false and does nothing.
    t_->ready_waiters.push_back([alive, ready = std::move(ready)](const SourceInfo* info, const SourceError* error) {
      if (*alive) ready(info, error);
    });
    engine_->schedule_pump();
  }

  std::uint64_t read(std::uint64_t offset, std::size_t max, ReadDone done) override {
    Waiter w;
    // Ids come from one counter for the whole engine, so cancel of an id never removes another
    // source's read.
    w.id = engine_->next_id++;
    w.offset = offset;
    // A max of 0 is raised to 1, so a read never asks for nothing.
    w.max = std::max<std::size_t>(max, 1);
    w.done = std::move(done);
    w.owner = this;
    t_->waiting.push_back(std::move(w));
    t_->last_read = now_seconds();
    // touch marks the torrent as recently played, for eviction order. It needs the metadata, and
    // it only rewrites the file's time every 30 s.
    if (t_->state == Torrent::State::kReady) engine_->touch(*t_);
    engine_->schedule_pump();
    return t_->waiting.back().id;
  }

  void cancel(std::uint64_t id) override {
    // An id already answered or unknown matches nothing, so nothing is removed.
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
    // load_torrent_buffer throws on bytes it cannot read, and the message becomes the error.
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
// This counts every torrent the engine remembers, stopped ones too, so it can exceed
// torrents_in_session.
std::size_t Engine::torrents_known() const { return impl_->torrents.size(); }
std::uint16_t Engine::listen_port() const { return impl_->session->listen_port(); }

}  // namespace kada::torrent
