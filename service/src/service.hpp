// What the parts of the play service share: its options and state, one
// instance made by main() and living as long as the main loop.
#pragma once

#include <libsoup/soup.h>

#include <cstdio>
#include <filesystem>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "activation.hpp"
#include "options.hpp"

namespace kada {

inline constexpr const char* kServerName = "kada-vod-service";

// connect-src: the player script asks the service why a video failed.
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; connect-src 'self'; style-src 'unsafe-inline'; media-src * data: blob:; "
    "img-src data:; base-uri 'none'; form-action 'none'";

struct Connection;
class SourceRegistry;

struct Service {
  Options options;
  std::filesystem::path media_dir;
  std::FILE* log = nullptr;
  std::string self_host;  // "127.0.0.1:8765", for a missing or odd Host header
  SoupServer* server = nullptr;
  SourceRegistry* sources = nullptr;  // what play pages registered for /stream/ID

  // Bound by us (--listen), or handed over by a service manager.
  std::vector<int> listen_fds;
  std::vector<guint> accept_watches;  // one per listening socket; 0 while not watched
  guint accept_resume = 0;
  bool waiting_for_room = false;  // accepting stopped until a connection closes
  gint64 last_descriptor_warning_us = 0;

  GThreadPool* renderer = nullptr;  // builds pages for long requests
  std::size_t queued_answer_bytes = 0;  // our own answers not yet written

  std::size_t open = 0;           // connections from accept to close
  std::size_t max_open = 0;
  IdleExit* idle_exit = nullptr;  // socket-activated only: told of every change of `open`
  std::list<Connection*> waiting_for_head;  // oldest first
  std::size_t long_heads = 0;                   // connections holding a long-head slot
  std::list<Connection*> waiting_for_long_slot;  // not read on until one frees
  // Connections libsoup answers, by the remote address handed over with
  // each (libsoup gives the same object back with each of its messages).
  std::map<GSocketAddress*, Connection*> handed_over;
};

void write_log_line(Service& service, const std::string& line);

}  // namespace kada
