/*
 * Keeps registered byte sources as a vector of entries, each under a random 32-hex id, an optional
 * key and a last-used time from the injected clock. add() makes room at the cap by dropping the
 * least recently used entry whose shared_ptr no answer also holds. find() and find_key() refresh
 * that time, and evict_idle() drops unheld entries past the idle time. Lookups are linear scans.
 */
#include "source_registry.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace kada {

SourceRegistry::SourceRegistry(std::size_t max_sources, std::int64_t idle_us, Clock clock)
    : max_sources_(max_sources), idle_us_(idle_us), clock_(std::move(clock)) {}

std::string SourceRegistry::add(std::shared_ptr<ByteSource> source, std::string key) {
  if (entries_.size() >= max_sources_) {
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      // A use count above 1 means an answer still holds the source, so it is never chosen.
      if (it->source.use_count() > 1) continue;  // an answer is reading it
      if (oldest == entries_.end() || it->last_used < oldest->last_used) oldest = it;
    }
    // Every entry is held: nothing is dropped and the empty id tells the caller there was no room.
    if (oldest == entries_.end()) return {};
    entries_.erase(oldest);
  }
  Entry entry{random_id(), std::move(key), std::move(source), clock_()};
  entries_.push_back(std::move(entry));
  return entries_.back().id;
}

std::shared_ptr<ByteSource> SourceRegistry::find(std::string_view id) {
  // Ids that are not 32 lower-case hex digits are turned away before the scan.
  if (!is_source_id(id)) return nullptr;
  for (Entry& entry : entries_) {
    if (entry.id != id) continue;
    entry.last_used = clock_();
    return entry.source;
  }
  return nullptr;
}

std::string SourceRegistry::find_key(std::string_view key) {
  if (key.empty()) return {};
  for (Entry& entry : entries_) {
    if (entry.key != key) continue;
    entry.last_used = clock_();
    return entry.id;
  }
  return {};
}

void SourceRegistry::remove(std::string_view id) {
  std::erase_if(entries_, [&](const Entry& entry) { return entry.id == id; });
}

void SourceRegistry::evict_idle() {
  const std::int64_t now = clock_();
  std::erase_if(entries_, [&](const Entry& entry) {
    // Strictly greater: with idle_us 1000 and last_used 0, an entry stays at now 1000 and goes at
    // 1001.
    return entry.source.use_count() == 1 && now - entry.last_used > idle_us_;
  });
}

std::string random_id() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may fill fewer bytes than asked or be interrupted, so the loop retries EINTR and
    // fills until all 16 are in.
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("no random bytes from the kernel");
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 0xF];
  }
  return id;
}

bool is_source_id(std::string_view id) {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace kada
