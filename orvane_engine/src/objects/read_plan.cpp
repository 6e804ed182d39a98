/*
 * Builds a GetPlan for a batch of ids: a status, a size and a 64-byte head per id, a layout where
 * the head starts a run, and a byte total held under a budget. Heads and states come from the
 * caller's arrays, from belt pages copied in place, or from read::fetch_batch. Whichever way they
 * come, they must be in the plan before plan_judge runs, since it rewrites the statuses from them.
 * A resident-only fetch tries the in-place way first and falls back to the general one, which
 * keeps that restriction.
 */
#include "orvane_engine/src/objects/read_plan.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>

#include "orvane_engine/src/objects/run_format.hpp"
#include "orvane_engine/src/read/fetch_door.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/store/container.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/store/store_state.hpp"

namespace orvane_engine::objects {

// The kind and the message together identify this error, so is_would_read_device must be changed
// along with either of them; another kWouldBlock error with a different message does not match.
io::IoError would_read_device() { return io::IoError::msg("would_read_device", io::IoError::Kind::kWouldBlock); }

bool is_would_read_device(const io::IoError& e) {
  return e.kind == io::IoError::Kind::kWouldBlock && e.message == "would_read_device";
}

namespace {

// Judges the plan's ids by the states and heads it holds (one state and 64
// bytes of head per id).
void plan_judge(GetPlan& plan, size_t n, std::span<const uint32_t> u32s, std::span<const int32_t> i32s,
                uint64_t budget) {
  plan.details.assign(n, 0);
  plan.layouts.assign(n, ObjectLayout{});
  // The two side lists hold no ids: their values are matched to states 2 and 3 purely by order.
  // States 2, 1, 3, 2 take u32s[0], nothing, i32s[0] and u32s[1], so each cursor moves even when
  // its list is too short and the size falls back to 0.
  size_t next_u32 = 0, next_i32 = 0;
  uint64_t held = 0;
  for (size_t i = 0; i < n; ++i) {
    uint8_t& st = plan.statuses[i];
    uint64_t& size = plan.details[i];
    if (st == 2) {
      size = next_u32 < u32s.size() ? u32s[next_u32] : 0;
      ++next_u32;
      continue;
    }
    if (st == 3) {
      // Sign-extended on purpose: -5 is stored as 2^64 - 5 and reads back as -5 through an int64_t
      // cast.
      size = next_i32 < i32s.size() ? static_cast<uint64_t>(static_cast<int64_t>(i32s[next_i32])) : 0;
      ++next_i32;
      continue;
    }
    if (st != 1) continue;
    const uint8_t* h = plan.heads.data() + 64 * i;
    const uint64_t b = load_le64(h + 24);
    if ((h[0] >> 4) != 0x1) {
      st = kPlanNotRecord;
      continue;
    }
    // A run head is exempt from the kInlineMax limit below, which applies to other records only. A
    // broken head leaves the size at 0, while kPlanNotObject and kPlanOverBudget still report it.
    if (h[0] == kKindRunHead && (h[1] == 1 || h[1] == 2)) {
      const ObjectLayout l = object_head_decode({h, 64});
      if (l.fits == kNoRun) {
        st = kPlanBroken;
        continue;
      }
      plan.layouts[i] = l;
    } else if (b > kInlineMax) {
      st = kPlanNotObject;
      size = b;
      continue;
    }
    size = b;
    // The sum saturates because b comes straight from the head: with held at 10, a b of 2^64 - 5
    // would wrap to 5 and slip under a budget of 100.
    const uint64_t total = held > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                                            : held + b;
    // An id that does not fit adds nothing to held, so later smaller ones may still fit. With a
    // budget of 100, sizes 60, 50 and 30 give fits, over budget, fits, and a total of 90.
    if (total > budget) {
      st = kPlanOverBudget;
      continue;
    }
    held = total;
    plan.total += b;
  }
}

// The resident door. Each engine's heads are read from its belt pages in
// place, one counted find a distinct page as the plan read counts them, and
// judged by the plan's own rules; none unless every id is served, so that
// the general plan fetch gives every other answer (and counts nothing twice
// but the finds made before a missing page).
std::optional<GetPlan> resident_door(const ObjectRouting& routing, std::span<const uint64_t> ids, uint64_t budget) {
  const size_t n = ids.size();
  if (n == 0 || n > kResidentIds) return std::nullopt;
  const size_t engines = routing.engines.size();
  const uint64_t modulus = routing.modulus();
  std::vector<uint8_t> engine_of(n);
  uint64_t used = 0;  // one bit an engine, while there are at most 64
  // Keeps the shift into used defined and lets an engine number fit the uint8_t of engine_of.
  if (engines > 64) return std::nullopt;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t r = modulus == 1 ? 0 : std::has_single_bit(modulus) ? ids[i] & (modulus - 1) : ids[i] % modulus;
    if (r >= routing.routes.size() || routing.routes[r] >= engines) return std::nullopt;
    engine_of[i] = static_cast<uint8_t>(routing.routes[r]);
    used |= uint64_t{1} << routing.routes[r];
  }
  std::vector<read::PlanEntry> entries(n);
  // Per id its image slot's and its log container's copies.
  std::vector<uint8_t> image_c(64 * n), log_c(64 * n);
  // The index sits in the offset bits of the page address, so n must not exceed kPage. If kPage
  // were 4096, offset 8256 for id index 3 would give the key 8195: page 8192, index 3.
  std::vector<uint64_t> image_keys, log_keys;  // page | id index, sorted to visit each page once
  image_keys.reserve(n);
  log_keys.reserve(n);
  GetPlan plan;
  plan.door.reserve(static_cast<size_t>(std::popcount(used)));
  uint64_t hits = 0;
  for (size_t x = 0; x < engines; ++x) {
    if ((used >> x & 1) == 0) continue;
    store::ShardEngine& engine = *routing.engines[x];
    store::ShardStore& store = *engine.store;
    store::LiveIndex& live = store.live;
    if (!live.image_backed.load(std::memory_order_acquire) || engine.holds_grid_runs || engine.tier.recording()) {
      return std::nullopt;
    }
    belt::Belt& belt = engine.pages().belt();
    if (!belt.armed()) return std::nullopt;
    // Has to come before the find_live calls below, which look the ids up in this same index.
    if (store::RecentWriteRing* ring = live.ring(); ring != nullptr && ring->unapplied() != 0) live.catch_up();
    const uint64_t shards = std::max<uint64_t>(engine.n_shards, 1);
    // The image's facts under a hazard announcement, once for the engine.
    struct ImageFacts {
      bool present = false;
      bool plane_gated = false;
      store::ImageHandle handle;
    };
    // Only slot counts and flags are copied out, so the files pointer is not used once peek
    // returns.
    const ImageFacts image = engine.data_files.peek([&](const io::DataFiles* files) {
      ImageFacts f;
      if (files == nullptr) return f;
      f.present = true;
      if (files->plane && files->plane->gate.present() && store.plane_gate_on.load(std::memory_order_acquire)) {
        f.plane_gated = true;
        return f;
      }
      f.handle.dense_slots = files->slot_count;
      f.handle.vector_slots = files->second_slot_count;
      f.handle.has_vector = files->second != nullptr;
      return f;
    });
    if (image.plane_gated) return std::nullopt;
    image_keys.clear();
    log_keys.clear();
    for (size_t i = 0; i < n; ++i) {
      if (engine_of[i] != x) continue;
      const uint64_t id = ids[i];
      std::optional<store::ImageSlot> slot;
      if (image.present) slot = store::image_slot_offset(shards, engine.shard_index, image.handle, id);
      const read::LeanEntry le = read::lean_plan_entry(id, engine.n_shards, live.find_live(id), slot);
      if (le.state != read::LeanEntry::kEntry) return std::nullopt;
      const read::PlanEntry& e = entries[i] = le.entry;
      if (e.source != read::PlanEntry::kLogOnly) {
        // The 64 bytes must lie within one page, as the copy below reads from a single page. In a
        // 4096-byte page the last usable start is 4032.
        if ((e.image_offset & (kPage - 1)) > kPage - 64) return std::nullopt;
        image_keys.push_back((e.image_offset & ~(kPage - 1)) | i);
      }
      // An entry may queue both an image page and a log page; lean_pick later chooses between the
      // two copies.
      if (read::lean_needs_log(e)) {
        if ((e.log_offset & (kPage - 1)) > kPage - 64) return std::nullopt;
        log_keys.push_back((e.log_offset & ~(kPage - 1)) | i);
      }
    }
    GetPlan::DoorPages* pages = nullptr;
    for (const bool is_image : {true, false}) {
      std::vector<uint64_t>& keys = is_image ? image_keys : log_keys;
      if (keys.empty()) continue;
      std::sort(keys.begin(), keys.end());
      // Log pages alone are recorded in plan.door, under one entry per engine that needs any;
      // image pages are read without being listed.
      if (!is_image) {
        plan.door.push_back({&engine, {}});
        pages = &plan.door.back();
        pages->pages.reserve(keys.size());
      }
      uint8_t* into = is_image ? image_c.data() : log_c.data();
      // Sorting has put equal pages side by side, so each group costs one find and serves all its
      // ids. Two ids on page 8192 and one on 12288 make two finds and three copies.
      for (size_t k = 0; k < keys.size();) {
        const uint64_t page = keys[k] & ~(kPage - 1);
        size_t end = k + 1;
        while (end < keys.size() && (keys[end] & ~(kPage - 1)) == page) ++end;
        const bool found = belt.read_in_place(
            engine.belt_file_key, is_image ? belt::kKindImage : belt::kKindLog, page, belt::Belt::Find::kCounted,
            [&](const uint8_t* bytes) {
              for (size_t q = k; q < end; ++q) {
                const size_t i = keys[q] & (kPage - 1);
                const uint64_t offset = is_image ? entries[i].image_offset : entries[i].log_offset;
                std::memcpy(into + 64 * i, bytes + (offset & (kPage - 1)), 64);
              }
            });
        if (!found) return std::nullopt;
        ++hits;
        if (!is_image) pages->pages.push_back(page);
        k = end;
      }
    }
  }
  plan.statuses.assign(n, kPlanRead);
  plan.heads.resize(64 * n);
  for (size_t i = 0; i < n; ++i) {
    const read::LeanPick p = read::lean_pick(entries[i], ids[i], image_c.data() + 64 * i, log_c.data() + 64 * i);
    if (p.state != read::LeanPick::kServed) return std::nullopt;
    std::memcpy(plan.heads.data() + 64 * i, p.c, 64);
  }
  // As the plan fetch counts a served batch.
  runtime::counter_bump(runtime::op_extra[runtime::OpExtra::kFetchBatchIds], n);
  // Bumped only after every id was picked, so a batch handed to the general fetch leaves these
  // counters alone.
  runtime::counter_bump(runtime::op_extra[runtime::OpExtra::kFetchWaves], 1);
  runtime::counter_bump(runtime::page_extra[runtime::PageExtra::kBeltBatchHits], hits);
  plan_judge(plan, n, {}, {}, budget);
  return plan;
}

}  // namespace

// Short inputs are padded with zeros and extra ones are cut. An id without a state gets 0, which
// the judging passes over with size 0; one with state 1 but no head becomes kPlanNotRecord, as a
// zero first byte fails the type check.
GetPlan objects_plan_of(std::span<const uint64_t> ids, std::span<const uint8_t> heads,
                        std::span<const uint8_t> states, std::span<const uint32_t> u32s,
                        std::span<const int32_t> i32s, uint64_t budget) {
  GetPlan plan;
  const size_t n = ids.size();
  plan.statuses.assign(states.begin(), states.begin() + std::min(n, states.size()));
  plan.statuses.resize(n, 0);
  plan.heads.assign(heads.begin(), heads.begin() + std::min(n * 64, heads.size()));
  plan.heads.resize(n * 64, 0);
  plan_judge(plan, n, u32s, i32s, budget);
  return plan;
}

io::IoResult<GetPlan> objects_plan_fetch(const ObjectRouting& routing, std::span<const uint64_t> ids,
                                         uint64_t budget, bool resident_only) {
  if (resident_only && ids.size() > kResidentIds) return would_read_device();
  if (resident_only) {
    // An empty result here is no error: it means at least one id could not be served in place, or
    // the batch was empty, and the general fetch starts over from the ids.
    if (std::optional<GetPlan> plan = resident_door(routing, ids, budget)) return std::move(*plan);
  }
  return objects_plan_fetch_general(routing, ids, budget, resident_only);
}

io::IoResult<GetPlan> objects_plan_fetch_general(const ObjectRouting& routing, std::span<const uint64_t> ids,
                                                 uint64_t budget, bool resident_only) {
  if (resident_only && ids.size() > kResidentIds) return would_read_device();
  std::vector<uint8_t> heads(ids.size() * 64, 0);
  std::vector<uint8_t> states(ids.size(), 0);
  // Any route past the engines means "elsewhere" here; the door knows one
  // such word.
  std::vector<uint32_t> routes(routing.routes.begin(), routing.routes.end());
  for (uint32_t& r : routes) {
    if (r >= routing.engines.size()) r = read::kNoRoute;
  }
  const read::FetchRouting fr{routing.engines, routing.modulus(), routes};
  std::vector<read::HeldLogPages> held;
  auto door = read::fetch_batch(fr, ids, heads.data(), heads.size(), std::span<uint8_t>(states), resident_only,
                                resident_only ? &held : nullptr);
  if (!door.ok()) return door.error();
  // The door's heads and states become the plan's: judged where they are.
  GetPlan plan;
  // fetch_batch has written through these buffers, so they are moved only after it returned
  // without error, and before plan_judge, which reads them from the plan.
  plan.statuses = std::move(states);
  plan.heads = std::move(heads);
  plan_judge(plan, ids.size(), door.value().tomb_gens, door.value().cnr_codes, budget);
  // Filled only for a resident-only fetch; otherwise the door was given no place for held pages
  // and this stays empty.
  plan.held = std::move(held);
  return plan;
}

}  // namespace orvane_engine::objects
