#include "orvane_engine/src/image/fold_csr.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <string>

namespace orvane_engine::image {

namespace {

constexpr uint64_t kVertexBlock = 2048;
constexpr uint64_t kPage = 4096;

// |a ∩ b| of two ascending lists; a long list is searched, not walked.
uint64_t common(const uint32_t* a, uint64_t na, const uint32_t* b, uint64_t nb) {
  if (na > nb) {
    std::swap(a, b);
    std::swap(na, nb);
  }
  uint64_t c = 0;
  if (na * 16 < nb) {
    const uint32_t* lo = b;
    const uint32_t* const end = b + nb;
    for (uint64_t i = 0; i < na && lo != end; ++i) {
      lo = std::lower_bound(lo, end, a[i]);
      if (lo != end && *lo == a[i]) {
        ++c;
        ++lo;
      }
    }
    return c;
  }
  uint64_t i = 0, j = 0;
  while (i < na && j < nb) {
    if (a[i] == b[j]) {
      ++c;
      ++i;
      ++j;
    } else if (a[i] < b[j]) {
      ++i;
    } else {
      ++j;
    }
  }
  return c;
}

// Where the fill puts each edge.
struct FillTarget {
  const uint32_t* deg;
  uint64_t* cursor;
  uint32_t* nb;
};

// One reader's fill, each edge in three steps kStep edges apart, the line
// the next step needs asked for at the step before: its ends' degrees on
// arrival, then the lower end's cursor, then the slot the cursor gives. The
// pack holds the edges by source, so most lower ends and every slot lie
// anywhere in the cursors and the lists (at 40 M edges, 32 MB and 320 MB),
// and a fill that waits for each miss in turn was the largest part of the
// triangle kind's time (at 40 M edges a third of it, more than the count).
// Which slot of its list an edge lands in changes nothing: the lists are
// sorted afterwards.
class alignas(64) FillLane {
 public:
  void push(const FillTarget& t, uint32_t a, uint32_t b) {
    const uint64_t i = pushed_++;
    ring_[i % kRing] = Slot{a, b, 0};
    __builtin_prefetch(t.deg + a);
    __builtin_prefetch(t.deg + b);
    if (i >= kStep) orient(t, i - kStep);
    if (i >= 2 * kStep) claim(t, i - 2 * kStep);
    if (i >= 3 * kStep) store(t, i - 3 * kStep);
  }

  // The steps still owed once the pass is over, in the same order.
  void finish(const FillTarget& t) {
    const uint64_t n = pushed_;
    for (uint64_t j = n > kStep ? n - kStep : 0; j < n; ++j) orient(t, j);
    for (uint64_t j = n > 2 * kStep ? n - 2 * kStep : 0; j < n; ++j) claim(t, j);
    for (uint64_t j = n > 3 * kStep ? n - 3 * kStep : 0; j < n; ++j) store(t, j);
    pushed_ = 0;
  }

 private:
  static constexpr uint64_t kStep = 16, kRing = 64;  // the ring holds every edge between its first and last step
  static_assert(kRing > 3 * kStep && (kRing & (kRing - 1)) == 0);
  struct Slot {
    uint32_t lo, hi;
    uint64_t at;
  };

  void orient(const FillTarget& t, uint64_t j) {
    Slot& e = ring_[j % kRing];
    const uint32_t da = t.deg[e.lo], db = t.deg[e.hi];
    if (da != db ? db < da : e.hi < e.lo) std::swap(e.lo, e.hi);
    __builtin_prefetch(t.cursor + e.lo, 1);
  }
  void claim(const FillTarget& t, uint64_t j) {
    Slot& e = ring_[j % kRing];
    e.at = __atomic_fetch_add(&t.cursor[e.lo], 1, __ATOMIC_RELAXED);
    __builtin_prefetch(t.nb + e.at, 1);
  }
  void store(const FillTarget& t, uint64_t j) {
    const Slot& e = ring_[j % kRing];
    t.nb[e.at] = e.hi;
  }

  Slot ring_[kRing];
  uint64_t pushed_ = 0;
};

// Cuts the lists to their packed length. A huge-page array keeps its
// mapping and gives the pages past the end back: a copy to a fitting array
// would move every list once more (160 MB at 40 M edges) and for a moment
// hold both. A smaller one is copied as before.
void give_back_tail(base::HugeVector<uint32_t>& v, uint64_t w) {
  v.resize(w);
  const uint64_t held = 4 * static_cast<uint64_t>(v.capacity());
  if (held < base::kHugePageBytes) {
    v.shrink_to_fit();
    return;
  }
  const auto at = reinterpret_cast<uintptr_t>(v.data());
  const uintptr_t from = (at + 4 * w + kPage - 1) / kPage * kPage, to = (at + held) / kPage * kPage;
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

}  // namespace

IoResult<FoldCsrBuilt> build_fold_csr(const FoldPlan& plan, uint64_t n, uint64_t budget) {
  FoldCsrBuilt out;
  auto refused = [&](uint64_t need) {
    return IoError::msg("coloc_fold: the triangle adjacency needs " + std::to_string(need) +
                            " bytes, more than the fold's memory budget of " + std::to_string(budget) +
                            " (raise KORVEL_COLOC_RAM_BUDGET or pass a smaller node bound)",
                        IoError::Kind::kInvalidInput);
  };
  // Undirected degrees, repeats included: each reader counts into its own
  // array, the arrays are summed slice by slice.
  const uint64_t fixed = 20 * (n + 1);  // degrees, offsets, cursors
  const uint64_t readers = std::min(plan.readers, fold_readers(4 * n, fixed, budget));
  if (readers == 0) return refused(fixed + 4 * n);
  base::HugeVector<uint32_t> deg;
  std::vector<base::HugeVector<uint32_t>> part;
  try {
    deg.assign(n, 0);
    part.assign(readers, base::HugeVector<uint32_t>(n, 0));
  } catch (const std::bad_alloc&) {
    return refused(fixed + 4 * n * readers);
  }
  IoStatus st = run_fold_pass(plan, part, [n](base::HugeVector<uint32_t>& c, uint64_t s, uint64_t d) {
    if (s == d || s >= n || d >= n) return;
    c[s] += c[s] != UINT32_MAX;
    c[d] += c[d] != UINT32_MAX;
  });
  if (!st.ok()) return st.error();
  out.bytes_counted = plan.bytes_per_pass;
  fold_slices(readers, n, [&](uint64_t, uint64_t lo, uint64_t hi) {
    for (auto& p : part) {
      for (uint64_t i = lo; i < hi; ++i) {
        const uint64_t v = uint64_t{deg[i]} + p[i];
        deg[i] = v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
      }
    }
  });
  std::vector<base::HugeVector<uint32_t>>().swap(part);
  // Room for every edge at its lower end: half the undirected degree sum,
  // at most, but a vertex's share is only known after the fill; so each
  // vertex gets its whole degree and the lists are packed afterwards.
  base::HugeVector<uint64_t>& off = out.csr.offsets;
  base::HugeVector<uint64_t> cur;
  uint64_t total = 0;
  try {
    off.assign(n + 1, 0);
    for (uint64_t v = 0; v < n; ++v) {
      off[v] = total;
      total += deg[v];
    }
    off[n] = total;
    if (fixed + 4 * total > budget) return refused(fixed + 4 * total);
    cur.assign(off.begin(), off.end() - 1);
    out.csr.neighbours.assign(total, 0);
  } catch (const std::bad_alloc&) {
    return refused(fixed + 4 * total);
  }
  // Each edge goes to the list of its lower end by (degree, id).
  uint32_t* nb = out.csr.neighbours.data();
  uint64_t* cursor = cur.data();
  const FillTarget target{deg.data(), cursor, nb};
  std::vector<FillLane> lanes(readers);
  st = run_fold_pass(plan, lanes, [&](FillLane& lane, uint64_t s, uint64_t d) {
    if (s == d || s >= n || d >= n) return;
    lane.push(target, static_cast<uint32_t>(s), static_cast<uint32_t>(d));
  });
  if (!st.ok()) return st.error();
  for (FillLane& lane : lanes) lane.finish(target);
  // Sort and de-duplicate each list in place, then pack them down.
  std::atomic<uint64_t> next{0};
  (void)fold_readers_run(readers, [&](uint64_t) -> IoStatus {
    for (uint64_t b = next.fetch_add(1); b * kVertexBlock < n; b = next.fetch_add(1)) {
      const uint64_t hi = std::min(n, (b + 1) * kVertexBlock);
      for (uint64_t v = b * kVertexBlock; v < hi; ++v) {
        uint32_t* first = nb + off[v];
        uint32_t* last = nb + cursor[v];
        std::sort(first, last);
        cursor[v] = off[v] + static_cast<uint64_t>(std::unique(first, last) - first);
      }
    }
    return {};
  });
  uint64_t w = 0;
  for (uint64_t v = 0; v < n; ++v) {
    const uint64_t from = off[v], len = cursor[v] - from;
    off[v] = w;
    if (w != from) std::copy(nb + from, nb + from + len, nb + w);
    w += len;
  }
  off[n] = w;
  give_back_tail(out.csr.neighbours, w);
  return out;
}

uint64_t triangle_count_range(const FoldCsr& csr, uint64_t first, uint64_t end) {
  const uint64_t* off = csr.offsets.data();
  const uint32_t* nb = csr.neighbours.data();
  // The lists of [first, end) lie one after another, so the neighbours met
  // next are known well ahead: their offsets are asked for kAhead2 steps
  // before they are needed and their lists kAhead steps before. Once the
  // adjacency outgrows the cache every list met is a miss (at 40 M edges
  // the lists and offsets take over 200 MB), and the walk's own loads
  // would wait for them one after another.
  constexpr uint64_t kAhead = 8, kAhead2 = 16;
  const uint64_t last = off[end];
  uint64_t t = 0;
  for (uint64_t u = first; u < end; ++u) {
    const uint32_t* lu = nb + off[u];
    const uint64_t nu = off[u + 1] - off[u];
    for (uint64_t p = 0; p < nu; ++p) {
      const uint64_t at = off[u] + p;
      if (at + kAhead2 < last) __builtin_prefetch(off + nb[at + kAhead2], 0, 1);
      if (at + kAhead < last) __builtin_prefetch(nb + off[nb[at + kAhead]], 0, 1);
      const uint32_t v = lu[p];
      t += common(lu, nu, nb + off[v], off[v + 1] - off[v]);
    }
  }
  return t;
}

uint64_t triangle_count(const FoldCsr& csr, uint64_t threads) {
  const uint64_t n = csr.offsets.empty() ? 0 : csr.offsets.size() - 1;
  threads = std::max<uint64_t>(threads, 1);
  std::vector<uint64_t> sums(threads, 0);
  std::atomic<uint64_t> next{0};
  // Blocks of vertices taken in turn: the lists are short but uneven.
  (void)fold_readers_run(threads, [&](uint64_t j) -> IoStatus {
    for (uint64_t b = next.fetch_add(1); b * kVertexBlock < n; b = next.fetch_add(1)) {
      sums[j] += triangle_count_range(csr, b * kVertexBlock, std::min(n, (b + 1) * kVertexBlock));
    }
    return {};
  });
  uint64_t t = 0;
  for (uint64_t s : sums) t += s;
  return t;
}

}  // namespace orvane_engine::image
