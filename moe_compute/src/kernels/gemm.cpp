/*
 * Multiplies f32 activation rows by one stored weight matrix, choosing the path by the form the
 * operand came in. grid_gemm checks the shape first, then hands over to one form function. Flat
 * and grid weights go to f32_widen_gemm in a single call, which does its own split by parts. Runs,
 * bf16e4 and staged weights are cut into row segments or blocks, each multiplied inside one Fan
 * job and joined again in row order. Cells and groups take one activation row at a time.
 */
#include "moe_compute/src/kernels/gemm.hpp"

#include <algorithm>
#include <cstring>

#include "base/src/panic.hpp"
#include "compute_base/src/bf16e4.hpp"
#include "moe_compute/src/kernels/gemv.hpp"

namespace moe_compute::kernels {

namespace {

std::string n2s(uint64_t v) { return std::to_string(v); }

// Adds the remainder test instead of computing a + b - 1, which could wrap for a large a; b must
// not be zero. For 7 and 4 it gives 1 + 1 = 2.
uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

// The band split of the Fan's band maps: at most four bands per unit of
// width, one job per band, results back in item order. Segments and staged
// blocks go through it.
template <class T, class F>
std::vector<T> segment_bands(fan::Fan& fan, uint64_t count, const F& f) {
  std::vector<T> out;
  if (count == 0) return out;
  uint64_t t = 4 * fan.width(1);
  if (t == 0) t = 1;
  t = std::min(t, count);
  // Rounding up can leave fewer bands than t: 10 items with t = 8 give b = 2 and 5 bands.
  const uint64_t b = std::max<uint64_t>(ceil_div(count, t), 1);
  const uint64_t bands = ceil_div(count, b);
  // Each job appends to its own slot, so the jobs need no lock, and joining the slots by index
  // restores item order whichever job ends first.
  std::vector<std::vector<T>> slots(bands);
  std::vector<fan::Job> jobs;
  jobs.reserve(bands);
  for (uint64_t i = 0; i < bands; ++i) {
    // i is captured by value because the loop moves on before the job runs; everything else is by
    // reference and must outlive fan.run.
    jobs.emplace_back([&, i] {
      for (uint64_t r = i * b; r < std::min((i + 1) * b, count); ++r) slots[i].push_back(f(r));
    });
  }
  fan.run(std::move(jobs));
  out.reserve(count);
  for (auto& s : slots)
    for (auto& v : s) out.push_back(std::move(v));
  return out;
}

// With one part, or fewer than two items, f runs on the calling thread; both ways give the results
// in index order.
template <class T, class F>
std::vector<T> segments_run(fan::Fan& fan, uint64_t count, uint64_t parts, const F& f) {
  if (parts > 1 && count >= 2) return segment_bands<T>(fan, count, f);
  std::vector<T> out;
  out.reserve(count);
  for (uint64_t i = 0; i < count; ++i) out.push_back(f(i));
  return out;
}

// Row r of every segment result appended to output row r, in segment order.
F32Rows assemble(uint64_t m, const std::vector<F32Rows>& parts_out) {
  F32Rows out(m);
  for (const F32Rows& seg : parts_out) {
    for (uint64_t r = 0; r < m && r < seg.size(); ++r) out[r].insert(out[r].end(), seg[r].begin(), seg[r].end());
  }
  return out;
}

// Rows per segment: n over parts, rounded up to a multiple of 4. For n = 100 and parts = 3, 34
// becomes 36. The floor of 4 also keeps the band above zero, without which cut_segments would
// never advance.
uint64_t segment_band(uint64_t n, uint64_t parts) {
  const uint64_t b = ceil_div(n, std::max<uint64_t>(parts, 1));
  return std::max<uint64_t>(ceil_div(b, 4) * 4, 4);
}

// Rows [a, b) of one entry. cut_segments makes no empty segment, so b - 1 below cannot wrap.
struct Segment {
  uint64_t entry, a, b;
};

// A segment stays within one entry, and an empty range gives none. Range [0, 10) at band 4 gives
// [0, 4), [4, 8) and [8, 10); the last step shrinks to what is left, so a stops exactly at the
// range's end.
std::vector<Segment> cut_segments(const std::vector<std::pair<uint64_t, uint64_t>>& ranges, uint64_t band) {
  std::vector<Segment> segs;
  for (uint64_t e = 0; e < ranges.size(); ++e) {
    for (uint64_t a = ranges[e].first; a < ranges[e].second; a += std::min(band, ranges[e].second - a)) {
      segs.push_back({e, a, std::min(a + band, ranges[e].second)});
    }
  }
  return segs;
}

base::Result<F32Rows> flat_gemm(fan::Fan& fan, const FlatOperand& op, uint64_t n, uint64_t k, const ActRows& rows,
                                uint64_t parts) {
  (void)gemm_tile::available();
  // Flat rows lie end to end, so the step between them is just the row width, 2 * k bytes.
  return f32_widen_gemm(fan, op.bytes, n, k, 2 * k, rows, parts);
}

base::Result<F32Rows> grid_form(fan::Fan& fan, const GridOperand& op, uint64_t n, uint64_t k, const ActRows& rows,
                                uint64_t parts) {
  (void)gemm_tile::available();
  return f32_widen_gemm(fan, op.bytes, n, k, op.stride, rows, parts);
}

base::Result<F32Rows> runs_form(fan::Fan& fan, const RunsOperand& op, uint64_t n, uint64_t k, const ActRows& rows,
                                uint64_t parts) {
  const uint64_t m = rows.size();
  if (m == 0) return F32Rows{};
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (const RunEntry& r : op.runs) ranges.emplace_back(0, r.rows);
  // The band comes from the n rows of the whole matrix, not of one run, so many short runs can
  // give more segments than parts.
  const std::vector<Segment> segs = cut_segments(ranges, segment_band(n, parts));
  // A segment's bytes [a * stride, (b - 1) * stride + row_bytes) must lie in
  // its run; runs come from caller binaries, so this is checked up front.
  for (const Segment& s : segs) {
    const RunEntry& run = op.runs[s.entry];
    // The last row needs only row_bytes, not a full stride: rows [0, 4) at stride 128 with 100 B a
    // row end at 3 * 128 + 100 = 484.
    uint64_t end = 0;
    if (__builtin_mul_overflow(s.b - 1, op.stride, &end) || __builtin_add_overflow(end, op.row_bytes, &end) ||
        end > run.bytes.size()) {
      return base::error("view_shape: runs run " + n2s(s.entry) + " rows [" + n2s(s.a) + ", " + n2s(s.b) +
                         ") pass its " + n2s(run.bytes.size()) + " B at stride " + n2s(op.stride));
    }
  }
  auto results = segments_run<F32Rows>(fan, segs.size(), parts, [&](uint64_t i) {
    const Segment& s = segs[i];
    const RunEntry& run = op.runs[s.entry];
    // These products cannot wrap, since the check above already passed for the larger row index b
    // - 1.
    const uint64_t from = s.a * op.stride, to = (s.b - 1) * op.stride + op.row_bytes;
    (void)gemm_tile::available();
    // The subspan starts at row a, so the kernel counts rows from 0. Parts is 1 because the
    // segments already carry the split.
    return f32_widen_gemm(fan, run.bytes.subspan(from, to - from), s.b - s.a, k, op.stride, rows, 1);
  });
  return assemble(m, results);
}

base::Result<F32Rows> bf16e4_form(fan::Fan& fan, const Bf16e4Operand& op, uint64_t n, uint64_t k,
                                  const ActRows& rows, uint64_t parts) {
  const uint64_t m = rows.size();
  if (m == 0) return F32Rows{};
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  // A range whose end lies before its first row becomes empty and yields no segment.
  for (const Bf16e4Entry& e : op.entries) ranges.emplace_back(e.first, std::max(e.first, e.end));
  const std::vector<Segment> segs = cut_segments(ranges, segment_band(n, parts));
  auto results = segments_run<base::Result<F32Rows>>(fan, segs.size(), parts, [&](uint64_t i) -> base::Result<F32Rows> {
    const Segment& s = segs[i];
    const Bf16e4Entry& e = op.entries[s.entry];
    auto fail = [&](const std::string& why) {
      return base::error("e4_gemm: run " + n2s(s.entry) + " rows [" + n2s(s.a) + ", " + n2s(s.b) + "): " + why);
    };
    auto shape = compute_base::bf16e4_frame_shape(e.frame.data(), e.frame.size());
    if (!shape.ok()) return fail(shape.error());
    // The element count is bounded before the buffer is allocated, which also keeps elems * 2 from
    // wrapping.
    uint64_t elems = 0;
    if (__builtin_mul_overflow(s.b - s.a, k, &elems) || elems > (uint64_t{1} << 40)) {
      return fail("rows [" + n2s(s.a) + ", " + n2s(s.b) + ") x " + n2s(k) + " do not fit a buffer");
    }
    (void)gemm_tile::available();
    std::vector<uint16_t> buf(elems, 0);
    auto st = compute_base::bf16e4_rows_decode(e.frame.data(), e.frame.size(), shape.value().rows, k, s.a, s.b, k,
                                               buf.data(), elems, k);
    if (!st.ok()) return fail(st.error());
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(buf.data()), elems * 2);
    return f32_widen_gemm(fan, bytes, s.b - s.a, k, 2 * k, rows, 1);
  });
  std::vector<F32Rows> ok;
  ok.reserve(results.size());
  // Every segment has run by now; the first failure in segment order is answered, so the error
  // does not depend on which job finished first.
  for (auto& r : results) {
    if (!r.ok()) return base::error(r.take_error());
    ok.push_back(std::move(r).value());
  }
  return assemble(m, ok);
}

// One cell product per activation row, each its own batch split by parts.
// The view is made once for all rows of the call.
base::Result<F32Rows> cell_rows_form(fan::Fan& fan, const GemmOperand& op, uint64_t n, uint64_t k,
                                     const ActRows& rows, uint64_t parts) {
  F32Rows out;
  if (rows.empty()) return out;
  MatrixView v;
  const bool cells = op.form == ViewForm::Cells;
  if (cells) {
    v.form = MatrixView::Form::Cells;
    v.cell = op.cells.cell;
  } else {
    v.form = MatrixView::Form::Groups;
    v.groups = op.groups.groups;
    v.per_object = op.groups.rows_per_group;
  }
  out.reserve(rows.size());
  for (const auto& row : rows) {
    (void)no_avx();
    // A short row panics here, while a longer one is cut to its first k values.
    if (row.size() < k) {
      base::panic("grid_gemm: an activation row of " + n2s(row.size()) + " values, K is " + n2s(k));
    }
    const std::span<const float> x = row.first(k);
    out.push_back(cells ? cells_gemv(fan, v, n, k, x, parts) : groups_gemv(fan, v, n, k, x, parts));
  }
  return out;
}

// Grows to the largest block a thread has staged and is never cleared, so stage must write all the
// bytes the product then reads.
thread_local std::vector<uint8_t> t_stage_buffer;

base::Result<F32Rows> staged_form(fan::Fan& fan, const StagedOperand& op, uint64_t n, uint64_t k, const ActRows& rows,
                                  uint64_t parts) {
  const StagedWeight& w = *op.weight;
  // Staged weights want exactly k values a row, and this is tested before the direct kernel sees
  // the rows.
  for (const auto& row : rows) {
    if (row.size() != k) {
      return base::error("view_shape: an activation row of " + n2s(row.size()) + " for a staged " + w.name() +
                         " in_dim " + n2s(k));
    }
  }
  // Whatever a direct kernel answers is final, an error included; the decoding path and its
  // counter are reached only when there is none.
  if (auto direct = w.try_gemm(0, n, rows, parts)) return std::move(*direct);
  KernelCounters::instance().mx_stage_scalar_calls.fetch_add(1, std::memory_order_relaxed);
  const uint64_t m = rows.size();
  // Filled to full width first, so that blocks can be copied in by offset; n = 0 still answers m
  // empty rows.
  F32Rows answer = f32_rows_repeat(std::vector<float>(n, 0.0f), m);
  if (m == 0 || n == 0) return answer;
  const uint64_t c = staged_block_rows(k);
  const uint64_t blocks = ceil_div(n, c);
  auto results = segments_run<F32Rows>(fan, blocks, parts, [&](uint64_t i) {
    const uint64_t first = i * c, end = std::min(first + c, n);
    std::vector<uint8_t>& buf = t_stage_buffer;
    const uint64_t bytes = (end - first) * 2 * k;
    if (buf.size() < bytes) buf.resize(bytes, 0);
    w.stage(first, end, buf.data(), bytes);
    (void)gemm_tile::available();
    return f32_widen_gemm(fan, std::span<const uint8_t>(buf.data(), bytes), end - first, k, 2 * k, rows, 1);
  });
  for (uint64_t i = 0; i < blocks; ++i) {
    // Every block but the last holds c rows, so block i starts at output i * c.
    for (uint64_t r = 0; r < m; ++r) std::copy(results[i][r].begin(), results[i][r].end(), answer[r].begin() + i * c);
  }
  return answer;
}

}  // namespace

base::Status operand_shape_check(const GemmOperand& op, uint64_t n, uint64_t k) {
  auto rows_text = [&](const char* what, uint64_t rows, uint64_t row_bytes) {
    return base::error(std::string("view_shape: ") + what + " [" + n2s(rows) + " x " + n2s(row_bytes) +
                       " B], expected [" + n2s(n) + " x " + n2s(2 * k) + " B]");
  };
  switch (op.form) {
    case ViewForm::Flat: {
      // A size that overflows counts as a mismatch; 3 x 5 expects 30 B.
      uint64_t want = 0;
      if (__builtin_mul_overflow(n, k, &want) || __builtin_mul_overflow(want, 2, &want) ||
          op.flat.bytes.size() != want) {
        return base::error("view_shape: flat " + n2s(op.flat.bytes.size()) + " B, expected [" + n2s(n) + " x " +
                           n2s(k) + "] bf16");
      }
      break;
    }
    case ViewForm::Cells:
      if (op.cells.cell.rows != n || op.cells.cell.row_bytes != 2 * k) {
        return rows_text("cells", op.cells.cell.rows, op.cells.cell.row_bytes);
      }
      break;
    case ViewForm::Groups:
      if (op.groups.groups.total_rows != n || op.groups.groups.row_bytes != 2 * k) {
        return rows_text("groups", op.groups.groups.total_rows, op.groups.groups.row_bytes);
      }
      break;
    // Only the row count and width are compared; whether the rows fit the bytes at this stride is
    // checked later in f32_widen_gemm, which panics.
    case ViewForm::Grid:
      if (op.grid.rows != n || op.grid.row_bytes != 2 * k) return rows_text("grid", op.grid.rows, op.grid.row_bytes);
      break;
    case ViewForm::Runs:
      if (op.runs.rows != n || op.runs.row_bytes != 2 * k) return rows_text("runs", op.runs.rows, op.runs.row_bytes);
      break;
    case ViewForm::Bf16e4:
      if (op.e4.rows != n || op.e4.in_dim != k) {
        return base::error("view_shape: bf16e4 [" + n2s(op.e4.rows) + " x " + n2s(op.e4.in_dim) + "], expected [" +
                           n2s(n) + " x " + n2s(k) + "]");
      }
      break;
    case ViewForm::Staged: {
      // The weight pointer must be set, as it is dereferenced without a test.
      const StagedWeight& w = *op.staged.weight;
      if (w.rows() != n || w.in_dim() != k) {
        return base::error("view_shape: staged " + w.name() + " [" + n2s(w.rows()) + " x " + n2s(w.in_dim()) +
                           "], expected [" + n2s(n) + " x " + n2s(k) + "]");
      }
      break;
    }
  }
  return base::ok_status();
}

uint64_t staged_block_rows(uint64_t k) {
  constexpr uint64_t kBudget = 262144;
  if (2 * k > kBudget) return 4;
  // Dividing and multiplying by 4 rounds down: k = 1000 gives 131, then 128 rows. At k = 40000 the
  // quotient 3 rounds to 0 and the floor of 4 applies, so wide rows go over the budget. k = 0 is
  // counted as 1 to avoid dividing by zero.
  return std::max<uint64_t>(kBudget / (2 * std::max<uint64_t>(k, 1)) / 4 * 4, 4);
}

base::Result<F32Rows> grid_gemm(fan::Fan& fan, const GemmOperand& op, uint64_t n, uint64_t k, const ActRows& rows,
                                uint64_t parts) {
  auto shape = operand_shape_check(op, n, k);
  if (!shape.ok()) return base::error(shape.error());
  switch (op.form) {
    case ViewForm::Flat: return flat_gemm(fan, op.flat, n, k, rows, parts);
    case ViewForm::Cells:
    case ViewForm::Groups: return cell_rows_form(fan, op, n, k, rows, parts);
    case ViewForm::Grid: return grid_form(fan, op.grid, n, k, rows, parts);
    case ViewForm::Staged: return staged_form(fan, op.staged, n, k, rows, parts);
    case ViewForm::Runs: return runs_form(fan, op.runs, n, k, rows, parts);
    // Leaves the switch for the return below it, so that the function ends in a return on every
    // path.
    case ViewForm::Bf16e4: break;
  }
  return bf16e4_form(fan, op.e4, n, k, rows, parts);
}

base::Result<F32Rows> grid_gemm(const GemmOperand& op, uint64_t n, uint64_t k, const ActRows& rows, uint64_t parts) {
  return grid_gemm(fan::installed(), op, n, k, rows, parts);
}

}  // namespace moe_compute::kernels
