// Small pieces the steps of a forward session share: activation views of
// row lists, the clock, and the inline-or-Fan choice of a row loop.
//
// Stateless; the row functions handed to rows_once must be safe to call from
// several threads at once (each writes only its own result).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "moe_compute/src/forward/session_state.hpp"
#include "moe_compute/src/kernels/call_spans.hpp"
#include "moe_compute/src/kernels/fan.hpp"
#include "moe_compute/src/kernels/gemm_tile.hpp"

namespace moe_compute::forward {

inline std::string n2s(uint64_t v) { return std::to_string(v); }
inline uint64_t now_ns() { return static_cast<uint64_t>(kernels::fan::monotonic_ns()); }

inline kernels::ActRows act_rows(const Rows& rows) {
  kernels::ActRows a;
  a.reserve(rows.size());
  for (const auto& r : rows) a.emplace_back(r);
  return a;
}

// f(r) for every row in row order: inline while rows x width is within
// fan_grain, else as Fan bands. The choice never changes a result.
template <class F>
Rows rows_once(kernels::fan::Fan& fan, uint64_t rows, uint64_t width, const F& f) {
  if (kernels::fan::fan_work(rows, width) <= kernels::fan::fan_grain()) {
    Rows out;
    out.reserve(rows);
    for (uint64_t r = 0; r < rows; ++r) out.push_back(f(r));
    return out;
  }
  return kernels::fan::band_map<std::vector<float>>(fan, rows, f);
}

// The step's per-text spans, in text order.
std::vector<kernels::CallSpan> step_spans(const SessionState& s);

// Element r of a list, or the bounds panic naming what was short.
template <class T>
const T& at_row(const std::vector<T>& v, uint64_t r, const char* what) {
  if (r >= v.size()) base::panic(std::string(what) + ": row " + n2s(r) + " past " + n2s(v.size()));
  return v[r];
}

// A weight shorter than `n` values is refused before any row reads it: the
// row kernels index it up to the row's width.
base::Status weight_len_check(const std::vector<float>& w, uint64_t n, const std::string& name);

}  // namespace moe_compute::forward
