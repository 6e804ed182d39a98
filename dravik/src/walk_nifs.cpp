// The partition-walk NIFs and the row splits beside them: each entry decodes,
// calls one operation of the walks room and encodes its answer.
//
// Every entry on a WalkStateRes takes the walk's lock; a lock a failed holder
// left marked answers the entry's "state poisoned" text and changes nothing.
#include <time.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "dravik/src/atoms.hpp"
#include "dravik/src/resources.hpp"
#include "nif_bind/nif_bind.hpp"
#include "orvane_engine/src/walks/cluster_route.hpp"
#include "orvane_engine/src/walks/level_step.hpp"
#include "orvane_engine/src/walks/local_drive.hpp"
#include "orvane_engine/src/walks/partition_by_disk.hpp"
#include "orvane_engine/src/walks/walk_state.hpp"

namespace dravik {
namespace {

namespace walks = orvane_engine::walks;
using nif::Res;
using Guard = base::MutexGuard;

nif::Raw atom(size_t i) { return nif::builtin_atoms[i]; }

nif::Result<nif::Term> binary_of_u64s(nif::Env env, const std::vector<uint64_t>& ids, std::string_view label) {
  return nif::binary_from_u64s(env, ids, label);
}

// Each seed takes 12 packed bytes: 8 for the first field, then 4 for the second, both in the
// host's byte order. Copying by offset avoids reading through a misaligned pointer. A trailing
// part is dropped: 30 bytes give 2 seeds and the last 6 are ignored.
std::vector<walks::CutPair> seeds_of(nif::Bytes seeds) {
  std::vector<walks::CutPair> out(seeds.size() / 12);
  for (size_t i = 0; i < out.size(); ++i) {
    std::memcpy(&out[i].first, seeds.data() + 12 * i, 8);
    std::memcpy(&out[i].second, seeds.data() + 12 * i + 8, 4);
  }
  return out;
}

// The image list reduced to its distinct engines, each position mapped to
// its image; the refusals of the image check.
struct Images {
  // One reference per distinct engine, pushed in step with args.images, so the same index names
  // the same engine in both. The raw pointers in args own nothing; these references must outlive
  // them.
  std::vector<Res<ShardRes>> held;
  walks::WalkArgs args;
};

// Engines are compared by address with a linear search, so a list of A, B, A gives the images A, B
// and the position map 0, 1, 0. The caller must keep held together with args, whose image pointers
// depend on it.
nif::Result<Images> images_of(std::string_view label, const std::vector<Res<ShardRes>>& list,
                              std::vector<uint64_t> shard_gs, uint64_t partitions, nif::Bytes seeds,
                              uint32_t max_level) {
  Images out;
  for (const Res<ShardRes>& r : list) {
    ShardEngine* e = &r->box.get();
    size_t at = 0;
    while (at < out.args.images.size() && out.args.images[at] != e) ++at;
    // The search ran off the end, so the engine is new, and at is already the index the push below
    // gives it.
    if (at == out.args.images.size()) {
      out.args.images.push_back(e);
      out.held.push_back(r);
    }
    out.args.position_image.push_back(at);
  }
  // Checks the distinct images against both the length of the list as given and the number of
  // shard_gs, so it has to run before shard_gs is moved away.
  base::Status s = walks::walk_images_check(label, out.args.images, list.size(), shard_gs.size());
  if (!s.ok()) return nif::error(s.error());
  out.args.shard_gs = std::move(shard_gs);
  out.args.partitions = partitions;
  out.args.max_level = max_level;
  // The seeds are copied out of the binary, so args does not point into the caller's term after
  // the call returns.
  out.args.seeds = seeds_of(seeds);
  return out;
}

nif::Result<Res<WalkStateRes>> shard_partition_walk_new(std::vector<Res<ShardRes>> images,
                                                        std::vector<uint64_t> shard_gs, uint64_t partitions,
                                                        nif::Bytes seeds, uint32_t max_level) {
  auto im = images_of("partition_walk_new", images, std::move(shard_gs), partitions, seeds, max_level);
  if (!im.ok()) return nif::error(im.take_error());
  auto walk = walks::partition_walk_new(im.value().args);
  if (!walk.ok()) return nif::error(walk.take_error());
  // The references move into the resource beside the walk, so the engines stay held between the
  // later calls that work on this walk.
  return nif::make_resource<WalkStateRes>(std::move(im.value().held), std::move(walk.value()));
}

// Decodes the route and the cut, runs one step of the walk, counts its output per node, then fills
// one binary per node. The answer is {Visited, Edges, Binaries, More}, with the binaries in the
// order of the per-node counts.
nif::Result<nif::Term> shard_partition_walk_step(nif::Env env, Res<WalkStateRes> r, uint32_t level, nif::Bytes cut,
                                                 uint64_t depth, nif::Bytes route, uint32_t nodes, uint32_t width) {
  // Held until the return: the route is checked against the walk, the step works on it and the
  // grouping reads it again, so no other entry may come in between.
  Guard g(r->mu, base::even_poisoned);
  if (g.was_poisoned()) return nif::error("partition_walk_step: state poisoned");
  walks::WalkState& w = *r->walk;
  // Route and cut are both decoded ahead of the step, so input that does not decode is refused
  // before the walk is stepped.
  auto cr = walks::cut_route_build(route, nodes, w.part.n);
  if (!cr.ok()) return nif::error(cr.take_error());
  auto pairs = walks::cut_decode(cut, width);
  if (!pairs.ok()) return nif::error(pairs.take_error());
  auto step = walks::partition_walk_step(w, level, pairs.value(), depth);
  if (!step.ok()) return nif::error(step.take_error());
  const walks::StepAnswer& a = step.value();
  auto grouped = walks::walk_cut_counts(w, cr.value(), a.out);
  if (!grouped.ok()) return nif::error(grouped.take_error());
  const walks::CutCounts& counts = grouped.value();
  std::vector<nif::Binary> bins;
  // Write pointers into the binaries, index for index with bins. Each is taken before its handle
  // moves into bins, so the fill relies on a move leaving the bytes where they are.
  std::vector<uint8_t*> bufs;
  for (uint64_t n : counts.per_node) {
    // The size is entries times bytes per entry: 3 entries at a width of 12 need 36 bytes. A node
    // with no entries still gets a binary, which keeps the list aligned with the nodes.
    auto b = nif::Binary::try_alloc(n * width);
    if (!b) return nif::error("partition_walk_step: alloc");
    bufs.push_back(b->data());
    bins.push_back(std::move(*b));
  }
  // The fill must come before into_term: once a binary is a term the VM owns it and its bytes may
  // no longer change.
  walks::cut_route_fill(cr.value(), a.out, bufs, width);
  std::vector<nif::Raw> terms;
  for (nif::Binary& b : bins) terms.push_back(b.into_term(env));
  nif::Raw list = enif_make_list_from_array(env.raw, terms.data(), static_cast<unsigned>(terms.size()));
  return nif::Term(enif_make_tuple4(env.raw, enif_make_uint64(env.raw, a.visited), enif_make_uint64(env.raw, a.edges),
                                    list, atom(a.more ? nif::kTrue : nif::kFalse)));
}

nif::Result<nif::Unit> shard_partition_walk_collect_on(Res<WalkStateRes> r) {
  Guard g(r->mu, base::even_poisoned);
  if (g.was_poisoned()) return nif::error("partition_walk_collect_on: state poisoned");
  r->walk->collect_on = true;
  return nif::Unit{};
}

nif::Result<nif::Term> shard_partition_walk_collected(nif::Env env, Res<WalkStateRes> r) {
  std::vector<uint64_t> ids;
  {
    // The lock covers only the taking of the ids. They are moved to a local, and the binary, which
    // grows with their number, is built after the release so that other entries on this walk do
    // not wait for it.
    Guard g(r->mu, base::even_poisoned);
    if (g.was_poisoned()) return nif::error("partition_walk_collected: state poisoned");
    auto got = walks::take_collected(*r->walk);
    if (!got.ok()) return nif::error(got.take_error());
    ids = std::move(got.value());
  }
  return binary_of_u64s(env, ids, "partition_walk_collected");
}

using Budget = std::tuple<uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t>;

// Keeps the figures in index order; settle lays out its own seven budget numbers the same way, so
// a change of order has to be made in both places.
Budget budget_tuple(const std::array<uint64_t, 7>& b) { return {b[0], b[1], b[2], b[3], b[4], b[5], b[6]}; }

nif::Result<Budget> shard_partition_walk_budget(Res<WalkStateRes> r) {
  Guard g(r->mu, base::even_poisoned);
  if (g.was_poisoned()) return nif::error("partition_walk_budget: state poisoned");
  return budget_tuple(walks::walk_budget_figures(*r->walk));
}

nif::Result<std::vector<uint64_t>> shard_partition_walk_finish(Res<WalkStateRes> r) {
  Guard g(r->mu, base::even_poisoned);
  if (g.was_poisoned()) return nif::error("partition_walk_finish: state poisoned");
  // Copied before the finish call, so the answer does not depend on what finishing leaves in the
  // walk.
  std::vector<uint64_t> counts = r->walk->level_counts;
  walks::partition_walk_finish(*r->walk);
  return counts;
}

// There is no success answer: both returns are errors, and the usual one carries the text the walk
// makes from the level and the two counts.
nif::Result<nif::Unit> shard_partition_walk_refuse_incoming(Res<WalkStateRes> r, uint32_t level, uint64_t ids,
                                                            uint64_t declared) {
  Guard g(r->mu, base::even_poisoned);
  if (g.was_poisoned()) return nif::error("partition_walk_refuse_incoming: state poisoned");
  return nif::error(walks::walk_refuse_incoming(*r->walk, level, ids, declared));
}

uint64_t shard_walk_snh_mode(uint64_t mode) { return walks::walk_snh_set(mode); }

// ---- the node-local walk -------------------------------------------------------------

uint64_t thread_cpu_ns() {
  // CPU time of the calling thread, so time spent blocked or preempted is not counted; 0 when the
  // clock cannot be read. A reading of 2 s and 5 ns gives 2000000005.
  timespec ts{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Read from the monotonic clock, so a change of the system's date cannot distort the difference of
// two readings.
uint64_t mono_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Adapter for the gate's consume hook. The pointer is the env that run_slice stores in the gate,
// so it is good only during that call. True means the VM counts the timeslice as used up and the
// NIF should return soon.
bool vm_consume(void* env, int percent) { return enif_consume_timeslice(static_cast<ErlNifEnv*>(env), percent) != 0; }

// Builds {error, {Level, Text}}, with nil as the level when the failure belongs to no level, such
// as a refused image list or a marked lock.
nif::Term error_at(nif::Env env, std::optional<uint32_t> level, std::string_view text) {
  nif::Raw lv = level ? enif_make_uint(env.raw, *level) : atom(nif::kNil);
  return enif_make_tuple2(env.raw, atom(nif::kError), enif_make_tuple2(env.raw, lv, nif::binary_from_text(env, text)));
}

nif::Raw u64_list(nif::Env env, const std::vector<uint64_t>& v) {
  std::vector<nif::Raw> t;
  for (uint64_t x : v) t.push_back(enif_make_uint64(env.raw, x));
  return enif_make_list_from_array(env.raw, t.data(), static_cast<unsigned>(t.size()));
}

// Declared ahead because the two functions need each other: settle names local_continue as the
// target of the reschedule, and local_continue ends in settle.
nif::Continuation local_continue(nif::Env env, Res<LocalDriveRes> r);

// One slice under the drive, timed when it runs on the normal scheduler.
walks::DriveOutcome run_slice(nif::Env env, walks::LocalDrive& d, bool check) {
  const uint64_t cpu0 = thread_cpu_ns();
  const uint64_t wall0 = mono_ns();
  walks::GateContext gate;
  // Starts from the default hooks and replaces only consume, so the slice reports its time to the
  // VM through the env of this very call. The gate is built anew for each slice because an env
  // does not outlive its call.
  gate.hooks = walks::default_gate_hooks();
  gate.hooks.consume = vm_consume;
  gate.env = env.raw;
  // Both marks start at this slice's own beginning, so the time a drive spent waiting between
  // slices is not charged to it.
  gate.call_start_ns = wall0;
  gate.last_charge_ns = wall0;
  walks::DriveOutcome out = walks::local_slice(d, check, walks::walk_snh_gate(), gate);
  // Only checked slices are recorded, which are the first one and those run while the drive's
  // reason is still 255.
  if (check) walks::local_note_slice(thread_cpu_ns() - cpu0, mono_ns() - wall0);
  return out;
}

// Turns the outcome of a slice into the NIF's answer or its next slice. The drive comes from one
// of two places: res on a continued call, or held and fresh on the first call, when it is still on
// the caller's stack. A walk that ends in its first slice therefore never makes a resource.
nif::Continuation settle(nif::Env env, std::optional<Res<LocalDriveRes>> res, std::vector<Res<ShardRes>>* held,
                         walks::LocalDrive* fresh, walks::DriveOutcome out) {
  if (out.kind == walks::DriveOutcome::kError) return nif::Continuation::done(error_at(env, out.level, out.error));
  if (out.kind == walks::DriveOutcome::kDone) {
    walks::LocalAnswer& a = out.answer;
    const walks::LocalDrive& d = res ? (*res)->drive : *fresh;
    auto ids = nif::binary_from_u64s(env, a.collected, "partition_walk_local");
    if (!ids.ok()) return nif::Continuation::done(error_at(env, std::nullopt, "partition_walk_local: binary alloc"));
    nif::Raw exit;
    // 255 means no reason to leave the normal scheduler was recorded, and the exit is {Yields,
    // nil, nil}. Any other value indexes the walk_local atoms, so it must be told apart before the
    // look-up; the exit then also names the level of the move.
    if (d.reason == 255) {
      walks::local_note_finished_normal();
      exit = enif_make_tuple3(env.raw, enif_make_uint(env.raw, d.yields), atom(nif::kNil), atom(nif::kNil));
    } else {
      exit = enif_make_tuple3(env.raw, enif_make_uint(env.raw, d.yields), enif_make_uint(env.raw, d.moved_level),
                              atoms::walk_local[d.reason]);
    }
    const auto& b = a.budget;
    nif::Raw budget = enif_make_tuple7(env.raw, enif_make_uint64(env.raw, b[0]), enif_make_uint64(env.raw, b[1]),
                                       enif_make_uint64(env.raw, b[2]), enif_make_uint64(env.raw, b[3]),
                                       enif_make_uint64(env.raw, b[4]), enif_make_uint64(env.raw, b[5]),
                                       enif_make_uint64(env.raw, b[6]));
    // The success answer is {ok, {Visited, Work, LevelCounts, Micros, Budget, Ids, Exit}}; callers
    // match on these positions.
    nif::Raw body = enif_make_tuple7(env.raw, enif_make_uint64(env.raw, a.visited), enif_make_uint64(env.raw, a.work),
                                     u64_list(env, a.level_counts), u64_list(env, a.micros), budget, ids.value(), exit);
    return nif::Continuation::done(enif_make_tuple2(env.raw, atom(nif::kOk), body));
  }
  // A stop: the drive goes into (or stays in) its resource, then the chain
  // goes on where the verdict says.
  if (!res) res = nif::make_resource<LocalDriveRes>(std::move(*held), std::move(*fresh));
  // By now res is set: a first call has just moved its drive and references in, which leaves the
  // caller's copies spent. On a continued call held and fresh are null, but res was set from the
  // start, so they are not touched. local_continue has released this lock before it calls here.
  Guard g((*res)->mu, base::even_poisoned);
  if (g.was_poisoned()) return nif::Continuation::done(error_at(env, std::nullopt, "partition_walk_local: drive poisoned"));
  const unsigned kind = walks::local_note_stop((*res)->drive, out.verdict);
  // Kind 0 stays on the normal scheduler, 1 goes to a dirty CPU one, and any other value to a
  // dirty IO one.
  const unsigned flags = kind == 0 ? nif::kNormal : kind == 1 ? nif::kDirtyCpu : nif::kDirtyIo;
  // The resource term is the only argument of the next slice, and it keeps the drive alive between
  // the two calls once the local references are gone.
  return nif::Continuation::again(nif::reschedule<&local_continue>("shard_partition_walk_local", flags,
                                                                   {(*res).term(env)}));
}

// Runs the first slice at once, with the drive on the stack, and leaves the rest to settle.
// Failures come back as {error, {Level, Text}} terms and not through a Result.
nif::Continuation shard_partition_walk_local(nif::Env env, std::vector<Res<ShardRes>> images,
                                             std::vector<uint64_t> shard_gs, uint64_t partitions, nif::Bytes seeds,
                                             uint32_t max_level, uint64_t depth, bool collect) {
  auto im = images_of("partition_walk_local", images, std::move(shard_gs), partitions, seeds, max_level);
  if (!im.ok()) return nif::Continuation::done(error_at(env, std::nullopt, im.error()));
  walks::LocalDrive d;
  // Only the args move out. The references stay in im, which outlives the slice, and settle takes
  // them from there if the drive has to be kept.
  d.begin = std::move(im.value().args);
  d.collect = collect;
  d.depth = depth;
  walks::DriveOutcome out = run_slice(env, d, true);
  return settle(env, std::nullopt, &im.value().held, &d, std::move(out));
}

nif::Continuation local_continue(nif::Env env, Res<LocalDriveRes> r) {
  walks::DriveOutcome out;
  {
    // The guard's scope ends before settle, which takes the same lock itself when the drive stops
    // again.
    Guard g(r->mu, base::even_poisoned);
    if (g.was_poisoned()) {
      return nif::Continuation::done(error_at(env, std::nullopt, "partition_walk_local: drive poisoned"));
    }
    // The slice is checked and timed only while no reason has been recorded; once the drive has
    // one, its later slices run unchecked.
    out = run_slice(env, r->drive, r->drive.reason == 255);
  }
  return settle(env, r, nullptr, nullptr, std::move(out));
}

// ---- cluster routing -------------------------------------------------------------------

nif::Term cluster_route_ids(nif::Env env, nif::Bytes ids, uint64_t n_shards, nif::Bytes shard_dest) {
  // Works in two passes: the plan validates and counts the ids per destination, then the fill
  // writes them into binaries of exactly those sizes. Success is {Binaries, Dest} and failure
  // {error, Text}, so a caller tells them apart by the first element.
  auto plan = walks::cluster_route_plan(ids, n_shards, shard_dest);
  if (!plan.ok()) {
    return enif_make_tuple2(env.raw, atom(nif::kError), nif::binary_from_text(env, plan.error()));
  }
  // The ids are copied once, straight into the answer's binaries.
  std::vector<nif::Binary> outs;
  outs.reserve(plan.value().n_dest);
  std::vector<uint8_t*> lists;
  for (uint64_t total : plan.value().totals) {
    // These totals count ids, not bytes: 3 ids take 24 bytes.
    outs.push_back(nif::Binary::alloc(8 * total));
    lists.push_back(outs.back().data());
  }
  walks::cluster_route_fill(ids, plan.value(), lists);
  std::vector<nif::Raw> terms;
  terms.reserve(outs.size());
  for (nif::Binary& b : outs) terms.push_back(b.into_term(env));
  return enif_make_tuple2(env.raw, enif_make_list_from_array(env.raw, terms.data(), static_cast<unsigned>(terms.size())),
                          nif::binary_from_bytes(env, plan.value().dest));
}

nif::Term cluster_scatter(nif::Env env, nif::Bytes dest, std::vector<nif::Bytes> parts, uint64_t row_bytes) {
  auto size = walks::cluster_scatter_size(dest.size(), row_bytes, parts);
  if (!size.ok()) return enif_make_tuple2(env.raw, atom(nif::kError), nif::binary_from_text(env, size.error()));
  // Tested before the alloc, since a size wider than size_t would be cut down on the way in and
  // the buffer would come out too small.
  if (size.value() > SIZE_MAX) nif::panic("cluster_scatter: binary alloc");
  nif::Binary out = nif::Binary::alloc(size.value());
  // A new binary's bytes are not initialised, so whatever the scatter leaves unwritten would
  // otherwise hold old memory; here it reads as zero.
  if (out.size() != 0) std::memset(out.data(), 0, out.size());
  walks::cluster_scatter(dest, parts, row_bytes, out.data());
  return out.into_term(env);
}

// ---- the row split ------------------------------------------------------------------------

// One binary per disk, disk 0 first, each holding its rows in batch order.
nif::Result<nif::Term> shard_partition_by_disk(nif::Env env, nif::Bytes batch, uint64_t n_shards, uint64_t n_disks,
                                               uint64_t id_off) {
  auto plan = walks::partition_plan(batch, n_shards, n_disks, id_off);
  if (!plan.ok()) return nif::error(plan.take_error());
  std::vector<nif::Binary> outs;
  outs.reserve(n_disks);
  std::vector<walks::PartitionTarget> targets;
  targets.reserve(n_disks);
  // Unlike those of the cluster route, these totals are already bytes and are allocated as they
  // stand.
  for (uint64_t total : plan.value().totals) {
    std::optional<nif::Binary> b = nif::Binary::try_alloc(total);
    if (!b) return nif::error("shard_partition_by_disk: alloc " + std::to_string(total) + " bytes");
    // Each target carries its size beside its pointer, and target i is disk i. The pointer is
    // taken before the handle moves into outs.
    targets.push_back({b->data(), total});
    outs.push_back(std::move(*b));
  }
  // Has to get the same batch, shard and disk counts and id offset as the plan, because the
  // targets were sized from it. If it fails, no term has been made yet and the partly filled
  // binaries are dropped.
  base::Status done = walks::partition_scatter(batch, plan.value(), n_shards, n_disks, id_off, targets);
  if (!done.ok()) return nif::error(done.error());
  std::vector<nif::Raw> terms;
  terms.reserve(outs.size());
  for (nif::Binary& b : outs) terms.push_back(b.into_term(env));
  return nif::Term(enif_make_list_from_array(env.raw, terms.data(), static_cast<unsigned>(terms.size())));
}

}  // namespace

KORVEL_NIF(shard_partition_walk_new, nif::kDirtyCpu);
KORVEL_NIF(shard_partition_walk_step, nif::kDirtyCpu);
KORVEL_NIF(shard_partition_walk_collect_on, nif::kNormal);
KORVEL_NIF(shard_partition_walk_collected, nif::kDirtyCpu);
KORVEL_NIF(shard_partition_walk_budget, nif::kNormal);
KORVEL_NIF(shard_partition_walk_finish, nif::kNormal);
KORVEL_NIF(shard_partition_walk_refuse_incoming, nif::kNormal);
KORVEL_NIF(shard_walk_snh_mode, nif::kNormal);
// Starts on the normal scheduler although a walk can be long: it runs in slices, and settle moves
// the later ones to a dirty scheduler when the verdict asks for it.
KORVEL_NIF(shard_partition_walk_local, nif::kNormal);
KORVEL_NIF(cluster_route_ids, nif::kDirtyCpu);
KORVEL_NIF(cluster_scatter, nif::kDirtyCpu);
KORVEL_NIF(shard_partition_by_disk, nif::kDirtyCpu);

}  // namespace dravik
