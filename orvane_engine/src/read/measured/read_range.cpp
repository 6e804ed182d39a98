/*
 * Supplies the range cut, the clock and the error text for the measured reads. clamp_engine_range
 * ties the pieces together: it lets the live index catch up, takes the store's id end and cuts the
 * caller's range there. The catch-up has to come first, or ids still waiting in the recent-write
 * ring could be cut off.
 */
#include "orvane_engine/src/read/measured/read_range.hpp"

#include <time.h>

#include <algorithm>
#include <string>

#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/store/store_state.hpp"

namespace orvane_engine::read {

void catch_up_if_behind(store::ShardEngine& engine) {
  store::LiveIndex& live = engine.store->live;
  if (store::RecentWriteRing* ring = live.ring(); ring != nullptr && ring->unapplied() != 0) live.catch_up();
}

// The larger of two bounds: the live index's largest id plus one, held back from wrapping to 0 at
// u64 max, and the id_ceiling of locate().
uint64_t store_id_end(const store::ShardEngine& engine) {
  const store::LiveIndex& live = engine.store->live;
  const uint64_t largest = live.max_live_id.load(std::memory_order_acquire);
  const uint64_t past_largest = largest == ~uint64_t{0} ? largest : largest + 1;
  return std::max(past_largest, live.locate().id_ceiling.load(std::memory_order_acquire));
}

// For first 10, end 2^64 - 1 and id_end 100 the answer is [10, 100). The empty case is settled
// before cut - first, which would otherwise wrap; exactly max_ids ids still pass.
io::IoResult<IdRange> clamp_id_range(std::string_view op, uint64_t first, uint64_t end, uint64_t id_end,
                                     uint64_t max_ids) {
  const uint64_t cut = std::min(end, id_end);
  if (cut <= first) return IdRange{first, first};
  if (cut - first > max_ids) {
    return io::IoError::msg(std::string(op) + ": the range [" + std::to_string(first) + ", " + std::to_string(end) +
                                ") cut at the store's id end " + std::to_string(id_end) + " still holds " +
                                std::to_string(cut - first) + " ids, more than the " + std::to_string(max_ids) +
                                " one range read serves: read it in pieces",
                            io::IoError::Kind::kInvalidInput);
  }
  return IdRange{first, cut};
}

io::IoResult<IdRange> clamp_engine_range(store::ShardEngine& engine, std::string_view op, uint64_t first, uint64_t end) {
  if (end <= first) return IdRange{first, first};
  catch_up_if_behind(engine);
  return clamp_id_range(op, first, end, store_id_end(engine));
}

// kVectorImageBit is masked off so the text shows the offset without that flag.
io::IoError unreadable_id_error(std::string_view op, uint64_t id, const store::CheckedRead& read) {
  const char* file = read.file == store::ContainerFile::kLog ? "log offset " : "image offset ";
  return io::IoError::msg(std::string(op) + ": id " + std::to_string(id) + ": its container at " + file +
                          std::to_string(read.offset & ~store::kVectorImageBit) + " could not be read");
}

// Useful for differences alone: the clock's zero point is unspecified.
uint64_t monotonic_ns() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace orvane_engine::read
