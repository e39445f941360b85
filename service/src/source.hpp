// Where the bytes of a played link come from. A link resolves to a source
// of ranged bytes (the media folder, a torrent, an ftp server); the HTTP
// side (stream.cpp) serves any of them with ranges and under the service's
// limits, so a new kind of link only has to say how to read its bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kada {

// A failure a play page or a stream answer reports.
struct SourceError {
  enum class Kind { kNotFound, kRefused, kNoAnswer, kNoSpace, kUnplayable, kTooLarge, kOther };
  Kind kind = Kind::kOther;
  std::string message;  // Chinese, for the page; never holds a user name or password
};

struct SourceInfo {
  std::string name;          // file name to show (UTF-8), may be empty
  std::string content_type;  // e.g. "video/mp4"
  std::uint64_t size = 0;    // total bytes
};

// All calls and all callbacks happen on the service's main loop thread (the
// default GMainContext); a callback is never called from inside the call
// that registered it (it is posted with g_idle_add or similar instead).
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // `ready` is called once: with the info when known (at once for a file,
  // after the metadata for a torrent, after SIZE for ftp), or with an error.
  // when_ready() itself is called again for every answer (the play page,
  // then each /stream request of the player), each with its own `ready`.
  using Ready = std::function<void(const SourceInfo* info, const SourceError* error)>;
  virtual void when_ready(Ready ready) = 0;
  // Asks for bytes [offset, offset + max). `done` is called once with 1..max
  // bytes starting at offset, or an error; never with 0 bytes unless offset
  // >= size. Returns an id for cancel(); after cancel(id), done is not called.
  // `keep`, where the source has it, owns the bytes: a reader that holds it
  // may hold on to the bytes past the call instead of copying them (the
  // stream hands a torrent's pieces to the socket so). Without it the bytes
  // last only for the call.
  using Keep = std::shared_ptr<const void>;
  using ReadDone = std::function<void(std::string_view bytes, const SourceError* error, const Keep& keep)>;
  virtual std::uint64_t read(std::uint64_t offset, std::size_t max, ReadDone done) = 0;
  virtual void cancel(std::uint64_t id) = 0;
  // Optional progress for the play page's status (JSON object text), e.g.
  // peers, speed, buffered ranges; empty when the source has nothing to say.
  virtual std::string status_json() const { return {}; }
};

}  // namespace kada
