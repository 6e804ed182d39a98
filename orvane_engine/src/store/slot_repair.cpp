/*
 * Rebuilds failed image slots from the log. The answer method takes what it can from the kept map,
 * then walks the log once up to the image's watermark with a visitor that retains the newest
 * placed container of each missing id, and turns each into slot form. The mutex is held before and
 * after the walk but not during it, so a long walk does not block callers whose ids are already
 * kept.
 */
#include "orvane_engine/src/store/slot_repair.hpp"

#include <algorithm>

#include "orvane_engine/src/image/arith_file.hpp"
#include "orvane_engine/src/image/log_pass.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/store/engine_services.hpp"
#include "orvane_engine/src/store/store_state.hpp"

namespace orvane_engine::store {


namespace {

// Past this many kept answers, answers are found again when asked again.
constexpr size_t kKeptMax = size_t{1} << 16;

// The newest placed container of each asked id, as the build weighs them:
// the higher generation, then the later offset.
class NewestPlaced final : public image::PassVisitor {
 public:
  struct Best {
    bool have = false;
    uint32_t generation = 0;
    uint64_t offset = 0;
    Container bytes{};
  };

  // Each asked id gets its entry up front: container() drops other ids by a failed lookup, and
  // slot_of() may use at(), which throws for an id not given here.
  explicit NewestPlaced(std::span<const uint64_t> ids) {
    for (uint64_t id : ids) best_.try_emplace(id);
  }

  io_conveyor::IoStatus container(uint64_t offset, const uint8_t* c) override {
    if (!image::is_placed(c)) return {};
    const auto it = best_.find(image::container_id(c));
    if (it == best_.end()) return {};
    Best& b = it->second;
    const uint32_t g = image::container_generation(c);
    // Generation 3 at offset 4096 beats generation 2 at offset 8192; two of generation 3 are
    // settled by the later offset. The outcome therefore does not depend on the order of the
    // visits.
    if (!b.have || g > b.generation || (g == b.generation && offset > b.offset)) {
      b.have = true;
      b.generation = g;
      b.offset = offset;
      std::copy(c, c + kContainerBytes, b.bytes.begin());
    }
    return {};
  }
  io_conveyor::IoStatus grid_cell_header(uint64_t, const uint8_t*) override { return {}; }

  Container slot_of(uint64_t id) const {
    const Best& b = best_.at(id);
    Container out{};
    if (!b.have) return out;
    const std::array<uint8_t, 64> img = image::slot_image_of(b.bytes.data());
    std::copy(img.begin(), img.end(), out.begin());
    return out;
  }

 private:
  std::unordered_map<uint64_t, Best> best_;
};

}  // namespace

// With n = 4 and k = 1, slot 5 is for id 5 * 4 + 1 = 21.
uint64_t arith_slot_id(uint64_t slot, uint64_t n, uint64_t k) { return n <= 1 ? slot : slot * n + k; }

uint64_t vector_slot_id(uint64_t slot, uint64_t n, uint64_t k) {
  if (slot < 16) return slot;
  const uint64_t t = slot - 16;
  // Past the first 16 slots, ids are dealt to the shards in blocks of 16. With n = 4 and k = 1,
  // slot 35 gives t = 19, so block 1 * 4 + 1 = 5 and place 3: id 80 + 3 = 83.
  return (((t / 16) * std::max<uint64_t>(n, 1) + k) << 4) + (t % 16);
}

io_conveyor::IoResult<std::vector<Container>> SlotRepairs::answer(ShardEngine& engine, uint64_t epoch,
                                                                  std::span<const uint64_t> ids) {
  std::vector<Container> out(ids.size());
  std::vector<uint64_t> missing;
  {
    std::lock_guard lock(mutex_);
    if (epoch_ != epoch) {
      kept_.clear();
      epoch_ = epoch;
    }
    for (size_t i = 0; i < ids.size(); ++i) {
      const auto it = kept_.find(ids[i]);
      if (it != kept_.end()) {
        out[i] = it->second;
      } else {
        missing.push_back(ids[i]);
      }
    }
  }
  if (!missing.empty()) {
    std::sort(missing.begin(), missing.end());
    missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
    const uint64_t watermark = engine.store->image.image_watermark.load(std::memory_order_acquire);
    NewestPlaced pass(missing);
    // A watermark of 0 covers no log; log_pass would read all of it.
    if (watermark != 0) {
      auto walked = image::log_pass(engine.path, 0, watermark, engine_run_classifier(engine), pass, nullptr);
      if (!walked.ok()) return walked.error();
    }
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < ids.size(); ++i) {
      if (!std::binary_search(missing.begin(), missing.end(), ids[i])) continue;
      out[i] = pass.slot_of(ids[i]);
      // Another call may have moved the map to a different epoch during the walk; these answers
      // are then returned but not kept.
      if (epoch_ == epoch && kept_.size() < kKeptMax) kept_.emplace(ids[i], out[i]);
    }
  }
  runtime::counter_add(runtime::image_heal_extra[runtime::ImageHealExtra::kSlotsFromLog], ids.size());
  return out;
}

}  // namespace orvane_engine::store
