/*
 * Serves batches of 64-byte containers by id and tells why an id could not be served. fetch_batch
 * first runs fetch_batch_over_shards, which groups the batch positions by local shard and has each
 * shard's containers written to their own slots of the caller's buffer. A slot that is still all
 * zeros afterwards counts as unserved, so the buffer must come in zeroed. Those ids are put to
 * owned_presence block by block; one it calls live is fetched once more alone and, if still
 * unserved, judged again through by_id_status. The functions keep no state of their own between
 * calls.
 */
#include "orvane_engine/src/read/fetch_door.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <numeric>

#include "base/src/panic.hpp"
#include "orvane_engine/src/store/container.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/read/fetch_arms.hpp"
#include "orvane_engine/src/read/fetch_planner.hpp"
#include "orvane_engine/src/read/locate.hpp"
#include "orvane_engine/src/store/store_state.hpp"
#include "orvane_engine/src/runtime/worker_pool.hpp"

namespace orvane_engine::read {

namespace {

using io::IoError;
using io::IoResult;
using io::IoStatus;

// Steady clock, so the differences added to the time counters cannot go negative when the wall
// clock is set back.
uint64_t now_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

bool zero_slot(const uint8_t* out, uint64_t pos) { return container_is_empty(out + pos * kContainerBytes); }

IoError invalid(std::string text) { return IoError::msg(std::move(text), IoError::Kind::kInvalidInput); }
IoError other(std::string text) { return IoError::msg(std::move(text), IoError::Kind::kOther); }

struct PendingArm {
  std::shared_ptr<FetchResponse> response;
};

}  // namespace

// Ids whose route is missing are skipped and their slots stay zero, so an ok status does not mean
// that every id was served; fetch_batch finds the gaps by scanning the slots. Shards write to
// disjoint slots, which lets the arms and this thread fill one buffer at the same time.
IoStatus fetch_batch_over_shards(const FetchRouting& routing, std::span<const uint64_t> ids, uint8_t* out,
                                 uint64_t out_len, bool resident_only, std::vector<HeldLogPages>* held,
                                 bool* filled) {
  // Cleared ahead of the early returns, so the caller reads false on every path that does not
  // judge the batch.
  if (filled != nullptr) *filled = false;
  if (routing.modulus == 0 || routing.shards.empty() || ids.empty()) return {};
  // Dividing the buffer length avoids an overflow that multiplying the id count could cause. 130
  // bytes hold 2 whole slots, so 3 ids panic; a longer buffer than needed is accepted.
  if (out_len / kContainerBytes < ids.size()) {
    base::panic("fetch door: " + std::to_string(out_len) + " output bytes for " + std::to_string(ids.size()) + " ids");
  }
  // A resident-only call adds its ids after its read has succeeded, so an attempt that is refused
  // here counts nothing.
  if (!resident_only) runtime::counter_bump(runtime::op_extra[runtime::OpExtra::kFetchBatchIds], ids.size());
  const uint64_t t0 = now_ns();
  const size_t shard_count = routing.shards.size();
  std::vector<std::vector<uint32_t>> positions(shard_count);
  // An even share plus some slack: 100 ids over 4 shards reserve 33 places each. A skewed batch
  // just grows its vector.
  for (auto& p : positions) p.reserve(ids.size() / shard_count + 8);
  const auto route_all = [&](auto route_of) {
    for (size_t i = 0; i < ids.size(); ++i) {
      const uint64_t r = route_of(ids[i]);
      if (r >= routing.routes.size() || routing.routes[r] == kNoRoute) continue;
      const uint32_t s = routing.routes[r];
      // A route past the shard list means the table and the list disagree, so it panics, unlike
      // the missing route above, which is passed over.
      if (s >= shard_count) {
        base::panic("fetch door: route " + std::to_string(r) + " names shard " + std::to_string(s) + " of " +
                    std::to_string(shard_count));
      }
      // Positions go in ascending, so each shard keeps its ids in batch order; hand_to_arm relies
      // on this.
      positions[s].push_back(static_cast<uint32_t>(i));
    }
  };
  // A division an id costs about as much as the rest of the routing: one
  // global shard, or a power of two of them, route without one.
  const uint64_t modulus = routing.modulus;
  if (modulus == 1) {
    // Every id takes route 0: the positions of its shard are the batch's.
    if (!routing.routes.empty() && routing.routes[0] != kNoRoute && routing.routes[0] < shard_count) {
      std::vector<uint32_t>& all = positions[routing.routes[0]];
      all.resize(ids.size());
      std::iota(all.begin(), all.end(), uint32_t{0});
    } else {
      // A missing or out-of-range route 0 takes the general loop, so it is skipped or panics just
      // as under any other modulus.
      route_all([](uint64_t) { return uint64_t{0}; });
    }
  } else if (std::has_single_bit(modulus)) {
    // For a power of two the mask gives the remainder: modulus 8 has mask 7, and id 29 gives 5,
    // the same as 29 % 8.
    route_all([mask = modulus - 1](uint64_t id) { return id & mask; });
  } else {
    route_all([modulus](uint64_t id) { return id % modulus; });
  }
  std::vector<PlanRequest> direct;
  std::vector<size_t> arm_list;
  for (size_t s = 0; s < shard_count; ++s) {
    if (positions[s].empty()) continue;
    if (routing.shards[s]->store->live.image_backed.load(std::memory_order_acquire)) {
      PlanRequest req;
      req.shard = s;
      req.ids.reserve(positions[s].size());
      // Ids and positions stay paired by index: entry k of one belongs to entry k of the other.
      for (const uint32_t p : positions[s]) req.ids.push_back(ids[p]);
      req.positions = positions[s];
      direct.push_back(std::move(req));
    } else {
      arm_list.push_back(s);
    }
  }

  if (resident_only) {
    // Refused before anything is fetched: one shard that needs an arm is enough to turn the whole
    // resident-only batch away.
    if (!arm_list.empty()) return IoError::msg(kWouldReadDevice, IoError::Kind::kWouldBlock);
    const uint64_t t1 = now_ns();
    IoStatus read = fetch_plan_pages_batch(routing.shards, direct, out, out_len, true, held);
    if (!read.ok()) return read;
    runtime::counter_bump(runtime::op_extra[runtime::OpExtra::kFetchBatchIds], ids.size());
    runtime::counter_bump(runtime::op_extra[runtime::OpExtra::kFetchRouteNs], t1 - t0);
    runtime::counter_bump(runtime::op_extra[runtime::OpExtra::kFetchWaves], 1);
    runtime::counter_bump(runtime::op_extra[runtime::OpExtra::kFetchWaveNs], now_ns() - t1);
    return {};
  }

  std::vector<PendingArm> pending;
  // A shard that owns the whole batch gets its ids in batch order; this
  // thread notes them in the shard's access log while the arm fetches.
  store::ShardEngine* whole_batch = nullptr;
  // When the shard owns every id, its ascending positions are 0 to n-1, so the batch's ids are
  // copied straight over. The same flag tells the arm not to note the ids and to judge whether all
  // slots were filled. The fallback after a failed plan passes may_note false because this
  // thread's note has already been passed by then, so noting is left to the arm. The size is
  // compared before `pos` is moved away.
  const auto hand_to_arm = [&](size_t s, std::vector<uint32_t> pos, bool may_note) {
    std::vector<uint64_t> shard_ids;
    const bool whole = may_note && pos.size() == ids.size();
    if (whole) {
      shard_ids.assign(ids.begin(), ids.end());
      whole_batch = routing.shards[s];
    } else {
      shard_ids.reserve(pos.size());
      for (const uint32_t p : pos) shard_ids.push_back(ids[p]);
    }
    pending.push_back(
        {fetch_arm_submit(*routing.shards[s], s, std::move(shard_ids), std::move(pos), out, whole, whole)});
  };
  // Arms are started before the planner runs on this thread, so both kinds of shard are served
  // side by side.
  for (const size_t s : arm_list) hand_to_arm(s, std::move(positions[s]), true);
  runtime::counter_bump(runtime::op_extra[runtime::OpExtra::kFetchRouteNs], now_ns() - t0);
  if (whole_batch != nullptr) whole_batch->access_log.note(ids);
  if (!direct.empty()) {
    const uint64_t t1 = now_ns();
    IoStatus read = fetch_plan_pages_batch(routing.shards, direct, out, out_len, false);
    if (read.ok()) {
      runtime::counter_bump(runtime::op_extra[runtime::OpExtra::kFetchWaves], 1);
      runtime::counter_bump(runtime::op_extra[runtime::OpExtra::kFetchWaveNs], now_ns() - t1);
    } else {
      // The arms serve these shards instead; their waves read id by id when
      // the plan cannot be read.
      for (PlanRequest& r : direct) hand_to_arm(r.shard, std::move(r.positions), false);
    }
  }
  const uint64_t t2 = now_ns();
  std::optional<std::string> failure;
  // Every response is waited for, even after a failure: an arm may write to `out` until its
  // response completes, and the caller may release the buffer once this call ends. The first
  // failure in submission order is the one reported.
  for (PendingArm& p : pending) {
    std::optional<std::string> text = p.response->wait();
    if (text && !failure) failure = std::move(text);
  }
  runtime::counter_bump(runtime::op_extra[runtime::OpExtra::kFetchWaitNs], now_ns() - t2);
  if (failure) base::panic(*failure);
  // Judged for a batch that a single arm served whole; a batch split over shards leaves false, and
  // the caller scans the slots itself.
  if (filled != nullptr && whole_batch != nullptr && pending.size() == 1) *filled = pending[0].response->filled();
  return {};
}

// Works in blocks: groups a block's ids by shard, locates each group, then scatters the statuses
// back to the ids' batch positions. An error can come after earlier blocks have been written to
// `states`, so the caller must not use it then.
IoResult<DoorAnswer> owned_presence(const FetchRouting& routing, std::optional<std::span<const uint32_t>> routes,
                                    std::span<const uint64_t> ids, std::span<uint8_t> states) {
  if (states.size() != ids.size()) {
    return invalid("owned_presence: " + std::to_string(states.size()) + " state bytes for " +
                   std::to_string(ids.size()) + " ids");
  }
  if (routes && routes->size() != ids.size()) {
    return invalid("owned_presence: " + std::to_string(routes->size()) + " shard routes for " +
                   std::to_string(ids.size()) + " ids");
  }
  // Explicit routes replace the modulus, so a modulus of 0 matters just when there are none; the
  // remainder below would divide by zero.
  if (!routes && routing.modulus == 0) return invalid("owned_presence: n_shards = 0 and no shard routes");
  const size_t shard_count = routing.shards.size();
  // One shard's part of the current block. `positions` count from the start of the block and pair
  // with `ids` by index; `answer` is empty until the shard has been located.
  struct Bucket {
    std::vector<uint32_t> positions;
    std::vector<uint64_t> ids;
    std::optional<LocateAnswer> answer;
  };
  std::vector<Bucket> buckets(shard_count);
  std::vector<std::pair<uint64_t, uint32_t>> gens;
  std::vector<std::pair<uint64_t, int32_t>> codes;
  for (size_t b = 0; b < ids.size(); b += kDoorBlock) {
    const size_t len = std::min<size_t>(kDoorBlock, ids.size() - b);
    // Clearing keeps the vectors' capacity for the next block and drops the old answer, so no
    // status can carry over.
    for (Bucket& k : buckets) {
      k.positions.clear();
      k.ids.clear();
      k.answer.reset();
    }
    for (size_t i = 0; i < len; ++i) {
      const uint64_t id = ids[b + i];
      const uint64_t r = routes ? (*routes)[b + i] : id % routing.modulus;
      if (r >= routing.routes.size() || routing.routes[r] == kNoRoute || routing.routes[r] >= shard_count) {
        return invalid("owned_presence: id " + std::to_string(id) + " routes to global shard " + std::to_string(r) +
                       ", which this node does not own (PlacementSplit): refused, never answered absent");
      }
      Bucket& k = buckets[routing.routes[r]];
      k.positions.push_back(static_cast<uint32_t>(i));
      k.ids.push_back(id);
    }
    std::vector<size_t> busy;
    for (size_t s = 0; s < shard_count; ++s) {
      if (!buckets[s].ids.empty()) busy.push_back(s);
    }
    // Each task writes to its own bucket alone, so the parallel run needs no lock.
    const auto locate_bucket = [&](size_t s) { buckets[s].answer = locate_ids(*routing.shards[s], buckets[s].ids); };
    // A single busy shard is located on this thread, which spares starting the pool and a
    // hand-over.
    if (busy.size() == 1) {
      locate_bucket(busy[0]);
    } else if (!busy.empty()) {
      runtime::worker_pool_start();
      runtime::Tasks tasks;
      for (const size_t s : busy) tasks.emplace_back([&locate_bucket, s] { locate_bucket(s); });
      // The tasks hold references to locals of this call, so they must all have ended before the
      // buckets are read or go out of scope.
      runtime::run_scoped(std::move(tasks));
    }
    for (const size_t s : busy) {
      const Bucket& k = buckets[s];
      const LocateAnswer& a = *k.answer;
      // The generations and codes are compact lists with one entry per matching status, so each
      // needs its own cursor. Statuses deleted, live, deleted with generations 7, 9 give 7 to the
      // first id and 9 to the third.
      size_t g = 0, c = 0;
      for (size_t j = 0; j < k.positions.size(); ++j) {
        const uint64_t pos = b + k.positions[j];
        const uint8_t st = a.statuses[j];
        states[pos] = st;
        if (st == kDeleted) {
          if (g >= a.tomb_gens.size()) base::panic("owned_presence: a deleted id without its generation");
          gens.emplace_back(pos, a.tomb_gens[g++]);
        } else if (st == kCouldNotRead) {
          if (c >= a.cnr_codes.size()) base::panic("owned_presence: an unreadable id without its code");
          codes.emplace_back(pos, static_cast<int32_t>(a.cnr_codes[c++]));
        }
      }
    }
  }
  // Entries were gathered shard by shard. If shard 0 holds positions 0 and 2 and shard 1 holds 1,
  // they arrive as 0, 2, 1; sorting restores batch order, which callers need to match them with
  // `states`.
  std::sort(gens.begin(), gens.end());
  std::sort(codes.begin(), codes.end());
  DoorAnswer out;
  for (const auto& [p, v] : gens) out.tomb_gens.push_back(v);
  for (const auto& [p, v] : codes) out.cnr_codes.push_back(v);
  return out;
}

// Routes by the modulus; one id that this node does not own fails the whole call, with no partial
// states returned.
IoResult<ByIdStatus> by_id_status(const FetchRouting& routing, std::span<const uint64_t> ids) {
  ByIdStatus out;
  out.states.assign(ids.size(), 0);
  auto lists = owned_presence(routing, std::nullopt, ids, out.states);
  if (!lists.ok()) return lists.error();
  out.lists = std::move(lists).value();
  return out;
}

// With `status` an unreadable id is an answer, without it an error for the batch. In both modes
// the served containers are in `out` even when an error comes back, since the first pass fills it
// before the ids are judged.
IoResult<DoorAnswer> fetch_batch(const FetchRouting& routing, std::span<const uint64_t> ids, uint8_t* out,
                                 uint64_t out_len, std::optional<std::span<uint8_t>> status, bool resident_only,
                                 std::vector<HeldLogPages>* held) {
  if (status && status->size() != ids.size()) {
    return invalid("by-id door: " + std::to_string(status->size()) + " state bytes for " + std::to_string(ids.size()) +
                   " ids");
  }
  // An exact match is asked for here, while the inner fetch accepts a larger buffer: 3 ids need
  // 192 bytes.
  if (out_len != ids.size() * kContainerBytes) {
    return invalid("by_id_status: " + std::to_string(out_len) + " row bytes for " + std::to_string(ids.size()) +
                   " ids");
  }
  bool filled = false;
  if (IoStatus s = fetch_batch_over_shards(routing, ids, out, out_len, resident_only, resident_only ? held : nullptr,
                                           resident_only ? nullptr : &filled);
      !s.ok()) {
    return s.error();
  }
  // Every slot served: the pass below would find no id to ask about.
  if (filled) {
    if (status) std::fill(status->begin(), status->end(), uint8_t{kLive});
    return DoorAnswer{};
  }
  // The presence pass and the single refetch below are not limited to resident data, so one gap
  // ends a resident-only call here. Past this loop no slot is zero, and the blocks below just mark
  // ids live.
  if (resident_only) {
    for (size_t i = 0; i < ids.size(); ++i) {
      if (zero_slot(out, i)) return IoError::msg(kWouldReadDevice, IoError::Kind::kWouldBlock);
    }
  }
  DoorAnswer answer;
  std::vector<std::pair<uint64_t, int32_t>> unreadable;
  std::vector<uint64_t> block_ids;
  std::vector<uint32_t> block_pos;
  for (size_t b = 0; b < ids.size(); b += kDoorBlock) {
    const size_t len = std::min<size_t>(kDoorBlock, ids.size() - b);
    block_ids.clear();
    block_pos.clear();
    for (size_t i = b; i < b + len; ++i) {
      if (!zero_slot(out, i)) continue;
      // These positions count from the start of the batch, not of the block, so they index `out`,
      // `ids` and `status` directly.
      block_pos.push_back(static_cast<uint32_t>(i));
      block_ids.push_back(ids[i]);
    }
    std::vector<uint8_t> states(block_ids.size(), 0);
    DoorAnswer block;
    if (!block_ids.empty()) {
      auto got = owned_presence(routing, std::nullopt, block_ids, states);
      if (!got.ok()) return got.error();
      block = std::move(got).value();
    }
    // The whole block is marked served first and the unserved ids are overwritten below; the other
    // order would erase their states.
    if (status) std::fill(status->begin() + b, status->begin() + b + len, uint8_t{kLive});
    // These cursors follow the block's presence lists and move just when the block's own state is
    // deleted or unreadable. Results of a single retry come from its own lists and must leave them
    // alone.
    size_t g = 0, c = 0;
    for (size_t k = 0; k < block_pos.size(); ++k) {
      const uint32_t pos = block_pos[k];
      const uint64_t id = ids[pos];
      uint8_t st = 0;
      uint32_t gen = 0;
      int32_t code = 0;
      switch (states[k]) {
        case kAbsent:
          st = kAbsent;
          break;
        case kLive: {
          // Present but not served: once more on its own.
          (void)fetch_batch_over_shards(routing, std::span(&ids[pos], 1), out + uint64_t{pos} * kContainerBytes,
                                        kContainerBytes, false);
          // The slot decides, not the dropped status of the refetch: bytes that arrived mean the
          // id was served.
          if (!zero_slot(out, pos)) {
            st = kLive;
            break;
          }
          // Presence is asked afresh because the id may have been deleted or become unreadable
          // since the block was judged.
          auto again = by_id_status(routing, std::span(&ids[pos], 1));
          if (!again.ok()) return again.error();
          const ByIdStatus& a = again.value();
          // After this check the default case below can mean nothing but state 3, could not read.
          if (a.states.empty() || a.states[0] > 3) {
            return other("by_id_status: presence answered " +
                         (a.states.empty() ? std::string("none") : std::to_string(a.states[0])) + " for id " +
                         std::to_string(id));
          }
          switch (a.states[0]) {
            case kAbsent:
              st = kAbsent;
              break;
            // Live twice, yet two fetches left the slot zero, so it is reported as unreadable
            // under the door's own code, -2.
            case kLive:
              st = kCouldNotRead;
              code = kPresentUnserved;
              break;
            case kDeleted:
              if (a.lists.tomb_gens.empty()) {
                return other("by_id_status: presence gave no tomb_gens entry for id " + std::to_string(id));
              }
              st = kDeleted;
              gen = a.lists.tomb_gens[0];
              break;
            default:
              if (a.lists.cnr_codes.empty()) {
                return other("by_id_status: presence gave no cnr_codes entry for id " + std::to_string(id));
              }
              st = kCouldNotRead;
              code = a.lists.cnr_codes[0];
              break;
          }
          break;
        }
        case kDeleted:
          if (g >= block.tomb_gens.size()) {
            return other("by_id_status: presence gave no tomb_gens entry for id " + std::to_string(id));
          }
          st = kDeleted;
          gen = block.tomb_gens[g++];
          break;
        case kCouldNotRead:
          if (c >= block.cnr_codes.size()) {
            return other("by_id_status: presence gave no cnr_codes entry for id " + std::to_string(id));
          }
          st = kCouldNotRead;
          code = block.cnr_codes[c++];
          break;
        default:
          return other("by_id_status: presence answered unknown state " + std::to_string(states[k]) + " for id " +
                       std::to_string(id));
      }
      // Blocks and positions both ascend, so the lists come out in batch order: the second deleted
      // byte in `status` belongs to the second generation.
      if (status) {
        (*status)[pos] = st;
        if (st == kDeleted) answer.tomb_gens.push_back(gen);
        if (st == kCouldNotRead) answer.cnr_codes.push_back(code);
      } else if (st == kCouldNotRead) {
        unreadable.emplace_back(id, code);
      }
    }
  }
  // Raised after the last block, so the text names every unreadable id of the batch, for example
  // [(17, -2), (40, -2)].
  if (!status && !unreadable.empty()) {
    std::string list = "[";
    for (size_t k = 0; k < unreadable.size(); ++k) {
      if (k != 0) list += ", ";
      list += "(" + std::to_string(unreadable[k].first) + ", " + std::to_string(unreadable[k].second) + ")";
    }
    list += "]";
    return other("could_not_read: (id, code) " + list);
  }
  return answer;
}

}  // namespace orvane_engine::read
