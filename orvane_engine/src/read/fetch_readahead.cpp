#include "orvane_engine/src/read/fetch_readahead.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <utility>

#include "orvane_engine/src/motor/belt_motor.hpp"
#include "orvane_engine/src/store/container.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/motor/graph_readahead.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/read/fetch_exec.hpp"
#include "orvane_engine/src/read/fetch_plan.hpp"
#include "orvane_engine/src/read/fetch_planner.hpp"
#include "orvane_engine/src/store/store_state.hpp"

namespace orvane_engine::read {

motor::LocatorPtr live_map_locator(store::LiveIdMapRef map, uint64_t n_shards, uint64_t shard_index,
                            uint64_t durable_end) {
  auto loc = std::make_shared<motor::Locator>();
  loc->locate = [map = std::move(map)](uint64_t id) -> std::optional<uint64_t> {
    const store::LiveIdHit v = map != nullptr ? map->find(id) : nullptr;
    if (v == nullptr) return std::nullopt;
    return (v->flags & store::kLiveDead) != 0 ? v->offset | motor::Locator::kSkipBit : v->offset;
  };
  loc->n_shards = n_shards;
  loc->shard_index = shard_index;
  loc->durable_end = durable_end;
  return loc;
}


namespace {

using motor::ReadaheadItem;
using store::ShardEngine;
using cme = runtime::CascadeMotorExtra;
using pse = runtime::PredictStateExtra;

constexpr uint64_t kPage = 4096;
constexpr uint64_t kInPage = kPage - 1;
constexpr uint64_t kNoPage = UINT64_MAX;  // no page offset is odd
// Destination ids one wave or plan hands over at most.
constexpr uint64_t kWindowCap = 64;

// Pages the belt still has room to read ahead; 0 while it is disarmed.
uint64_t credit() {
  belt::Belt& belt = motor::motor_belt();
  return belt.armed() ? belt.readahead().credit.load(std::memory_order_relaxed) : 0;
}

// Destination ids a fetch of `n` ids gathers at most: a quarter of the
// fetch, at least 4, within the credit and the cap.
uint64_t id_window(size_t n) {
  return std::min<uint64_t>({std::max<uint64_t>(n / 4, 4), credit(), kWindowCap});
}

bool image_backed(const store::ShardEngine& engine) {
  return engine.store->live.image_backed.load(std::memory_order_acquire);
}

bool foreign(const store::ShardEngine& engine, uint64_t id) {
  return engine.n_shards >= 2 && id % engine.n_shards != engine.shard_index;
}

void bump(runtime::Counter& c, uint64_t n) {
  if (n != 0) runtime::counter_bump(c, n);
}

ReadaheadItem item_at(uint64_t offset, uint64_t id) {
  return {offset & ~kInPage, id, static_cast<uint32_t>(offset & kInPage)};
}

std::atomic<UnplacedReadaheadHook> unplaced_hook{nullptr};

void hand_unplaced(const std::vector<uint64_t>& ids, uint8_t cls) {
  if (ids.empty()) return;
  if (UnplacedReadaheadHook hook = unplaced_hook.load(std::memory_order_acquire)) hook(ids, cls);
}

// Log locations of `ids` (sorted, distinct) in the shard; the ids without
// one are counted as another shard's or as unknown here, and handed on with
// their class.
std::vector<ReadaheadItem> resolve_targets(store::ShardEngine& engine, const std::vector<uint64_t>& ids, uint8_t cls) {
  std::vector<uint64_t> offsets(ids.size());
  read::resolve_ids_to_offsets(engine, ids, offsets);
  if (!image_backed(engine)) engine.store->live.dead_plane().mask_batch(ids, offsets);
  std::vector<ReadaheadItem> items;
  std::vector<uint64_t> unplaced;
  uint64_t other = 0;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (offsets[i] != store::kNoOffset) {
      items.push_back(item_at(offsets[i], ids[i]));
    } else {
      other += foreign(engine, ids[i]) ? 1 : 0;
      unplaced.push_back(ids[i]);
    }
  }
  bump(runtime::cascade_motor_extra[cme::kOtherShardIds], other);
  bump(runtime::cascade_motor_extra[cme::kUnknownIds], unplaced.size() - other);
  hand_unplaced(unplaced, cls);
  return items;
}

// Hands `items` to the motor of the shard log's device; the pages queued.
// An image-backed shard gives the motor its live id map to follow the chain
// with; elsewhere what the motor finds waits in the shard's backlog.
uint64_t submit(store::ShardEngine& engine, std::vector<ReadaheadItem> items, uint8_t cls, uint32_t depth, uint8_t mode) {
  if (items.empty()) return 0;
  motor::LocatorPtr locator;
  if (image_backed(engine)) {
    locator = live_map_locator(engine.store->live.live_map(), std::max<uint64_t>(engine.n_shards, 1),
                                      engine.shard_index, engine.durable_end.load(std::memory_order_acquire));
  }
  return motor::shard_readahead(engine.pages(), std::move(items), cls, depth, mode, locator,
                                engine.readahead_backlog)
      .queued;
}

void count_answers(const std::array<uint64_t, 3>& answers, uint64_t extra_unread) {
  bump(runtime::predict_state_extra[pse::kRecordsWithTargets], answers[0]);
  bump(runtime::predict_state_extra[pse::kRecordsWithout], answers[1]);
  bump(runtime::predict_state_extra[pse::kRecordsUnread], answers[2] + extra_unread);
}

size_t answer_index(motor::Gathered g) { return static_cast<size_t>(g); }

bool edge_of(const uint8_t* c, uint64_t id) {
  uint64_t src;
  std::memcpy(&src, c + 16, sizeof src);
  return (c[0] & 0xF0) == 0x20 && src == id;
}

// After a fetch wave over the warm table: the served records' destinations,
// one class at a time, at hop 1.
//
// Most records have no edge after their header, so a record is first read
// as its header and the container after it; only a record whose next
// container is one of its edges has its whole page copied. The walk over a
// record stops at the first container that is not one of its edges, so the
// two give the same destinations.
void wave_step(store::ShardEngine& engine, std::span<const uint64_t> ids, std::span<const uint64_t> offsets,
               const io::WarmPageTable& table) {
  const uint64_t limit = ids.empty() ? 0 : id_window(ids.size());
  if (limit == 0) return;
  motor::DestLists lists;
  std::array<uint64_t, 3> answers{};
  alignas(64) std::array<uint8_t, kPage> copy{};
  uint64_t whole = kNoPage;  // the page `copy` holds whole, if any
  for (size_t i = 0; i < ids.size() && lists.total() < limit; ++i) {
    if (offsets[i] == store::kNoOffset) continue;
    // The records ahead are in pages seldom in cache: their lines are asked
    // for before they are read.
    if (i + 8 < ids.size() && offsets[i + 8] != store::kNoOffset) {
      const uint8_t* ahead = io::warm_slot_of(table, offsets[i + 8]) + (offsets[i + 8] & kInPage);
      __builtin_prefetch(ahead);
      __builtin_prefetch(ahead + kContainerBytes);
    }
    const uint64_t page = offsets[i] & ~kInPage;
    const uint64_t pos = offsets[i] & kInPage;
    if (page != whole) {
      whole = kNoPage;
      const uint64_t len = std::min<uint64_t>(2 * kContainerBytes, kPage - pos);
      bool read = io::warm_read(table, page, pos, copy.data() + pos, len);
      if (read && len == 2 * kContainerBytes && edge_of(copy.data() + pos + kContainerBytes, ids[i])) {
        read = io::warm_read(table, page, 0, copy.data(), kPage);
        if (read) whole = page;
      }
      if (!read) {
        ++answers[answer_index(motor::Gathered::kCrossing)];
        continue;
      }
    }
    ++answers[answer_index(motor::gather_node_record(copy.data(), ids[i], pos, limit, lists))];
  }
  count_answers(answers, 0);
  uint64_t queued = 0;
  for (uint8_t cls = 0; cls < motor::kDestClasses; ++cls) {
    std::vector<uint64_t>& dests = lists.by_class[cls];
    if (dests.empty()) continue;
    motor::sort_unique(dests);
    queued += submit(engine, resolve_targets(engine, dests, cls), cls, 1, motor::kModeNormal);
  }
  bump(runtime::predict_extra[runtime::PredictExtra::kProposedPrefetchPages], queued);
}

// Where `ids` (sorted, distinct) lie for read-ahead on an image-backed
// shard: live log records as items (tombstoned ids are dropped), with
// `image_pages` the pages of ids that only the plan's image holds. Answers
// the ids placed nowhere that belong to another shard; every id placed
// nowhere goes to `unplaced` when one is given.
uint64_t place(store::ShardEngine& engine, const read::FetchPlan& plan, const std::vector<uint64_t>& ids,
               std::vector<ReadaheadItem>& items, std::vector<uint64_t>* image_pages, std::vector<uint64_t>* unplaced) {
  const store::LiveIdMapRef map = engine.store->live.live_map();
  uint64_t not_owned = 0;
  for (const uint64_t id : ids) {
    if (const store::LiveIdHit v = map ? map->find(id) : nullptr) {
      if ((v->flags & store::kLiveDead) == 0) items.push_back(item_at(v->offset, id));
      continue;
    }
    if (image_pages != nullptr && plan.image && plan.data_files) {
      if (const std::optional<store::ImageSlot> slot = read::plan_image_slot(engine, *plan.image, id)) {
        image_pages->push_back(slot->offset & ~kInPage);
        continue;
      }
    }
    if (foreign(engine, id)) ++not_owned;
    if (unplaced != nullptr) unplaced->push_back(id);
  }
  return not_owned;
}

// After a plan pass: the destinations of the log records the plan read,
// weak ones apart, at hop 1; image-only destinations are read onto the belt
// by the plan's reader.
void plan_step(store::ShardEngine& engine, std::span<const uint64_t> ids, const read::FetchPlan& plan,
               const read::PagePair& pages, uint64_t depth, uint64_t image_served) {
  std::array<uint64_t, 3> answers{};
  uint64_t not_owned = 0;
  const uint64_t window = plan.entries.empty() ? 0 : id_window(ids.size());
  if (window > 0) {
    motor::DestLists lists;
    for (const read::PlanEntry& e : plan.entries) {
      if (lists.total() >= window) break;
      if (e.source == read::PlanEntry::kImageOnly || e.dead != 0) continue;
      if (e.source == read::PlanEntry::kBoth) {
        const uint8_t* image = pages.image.page(e.image_offset & ~kInPage);
        if (image != nullptr && container_generation(image + (e.image_offset & kInPage)) > e.generation) continue;
      }
      const uint8_t* log = pages.log.page(e.log_offset & ~kInPage);
      if (log == nullptr) continue;
      ++answers[answer_index(
          motor::gather_node_record(log, ids[e.position], e.log_offset & kInPage, window, lists))];
    }
    uint64_t queued = 0;
    std::vector<uint64_t>& weak = lists.by_class[motor::kWeak];
    if (!weak.empty()) {
      motor::sort_unique(weak);
      std::vector<ReadaheadItem> items;
      not_owned += place(engine, plan, weak, items, nullptr, nullptr);
      queued += submit(engine, std::move(items), motor::kWeak, 1, motor::kModeNormal);
    }
    std::vector<uint64_t>& strong = lists.by_class[motor::kPlain];
    const uint8_t cls = strong.empty() ? motor::kStrong : motor::kPlain;
    strong.insert(strong.end(), lists.by_class[motor::kStrong].begin(), lists.by_class[motor::kStrong].end());
    if (!strong.empty()) {
      motor::sort_unique(strong);
      std::vector<ReadaheadItem> items;
      std::vector<uint64_t> image_pages;
      std::vector<uint64_t> unplaced;
      not_owned += place(engine, plan, strong, items, &image_pages, &unplaced);
      hand_unplaced(unplaced, cls);
      if (!image_pages.empty()) {
        motor::sort_unique(image_pages);
        (void)read::read_planned_pages(engine, *plan.data_files, {}, depth, image_pages);
      }
      queued += submit(engine, std::move(items), cls, 1, motor::kModeNormal);
    }
    bump(runtime::predict_extra[runtime::PredictExtra::kProposedPrefetchPages], queued);
  }
  count_answers(answers, image_served);
  bump(runtime::predict_state_extra[pse::kForeignTargets], not_owned);
}

// The hooks: read-ahead is a guess, so nothing in it reaches the fetch.
void on_wave(store::ShardEngine& engine, std::span<const uint64_t> ids, std::span<const uint64_t> offsets,
             const io::WarmPageTable& table) {
  drain_readahead_backlog(engine);
  try {
    wave_step(engine, ids, offsets, table);
  } catch (...) {
  }
}

void on_plan(store::ShardEngine& engine, std::span<const uint64_t> ids, const read::FetchPlan& plan,
             const read::PagePair& pages, uint64_t depth, uint64_t image_served) {
  drain_readahead_backlog(engine);
  try {
    plan_step(engine, ids, plan, pages, depth, image_served);
  } catch (...) {
  }
}

bool same_hop(const motor::FollowOnRecord& a, const motor::FollowOnRecord& b) {
  return a.depth == b.depth && a.cls == b.cls && a.mode == b.mode;
}

}  // namespace

void drain_readahead_backlog(store::ShardEngine& engine) noexcept {
  try {
    if (runtime::cascade_motor_extra[cme::kBacklogEntries].load(std::memory_order_relaxed) == 0) return;
    const uint64_t allowance = credit();
    if (allowance == 0 || engine.readahead_backlog == nullptr) return;
    const std::vector<motor::FollowOnRecord> taken = engine.readahead_backlog->take(allowance);
    for (size_t i = 0; i < taken.size();) {
      std::vector<uint64_t> dests;
      size_t j = i;
      for (; j < taken.size() && same_hop(taken[j], taken[i]); ++j) dests.push_back(taken[j].id);
      motor::sort_unique(dests);
      (void)submit(engine, resolve_targets(engine, dests, taken[i].cls), taken[i].cls, taken[i].depth, taken[i].mode);
      i = j;
    }
  } catch (...) {
  }
}

UnplacedReadaheadHook set_unplaced_readahead_hook(UnplacedReadaheadHook hook) noexcept {
  return unplaced_hook.exchange(hook, std::memory_order_acq_rel);
}

void install_fetch_readahead() noexcept {
  read::set_wave_readahead_hook(&on_wave);
  read::set_plan_readahead_hook(&on_plan);
}

void install_fetch_readahead_once() noexcept {
  static const bool installed = (install_fetch_readahead(), true);
  (void)installed;
}

}  // namespace orvane_engine::read
