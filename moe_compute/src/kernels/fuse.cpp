#include "moe_compute/src/kernels/fuse.hpp"

#include <algorithm>

namespace moe_compute::kernels {

namespace {

// Bands a part of the fused pass (see gemm_many).
constexpr uint64_t kFusedBandsPerPart = 4;

std::string n2s(uint64_t v) { return std::to_string(v); }

base::Error named(const std::string& name, const std::string& text) { return base::error(name + ": " + text); }

// Rows [lo, hi) of a staged weight, as a staged weight of its own.
class StagedWindow final : public StagedWeight {
 public:
  StagedWindow(std::shared_ptr<const StagedWeight> w, uint64_t lo, uint64_t hi) : w_(std::move(w)), lo_(lo), hi_(hi) {}
  uint64_t rows() const override { return hi_ - lo_; }
  uint64_t in_dim() const override { return w_->in_dim(); }
  void stage(uint64_t first, uint64_t end, uint8_t* out, uint64_t cap) const override {
    w_->stage(first + lo_, end + lo_, out, cap);
  }
  std::string name() const override { return w_->name(); }
  std::optional<base::Result<F32Rows>> try_gemm(uint64_t first, uint64_t end, const ActRows& rows,
                                                uint64_t parts) const override {
    return w_->try_gemm(first + lo_, end + lo_, rows, parts);
  }

 private:
  std::shared_ptr<const StagedWeight> w_;
  uint64_t lo_, hi_;
};

}  // namespace

base::Result<GemmOperand> operand_window(const GemmOperand& op, uint64_t lo, uint64_t hi, uint64_t k) {
  if (op.form == ViewForm::Cells || op.form == ViewForm::Groups) {
    return base::error("band: this view form (cells / groups) does not band");
  }
  if (op.form == ViewForm::Flat) {
    const FlatOperand* f = &op.flat;
    return GemmOperand(std::in_place_type<FlatOperand>,
                       FlatOperand{f->bytes.subspan(lo * 2 * k, (hi - lo) * 2 * k), f->keep});
  }
  if (op.form == ViewForm::Grid) {
    const GridOperand* g = &op.grid;
    const uint64_t from = lo * g->stride, len = (hi - 1 - lo) * g->stride + g->row_bytes;
    if (from > g->bytes.size() || len > g->bytes.size() - from) {
      return base::error("band: rows [" + n2s(lo) + ", " + n2s(hi) + ") pass the grid's " + n2s(g->bytes.size()) + " B");
    }
    return GemmOperand(std::in_place_type<GridOperand>,
                       GridOperand{hi - lo, g->row_bytes, g->stride, g->bytes.subspan(from, len)});
  }
  if (op.form == ViewForm::Staged) {
    const StagedOperand* s = &op.staged;
    return GemmOperand(std::in_place_type<StagedOperand>,
                       StagedOperand{std::make_shared<StagedWindow>(s->weight, lo, hi)});
  }
  if (op.form == ViewForm::Runs) {
    const RunsOperand* r = &op.runs;
    auto pieces = runs_window(r->runs, lo, hi, r->stride, r->row_bytes);
    if (!pieces.ok()) return base::error(pieces.take_error());
    if (pieces.value().size() == 1) {
      return GemmOperand(std::in_place_type<GridOperand>,
                         GridOperand{hi - lo, r->row_bytes, r->stride, pieces.value()[0].bytes});
    }
    return GemmOperand(std::in_place_type<RunsOperand>,
                       RunsOperand{hi - lo, r->row_bytes, r->stride, std::move(pieces).value()});
  }
  const Bf16e4Operand& e = op.e4;
  Bf16e4Operand out{hi - lo, e.in_dim, {}};
  uint64_t at = 0;
  for (const Bf16e4Entry& en : e.entries) {
    const uint64_t count = en.end > en.first ? en.end - en.first : 0;
    const uint64_t a = std::max(lo, at), b = std::min(hi, at + count);
    if (a < b) out.entries.push_back({en.frame, en.block, en.first + (a - at), en.first + (b - at)});
    at += count;
  }
  return GemmOperand(std::in_place_type<Bf16e4Operand>, std::move(out));
}

namespace {

// The operand of a whole tensor: the reader's matrix view, made an operand.
base::Result<GemmOperand> matrix_operand(const WeightReader& reader, const std::string& name) {
  return reader.operand(name);
}

// Rows [a, b) of entry e over its operand, written into columns
// [col + a, col + b) of the output rows `out` (M rows holding the entry's N
// values from column col). A plain bf16 window (flat or grid) is multiplied
// in place; any other form through grid_gemm, its rows copied in.
base::Status band_job(fan::Fan& fan, const GemmOperand& op, const MatrixEntry& e, uint64_t a, uint64_t b,
                      F32Rows& out, uint64_t col) {
  const uint64_t lo = e.r0 + a, hi = e.r0 + b;
  if (lo >= hi || hi > e.t) return named(e.name, "band: rows [" + n2s(lo) + ", " + n2s(hi) + ") of " + n2s(e.t));
  auto shape = operand_shape_check(op, e.t, e.k);
  if (!shape.ok()) return named(e.name, shape.error());
  auto sub = operand_window(op, lo, hi, e.k);
  if (!sub.ok()) return named(e.name, sub.error());
  const GemmOperand& w = sub.value();
  if (w.form == ViewForm::Flat || w.form == ViewForm::Grid) {
    // As grid_gemm's own check of the window, which can only hold here.
    auto window = operand_shape_check(w, hi - lo, e.k);
    if (!window.ok()) return named(e.name, window.error());
    (void)gemm_tile::available();
    if (w.form == ViewForm::Flat) {
      f32_widen_gemm_into(w.flat.bytes, hi - lo, e.k, 2 * e.k, e.rows, out, col + a);
    } else {
      f32_widen_gemm_into(w.grid.bytes, hi - lo, e.k, w.grid.stride, e.rows, out, col + a);
    }
    return base::ok_status();
  }
  auto part = grid_gemm(fan, w, hi - lo, e.k, e.rows, 1);
  if (!part.ok()) return named(e.name, part.error());
  for (size_t r = 0; r < out.size() && r < part.value().size(); ++r) {
    std::copy(part.value()[r].begin(), part.value()[r].end(), out[r].begin() + static_cast<std::ptrdiff_t>(col + a));
  }
  return base::ok_status();
}

base::Result<F32Rows> single_product(fan::Fan& fan, const WeightReader& reader, const MatrixEntry& e, uint64_t parts) {
  if (e.rows.empty()) return F32Rows{};
  if (e.r0 == 0 && e.t == e.n) return tensor_gemm(fan, reader, e.name, e.n, e.k, e.rows, parts);
  auto view = reader.rows(e.name, e.r0, e.n, 2 * e.k);
  if (!view.ok()) return base::error(view.take_error());
  auto op = cell_view_read(view.value());
  if (!op.ok()) return base::error(op.take_error());
  auto out = grid_gemm(fan, op.value(), e.n, e.k, e.rows, parts);
  if (!out.ok()) return named(e.name, out.error());
  return out;
}

// Row r of `part` appended to row r of `into`.
void append_rows(F32Rows& into, const F32Rows& part) {
  for (size_t r = 0; r < into.size() && r < part.size(); ++r) {
    into[r].insert(into[r].end(), part[r].begin(), part[r].end());
  }
}

// A cut tensor's groups of a few rows as one summed product: each group
// here holds N rows of only w inputs (128 for a column-cut o_proj or down),
// so a band of one group streams a few KiB, and the fused pass over the
// groups paid a job, an operand lookup and a result of its own per band.
// The summed kernel reads every group once and adds in group order, the
// bits of the fused pass. Answers nothing, for the fused pass to take, when
// a group is not a plain bf16 slice that the kernel reads in place, or its
// read or shape fails (the fused pass then answers as it always did).
std::optional<F32Rows> group_sum_direct(fan::Fan& fan, const WeightReader& reader, const std::string& name,
                                        const GroupDesc& group, uint64_t n, const ActRows& rows, uint64_t parts) {
  if (!f32_widen_group_sum_serves(rows.size())) return std::nullopt;
  const uint64_t k = group.w, groups = group.g1 - group.g0;
  std::vector<SummedWeight> weights;
  weights.reserve(groups);
  for (uint64_t g = group.g0; g < group.g1; ++g) {
    auto op = matrix_operand(reader, group_name(name, g));
    if (!op.ok() || !operand_shape_check(op.value(), n, k).ok()) return std::nullopt;
    SummedWeight w;
    if (op.value().form == ViewForm::Flat) {
      w = {op.value().flat.bytes, 2 * k};
    } else if (op.value().form == ViewForm::Grid) {
      w = {op.value().grid.bytes, op.value().grid.stride};
    } else {
      return std::nullopt;
    }
    // Every row inside the slice, or the fused pass's own answer for it.
    const uint64_t len = w.weight.size();
    if (n > 0 && (2 * k > len || (w.row_step != 0 && n - 1 > (len - 2 * k) / w.row_step))) return std::nullopt;
    weights.push_back(w);
  }
  // The counters as the fused pass (or, with one group or one part, the
  // single products) count them.
  KernelCounters& kc = KernelCounters::instance();
  if (groups >= 2 && parts >= 2) {
    const uint64_t bands_asked = parts > UINT64_MAX / kFusedBandsPerPart ? UINT64_MAX : kFusedBandsPerPart * parts;
    const uint64_t bands = fused_band_count_equal(groups, n, bands_asked);
    kc.kernel_f32widen_calls.fetch_add(bands, std::memory_order_relaxed);
    kc.fused_fans.fetch_add(1, std::memory_order_relaxed);
    kc.fused_matrices.fetch_add(groups, std::memory_order_relaxed);
  } else {
    kc.kernel_f32widen_calls.fetch_add(groups, std::memory_order_relaxed);
  }
  return f32_widen_group_sum(fan, weights, n, k, rows, parts);
}

}  // namespace

base::Result<F32Rows> tensor_gemm(fan::Fan& fan, const WeightReader& reader, const std::string& name, uint64_t n,
                                  uint64_t k, const ActRows& rows, uint64_t parts) {
  auto op = matrix_operand(reader, name);
  if (!op.ok()) return base::error(op.take_error());
  auto out = grid_gemm(fan, op.value(), n, k, rows, parts);
  if (!out.ok()) return named(name, out.error());
  return out;
}

base::Result<std::vector<RunEntry>> runs_window(const std::vector<RunEntry>& runs, uint64_t lo, uint64_t hi,
                                                uint64_t stride, uint64_t row_bytes) {
  std::vector<RunEntry> out;
  size_t i = std::partition_point(runs.begin(), runs.end(),
                                  [&](const RunEntry& r) { return r.first_row + r.rows <= lo; }) -
             runs.begin();
  for (; i < runs.size() && runs[i].first_row < hi; ++i) {
    const RunEntry& r = runs[i];
    const uint64_t a = std::max(lo, r.first_row), b = std::min(r.first_row + r.rows, hi);
    if (a >= b) continue;
    const uint64_t from = (a - r.first_row) * stride, to = (b - r.first_row - 1) * stride + row_bytes;
    if (to > r.bytes.size()) {
      return base::error("band: run rows [" + n2s(a) + ", " + n2s(b) + ") pass the run's " + n2s(r.bytes.size()) + " B");
    }
    out.push_back({r.bytes.subspan(from, to - from), a - lo, b - a});
  }
  return out;
}

namespace {

// The bands of an entry of n rows, out of `total` rows asked `parts` bands:
// band(a, b) for each, in ascending rows.
template <class Band>
void entry_bands(uint64_t n, uint64_t total, uint64_t parts, Band band) {
  // ceil(parts * n / total) in 128 bits: parts * n may pass 64.
  const unsigned __int128 prod = static_cast<unsigned __int128>(parts) * n;
  const uint64_t share = static_cast<uint64_t>((prod + total - 1) / total);
  const uint64_t count = std::max<uint64_t>(std::min(n / 16, share), 1);
  const auto bound = [&](uint64_t i) {
    return i == count ? n : static_cast<uint64_t>(static_cast<unsigned __int128>(i) * n / count) / 4 * 4;
  };
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t a = bound(i), b = bound(i + 1);
    if (a < b) band(a, b);
  }
}

}  // namespace

std::vector<FusedBand> fused_band_plan(const std::vector<uint64_t>& active_rows, uint64_t parts) {
  uint64_t total = 0;
  for (uint64_t n : active_rows) total += n;
  total = std::max<uint64_t>(total, 1);
  std::vector<FusedBand> bands;
  for (size_t e = 0; e < active_rows.size(); ++e) {
    entry_bands(active_rows[e], total, parts, [&](uint64_t a, uint64_t b) { bands.push_back({e, a, b}); });
  }
  return bands;
}

uint64_t fused_band_count_equal(uint64_t entries, uint64_t n, uint64_t parts) {
  uint64_t total = 0;
  if (__builtin_mul_overflow(entries, n, &total)) total = UINT64_MAX;
  total = std::max<uint64_t>(total, 1);
  uint64_t one = 0;
  entry_bands(n, total, parts, [&](uint64_t, uint64_t) { ++one; });
  return one * entries;
}

namespace {

// The entries that take part in a fused pass and the operand of each, read
// once for every band of it; none when the entries go as single products.
struct FusedOperands {
  std::vector<size_t> active;
  std::vector<GemmOperand> ops;
  bool fused = false;
};

FusedOperands fused_operands(const WeightReader& reader, const std::vector<MatrixEntry>& entries, uint64_t parts) {
  FusedOperands f;
  f.active.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i)
    if (!entries[i].rows.empty()) f.active.push_back(i);
  f.fused = f.active.size() >= 2 && parts >= 2;
  if (!f.fused) return f;
  // Only operands that band go through the fused pass; cell rows split
  // their own work in the single products.
  f.ops.reserve(f.active.size());
  for (size_t i : f.active) {
    auto op = matrix_operand(reader, entries[i].name);
    if (!op.ok() || op.value().form == ViewForm::Cells || op.value().form == ViewForm::Groups) {
      f.fused = false;
      f.ops.clear();
      return f;
    }
    f.ops.push_back(std::move(op).value());
  }
  return f;
}

base::Result<std::vector<F32Rows>> single_products(fan::Fan& fan, const WeightReader& reader,
                                                   const std::vector<MatrixEntry>& entries, uint64_t parts) {
  std::vector<F32Rows> outs(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    auto r = single_product(fan, reader, entries[i], parts);
    if (!r.ok()) return base::error(r.take_error());
    outs[i] = std::move(r).value();
  }
  return outs;
}

// Where an active entry's answer goes: columns [col, col + n) of out's rows,
// sized before the run.
struct EntryOut {
  F32Rows* out;
  uint64_t col;
};

// The fused pass over f's entries, active entry j written to dests[j].
base::Status fused_run(fan::Fan& fan, const std::vector<MatrixEntry>& entries, const FusedOperands& f,
                       uint64_t parts, const std::vector<EntryOut>& dests) {
  std::vector<uint64_t> rows;
  rows.reserve(f.active.size());
  for (size_t i : f.active) rows.push_back(entries[i].n);
  // Four bands a part: with one a part, every claimer of the batch holds one
  // band and a claimer held up (descheduled, or late to the batch) holds the
  // whole batch up by its share; with four the others take over the bands it
  // has not reached.
  const uint64_t bands_asked = parts > UINT64_MAX / kFusedBandsPerPart ? UINT64_MAX : kFusedBandsPerPart * parts;
  const std::vector<FusedBand> plan = fused_band_plan(rows, bands_asked);
  // One job per band; a band that is the fused pass's own unit of work.
  std::vector<std::optional<base::Status>> results(plan.size());
  // What every job reads, behind one pointer: a job of a pointer and an
  // index is small enough that making it allocates nothing.
  struct Pass {
    fan::Fan& fan;
    const std::vector<FusedBand>& plan;
    const FusedOperands& f;
    const std::vector<MatrixEntry>& entries;
    const std::vector<EntryOut>& dests;
    std::vector<std::optional<base::Status>>& results;
  } pass{fan, plan, f, entries, dests, results};
  std::vector<fan::Job> jobs;
  jobs.reserve(plan.size());
  for (size_t b = 0; b < plan.size(); ++b) {
    jobs.emplace_back([p = &pass, b] {
      const FusedBand& band = p->plan[b];
      const EntryOut& d = p->dests[band.entry];
      p->results[b] = band_job(p->fan, p->f.ops[band.entry], p->entries[p->f.active[band.entry]], band.a, band.b,
                               *d.out, d.col);
    });
  }
  KernelCounters& kc = KernelCounters::instance();
  struct Count {
    KernelCounters& kc;
    uint64_t n;
    ~Count() {
      kc.fused_fans.fetch_add(1, std::memory_order_relaxed);
      kc.fused_matrices.fetch_add(n, std::memory_order_relaxed);
    }
  } count{kc, f.active.size()};
  fan.run(std::move(jobs));
  for (size_t b = 0; b < plan.size(); ++b) {
    if (!results[b]->ok()) return base::error(results[b]->error());
  }
  return base::ok_status();
}

}  // namespace

base::Result<std::vector<F32Rows>> gemm_many(fan::Fan& fan, const WeightReader& reader,
                                             const std::vector<MatrixEntry>& entries, uint64_t parts) {
  const FusedOperands f = fused_operands(reader, entries, parts);
  if (!f.fused) return single_products(fan, reader, entries, parts);
  std::vector<F32Rows> outs(entries.size());
  // Every entry's output made whole before the run: its bands write their
  // own columns of it, so a band allocates no result and the caller copies
  // none (bands cover their entry's rows in order, so this is what
  // appending the bands' results in band order gives).
  std::vector<EntryOut> dests;
  dests.reserve(f.active.size());
  for (size_t i : f.active) {
    outs[i] = F32Rows(entries[i].rows.size(), std::vector<float>(entries[i].n));
    dests.push_back({&outs[i], 0});
  }
  auto st = fused_run(fan, entries, f, parts, dests);
  if (!st.ok()) return base::error(st.error());
  return outs;
}

base::Result<std::vector<F32Rows>> gemm_many_views(fan::Fan& fan, const WeightReader& reader,
                                                   const std::vector<WholeEntry>& entries, uint64_t parts) {
  std::vector<MatrixEntry> full;
  full.reserve(entries.size());
  for (const WholeEntry& e : entries) full.push_back({e.name, e.rows, e.n, e.k, 0, e.n});
  return gemm_many(fan, reader, full, parts);
}

base::Result<std::vector<F32Rows>> gemm_mats(fan::Fan& fan, bool cut_store, const WeightReader& reader,
                                             const std::vector<MatrixRequest>& requests, uint64_t parts) {
  // Whole-tensor entries made in place (a cut request names dozens).
  std::vector<MatrixEntry> entries;
  size_t count = 0;
  for (const MatrixRequest& q : requests) {
    if (!q.group || q.group->flag == 2 || !cut_store) {
      ++count;
    } else if (q.group->g1 > q.group->g0) {
      count += q.group->g1 - q.group->g0;
    }
  }
  entries.reserve(count);
  std::vector<std::pair<size_t, size_t>> spans;  // per request: [first entry, end entry)
  spans.reserve(requests.size());
  for (const MatrixRequest& q : requests) {
    const size_t first = entries.size();
    if (!q.group || q.group->flag == 2) {
      entries.push_back({q.name, q.rows, q.n, q.k, 0, q.n});
    } else if (q.group->g1 > q.group->g0) {
      const uint64_t n = q.group->rows_per_group;
      if (cut_store) {
        for (uint64_t g = q.group->g0; g < q.group->g1; ++g) {
          entries.push_back({group_name(q.name, g), q.rows, n, q.k, 0, n});
        }
      } else {
        entries.push_back({q.name, q.rows, n, q.k, 0, n});
      }
    }
    spans.emplace_back(first, entries.size());
  }
  const FusedOperands f = fused_operands(reader, entries, parts);
  if (f.fused) {
    // A request's entries written side by side into its answer, each at the
    // columns appending the entries' answers in order puts it.
    std::vector<F32Rows> answer(requests.size());
    std::vector<EntryOut> dests;
    dests.reserve(f.active.size());
    size_t j = 0;
    for (size_t i = 0; i < requests.size(); ++i) {
      uint64_t width = 0;
      for (size_t e = spans[i].first; e < spans[i].second; ++e) {
        if (!entries[e].rows.empty()) width += entries[e].n;
      }
      answer[i] = F32Rows(requests[i].rows.size(), std::vector<float>(width));
      uint64_t col = 0;
      for (size_t e = spans[i].first; e < spans[i].second; ++e) {
        if (j < f.active.size() && f.active[j] == e) {
          dests.push_back({&answer[i], col});
          col += entries[e].n;
          ++j;
        }
      }
    }
    auto st = fused_run(fan, entries, f, parts, dests);
    if (!st.ok()) return base::error(st.error());
    return answer;
  }
  auto outs = single_products(fan, reader, entries, parts);
  if (!outs.ok()) return base::error(outs.take_error());
  std::vector<F32Rows> answer;
  answer.reserve(requests.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    F32Rows out(requests[i].rows.size());
    // Sized once for all its entries' rows (a cut request has dozens).
    for (size_t r = 0; r < out.size(); ++r) {
      size_t len = 0;
      for (size_t e = spans[i].first; e < spans[i].second; ++e) {
        if (r < outs.value()[e].size()) len += outs.value()[e][r].size();
      }
      out[r].reserve(len);
    }
    for (size_t e = spans[i].first; e < spans[i].second; ++e) append_rows(out, outs.value()[e]);
    answer.push_back(std::move(out));
  }
  return answer;
}

base::Result<std::vector<F32Rows>> gemm_rows_multi(fan::Fan& fan, bool cut_store, const WeightReader& reader,
                                                   const std::vector<MatrixDesc>& descs, uint64_t k,
                                                   const ActRows& rows, uint64_t parts) {
  std::vector<MatrixRequest> requests;
  for (const MatrixDesc& d : descs) requests.push_back({d.name, rows, 0, k, d.group});
  return gemm_mats(fan, cut_store, reader, requests, parts);
}

base::Result<F32Rows> gemm_group_sum(fan::Fan& fan, bool cut_store, const WeightReader& reader,
                                     const std::string& name, const GroupDesc& group, uint64_t n, const ActRows& rows,
                                     uint64_t parts) {
  if (group.g0 >= group.g1) return F32Rows{};
  if (!cut_store) return tensor_gemm(fan, reader, name, n, group.w, rows, parts);
  const uint64_t groups = group.g1 - group.g0;
  uint64_t need = 0;
  if (__builtin_mul_overflow(groups, group.w, &need)) need = UINT64_MAX;
  for (const auto& row : rows) {
    if (row.size() < need) {
      return base::error("gemm_group_sum: " + name + ": an activation row of " + n2s(row.size()) + " for " +
                         n2s(groups) + " groups of " + n2s(group.w));
    }
  }
  if (auto fast = group_sum_direct(fan, reader, name, group, n, rows, parts)) return std::move(*fast);
  std::vector<WholeEntry> entries;
  for (uint64_t g = group.g0; g < group.g1; ++g) {
    ActRows part;
    for (const auto& row : rows) part.push_back(row.subspan((g - group.g0) * group.w, group.w));
    entries.push_back({group_name(name, g), std::move(part), n, group.w});
  }
  auto outs = gemm_many_views(fan, reader, entries, parts);
  if (!outs.ok()) return base::error(outs.take_error());
  F32Rows sum = std::move(outs.value()[0]);
  for (size_t g = 1; g < outs.value().size(); ++g) {
    const F32Rows& add = outs.value()[g];
    for (size_t r = 0; r < sum.size() && r < add.size(); ++r) {
      for (size_t i = 0; i < sum[r].size() && i < add[r].size(); ++i) sum[r][i] += add[r][i];
    }
  }
  return sum;
}

namespace {

// The block windows rank d.rank owns of an n-row tensor, as gemm_mats
// requests: one, or two when its last block is the tensor's short one.
std::vector<MatrixRequest> owned_requests(const OwnedDesc& d, uint64_t n, uint64_t k, const ActRows& rows) {
  constexpr uint64_t kBlock = 128;
  if (!d.cut) return {{d.name, rows, 0, k, GroupPart{n, 1, 0, 1, 0}}};
  if (d.ranks == 0) base::panic("gemm_owned_blocks: a cut tensor needs at least one rank");
  const uint64_t h = n / kBlock + (n % kBlock != 0);
  const uint64_t m = static_cast<uint64_t>(static_cast<unsigned __int128>(d.rank) * h / d.ranks);
  const uint64_t g = static_cast<uint64_t>(static_cast<unsigned __int128>(d.rank + 1) * h / d.ranks);
  if (n % kBlock != 0 && m != g && g == h) {
    return {{d.name, rows, 0, k, GroupPart{kBlock, h, m, h - 1, 0}},
            {d.name, rows, 0, k, GroupPart{n % kBlock, h, h - 1, h, 0}}};
  }
  return {{d.name, rows, 0, k, GroupPart{kBlock, h, m, g, 0}}};
}

}  // namespace

base::Result<std::vector<F32Rows>> gemm_owned_blocks_many(fan::Fan& fan, const WeightReader& reader,
                                                          const std::vector<OwnedDesc>& descs, uint64_t n, uint64_t k,
                                                          const ActRows& rows, uint64_t parts) {
  if (descs.empty()) return std::vector<F32Rows>{};
  const bool cut = descs.front().cut;
  for (const OwnedDesc& d : descs) {
    if (d.cut != cut) base::panic("gemm_owned_blocks_many: cut and whole tensors in one pass");
  }
  std::vector<MatrixRequest> requests;
  std::vector<size_t> ends;  // per desc, the end of its requests
  for (const OwnedDesc& d : descs) {
    for (MatrixRequest& q : owned_requests(d, n, k, rows)) requests.push_back(std::move(q));
    ends.push_back(requests.size());
  }
  auto outs = gemm_mats(fan, cut, reader, requests, parts);
  if (!outs.ok()) return base::error(outs.take_error());
  std::vector<F32Rows> answer;
  answer.reserve(descs.size());
  size_t at = 0;
  for (const size_t end : ends) {
    F32Rows out = std::move(outs.value()[at]);
    for (size_t e = at + 1; e < end; ++e) append_rows(out, outs.value()[e]);
    answer.push_back(std::move(out));
    at = end;
  }
  return answer;
}

base::Result<F32Rows> gemm_owned_blocks(fan::Fan& fan, const WeightReader& reader, const OwnedDesc& d, uint64_t n,
                                        uint64_t k, const ActRows& rows) {
  auto outs = gemm_owned_blocks_many(fan, reader, {d}, n, k, rows, 1);
  if (!outs.ok()) return base::error(outs.take_error());
  return std::move(outs.value().front());
}

}  // namespace moe_compute::kernels
