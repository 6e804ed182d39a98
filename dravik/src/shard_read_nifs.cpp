// The measured read NIFs of a shard: warm, ring, coalesced, checksum, band
// and resident reads and the random page benchmark. Each answers checksums
// and counts (some with nanoseconds) so callers can compare strategies and
// check that every read agrees. None of them refuses a closed shard: they
// read on through the descriptors the engine keeps until it is freed.
#include <cstdint>
#include <tuple>
#include <vector>

#include "dravik/src/resources.hpp"
#include "nif_bind/nif_bind.hpp"
#include "orvane_engine/src/read/measured/band_reads.hpp"
#include "orvane_engine/src/read/measured/checksum_reads.hpp"
#include "orvane_engine/src/read/measured/coalesced_uring.hpp"
#include "orvane_engine/src/read/measured/pages_uring.hpp"
#include "orvane_engine/src/read/measured/random_page_bench.hpp"
#include "orvane_engine/src/read/measured/resident_reads.hpp"
#include "orvane_engine/src/read/measured/warm_reads.hpp"
#include "orvane_engine/src/runtime/pool_sizing.hpp"

namespace dravik {
namespace {

using nif::Res;
using Triple = std::tuple<uint64_t, uint64_t, uint64_t>;
using Pair = std::tuple<uint64_t, uint64_t>;

// A pool that reports width 0 still gives one worker. Only the reads that are handed a width call
// this.
uint64_t pool_width() { return std::max<uint64_t>(orvane_engine::runtime::pool_size_once().width, 1); }

// Fixes the order checksum, served, warm hits for both warm range reads. shard_read_warm_ids
// answers in the same order, so the three can be compared position by position.
Triple warm_triple(const orvane_engine::read::WarmReadAnswer& a) { return Triple{a.checksum, a.served, a.warm_hits}; }
Pair fold_pair(const orvane_engine::read::FoldPair& f) { return Pair{f.checksum, f.count}; }
// The nanoseconds come last. What a and b hold depends on the read that filled them.
Triple timed(const orvane_engine::read::TimedTriple& t) { return Triple{t.a, t.b, t.ns}; }

// The bounds are passed on as given. Nothing here checks that first lies before end or that the
// range is inside the log, so such cases are left to read_warm.
nif::Result<Triple> shard_read_warm(Res<ShardRes> s, uint64_t first, uint64_t end) {
  auto r = orvane_engine::read::read_warm(s->box.get(), first, end);
  if (!r.ok()) return nif::error(r.error().text());
  return warm_triple(r.value());
}

// Takes the same range and answers the same triple as shard_read_warm, so a caller can run both
// over one range and set the results side by side.
nif::Result<Triple> shard_read_warm_seqlock(Res<ShardRes> s, uint64_t first, uint64_t end) {
  auto r = orvane_engine::read::read_warm_seqlock(s->box.get(), first, end);
  if (!r.ok()) return nif::error(r.error().text());
  return warm_triple(r.value());
}

// Takes an explicit list of pages where most reads here take a range, and answers a single number
// without a count or a time.
nif::Result<uint64_t> shard_read_pages_uring(Res<ShardRes> s, std::vector<uint64_t> pages, uint64_t depth) {
  auto r = orvane_engine::read::read_pages_uring(s->box.get(), pages, depth);
  if (!r.ok()) return nif::error(r.error().text());
  return r.value();
}

nif::Result<Triple> shard_read_coalesced_uring(Res<ShardRes> s, uint64_t first, uint64_t end, uint64_t depth) {
  auto r = orvane_engine::read::read_coalesced_uring(s->box.get(), first, end, depth);
  if (!r.ok()) return nif::error(r.error().text());
  // The second number is a count and the third a time, so this triple must not be decoded like the
  // warm one, whose third number is the warm hits.
  return Triple{r.value().checksum, r.value().count, r.value().ns};
}

// The bare pair {Checksum, Count}; a read that failed answers {error, Text}.
nif::Term bare_pair(nif::Env env, const orvane_engine::io::IoResult<orvane_engine::read::FoldPair>& r) {
  if (!r.ok()) {
    // The function answers a ready term and not a nif::Result, so the error tuple has to be built
    // by hand, with the text as a binary.
    return enif_make_tuple2(env.raw, nif::builtin_atoms[nif::kError], nif::binary_from_text(env, r.error().text()));
  }
  // The pair goes through fold_pair first, which keeps checksum and count in the same order as in
  // the band reads.
  return nif::Term{nif::encode(env, fold_pair(r.value()))};
}

nif::Term shard_read_checksum(nif::Env env, Res<ShardRes> s, uint64_t first, uint64_t end) {
  // bare_pair takes the result by reference. The temporary lives until this full expression ends,
  // so it is still valid while the term is being built.
  return bare_pair(env, orvane_engine::read::read_checksum(s->box.get(), first, end));
}

// Differs from shard_read_checksum only in the engine read it calls. Both end in bare_pair, so
// equal checksums and counts can be compared directly.
nif::Term shard_read_coalesced_checksum(nif::Env env, Res<ShardRes> s, uint64_t first, uint64_t end) {
  return bare_pair(env, orvane_engine::read::read_coalesced_checksum(s->box.get(), first, end));
}

// The depth is the caller's choice here, whereas the positional form below takes its width from
// the pool.
nif::Result<Pair> shard_read_band_batched(Res<ShardRes> s, uint64_t first, uint64_t end, uint64_t depth) {
  auto r = orvane_engine::read::batch_read_pages_fold(s->box.get(), first, end, depth);
  if (!r.ok()) return nif::error(r.error().text());
  return fold_pair(r.value());
}

// The fourth argument is only checked to be an unsigned 64-bit integer.
nif::Result<Pair> shard_read_band_batched_pos(Res<ShardRes> s, uint64_t first, uint64_t end, uint64_t /*spare*/) {
  // The pool's width fills the last place, so two calls that differ only in the spare argument ask
  // the engine for the same read. The parameter stays in the signature because it is part of the
  // NIF's arity.
  auto r = orvane_engine::read::read_band_batched_pos(s->box.get(), first, end, pool_width());
  if (!r.ok()) return nif::error(r.error().text());
  return fold_pair(r.value());
}

nif::Result<Triple> shard_scan_resident(Res<ShardRes> s, uint64_t containers, uint32_t passes, uint64_t needle) {
  // The scan is spread by the pool's width, so its nanoseconds depend on the machine's pool as
  // well as on the containers and passes asked for.
  auto r = orvane_engine::read::scan_resident(s->box.get(), containers, passes, needle, pool_width());
  if (!r.ok()) return nif::error(r.error().text());
  return timed(r.value());
}

// Takes the same arguments as shard_read_resident_fanned but hands the engine no width. Calling
// both with one seed and equal sizes lets a caller compare the two timings.
nif::Result<Triple> shard_read_random_resident(Res<ShardRes> s, uint64_t containers, uint64_t reads, uint32_t passes,
                                               uint64_t seed) {
  auto r = orvane_engine::read::read_random_resident(s->box.get(), containers, reads, passes, seed);
  if (!r.ok()) return nif::error(r.error().text());
  return timed(r.value());
}

nif::Result<Triple> shard_read_resident_fanned(Res<ShardRes> s, uint64_t containers, uint64_t reads, uint32_t passes,
                                               uint64_t seed) {
  // The width is the only argument that the caller does not supply.
  auto r = orvane_engine::read::read_resident_fanned(s->box.get(), containers, reads, passes, seed, pool_width());
  if (!r.ok()) return nif::error(r.error().text());
  return timed(r.value());
}

// Answers pages read and nanoseconds, with no checksum, so it measures speed and cannot confirm
// content. An answer of 4096 pages in 8192000 ns means 2000 ns per page on average.
nif::Result<Pair> shard_bench_random_page_reads(Res<ShardRes> s, uint64_t pages, uint64_t depth, uint64_t seed) {
  auto r = orvane_engine::read::bench_random_page_reads(s->box.get(), pages, depth, seed);
  if (!r.ok()) return nif::error(r.error().text());
  return Pair{r.value().pages_read, r.value().ns};
}

}  // namespace

// Every NIF of this group may wait on storage or walk many pages, so all are registered for the
// dirty I/O schedulers.
KORVEL_NIF(shard_read_warm, nif::kDirtyIo);
KORVEL_NIF(shard_read_warm_seqlock, nif::kDirtyIo);
KORVEL_NIF(shard_read_pages_uring, nif::kDirtyIo);
KORVEL_NIF(shard_read_coalesced_uring, nif::kDirtyIo);
KORVEL_NIF(shard_read_checksum, nif::kDirtyIo);
KORVEL_NIF(shard_read_coalesced_checksum, nif::kDirtyIo);
KORVEL_NIF(shard_read_band_batched, nif::kDirtyIo);
KORVEL_NIF(shard_read_band_batched_pos, nif::kDirtyIo);
KORVEL_NIF(shard_scan_resident, nif::kDirtyIo);
KORVEL_NIF(shard_read_random_resident, nif::kDirtyIo);
KORVEL_NIF(shard_read_resident_fanned, nif::kDirtyIo);
KORVEL_NIF(shard_bench_random_page_reads, nif::kDirtyIo);

}  // namespace dravik
