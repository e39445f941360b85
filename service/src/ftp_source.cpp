/*
 * Plays files from FTP and FTPS servers through libcurl, off the main loop. Each FtpSource starts
 * one detached worker thread that takes jobs (a size request or a byte range) from the queue in
 * Shared, runs each as its own transfer and posts the outcome to the GLib main loop, where deliver
 * hands it to the waiting callback. Results reach the source only through weak pointers to self_,
 * so it may be destroyed while jobs run. list_ftp_folder runs a one-off listing the same way on a
 * thread of its own.
 */
#include "ftp_source.hpp"

#include <curl/curl.h>
#include <glib.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace kada {

namespace {

void init_curl_once() {
  // Before any worker thread exists: curl_global_init is not thread-safe.
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)done;
}

// Sorts libcurl's codes into the kinds callers turn into answers; e.g. CURLE_LOGIN_DENIED becomes
// kRefused, and a code not listed here becomes kOther with its number in the message.
SourceError error_for(CURLcode code) {
  using Kind = SourceError::Kind;
  switch (code) {
    case CURLE_REMOTE_FILE_NOT_FOUND:
    case CURLE_REMOTE_ACCESS_DENIED:  // the folder cannot be entered
      return {Kind::kNotFound, "FTP 服务器上没有这个文件或文件夹。"};
    case CURLE_LOGIN_DENIED:
      return {Kind::kRefused, "FTP 服务器拒绝了登录：用户名或密码不对，或者不许匿名登录。"};
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return {Kind::kNoAnswer, "连不上这个 FTP 服务器。"};
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_FTP_ACCEPT_TIMEOUT:
    case CURLE_WEIRD_SERVER_REPLY:
      return {Kind::kNoAnswer, "FTP 服务器中途停止了响应。"};
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_USE_SSL_FAILED:
      return {Kind::kRefused, "和 FTP 服务器建立加密连接（FTPS）失败，或者它的证书不可信。"};
    default:
      return {Kind::kOther, "从 FTP 服务器取文件失败（libcurl 错误 " + std::to_string(static_cast<int>(code)) + "）。"};
  }
}

// Only ftp and ftps are allowed, NOSIGNAL keeps curl's timeouts off signals since it runs in
// worker threads, and the low-speed pair ends a transfer moving under 1 byte per second for
// timeout_s seconds with CURLE_OPERATION_TIMEDOUT instead of holding the worker.
void set_common(CURL* curl, const std::string& url, int timeout_s) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "ftp,ftps");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeout_s));
  curl_easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT, static_cast<long>(timeout_s));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(timeout_s));
  curl_easy_setopt(curl, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_SINGLECWD));
  // Passive mode (curl's default) suits clients behind NAT; said here so
  // that nobody turns on active mode by accident.
  curl_easy_setopt(curl, CURLOPT_FTPPORT, nullptr);
}

// One job for the worker: learn the size, or read a range.
struct Job {
  std::uint64_t id = 0;
  bool size_only = false;
  std::uint64_t offset = 0;
  std::size_t max = 0;
};

// What the main loop and the worker share; the worker thread holds it as
// long as it runs, so the source may go at any time.
struct Shared {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Job> jobs;
  bool stopping = false;
  std::atomic<std::uint64_t> cancelled_running{0};  // id of the running job to drop
  std::atomic<bool> stop_now{false};
};

class FtpSource;

// A result on its way to the main loop.
struct Result {
  std::weak_ptr<FtpSource*> owner;
  std::uint64_t id = 0;
  std::string bytes;
  std::uint64_t size = 0;
  bool failed = false;
  SourceError error;
};

class FtpSource final : public ByteSource {
 public:
  FtpSource(std::string url, int timeout_s) : url_(std::move(url)), timeout_s_(timeout_s) {
    init_curl_once();
    std::string name = url_.substr(0, url_.find_first_of("?#"));
    name = name.substr(name.rfind('/') + 1);
    char* decoded = g_uri_unescape_string(name.c_str(), nullptr);
    info_.name = decoded ? decoded : name;
    g_free(decoded);
    std::thread(work, shared_, url_, timeout_s_, std::weak_ptr<FtpSource*>(self_)).detach();
  }

  // The thread is not joined: stop_now makes a running transfer abort at its next progress or
  // write callback, stopping ends the loop at its next wait, and Shared lives on with the thread.
  ~FtpSource() override {
    self_.reset();  // results still on their way find nobody
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    shared_->stop_now = true;
    shared_->wake.notify_all();
  }

  // Going from kNew to kAsking sends one size job however many callers wait; they queue in
  // waiting_ until deliver settles kKnown or kFailed, after which callers are answered through
  // post_ready, still on a later main-loop turn.
  void when_ready(Ready ready) override {
    if (state_ == State::kKnown || state_ == State::kFailed) {
      post_ready(std::move(ready));
      return;
    }
    waiting_.push_back(std::move(ready));
    if (state_ == State::kNew) {
      state_ = State::kAsking;
      push({next_id_++, true, 0, 0});
    }
  }

  std::uint64_t read(std::uint64_t offset, std::size_t max, ReadDone done) override {
    const std::uint64_t id = next_id_++;
    reads_[id] = std::move(done);
    push({id, false, offset, max});
    return id;
  }

  // Only a read still in reads_ is cancelled: a queued job is removed, and a running one is
  // aborted and its result dropped by the worker. cancelled_running holds one id, so each cancel
  // replaces the last.
  void cancel(std::uint64_t id) override {
    if (!reads_.erase(id)) return;
    std::lock_guard lock(shared_->mutex);
    std::erase_if(shared_->jobs, [&](const Job& job) { return job.id == id; });
    shared_->cancelled_running = id;  // if it is the one running, it stops
  }

  std::string status_json() const override {
    if (state_ == State::kFailed) {
      std::string message;
      for (char c : error_.message) {
        if (c == '"' || c == '\\') message += '\\';
        message += c;
      }
      return "{\"state\":\"failed\",\"message\":\"" + message + "\"}";
    }
    if (failed_read_) return "{\"state\":\"failed\",\"message\":\"FTP 服务器中途停止了响应。\"}";
    return state_ == State::kKnown ? "{\"state\":\"ready\"}" : "{\"state\":\"asking\"}";
  }

 private:
  enum class State { kNew, kAsking, kKnown, kFailed };

  void push(Job job) {
    std::lock_guard lock(shared_->mutex);
    shared_->jobs.push_back(job);
    shared_->wake.notify_all();
  }

  void post_ready(Ready ready) {
    struct Call {
      std::weak_ptr<FtpSource*> owner;
      Ready ready;
    };
    g_idle_add(
        [](gpointer data) -> gboolean {
          auto* call = static_cast<Call*>(data);
          if (auto owner = call->owner.lock()) {
            FtpSource* self = *owner;
            if (self->state_ == State::kKnown) call->ready(&self->info_, nullptr);
            else call->ready(nullptr, &self->error_);
          }
          delete call;
          return G_SOURCE_REMOVE;
        },
        new Call{self_, std::move(ready)});
  }

  // On the main loop.
  static gboolean deliver(gpointer data) {
    // A result whose id has no entry in reads_ is taken as the size answer only while state_ is
    // kAsking, and dropped otherwise; the unique_ptr frees every result, including those whose
    // source is gone.
    std::unique_ptr<Result> result(static_cast<Result*>(data));
    auto owner = result->owner.lock();
    if (!owner) return G_SOURCE_REMOVE;
    FtpSource* self = *owner;
    const auto read = self->reads_.find(result->id);
    if (read == self->reads_.end()) {  // the size, or a cancelled read
      if (self->state_ != State::kAsking) return G_SOURCE_REMOVE;
      if (result->failed) {
        self->state_ = State::kFailed;
        self->error_ = result->error;
      } else {
        self->state_ = State::kKnown;
        self->info_.size = result->size;
        self->info_.content_type = content_type_of(self->info_.name);
      }
      for (Ready& ready : self->waiting_) self->post_ready(std::move(ready));
      self->waiting_.clear();
      return G_SOURCE_REMOVE;
    }
    // The entry leaves reads_ before done runs, so no member of self is touched after a call that
    // may destroy it.
    ReadDone done = std::move(read->second);
    self->reads_.erase(read);
    if (result->failed) self->failed_read_ = true;
    // `done` may drop the last reference to the source.
    done(result->bytes, result->failed ? &result->error : nullptr, nullptr);
    return G_SOURCE_REMOVE;
  }

  static std::string content_type_of(const std::string& name);

  // One curl handle serves every job of this thread; curl_easy_reset clears the options of the job
  // before, so each job sets all of its own. The progress callback is only called with NOPROGRESS
  // off, and its nonzero return aborts the transfer.
  static void work(std::shared_ptr<Shared> shared, std::string url, int timeout_s, std::weak_ptr<FtpSource*> owner) {
    CURL* curl = curl_easy_init();
    for (;;) {
      Job job;
      {
        std::unique_lock lock(shared->mutex);
        shared->wake.wait(lock, [&] { return shared->stopping || !shared->jobs.empty(); });
        if (shared->stopping) break;
        job = shared->jobs.front();
        shared->jobs.pop_front();
      }
      auto result = std::make_unique<Result>();
      result->owner = owner;
      result->id = job.id;
      CURLcode code = CURLE_FAILED_INIT;
      if (curl) {
        curl_easy_reset(curl);
        set_common(curl, url, timeout_s);
        struct Sink {
          Shared* shared;
          std::uint64_t id;
          std::string* bytes;
          std::size_t max;
        } sink{shared.get(), job.id, &result->bytes, job.max};
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION,
                         +[](void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
                           auto* s = static_cast<Sink*>(p);
                           return s->shared->stop_now || s->shared->cancelled_running == s->id;
                         });
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &sink);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        if (job.size_only) {
          curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
        } else {
          // The range is inclusive at both ends: offset 1000 with max 500 asks for 1000-1499.
          const std::string range = std::to_string(job.offset) + "-" + std::to_string(job.offset + job.max - 1);
          curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
          curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t, size_t n, void* p) -> size_t {
            auto* s = static_cast<Sink*>(p);
            if (s->shared->stop_now || s->shared->cancelled_running == s->id) return 0;
            // Bytes beyond max are taken but not stored, and returning n keeps curl from failing
            // the transfer; e.g. max 500 with 450 held and a chunk of 100 stores 50.
            const std::size_t room = s->max - std::min(s->max, s->bytes->size());
            s->bytes->append(data, std::min(n, room));
            return n;
          });
          curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
        }
        code = curl_easy_perform(curl);
      }
      // A cancelled job posts nothing; its read was already taken out of reads_.
      if (shared->cancelled_running == job.id) continue;
      if (job.size_only && code == CURLE_OK) {
        curl_off_t size = -1;
        curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &size);
        // CURLINFO_CONTENT_LENGTH_DOWNLOAD_T is -1 when the server gives no size, and a source
        // without a size is refused as kUnplayable.
        if (size < 0) {
          result->failed = true;
          result->error = {SourceError::Kind::kUnplayable, "FTP 服务器没有告诉文件的大小，不能边下边播。"};
        } else {
          result->size = static_cast<std::uint64_t>(size);
        }
      } else if (code != CURLE_OK && result->bytes.empty()) {
        // Bytes that came before a failure are delivered; the next read,
        // from where they end, reports it.
        result->failed = true;
        result->error = error_for(code);
        result->bytes.clear();
      } else if (!job.size_only && result->bytes.empty()) {
        result->failed = true;
        result->error = {SourceError::Kind::kNoAnswer, "FTP 服务器没有送来数据。"};
      }
      g_idle_add(deliver, result.release());
    }
    if (curl) curl_easy_cleanup(curl);
  }

  std::string url_;
  int timeout_s_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  // self_ is the only strong owner of this pointer; results and post_ready calls hold weak_ptrs to
  // it, so once the destructor resets it they find nothing and do nothing.
  std::shared_ptr<FtpSource*> self_ = std::make_shared<FtpSource*>(this);
  State state_ = State::kNew;
  SourceInfo info_;
  SourceError error_;
  bool failed_read_ = false;
  std::vector<Ready> waiting_;
  std::map<std::uint64_t, ReadDone> reads_;
  std::uint64_t next_id_ = 1;
};

}  // namespace
}  // namespace kada

#include "media.hpp"

namespace kada {
namespace {

std::string FtpSource::content_type_of(const std::string& name) {
  const char* type = media_content_type(name);
  return type ? type : "application/octet-stream";
}

}  // namespace

std::shared_ptr<ByteSource> make_ftp_source(std::string url, int timeout_s) {
  return std::make_shared<FtpSource>(std::move(url), timeout_s);
}

// Lists a folder, names only through CURLOPT_DIRLISTONLY, on a thread of its own, then calls done
// once on the main loop with the names or the error. Listing belongs to the thread and then to the
// idle callback, which frees it; nothing cancels a listing.
void list_ftp_folder(std::string url, int timeout_s, FtpListDone done) {
  init_curl_once();
  struct Listing {
    FtpListDone done;
    std::vector<std::string> names;
    bool failed = false;
    SourceError error;
  };
  auto* listing = new Listing{std::move(done), {}, false, {}};
  std::thread([listing, url = std::move(url), timeout_s] {
    std::string text;
    CURL* curl = curl_easy_init();
    CURLcode code = CURLE_FAILED_INIT;
    if (curl) {
      set_common(curl, url, timeout_s);
      curl_easy_setopt(curl, CURLOPT_DIRLISTONLY, 1L);
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t, size_t n, void* p) -> size_t {
        auto* out = static_cast<std::string*>(p);
        // Returning 0 makes curl fail the listing with a write error, which error_for reports as
        // kOther.
        if (out->size() + n > 4 * 1024 * 1024) return 0;  // no folder of videos is that long
        out->append(data, n);
        return n;
      });
      curl_easy_setopt(curl, CURLOPT_WRITEDATA, &text);
      code = curl_easy_perform(curl);
      curl_easy_cleanup(curl);
    }
    if (code != CURLE_OK) {
      listing->failed = true;
      listing->error = error_for(code);
    } else {
      // Splits on newlines, dropping a trailing carriage return and skipping empty lines; e.g.
      // "a.mkv\r\nb.mp4\r\n" gives a.mkv and b.mp4.
      std::size_t start = 0;
      while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string name = text.substr(start, end - start);
        if (!name.empty() && name.back() == '\r') name.pop_back();
        if (!name.empty()) listing->names.push_back(std::move(name));
        start = end + 1;
      }
    }
    g_idle_add(
        [](gpointer data) -> gboolean {
          std::unique_ptr<Listing> l(static_cast<Listing*>(data));
          l->done(std::move(l->names), l->failed ? &l->error : nullptr);
          return G_SOURCE_REMOVE;
        },
        listing);
  }).detach();
}

}  // namespace kada
