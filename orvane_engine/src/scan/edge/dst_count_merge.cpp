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
#include <algorithm>
#include <cstring>
#include <string>

#include "orvane_engine/src/runtime/worker_pool.hpp"
#include "orvane_engine/src/scan/edge/edge_dst_counts.hpp"

namespace orvane_engine::scan {
namespace {

using Pairs = std::vector<std::pair<uint64_t, uint64_t>>;

// Below this many pairs in all the one-thread merge is as quick.
constexpr uint64_t kParallelPairs = 1 << 16;
constexpr uint64_t kSampleKeys = 4096;

std::string map_what(uint64_t n) { return "the live edge count's map at " + std::to_string(n) + " distinct dsts"; }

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

io_conveyor::IoResult<Pairs> dst_counts_merge(std::vector<std::unique_ptr<EdgeDstCountTask>>& tasks,
                                 const std::shared_ptr<MemoryAllowance>& allowance, uint64_t workers) {
  uint64_t entries = 0;
  for (const auto& t : tasks) {
    // A task that stopped on an error: the one-thread merge answers it at its
    // turn, and nothing it did before is seen.
    if (t->error) return dst_counts_merge_serial(tasks, allowance);
    entries += t->counts().size();
  }
  workers = std::min<uint64_t>(workers, tasks.size());
  if (workers < 2 || entries < kParallelPairs) return dst_counts_merge_serial(tasks, allowance);

  // Range splitters from an even sample of every task's slots.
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
  std::vector<uint64_t> splitters;  // range r holds keys in [splitters[r - 1], splitters[r])
  for (uint64_t r = 1; r < ranges_wanted && !sample.empty(); ++r) {
    const uint64_t key = sample[r * sample.size() / ranges_wanted];
    if (key != 0 && (splitters.empty() || key > splitters.back())) splitters.push_back(key);
  }
  const size_t nr = splitters.size() + 1;
  auto range_of = [&](uint64_t key) {
    return static_cast<size_t>(std::upper_bound(splitters.begin(), splitters.end(), key) - splitters.begin());
  };

  // Each task's pairs cut into the ranges; its map is given back meanwhile,
  // its charge is kept for the replay.
  const size_t nt = tasks.size();
  std::vector<std::vector<Pairs>> cut(nt, std::vector<Pairs>(nr));
  run_parallel(nt, [&](size_t k) {
    DstCountMap counts = tasks[k]->take_counts();
    std::vector<Pairs>& mine = cut[k];
    const uint64_t per = counts.size() / nr + 16;
    for (Pairs& p : mine) p.reserve(per);
    counts.for_each([&](uint64_t dst, uint64_t count) { mine[range_of(dst)].emplace_back(dst, count); });
  });

  // Each range counted in task order, noting how many keys each task was the
  // first to bring, then sorted.
  std::vector<Pairs> out(nr);
  std::vector<std::vector<uint64_t>> fresh(nr, std::vector<uint64_t>(nt, 0));
  run_parallel(nr, [&](size_t r) {
    DstCountMap total;
    for (size_t k = 0; k < nt; ++k) {
      Pairs& part = cut[k][r];
      for (const auto& [dst, count] : part) {
        if (uint64_t* c = total.find(dst)) {
          *c += count;
        } else {
          total.insert(dst, count);
          ++fresh[r][k];
        }
      }
      Pairs().swap(part);
    }
    Pairs& pairs = out[r];
    pairs.reserve(total.size());
    total.for_each([&](uint64_t dst, uint64_t count) { pairs.emplace_back(dst, count); });
    std::sort(pairs.begin(), pairs.end());
  });

  // The replay: the total's charges where the one-thread merge would have
  // made them, each task released after its turn.
  {
    AllowanceHold total(allowance);
    uint64_t distinct = 0;
    for (size_t k = 0; k < nt; ++k) {
      uint64_t reach = distinct;
      for (size_t r = 0; r < nr; ++r) reach += fresh[r][k];
      for (uint64_t n = distinct + 1; n <= reach;) {
        const uint64_t buckets = seven_eighths_buckets(n);
        const uint64_t target = kDstBucketBytes * buckets;
        if (target > total.charged()) {
          auto charged = total.charge(target, map_what(n));
          if (!charged.ok()) return allowance_refused_error(charged.error());
        }
        // The next count with more buckets: the least n with 8n / 7 above them.
        n = std::max<uint64_t>(n + 1, (7 * (buckets + 1) + 7) / 8);
      }
      distinct = reach;
      tasks[k].reset();
    }
  }

  uint64_t size = 0;
  for (const Pairs& p : out) size += p.size();
  Pairs pairs;
  pairs.reserve(size);
  for (Pairs& p : out) {
    pairs.insert(pairs.end(), p.begin(), p.end());
    Pairs().swap(p);
  }
  return pairs;
}

}  // namespace orvane_engine::scan
