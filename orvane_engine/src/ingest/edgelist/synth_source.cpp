/*
 * Generates a reproducible graph from five numbers, with no stored edges. Parsing checks the
 * numbers and places a cursor (`next`, `k`) on the part's first source; each later call appends
 * edges from that cursor and moves it on. Destinations depend on the source, edge index, degree,
 * seed and N, but not on the part, so splitting the work leaves the graph unchanged.
 */
#include "orvane_engine/src/ingest/edgelist/synth_source.hpp"

#include "base/src/count_parse.hpp"
#include "base/src/splitmix.hpp"
#include "orvane_engine/src/ingest/edgelist/edge_container.hpp"

namespace orvane_engine::ingest {
namespace {

base::Error refused(const std::string& path, const char* why) {
  return base::error("synthetic source " + path + ": " + why + " (want synth:N:DEG:SEED:PART:PARTS)");
}

}  // namespace

base::Result<SynthSource> synth_source_parse(const std::string& path) {
  // The caller has already matched the prefix: it is cut off here unchecked, and substr throws on
  // a text shorter than it.
  std::string_view rest = std::string_view(path).substr(kSynthPrefix.size());
  uint64_t fields[5] = {};
  size_t count = 0;
  while (true) {
    const size_t colon = rest.find(':');
    const std::string_view piece = rest.substr(0, colon);
    const std::optional<uint64_t> v = base::parse_count(piece);
    if (!v) return refused(path, "every field is an unsigned integer");
    if (count < 5) fields[count] = *v;
    ++count;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  if (count != 5) return refused(path, "five fields");
  SynthSource s;
  s.n = fields[0];
  s.deg = fields[1];
  s.seed = fields[2];
  const uint64_t part = fields[3];
  s.parts = fields[4];
  if (!(part < s.parts && s.deg >= 1 && s.n >= 1)) return refused(path, "N, DEG and PARTS must be >= 1, and PART < PARTS");
  if (!(s.n < 0xFFFFFFFFull)) {
    return refused(path, "ids 1..=N must stay below u32::MAX (a larger id space makes the store sparse)");
  }
  uint64_t total = 0;
  if (__builtin_mul_overflow(s.n, s.deg, &total)) return refused(path, "N x DEG overflows u64");
  // Id 0 is not in the graph, so part 0 starts at PARTS: with PARTS = 4 it emits 4, 8, 12 and part
  // 3 emits 3, 7, 11.
  s.next = part == 0 ? s.parts : part;
  s.k = 0;
  return s;
}

uint64_t synth_destination(const SynthSource& s, uint64_t source, uint64_t k) noexcept {
  const uint64_t c = source * s.deg + k;
  return base::splitmix64(c ^ s.seed) % s.n + 1;
}

uint64_t synth_next_edges(SynthSource& s, uint64_t max_edges, std::vector<uint8_t>& edges,
                          std::vector<uint64_t>& ids) {
  uint64_t produced = 0;
  while (s.next <= s.n && produced < max_edges) {
    // A source split over two calls is listed once, by the call that emits its edge 0.
    if (s.k == 0) ids.push_back(s.next);
    append_edge_container(edges, s.next, synth_destination(s, s.next, s.k), 0);
    ++produced;
    if (++s.k == s.deg) {
      s.k = 0;
      uint64_t next = 0;
      // UINT64_MAX is above any accepted N, so an overflowing step ends the source instead of
      // wrapping to a small id.
      s.next = __builtin_add_overflow(s.next, s.parts, &next) ? UINT64_MAX : next;
    }
  }
  return produced;
}

}  // namespace orvane_engine::ingest
