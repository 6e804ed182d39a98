#include "orvane_engine/src/image/fold_adjacency.hpp"

#include <algorithm>
#include <bit>
#include <new>

#include "base/src/huge_pages.hpp"
#include "orvane_engine/src/image/fold_csr.hpp"
#include "orvane_engine/src/image/fold_pass.hpp"

namespace orvane_engine::image {

namespace {

IoError invalid(std::string t) { return IoError::msg(std::move(t), IoError::Kind::kInvalidInput); }

// Arrays of one call, one entry a node, on huge pages: the passes reach
// them at the edges' ends, in no order, and past a few megabytes of 4 KiB
// pages nearly every reach would also miss the address cache (at 40 M
// edges a reader's PageRank sums alone take 32 MB). A refused allocation
// is an answer, not an abort.
template <class T>
using NodeArray = base::HugeVector<T>;

template <class T>
IoStatus make(NodeArray<T>& v, uint64_t n, T init) {
  try {
    v.assign(n, init);
    return {};
  } catch (const std::bad_alloc&) {
    return IoError::msg("coloc_fold: no memory for " + std::to_string(n) + " node entries", IoError::Kind::kOther);
  }
}

template <class T>
IoStatus make_parts(std::vector<NodeArray<T>>& parts, uint64_t readers, uint64_t n, T init) {
  try {
    parts.assign(readers, NodeArray<T>(n, init));
    return {};
  } catch (const std::bad_alloc&) {
    return IoError::msg("coloc_fold: no memory for " + std::to_string(readers) + " x " + std::to_string(n) +
                            " node entries",
                        IoError::Kind::kOther);
  }
}

bool present_at(const NodeArray<uint64_t>& bits, uint64_t i) { return (bits[i >> 6] >> (i & 63)) & 1; }

// The `keep` best (id, value) pairs of the present ids: larger value first,
// then smaller id. Each slice keeps its own best, then the best of those.
template <class Value>
std::vector<std::pair<uint64_t, uint64_t>> top_of(const NodeArray<uint64_t>& bits, uint64_t n, uint64_t threads,
                                                  size_t keep, Value value) {
  auto before = [](const auto& a, const auto& b) { return a.second != b.second ? a.second > b.second : a.first < b.first; };
  std::vector<std::vector<std::pair<uint64_t, uint64_t>>> part(threads);
  fold_slices(threads, n, [&](uint64_t j, uint64_t lo, uint64_t hi) {
    auto& got = part[j];
    for (uint64_t i = lo; i < hi; ++i) {
      if (!present_at(bits, i)) continue;
      got.emplace_back(i, value(i));
      if (got.size() >= 4 * keep) {
        std::nth_element(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(keep), got.end(), before);
        got.resize(keep);
      }
    }
  });
  std::vector<std::pair<uint64_t, uint64_t>> all;
  for (auto& p : part) all.insert(all.end(), p.begin(), p.end());
  const size_t k = std::min(keep, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k), all.end(), before);
  all.resize(k);
  return all;
}

// Sums the readers' u32 counts into the first array, saturating.
void merge_counts(std::vector<NodeArray<uint32_t>>& parts, uint64_t n, uint64_t threads) {
  fold_slices(threads, n, [&](uint64_t, uint64_t lo, uint64_t hi) {
    uint32_t* into = parts[0].data();
    for (size_t p = 1; p < parts.size(); ++p) {
      const uint32_t* from = parts[p].data();
      for (uint64_t i = lo; i < hi; ++i) {
        const uint64_t v = uint64_t{into[i]} + from[i];
        into[i] = v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
      }
    }
  });
  parts.resize(1);
}

struct Presence {
  uint64_t n = 0;  // the largest in-bound endpoint + 1; 0 without an edge
  NodeArray<uint64_t> bits;
  uint64_t present = 0;
};

// Two reads: the pack's form checked, the largest endpoint of the edges inside the bound (and every
// edge counted), then which ids occur.
IoResult<Presence> scan_node_presence(const ImageList& list, const FoldPlan& plan, uint64_t bound, uint64_t budget,
                                      FoldResult& r) {
  struct Largest {
    uint64_t max = 0, seen = 0;
    bool any = false;
  };
  std::vector<Largest> big(plan.readers);
  IoStatus st = run_fold_pass(plan, big, [bound](Largest& l, uint64_t s, uint64_t d) {
    ++l.seen;
    if (s >= bound || d >= bound) return;
    l.max = std::max({l.max, s, d});
    l.any = true;
  });
  if (!st.ok()) return st.error();
  // Every later pass reads the same bytes: a pack the first one finds out of
  // form or off its header's figures is refused before any answer.
  st = fold_pass_agrees(plan, list);
  if (!st.ok()) return st.error();
  Presence p;
  uint64_t max_end = 0;
  for (const Largest& l : big) {
    r.edges_seen += l.seen;
    if (l.any) {
      max_end = std::max(max_end, l.max);
      p.n = max_end + 1;
    }
  }
  r.bytes_read += plan.bytes_per_pass;
  // Eight bytes per entry in at most three arrays at once.
  if (p.n > budget / 24 || p.n > (uint64_t{1} << 32)) {
    return invalid("coloc_fold: " + std::to_string(p.n) + " node entries (largest endpoint " + std::to_string(max_end) +
                   ") exceed the fold's memory budget; pass a smaller node bound or raise KORVEL_COLOC_RAM_BUDGET");
  }
  const uint64_t words = (p.n + 63) / 64;
  const uint64_t readers = std::min(plan.readers, std::max<uint64_t>(1, fold_readers(8 * words, 8 * words, budget)));
  std::vector<NodeArray<uint64_t>> parts;
  st = make_parts<uint64_t>(parts, readers, words, 0);
  if (!st.ok()) return st.error();
  const uint64_t n = p.n;
  st = run_fold_pass(plan, parts, [n](NodeArray<uint64_t>& b, uint64_t s, uint64_t d) {
    if (s >= n || d >= n) return;
    b[s >> 6] |= uint64_t{1} << (s & 63);
    b[d >> 6] |= uint64_t{1} << (d & 63);
  });
  if (!st.ok()) return st.error();
  r.bytes_read += plan.bytes_per_pass;
  for (size_t k = 1; k < parts.size(); ++k) {
    for (uint64_t w = 0; w < words; ++w) parts[0][w] |= parts[k][w];
  }
  p.bits = std::move(parts[0]);
  for (uint64_t w : p.bits) p.present += static_cast<uint64_t>(std::popcount(w));
  return p;
}

// Per-reader u32 counts at the source (and the destination when `both`),
// summed.
IoResult<NodeArray<uint32_t>> count_pass(const FoldPlan& plan, uint64_t n, bool both, uint64_t budget,
                                           FoldResult& r) {
  const uint64_t readers = std::min(plan.readers, std::max<uint64_t>(1, fold_readers(4 * n, 4 * n, budget)));
  std::vector<NodeArray<uint32_t>> parts;
  IoStatus st = make_parts<uint32_t>(parts, readers, n, 0);
  if (!st.ok()) return st.error();
  st = run_fold_pass(plan, parts, [n, both](NodeArray<uint32_t>& c, uint64_t s, uint64_t d) {
    if (s >= n || d >= n) return;
    c[s] += c[s] != UINT32_MAX;
    if (both) c[d] += c[d] != UINT32_MAX;
  });
  if (!st.ok()) return st.error();
  r.bytes_read += plan.bytes_per_pass;
  merge_counts(parts, n, plan.readers);
  return std::move(parts[0]);
}

IoStatus degree_kernel(const FoldPlan& plan, const Presence& p, bool count_in, uint64_t budget, FoldResult& r) {
  auto deg = count_pass(plan, p.n, count_in, budget, r);
  if (!deg.ok()) return deg.error();
  const NodeArray<uint32_t>& c = deg.value();
  r.top = top_of(p.bits, p.n, plan.readers, 32, [&](uint64_t i) { return uint64_t{c[i]}; });
  r.sweeps = 1;
  return {};
}

// Label propagation, every sweep from the labels of the sweep before: the
// readers lower the next labels in place (an atomic minimum, so the answer
// does not depend on their timing). A node's label and its next label sit
// side by side in one 8-byte cell, so an edge's far end costs one cache
// line, not two: the ends are in no order, and past the last-level cache
// each line is a miss. Ids are below 2^32 (the presence scan refuses more
// entries), so 32 bits hold a label.
IoStatus wcc_kernel(const FoldPlan& plan, const Presence& p, FoldResult& r) {
  const uint64_t n = p.n;
  struct Cell {
    uint32_t label, next;
  };
  static_assert(sizeof(Cell) == 8);
  NodeArray<Cell> cells;
  IoStatus st = make<Cell>(cells, n, Cell{0, 0});
  if (!st.ok()) return st;
  for (uint64_t i = 0; i < n; ++i) cells[i] = Cell{static_cast<uint32_t>(i), static_cast<uint32_t>(i)};
  Cell* c = cells.data();
  std::vector<char> unused(plan.readers);
  r.sweeps = 0;
  for (bool changed = true; changed;) {
    if (r.sweeps == kWccSweepCap) {
      return invalid("coloc_fold: wcc still changing after the cap of " + std::to_string(kWccSweepCap) +
                     " sweeps (the labels are not final, so no answer is given)");
    }
    st = run_fold_pass(plan, unused, [&](char&, uint64_t s, uint64_t d) {
      if (s >= n || d >= n) return;
      const uint32_t m = std::min(c[s].label, c[d].label);
      for (uint32_t* at : {&c[s].next, &c[d].next}) {
        uint32_t was = __atomic_load_n(at, __ATOMIC_RELAXED);
        while (m < was && !__atomic_compare_exchange_n(at, &was, m, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
        }
      }
    });
    if (!st.ok()) return st;
    ++r.sweeps;
    r.bytes_read += plan.bytes_per_pass;
    std::vector<uint8_t> moved(plan.readers, 0);
    fold_slices(plan.readers, n, [&](uint64_t j, uint64_t lo, uint64_t hi) {
      bool m = false;
      for (uint64_t i = lo; i < hi; ++i) {
        m |= c[i].next < c[i].label;
        c[i].label = c[i].next;
      }
      moved[j] = m;
    });
    changed = std::find(moved.begin(), moved.end(), 1) != moved.end();
  }
  // Each component's label is its smallest id: count members by label.
  NodeArray<uint64_t> members;
  st = make<uint64_t>(members, n, 0);
  if (!st.ok()) return st;
  for (uint64_t i = 0; i < n; ++i) {
    if (!present_at(p.bits, i)) continue;
    const uint64_t k = ++members[cells[i].label];
    r.components += k == 1;
    r.largest = std::max(r.largest, k);
  }
  return {};
}

IoStatus pagerank_kernel(const FoldPlan& plan, const Presence& p, const FoldRequest& req, uint64_t budget,
                         FoldResult& r) {
  const uint64_t n = p.n;
  if (p.present == 0) {
    r.sweeps = 0;
    return {};
  }
  auto outdeg = count_pass(plan, n, false, budget, r);
  if (!outdeg.ok()) return outdeg.error();
  NodeArray<double> inv, rank, contrib;
  IoStatus st = make<double>(inv, n, 0.0);
  if (st.ok()) st = make<double>(rank, n, 0.0);
  if (st.ok()) st = make<double>(contrib, n, 0.0);
  if (!st.ok()) return st;
  const double np = static_cast<double>(p.present);
  for (uint64_t i = 0; i < n; ++i) {
    const uint32_t o = outdeg.value()[i];
    inv[i] = o == 0 ? 0.0 : 1.0 / o;
    rank[i] = present_at(p.bits, i) ? 1.0 / np : 0.0;
  }
  NodeArray<uint32_t>().swap(outdeg.value());
  const uint64_t readers = std::min(plan.readers, std::max<uint64_t>(1, fold_readers(8 * n, 32 * n, budget)));
  std::vector<NodeArray<double>> acc;
  st = make_parts<double>(acc, readers, n, 0.0);
  if (!st.ok()) return st;
  const double base = (1.0 - req.damping) / np;
  const double* give = contrib.data();
  for (uint32_t it = 0; it < req.iterations; ++it) {
    double dangling = 0;
    for (uint64_t i = 0; i < n; ++i) {
      if (inv[i] == 0.0 && present_at(p.bits, i)) dangling += rank[i];
      contrib[i] = rank[i] * inv[i];
    }
    st = run_fold_pass(plan, acc, [give, n](NodeArray<double>& a, uint64_t s, uint64_t d) {
      if (s >= n || d >= n) return;
      a[d] += give[s];
    });
    if (!st.ok()) return st;
    r.bytes_read += plan.bytes_per_pass;
    const double t = dangling * req.damping / np + base;
    fold_slices(plan.readers, n, [&](uint64_t, uint64_t lo, uint64_t hi) {
      for (uint64_t i = lo; i < hi; ++i) {
        double sum = 0;
        for (auto& a : acc) {
          sum += a[i];
          a[i] = 0.0;
        }
        rank[i] = present_at(p.bits, i) ? t + req.damping * sum : 0.0;
      }
    });
  }
  r.top = top_of(p.bits, n, plan.readers, 100, [&](uint64_t i) { return std::bit_cast<uint64_t>(rank[i]); });
  r.sweeps = req.iterations;
  return {};
}

IoStatus triangle_kernel(const FoldPlan& plan, const Presence& p, uint64_t budget, FoldResult& r) {
  auto built = build_fold_csr(plan, p.n, budget);
  if (!built.ok()) return built.error();
  r.bytes_read += built.value().bytes_counted;
  r.triangles = triangle_count(built.value().csr, plan.readers);
  r.sweeps = 1;
  return {};
}

}  // namespace

IoResult<FoldResult> fold_adjacency(const ImageList& list, const FoldRequest& req) {
  const uint64_t budget = coloc_ram_budget();
  auto plan = plan_fold(list, std::max<uint64_t>(1, fold_readers(0, 0, budget)));
  if (!plan.ok()) return plan.error();
  FoldResult r;
  auto pres = scan_node_presence(list, plan.value(), req.node_bound, budget, r);
  if (!pres.ok()) return pres.error();
  const Presence& p = pres.value();
  r.present = p.present;
  r.sweeps = 1;
  IoStatus st;
  switch (req.kind) {
    case FoldKindTag::kDegree:
    case FoldKindTag::kDegreeOut:
      st = degree_kernel(plan.value(), p, req.kind == FoldKindTag::kDegree, budget, r);
      break;
    case FoldKindTag::kWcc:
      st = wcc_kernel(plan.value(), p, r);
      break;
    case FoldKindTag::kPagerank:
      st = pagerank_kernel(plan.value(), p, req, budget, r);
      break;
    case FoldKindTag::kTriangle:
      st = triangle_kernel(plan.value(), p, budget, r);
      break;
  }
  if (!st.ok()) return st.error();
  return r;
}

}  // namespace orvane_engine::image
