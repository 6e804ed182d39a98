// The fetch planner of image-backed shards: fetch plans turned into
// verified 64-byte containers.
//
// One algorithm serves every caller. The plans' pages are read in one device
// pass (fetch_plan_read); each entry's container is picked by the plan's
// rules (image slot, log container, or the newer of the two) and served only
// when it carries the requested id. Entries whose resident copy turned out
// stale have their pages dropped from the belt, read again from the device
// and are served from the fresh copy, or reported with one "[read] ... NOT
// served" line and left out.
//
// Forms: the batch form (many shards' requests, one output area, an
// optional belt-only mode), the whole-call form behind fetch_execute (one
// shard, 64 bytes per id) and the single-id form behind the single fetch.
//
// Thread-safety: runs on the caller's thread; shares only the belt and the
// counters. Output slots of unserved ids are left as the caller filled them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvane_engine/src/store/container.hpp"
#include "orvane_engine/src/io/ring.hpp"
#include "orvane_engine/src/read/fetch_exec.hpp"
#include "orvane_engine/src/read/fetch_plan.hpp"

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::read {

// The ids of one shard in a batch and their slots in the caller's output.
struct PlanRequest {
  std::vector<uint64_t> ids;
  uint64_t shard = 0;               // index into the batch's shard list
  std::vector<uint32_t> positions;  // one per id: its 64-byte slot in the output
};

// The log pages one shard's plan pass read, still counted: what the pass
// served from its log is in them, so a caller that reads on from a served
// container (the run behind an object head) needs no second lookup.
struct HeldLogPages {
  store::ShardEngine* engine = nullptr;
  io::PageMap log;
};

// Serves every request into `out` (64 bytes per position). The first
// failing plan fill, read or stale re-read is the answer; containers served
// before it stay. With `resident_only` nothing is read from the device:
// "would_read_device" instead. With `held`, once every pass has served, each
// pass's log pages are handed over (a stale container's re-read page is not
// among them: the caller checks what it reads against what was served), and
// the plan read-ahead is not run: a caller that reads on from the served
// heads itself (object runs) has no graph records for it to follow.
io::IoStatus fetch_plan_pages_batch(std::span<store::ShardEngine* const> shards, std::span<const PlanRequest> requests,
                                    uint8_t* out, uint64_t out_len, bool resident_only,
                                    std::vector<HeldLogPages>* held = nullptr);

// The container of ids[i] into bytes [64 i, 64 i + 64) of `out` (out_len must
// cover every id).
io::IoStatus fetch_plan_pages_into(store::ShardEngine& engine, std::span<const uint64_t> ids, uint8_t* out,
                                   uint64_t out_len);

// fetch_plan_pages_into with each served container handed to `visit` where
// it lies in the plan's pages instead of copied to an output slot: the same
// plan, read, stale re-read and read-ahead; an unserved id is not visited.
io::IoStatus fetch_plan_pages_visit(store::ShardEngine& engine, std::span<const uint64_t> ids, ContainerVisit visit,
                                    void* context);

// The container of one id, none when the plan serves nothing for it.
// `live` is the id's live map entry as the caller just looked it up, after
// catching the live index up.
io::IoResult<std::optional<Container>> fetch_plan_one(store::ShardEngine& engine, uint64_t id,
                                                      const std::optional<store::LiveIdValue>& live);

// One id's plan entry as the plan would make it from the id's live map
// entry and image slot, for a reader that serves plain cases from belt pages
// without building a plan: kGeneral when only the plan can decide (the plane
// may hold the id), kNone when the id has no container to serve.
struct LeanEntry {
  enum State : uint8_t { kGeneral, kNone, kEntry };
  State state = kGeneral;
  PlanEntry entry;
};
LeanEntry lean_plan_entry(uint64_t id, uint64_t n_shards, const std::optional<store::LiveIdValue>& live,
                          const std::optional<store::ImageSlot>& slot);
// Whether a lean entry needs its log container beside its image slot.
inline bool lean_needs_log(const PlanEntry& e) {
  return e.source == PlanEntry::kLogOnly || (e.source == PlanEntry::kBoth && e.dead == 0);
}
// The container a lean entry serves, given copies of its image slot (every
// entry but kLogOnly) and of its log container (when lean_needs_log), by
// the plan's rules: kGeneral when only the plan can decide (an unsound or
// newer non-record slot, a container holding another id), kNone when the
// entry serves nothing.
struct LeanPick {
  enum State : uint8_t { kGeneral, kNone, kServed };
  State state = kGeneral;
  const uint8_t* c = nullptr;
};
LeanPick lean_pick(const PlanEntry& e, uint64_t id, const uint8_t* image_c, const uint8_t* log_c);

// Whether an image slot's container may be served as a record.
bool image_container_servable(const uint8_t* c);

// Read-ahead after a plan pass, installed by the fetch read-ahead
// (fetch_readahead.hpp) when the first engine is built: it is handed
// the plan, its pages, the requested ids and how many containers the pass
// served from the image, and never fails the fetch.
using PlanReadaheadHook = void (*)(store::ShardEngine& engine, std::span<const uint64_t> ids, const FetchPlan& plan,
                                   const PagePair& pages, uint64_t depth, uint64_t image_served);
void set_plan_readahead_hook(PlanReadaheadHook hook) noexcept;

// A fault for tests: while set, every plan read of the batch form answers
// this error text instead of reading.
void set_plan_read_fault(const char* text) noexcept;

}  // namespace orvane_engine::read
