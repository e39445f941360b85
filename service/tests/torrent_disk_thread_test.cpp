// The session's disk work on its own thread, against a back end of the
// test's own that records what it is asked and where, and can be held.
#include <gtest/gtest.h>

#include <libtorrent/disk_buffer_holder.hpp>
#include <libtorrent/disk_observer.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/io_context.hpp>
#include <libtorrent/peer_request.hpp>
#include <libtorrent/performance_counters.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/storage_defs.hpp>

#include <boost/asio/post.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "torrent/disk_thread.hpp"

namespace kada::test {
namespace {

namespace lt = libtorrent;
using namespace std::chrono_literals;

// What the back end was asked, in order, and on which thread.
struct Record {
  // Guards every other field; add and hold_writes notify changed under it, so wait_while_held
  // wakes.
  std::mutex mutex;
  std::condition_variable changed;
  // calls and threads grow in step, one entry per back-end call, so index i of each describes the
  // same call.
  std::vector<std::string> calls;
  std::vector<std::thread::id> threads;
  // While true, async_write stalls on its calling thread before recording anything, which lets a
  // test fill the write queue on purpose.
  bool writes_held = false;

  void add(std::string call) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(std::move(call));
    threads.push_back(std::this_thread::get_id());
    changed.notify_all();
  }
  // Returns a copy taken under the lock, so a test can compare it while the disk thread keeps
  // adding.
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
  void hold_writes(bool hold) {
    std::lock_guard<std::mutex> lock(mutex);
    writes_held = hold;
    changed.notify_all();
  }
  void wait_while_held() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return !writes_held; });
  }
};

// Records every call it gets and posts completions to the io_context it was built with instead of
// running them inline; the calls no test makes do nothing and never answer.
class RecordingBackEnd final : public lt::disk_interface {
 public:
  RecordingBackEnd(lt::io_context& ioc, Record& record) : ioc_(ioc), record_(record) {}

  lt::storage_holder new_torrent(lt::storage_params const&, std::shared_ptr<void> const&) override {
    record_.add("new " + std::to_string(next_));
    // Storage indices count up from 0 for each back end, which the expected "new 0" and "remove 1"
    // rely on.
    return lt::storage_holder(lt::storage_index_t{static_cast<std::uint32_t>(next_++)}, *this);
  }
  void remove_torrent(lt::storage_index_t i) override { record_.add("remove " + std::to_string(static_cast<int>(i))); }
  void async_read(lt::storage_index_t, lt::peer_request const& r,
                  std::function<void(lt::disk_buffer_holder, lt::storage_error const&)> h, lt::disk_job_flags_t) override {
    record_.add("read " + std::to_string(r.start));
    boost::asio::post(ioc_, [h] { h(lt::disk_buffer_holder(), lt::storage_error()); });
  }
  bool async_write(lt::storage_index_t, lt::peer_request const& r, char const* buf, std::shared_ptr<lt::disk_observer>,
                   std::function<void(lt::storage_error const&)> h, lt::disk_job_flags_t) override {
    record_.wait_while_held();
    // The bytes are copied from buf only here, so the record shows what the buffer held when the
    // call reached the back end.
    record_.add("write " + std::to_string(r.start) + " " + std::string(buf, static_cast<std::size_t>(r.length)));
    boost::asio::post(ioc_, [h] { h(lt::storage_error()); });
    // Never reports the queue as full, so any true a test sees comes from the disk thread's own
    // write limit.
    return false;
  }
  void async_hash(lt::storage_index_t, lt::piece_index_t p, lt::span<lt::sha256_hash>, lt::disk_job_flags_t,
                  std::function<void(lt::piece_index_t, lt::sha1_hash const&, lt::storage_error const&)> h) override {
    record_.add("hash " + std::to_string(static_cast<int>(p)));
    boost::asio::post(ioc_, [h, p] { h(p, lt::sha1_hash(), lt::storage_error()); });
  }
  void async_hash2(lt::storage_index_t, lt::piece_index_t, int, lt::disk_job_flags_t,
                   std::function<void(lt::piece_index_t, lt::sha256_hash const&, lt::storage_error const&)>) override {}
  void async_move_storage(lt::storage_index_t, std::string, lt::move_flags_t,
                          std::function<void(lt::status_t, std::string const&, lt::storage_error const&)>) override {}
  void async_release_files(lt::storage_index_t, std::function<void()>) override {}
  void async_check_files(lt::storage_index_t, lt::add_torrent_params const*,
                         lt::aux::vector<std::string, lt::file_index_t>,
                         std::function<void(lt::status_t, lt::storage_error const&)>) override {}
  void async_stop_torrent(lt::storage_index_t, std::function<void()> h) override {
    record_.add("stop");
    if (h) boost::asio::post(ioc_, h);
  }
  void async_rename_file(lt::storage_index_t, lt::file_index_t, std::string,
                         std::function<void(std::string const&, lt::file_index_t, lt::storage_error const&)>) override {}
  void async_delete_files(lt::storage_index_t, lt::remove_flags_t,
                          std::function<void(lt::storage_error const&)>) override {}
  void async_set_file_priority(
      lt::storage_index_t, lt::aux::vector<lt::download_priority_t, lt::file_index_t>,
      std::function<void(lt::storage_error const&, lt::aux::vector<lt::download_priority_t, lt::file_index_t>)>)
      override {}
  void async_clear_piece(lt::storage_index_t, lt::piece_index_t, std::function<void(lt::piece_index_t)>) override {}
  void update_stats_counters(lt::counters&) const override {}
  std::vector<lt::open_file_state> get_status(lt::storage_index_t) const override { return {}; }
  void abort(bool) override { record_.add("abort"); }
  void submit_jobs() override {}
  void settings_updated() override {}

 private:
  lt::io_context& ioc_;
  Record& record_;
  int next_ = 0;
};

// Counts how often the disk thread resumes a peer it held back because too much was queued.
struct Observer final : lt::disk_observer {
  int resumed = 0;
  void on_disk() override { ++resumed; }
};

class DiskThreadTest : public ::testing::Test {
 protected:
  // write_limit is the queued size in bytes past which async_write returns true; the factory gives
  // the disk thread a RecordingBackEnd that shares this fixture's record.
  std::unique_ptr<lt::disk_interface> make(std::size_t write_limit) {
    return torrent::make_disk_thread(
        ioc, settings, counters,
        [this](lt::io_context& io, lt::settings_interface const&, lt::counters&) {
          return std::make_unique<RecordingBackEnd>(io, record);
        },
        write_limit);
  }

  // Goes through the disk thread, so the back end records "new N"; empty files and an empty save
  // path do, since the back end ignores its parameters.
  lt::storage_holder add_storage(lt::disk_interface& disk) {
    return disk.new_torrent(lt::storage_params(files, nullptr, save_path, lt::storage_mode_sparse, priorities, lt::sha1_hash()),
                            nullptr);
  }

  // Runs the session's side until `done` or five seconds.
  template <typename Pred>
  bool run_until(Pred done) {
    auto until = std::chrono::steady_clock::now() + 5s;
    while (!done() && std::chrono::steady_clock::now() < until) {
      // run_for leaves the context stopped once it runs out of work, so it must be restarted
      // before each 10 ms slice.
      ioc.restart();
      ioc.run_for(10ms);
    }
    return done();
  }

  lt::io_context ioc;
  lt::settings_pack settings;
  lt::counters counters;
  Record record;
  lt::file_storage files;
  std::string save_path;
  lt::aux::vector<lt::download_priority_t, lt::file_index_t> priorities;
};

// A request in piece 0; the back end reads only start and length.
lt::peer_request block(int start, int length) {
  lt::peer_request r;
  r.piece = lt::piece_index_t{0};
  r.start = start;
  r.length = length;
  return r;
}

TEST_F(DiskThreadTest, JobsRunInOrderOffTheSessionsThreadAndAnswerOnIt) {
  auto disk = make(torrent::kDiskWriteLimit);
  lt::storage_holder storage = add_storage(*disk);
  std::vector<std::string> answers;
  std::vector<std::thread::id> answered_on;
  auto answered = [&](std::string what) {
    answers.push_back(std::move(what));
    answered_on.push_back(std::this_thread::get_id());
  };
  // The session's receive buffer is used again as soon as the call returns.
  std::string buffer = "abcd";
  // The buffer is overwritten on the next line, yet the record must show "abcd": the bytes have to
  // be taken during this call.
  disk->async_write(storage, block(0, 4), buffer.data(), nullptr, [&](lt::storage_error const&) { answered("write"); }, {});
  buffer = "XXXX";
  disk->async_hash(storage, lt::piece_index_t{0}, {}, {},
                   [&](lt::piece_index_t, lt::sha1_hash const&, lt::storage_error const&) { answered("hash"); });
  disk->async_read(storage, block(16384, 16384),
                   [&](lt::disk_buffer_holder, lt::storage_error const&) { answered("read"); }, {});
  disk->async_stop_torrent(storage, [&] { answered("stop"); });
  // Handlers are posted to ioc, so answers arrive only while this thread runs it.
  ASSERT_TRUE(run_until([&] { return answers.size() == 4; }));

  EXPECT_EQ(record.seen(), (std::vector<std::string>{"new 0", "write 0 abcd", "hash 0", "read 16384", "stop"}));
  EXPECT_EQ(answers, (std::vector<std::string>{"write", "hash", "read", "stop"}));
  // The lock is taken because threads is read directly, not through a copy from seen().
  std::lock_guard<std::mutex> lock(record.mutex);
  // Index 0 is the "new 0" record and is skipped; every job after it must reach the back end on
  // another thread.
  for (std::size_t i = 1; i < record.threads.size(); ++i) EXPECT_NE(record.threads[i], std::this_thread::get_id()) << i;
  // Every completion must come back on the thread running ioc, here the test's own.
  for (auto id : answered_on) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST_F(DiskThreadTest, APeerIsHeldWhileTooMuchWaitsToBeWrittenAndLetGoOnceItIsWritten) {
  // The limit is four 16 KiB blocks.
  auto disk = make(4 * 16384);
  lt::storage_holder storage = add_storage(*disk);
  // Holding writes keeps all six queued, so the limit is reached without relying on timing.
  record.hold_writes(true);
  auto peer = std::make_shared<Observer>();
  std::string bytes(16384, 'b');
  int written = 0;
  std::vector<bool> full;
  for (int i = 0; i < 6; ++i) {
    full.push_back(disk->async_write(storage, block(i * 16384, 16384), bytes.data(), peer,
                                     [&](lt::storage_error const&) { ++written; }, {}));
  }
  // Four blocks are the limit; the fifth and sixth are over it, and are
  // still taken.
  EXPECT_EQ(full, (std::vector<bool>{false, false, false, false, true, true}));
  // Writes are still held, so no room opens and the peer must not be resumed yet.
  ioc.run_for(50ms);
  EXPECT_EQ(peer->resumed, 0);
  record.hold_writes(false);
  // Once released, all six writes are answered and the held peer is resumed.
  ASSERT_TRUE(run_until([&] { return written == 6 && peer->resumed > 0; }));
  // Two writes went over the limit for one peer, yet it must be resumed exactly once; running a
  // little longer catches any late second call.
  ioc.restart();
  ioc.run_for(20ms);
  EXPECT_EQ(peer->resumed, 1);
}

TEST_F(DiskThreadTest, AStorageIsRemovedOnlyAfterItsJobsAndTheSessionEndsOnceAllIsAnswered) {
  auto disk = make(torrent::kDiskWriteLimit);
  std::string bytes = "w";
  int answered = 0;
  {
    lt::storage_holder storage = add_storage(*disk);
    record.hold_writes(true);
    // The write blocks in the back end until writes are released, and the stop queues behind it.
    disk->async_write(storage, block(0, 1), bytes.data(), nullptr, [&](lt::storage_error const&) { ++answered; }, {});
    disk->async_stop_torrent(storage, [&] { ++answered; });
  }  // the session lets go of the torrent while its jobs wait
  // With the holder gone, neither the stop nor the removal may reach the back end ahead of the
  // held write.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(record.seen(), std::vector<std::string>{"new 0"});
  record.hold_writes(false);
  // The session's last call; its thread's run() returns only once the
  // disk thread has delivered everything and let it go.
  disk->abort(false);
  // The watchdog stops ioc after five seconds if run() has not returned; ended_by_itself tells a
  // real end from that timeout.
  auto until = std::chrono::steady_clock::now() + 5s;
  std::thread watchdog([&] {
    while (!ioc.stopped() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    ioc.stop();
  });
  ioc.run();
  bool ended_by_itself = std::chrono::steady_clock::now() < until;
  watchdog.join();
  EXPECT_TRUE(ended_by_itself);
  EXPECT_EQ(answered, 2);
  // The removal waits for the storage's write and stop, and abort comes last.
  EXPECT_EQ(record.seen(), (std::vector<std::string>{"new 0", "write 0 w", "stop", "remove 0", "abort"}));
  // The session lets go of its torrents after that: at once.
  add_storage(*disk);
  // The holder is a temporary destroyed at once; after abort the removal is passed on immediately
  // with no loop running, so it is already the last record.
  EXPECT_EQ(record.seen().back(), "remove 1");
}

}  // namespace
}  // namespace kada::test
