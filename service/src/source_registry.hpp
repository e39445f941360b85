// The sources that play pages asked for, by an unguessable id. A play page
// of a link the service fetches itself registers its source here and shows
// <video src="/stream/ID">; /stream/ID and /status/ID serve only ids found
// here, so another site cannot name a source of its own making.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "source.hpp"

namespace kada {

class SourceRegistry {
 public:
  // Microseconds on a monotonic clock.
  using Clock = std::function<std::int64_t()>;

  // At most `max_sources` at once; one that no answer is using and that
  // nobody has asked for in `idle_us` is dropped by evict_idle().
  SourceRegistry(std::size_t max_sources, std::int64_t idle_us, Clock clock);

  // Registers `source` under a new id (32 hex digits from the kernel's
  // random source). At the cap the least recently used source that no
  // answer holds makes room; "" when every one is held.
  // A non-empty `key` (the link, say) lets a second play page of the same
  // link find the source again with find_key().
  std::string add(std::shared_ptr<ByteSource> source, std::string key = {});

  // The source of `id`, or null; counts as a use.
  std::shared_ptr<ByteSource> find(std::string_view id);
  // The id of the source registered with `key`, or "".
  std::string find_key(std::string_view key);
  // Drops `id` (answers reading it keep their source); a source that failed
  // makes way for a new one under its key.
  void remove(std::string_view id);

  // Drops sources idle for longer than the idle time and held by no answer
  // (an answer holds a source through its shared_ptr).
  void evict_idle();

  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string id;
    std::string key;
    std::shared_ptr<ByteSource> source;
    std::int64_t last_used = 0;
  };
  std::size_t max_sources_;
  std::int64_t idle_us_;
  Clock clock_;
  std::vector<Entry> entries_;
};

// 32 lower-case hex digits from getrandom(); throws std::runtime_error
// when the kernel gives none.
std::string random_id();

// An id as random_id() makes them; anything else is never looked up.
bool is_source_id(std::string_view id);

}  // namespace kada
