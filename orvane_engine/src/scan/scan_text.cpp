#include "orvane_engine/src/scan/scan_text.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "orvane_engine/src/read/locate.hpp"
#include "orvane_engine/src/scan/pattern/needle_filter.hpp"
#include "orvane_engine/src/scan/scan_live.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/store/log_walk.hpp"
#include "orvane_engine/src/store/engine_services.hpp"
#include "orvane_engine/src/store/store_state.hpp"

namespace orvane_engine::scan {
namespace {

constexpr uint64_t kPage = 4096;
constexpr uint8_t kTextKind = 0x30;
constexpr uint64_t kTextBytesMax = 44;
constexpr uint64_t kNoRun = ~uint64_t{0};
constexpr uint64_t kFoldStored = 48;
// The run text held before it is searched.
constexpr uint64_t kSearchAt = 4096;

constexpr std::array<uint8_t, 256> make_fold() {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) t[i] = static_cast<uint8_t>(i >= 'A' && i <= 'Z' ? i + 32 : i);
  return t;
}
constexpr std::array<uint8_t, 256> kFold = make_fold();

class TextScan {
 public:
  TextScan(store::ShardEngine& engine, std::span<const uint8_t> needle) : engine_(engine) {
    needle_.reserve(needle.size());
    for (uint8_t b : needle) needle_.push_back(kFold[b]);
    filter_ = NeedleFilter(needle_);
    // The run's text so far (from the carry on), folded: up to kSearchAt
    // bytes, or the carry, plus one container's whole-vector stores and the
    // filter's padding.
    window_.resize(std::max<uint64_t>(kSearchAt, needle.size()) + kFoldStored + NeedleFilter::kPadding);
  }

  // A stretch of whole containers with no dead slot inside.
  void build(const uint8_t* bytes, uint64_t len) {
    for (uint64_t i = 0; i + 64 <= len; i += 64) {
      const uint8_t* c = bytes + i;
      if (c[0] != kTextKind) continue;
      const uint64_t id = read_u64(c + 8);
      if (id != run_id_ || !started_) {
        if (started_) push();
        started_ = true;
        run_id_ = id;
        run_bytes_ = 0;
        matched_ = false;
        held_ = 0;
      }
      const uint64_t m = std::min<uint64_t>(c[1], kTextBytesMax);
      run_bytes_ += m;
      if (matched_) continue;
      uint8_t* w = window_.data();
      // Bytes 16 to 63 of the container, folded; only the first m count.
      // The run's text is searched once it ends (or grows long), not after
      // every container: a search right behind these stores would wait for
      // them to reach the cache.
      const __m256i lo = fold_ascii32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + 16)));
      const __m256i hi = fold_ascii32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + 32)));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(w + held_), lo);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(w + held_ + 16), hi);
      held_ += m;
      if (held_ >= kSearchAt) search();
    }
  }

  // Searches the text held; keeps its last n - 1 bytes, where an occurrence
  // that runs on into the next container begins.
  void search() {
    const size_t n = needle_.size();
    uint8_t* w = window_.data();
    if (held_ >= n && filter_.in_padded(w, held_)) {
      matched_ = true;
      held_ = 0;
      return;
    }
    const size_t carry = std::min(held_, n - 1);
    std::memmove(w, w + (held_ - carry), carry);
    held_ = carry;
  }

  // The walk's chunk: the dead slots split it as the live sweeps do.
  void chunk(const store::LiveSnapshot& dead, const uint8_t* bytes, uint64_t len) {
    uint64_t p = 0;
    if (!dead.masks.empty() && len >= kPage) {
      for (uint64_t k = 0; k + kPage <= len; k += kPage) {
        const auto it = dead.masks.find(delivered_ + k);
        if (it == dead.masks.end()) continue;
        for (uint64_t mask = it->second; mask != 0; mask &= mask - 1) {
          const uint64_t t = k + 64 * static_cast<uint64_t>(__builtin_ctzll(mask));
          if (t > p) build(bytes + p, t - p);
          p = t + 64;
        }
      }
    }
    if (p < len) build(bytes + p, len - p);
    delivered_ += len;
  }

  uint64_t delivered() const { return delivered_; }
  const std::optional<io_conveyor::IoError>& failure() const { return failure_; }

  io_conveyor::IoResult<TextScanCounts> finish() {
    if (started_) push();
    started_ = false;
    judge();
    if (failure_) return *failure_;
    return counts_;
  }

 private:
  struct Pending {
    uint64_t bytes;
    bool matched;
  };

  void push() {
    if (!matched_) search();
    ids_.push_back(run_id_);
    pending_.push_back({run_bytes_, matched_});
    if (ids_.size() >= kTextRunBatch) judge();
  }

  void judge() {
    if (ids_.empty()) return;
    if (!failure_) {
      const read::LocateAnswer states = read::locate_ids(engine_, ids_);
      for (size_t i = 0; i < ids_.size(); ++i) {
        const uint8_t s = states.statuses[i];
        if (s == read::kAbsent || s == read::kLive) {
          ++counts_.runs;
          counts_.bytes += pending_[i].bytes;
          counts_.matched += pending_[i].matched ? 1 : 0;
        } else if (s != read::kDeleted) {
          failure_ = io_conveyor::IoError::msg("scan_text: the liveness of text run " + std::to_string(ids_[i]) +
                                  " could not be read (presence state " + std::to_string(s) +
                                  "): not counted, not judged");
          break;
        }
      }
    }
    ids_.clear();
    pending_.clear();
  }

  store::ShardEngine& engine_;
  std::vector<uint8_t> needle_;  // folded
  NeedleFilter filter_;          // over needle_
  std::vector<uint8_t> window_;  // the run's folded text from the carry on
  size_t held_ = 0;              // bytes of the run's text in window_
  bool started_ = false;
  uint64_t run_id_ = kNoRun;
  uint64_t run_bytes_ = 0;
  bool matched_ = false;
  uint64_t delivered_ = 0;
  std::vector<uint64_t> ids_;
  std::vector<Pending> pending_;
  TextScanCounts counts_;
  std::optional<io_conveyor::IoError> failure_;
};

}  // namespace

io_conveyor::IoResult<TextScanCounts> scan_text(store::ShardEngine& engine, std::span<const uint8_t> needle) {
  if (engine.holds_grid_runs) {
    io_conveyor::IoError refused = store::grid_store_walker_refused("scan_text_fast");
    return io_conveyor::IoError::msg(refused.text(), io_conveyor::IoError::Kind::kInvalidData);
  }
  if (needle.empty()) return TextScanCounts{};
  const store::LiveSnapshotRef dead = engine.store->live.snapshot();
  static const store::LiveSnapshot kNoMasks;
  const store::LiveSnapshot& masks = dead ? *dead : kNoMasks;
  const uint64_t durable = engine.durable_end.load(std::memory_order_acquire);
  if (durable < kPage) return TextScanCounts{};
  const uint64_t end = durable & ~(kPage - 1);
  TextScan scan(engine, needle);
  // The scan takes any whole-page stretch in order: resident pages are read
  // where the belt holds them.
  store::LogWalkSource source = store::engine_walk_source(engine);
  source.resident_in_place = true;
  auto walked = store::for_each_log_chunk(source, 0, end, store::WalkBound::kDurableEnd,
                                   [&](const store::LogChunk& c) {
                                     scan.chunk(masks, c.bytes.data(), c.bytes.size());
                                     return scan.failure() ? store::ChunkStep::stop() : store::ChunkStep::go_on();
                                   });
  if (!walked.ok()) return walked.error();
  if (scan.failure()) return *scan.failure();
  if (scan.delivered() != end) {
    return io_conveyor::IoError::msg("scan_text: the sweep delivered " + std::to_string(scan.delivered()) + " bytes of [0, " +
                        std::to_string(end) + "): the dead-slot skip cannot be judged");
  }
  return scan.finish();
}

}  // namespace orvane_engine::scan
