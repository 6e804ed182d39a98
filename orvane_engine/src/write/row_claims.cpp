/*
 * Turns a batch of ids into short-lived slot claims, engine by engine, and gives those claims
 * back. For each engine, aia_prepare sorts the distinct ids by slot, claims the slots through
 * claim_groups, and only then has judge_presence ask the store about ids and parents. A verdict
 * from either step undoes the claims of the whole call, including those won on earlier engines.
 * The claim word of a slot is the shared state: it moves by compare-and-swap from free or expired
 * to a token, and on release through busy back to free.
 */
#include "orvane_engine/src/write/row_claims.hpp"

#include <sched.h>

#include <algorithm>
#include <chrono>

#include "orvane_engine/src/read/locate.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/runtime/settings.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/store/store_state.hpp"
#include "orvane_engine/src/write/append_validate.hpp"
#include "orvane_engine/src/store/write_ring.hpp"

namespace orvane_engine::write {

namespace {

using runtime::AiaExtra;

// The wait budget belongs to one slot group and starts afresh for the next, so a call over many
// contended slots can wait longer than this in total.
constexpr auto kSlotDeadline = std::chrono::milliseconds(2);

void bump(AiaExtra at, uint64_t n = 1) {
  if (n != 0) runtime::counter_bump(runtime::aia_extra[at], n);
}

struct SlotPair {
  uint32_t slot;
  uint64_t id;
};

// The verdict of one engine's claims: none, or its kind, ids and reason.
struct Verdict {
  std::string text;
  AiaExtra counter;
};

// Claims the slot groups of `pairs` (sorted by slot, then id) with `token`;
// the slots won go to `won`. A conflict or a slot that stays busy answers
// its verdict.
std::optional<Verdict> claim_groups(store::ClaimSlot* slots, std::span<const SlotPair> pairs, uint64_t token, bool update,
                                    std::vector<uint32_t>& won) {
  const uint64_t lease = runtime::aia_lease_s();
  // A slot has one claim word, so ids that share a slot must be claimed together; taken singly,
  // the second would meet this call's own token and be refused. Pairs (5,10), (5,99), (8,3) form
  // the groups [0,2) and [2,3).
  for (size_t g = 0; g < pairs.size();) {
    size_t end = g;
    while (end < pairs.size() && pairs[end].slot == pairs[g].slot) ++end;
    const uint32_t s = pairs[g].slot;
    // Only the lowest id of the group is recorded as the slot's key. The key decides which refusal
    // a rival gets; the claim word does the fencing.
    const uint64_t first = pairs[g].id;
    store::ClaimSlot& slot = slots[s];
    const auto deadline = std::chrono::steady_clock::now() + kSlotDeadline;
    for (;;) {
      uint64_t w = slot.claim.load(std::memory_order_acquire);
      bool wait = false;
      if (w == store::kClaimFree) {
        // A failed swap means another thread changed the word first, so the loop reads it again
        // and judges the new state.
        if (slot.claim.compare_exchange_strong(w, token, std::memory_order_acq_rel)) {
          slot.key.store(first, std::memory_order_release);
          won.push_back(s);
          break;
        }
        continue;
      }
      if (w == store::kClaimBusy) {
        wait = true;
      } else if (!claim_token_live(w, claim_clock_s(), lease)) {
        // The swap expects the exact expired word, so of several threads that saw the lease run
        // out only one takes the slot.
        if (slot.claim.compare_exchange_strong(w, token, std::memory_order_acq_rel)) {
          slot.key.store(first, std::memory_order_release);
          bump(AiaExtra::kTakenOver);
          won.push_back(s);
          break;
        }
        continue;
      } else {
        // A live claim whose key is in this group is a conflict at once, while one with a
        // different key merely shares the slot and may clear before the deadline.
        const uint64_t key = slot.key.load(std::memory_order_acquire);
        const bool ours = std::any_of(pairs.begin() + static_cast<ptrdiff_t>(g),
                                      pairs.begin() + static_cast<ptrdiff_t>(end),
                                      [key](const SlotPair& p) { return p.id == key; });
        if (ours) {
          const uint64_t one[] = {key};
          return Verdict{join_ids_text(update ? "row_write_conflict" : "row_insert_conflict", one,
                                       "a concurrent writer holds this key"),
                         AiaExtra::kConflicts};
        }
        wait = true;
      }
      if (wait) {
        if (std::chrono::steady_clock::now() >= deadline) {
          const uint64_t one[] = {first};
          return Verdict{join_ids_text("row_claim_busy", one, "the claim table slot stayed busy; retry"),
                         AiaExtra::kClaimBusy};
        }
        sched_yield();
      }
    }
    g = end;
  }
  return std::nullopt;
}

// Judges the presence of the engine's ids (insert mode) and parents.
std::optional<Verdict> judge_presence(store::ShardEngine& engine, std::span<const uint64_t> ids,
                                      std::span<const uint64_t> parents, bool update) {
  // Own ids come first and parents after them, so index `own` splits the statuses. In update mode
  // `own` is 0, which leaves the live and deleted checks nothing to look at.
  std::vector<uint64_t> probe;
  if (!update) probe.assign(ids.begin(), ids.end());
  const size_t own = probe.size();
  probe.insert(probe.end(), parents.begin(), parents.end());
  if (probe.empty()) return std::nullopt;
  const read::LocateAnswer answer = read::locate_ids(engine, probe);
  const std::span<const uint8_t> st(answer.statuses);
  auto pick = [&](size_t from, size_t to, std::initializer_list<uint8_t> wanted) {
    std::vector<uint64_t> out;
    for (size_t i = from; i < to && i < st.size(); ++i) {
      if (std::find(wanted.begin(), wanted.end(), st[i]) != wanted.end()) out.push_back(probe[i]);
    }
    return out;
  };
  // Unreadable ids are judged first, parents included, because the checks below would otherwise
  // pass over them in silence.
  if (std::vector<uint64_t> cnr = pick(0, probe.size(), {read::kCouldNotRead}); !cnr.empty()) {
    return Verdict{join_ids_text("row_could_not_judge", cnr,
                                 "the store could not read these ids, so their presence cannot be judged"),
                   AiaExtra::kCouldNotJudge};
  }
  if (std::vector<uint64_t> live = pick(0, own, {read::kLive}); !live.empty()) {
    return Verdict{join_ids_text("row_exists", live, "already live at a generation no tombstone covers"),
                   AiaExtra::kRowExists};
  }
  if (std::vector<uint64_t> dead = pick(0, own, {read::kDeleted}); !dead.empty()) {
    return Verdict{join_ids_text("row_reinsert_after_delete", dead,
                                 "deleted; a re-insert would land below its tombstone and still read deleted"),
                   AiaExtra::kReinsertAfterDelete};
  }
  if (std::vector<uint64_t> gone = pick(own, probe.size(), {read::kAbsent, read::kDeleted}); !gone.empty()) {
    return Verdict{join_ids_text("parent_missing", gone, "a required parent is absent or deleted"),
                   AiaExtra::kParentMissing};
  }
  return std::nullopt;
}

}  // namespace

uint32_t claim_slot_of(uint64_t id) {
  uint64_t z = id;
  z ^= z >> 33;
  z *= 0xFF51AFD7ED558CCDull;
  z ^= z >> 33;
  z *= 0xC4CEB9FE1A85EC53ull;
  z ^= z >> 33;
  return static_cast<uint32_t>(z % store::kClaimSlots);
}

uint64_t claim_clock_s() { return store::process_clock_ns() / 1'000'000'000ull; }

// Subtracting under the mask keeps the age right when the seconds wrap: a token stamped 16,777,210
// seen at 16,777,220 (4 after the wrap) has age 10, live under a lease of 30.
bool claim_token_live(uint64_t token, uint64_t now_s, uint64_t lease_s) {
  return ((now_s - (token & store::kClaimSecondsMask)) & store::kClaimSecondsMask) <= lease_s;
}

void claim_release(store::ClaimTable& table, uint32_t slot, uint64_t token) {
  store::ClaimSlot* slots = table.slots();
  if (slot >= store::kClaimSlots) return;
  uint64_t expected = token;
  // Busy keeps claimers out while the key is cleared. Were the slot freed first, the store of 0
  // could wipe the key of a new holder.
  if (slots[slot].claim.compare_exchange_strong(expected, store::kClaimBusy, std::memory_order_acq_rel)) {
    slots[slot].key.store(0, std::memory_order_release);
    slots[slot].claim.store(store::kClaimFree, std::memory_order_release);
  }
}

store::ClaimTable& engine_claims(store::ShardEngine& engine) { return engine.store->claims; }

bool claim_still_held(store::ShardEngine& engine, const RowClaim& claim) {
  if (claim.slot >= store::kClaimSlots) return false;
  return engine_claims(engine).slots()[claim.slot].claim.load(std::memory_order_acquire) == claim.token;
}

base::Result<std::vector<std::vector<RowClaim>>> aia_prepare(std::span<store::ShardEngine* const> engines,
                                                             std::span<const std::vector<uint64_t>> ids,
                                                             std::span<const std::vector<uint64_t>> parents,
                                                             bool update) {
  struct Taken {
    store::ClaimTable* table;
    uint64_t token;
    std::vector<uint32_t> slots;
  };
  std::vector<Taken> taken;
  std::vector<std::vector<RowClaim>> answer;
  auto give_back = [&taken] {
    for (Taken& t : taken) {
      for (uint32_t s : t.slots) claim_release(*t.table, s, t.token);
    }
  };
  for (size_t i = 0; i < engines.size(); ++i) {
    store::ShardEngine& engine = *engines[i];
    std::vector<uint64_t> distinct = ids[i];
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    store::ClaimTable& table = engine_claims(engine);
    store::ClaimSlot* slots = table.slots();
    std::vector<SlotPair> pairs;
    pairs.reserve(distinct.size());
    for (uint64_t id : distinct) pairs.push_back({claim_slot_of(id), id});
    std::sort(pairs.begin(), pairs.end(),
              [](const SlotPair& a, const SlotPair& b) { return a.slot != b.slot ? a.slot < b.slot : a.id < b.id; });
    const uint64_t token = table.next_token(claim_clock_s());
    // Recorded before claiming, since claim_groups adds slots as it wins them; a refusal halfway
    // through still leaves give_back the slots already won.
    taken.push_back({&table, token, {}});
    std::optional<Verdict> verdict = claim_groups(slots, pairs, token, update, taken.back().slots);
    if (!verdict) {
      bump(AiaExtra::kIdsClaimed, distinct.size());
      // Presence is judged while the claims are held, so another prepare cannot claim the same ids
      // between the judgement and the answer.
      verdict = judge_presence(engine, distinct, parents[i], update);
    }
    if (verdict) {
      bump(verdict->counter);
      give_back();
      return base::error(std::move(verdict->text));
    }
    std::vector<RowClaim> claims;
    claims.reserve(distinct.size());
    // Ids sharing a slot carry the same slot and token, so releasing the first frees the slot and
    // the swap for the others finds the token gone and changes nothing.
    for (uint64_t id : distinct) claims.push_back({id, claim_slot_of(id), token});
    answer.push_back(std::move(claims));
  }
  return answer;
}

uint64_t aia_release(std::span<store::ShardEngine* const> engines, std::span<const std::vector<RowClaim>> claims) {
  uint64_t given = 0;
  for (size_t i = 0; i < engines.size() && i < claims.size(); ++i) {
    store::ClaimTable& table = engine_claims(*engines[i]);
    for (const RowClaim& c : claims[i]) claim_release(table, c.slot, c.token);
    // Counts the claims passed in, not the slots freed: two ids on one slot add 2, and a claim
    // whose slot was taken over still adds 1.
    given += claims[i].size();
  }
  return given;
}

}  // namespace orvane_engine::write
