#include "orvane_engine/src/image/fold_adjacency.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <unordered_map>

namespace orvane_engine::colocate_stream {

namespace {

uint64_t rd64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

struct Edges {
  std::vector<std::pair<uint64_t, uint64_t>> list;
  uint64_t seen = 0, bytes = 0, max_end = 0;
  bool any = false;
};

IoError invalid(std::string t) { return IoError::msg(std::move(t), IoError::Kind::kInvalidInput); }

// Every edge of one pack, by its form.
IoStatus read_pack(const ImageFile& f, const std::string& path, uint64_t bound, uint64_t budget, Edges& out) {
  const int fd = f.buffered.get();
  if (f.fat) {
    return invalid("coloc_fold: " + path + " is a fat image, not a colocated pack (its slots are node records)");
  }
  const uint64_t end = page_floor(f.region);
  AlignedBuf buf(kPassBuffer);
  uint64_t pending = 0;  // EDGE8B: destinations still due for the current node
  uint64_t src = 0;
  auto take = [&](uint64_t s, uint64_t d) -> IoStatus {
    ++out.seen;
    if (s >= bound || d >= bound) return {};
    if ((out.list.size() + 1) * 16 > budget) {
      return invalid("coloc_fold: the images hold more edges than the fold's memory budget of " +
                     std::to_string(budget) + " bytes admits");
    }
    out.list.emplace_back(s, d);
    out.max_end = std::max({out.max_end, s, d});
    out.any = true;
    return {};
  };
  for (uint64_t off = 0; off < end; off += kPassBuffer) {
    const uint64_t len = std::min<uint64_t>(kPassBuffer, end - off);
    IoStatus st = pread_exact(fd, buf.data(), len, off);
    if (!st.ok()) return st;
    out.bytes += len;
    for (uint64_t s = (off == 0 ? 64 : 0); s + 64 <= len; s += 64) {
      const uint8_t* c = buf.data() + s;
      if (!f.edge8b) {
        if ((c[0] >> 4) == 0x2) {
          st = take(rd64(c + 16), rd64(c + 24));
          if (!st.ok()) return st;
        }
        continue;
      }
      if (pending == 0) {
        if ((c[0] & 0xF1) == 0x10) {
          src = rd64(c + 8);
          pending = rd64(c + 24);
        }
        continue;
      }
      const uint64_t k = std::min<uint64_t>(8, pending);
      for (uint64_t i = 0; i < k; ++i) {
        st = take(src, rd64(c + 8 * i));
        if (!st.ok()) return st;
      }
      pending -= k;
    }
  }
  return {};
}

template <class T>
IoResult<std::vector<T>> dense(uint64_t n, T init) {
  try {
    return std::vector<T>(n, init);
  } catch (const std::bad_alloc&) {
    return IoError::msg("coloc_fold: no memory for " + std::to_string(n) + " node entries", IoError::Kind::kOther);
  }
}

void top_of(std::vector<std::pair<uint64_t, uint64_t>>& top, size_t keep) {
  std::sort(top.begin(), top.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  if (top.size() > keep) top.resize(keep);
}

}  // namespace

IoResult<FoldResult> fold_adjacency(const ImageList& list, const FoldRequest& req) {
  const uint64_t budget = coloc_ram_budget();
  Edges e;
  const size_t n_src = std::min(list.images.size(), list.paths.size());
  for (size_t i = 0; i < n_src; ++i) {
    auto st = read_pack(list.images[i], list.paths[i], req.node_bound, budget, e);
    if (!st.ok()) return st.error();
  }
  FoldResult r;
  r.edges_seen = e.seen;
  r.bytes_read = e.bytes;
  const uint64_t n = e.any ? e.max_end + 1 : 0;
  // Eight bytes per entry in at most three arrays at once.
  if (n > budget / 24 || n > (uint64_t{1} << 32)) {
    return invalid("coloc_fold: " + std::to_string(n) + " node entries (largest endpoint " +
                   std::to_string(e.max_end) +
                   ") exceed the fold's memory budget; pass a smaller node bound or raise KORVEL_COLOC_RAM_BUDGET");
  }
  auto pres = dense<uint8_t>(n, 0);
  if (!pres.ok()) return pres.error();
  std::vector<uint8_t>& present = pres.value();
  for (const auto& [s, d] : e.list) present[s] = present[d] = 1;
  for (uint8_t p : present) r.present += p;
  r.sweeps = 1;
  switch (req.kind) {
    case FoldKindTag::kDegree:
    case FoldKindTag::kDegreeOut: {
      auto deg = dense<uint32_t>(n, 0);
      if (!deg.ok()) return deg.error();
      for (const auto& [s, d] : e.list) {
        if (deg.value()[s] != UINT32_MAX) ++deg.value()[s];
        if (req.kind == FoldKindTag::kDegree && deg.value()[d] != UINT32_MAX) ++deg.value()[d];
      }
      for (uint64_t i = 0; i < n; ++i) {
        if (present[i]) r.top.emplace_back(i, deg.value()[i]);
      }
      top_of(r.top, 32);
      break;
    }
    case FoldKindTag::kWcc: {
      auto lab = dense<uint64_t>(n, 0);
      if (!lab.ok()) return lab.error();
      std::vector<uint64_t>& label = lab.value();
      for (uint64_t i = 0; i < n; ++i) label[i] = i;
      r.sweeps = 0;
      for (bool changed = true; changed;) {
        if (r.sweeps == kWccSweepCap) {
          return invalid("coloc_fold: wcc still changing after the cap of " + std::to_string(kWccSweepCap) +
                         " sweeps (the labels are not final, so no answer is given)");
        }
        changed = false;
        auto next = label;
        for (const auto& [s, d] : e.list) {
          const uint64_t m = std::min(label[s], label[d]);
          next[s] = std::min(next[s], m);
          next[d] = std::min(next[d], m);
        }
        for (uint64_t i = 0; i < n; ++i) changed |= next[i] < label[i];
        label.swap(next);
        ++r.sweeps;
        r.bytes_read += e.bytes;
      }
      std::unordered_map<uint64_t, uint64_t> members;
      for (uint64_t i = 0; i < n; ++i) {
        if (present[i]) r.largest = std::max(r.largest, ++members[label[i]]);
      }
      r.components = members.size();
      break;
    }
    case FoldKindTag::kPagerank: {
      if (r.present == 0) {
        r.sweeps = 0;
        break;
      }
      auto out = dense<double>(n, 0.0);
      auto rank = dense<double>(n, 0.0);
      if (!out.ok()) return out.error();
      if (!rank.ok()) return rank.error();
      for (const auto& [s, d] : e.list) out.value()[s] += 1.0;
      std::vector<double>& inv = out.value();
      std::vector<double>& rk = rank.value();
      std::vector<bool> dangling(n, false);
      for (uint64_t i = 0; i < n; ++i) {
        dangling[i] = inv[i] == 0.0;
        inv[i] = inv[i] == 0.0 ? 0.0 : 1.0 / inv[i];
      }
      const double p = static_cast<double>(r.present);
      for (uint64_t i = 0; i < n; ++i) rk[i] = present[i] ? 1.0 / p : 0.0;
      const double base = (1.0 - req.damping) / p;
      std::vector<double> acc(n);
      for (uint32_t it = 0; it < req.iterations; ++it) {
        double dm = 0;
        for (uint64_t i = 0; i < n; ++i) {
          if (present[i] && dangling[i]) dm += rk[i];
        }
        std::fill(acc.begin(), acc.end(), 0.0);
        for (const auto& [s, d] : e.list) acc[d] += rk[s] * inv[s];
        const double t = dm * req.damping / p + base;
        for (uint64_t i = 0; i < n; ++i) rk[i] = present[i] ? t + req.damping * acc[i] : 0.0;
        r.bytes_read += e.bytes;
      }
      for (uint64_t i = 0; i < n; ++i) {
        if (present[i]) r.top.emplace_back(i, std::bit_cast<uint64_t>(rk[i]));
      }
      top_of(r.top, 100);
      r.sweeps = req.iterations;
      break;
    }
    case FoldKindTag::kTriangle: {
      std::vector<std::vector<uint32_t>> adj(n);
      for (const auto& [s, d] : e.list) {
        if (s == d) continue;
        adj[s].push_back(static_cast<uint32_t>(d));
        adj[d].push_back(static_cast<uint32_t>(s));
      }
      for (auto& l : adj) {
        std::sort(l.begin(), l.end());
        l.erase(std::unique(l.begin(), l.end()), l.end());
      }
      for (uint64_t i = 0; i < n; ++i) {
        const auto& li = adj[i];
        for (size_t p = 0; p < li.size(); ++p) {
          const uint64_t j = li[p];
          if (j <= i) continue;
          const auto& lj = adj[j];
          auto a = li.begin() + static_cast<std::ptrdiff_t>(p) + 1;
          auto b = std::upper_bound(lj.begin(), lj.end(), static_cast<uint32_t>(j));
          while (a != li.end() && b != lj.end()) {
            if (*a == *b) {
              ++r.triangles;
              ++a;
              ++b;
            } else if (*a < *b) {
              ++a;
            } else {
              ++b;
            }
          }
        }
      }
      break;
    }
  }
  return r;
}

}  // namespace orvane_engine::colocate_stream
