// Row claims: the short-lived PREPARE claims that fence concurrent writers of
// one id. A prepare judges ids against a store and claims each of them in the
// engine's claim table; the guarded multi-slice append then writes a guarded
// id only while its claim still holds its slot, and a release (or the
// guarded append itself) frees the claims.
//
// The table has 16,384 slots of {key, claim word}; ids share slots by the
// MurmurHash3 finaliser of the id. A claim word is 0 (free), all-ones (a
// release is clearing the slot) or the token of the claim holding it. A token
// is (sequence << 24) | (seconds mod 2^24); a held slot is live while its
// token's seconds lie within the lease (KORVEL_AIA_LEASE_S) of now, and a
// prepare may take over a slot whose lease ran out.
//
// Thread-safety: the table has no lock. Every change of a claim word is a
// compare-and-swap, and the key is written only by the thread whose swap
// won. A prepare waits on a contended slot for at most 2 ms, yielding.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/src/result.hpp"
#include "orvane_engine/src/store/claim_table.hpp"

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::write {

// A claim as handed to the caller: {id, slot, token}.
struct RowClaim {
  uint64_t id = 0;
  uint32_t slot = 0;
  uint64_t token = 0;
  bool operator==(const RowClaim&) const = default;
};

// The slot of an id: the MurmurHash3 64-bit finaliser, mod 16,384.
uint32_t claim_slot_of(uint64_t id);

// Whole seconds of the process clock: the claim clock.
uint64_t claim_clock_s();

// A held token is live while (now - token) mod 2^24 <= lease.
bool claim_token_live(uint64_t token, uint64_t now_s, uint64_t lease_s);

// The release step of one claim: swaps the slot's word from the token to
// busy, clears the key, frees the slot. A slot holding another token is left
// alone; a slot past the table is ignored.
void claim_release(store::ClaimTable& table, uint32_t slot, uint64_t token);

// The claim table of an engine.
store::ClaimTable& engine_claims(store::ShardEngine& engine);

// Whether `claim` still holds its slot in the engine's table.
bool claim_still_held(store::ShardEngine& engine, const RowClaim& claim);

// shards_aia_prepare/4's body: one id list and one parent list per engine;
// update selects write mode (ids need not be absent). The claims of every
// engine in ascending id order, or the verdict text after every claim of the
// call has been given back. The three lists must have one entry per engine.
base::Result<std::vector<std::vector<RowClaim>>> aia_prepare(std::span<store::ShardEngine* const> engines,
                                                             std::span<const std::vector<uint64_t>> ids,
                                                             std::span<const std::vector<uint64_t>> parents,
                                                             bool update);

// shards_aia_release/2's body: releases every claim; answers the number given.
uint64_t aia_release(std::span<store::ShardEngine* const> engines, std::span<const std::vector<RowClaim>> claims);

}  // namespace orvane_engine::write
