// The striped bulk ingest: the single-shard ingest's passes, with presence
// asked over every shard and each window's runs split by the key of every
// container (an edge's source, a node's id) over the shards, landed as one
// crossing so that a window's slices land together or not at all.
#include <future>
#include <memory>
#include <vector>

#include "orvane_engine/src/ingest/edgelist/edgelist_bulk.hpp"
#include "orvane_engine/src/ingest/edgelist/edgelist_passes.hpp"
#include "orvane_engine/src/ingest/edgelist/endpoint_presence.hpp"
#include "orvane_engine/src/ingest/edgelist/laid_ids.hpp"
#include "orvane_engine/src/ingest/edgelist/lay_runs.hpp"
#include "orvane_engine/src/lifecycle/close.hpp"
#include "orvane_engine/src/store/engine_services.hpp"
#include "orvane_engine/src/walks/row_partition.hpp"
#include "orvane_engine/src/write/append.hpp"
#include "orvane_engine/src/write/append_multi.hpp"

namespace orvane_engine::ingest {
namespace {

// Every shard of the list takes writes, or the refusal of the first that
// does not. A window's split can leave a shard without a slice; the crossing
// is still the list's, so a closed shard anywhere refuses it before any
// slice lands.
base::Status all_open_for_write(std::span<store::ShardEngine* const> engines) {
  for (store::ShardEngine* e : engines) {
    if (!write::AppendEntry::enter(*e)) return base::error(write::closed_for_write_text(*e));
  }
  return base::ok_status();
}

}  // namespace

base::Result<IngestCounts> ingest_edgelist_bulk_striped(std::span<store::ShardEngine* const> engines,
                                                        const std::string& path, std::optional<uint64_t> limit) {
  if (engines.empty()) return base::error("shard_ingest_edgelist_bulk_striped: no shards provided");
  if (base::Status open = all_open_for_write(engines); !open.ok()) return base::error(open.error());
  // Each shard's refresh waits for the end of the ingest, as the single-shard
  // ingest's does.
  std::vector<std::unique_ptr<store::RefreshHold>> holds;
  for (store::ShardEngine* e : engines) holds.push_back(std::make_unique<store::RefreshHold>(*e));
  LaidIds held;
  std::vector<uint64_t> ask;
  PassSink sink = [engines, &held, &ask](std::span<const uint8_t> edges,
                                         std::span<const uint64_t> ids) -> base::Result<WindowWritten> {
    held.unknown(ids, ask);
    base::Result<std::vector<AbsentId>> absent = collect_absent_endpoints_striped(engines, ask);
    if (!absent.ok()) return base::error(absent.take_error());
    std::vector<uint8_t> runs;
    base::Result<uint64_t> k = lay_runs(edges, absent.value(), runs);
    if (!k.ok()) return base::error(k.take_error());
    if (!runs.empty()) {
      if (base::Status open = all_open_for_write(engines); !open.ok()) return base::error(open.error());
      const std::vector<std::vector<uint8_t>> split = walks::striped_row_split(runs.data(), runs.size(), engines.size());
      std::vector<write::AppendSlice> slices;
      for (size_t i = 0; i < split.size(); ++i) {
        if (!split[i].empty()) slices.push_back({engines[i], split[i].data(), split[i].size()});
      }
      write::AppendMultiResult landed = write::append_multi(slices, nullptr);
      if (!landed.ok()) return base::error(landed.error().display());
    }
    // Every id asked is held now: found, or laid by this window.
    held.add(ask);
    return WindowWritten{k.value(), edges.size() / 64};
  };
  base::Result<IngestCounts> counts = run_edgelist_passes(path, limit, kStripedWindow, sink);
  // Each shard's held refresh on a thread of its own, as their refreshers
  // would run them: they share no file. A panic in one reaches the caller.
  std::vector<std::future<void>> refreshed;
  for (size_t i = 0; i < engines.size(); ++i) {
    refreshed.push_back(std::async(std::launch::async, [&holds, engines, i] { let_go_and_refresh(*holds[i], *engines[i]); }));
  }
  for (std::future<void>& f : refreshed) f.get();
  return counts;
}

}  // namespace orvane_engine::ingest
