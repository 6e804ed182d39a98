// The scans over what a shard's log says of its edges and of listed ids: the
// value histogram of the live edges, the in-degree per destination of one
// relation, and the join count over a caller's ids. None of them refuses a
// closed shard.
#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "dravik/src/resources.hpp"
#include "nif_bind/nif_bind.hpp"
#include "orvane_engine/src/runtime/pool_sizing.hpp"
#include "orvane_engine/src/scan/edge/edge_dst_counts.hpp"
#include "orvane_engine/src/scan/edge/value_histogram.hpp"
#include "orvane_engine/src/scan/join_count.hpp"

namespace dravik {
namespace {

namespace scan = orvane_engine::scan;
using nif::Res;

// Clamps the pool's reported width to at least one, so a width of 0 still asks the scans for one
// worker. The explicit uint64_t argument converts both operands to one type, which std::max needs.
uint64_t pool_width() { return std::max<uint64_t>(orvane_engine::runtime::pool_size_once().width, 1); }

nif::Result<std::vector<uint64_t>> shard_scan_value_histogram(Res<ShardRes> s, uint64_t value_offset,
                                                              uint64_t n_buckets) {
  auto r = scan::scan_value_histogram(s->box.get(), value_offset, n_buckets, pool_width());
  if (!r.ok()) return nif::error(r.error().text());
  // The buckets are moved out of r, not copied. r is a local that nothing reads after this line.
  return std::move(r.value());
}

nif::Result<std::tuple<nif::Term, std::vector<uint64_t>>> shard_edge_dst_counts(nif::Env env, Res<ShardRes> s,
                                                                               uint64_t rel, bool parallel,
                                                                               uint64_t cap, uint64_t siblings) {
  // Without parallel the scan is given a width of 1 and the pool is not consulted. The cap and
  // siblings go on unchanged.
  auto r = scan::edge_dst_counts(s->box.get(), rel, parallel ? pool_width() : 1, cap, siblings);
  if (!r.ok()) return nif::error(r.error().text());
  const auto& pairs = r.value().pairs;
  // Each pair takes 16 bytes, the destination first and its count after it, so pair i starts at
  // byte 16 * i and three pairs make a 48-byte binary.
  auto bin = nif::Binary::try_alloc(16 * pairs.size());
  if (!bin) return nif::error("shard_edge_dst_counts: the pairs binary could not be allocated");
  uint8_t* out = bin->data();
  for (const auto& [dst, count] : pairs) {
    // Both values are copied in the host's byte order, so whoever decodes the binary must read
    // native-endian 64-bit integers. memcpy also spares the output pointer any alignment demand.
    std::memcpy(out, &dst, 8);
    std::memcpy(out + 8, &count, 8);
    out += 16;
  }
  const auto& st = r.value().stats;
  // The binary becomes a term only after the loop has filled it. The scan's stats travel beside it
  // as a plain list of numbers, in the order the scan keeps them.
  return std::tuple<nif::Term, std::vector<uint64_t>>{bin->into_term(env), std::vector<uint64_t>(st.begin(), st.end())};
}

nif::Result<uint64_t> shard_join_count_cmp(Res<ShardRes> s, nif::Bytes ids, uint64_t field_offset, uint64_t op,
                                           uint64_t threshold) {
  auto r = scan::join_count_cmp(s->box.get(), ids, field_offset, op, threshold);
  if (!r.ok()) return nif::error(r.error().text());
  return r.value();
}

}  // namespace

KORVEL_NIF(shard_scan_value_histogram, nif::kDirtyIo);
KORVEL_NIF(shard_edge_dst_counts, nif::kDirtyIo);
KORVEL_NIF(shard_join_count_cmp, nif::kDirtyIo);

}  // namespace dravik
