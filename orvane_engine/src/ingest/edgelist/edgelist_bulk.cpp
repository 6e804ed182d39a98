#include "orvane_engine/src/ingest/edgelist/edgelist_bulk.hpp"

#include <vector>

#include "orvane_engine/src/ingest/edgelist/edgelist_cursor.hpp"
#include "orvane_engine/src/ingest/edgelist/edgelist_passes.hpp"
#include "orvane_engine/src/ingest/edgelist/endpoint_presence.hpp"
#include "orvane_engine/src/ingest/edgelist/laid_ids.hpp"
#include "orvane_engine/src/ingest/edgelist/lay_runs.hpp"
#include "orvane_engine/src/lifecycle/close.hpp"
#include "orvane_engine/src/store/engine_services.hpp"
#include "orvane_engine/src/write/append.hpp"

namespace orvane_engine::ingest {
namespace {

using store::ShardEngine;

struct PendingWindow {
  std::vector<uint8_t> bytes;
  uint64_t start = 0;
  uint64_t rounded = 0;
};

// The windows of a lock-free shard are written as they come and wait for
// durability together, not one by one: each append would otherwise stand
// idle for its own write. Their live folds follow in log order, each only
// once its window is durable, so the live engine finds a window's containers
// as a reopen would, and a refused write leaves the windows before it folded
// and none after. A serialised shard's write is durable when it returns, and
// each window folds at once.
class WindowWriter {
 public:
  WindowWriter(ShardEngine& engine, uint64_t most) : engine_(engine), most_(most) {}
  WindowWriter(const WindowWriter&) = delete;
  WindowWriter& operator=(const WindowWriter&) = delete;
  ~WindowWriter() { (void)flush(); }

  // A window that lays node containers is validated as an append is; an
  // edge-only window is plain containers the ingest made itself.
  base::Status write(std::vector<uint8_t>&& out, bool lays_nodes) {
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
    pending_bytes_ += out.size();
    pending_.push_back(PendingWindow{std::move(out), start.value(), batch.rounded_length});
    if (pending_bytes_ >= most_ || !engine_.lock_free_append) return flush();
    return base::ok_status();
  }

  bool pending() const { return !pending_.empty(); }

  // Every pending window waited for and folded, in log order.
  base::Status flush() {
    if (pending_.empty()) return base::ok_status();
    std::vector<PendingWindow> windows = std::move(pending_);
    pending_.clear();
    pending_bytes_ = 0;
    std::optional<write::AppendEntry> entry = write::AppendEntry::enter(engine_);
    if (!entry) return base::error(write::closed_for_write_text(engine_));
    for (const PendingWindow& w : windows) {
      if (auto refused = write::append_wait_extent(engine_, w.start, w.rounded)) return base::error(*refused);
      const write::LiveFold fold = write::live_fold_plan(engine_, w.bytes.data(), w.start, w.bytes.size() / 64);
      write::append_live_fold(engine_, fold, w.bytes.data());
    }
    return base::ok_status();
  }

 private:
  ShardEngine& engine_;
  uint64_t most_;
  std::vector<PendingWindow> pending_;
  uint64_t pending_bytes_ = 0;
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
  WindowWriter writer(engine, limits.pending_bytes);
  LaidIds held(limits.held_ids);
  std::vector<uint64_t> ask;
  PassSink sink = [&engine, &writer, &held, &ask](std::span<const uint8_t> edges,
                                                  std::span<const uint64_t> ids) -> base::Result<WindowWritten> {
    held.unknown(ids, ask);
    // A full set no longer names every id a pending window lays: the shard
    // answers for them only once they are folded.
    if (held.full() && writer.pending() && !ask.empty()) {
      if (base::Status st = writer.flush(); !st.ok()) return base::error(st.error());
    }
    base::Result<std::vector<AbsentId>> absent = collect_absent_endpoints(engine, ask);
    if (!absent.ok()) return base::error(absent.take_error());
    std::vector<uint8_t> out;
    base::Result<uint64_t> k = lay_runs(edges, absent.value(), out);
    if (!k.ok()) return base::error(k.take_error());
    if (!out.empty()) {
      if (base::Status st = writer.write(std::move(out), k.value() > 0); !st.ok()) return base::error(st.error());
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
