/*
 * Serves the files of a media folder as byte sources whose callbacks always arrive on a later GLib
 * main-loop turn. open_media_source checks the name and type, opens the file and makes sure it is
 * regular, then hands the descriptor and the size fstat saw to a FileSource, which owns and closes
 * it. Each request goes through post as an idle callback keyed by id, so cancel and the destructor
 * can remove it before it runs.
 */
#include "file_source.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>

#include "media.hpp"

namespace kada {

namespace {

class FileSource final : public ByteSource {
 public:
  FileSource(int fd, std::uint64_t size, std::string name, std::string content_type) : fd_(fd) {
    info_.name = std::move(name);
    info_.content_type = std::move(content_type);
    info_.size = size;
  }
  ~FileSource() override {
    for (const auto& [id, pending] : pending_) g_source_remove(pending.idle);
    close(fd_);
  }

  void when_ready(Ready ready) override {
    post([this, ready = std::move(ready)] { ready(&info_, nullptr); });
  }

  std::uint64_t read(std::uint64_t offset, std::size_t max, ReadDone done) override {
    return post([this, offset, max, done = std::move(done)] {
      // An offset past the end is clamped to the size, giving an empty result and no error; e.g.
      // size 100, offset 90, max 64 reads the 10 bytes from 90.
      const std::uint64_t at = std::min(offset, info_.size);
      buffer_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(max, info_.size - at)));
      std::size_t got = 0;
      // pread may return fewer bytes than asked, so it loops; EINTR retries, and end of file or
      // any other error stops with what was got.
      while (got < buffer_.size()) {
        const ssize_t n = pread(fd_, buffer_.data() + got, buffer_.size() - got, static_cast<off_t>(at + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      if (got == 0 && !buffer_.empty()) {
        // Shortened or unreadable since it was opened.
        const SourceError error{SourceError::Kind::kOther, "读取媒体文件失败。"};
        done({}, &error, nullptr);
        return;
      }
      done(std::string_view(buffer_).substr(0, got), nullptr, nullptr);
    });
  }

  void cancel(std::uint64_t id) override {
    const auto it = pending_.find(id);
    if (it == pending_.end()) return;
    g_source_remove(it->second.idle);
    pending_.erase(it);
  }

 private:
  struct Pending {
    FileSource* self;
    std::uint64_t id;
    std::function<void()> call;
    guint idle = 0;
  };

  // Callbacks never run inside the call that asked for them.
  std::uint64_t post(std::function<void()> call) {
    const std::uint64_t id = next_id_++;
    // A std::map node keeps its address while other entries are added or erased, so the idle
    // callback can hold a pointer straight into it.
    Pending& pending = pending_[id];
    pending = {this, id, std::move(call), 0};
    pending.idle = g_idle_add(
        [](gpointer data) -> gboolean {
          auto* p = static_cast<Pending*>(data);
          FileSource* self = p->self;
          // The call is moved out before its entry is erased, because erasing destroys the Pending
          // that holds it.
          const auto call = std::move(p->call);
          self->pending_.erase(p->id);  // p is gone from here on
          call();
          return G_SOURCE_REMOVE;
        },
        &pending);
    return id;
  }

  int fd_;
  SourceInfo info_;
  std::string buffer_;  // the last read's bytes, valid during its callback
  std::map<std::uint64_t, Pending> pending_;
  std::uint64_t next_id_ = 1;
};

}  // namespace

std::shared_ptr<ByteSource> open_media_source(const std::filesystem::path& folder, std::string_view name) {
  const char* type = media_content_type(name);
  if (!is_safe_media_name(name) || !type) return nullptr;
  const std::string path = (folder / std::string(name)).string();
  // O_NONBLOCK: opening a FIFO must not hang the service.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return nullptr;
  }
  return std::make_shared<FileSource>(fd, static_cast<std::uint64_t>(info.st_size), std::string(name), type);
}

}  // namespace kada
