// The edge-list cursor NIFs: open a cursor as an EdgelistRes, pull its
// batches, read its counters, lay a window into runs, and tell how many
// edges one batch holds.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "dravik/src/atoms.hpp"
#include "dravik/src/ingest_terms.hpp"
#include "dravik/src/resources.hpp"
#include "nif_bind/nif_bind.hpp"
#include "orvane_engine/src/ingest/edgelist/edge_container.hpp"
#include "orvane_engine/src/ingest/edgelist/edgelist_cursor.hpp"
#include "orvane_engine/src/ingest/huge_advice.hpp"
#include "orvane_engine/src/ingest/edgelist/lay_runs.hpp"

namespace dravik {
namespace {

namespace ingest = orvane_engine::ingest;
using nif::Res;

inline constexpr uint64_t kEdgesPerMiB = 16384;
inline constexpr uint64_t kMiB = 1ull << 20;

// Copies the spans end to end from `into` and leaves `ids` ascending without
// repeats, both on the calling thread. The pool is left to the parse of the
// chunks ahead: while a run of ours is on it, a chunk's parse runs on the
// reader thread alone (several times longer) and holds up the reads behind
// it, which cost more than the copy and the sort save over the pool.
void copy_spans_and_sort(const std::vector<std::span<const uint8_t>>& spans, uint8_t* into,
                         std::vector<uint64_t>& ids) {
  for (const std::span<const uint8_t>& s : spans) {
    std::memcpy(into, s.data(), s.size());
    into += s.size();
  }
  ingest::sort_unique_ids(ids, 1);
}

// max(BufferMiB, 1) x `unit`, saturating: a huge request asks for the most
// there is, never a wrapped small one.
uint64_t times_mib(uint64_t buffer_mib, uint64_t unit) {
  uint64_t v = 0;
  return __builtin_mul_overflow(std::max<uint64_t>(buffer_mib, 1), unit, &v) ? UINT64_MAX : v;
}

nif::Result<Res<EdgelistRes>> edgelist_open(nif::Env env, std::string path, uint64_t buffer_mib, bool destination_pass,
                                            nif::Term byte_limit) {
  const std::optional<uint64_t> limit = decode_byte_limit(env, byte_limit);
  auto cursor = ingest::EdgelistCursor::open(path, times_mib(buffer_mib, kMiB), destination_pass, limit);
  if (!cursor.ok()) return nif::error("edgelist_open " + path + ": " + cursor.error());
  return nif::make_resource<EdgelistRes>(std::move(cursor.value()), times_mib(buffer_mib, kEdgesPerMiB));
}

nif::Result<nif::Term> edgelist_next(nif::Env env, Res<EdgelistRes> r) {
  std::lock_guard<std::mutex> lock(r->mu);
  if (r->poisoned.load()) return nif::error("edgelist_next: cursor poisoned");
  try {
    std::vector<uint8_t>& room = r->edges;
    std::vector<uint64_t>& ids = r->ids;
    // The outputs grow with what the batch yields; nothing is reserved for
    // edges a huge batch size only names. The containers are copied once,
    // from where the parse wrote them into the binary.
    std::vector<std::span<const uint8_t>> spans;
    base::Result<uint64_t> n = r->cursor->next_edge_spans(r->batch_edges, spans, ids, room, false);
    if (!n.ok() || n.value() == 0) {
      // The stream is over: an idle handle holds no batch memory.
      std::vector<uint8_t>().swap(room);
      std::vector<uint64_t>().swap(ids);
      if (!n.ok()) return nif::error("edgelist_next: " + n.error());
      return atoms::edgelist[0];
    }
    size_t bytes = 0;
    for (const std::span<const uint8_t>& s : spans) bytes += s.size();
    std::optional<nif::Binary> bin = nif::Binary::try_alloc(bytes);
    if (!bin) return nif::error("edgelist_next: binary alloc");
    ingest::advise_huge_fill(bin->data(), bytes);
    copy_spans_and_sort(spans, bin->data(), ids);
    nif::Result<nif::Term> e = bin->into_term(env);
    // Little-endian u64s are the ids' own bytes here: one copy.
    static_assert(std::endian::native == std::endian::little);
    nif::Result<nif::Term> i = nif::binary_from_bytes_or_error(
        env, nif::Bytes(reinterpret_cast<const uint8_t*>(ids.data()), ids.size() * 8), "edgelist_next");
    if (!i.ok()) return i;
    return nif::Term(enif_make_tuple2(env.raw, e.value().raw, i.value().raw));
  } catch (...) {
    r->poisoned.store(true);
    throw;
  }
}

nif::Result<std::tuple<uint64_t, uint64_t, uint64_t>> edgelist_edges(Res<EdgelistRes> r) {
  // Never the lock: a read of the next batch may hold it for long, and this
  // runs on a normal scheduler.
  if (r->poisoned.load()) return nif::error("edgelist_edges: cursor poisoned");
  const ingest::EdgelistCursor& c = *r->cursor;
  return std::tuple<uint64_t, uint64_t, uint64_t>{c.edges(), c.malformed(), c.extra_fields()};
}

nif::Result<nif::Term> edgelist_runs(nif::Env env, nif::Bytes edges, nif::Bytes absent) {
  std::vector<uint64_t> ids(absent.size() / 8);
  for (size_t i = 0; i < ids.size(); ++i) std::memcpy(&ids[i], absent.data() + 8 * i, 8);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<uint8_t> out;
  base::Result<uint64_t> k = ingest::lay_runs(edges, std::span<const uint64_t>(ids), out);
  if (!k.ok()) return nif::error("edgelist_runs: " + k.error());
  return nif::binary_from_bytes_or_error(env, out, "edgelist_runs");
}

uint64_t edgelist_batch_rows(uint64_t buffer_mib) { return times_mib(buffer_mib, kEdgesPerMiB); }

}  // namespace

KORVEL_NIF(edgelist_open, nif::kDirtyIo);
KORVEL_NIF(edgelist_next, nif::kDirtyIo);
KORVEL_NIF(edgelist_edges, nif::kNormal);
KORVEL_NIF(edgelist_runs, nif::kDirtyCpu);
KORVEL_NIF(edgelist_batch_rows, nif::kNormal);

}  // namespace dravik
