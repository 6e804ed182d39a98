// Call spans: which rows of a forward step belong to which text. A call's
// spans tile its rows from 0 in order, each text at most once; the check
// here refuses any other list before a kernel sizes or indexes by it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/src/panic.hpp"
#include "base/src/result.hpp"

namespace moe_compute::kernels {

struct CallSpan {
  uint64_t text = 0;
  uint64_t first = 0;  // first call row
  uint64_t end = 0;    // end call row
  uint32_t pos = 0;    // position of the first row
  uint64_t rows() const { return end - first; }
};

// positions: one per session text (the text's cached positions, n-gram
// position or delta position, whichever the caller's state keeps).
base::Status call_spans_check(std::span<const int64_t> positions, std::span<const CallSpan> spans,
                              uint64_t total_rows);

// The spans' texts' entries of `states`, one per span in span order; a text
// past the list or met twice panics.
template <class T>
std::vector<T*> check_spans(std::vector<T>& states, std::span<const CallSpan> spans) {
  std::vector<T*> out;
  std::vector<bool> seen(states.size(), false);
  for (const CallSpan& s : spans) {
    if (s.text >= states.size()) base::panic("check_spans: text " + std::to_string(s.text) + " of " + std::to_string(states.size()));
    if (seen[s.text]) base::panic("check_spans: distinct texts");
    seen[s.text] = true;
    out.push_back(&states[s.text]);
  }
  return out;
}

}  // namespace moe_compute::kernels
