// The read room: the fetches by id (this door, the planner, the arms, the
// single fetch and the readahead) and locate and presence. It calls only
// the store; every room above it and the NIF layer may call it.
//
// The fetch batch door: the 64-byte containers of many ids spread over a
// set of shards, and for every id it cannot serve, why not.
//
// Every id is routed to a local shard (id mod modulus through the route
// table). Shards with an adopted image are served on the caller's thread by
// the fetch planner; the others are handed to their fetch arms first and
// waited for after. The ids left unserved are then asked of the presence
// answer (owned_presence over locate_ids), which also serves the per-id
// status mode. An id whose route names no local shard is refused, never
// answered absent.
//
// Thread-safety: any thread; the presence tasks run on the worker pool and
// are joined before the call answers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvane_engine/src/io/ring.hpp"
#include "orvane_engine/src/read/fetch_planner.hpp"

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::read {

// The none mark of a route table: this node does not own that global shard.
inline constexpr uint32_t kNoRoute = 0xFFFFFFFFu;
// The code the door gives an id that presence calls live but that two
// fetches did not serve.
inline constexpr int32_t kPresentUnserved = -2;
// Ids the by-id pass judges together.
inline constexpr uint64_t kDoorBlock = 4096;

struct FetchRouting {
  std::span<store::ShardEngine* const> shards;
  uint64_t modulus = 1;
  std::span<const uint32_t> routes;  // per global shard: index into `shards`, or kNoRoute
};

// Fills `out` (64 bytes per id, zeroed by the caller) with every id it can
// serve. A failing arm wave aborts the call (a panic with the wave's text)
// once every reply of the batch is in.
// With `held` (resident-only calls: at most the ids' pages stay counted),
// the log pages of the shards served on the caller's thread are handed over
// (fetch_plan_pages_batch). With `filled`, it is set when one arm served
// the whole batch and found every slot filled (false when not judged).
io::IoStatus fetch_batch_over_shards(const FetchRouting& routing, std::span<const uint64_t> ids, uint8_t* out,
                                     uint64_t out_len, bool resident_only,
                                     std::vector<HeldLogPages>* held = nullptr, bool* filled = nullptr);

struct DoorAnswer {
  std::vector<uint32_t> tomb_gens;  // per id answered 2, in id order
  std::vector<int32_t> cnr_codes;   // per id answered 3, in id order
};

// The door. With `status` (one byte per id) every id gets its state
// (0 absent, 1 served, 2 deleted, 3 could not read); without it a batch with
// an unreadable id fails with "could_not_read: (id, code) [(id, code), ...]".
// `held` as for fetch_batch_over_shards, from the batch's first pass only.
io::IoResult<DoorAnswer> fetch_batch(const FetchRouting& routing, std::span<const uint64_t> ids, uint8_t* out,
                                     uint64_t out_len, std::optional<std::span<uint8_t>> status, bool resident_only,
                                     std::vector<HeldLogPages>* held = nullptr);

// The presence of every id over the routing (or its explicit routes) into
// `states`.
io::IoResult<DoorAnswer> owned_presence(const FetchRouting& routing, std::optional<std::span<const uint32_t>> routes,
                                        std::span<const uint64_t> ids, std::span<uint8_t> states);

struct ByIdStatus {
  std::vector<uint8_t> states;
  DoorAnswer lists;
};
io::IoResult<ByIdStatus> by_id_status(const FetchRouting& routing, std::span<const uint64_t> ids);

}  // namespace orvane_engine::read
