#include "orvane_engine/src/ingest/edgelist/edgelist_bulk.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "orvane_engine/src/ingest/edgelist/edgelist_cursor.hpp"
#include "orvane_engine/src/ingest/edgelist/edgelist_passes.hpp"
#include "orvane_engine/src/ingest/edgelist/endpoint_presence.hpp"
#include "orvane_engine/src/ingest/edgelist/laid_ids.hpp"
#include "orvane_engine/src/ingest/edgelist/lay_runs.hpp"
#include "orvane_engine/src/lifecycle/close.hpp"
#include "orvane_engine/src/store/append_mirror.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/store/engine_services.hpp"
#include "orvane_engine/src/store/store_state.hpp"
#include "orvane_engine/src/write/append.hpp"

namespace orvane_engine::ingest {
namespace {

using store::ShardEngine;

struct PendingWindow {
  std::vector<uint8_t> bytes;
  uint64_t start = 0;
  uint64_t rounded = 0;
  uint8_t stamp_runs = 0;
  // The window's log bytes copied for the image refresh, answered only once
  // the window is durable.
  store::AppendMirror::Staged mirrored;
  // Copied only once durable, by the folding thread.
  bool mirror_later = false;
};

// The windows of a lock-free shard are written as they come and wait for
// durability together, not one by one: each append would otherwise stand
// idle for its own write. Their live folds follow in log order, each only
// once its window is durable, so the live engine finds a window's containers
// as a reopen would, and a refused write leaves the windows before it folded
// and none after. A serialised shard's write is durable when it returns, and
// each window folds at once.
//
// On a lock-free shard the waits and folds of a batch run on a folding
// thread of the writer's own while the ingest lays and writes the next
// windows: a fold may run the image refresh the held mark asks for, which
// would otherwise stop the ingest for as long as it takes. At most
// kFoldsQueued batches wait for it, which bounds what the ingest holds.
//
// With `mirror`, each window is copied into the shard's append mirror and
// answered from there once it is durable, as an append's is: the refresh
// then folds the ingest's tail from memory instead of reading back what was
// just written. A window folded at once is copied while its write is in
// flight; one folded beside the writes is copied by the folding thread once
// durable, with the windows behind it that are durable by then.
class WindowWriter {
 public:
  static constexpr size_t kFoldsQueued = 2;

  WindowWriter(ShardEngine& engine, uint64_t most, bool mirror, bool beside)
      : engine_(engine), most_(most), mirror_(mirror), beside_(beside) {}
  WindowWriter(const WindowWriter&) = delete;
  WindowWriter& operator=(const WindowWriter&) = delete;
  // A panic left on the folding thread is not raised here: the ingest
  // thread meets it at its next write or flush, and a writer destroyed
  // without one is being unwound already.
  ~WindowWriter() {
    try {
      (void)flush();
    } catch (...) {
    }
    stop_folder();
  }

  // A window that lays node containers is validated as an append is; an
  // edge-only window is plain containers the ingest made itself.
  base::Status write(std::vector<uint8_t>&& out, bool lays_nodes) {
    // A fold refused on the folding thread ends the ingest before it
    // writes more.
    if (base::Status st = fold_error(); !st.ok()) return st;
    std::optional<write::AppendEntry> entry = write::AppendEntry::enter(engine_);
    if (!entry) return base::error(write::closed_for_write_text(engine_));
    uint8_t stamp_runs = 0;
    if (lays_nodes) {
      base::Result<write::AppendPrepared> prepared =
          write::append_prepare(engine_, out.data(), out.size(), write::kAppendValidate);
      if (!prepared.ok()) return base::error(prepared.take_error());
      stamp_runs = prepared.value().stamp_runs;
    } else if (out.empty() || out.size() % 64 != 0) {
      return base::error("batch must be a non-empty multiple of 64 bytes");
    }
    const store::AppendBatch batch = store::AppendBatch::containers(out.data(), out.size(), stamp_runs);
    base::Result<uint64_t> start = write::append_log_write(engine_, batch);
    if (!start.ok()) return base::error(start.take_error());
    if (start.value() != own_end_) foreign_ = true;
    own_end_ = start.value() + batch.rounded_length;
    // Windows folded beside the writes are copied once durable, by the
    // folding thread: the ingest runs ahead of the folds, and a copy made
    // now would take room in the mirror that the refresh the folds run
    // meanwhile frees only for windows copied after it.
    const bool later = mirror_ && beside_ && most_ != 0;
    store::AppendMirror::Staged mirrored;
    if (mirror_ && !later && write::append_mirror_wanted(engine_)) {
      mirrored = engine_.store->mirror.stage_batch(batch, start.value());
    }
    pending_bytes_ += out.size();
    pending_.push_back(
        PendingWindow{std::move(out), start.value(), batch.rounded_length, stamp_runs, std::move(mirrored), later});
    if (!engine_.lock_free_append) return flush();
    if (pending_bytes_ >= most_) return most_ == 0 || !beside_ ? flush() : hand_off();
    return base::ok_status();
  }

  // Whether some window written is not folded yet.
  bool pending() const {
    if (!pending_.empty()) return true;
    std::lock_guard<std::mutex> lock(mu_);
    return !queued_.empty() || folding_;
  }
  // A buffer for the next window: one a folded window left, its capacity
  // kept, so that each window does not fault in fresh pages.
  std::vector<uint8_t> spare_buffer() {
    std::lock_guard<std::mutex> lock(mu_);
    if (spare_.empty()) return {};
    std::vector<uint8_t> b = std::move(spare_.back());
    spare_.pop_back();
    b.clear();
    return b;
  }
  void give_back(std::vector<uint8_t>&& b) {
    std::lock_guard<std::mutex> lock(mu_);
    keep_spare(std::move(b));
  }
  // Whether every byte of the log is this writer's: each window began where
  // the one before it ended, the first at offset 0, and nothing was reserved
  // past the last.
  bool log_all_own() const {
    return !foreign_ && engine_.append_cursor.load(std::memory_order_acquire) == own_end_;
  }

  // Every window written waited for and folded, in log order.
  base::Status flush() {
    if (!folder_.joinable()) {
      std::vector<PendingWindow> windows = std::move(pending_);
      pending_.clear();
      pending_bytes_ = 0;
      return fold(windows);
    }
    if (base::Status st = hand_off(); !st.ok()) return st;
    {
      std::unique_lock<std::mutex> lock(mu_);
      room_.wait(lock, [this] { return queued_.empty() && !folding_; });
    }
    return fold_error();
  }

 private:
  // The pending windows to the folding thread (started at the first), or
  // folded here when no thread can be had.
  base::Status hand_off() {
    if (pending_.empty()) return fold_error();
    std::vector<PendingWindow> windows = std::move(pending_);
    pending_.clear();
    pending_bytes_ = 0;
    if (!folder_.joinable() && !start_folder()) return fold(windows);
    {
      std::unique_lock<std::mutex> lock(mu_);
      room_.wait(lock, [this] { return queued_.size() < kFoldsQueued || refused(); });
      if (!refused()) {
        queued_.push_back(std::move(windows));
        work_.notify_one();
        return base::ok_status();
      }
    }
    return fold_error();
  }

  bool start_folder() {
    try {
      folder_ = std::thread([this] { folder_loop(); });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  void stop_folder() {
    if (!folder_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    work_.notify_one();
    folder_.join();
  }

  void folder_loop() {
    (void)pthread_setname_np(pthread_self(), "ingest-fold");
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      work_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
      if (queued_.empty()) return;
      std::vector<PendingWindow> windows = std::move(queued_.front());
      queued_.pop_front();
      folding_ = true;
      // After a refused fold no later window is folded.
      const bool skip = refused();
      lock.unlock();
      base::Status st = base::ok_status();
      std::exception_ptr panicked;
      if (!skip) {
        try {
          st = fold(windows);
        } catch (...) {
          panicked = std::current_exception();
        }
      }
      windows.clear();
      lock.lock();
      if (!st.ok() && error_.empty()) error_ = st.error();
      if (panicked && !panic_) panic_ = panicked;
      folding_ = false;
      room_.notify_all();
    }
  }

  // The mirror copies of the windows written that are durable by now, in
  // log order up to the first that is not: `rest` of the batch being folded,
  // then the batches queued.
  void publish_durable(std::span<PendingWindow> rest) {
    const uint64_t durable = engine_.durable_end.load(std::memory_order_acquire);
    for (PendingWindow& w : rest) {
      if (w.start + w.rounded > durable) return;
      publish(w);
    }
    std::lock_guard<std::mutex> lock(mu_);
    for (std::vector<PendingWindow>& batch : queued_) {
      for (PendingWindow& w : batch) {
        if (w.start + w.rounded > durable) return;
        publish(w);
      }
    }
  }

  // REQUIRES: the window is durable.
  void publish(PendingWindow& w) {
    if (std::exchange(w.mirror_later, false) && write::append_mirror_wanted(engine_)) {
      w.mirrored = engine_.store->mirror.stage_batch(
          store::AppendBatch::containers(w.bytes.data(), w.bytes.size(), w.stamp_runs), w.start);
    }
    if (w.mirrored.ok) (void)engine_.store->mirror.publish(w.mirrored);
    w.mirrored = {};
  }

  // REQUIRES: mu_ held.
  bool refused() const { return !error_.empty() || panic_; }

  // The folding thread's refusal, or its panic raised again on this thread
  // (the caller's guard answers it as any other panic of the ingest).
  base::Status fold_error() const {
    std::lock_guard<std::mutex> lock(mu_);
    if (panic_) std::rethrow_exception(panic_);
    if (!error_.empty()) return base::error(error_);
    return base::ok_status();
  }

  // REQUIRES: mu_ held.
  void keep_spare(std::vector<uint8_t>&& b) {
    if (b.capacity() > 0) spare_.push_back(std::move(b));
  }

  // Each window waited for and folded, in log order; the first refusal ends
  // it, the windows after it left unfolded.
  base::Status fold(std::vector<PendingWindow>& windows) {
    if (windows.empty()) return base::ok_status();
    std::optional<write::AppendEntry> entry = write::AppendEntry::enter(engine_);
    if (!entry) return base::error(write::closed_for_write_text(engine_));
    for (size_t k = 0; k < windows.size(); ++k) {
      PendingWindow& w = windows[k];
      if (auto refused = write::append_wait_extent(engine_, w.start, w.rounded)) return base::error(*refused);
      publish(w);
      // A fold may run the refresh, which folds the log up to its durable
      // end: the copies of the windows already durable behind this one are
      // answered before, so that it reads none of them back.
      if (folder_.joinable()) publish_durable(std::span<PendingWindow>(windows).subspan(k + 1));
      const write::LiveFold fold = write::live_fold_plan(engine_, w.bytes.data(), w.start, w.bytes.size() / 64);
      write::append_live_fold(engine_, fold, w.bytes.data());
      give_back(std::move(w.bytes));
    }
    return base::ok_status();
  }

  ShardEngine& engine_;
  uint64_t most_;
  bool mirror_;
  bool beside_;
  std::vector<PendingWindow> pending_;  // the ingest thread's alone
  uint64_t pending_bytes_ = 0;
  uint64_t own_end_ = 0;
  bool foreign_ = false;

  mutable std::mutex mu_;
  std::condition_variable work_;  // a batch queued, or the stop
  std::condition_variable room_;  // a batch taken or folded
  std::deque<std::vector<PendingWindow>> queued_;  // under mu_
  bool folding_ = false;                           // under mu_
  bool stopping_ = false;                          // under mu_
  std::string error_;                              // under mu_: the first fold refused
  std::exception_ptr panic_;                       // under mu_: a panic of the folding thread
  std::vector<std::vector<uint8_t>> spare_;        // under mu_
  std::thread folder_;
};

// On a shard that held nothing when the ingest began (an empty log) and
// whose log holds only the ingest's own windows, the shard holds exactly the
// containers the ingest wrote: the node of every id in its held set and its
// edges. Any other id is absent, which is what the shard would answer, so it
// is not asked (after a mid-ingest refresh each ask read the id's image
// page). A lookup may find an edge container by its own id (the plane holds
// edge ids), so ids at or above the smallest edge id written so far are
// still asked; with hashed edge ids that floor lies far above any list's
// node ids. Once anyone else reserves log space, every later id is asked
// again, as it always was; an append that lands between the check and the
// window is ordered after it, as a delete during the ingest is for the held
// set.
class UnaskedAbsence {
 public:
  UnaskedAbsence(ShardEngine& engine, bool wanted)
      : on_(wanted && engine.append_cursor.load(std::memory_order_acquire) == 0) {}

  // Lowers the floor to the smallest edge id of a window about to be written.
  void note_edges(std::span<const uint8_t> edges) {
    for (size_t at = 0; at + 64 <= edges.size(); at += 64) {
      uint64_t id = 0;
      std::memcpy(&id, edges.data() + at + 8, 8);
      floor_ = std::min(floor_, id);
    }
  }

  // How many ids at the front of `ask` (ascending, none held) are absent
  // without asking: none unless the log is still all the ingest's own.
  size_t unasked(std::span<const uint64_t> ask, bool held_full, const WindowWriter& writer) const {
    if (!on_ || held_full || !writer.log_all_own()) return 0;
    return static_cast<size_t>(std::lower_bound(ask.begin(), ask.end(), floor_) - ask.begin());
  }

 private:
  bool on_;
  uint64_t floor_ = UINT64_MAX;
};

}  // namespace

base::Result<IngestCounts> ingest_edgelist_bulk(ShardEngine& engine, const std::string& path,
                                                std::optional<uint64_t> limit) {
  return ingest_edgelist_bulk(engine, path, limit, BulkLimits{});
}

base::Result<IngestCounts> ingest_edgelist_bulk(ShardEngine& engine, const std::string& path,
                                                std::optional<uint64_t> limit, const BulkLimits& limits) {
  std::optional<store::RefreshHold> hold;
  if (limits.hold_refresh) hold.emplace(engine);
  UnaskedAbsence unasked(engine, limits.absent_unasked);
  WindowWriter writer(engine, limits.pending_bytes, limits.mirror_tail, limits.fold_beside);
  LaidIds held(limits.held_ids);
  std::vector<uint64_t> ask;
  std::vector<AbsentId> absent;
  PassSink sink = [&engine, &writer, &held, &ask, &absent, &unasked](
                      std::span<const uint8_t> edges, std::span<const uint64_t> ids) -> base::Result<WindowWritten> {
    held.unknown(ids, ask);
    // A full set no longer names every id a pending window lays: the shard
    // answers for them only once they are folded.
    if (held.full() && writer.pending() && !ask.empty()) {
      if (base::Status st = writer.flush(); !st.ok()) return base::error(st.error());
    }
    unasked.note_edges(edges);
    const size_t known = unasked.unasked(ask, held.full(), writer);
    absent.clear();
    for (size_t i = 0; i < known; ++i) absent.push_back({ask[i], 1});
    base::Result<std::vector<AbsentId>> asked =
        collect_absent_endpoints(engine, std::span<const uint64_t>(ask).subspan(known));
    if (!asked.ok()) return base::error(asked.take_error());
    absent.insert(absent.end(), asked.value().begin(), asked.value().end());
    std::vector<uint8_t> out = writer.spare_buffer();
    base::Result<uint64_t> k = lay_runs(edges, absent, out);
    if (!k.ok()) return base::error(k.take_error());
    if (!out.empty()) {
      if (base::Status st = writer.write(std::move(out), k.value() > 0); !st.ok()) return base::error(st.error());
    } else {
      writer.give_back(std::move(out));
    }
    // Every id asked is held now: found, or laid by this window.
    held.add(ask);
    return WindowWritten{k.value(), edges.size() / 64};
  };
  base::Result<IngestCounts> counts = run_edgelist_passes(path, limit, limits.window, sink);
  base::Status flushed = writer.flush();
  // After the last fold: the refresh takes every window.
  if (hold) let_go_and_refresh(*hold, engine);
  if (!counts.ok()) return counts;
  if (!flushed.ok()) return base::error(flushed.error());
  return counts;
}

}  // namespace orvane_engine::ingest
