// The scans that look for byte strings in what a shard stores: the pattern
// count with its seam protocol (occurrences across the 20-byte pieces of a
// stored value, joinable over several shards), and the case-insensitive text
// scan. The three pattern_seam_ NIFs touch no shard. None of them refuses a
// closed shard.
#include <cstdint>
#include <tuple>
#include <vector>

#include "dravik/src/resources.hpp"
#include "nif_bind/nif_bind.hpp"
#include "orvane_engine/src/scan/pattern/pattern_seams.hpp"
#include "orvane_engine/src/scan/pattern/scan_pattern.hpp"
#include "orvane_engine/src/scan/scan_text.hpp"

namespace dravik {
namespace {

namespace scan = orvane_engine::scan;
using nif::Res;

using Triple = std::tuple<uint64_t, uint64_t, uint64_t>;

// The one-shard form: it answers finished numbers only, with no seam records for the caller to
// join. Use shard_scan_pattern_shard when the matches of several shards have to be combined.
nif::Result<Triple> shard_scan_pattern(Res<ShardRes> s, nif::Bytes needle) {
  auto r = scan::scan_pattern_joined(s->box.get(), needle);
  if (!r.ok()) return nif::error(r.error().text());
  return Triple{r.value().matches, r.value().containers, r.value().bytes};
}

// First step of the count over several shards. Beside this shard's own figures it answers two byte
// vectors, seams and candidates, which are the inputs that pattern_seam_wants and
// pattern_seam_join take.
nif::Result<std::tuple<uint64_t, uint64_t, uint64_t, std::vector<uint8_t>, std::vector<uint8_t>>>
shard_scan_pattern_shard(Res<ShardRes> s, nif::Bytes needle) {
  auto r = scan::scan_pattern_first(s->box.get(), needle);
  if (!r.ok()) return nif::error(r.error().text());
  // p refers into r, so r must stay alive until the answer is built. The three counts are copied,
  // while the two record vectors are moved out and must not be read again through p.
  scan::PatternPartial& p = r.value();
  return std::tuple{p.matches, p.containers, p.bytes, std::move(p.records.seams), std::move(p.records.candidates)};
}

// Second step, run on a shard with the two id lists that pattern_seam_wants answers. It yields
// further seams and candidates but no counts, so the figures of the first step stay as they were.
nif::Result<std::tuple<std::vector<uint8_t>, std::vector<uint8_t>>> shard_scan_pattern_seams_shard(
    Res<ShardRes> s, nif::Bytes needle, nif::Bytes tail_ids, nif::Bytes head_next_ids) {
  auto r = scan::scan_pattern_seams(s->box.get(), needle, tail_ids, head_next_ids);
  if (!r.ok()) return nif::error(r.error().text());
  return std::tuple{std::move(r.value().records.seams), std::move(r.value().records.candidates)};
}

// Works out from the collected records which ids still have to be looked up: tail ids first, then
// head-next ids, the order in which shard_scan_pattern_seams_shard takes them.
nif::Result<std::tuple<nif::Term, nif::Term>> pattern_seam_wants(nif::Env env, uint64_t n, nif::Bytes seams,
                                                                 nif::Bytes candidates) {
  const scan::SeamWants w = scan::seam_wants(n, seams, candidates);
  // Each list is packed into a binary of its own and either packing can fail. The error is
  // answered at once, so a caller never gets one list without the other.
  auto tails = nif::binary_from_u64s(env, w.tail_ids, "pattern_seam_wants");
  if (!tails.ok()) return nif::error(tails.error());
  auto heads = nif::binary_from_u64s(env, w.head_next_ids, "pattern_seam_wants");
  if (!heads.ok()) return nif::error(heads.error());
  return std::tuple{tails.value(), heads.value()};
}

// Works on container bytes that the caller already holds, so no shard handle is needed.
std::vector<uint8_t> pattern_seam_tails(nif::Bytes needle, nif::Bytes containers) {
  return scan::seam_tails(needle, containers);
}

// Last step: reduces the seams and candidates to one number. It has no error answer.
uint64_t pattern_seam_join(nif::Bytes seams, nif::Bytes candidates) { return scan::seam_join(seams, candidates); }

// Common body of the two text NIFs below. The triple is matched, runs and bytes, so its middle
// number is not the container count that the pattern triple carries there.
nif::Result<Triple> text_scan(Res<ShardRes> s, nif::Bytes needle) {
  auto r = scan::scan_text(s->box.get(), needle);
  if (!r.ok()) return nif::error(r.error().text());
  return Triple{r.value().matched, r.value().runs, r.value().bytes};
}
nif::Result<Triple> shard_scan_text(Res<ShardRes> s, nif::Bytes needle) { return text_scan(s, needle); }
// Runs the same scan as shard_scan_text, so both names give the same answer for the same shard
// state and needle.
nif::Result<Triple> shard_scan_text_fast(Res<ShardRes> s, nif::Bytes needle) { return text_scan(s, needle); }

}  // namespace

KORVEL_NIF(shard_scan_pattern, nif::kDirtyIo);
KORVEL_NIF(shard_scan_pattern_shard, nif::kDirtyIo);
KORVEL_NIF(shard_scan_pattern_seams_shard, nif::kDirtyIo);
// The seam helpers compute over binaries passed in and read no log, hence the dirty CPU schedulers
// and not the I/O ones.
KORVEL_NIF(pattern_seam_wants, nif::kDirtyCpu);
KORVEL_NIF(pattern_seam_tails, nif::kDirtyCpu);
KORVEL_NIF(pattern_seam_join, nif::kDirtyCpu);
KORVEL_NIF(shard_scan_text, nif::kDirtyIo);
KORVEL_NIF(shard_scan_text_fast, nif::kDirtyIo);

}  // namespace dravik
