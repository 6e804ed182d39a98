// The fat-node graph NIFs: open a fat image as a store, traverse it (cold
// counts, reachable sets, one range per thread), read out-edges and
// neighbours (a fat-node store directly, any other shard through its fat
// view), keep a shard's fat view current, walk it, and read IdSet and
// TracePath resources. Each entry decodes, calls one graph operation and
// encodes; the graph room does the rest.
//
// The engine is read out of the box without the closed check: a closed
// store still answers, as its pages stay readable until the drop.
#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "dravik/src/atoms.hpp"
#include "dravik/src/graph_terms.hpp"
#include "dravik/src/resources.hpp"
#include "nif_bind/nif_bind.hpp"
#include "orvane_engine/src/fatnode/fat_open.hpp"
#include "orvane_engine/src/graph/fat_overlay.hpp"
#include "orvane_engine/src/fatnode/fat_trailer.hpp"
#include "orvane_engine/src/fatnode/fat_view.hpp"
#include "orvane_engine/src/graph/open_recoveries.hpp"
#include "orvane_engine/src/graph/out_edges.hpp"
#include "orvane_engine/src/graph/traverse.hpp"
#include "orvane_engine/src/lifecycle/janitor.hpp"

namespace dravik {
namespace {

namespace graph = orvane_engine::graph;
namespace fatnode = orvane_engine::fatnode;
namespace lifecycle = orvane_engine::lifecycle;
using nif::Res;

using Totals = std::tuple<uint64_t, uint64_t, uint64_t>;

// Fixes the order fold, live, edges for the three cold traversals. All three are uint64_t, so the
// compiler would not notice a swap.
Totals totals_of(const graph::ColdTotals& t) { return {t.fold, t.live, t.edges}; }

nif::Result<Res<ShardRes>> shard_open_fatnode(std::string path) {
  auto opened = fatnode::open_fatnode(path);
  if (!opened.ok()) return nif::error(opened.error().text());
  Res<ShardRes> res = nif::make_resource<ShardRes>(std::move(opened.value()));
  // The engine has already moved into the resource, so the janitor must be given the one in the
  // box; opened no longer holds it at this point.
  lifecycle::spawn_core_janitor(res->box.get());
  return res;
}

nif::Result<Totals> shard_traverse_fatnode_cold(Res<ShardRes> s, uint64_t lo, uint64_t hi, uint32_t depth,
                                                uint64_t batch) {
  auto r = graph::traverse_fatnode_cold(s->box.get(), lo, hi, depth, batch);
  if (!r.ok()) return nif::error(r.error().text());
  return totals_of(r.value());
}

nif::Result<Totals> shard_traverse_fatnode_cold_seeds(Res<ShardRes> s, nif::Bytes seeds, uint32_t depth,
                                                      uint64_t batch) {
  // Decoded into a local vector that outlives the traversal call below, which reads the seeds from
  // it.
  const std::vector<uint64_t> ids = u64s_of(seeds);
  auto r = graph::traverse_fatnode_cold_seeds(s->box.get(), ids, depth, batch);
  if (!r.ok()) return nif::error(r.error().text());
  return totals_of(r.value());
}

// Takes a list of ranges and answers a list of totals, one per result the graph room returns and
// in its order. A failure answers the error alone, without totals for any range.
nif::Result<std::vector<Totals>> shard_traverse_fatnode_cold_multi(
    Res<ShardRes> s, std::vector<std::tuple<uint64_t, uint64_t>> ranges, uint32_t depth, uint64_t batch) {
  std::vector<std::pair<uint64_t, uint64_t>> rs;
  rs.reserve(ranges.size());
  for (const auto& [lo, hi] : ranges) rs.emplace_back(lo, hi);
  auto r = graph::traverse_fatnode_cold_multi(s->box.get(), rs, depth, batch);
  if (!r.ok()) return nif::error(r.error().text());
  std::vector<Totals> out;
  out.reserve(r.value().size());
  for (const graph::ColdTotals& t : r.value()) out.push_back(totals_of(t));
  return out;
}

// Shared ending of both reachable entries. The ids are moved into a resource rather than encoded,
// so a large set stays out of the VM's heap until shard_idset_take asks for part of it.
nif::Result<Res<IdSet>> idset_of(orvane_engine::io::IoResult<std::vector<uint64_t>> r) {
  if (!r.ok()) return nif::error(r.error().text());
  return nif::make_resource<IdSet>(IdSet{std::move(r.value())});
}

nif::Result<Res<IdSet>> shard_reachable_fatnode(Res<ShardRes> s, uint64_t lo, uint64_t hi, uint32_t depth,
                                                uint64_t batch) {
  return idset_of(graph::reachable_fatnode(s->box.get(), lo, hi, depth, batch));
}

nif::Result<Res<IdSet>> shard_reachable_fatnode_seeds(Res<ShardRes> s, nif::Bytes seeds, uint32_t depth,
                                                      uint64_t batch) {
  const std::vector<uint64_t> ids = u64s_of(seeds);
  return idset_of(graph::reachable_fatnode_seeds(s->box.get(), ids, depth, batch));
}

uint64_t shard_idset_len(Res<IdSet> set) { return set->ids.size(); }

// Answers the first n ids and removes nothing, so a repeated call gives the same prefix. With 3
// ids held, n = 10 gives all 3 and n = 0 gives an empty list.
std::vector<uint64_t> shard_idset_take(Res<IdSet> set, uint64_t n) {
  // The clamp is done in 64 bits before the cast, which keeps the end iterator below within the
  // vector for any n.
  const size_t k = static_cast<size_t>(std::min<uint64_t>(n, set->ids.size()));
  return {set->ids.begin(), set->ids.begin() + static_cast<std::ptrdiff_t>(k)};
}

uint64_t shard_trace_path_len(Res<TracePath> path) { return path->steps.size(); }

// Hands the steps over as one packed binary instead of a list of terms. Like shard_idset_take it
// leaves the resource as it was.
nif::Result<nif::Term> shard_trace_path_take(nif::Env env, Res<TracePath> path, uint64_t n) {
  const std::vector<uint8_t> packed = trace_steps_pack(path->steps, n);
  return nif::binary_from_bytes_or_error(env, packed, "shard_trace_path_take");
}

nif::Result<std::vector<uint64_t>> shard_neighbours(Res<ShardRes> s, uint64_t id) {
  auto r = graph::neighbours(s->box.get(), id);
  if (!r.ok()) return nif::error(r.error().text());
  return std::move(r.value());
}

nif::Result<nif::Term> shard_out_edges(nif::Env env, Res<ShardRes> s, nif::Bytes srcs, nif::Bytes afters,
                                       uint64_t limit, bool with_rels) {
  // The sources and their resume points are decoded before the engine is touched, so bad input
  // ends the call without a read of the shard.
  auto pairs = out_edges_srcs(srcs, afters, "out_edges");
  if (!pairs.ok()) return nif::error(pairs.take_error());
  // A limit of 0 is raised to 1, so the read below is never asked for pages of no edges. The
  // overlay entry does the same.
  auto rows = graph::shard_out_edges_read(s->box.get(), pairs.value(), limit == 0 ? 1 : limit, with_rels);
  if (!rows.ok()) return nif::error(rows.error().text());
  return out_edges_rows_term(env, rows.value());
}

nif::Result<bool> shard_fat_view_ensure(Res<ShardRes> s) {
  auto r = fatnode::fat_view_refresh(s->box.get());
  if (!r.ok()) return nif::error(r.error().text());
  return r.value();
}

using LevelsTerm = std::tuple<uint32_t, uint64_t, int64_t, std::vector<uint64_t>>;

nif::Result<std::tuple<uint64_t, uint64_t, LevelsTerm>> shard_walk_log_batched(Res<ShardRes> s,
                                                                                std::vector<uint64_t> seeds,
                                                                                uint32_t depth, uint32_t batch) {
  auto r = graph::walk_log_batched(s->box.get(), seeds, depth, batch);
  if (!r.ok()) return nif::error(r.error().text());
  graph::LogWalkAnswer& a = r.value();
  // per_level is moved out of the answer, which is why a is a non-const reference; nothing may
  // read that vector afterwards.
  return std::tuple<uint64_t, uint64_t, LevelsTerm>{a.live, a.edges,
                                                    LevelsTerm{a.max_levels, a.d, a.levels, std::move(a.per_level)}};
}

// Reads out-edges from the image in s with the given shard logs laid over it. The answer is a
// pair: a head telling how the overlay went, and the rows.
nif::Result<nif::Term> shard_out_edges_overlay(nif::Env env, Res<ShardRes> s,
                                               std::vector<std::tuple<uint64_t, Res<ShardRes>>> logs,
                                               uint64_t n_shards, nif::Bytes srcs, nif::Bytes afters, uint64_t limit,
                                               bool with_rels, uint64_t cap) {
  auto pairs = out_edges_srcs(srcs, afters, "out_edges_overlay");
  if (!pairs.ok()) return nif::error(pairs.take_error());
  std::vector<std::pair<uint64_t, ShardEngine*>> engines;
  engines.reserve(logs.size());
  // Only raw pointers are kept. They stay valid because logs holds a handle on each resource until
  // this function returns, so no box can be destroyed during the read.
  for (auto& [shard_no, log] : logs) engines.emplace_back(shard_no, &log->box.get());
  auto r = graph::out_edges_overlaid(s->box.get(), engines, n_shards, pairs.value(), limit == 0 ? 1 : limit, with_rels,
                                     cap);
  if (!r.ok()) return nif::error(r.error().text());
  const graph::OverlayAnswer& a = r.value();
  nif::Raw head;
  // The first two heads are triples with two counts; the remaining case is a pair with a text. A
  // caller has to match on the tag before it relies on the tuple's size.
  switch (a.head) {
    case graph::OverlayAnswer::Head::kOverlaid:
      head = enif_make_tuple3(env.raw, atoms::overlay[0], enif_make_uint64(env.raw, a.a), enif_make_uint64(env.raw, a.b));
      break;
    case graph::OverlayAnswer::Head::kOverCap:
      head = enif_make_tuple3(env.raw, atoms::overlay[1], enif_make_uint64(env.raw, a.a), enif_make_uint64(env.raw, a.b));
      break;
    default:
      head = enif_make_tuple2(env.raw, atoms::overlay[2], nif::binary_from_text(env, a.text).raw);
      break;
  }
  // The rows are encoded whatever the head says, so the head must be looked at before the rows are
  // used.
  return nif::Term(enif_make_tuple2(env.raw, head, out_edges_rows_term(env, a.rows).raw));
}

std::tuple<uint64_t, uint64_t, uint64_t, uint64_t, uint64_t> shard_fat_overlay_counters() {
  // The graph room's counters are passed on by index, so their order there is the order the caller
  // sees.
  const auto c = graph::fat_overlay_counters();
  return {c[0], c[1], c[2], c[3], c[4]};
}

using StateRequest = std::tuple<std::string, std::vector<Res<ShardRes>>, std::vector<uint64_t>>;

// Reports, for each request, the state of one image file against the live logs of its shards.
// Requests are judged one by one, and the reports come back in request order.
nif::Result<nif::Term> shard_fat_image_states(nif::Env env, std::vector<StateRequest> requests, uint64_t placement) {
  // All requests are checked before any work is done: a single mismatch, such as 3 handles with 2
  // shard ids, fails the whole call. Later code depends on this, as it indexes shard_ids by the
  // position of the handle.
  for (const auto& [path, handles, shard_ids] : requests) {
    if (handles.size() != shard_ids.size()) {
      return nif::error("shard_fat_image_states: " + path + ": " + std::to_string(handles.size()) +
                        " handles for " + std::to_string(shard_ids.size()) + " shard ids");
    }
  }
  std::vector<nif::Raw> reports;
  for (const auto& [path, handles, shard_ids] : requests) {
    fatnode::ImageStateReport rep;
    std::vector<fatnode::LiveShardFact> live;
    for (size_t i = 0; i < handles.size(); ++i) {
      ShardEngine& e = handles[i]->box.get();
      // A log whose identity cannot be read does not fail the call. It makes this one request
      // invalid, with the shard named in the text, and the loop goes on to the next request.
      auto id = fatnode::image_file_identity_of(e.log_fd);
      if (!id.ok()) {
        rep.state = fatnode::kInvalid;
        rep.text = "shard " + std::to_string(shard_ids[i]) + ": could not read its log's identity: " + id.error().text();
        break;
      }
      // The cursor is read after the identity, with acquire ordering, so what a releasing writer
      // stored before publishing that value is visible here. Appends may move it on at once; the
      // report describes the moment of this load.
      live.push_back({shard_ids[i], e.append_cursor.load(std::memory_order_acquire), id.value()});
    }
    // Skips the comparison when the loop above gave up, since live is then incomplete and the call
    // would overwrite the text. This needs a fresh report to start in a state other than kInvalid.
    if (rep.state != fatnode::kInvalid) rep = fatnode::fat_image_states(path, live, placement);
    // The state value is the index into the atom group, so the engine's states must keep the order
    // fresh, stale, invalid, retired. A new state needs its atom at the matching position.
    reports.push_back(enif_make_tuple4(env.raw, atoms::fat_image_states[rep.state], nif::binary_from_text(env, rep.text).raw,
                                       enif_make_uint64(env.raw, rep.dead_bytes),
                                       enif_make_uint64(env.raw, rep.delta_bytes)));
  }
  // No requests give an empty list.
  return nif::Term(enif_make_list_from_array(env.raw, reports.data(), static_cast<unsigned>(reports.size())));
}

// Every shard open of this library runs the graph room's recoveries.
[[maybe_unused]] const bool g_recoveries_installed = (graph::install_open_recoveries(), true);

}  // namespace

KORVEL_NIF(shard_fat_image_states, nif::kDirtyIo);
KORVEL_NIF(shard_out_edges_overlay, nif::kDirtyIo);
KORVEL_NIF(shard_fat_overlay_counters, nif::kNormal);
// Registered as dirty CPU work, as the traversals are, while the edge reads and the view refresh
// are dirty IO. Neither kind may move to a normal scheduler, where a long call would hold up other
// processes.
KORVEL_NIF(shard_open_fatnode, nif::kDirtyCpu);
KORVEL_NIF(shard_traverse_fatnode_cold, nif::kDirtyCpu);
KORVEL_NIF(shard_traverse_fatnode_cold_seeds, nif::kDirtyCpu);
KORVEL_NIF(shard_traverse_fatnode_cold_multi, nif::kDirtyCpu);
KORVEL_NIF(shard_reachable_fatnode, nif::kDirtyCpu);
KORVEL_NIF(shard_reachable_fatnode_seeds, nif::kDirtyCpu);
// This and the next three entries only read vectors already in memory, so they run on a normal
// scheduler. For the two take entries the work grows with n, which the caller should keep small.
KORVEL_NIF(shard_idset_len, nif::kNormal);
KORVEL_NIF(shard_idset_take, nif::kNormal);
KORVEL_NIF(shard_trace_path_len, nif::kNormal);
KORVEL_NIF(shard_trace_path_take, nif::kNormal);
KORVEL_NIF(shard_neighbours, nif::kDirtyIo);
KORVEL_NIF(shard_out_edges, nif::kDirtyIo);
KORVEL_NIF(shard_fat_view_ensure, nif::kDirtyIo);
KORVEL_NIF(shard_walk_log_batched, nif::kDirtyIo);

}  // namespace dravik
