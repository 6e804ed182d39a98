#include "orvane_engine/src/ingest/edgelist/edgelist_bulk.hpp"

#include <vector>

#include "orvane_engine/src/ingest/edgelist/edgelist_cursor.hpp"
#include "orvane_engine/src/ingest/edgelist/edgelist_passes.hpp"
#include "orvane_engine/src/ingest/edgelist/endpoint_presence.hpp"
#include "orvane_engine/src/ingest/edgelist/laid_ids.hpp"
#include "orvane_engine/src/ingest/edgelist/lay_runs.hpp"
#include "orvane_engine/src/lifecycle/close.hpp"
#include "orvane_engine/src/write/append.hpp"

namespace orvane_engine::ingest {
namespace {

using store::ShardEngine;

// Edge-only windows of lock-free shards wait for durability together, not
// one by one; their live fold follows that wait, so the live engine finds
// the edges as a reopen would. What waits is bounded by this many bytes.
inline constexpr uint64_t kPendingBytes = 64ull << 20;

struct PendingWindow {
  std::vector<uint8_t> bytes;
  uint64_t start = 0;
  uint64_t rounded = 0;
};

class DirectWriter {
 public:
  explicit DirectWriter(ShardEngine& engine) : engine_(engine) {}
  DirectWriter(const DirectWriter&) = delete;
  DirectWriter& operator=(const DirectWriter&) = delete;
  ~DirectWriter() { (void)flush(); }

  // Writes an edge-only window straight to the log; its fold waits.
  base::Status write(std::vector<uint8_t>&& out) {
    std::optional<write::AppendEntry> entry = write::AppendEntry::enter(engine_);
    if (!entry) return base::error(write::closed_for_write_text(engine_));
    if (out.empty() || out.size() % 64 != 0) return base::error("batch must be a non-empty multiple of 64 bytes");
    const store::AppendBatch batch = store::AppendBatch::containers(out.data(), out.size(), 0);
    base::Result<uint64_t> start = write::append_log_write(engine_, batch);
    if (!start.ok()) return base::error(start.take_error());
    pending_bytes_ += out.size();
    pending_.push_back(PendingWindow{std::move(out), start.value(), batch.rounded_length});
    if (pending_bytes_ >= kPendingBytes || !engine_.lock_free_append) return flush();
    return base::ok_status();
  }

  // One durability wait over every pending window, then their folds in log
  // order.
  base::Status flush() {
    if (pending_.empty()) return base::ok_status();
    std::vector<PendingWindow> windows = std::move(pending_);
    pending_.clear();
    pending_bytes_ = 0;
    std::optional<write::AppendEntry> entry = write::AppendEntry::enter(engine_);
    if (!entry) return base::error(write::closed_for_write_text(engine_));
    if (engine_.lock_free_append) {
      std::vector<write::ExtentRange> ranges;
      uint64_t target = 0;
      for (const PendingWindow& w : windows) {
        ranges.push_back({w.start, w.start + w.rounded});
        target = std::max(target, w.start + w.rounded);
      }
      store::LogWriter lw = write::engine_log_writer(engine_);
      if (auto refused = write::append_wait_durable(lw, ranges, target)) return base::error(*refused);
    }
    for (const PendingWindow& w : windows) {
      const write::LiveFold fold = write::live_fold_plan(engine_, w.bytes.data(), w.start, w.bytes.size() / 64);
      write::append_live_fold(engine_, fold, w.bytes.data());
    }
    return base::ok_status();
  }

 private:
  ShardEngine& engine_;
  std::vector<PendingWindow> pending_;
  uint64_t pending_bytes_ = 0;
};

}  // namespace

base::Result<IngestCounts> ingest_edgelist_bulk(ShardEngine& engine, const std::string& path,
                                                std::optional<uint64_t> limit) {
  DirectWriter direct(engine);
  LaidIds held;
  std::vector<uint64_t> ask;
  PassSink sink = [&engine, &direct, &held, &ask](std::span<const uint8_t> edges,
                                                  std::span<const uint64_t> ids) -> base::Result<WindowWritten> {
    held.unknown(ids, ask);
    base::Result<std::vector<AbsentId>> absent = collect_absent_endpoints(engine, ask);
    if (!absent.ok()) return base::error(absent.take_error());
    std::vector<uint8_t> out;
    base::Result<uint64_t> k = lay_runs(edges, absent.value(), out);
    if (!k.ok()) return base::error(k.take_error());
    if (!out.empty()) {
      if (k.value() > 0) {
        // Folds in log order: what waits goes first.
        if (base::Status st = direct.flush(); !st.ok()) return base::error(st.error());
        base::Result<write::AppendPrepared> prepared =
            write::append_prepare(engine, out.data(), out.size(), write::kAppendValidate);
        if (!prepared.ok()) return base::error(prepared.take_error());
        base::Result<uint64_t> at = write::append_batch(
            engine, store::AppendBatch::containers(out.data(), out.size(), prepared.value().stamp_runs));
        if (!at.ok()) return base::error(at.take_error());
      } else if (base::Status st = direct.write(std::move(out)); !st.ok()) {
        return base::error(st.error());
      }
    }
    // Every id asked is held now: found, or laid by this window.
    held.add(ask);
    return WindowWritten{k.value(), edges.size() / 64};
  };
  base::Result<IngestCounts> counts = run_edgelist_passes(path, limit, kBulkWindow, sink);
  base::Status flushed = direct.flush();
  if (!counts.ok()) return counts;
  if (!flushed.ok()) return base::error(flushed.error());
  return counts;
}

}  // namespace orvane_engine::ingest
