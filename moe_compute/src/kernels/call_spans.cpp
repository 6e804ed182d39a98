/*
 * Checks a call's span list in one pass, carrying the end of the previous span as the row where
 * the next must begin. The first mismatch is returned as an error, and the caller's positions are
 * only read.
 */
#include "moe_compute/src/kernels/call_spans.hpp"

#include "base/src/panic.hpp"

namespace moe_compute::kernels {

namespace {
std::string n2s(uint64_t v) { return std::to_string(v); }
}  // namespace

base::Status call_spans_check(std::span<const int64_t> positions, std::span<const CallSpan> spans,
                              uint64_t total_rows) {
  uint64_t prev = 0;
  std::vector<bool> seen(positions.size(), false);
  for (const CallSpan& s : spans) {
    // Gaps, overlaps and reordering all fail here, while an empty span (end equal to first)
    // passes. Spans 0..3 and 3..5 tile 5 rows.
    if (s.end < s.first || s.first != prev) {
      return base::error("fwd_spans: span " + n2s(s.first) + ".." + n2s(s.end) + " does not continue the rows at " +
                         n2s(prev));
    }
    if (s.text >= positions.size()) {
      return base::error("fwd_spans: text " + n2s(s.text) + " of a session with " + n2s(positions.size()) + " texts");
    }
    if (seen[s.text]) return base::error("fwd_spans: text " + n2s(s.text) + " appears twice in one call");
    seen[s.text] = true;
    // The comparison is signed, so a negative stored position matches no span.
    if (static_cast<int64_t>(s.pos) != positions[s.text]) {
      return base::error("fwd_spans: text " + n2s(s.text) + " starts at position " + n2s(s.pos) + ", its state holds " +
                         std::to_string(positions[s.text]));
    }
    prev = s.end;
  }
  // An empty span list passes only for a call of zero rows.
  if (prev != total_rows) return base::error("fwd_spans: the spans cover " + n2s(prev) + " of " + n2s(total_rows) + " rows");
  return base::ok_status();
}

}  // namespace moe_compute::kernels
