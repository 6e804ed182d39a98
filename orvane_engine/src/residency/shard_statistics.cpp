/*
 * Gathers figures about a shard and its disk use from counters and file system calls. The counters
 * are read one by one with relaxed loads and no lock, so figures in one answer may come from
 * slightly different moments. Failed file system calls give zeros instead of errors.
 */
#include "orvane_engine/src/residency/shard_statistics.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <string>

#include "orvane_engine/src/io/warm_page_table.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/store/store_state.hpp"

namespace orvane_engine::residency {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

// Sticks at the largest 64-bit value instead of wrapping to a small, plausible size.
uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? ~uint64_t{0} : r;
}

}  // namespace

ShardStatsFigures shard_stats_figures(const store::ShardEngine& engine) {
  ShardStatsFigures f;
  f.claimed_tail = engine.append_cursor.load(kRelaxed);
  if (engine.store) {
    const store::ShardStore& s = *engine.store;
    f.appended_bytes = s.appended_bytes.load(kRelaxed);
    const uint64_t hw = s.locate.dense_high_water.load(kRelaxed);
    // The high water is one past the highest id, so 0 means none yet; the answer is 0 both then
    // and when only id 0 exists.
    f.dense_high_id = hw == 0 ? 0 : hw - 1;
    f.sparse_count = s.locate.sparse_entries();
    f.max_live_id = s.live.max_live_id.load(kRelaxed);
  }
  return f;
}

std::array<uint64_t, 5> tier_snapshot(const store::ShardEngine& engine) {
  const io::TierStats& t = engine.tier;
  return {t.disk_reads.load(kRelaxed), t.first_sightings.load(kRelaxed), t.repeat_sightings.load(kRelaxed),
          t.disk_pages.load(kRelaxed), t.locate_lookups.load(kRelaxed)};
}

std::array<uint64_t, 5> tier_stats(const store::ShardEngine& engine) {
  const std::array<uint64_t, 5> t = tier_snapshot(engine);
  // The fourth figure is the sum of the first three; the lookup count is left out.
  return {t[0], t[1], t[2], t[0] + t[1] + t[2], t[3]};
}

void tier_reset(store::ShardEngine& engine) {
  io::TierStats& t = engine.tier;
  for (std::atomic<uint64_t>* c : {&t.disk_reads, &t.first_sightings, &t.repeat_sightings, &t.disk_pages,
                                   &t.locate_lookups}) {
    c->store(0, kRelaxed);
  }
  for (auto& slot : t.table) slot.store(io::TierStats::kEmptySlot, kRelaxed);
  // A reset also leaves the statistics switched on, whatever they were before.
  t.on.store(true, kRelaxed);
}

MemFigures mem_figures(const store::ShardEngine& engine) {
  return {io::warm_table_bytes_in_use(engine.warm.peek()), engine.append_cursor.load(kRelaxed)};
}

Footprint log_footprint(const store::ShardEngine& engine) {
  Footprint f;
  uint64_t size = 0;
  struct stat st {};
  // c_str() would end at an embedded NUL and stat a different file, so such a path is skipped.
  if (engine.path.find('\0') == std::string::npos && ::stat(engine.path.c_str(), &st) == 0) {
    // st_blocks counts 512-byte units whatever the file system's block size.
    f.allocated = sat_mul(static_cast<uint64_t>(st.st_blocks), 512);
    size = static_cast<uint64_t>(st.st_size);
  }
  const uint64_t end = engine.durable_end.load(kRelaxed);
  // Rounds up to a page, with a guard because adding 4095 could wrap. An end of 5000 becomes 8192,
  // and a file of 6000 bytes then caps the answer at 6000.
  const uint64_t rounded = end > ~uint64_t{0} - 4095 ? ~uint64_t{0} : (end + 4095) / 4096 * 4096;
  f.durable = std::min(rounded, size);
  return f;
}

FreeBytes free_bytes_at(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return {};
  const std::string p(path);
  struct statvfs v {};
  if (::statvfs(p.c_str(), &v) != 0) return {};
  // f_bavail leaves out blocks reserved for privileged users, and both counts are in units of
  // f_frsize.
  return {sat_mul(v.f_bavail, v.f_frsize), sat_mul(v.f_blocks, v.f_frsize)};
}

}  // namespace orvane_engine::residency
