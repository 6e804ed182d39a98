/*
 * Turns a session's per-text row ranges into call spans, and refuses weights too short for the
 * rows that read them.
 */
#include "moe_compute/src/forward/row_jobs.hpp"

namespace moe_compute::forward {

std::vector<kernels::CallSpan> step_spans(const SessionState& s) {
  std::vector<kernels::CallSpan> spans;
  for (const auto& [first, end] : s.text_rows) {
    // Text and start position come from the range's first row alone.
    const uint32_t text = at_row(s.row_text, first, "step spans");
    spans.push_back({text, first, end, at_row(s.row_pos, first, "step spans")});
  }
  return spans;
}

base::Status weight_len_check(const std::vector<float>& w, uint64_t n, const std::string& name) {
  if (w.size() < n) {
    return base::error("fwd_invalid: " + name + " holds " + n2s(w.size()) + " values for rows of " + n2s(n));
  }
  return base::ok_status();
}

}  // namespace moe_compute::forward
