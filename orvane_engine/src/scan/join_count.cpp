#include "orvane_engine/src/scan/join_count.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "orvane_engine/src/read/fetch_exec.hpp"
#include "orvane_engine/src/runtime/pool_sizing.hpp"
#include "orvane_engine/src/runtime/worker_pool.hpp"
#include "orvane_engine/src/scan/scan_cmp.hpp"
#include "orvane_engine/src/store/engine.hpp"

namespace orvane_engine::scan {

void sort_ids_radix(std::span<uint64_t> ids) {
  const size_t n = ids.size();
  if (n < 2) return;
  uint64_t top = 0;
  for (const uint64_t id : ids) top |= id;
  const int bits = 64 - std::countl_zero(top);
  if (n < 256) {
    std::sort(ids.begin(), ids.end());
    return;
  }
  // Least significant digit first, 11 bits a pass, only over the bits some
  // id has set: ids of a shard's dense range take two or three passes.
  constexpr int kDigit = 11;
  constexpr size_t kBuckets = size_t{1} << kDigit;
  std::vector<uint64_t> other(n);
  std::vector<size_t> at(kBuckets);
  uint64_t* from = ids.data();
  uint64_t* to = other.data();
  for (int shift = 0; shift < bits; shift += kDigit) {
    std::fill(at.begin(), at.end(), 0);
    for (size_t i = 0; i < n; ++i) ++at[(from[i] >> shift) & (kBuckets - 1)];
    size_t sum = 0;
    for (size_t& a : at) sum += std::exchange(a, sum);
    for (size_t i = 0; i < n; ++i) to[at[(from[i] >> shift) & (kBuckets - 1)]++] = from[i];
    std::swap(from, to);
  }
  if (from != ids.data()) std::memcpy(ids.data(), from, 8 * n);
}

namespace {

// The verdict of each position of one task's list: 1 when its container
// passes. A position visited again takes the later container's verdict.
struct Verdicts {
  std::vector<uint8_t> passes;
  uint64_t field_offset;
  uint8_t op;
  uint64_t value;
};

void judge(void* context, uint64_t position, const uint8_t* c) {
  Verdicts& v = *static_cast<Verdicts*>(context);
  v.passes[position] = (c[0] & 0xF0) == 0x10 && cmp_passes(v.op, read_u64(c + v.field_offset), v.value) ? 1 : 0;
}

}  // namespace

io_conveyor::IoResult<uint64_t> join_count_cmp(store::ShardEngine& engine, std::span<const uint8_t> bytes, uint64_t field_offset,
                                  uint64_t op, uint64_t value) {
  if (std::string refusal = cmp_argument_refusal(op, field_offset); !refusal.empty()) {
    return io_conveyor::IoError::msg(std::move(refusal), io_conveyor::IoError::Kind::kInvalidInput);
  }
  const size_t n = bytes.size() / 8;
  if (n == 0) return uint64_t{0};
  std::vector<uint64_t> ids(n);
  std::memcpy(ids.data(), bytes.data(), 8 * n);

  const uint64_t w = std::max<uint64_t>(runtime::pool_size_once().width, 1);
  const size_t chunk = std::max<size_t>((n + w - 1) / w, 1);
  const size_t t = (n + chunk - 1) / chunk;
  std::vector<uint64_t> counts(t, 0);
  const uint8_t cmp = static_cast<uint8_t>(op);
  // A count does not depend on which task fetches an id, nor in what order:
  // each task notes its own run of the list and spreads it over shares of
  // the id range, then each task fetches the ids of one share, in id order. Shares of the range split the
  // shard's pages between the tasks (each page is looked up by one task, not
  // by every task whose run names it), and in id order the plan's pages come
  // in order with each page's containers read together. The splits are drawn
  // from a sample of the list, so skewed ids still share out evenly. While
  // the tier statistics record, each task fetches its own run as listed, so
  // that the sightings they count are the listed ones.
  const bool ordered = !engine.tier.recording();
  const bool by_range = ordered && t >= 2;
  std::vector<uint64_t> splits;
  if (by_range) {
    const size_t samples = std::min<size_t>(n, 64 * t);
    std::vector<uint64_t> sample(samples);
    for (size_t k = 0; k < samples; ++k) sample[k] = ids[k * n / samples];
    std::sort(sample.begin(), sample.end());
    for (size_t k = 1; k < t; ++k) splits.push_back(sample[k * samples / t]);
  }
  // parts[i][j]: the ids of run i in share j.
  std::vector<std::vector<std::vector<uint64_t>>> parts(by_range ? t : 0);
  const auto run_of = [&](size_t i) {
    return std::span<const uint64_t>(ids.data() + i * chunk, std::min(n, (i + 1) * chunk) - i * chunk);
  };
  auto spread = [&](size_t i) {
    const std::span<const uint64_t> mine = run_of(i);
    engine.access_log.note(mine);
    std::vector<std::vector<uint64_t>>& out = parts[i];
    out.resize(t);
    for (std::vector<uint64_t>& o : out) o.reserve(mine.size() / t + mine.size() / (4 * t) + 1);
    for (const uint64_t id : mine) {
      out[static_cast<size_t>(std::upper_bound(splits.begin(), splits.end(), id) - splits.begin())].push_back(id);
    }
  };
  auto task = [&](size_t i) {
    std::vector<uint64_t> share;
    std::span<const uint64_t> fetch = run_of(i);
    if (by_range) {
      size_t size = 0;
      for (size_t r = 0; r < t; ++r) size += parts[r][i].size();
      share.reserve(size);
      for (size_t r = 0; r < t; ++r) share.insert(share.end(), parts[r][i].begin(), parts[r][i].end());
    } else {
      engine.access_log.note(fetch);
      if (ordered) share.assign(fetch.begin(), fetch.end());
    }
    if (ordered) {
      sort_ids_radix(share);
      fetch = share;
    }
    Verdicts v{std::vector<uint8_t>(fetch.size(), 0), field_offset, cmp, value};
    read::fetch_execute_visit(engine, fetch, judge, &v);
    uint64_t count = 0;
    for (const uint8_t p : v.passes) count += p;
    counts[i] = count;
  };
  const auto on_pool = [&](const auto& body) {
    runtime::Tasks batch;
    for (size_t i = 0; i < t; ++i) batch.emplace_back([&body, i] { body(i); });
    runtime::worker_pool_start();
    runtime::run_scoped(std::move(batch));
  };
  if (t < 2) {
    task(0);
  } else {
    if (by_range) on_pool(spread);
    on_pool(task);
  }
  uint64_t total = 0;
  for (uint64_t c : counts) total += c;
  return total;
}

}  // namespace orvane_engine::scan
