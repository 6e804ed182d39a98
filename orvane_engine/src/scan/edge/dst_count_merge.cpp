// The final merge of the edge-destination counts.
//
// Added in on one thread, the tasks' maps cost a third of a count's time on a
// shard with a million destinations: every task's keys go one by one into a
// total that has long left the caches. The parallel merge cuts the
// destinations into ranges (splitters from a sample of the keys), copies
// each task's pairs into its ranges, and lets one thread count and sort each
// range; the ranges then lie in order, so their pairs are the answer.
//
// What the allowance sees must not depend on the way the work is spread: a
// refusal's text and the peak are answers. The one-thread merge charges the
// total at the distinct counts where its table grows and releases each task
// after adding it in; both depend only on how many keys of each task are new
// to the tasks before it. Each range counts those, and the charges and
// releases are then replayed in task order on the total's own hold.
//
// A pass cut finer than its ranges (pieces, each with its own map) is merged
// the same way with the pieces of one range as one group: a group's distinct
// count is what the range's own map would have held, so the range's charges
// can be made as its task would have made them, and the total's replay
// releases a whole range after its last piece.
#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <string>
#include <type_traits>

#include "base/src/panic.hpp"
#include "orvane_engine/src/runtime/keyed_hash.hpp"
#include "orvane_engine/src/runtime/worker_pool.hpp"
#include "orvane_engine/src/scan/edge/edge_dst_counts.hpp"

namespace orvane_engine::scan {
namespace {

using Pairs = std::vector<std::pair<uint64_t, uint64_t>>;

// Below this many pairs in all the one-thread merge is as quick.
constexpr uint64_t kParallelPairs = 1 << 16;
constexpr uint64_t kSampleKeys = 4096;

std::string map_what(uint64_t n) { return "the live edge count's map at " + std::to_string(n) + " distinct dsts"; }

// A destination's running total, beside the last group that brought it when
// groups hold several tasks (with one task a group, a key is new to its
// group exactly when it is new to the total, and the narrower slot keeps
// more of the table in the caches). Sized up front for the largest part it
// will take, the least it will hold.
template <bool Tagged>
class RangeCounts {
 public:
  explicit RangeCounts(uint64_t expect) {
    const uint64_t n = std::bit_ceil(std::max<uint64_t>(expect * 8 / 7 + 1, 16));
    slots_.resize(n);
    mask_ = n - 1;
  }
  uint64_t size() const { return size_; }
  // Adds `count` (at least 1) to `key`'s total; answers (new to every group,
  // new to `group`).
  std::pair<bool, bool> add(uint64_t key, uint64_t count, uint32_t group) {
    if ((size_ + 1) * 8 > slots_.size() * 7) grow();
    for (uint64_t i = runtime::KeyedU64Hash{}(key) & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.count == 0) {
        s.key = key;
        s.count = count;
        if constexpr (Tagged) s.group = group;
        ++size_;
        return {true, true};
      }
      if (s.key == key) {
        s.count += count;
        if constexpr (Tagged) {
          const bool fresh = s.group != group;
          s.group = group;
          return {false, fresh};
        }
        return {false, false};
      }
    }
  }
  // Whether `key` was added to `group` last (Tagged only): after a group's
  // adds, whether the group held it.
  bool held_by(uint64_t key, uint32_t group) const {
    static_assert(Tagged);
    for (uint64_t i = runtime::KeyedU64Hash{}(key) & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.count == 0) return false;
      if (s.key == key) return s.group == group;
    }
  }
  void pairs(Pairs& out) const {
    for (const Slot& s : slots_) {
      if (s.count != 0) out.emplace_back(s.key, s.count);
    }
  }

 private:
  struct Plain {
    uint64_t key = 0;
    uint64_t count = 0;  // 0 marks an empty slot
  };
  struct WithGroup {
    uint64_t key = 0;
    uint64_t count = 0;
    uint32_t group = 0;
  };
  using Slot = std::conditional_t<Tagged, WithGroup, Plain>;
  void grow() {
    std::vector<Slot> slots(slots_.size() * 2);
    const uint64_t mask = slots.size() - 1;
    for (const Slot& s : slots_) {
      if (s.count == 0) continue;
      uint64_t i = runtime::KeyedU64Hash{}(s.key) & mask;
      while (slots[i].count != 0) i = (i + 1) & mask;
      slots[i] = s;
    }
    slots_ = std::move(slots);
    mask_ = mask;
  }
  std::vector<Slot> slots_;
  uint64_t mask_ = 0;
  uint64_t size_ = 0;
};

// One task's counts in one partition while edges are taken back from them,
// reused from one (task, partition) to the next: a stamp tells the slots in
// use, so nothing is cleared in between.
class TakenBack {
 public:
  void start(uint64_t entries) {
    const uint64_t want = std::bit_ceil(std::max<uint64_t>(2 * entries, 16));
    if (want > slots_.size()) {
      slots_.assign(want, Slot{});
      stamp_ = 0;
    }
    mask_ = slots_.size() - 1;
    if (++stamp_ == 0) {
      for (Slot& s : slots_) s.stamp = 0;
      stamp_ = 1;
    }
    used_.clear();
  }
  void add(uint64_t key) {
    Slot& s = slots_[probe(key)];
    if (s.stamp != stamp_) {
      s = Slot{key, 0, stamp_};
      used_.push_back(static_cast<uint32_t>(&s - slots_.data()));
    }
    ++s.count;
  }
  // False when the key holds no edge to take.
  bool take(uint64_t key) {
    Slot& s = slots_[probe(key)];
    if (s.stamp != stamp_ || s.count == 0) return false;
    --s.count;
    return true;
  }
  template <class F>
  void for_each(F&& f) const {
    for (uint32_t i : used_) {
      if (slots_[i].count != 0) f(slots_[i].key, slots_[i].count);
    }
  }

 private:
  struct Slot {
    uint64_t key = 0;
    uint64_t count = 0;
    uint32_t stamp = 0;
  };
  size_t probe(uint64_t key) const {
    size_t i = runtime::KeyedU64Hash{}(key) & mask_;
    while (slots_[i].stamp == stamp_ && slots_[i].key != key) i = (i + 1) & mask_;
    return i;
  }
  std::vector<Slot> slots_;
  std::vector<uint32_t> used_;
  uint64_t mask_ = 0;
  uint32_t stamp_ = 0;
};

template <class F>
void run_parallel(size_t count, F&& fn) {
  if (count < 2) {
    for (size_t i = 0; i < count; ++i) fn(i);
    return;
  }
  runtime::Tasks batch;
  batch.reserve(count);
  for (size_t i = 0; i < count; ++i) batch.emplace_back([&fn, i] { fn(i); });
  runtime::worker_pool_start();
  runtime::run_scoped_or_inline(std::move(batch), 0, 0);
}

}  // namespace

io_conveyor::IoResult<Pairs> dst_counts_merge_serial(std::vector<std::unique_ptr<EdgeDstCountTask>>& tasks,
                                        const std::shared_ptr<MemoryAllowance>& allowance) {
  EdgeDstCountTask total(allowance);
  for (auto& t : tasks) {
    if (t->error) return *t->error;
    t->counts().for_each([&](uint64_t dst, uint64_t count) { total.add(dst, count); });
    t.reset();
    if (total.error) return *total.error;
  }
  Pairs pairs;
  pairs.reserve(total.counts().size());
  total.counts().for_each([&](uint64_t dst, uint64_t count) { pairs.emplace_back(dst, count); });
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

std::optional<io_conveyor::IoError> charge_dst_growth(AllowanceHold& hold, uint64_t from, uint64_t to) {
  for (uint64_t n = from + 1; n <= to;) {
    const uint64_t buckets = seven_eighths_buckets(n);
    const uint64_t target = kDstBucketBytes * buckets;
    if (target > hold.charged()) {
      auto charged = hold.charge(target, map_what(n));
      if (!charged.ok()) return allowance_refused_error(charged.error());
    }
    // The next count with more buckets: the least n with 8n / 7 above them.
    n = std::max<uint64_t>(n + 1, (7 * (buckets + 1) + 7) / 8);
  }
  return std::nullopt;
}

DstTally dst_tally(std::vector<std::unique_ptr<EdgeDstCountTask>>& tasks, const std::vector<size_t>& group_ends,
                   uint64_t workers, bool want_pairs, bool keep_maps) {
  const size_t nt = tasks.size();
  const size_t ng = group_ends.size();
  uint64_t entries = 0;
  for (const auto& t : tasks) entries += t->counts().size();
  workers = std::min<uint64_t>(workers, nt);
  const bool spread = workers >= 2 && entries >= kParallelPairs;

  // Range splitters from an even sample of every task's slots.
  std::vector<uint64_t> splitters;  // range r holds keys in [splitters[r - 1], splitters[r])
  if (spread) {
    std::vector<uint64_t> sample;
    for (const auto& t : tasks) {
      const uint64_t n = t->counts().size();
      if (n == 0) continue;
      const uint64_t want = std::max<uint64_t>(kSampleKeys * n / entries, 1);
      t->counts().sample(std::max<uint64_t>(n * 8 / 7 / want, 1), sample);
    }
    std::sort(sample.begin(), sample.end());
    sample.erase(std::unique(sample.begin(), sample.end()), sample.end());
    const uint64_t ranges_wanted = std::min<uint64_t>(4 * workers, 256);
    for (uint64_t r = 1; r < ranges_wanted && !sample.empty(); ++r) {
      const uint64_t key = sample[r * sample.size() / ranges_wanted];
      if (key != 0 && (splitters.empty() || key > splitters.back())) splitters.push_back(key);
    }
  }
  const size_t nr = splitters.size() + 1;
  auto range_of = [&](uint64_t key) {
    return static_cast<size_t>(std::upper_bound(splitters.begin(), splitters.end(), key) - splitters.begin());
  };
  auto run = [&](size_t count, const std::function<void(size_t)>& fn) {
    if (spread) {
      run_parallel(count, fn);
    } else {
      for (size_t i = 0; i < count; ++i) fn(i);
    }
  };

  // Each task's pairs cut into the ranges; its map is given back meanwhile,
  // what it charged stays charged.
  std::vector<std::vector<Pairs>> cut(nt, std::vector<Pairs>(nr));
  run(nt, [&](size_t k) {
    DstCountMap taken;
    if (!keep_maps) taken = tasks[k]->take_counts();
    const DstCountMap& counts = keep_maps ? tasks[k]->counts() : taken;
    std::vector<Pairs>& mine = cut[k];
    const uint64_t per = counts.size() / nr + 16;
    for (Pairs& p : mine) p.reserve(per);
    counts.for_each([&](uint64_t dst, uint64_t count) {
      if (count != 0) mine[range_of(dst)].emplace_back(dst, count);
    });
  });

  // Each range counted in task order, noting how many keys each task was the
  // first to bring and how many each group holds, then sorted.
  std::vector<Pairs> out(nr);
  std::vector<std::vector<uint64_t>> fresh(nr, std::vector<uint64_t>(nt, 0));
  std::vector<std::vector<uint64_t>> held(nr, std::vector<uint64_t>(ng, 0));
  bool single = true;
  for (size_t g = 0; g < ng; ++g) single = single && group_ends[g] == g + 1;
  auto count_range = [&](size_t r, auto&& total) {
    size_t k = 0;
    for (size_t g = 0; g < ng; ++g) {
      for (; k < group_ends[g]; ++k) {
        Pairs& part = cut[k][r];
        for (const auto& [dst, count] : part) {
          const auto [first, in_group] = total.add(dst, count, static_cast<uint32_t>(g));
          fresh[r][k] += first ? 1 : 0;
          // A group of one task holds every key of its map.
          held[r][g] += (single || in_group) ? 1 : 0;
        }
        Pairs().swap(part);
      }
    }
    if (!want_pairs) return;
    Pairs& pairs = out[r];
    pairs.reserve(total.size());
    total.pairs(pairs);
    std::sort(pairs.begin(), pairs.end());
  };
  run(nr, [&](size_t r) {
    uint64_t largest = 0;
    for (size_t k = 0; k < nt; ++k) largest = std::max<uint64_t>(largest, cut[k][r].size());
    if (single) {
      count_range(r, RangeCounts<false>(largest));
    } else {
      count_range(r, RangeCounts<true>(largest));
    }
  });

  DstTally tally;
  tally.fresh.assign(nt, 0);
  tally.group_distinct.assign(ng, 0);
  for (size_t r = 0; r < nr; ++r) {
    for (size_t k = 0; k < nt; ++k) tally.fresh[k] += fresh[r][k];
    for (size_t g = 0; g < ng; ++g) tally.group_distinct[g] += held[r][g];
  }
  if (want_pairs) {
    uint64_t size = 0;
    for (const Pairs& p : out) size += p.size();
    tally.pairs.reserve(size);
    for (Pairs& p : out) {
      tally.pairs.insert(tally.pairs.end(), p.begin(), p.end());
      Pairs().swap(p);
    }
  }
  return tally;
}

DstTally dst_tally_scattered(const std::vector<const DstScatter*>& tasks, const std::vector<size_t>& group_ends,
                             uint64_t workers, const std::vector<const std::vector<uint64_t>*>& taken,
                             bool want_pairs) {
  const size_t nt = tasks.size();
  const size_t ng = group_ends.size();
  const size_t np = nt == 0 ? 0 : tasks[0]->partitions();
  uint64_t entries = 0;
  for (const DstScatter* t : tasks) {
    for (size_t p = 0; p < np; ++p) entries += t->entries(p);
  }
  workers = std::max<uint64_t>(workers, 1);
  const bool spread = workers >= 2 && entries >= kParallelPairs;
  auto run = [&](size_t count, const std::function<void(size_t)>& fn) {
    if (spread) {
      run_parallel(count, fn);
    } else {
      for (size_t i = 0; i < count; ++i) fn(i);
    }
  };
  // Each task's taken-back destinations in partition order: partition p's
  // are [taken_at[k][p], taken_at[k][p + 1]) of taken_sorted[k].
  std::vector<std::vector<uint64_t>> taken_sorted(taken.empty() ? 0 : nt), taken_at(taken.empty() ? 0 : nt);
  run(taken.empty() ? 0 : nt, [&](size_t k) {
    const std::vector<uint64_t>& list = *taken[k];
    if (list.empty()) return;
    std::vector<uint64_t>& at = taken_at[k];
    at.assign(np + 1, 0);
    for (uint64_t dst : list) ++at[tasks[k]->partition_of(dst) + 1];
    for (size_t p = 0; p < np; ++p) at[p + 1] += at[p];
    std::vector<uint64_t> next(at.begin(), at.end() - 1);
    taken_sorted[k].resize(list.size());
    for (uint64_t dst : list) taken_sorted[k][next[tasks[k]->partition_of(dst)]++] = dst;
  });

  // Each partition counted over the tasks in order, as count_range does a
  // range of the maps' pairs: a few runs of partitions per worker.
  std::vector<Pairs> out(np);
  std::vector<std::vector<uint64_t>> fresh(np, std::vector<uint64_t>(nt, 0));
  std::vector<std::vector<uint64_t>> held(np, std::vector<uint64_t>(ng, 0));
  std::vector<std::vector<uint64_t>> swept(taken.empty() ? 0 : np, std::vector<uint64_t>(ng, 0));
  // A task collects a destination once an edge, so even a group of one task
  // needs the group tags to count its keys once.
  auto count_partition = [&](size_t p, RangeCounts<true>& total, TakenBack& left, std::vector<uint64_t>& gone) {
    size_t k = 0;
    for (size_t g = 0; g < ng; ++g) {
      const size_t group_start = k;
      for (; k < group_ends[g]; ++k) {
        uint64_t f = 0, h = 0;
        auto add = [&](uint64_t dst, uint64_t count) {
          const auto [first, in_group] = total.add(dst, count, static_cast<uint32_t>(g));
          f += first ? 1 : 0;
          h += in_group ? 1 : 0;
        };
        const bool takes = !taken_at.empty() && !taken_at[k].empty() && taken_at[k][p] != taken_at[k][p + 1];
        if (!takes) {
          tasks[k]->for_each(p, [&](uint64_t dst) { add(dst, 1); });
        } else {
          // What the task's map held once the edges were taken back.
          left.start(tasks[k]->entries(p));
          tasks[k]->for_each(p, [&](uint64_t dst) { left.add(dst); });
          for (uint64_t i = taken_at[k][p]; i < taken_at[k][p + 1]; ++i) {
            const uint64_t dst = taken_sorted[k][i];
            if (!left.take(dst)) {
              base::panic("edge_dst_counts: taking back 1 edges of destination " + std::to_string(dst) +
                          " that its task did not count");
            }
          }
          left.for_each(add);
        }
        fresh[p][k] += f;
        held[p][g] += h;
      }
      if (swept.empty()) continue;
      // What the group held before anything was taken back: its keys now,
      // and those taken back to 0 in every task of the group that had them
      // (each is in some task's taken list, and no longer the group's).
      gone.clear();
      for (size_t t = group_start; t < k; ++t) {
        if (taken_at[t].empty()) continue;
        for (uint64_t i = taken_at[t][p]; i < taken_at[t][p + 1]; ++i) {
          if (!total.held_by(taken_sorted[t][i], static_cast<uint32_t>(g))) gone.push_back(taken_sorted[t][i]);
        }
      }
      std::sort(gone.begin(), gone.end());
      swept[p][g] = held[p][g] + static_cast<uint64_t>(std::unique(gone.begin(), gone.end()) - gone.begin());
    }
    if (!want_pairs) return;
    out[p].reserve(total.size());
    total.pairs(out[p]);
  };
  const size_t runs = std::min<size_t>(np, spread ? 4 * workers : 1);
  run(runs, [&](size_t r) {
    TakenBack left;
    std::vector<uint64_t> gone;
    for (size_t p = r * np / runs; p < (r + 1) * np / runs; ++p) {
      uint64_t largest = 0;
      for (const DstScatter* t : tasks) largest = std::max<uint64_t>(largest, t->entries(p));
      RangeCounts<true> total(largest);
      count_partition(p, total, left, gone);
    }
  });

  DstTally tally;
  tally.fresh.assign(nt, 0);
  tally.group_distinct.assign(ng, 0);
  uint64_t distinct = 0;
  for (size_t p = 0; p < np; ++p) {
    for (size_t k = 0; k < nt; ++k) tally.fresh[k] += fresh[p][k];
    for (size_t g = 0; g < ng; ++g) tally.group_distinct[g] += held[p][g];
    distinct += out[p].size();
  }
  if (!swept.empty()) {
    tally.swept_distinct.assign(ng, 0);
    for (size_t p = 0; p < np; ++p) {
      for (size_t g = 0; g < ng; ++g) tally.swept_distinct[g] += swept[p][g];
    }
  }
  if (!want_pairs) return tally;

  // The partitions hold their keys in hash order: cut them into ranges of
  // destinations (splitters from an even sample), each range placed at its
  // place in the answer and sorted there.
  Pairs& pairs = tally.pairs;
  pairs.resize(distinct);
  std::vector<uint64_t> splitters;
  if (spread && distinct >= kParallelPairs) {
    std::vector<uint64_t> sample;
    const uint64_t stride = std::max<uint64_t>(distinct / kSampleKeys, 1);
    uint64_t at = 0;
    for (const Pairs& part : out) {
      for (; at < part.size(); at += stride) sample.push_back(part[at].first);
      at -= part.size();
    }
    std::sort(sample.begin(), sample.end());
    const uint64_t ranges_wanted = std::min<uint64_t>(4 * workers, 256);
    for (uint64_t r = 1; r < ranges_wanted && !sample.empty(); ++r) {
      const uint64_t key = sample[r * sample.size() / ranges_wanted];
      if (splitters.empty() || key > splitters.back()) splitters.push_back(key);
    }
  }
  const size_t nr = splitters.size() + 1;
  auto range_of = [&](uint64_t key) {
    return static_cast<size_t>(std::upper_bound(splitters.begin(), splitters.end(), key) - splitters.begin());
  };
  // place[p][r]: where partition p's keys of range r go.
  std::vector<std::vector<uint64_t>> place(np, std::vector<uint64_t>(nr, 0));
  run(runs, [&](size_t w) {
    for (size_t p = w * np / runs; p < (w + 1) * np / runs; ++p) {
      for (const auto& pair : out[p]) ++place[p][range_of(pair.first)];
    }
  });
  std::vector<uint64_t> range_start(nr + 1, 0);
  uint64_t next = 0;
  for (size_t r = 0; r < nr; ++r) {
    range_start[r] = next;
    for (size_t p = 0; p < np; ++p) {
      const uint64_t n = place[p][r];
      place[p][r] = next;
      next += n;
    }
  }
  range_start[nr] = next;
  run(runs, [&](size_t w) {
    for (size_t p = w * np / runs; p < (w + 1) * np / runs; ++p) {
      for (const auto& pair : out[p]) pairs[place[p][range_of(pair.first)]++] = pair;
      Pairs().swap(out[p]);
    }
  });
  run(nr, [&](size_t r) {
    std::sort(pairs.begin() + static_cast<std::ptrdiff_t>(range_start[r]),
              pairs.begin() + static_cast<std::ptrdiff_t>(range_start[r + 1]));
  });
  return tally;
}

io_conveyor::IoStatus dst_total_replay(const DstTally& tally, const std::vector<size_t>& group_ends,
                                       const std::shared_ptr<MemoryAllowance>& allowance, const GroupStep& release) {
  AllowanceHold total(allowance);
  uint64_t distinct = 0;
  size_t k = 0;
  for (size_t g = 0; g < group_ends.size(); ++g) {
    uint64_t reach = distinct;
    for (; k < group_ends[g]; ++k) reach += tally.fresh[k];
    if (auto refused = charge_dst_growth(total, distinct, reach)) return *refused;
    distinct = reach;
    if (auto error = release(g)) return *error;
  }
  return {};
}

io_conveyor::IoResult<Pairs> dst_counts_merge(std::vector<std::unique_ptr<EdgeDstCountTask>>& tasks,
                                 const std::shared_ptr<MemoryAllowance>& allowance, uint64_t workers) {
  uint64_t entries = 0;
  for (const auto& t : tasks) {
    // A task that stopped on an error: the one-thread merge answers it at its
    // turn, and nothing it did before is seen.
    if (t->error) return dst_counts_merge_serial(tasks, allowance);
    entries += t->counts().size();
  }
  if (std::min<uint64_t>(workers, tasks.size()) < 2 || entries < kParallelPairs) {
    return dst_counts_merge_serial(tasks, allowance);
  }
  // Every task its own group: the total's charges where the one-thread merge
  // would have made them, each task released after its turn.
  std::vector<size_t> ends(tasks.size());
  for (size_t k = 0; k < ends.size(); ++k) ends[k] = k + 1;
  DstTally tally = dst_tally(tasks, ends, workers, true);
  auto release = [&](size_t g) -> std::optional<io_conveyor::IoError> {
    tasks[g].reset();
    return std::nullopt;
  };
  if (io_conveyor::IoStatus st = dst_total_replay(tally, ends, allowance, release);
      !st.ok()) {
    return st.error();
  }
  return std::move(tally.pairs);
}

}  // namespace orvane_engine::scan
