/*
 * Serves the newest container of each requested id by planning where it may lie, reading the
 * planned pages, and judging image slot against log container by generation. Batch, buffer and
 * visitor calls share one path: fetch_plan_fill, then fetch_plan_read, then plan_pass, which hands
 * each accepted container to a serve callback. Entries whose bytes carry another id are read
 * again, and entries with an unsound image slot are settled last through the store's slot repairs.
 * A single id first tries a short path over belt pages and falls back to the general one when that
 * path cannot decide. An id that resolves to nothing gets no callback and is not an error.
 */
#include "orvane_engine/src/read/fetch_planner.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_set>

#include "base/src/panic.hpp"
#include "orvane_engine/src/image/arith_file.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/store/store_state.hpp"

namespace orvane_engine::read {

namespace {

using io::IoError;
using io::IoResult;
using io::IoStatus;
using io::PageMap;

constexpr uint64_t kPage = 4096;
// Clears the low 12 bits and keeps the rest, so an offset into the vector region keeps its bit 62
// and matches the page keys of the plan. Offset 4160 splits into page 4096 and position 64.
constexpr uint64_t kPageMask = ~(kPage - 1);
constexpr uint64_t kLastSlot = kPage - kContainerBytes;

std::atomic<PlanReadaheadHook> g_readahead{nullptr};
std::atomic<const char*> g_read_fault{nullptr};

uint64_t now_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// The page of a planned offset from its map, reusing the previous lookup
// when the page is the same.
class PageCursor {
 public:
  explicit PageCursor(const PageMap& map) : map_(map) {}
  // The container at `offset`; a page missing from the map panics when
  // `required`, else answers nullptr.
  const uint8_t* container(uint64_t offset, bool required) {
    const uint64_t page = offset & kPageMask;
    // The null test covers the start, where last_page_ is 0 and would match page 0 without any
    // lookup, and makes a page that was missing be looked up again.
    if (page != last_page_ || last_ == nullptr) {
      last_ = map_.page(page);
      last_page_ = page;
      if (last_ == nullptr) {
        if (required) base::panic("fetch planner: a planned page " + std::to_string(page) + " is missing from its page map");
        return nullptr;
      }
    }
    const uint64_t pos = offset & (kPage - 1);
    // A start past kLastSlot would let a container read run over the end of the page.
    if (pos > kLastSlot) base::panic("fetch planner: container position " + std::to_string(pos) + " past 4032");
    return last_ + pos;
  }

 private:
  const PageMap& map_;
  uint64_t last_page_ = 0;
  const uint8_t* last_ = nullptr;
};

struct Pick {
  const uint8_t* c = nullptr;  // nullptr: the entry serves nothing
  bool from_image = false;
  bool damaged = false;        // its image slot is no copy of the id: the log answers for it
};

// The container an entry stands for, by its source, with `slot` the bytes of
// its image slot (nullptr: none read).
Pick pick_with(const PlanEntry& e, const uint8_t* slot, PageCursor& log, bool required) {
  // The entry's source decides which side may answer. An image-only slot of generation 0 counts as
  // no record, and a log-only entry goes straight to its log container without a generation check.
  switch (e.source) {
    case PlanEntry::kImageOnly: {
      if (slot == nullptr || !image_container_servable(slot) || container_generation(slot) == 0) return {};
      return {slot, true};
    }
    case PlanEntry::kLogOnly:
      return {log.container(e.log_offset, required), false};
    default: {
      // The image wins only when strictly newer than the live record. With a live generation of 7,
      // a slot of generation 8 is served from the image, while a slot of generation 7 leaves the
      // answer to the log, or to nothing when the live record is a tombstone.
      if (slot != nullptr && container_generation(slot) > e.generation) {
        if (!image_container_servable(slot)) return {};
        return {slot, true};
      }
      // Reached on a re-read that brought no image page. Without the slot the two generations
      // cannot be compared, so the log container is not offered either.
      if (slot == nullptr && !required) return {};
      if (e.dead != 0) return {};
      return {log.container(e.log_offset, required), false};
    }
  }
}

// The same with the slot read from the image's pages; a slot that fails its
// check decides nothing.
Pick pick(const PlanEntry& e, uint64_t id, PageCursor& image, PageCursor& log, bool required) {
  const uint8_t* slot = e.source == PlanEntry::kLogOnly ? nullptr : image.container(e.image_offset, required);
  // This check comes before the generation is looked at, since the generation of an unsound slot
  // could wrongly beat or lose to the live record.
  if (slot != nullptr && !image::image_slot_sound(slot, id)) return {nullptr, false, true};
  return pick_with(e, slot, log, required);
}

// A container that carries the requested id; an empty one never does (id 0
// would otherwise match a slot nothing was written to).
bool carries(const uint8_t* c, uint64_t id) { return container_id(c) == id && !container_is_empty(c); }

// Within one pass, the first container served from a page notes a disk read and later ones from
// the same page note sightings. Three ids on one page give one read and two sightings.
void tier_note(io::TierStats& tier, std::unordered_set<uint64_t>& seen, uint64_t page) {
  if (seen.insert(page).second) {
    tier.note_disk_read(page);
  } else {
    tier.note_sighting(page);
  }
}

// One plan's gather and stale re-read; `serve(position, container)`.
template <class Serve>
IoStatus plan_pass(store::ShardEngine& engine, std::span<const uint64_t> ids, const FetchPlan& plan, const PagePair& pair,
                   uint64_t depth, bool resident_only, Serve&& serve, bool readahead = true) {
  const uint64_t t0 = now_ns();
  if (plan.entries.empty()) {
    runtime::counter_bump(runtime::op_extra[runtime::OpExtra::kPlanPassNs], now_ns() - t0);
    return {};
  }
  const bool tier_on = engine.tier.recording();
  // Image and log pages are numbered in separate files, so the same page number may occur in both;
  // one shared set would take them for a single page.
  std::unordered_set<uint64_t> image_seen, log_seen;
  PageCursor image(pair.image), log(pair.log);
  std::vector<const PlanEntry*> stale, damaged;
  uint64_t image_served = 0;
  const size_t n = plan.entries.size();
  for (size_t i = 0; i < n; ++i) {
    // Prefetches the container eight entries ahead, for image-only entries, whose source alone
    // tells which page is needed. The lookup goes to the map directly and leaves the cursor's
    // remembered page alone.
    if (i + 8 < n && plan.entries[i + 8].source == PlanEntry::kImageOnly) {
      const PlanEntry& ahead = plan.entries[i + 8];
      if (const uint8_t* p = pair.image.page(ahead.image_offset & kPageMask)) {
        __builtin_prefetch(p + (ahead.image_offset & (kPage - 1)));
      }
    }
    const PlanEntry& e = plan.entries[i];
    if (e.position >= ids.size()) base::panic("fetch planner: position " + std::to_string(e.position) + " of " +
                                              std::to_string(ids.size()) + " ids");
    // Every planned page has to be in the pair on this pass; a missing one panics instead of
    // passing for an absent id.
    const Pick p = pick(e, ids[e.position], image, log, true);
    if (p.damaged) {
      damaged.push_back(&e);
      continue;
    }
    // A tombstone, an unservable slot or an image-only slot of generation 0 ends here: serve is
    // not called and the caller's slot for this position stays untouched.
    if (p.c == nullptr) continue;
    // The page may have changed after the plan was made, so a container with another id, or an
    // empty one, is set aside for a second read rather than served.
    if (!carries(p.c, ids[e.position])) {
      runtime::counter_bump(runtime::integrity_extra[runtime::IntegrityExtra::kStaleContainers], 1);
      stale.push_back(&e);
      continue;
    }
    if (tier_on) {
      tier_note(engine.tier, p.from_image ? image_seen : log_seen,
                (p.from_image ? e.image_offset : e.log_offset) & kPageMask);
    }
    image_served += p.from_image ? 1 : 0;
    serve(e.position, p.c);
  }

  if (!stale.empty()) {
    // Containers accepted in the loop above have been served by now, so a caller that gets this
    // refusal may hold partly filled output and has to ask for the whole request again.
    if (resident_only) return IoError::msg(kWouldReadDevice, IoError::Kind::kWouldBlock);
    std::vector<uint64_t> image_pages, log_pages;
    for (const PlanEntry* e : stale) {
      if (e->source != PlanEntry::kLogOnly) image_pages.push_back(e->image_offset & kPageMask);
      // The log page of a tombstone is left out, because pick_with returns before it would touch
      // the log for a dead entry that has an image slot.
      if (e->source != PlanEntry::kImageOnly && e->dead == 0) log_pages.push_back(e->log_offset & kPageMask);
    }
    // Several stale ids can share a page; sorting and removing repeats turns 8192, 4096, 8192 into
    // 4096, 8192.
    for (auto* v : {&image_pages, &log_pages}) {
      std::sort(v->begin(), v->end());
      v->erase(std::unique(v->begin(), v->end()), v->end());
    }
    const io::ShardPages shard = engine.pages();
    belt::Belt& belt = shard.belt();
    // The belt's copies are dropped before the device read, so later readers do not keep finding
    // the pages that just proved stale.
    if (!image_pages.empty()) belt.invalidate(plan_image_belt_key(engine, plan), belt::kKindImage, image_pages);
    if (!log_pages.empty()) belt.invalidate(engine.belt_file_key, belt::kKindLog, log_pages);
    PagePair fresh;
    if (!image_pages.empty() && plan.data_files) {
      auto read = read_planned_pages(engine, *plan.data_files, image_pages, depth, {});
      if (!read.ok()) return read.error();
      fresh.image = std::move(read).value();
    }
    if (!log_pages.empty()) {
      auto read = io::read_pages_batch(shard, engine.log_fd, io::kClassOwnFile, log_pages, depth, {}, false);
      if (!read.ok()) return read.error();
      fresh.log = std::move(read).value();
    }
    PageCursor fresh_image(fresh.image), fresh_log(fresh.log);
    for (const PlanEntry* e : stale) {
      const uint64_t id = ids[e->position];
      // Pages may be absent this time, for example vector pages of a set without that region, so
      // the lookup is not required and a missing page yields nothing instead of a panic.
      const Pick p = pick(*e, id, fresh_image, fresh_log, false);
      if (p.damaged) {
        damaged.push_back(e);
        continue;
      }
      if (p.c != nullptr && carries(p.c, id)) {
        serve(e->position, p.c);
        continue;
      }
      if (p.c == nullptr) continue;
      // The fresh copy carries the wrong id too, so this is no longer a page that changed after
      // planning. The id is reported and left unserved, and the pass still goes on and succeeds.
      const std::string line = "[read] " + engine.path + ": id " + std::to_string(id) +
                               " resolves to a container holding id " + std::to_string(container_id(p.c)) +
                               " on the DEVICE as well (kind " + std::to_string(e->source) + ", arith off " +
                               std::to_string(e->image_offset) + ", log off " + std::to_string(e->log_offset) +
                               "): NOT served\n";
      std::fputs(line.c_str(), stderr);
    }
  }
  // Handled after the stale entries because the re-read can add to this list.
  if (!damaged.empty()) {
    if (resident_only) return IoError::msg(kWouldReadDevice, IoError::Kind::kWouldBlock);
    if (!plan.data_files) base::panic("fetch planner: an image slot read without the image's files");
    std::vector<uint64_t> want;
    want.reserve(damaged.size());
    for (const PlanEntry* e : damaged) want.push_back(ids[e->position]);
    // The answers are matched to the damaged entries by index, so `want` has to keep their order.
    // The epoch names the data files the plan was judged against.
    auto sound = engine.store->slot_repairs.answer(engine, plan.data_files->epoch, want);
    if (!sound.ok()) return sound.error();
    for (size_t i = 0; i < damaged.size(); ++i) {
      // The repaired slot goes through the same generation rule as a slot read from a page, so a
      // newer live record still wins over it. The log container comes from the pair read at the
      // start.
      const Pick p = pick_with(*damaged[i], sound.value()[i].data(), log, false);
      if (p.c != nullptr && carries(p.c, want[i])) serve(damaged[i]->position, p.c);
    }
  }
  runtime::counter_bump(runtime::op_extra[runtime::OpExtra::kPlanPassNs], now_ns() - t0);
  // Runs after every container has been served, while the page maps are still alive. An empty plan
  // or an error returns earlier and does not reach the hook.
  if (const PlanReadaheadHook hook = readahead ? g_readahead.load(std::memory_order_acquire) : nullptr) {
    hook(engine, ids, plan, pair, depth, image_served);
  }
  return {};
}

// One plan read and pass over one shard's ids.
template <class Serve>
IoStatus single_plan(store::ShardEngine& engine, std::span<const uint64_t> ids, uint64_t depth, Serve&& serve) {
  auto plan = fetch_plan_fill(engine, ids);
  if (!plan.ok()) return plan.error();
  const PlanRef ref{&engine, &plan.value()};
  const uint64_t t0 = now_ns();
  auto pairs = fetch_plan_read(std::span(&ref, 1), depth, false, false);
  if (!pairs.ok()) return pairs.error();
  runtime::counter_bump(runtime::op_extra[runtime::OpExtra::kPlanReadNs], now_ns() - t0);
  if (pairs.value().empty()) base::panic("one plan in, one pair of page maps out");
  return plan_pass(engine, ids, plan.value(), pairs.value().back(), depth, false, serve);
}

void copy_slot(uint8_t* out, uint64_t out_len, uint64_t slot, const uint8_t* c) {
  // The division guards the multiplication against wrapping: with 64-byte containers, slot 2^58
  // would make (slot + 1) * 64 come out as 64 and pass the second test. For 256 output bytes, slot
  // 3 ends exactly at 256 and is accepted, while slot 4 fails the second test.
  if (slot > out_len / kContainerBytes || (slot + 1) * kContainerBytes > out_len) {
    base::panic("fetch planner: output slot " + std::to_string(slot) + " past " + std::to_string(out_len) + " bytes");
  }
  std::memcpy(out + slot * kContainerBytes, c, kContainerBytes);
}

}  // namespace

bool image_container_servable(const uint8_t* c) { return container_is_record_head(c); }

// The release store pairs with the acquire load in plan_pass, so a pass that sees the hook also
// sees what was written before it was set. A null hook turns the call off.
void set_plan_readahead_hook(PlanReadaheadHook hook) noexcept { g_readahead.store(hook, std::memory_order_release); }

// Stores the pointer, not the text, so the string must stay valid while it is set. While it is
// non-null, fetch_plan_pages_batch plans its requests and then returns this text as its error
// instead of reading; null restores normal reads.
void set_plan_read_fault(const char* text) noexcept { g_read_fault.store(text, std::memory_order_release); }

IoStatus fetch_plan_pages_batch(std::span<store::ShardEngine* const> shards, std::span<const PlanRequest> requests,
                                uint8_t* out, uint64_t out_len, bool resident_only, std::vector<HeldLogPages>* held) {
  std::vector<FetchPlan> plans;
  plans.reserve(requests.size());
  std::vector<PlanRef> refs;
  refs.reserve(requests.size());
  for (const PlanRequest& r : requests) {
    if (r.shard >= shards.size()) {
      base::panic("fetch planner: shard " + std::to_string(r.shard) + " of " + std::to_string(shards.size()));
    }
    // A resident-only attempt that falls back is asked again with the device:
    // only that one records, so each asked id is noted once.
    if (!resident_only) shards[r.shard]->access_log.note(r.ids);
  }
  // All plans are made before any page is read, so a failed lookup returns with the output
  // untouched.
  for (const PlanRequest& r : requests) {
    auto plan = fetch_plan_fill(*shards[r.shard], r.ids);
    if (!plan.ok()) return plan.error();
    plans.push_back(std::move(plan).value());
  }
  // The refs point into `plans`, which must not grow or move from here until the passes are done.
  for (size_t j = 0; j < requests.size(); ++j) refs.push_back({shards[requests[j].shard], &plans[j]});
  if (const char* fault = g_read_fault.load(std::memory_order_acquire)) return IoError::msg(fault);
  const uint64_t t0 = now_ns();
  auto pairs = fetch_plan_read(refs, 256, true, resident_only);
  if (!pairs.ok()) return pairs.error();
  runtime::counter_bump(runtime::op_extra[runtime::OpExtra::kPlanReadNs], now_ns() - t0);
  const size_t m = std::min(pairs.value().size(), requests.size());
  for (size_t j = 0; j < m; ++j) {
    const PlanRequest& r = requests[j];
    // An entry's position indexes the request's ids, and r.positions turns it into an output slot.
    // With positions {5, 0}, the request's first id lands in slot 5 and its second in slot 0. An
    // error in a later request leaves the output of earlier ones written.
    IoStatus pass = plan_pass(*shards[r.shard], r.ids, plans[j], pairs.value()[j], 256, resident_only,
                              [&](uint64_t position, const uint8_t* c) {
                                if (position >= r.positions.size()) {
                                  base::panic("fetch planner: position index " + std::to_string(position) + " of " +
                                              std::to_string(r.positions.size()));
                                }
                                copy_slot(out, out_len, r.positions[position], c);
                              },
                              held == nullptr);
    if (!pass.ok()) return pass;
  }
  // The log maps are moved out after all passes have finished, since each pass reads containers
  // straight from them. The read-ahead hook is off when the caller takes the pages.
  if (held != nullptr) {
    for (size_t j = 0; j < m; ++j) {
      if (!pairs.value()[j].log.empty()) held->push_back({shards[requests[j].shard], std::move(pairs.value()[j].log)});
    }
  }
  return {};
}

// The id at index i goes to container slot i of `out`. Slots of ids that resolve to nothing are
// not written, so the caller must prepare them beforehand to tell them apart.
IoStatus fetch_plan_pages_into(store::ShardEngine& engine, std::span<const uint64_t> ids, uint8_t* out, uint64_t out_len) {
  return single_plan(engine, ids, 256,
                     [&](uint64_t position, const uint8_t* c) { copy_slot(out, out_len, position, c); });
}

// The pointer given to `visit` is valid during that call only. Calls may come out of position
// order, because re-read and repaired entries are visited after the others.
IoStatus fetch_plan_pages_visit(store::ShardEngine& engine, std::span<const uint64_t> ids, ContainerVisit visit,
                                void* context) {
  return single_plan(engine, ids, 256, [&](uint64_t position, const uint8_t* c) { visit(context, position, c); });
}

namespace {

// The plan of one id served from two belt pages at most, without building
// the general plan; none when anything but the plain case arises (a page
// not resident, a dense gate, the plane, tier statistics, a stale copy),
// which the general path then handles.
struct Lean {
  // False sends the id to the general path. True with an empty `found` is a final answer: the id
  // has no container to serve.
  bool decided = false;
  std::optional<Container> found;
};

Lean lean_one(store::ShardEngine& engine, uint64_t id, const std::optional<store::LiveIdValue>& lr) {
  store::ShardStore& store = *engine.store;
  if (engine.holds_grid_runs || engine.tier.recording()) return {};
  belt::Belt& belt = engine.pages().belt();
  if (!belt.armed()) return {};
  // Every step below reads shared state without a lock or a reference
  // count that all readers would write: the live map (the caller's lookup)
  // and the data files under hazard announcements, the belt's pages copied
  // under their stripe.
  struct ImageFacts {
    bool plane_gated = false;
    std::optional<store::ImageSlot> slot;
  };
  // The callback copies out the few facts needed, so nothing of the data files is used after peek
  // returns.
  const ImageFacts image = engine.data_files.peek([&](const io::DataFiles* files) {
    ImageFacts f;
    if (files == nullptr) return f;
    if (files->plane && files->plane->gate.present() && store.plane_gate_on.load(std::memory_order_acquire)) {
      f.plane_gated = true;
      return f;
    }
    store::ImageHandle h;
    h.dense_slots = files->slot_count;
    h.vector_slots = files->second_slot_count;
    h.has_vector = files->second != nullptr;
    f.slot = store::image_slot_offset(std::max<uint64_t>(engine.n_shards, 1), engine.shard_index, h, id);
    return f;
  });
  // Must come before the entry is made: a gated image leaves the slot empty, which together with
  // no live record would be taken for an absent id.
  if (image.plane_gated) return {};
  const LeanEntry le = lean_plan_entry(id, engine.n_shards, lr, image.slot);
  if (le.state == LeanEntry::kGeneral) return {};
  if (le.state == LeanEntry::kNone) return {true, std::nullopt};
  const PlanEntry& e = le.entry;
  // The two containers the entry may stand for, copied out of their belt
  // pages.
  Container image_c, log_c;
  // Copies one container out of a resident belt page; false means it could not be copied, and the
  // caller then falls back to the general path.
  const auto copy = [&](uint8_t kind, uint64_t offset, Container& into) {
    const uint64_t pos = offset & (kPage - 1);
    if (pos > kLastSlot) base::panic("fetch planner: container position " + std::to_string(pos) + " past 4032");
    return belt.copy_at(engine.belt_file_key, kind, offset & kPageMask, pos, into.data(), kContainerBytes);
  };
  if (e.source != PlanEntry::kLogOnly && !copy(belt::kKindImage, e.image_offset, image_c)) return {};
  if (lean_needs_log(e) && !copy(belt::kKindLog, e.log_offset, log_c)) return {};
  const LeanPick p = lean_pick(e, id, image_c.data(), log_c.data());
  if (p.state == LeanPick::kGeneral) return {};
  if (p.state == LeanPick::kNone) return {true, std::nullopt};
  // The chosen pointer refers to one of the two local copies, so the bytes are copied again into
  // the returned value.
  const uint8_t* c = p.c;
  Container out;
  std::memcpy(out.data(), c, kContainerBytes);
  return {true, out};
}

}  // namespace

LeanEntry lean_plan_entry(uint64_t id, uint64_t n_shards, const std::optional<store::LiveIdValue>& live,
                          const std::optional<store::ImageSlot>& slot) {
  // Without a slot, an id whose quotient by the shard count reaches 0xFFFFFFFF is left to the
  // general path. With 4 shards that starts at id 17179869180; id 17179869179 gives 4294967294 and
  // is still decided here.
  if (!slot && id / std::max<uint64_t>(n_shards, 1) >= 0xFFFFFFFFull) return {};
  if (live) {
    const bool dead = (live->flags & store::kLiveDead) != 0;
    // A tombstone without an image slot is final. With a slot it still becomes an entry, because
    // the image may hold a newer generation than the tombstone.
    if (!slot && dead) return {LeanEntry::kNone, {}};
    return {LeanEntry::kEntry,
            slot ? PlanEntry{0, slot->offset, live->offset, static_cast<uint8_t>(dead), PlanEntry::kBoth,
                             live->generation}
                 : PlanEntry{0, 0, live->offset, 0, PlanEntry::kLogOnly, live->generation}};
  }
  if (!slot) return {LeanEntry::kNone, {}};
  return {LeanEntry::kEntry, PlanEntry{0, slot->offset, 0, 0, PlanEntry::kImageOnly, 0}};
}

// Applies the generation rule of pick_with to copied containers, but hands an unsound slot or a
// container with another id to the general path, which can re-read or repair. For a log-only entry
// `image_c` is not looked at and may be unfilled.
LeanPick lean_pick(const PlanEntry& e, uint64_t id, const uint8_t* image_c, const uint8_t* log_c) {
  if (e.source != PlanEntry::kLogOnly && !image::image_slot_sound(image_c, id)) return {};
  const uint8_t* c = nullptr;
  switch (e.source) {
    case PlanEntry::kImageOnly:
      if (image_container_servable(image_c) && container_generation(image_c) != 0) c = image_c;
      break;
    case PlanEntry::kLogOnly:
      c = log_c;
      break;
    default:
      if (container_generation(image_c) > e.generation) {
        if (image_container_servable(image_c)) {
          c = image_c;
        } else if (e.dead == 0) {
          // A newer image slot that is no record: the general path
          // weighs it.
          return {};
        }
      } else if (e.dead == 0) {
        c = log_c;
      }
      break;
  }
  // Reached for a tombstone the image does not supersede with a servable record, or an image-only
  // slot that holds none; both mean the id is absent.
  if (c == nullptr) return {LeanPick::kNone, nullptr};
  if (!carries(c, id)) return {};
  return {LeanPick::kServed, c};
}

IoResult<std::optional<Container>> fetch_plan_one(store::ShardEngine& engine, uint64_t id,
                                                   const std::optional<store::LiveIdValue>& live) {
  // `live` is used by the short path alone. When that does not decide, the general path plans the
  // id afresh, and an empty result with no error means nothing was served.
  if (Lean lean = lean_one(engine, id, live); lean.decided) return lean.found;
  std::optional<Container> found;
  IoStatus s = single_plan(engine, std::span(&id, 1), 64, [&](uint64_t, const uint8_t* c) {
    Container k;
    std::memcpy(k.data(), c, kContainerBytes);
    found = k;
  });
  if (!s.ok()) return s.error();
  return found;
}

}  // namespace orvane_engine::read
