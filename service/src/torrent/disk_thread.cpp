/*
 * Wraps another libtorrent disk_interface (the back end) so that its jobs run one at a time, in
 * the order given, on a thread of their own. Session calls are turned into closures and queued
 * under queue_mutex_. run() takes them in batches and runs each one under run_mutex_, and the few
 * calls that must answer at once take that same mutex. async_write copies the data and counts
 * queued bytes against write_limit, telling the session to hold off while over it; waiting
 * observers are woken on the io_context once the queue drains to half. After abort the thread
 * drains the queue, marks itself finished, aborts the back end and releases its hold on the
 * io_context; any job given later runs on the caller's thread.
 */
#include "torrent/disk_thread.hpp"

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/disk_observer.hpp>
#include <libtorrent/peer_request.hpp>
#include <libtorrent/posix_disk_io.hpp>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace kada::torrent {

namespace lt = libtorrent;

namespace {

// Owns the back end and every storage holder the back end hands out, so the back end is only
// reached through this object.
class DiskThread final : public lt::disk_interface {
 public:
  // The work guard keeps the io_context running while the thread may still post answers. The
  // thread starts in the body, after every member it reads has been initialised.
  DiskThread(lt::io_context& ioc, std::unique_ptr<lt::disk_interface> back_end, std::size_t write_limit)
      : ioc_(ioc), back_end_(std::move(back_end)), write_limit_(write_limit), work_(boost::asio::make_work_guard(ioc)) {
    thread_ = std::thread([this] { run(); });
  }

  // Queued jobs are dropped, not run. holders_ is emptied only after the join, so no job can still
  // be using one.
  ~DiskThread() override {
    {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      // Not aborted first (a session that failed to start): nothing waits
      // for the answers any more.
      jobs_.clear();
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
    holders_.clear();
  }

  // Runs at once rather than queued, because the holder must be returned now; run_mutex_ keeps it
  // from overlapping a job. The session gets a holder that points at this wrapper under the back
  // end's index, so its removal comes back through remove_torrent and is queued.
  lt::storage_holder new_torrent(lt::storage_params const& params, std::shared_ptr<void> const& torrent) override {
    std::lock_guard<std::mutex> run(run_mutex_);
    lt::storage_holder holder = back_end_->new_torrent(params, torrent);
    if (!holder) return {};
    lt::storage_index_t index = holder;
    holders_[static_cast<int>(index)] = std::move(holder);
    return lt::storage_holder(index, *this);
  }

  // After the jobs already given for it: the back end's index may be
  // handed out again once it is removed.
  void remove_torrent(lt::storage_index_t index) override {
    post_job([this, index] { holders_.erase(static_cast<int>(index)); });
  }

  void async_read(lt::storage_index_t storage, lt::peer_request const& r,
                  std::function<void(lt::disk_buffer_holder, lt::storage_error const&)> handler,
                  lt::disk_job_flags_t flags) override {
    post_job([this, storage, r, h = std::move(handler), flags]() mutable {
      back_end_->async_read(storage, r, std::move(h), flags);
    });
  }

  bool async_write(lt::storage_index_t storage, lt::peer_request const& r, char const* buf,
                   std::shared_ptr<lt::disk_observer> observer, std::function<void(lt::storage_error const&)> handler,
                   lt::disk_job_flags_t flags) override {
    // A negative length counts as an empty write. The data is copied because the job runs later on
    // the other thread; the copy is allocated at least one byte even when the write is empty.
    const std::size_t size = r.length > 0 ? static_cast<std::size_t>(r.length) : 0;
    std::shared_ptr<char[]> copy = std::make_shared_for_overwrite<char[]>(size > 0 ? size : 1);
    if (size > 0) std::memcpy(copy.get(), buf, size);
    bool full = false;
    {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      queued_write_bytes_ += size;
      // Example: with a 16 MiB limit, 15.9 MiB queued plus a 0.5 MiB write returns true. The
      // find() keeps each observer on the list once, however many writes it makes while the queue
      // is over.
      full = queued_write_bytes_ > write_limit_;
      if (full && observer && std::find(observers_.begin(), observers_.end(), observer) == observers_.end()) {
        observers_.push_back(std::move(observer));
      }
    }
    post_job([this, storage, r, copy = std::move(copy), h = std::move(handler), flags, size]() mutable {
      // The back end gets no observer: holding off is decided here, from this queue, and its own
      // answer is not passed on.
      back_end_->async_write(storage, r, copy.get(), nullptr, std::move(h), flags);
      // The copy is freed before written() lowers the count, so the count never falls below the
      // memory still held.
      copy.reset();
      written(size);
    });
    return full;
  }

  void async_hash(lt::storage_index_t storage, lt::piece_index_t piece, lt::span<lt::sha256_hash> v2,
                  lt::disk_job_flags_t flags,
                  std::function<void(lt::piece_index_t, lt::sha1_hash const&, lt::storage_error const&)> handler) override {
    // `v2` stays the caller's until its handler has run, as with any back
    // end that hashes later.
    post_job([this, storage, piece, v2, flags, h = std::move(handler)]() mutable {
      back_end_->async_hash(storage, piece, v2, flags, std::move(h));
    });
  }

  void async_hash2(lt::storage_index_t storage, lt::piece_index_t piece, int offset, lt::disk_job_flags_t flags,
                   std::function<void(lt::piece_index_t, lt::sha256_hash const&, lt::storage_error const&)> handler)
      override {
    post_job([this, storage, piece, offset, flags, h = std::move(handler)]() mutable {
      back_end_->async_hash2(storage, piece, offset, flags, std::move(h));
    });
  }

  void async_move_storage(lt::storage_index_t storage, std::string path, lt::move_flags_t flags,
                          std::function<void(lt::status_t, std::string const&, lt::storage_error const&)> handler)
      override {
    post_job([this, storage, p = std::move(path), flags, h = std::move(handler)]() mutable {
      back_end_->async_move_storage(storage, std::move(p), flags, std::move(h));
    });
  }

  void async_release_files(lt::storage_index_t storage, std::function<void()> handler) override {
    post_job([this, storage, h = std::move(handler)]() mutable { back_end_->async_release_files(storage, std::move(h)); });
  }

  void async_check_files(lt::storage_index_t storage, lt::add_torrent_params const* resume_data,
                         lt::aux::vector<std::string, lt::file_index_t> links,
                         std::function<void(lt::status_t, lt::storage_error const&)> handler) override {
    post_job([this, storage, resume_data, l = std::move(links), h = std::move(handler)]() mutable {
      back_end_->async_check_files(storage, resume_data, std::move(l), std::move(h));
    });
  }

  void async_stop_torrent(lt::storage_index_t storage, std::function<void()> handler) override {
    post_job([this, storage, h = std::move(handler)]() mutable { back_end_->async_stop_torrent(storage, std::move(h)); });
  }

  void async_rename_file(lt::storage_index_t storage, lt::file_index_t index, std::string name,
                         std::function<void(std::string const&, lt::file_index_t, lt::storage_error const&)> handler)
      override {
    post_job([this, storage, index, n = std::move(name), h = std::move(handler)]() mutable {
      back_end_->async_rename_file(storage, index, std::move(n), std::move(h));
    });
  }

  void async_delete_files(lt::storage_index_t storage, lt::remove_flags_t options,
                          std::function<void(lt::storage_error const&)> handler) override {
    post_job([this, storage, options, h = std::move(handler)]() mutable {
      back_end_->async_delete_files(storage, options, std::move(h));
    });
  }

  void async_set_file_priority(
      lt::storage_index_t storage, lt::aux::vector<lt::download_priority_t, lt::file_index_t> prio,
      std::function<void(lt::storage_error const&, lt::aux::vector<lt::download_priority_t, lt::file_index_t>)>
          handler) override {
    post_job([this, storage, p = std::move(prio), h = std::move(handler)]() mutable {
      back_end_->async_set_file_priority(storage, std::move(p), std::move(h));
    });
  }

  void async_clear_piece(lt::storage_index_t storage, lt::piece_index_t index,
                         std::function<void(lt::piece_index_t)> handler) override {
    post_job([this, storage, index, h = std::move(handler)]() mutable {
      back_end_->async_clear_piece(storage, index, std::move(h));
    });
  }

  // Answers at once under run_mutex_, so it waits only for a job that is already running.
  void update_stats_counters(lt::counters& c) const override {
    std::lock_guard<std::mutex> run(run_mutex_);
    back_end_->update_stats_counters(c);
  }

  std::vector<lt::open_file_state> get_status(lt::storage_index_t storage) const override {
    std::lock_guard<std::mutex> run(run_mutex_);
    return back_end_->get_status(storage);
  }

  // The session's last call: what is queued still runs, then the thread
  // lets the session's thread end (it holds it open until then, so that
  // the last answers are delivered).
  void abort(bool wait) override {
    {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    // The join happens only when the caller asks to wait, and never on the disk thread itself,
    // where std::thread::join throws. Without the wait, the thread still finishes the queue on its
    // own.
    if (wait && thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

  // Each job wakes the thread as it is given.
  void submit_jobs() override {}

  void settings_updated() override {
    // Queued like any job, so new settings reach the back end only after the jobs given before
    // them.
    post_job([this] { back_end_->settings_updated(); });
  }

 private:
  void post_job(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      // finished_ and the push are checked under one lock, so a job either lands in the queue
      // before run() sees it empty, or runs inline below.
      if (!finished_) {
        jobs_.push_back(std::move(job));
        // Only the step from empty to one job needs a wake: with more queued, the thread is either
        // already woken or busy with a batch and finds the rest without waiting.
        if (jobs_.size() == 1) wake_.notify_one();
        return;
      }
    }
    // The thread is gone (the session is closing and lets go of its
    // torrents): nothing else uses the back end now.
    std::lock_guard<std::mutex> run(run_mutex_);
    job();
  }

  void written(std::size_t size) {
    std::vector<std::shared_ptr<lt::disk_observer>> resume;
    {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      queued_write_bytes_ -= size;
      // Holding off above the limit and resuming only at half of it keeps the session from being
      // stopped and woken on every write. on_disk is posted to the session's io_context instead of
      // running on this thread.
      if (queued_write_bytes_ <= write_limit_ / 2) resume.swap(observers_);
    }
    for (auto& o : resume) {
      boost::asio::post(ioc_, [o = std::move(o)] { o->on_disk(); });
    }
  }

  void run() {
    std::unique_lock<std::mutex> lock(queue_mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return !jobs_.empty() || stopping_; });
      // After a stop, jobs still queued run first; the loop ends only once the queue is empty.
      if (jobs_.empty()) break;
      // The whole queue is taken at once and the lock released, so the session can keep queueing
      // while the batch runs.
      std::deque<std::function<void()>> batch;
      batch.swap(jobs_);
      lock.unlock();
      for (auto& job : batch) {
        // run_mutex_ is taken per job, so the session's direct calls can get in between two jobs.
        std::lock_guard<std::mutex> run(run_mutex_);
        job();
        job = nullptr;  // what it holds goes here, not with the session's next call
      }
      lock.lock();
    }
    // Set under queue_mutex_, so every post_job after this point sees it and runs its job inline.
    finished_ = true;
    lock.unlock();
    {
      std::lock_guard<std::mutex> run(run_mutex_);
      // The back end is aborted without waiting.
      back_end_->abort(false);
    }
    // Releasing the guard lets the io_context's run() return once its own work is done.
    work_.reset();
  }

  lt::io_context& ioc_;
  std::unique_ptr<lt::disk_interface> back_end_;
  const std::size_t write_limit_;
  boost::asio::executor_work_guard<lt::io_context::executor_type> work_;

  // Held while the back end runs a job, and by the session's own calls
  // that cannot wait in the queue.
  mutable std::mutex run_mutex_;
  std::map<int, lt::storage_holder> holders_;  // the back end's, by index

  std::mutex queue_mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  // Asks the thread to end once the queue is empty; set by abort() and the destructor.
  bool stopping_ = false;
  bool finished_ = false;
  // Bytes from async_write until their job has handed them to the back end.
  std::size_t queued_write_bytes_ = 0;
  std::vector<std::shared_ptr<lt::disk_observer>> observers_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<lt::disk_interface> make_disk_thread(lt::io_context& ioc, lt::settings_interface const& settings,
                                                     lt::counters& counters, DiskBackEnd back_end,
                                                     std::size_t write_limit) {
  // The factory builds the back end from the same io_context, settings and counters; the wrapper
  // owns what it returns.
  return std::make_unique<DiskThread>(ioc, back_end(ioc, settings, counters), write_limit);
}

std::unique_ptr<lt::disk_interface> posix_disk_thread_constructor(lt::io_context& ioc,
                                                                  lt::settings_interface const& settings,
                                                                  lt::counters& counters) {
  // Uses libtorrent's posix back end and leaves write_limit to its default argument.
  return make_disk_thread(ioc, settings, counters, lt::posix_disk_io_constructor);
}

}  // namespace kada::torrent
