#include "orvane_engine/src/image/pending_slots.hpp"

#include <algorithm>
#include <iterator>
#include <mutex>

#include "orvane_engine/src/image/arith_file.hpp"

namespace orvane_engine::image {

namespace {

// The arrays of finished pending stores, kept for the next extension in the
// process: at most two sets (an extension has two builders) of at most about
// two 64 MiB tails' worth of entries together, so that what stays allocated
// between refreshes is bounded however many threads extend. The bound is on
// the sum, not each set: a refresh behind several appenders folds up to the
// 128 MiB mark's two million entries into one set, which a bound per set
// never kept, so every such refresh faulted its arrays in afresh (a fifth of
// the refresh thread's time went to zeroing them).
constexpr size_t kKeptPendingEntries = 2'200'000;
constexpr size_t kKeptPendingSets = 2;

struct PendingArrays {
  base::HugeVector<uint64_t> slots, offsets;
  base::HugeVector<uint32_t> generations;
  base::HugeVector<std::array<uint8_t, 64>> images;
  base::HugeVector<uint8_t> dropped;
};

struct SparePendingArrays {
  std::mutex mu;
  std::vector<PendingArrays> sets;  // under mu
};

SparePendingArrays& spare_pending_arrays() {
  static SparePendingArrays spares;
  return spares;
}

}  // namespace

PendingSlots::PendingSlots() {
  SparePendingArrays& spares = spare_pending_arrays();
  PendingArrays a;
  {
    std::lock_guard<std::mutex> lock(spares.mu);
    if (spares.sets.empty()) return;
    // The largest set: a small one would be grown into fresh memory anyway.
    auto largest = std::max_element(spares.sets.begin(), spares.sets.end(), [](const auto& x, const auto& y) {
      return x.images.capacity() < y.images.capacity();
    });
    a = std::move(*largest);
    spares.sets.erase(largest);
  }
  slots_ = std::move(a.slots);
  offsets_ = std::move(a.offsets);
  generations_ = std::move(a.generations);
  images_ = std::move(a.images);
  dropped_ = std::move(a.dropped);
}

PendingSlots::~PendingSlots() {
  if (images_.capacity() == 0 || images_.capacity() > kKeptPendingEntries) return;
  slots_.clear();
  offsets_.clear();
  generations_.clear();
  images_.clear();
  dropped_.clear();
  SparePendingArrays& spares = spare_pending_arrays();
  std::lock_guard<std::mutex> lock(spares.mu);
  if (spares.sets.size() >= kKeptPendingSets) return;
  size_t kept = images_.capacity();
  for (const PendingArrays& set : spares.sets) kept += set.images.capacity();
  if (kept > kKeptPendingEntries) return;
  spares.sets.push_back(
      {std::move(slots_), std::move(offsets_), std::move(generations_), std::move(images_), std::move(dropped_)});
}

void PendingSlots::reserve(size_t n) {
  slots_.reserve(n);
  offsets_.reserve(n);
  generations_.reserve(n);
  images_.reserve(n);
}

void PendingSlots::gather_settled() {
  if (!stretches_.empty()) {
    const size_t n = slots_.size();
    base::HugeVector<uint64_t> slots, offsets;
    base::HugeVector<uint32_t> generations;
    base::HugeVector<std::array<uint8_t, 64>> images;
    slots.reserve(n);
    offsets.reserve(n);
    generations.reserve(n);
    images.reserve(n);
    for (size_t r = 0; r + 1 < stretches_.size(); ++r) {
      const Stretch& s = stretches_[r];
      for (uint64_t k = 0, len = stretches_[r + 1].at - s.at; k < len; ++k) {
        slots.push_back(slots_[s.put + k]);
        offsets.push_back(offsets_[s.put + k]);
        generations.push_back(generations_[s.put + k]);
        images.push_back(image_copy(s.put + k));
      }
    }
    slots_ = std::move(slots);
    offsets_ = std::move(offsets);
    generations_ = std::move(generations);
    images_ = std::move(images);
    image_runs_.clear();
    stretches_.clear();
    last_stretch_ = 0;
    return;
  }
  base::HugeVector<std::array<uint8_t, 64>> images;
  images.reserve(picked_.size());
  for (const uint64_t p : picked_) images.push_back(image_copy(p));
  images_ = std::move(images);
  image_runs_.clear();
  picked_.clear();
}

size_t PendingSlots::image_run_search(size_t p) const {
  const auto it = std::upper_bound(image_runs_.begin(), image_runs_.end(), p,
                                   [](size_t v, const ImageRun& r) { return v < r.put; });
  return static_cast<size_t>(it - image_runs_.begin()) - 1;
}

void PendingSlots::copied_images_follow() {
  if (image_runs_.empty() || image_runs_.back().kept == nullptr) return;
  image_runs_.push_back({slots_.size(), nullptr, images_.size()});
}

void PendingSlots::before_put(uint64_t first_slot) {
  if (!picked_.empty() || !stretches_.empty()) gather_settled();
  put_images_.clear();
  if (!slots_.empty() && first_slot <= slots_.back()) {
    ordered_ = false;
    run_starts_.push_back(slots_.size());
  }
  settled_ = false;
}

void PendingSlots::put(uint64_t slot, uint64_t offset, uint32_t generation, const std::array<uint8_t, 64>& image) {
  before_put(slot);
  copied_images_follow();
  slots_.push_back(slot);
  offsets_.push_back(offset);
  generations_.push_back(generation);
  images_.push_back(image);
}

void PendingSlots::put_run(uint64_t first_slot, uint64_t offset, const uint8_t* images, size_t count) {
  if (count == 0) return;
  before_put(first_slot);
  copied_images_follow();
  put_run_keys(first_slot, offset, images, count);
  // One copy of the stretch rather than an image at a time.
  const auto* first = reinterpret_cast<const std::array<uint8_t, 64>*>(images);
  images_.insert(images_.end(), first, first + count);
}

void PendingSlots::put_kept_run(uint64_t first_slot, uint64_t offset, const uint8_t* images, size_t count) {
  if (count == 0) return;
  before_put(first_slot);
  if (image_runs_.empty() && !slots_.empty()) image_runs_.push_back({0, nullptr, 0});
  const bool continues = !image_runs_.empty() && image_runs_.back().kept != nullptr &&
                         image_runs_.back().kept + 64 * (slots_.size() - image_runs_.back().put) == images;
  if (!continues) image_runs_.push_back({slots_.size(), images, 0});
  put_run_keys(first_slot, offset, images, count);
}

namespace {

// The k-th value of a run's keys, as an iterator, so that a vector takes a
// run's keys in one insertion without zeroing its room first.
template <class T, class F>
class KeyIter {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = T;
  using difference_type = std::ptrdiff_t;
  using pointer = const T*;
  using reference = T;

  KeyIter() = default;
  KeyIter(size_t k, const F* f) : k_(k), f_(f) {}
  T operator*() const { return (*f_)(k_); }
  KeyIter& operator++() {
    ++k_;
    return *this;
  }
  KeyIter operator++(int) {
    KeyIter was = *this;
    ++k_;
    return was;
  }
  bool operator==(const KeyIter& o) const { return k_ == o.k_; }

 private:
  size_t k_ = 0;
  const F* f_ = nullptr;
};

template <class T, class V, class F>
void append_keys(V& v, size_t count, const F& f) {
  v.insert(v.end(), KeyIter<T, F>(0, &f), KeyIter<T, F>(count, &f));
}

}  // namespace

void PendingSlots::put_run_keys(uint64_t first_slot, uint64_t offset, const uint8_t* images, size_t count) {
  append_keys<uint64_t>(slots_, count, [first_slot](size_t k) { return first_slot + k; });
  append_keys<uint64_t>(offsets_, count, [offset](size_t k) { return offset + 64 * k; });
  append_keys<uint32_t>(generations_, count, [images](size_t k) { return container_generation(images + 64 * k); });
}

void PendingSlots::note_put_images() {
  put_images_.clear();
  if (image_runs_.empty()) return;
  const size_t puts = generations_.size();
  put_images_.reserve(puts);
  for (size_t r = 0; r < image_runs_.size(); ++r) {
    const ImageRun& run = image_runs_[r];
    const size_t end = r + 1 < image_runs_.size() ? image_runs_[r + 1].put : puts;
    for (size_t p = run.put; p < end; ++p) {
      put_images_.push_back(run.kept != nullptr ? run.kept + 64 * (p - run.put)
                                                : images_[run.index + (p - run.put)].data());
    }
  }
}

void PendingSlots::settle() {
  if (settled_) return;
  settled_ = true;
  // Before the versions are settled: the put indices are the puts' own.
  note_put_images();
  dropped_.assign(slots_.size(), 0);
  if (ordered_) return;
  if (settle_disjoint_runs()) {
    ordered_ = true;
    run_starts_.clear();
    return;
  }
  // Slot order, and within a slot the order the versions were put in, so
  // that the choice below replays the replacements a keyed map would make.
  base::HugeVector<uint64_t> slots, offsets, picked;
  base::HugeVector<uint32_t> generations;
  slots.reserve(slots_.size());
  offsets.reserve(slots_.size());
  generations.reserve(slots_.size());
  picked.reserve(slots_.size());
  std::vector<std::pair<uint64_t, uint64_t>> order(slots_.size());
  for (size_t i = 0; i < slots_.size(); ++i) order[i] = {slots_[i], i};
  if (run_starts_.size() + 1 <= slots_.size() / kMergedRunLength) {
    merge_runs(order);
  } else {
    std::sort(order.begin(), order.end());
  }
  for (size_t k = 0; k < order.size();) {
    size_t best = order[k].second;
    size_t j = k + 1;
    for (; j < order.size() && order[j].first == order[k].first; ++j) {
      const size_t i = order[j].second;
      if (generations_[best] < generations_[i] ||
          (generations_[best] == generations_[i] && offsets_[best] < offsets_[i])) {
        best = i;
      }
    }
    slots.push_back(slots_[best]);
    offsets.push_back(offsets_[best]);
    generations.push_back(generations_[best]);
    picked.push_back(best);
    k = j;
  }
  slots_ = std::move(slots);
  offsets_ = std::move(offsets);
  generations_ = std::move(generations);
  picked_ = std::move(picked);
  dropped_.assign(slots_.size(), 0);
  ordered_ = true;
  run_starts_.clear();
}

bool PendingSlots::settle_disjoint_runs() {
  // The tail cut into stretches of consecutive slots (an appender's batch of
  // consecutive ids is one), ordered by first slot: when each ends below the
  // next one's start, no slot has two versions and slot order is the
  // stretches laid end to end, so a settled index maps into the stretch
  // that holds it instead of every version being copied into slot order.
  const size_t most = slots_.size() / kMergedRunLength;
  std::vector<std::pair<size_t, size_t>> stretches;  // put index range [begin, end)
  size_t from = 0;
  for (size_t i = 1; i <= slots_.size(); ++i) {
    if (i < slots_.size() && slots_[i] == slots_[i - 1] + 1) continue;
    if (stretches.size() == most) return false;
    stretches.emplace_back(from, i);
    from = i;
  }
  std::sort(stretches.begin(), stretches.end(),
            [this](const auto& a, const auto& b) { return slots_[a.first] < slots_[b.first]; });
  for (size_t r = 1; r < stretches.size(); ++r) {
    if (slots_[stretches[r - 1].second - 1] >= slots_[stretches[r].first]) return false;
  }
  stretches_.clear();
  stretches_.reserve(stretches.size() + 1);
  uint64_t at = 0;
  for (const auto& [begin, end] : stretches) {
    stretches_.push_back({at, begin, slots_[begin]});
    at += end - begin;
  }
  stretches_.push_back({at, 0, 0});
  last_stretch_ = 0;
  return true;
}

size_t PendingSlots::stretch_search(size_t i) const {
  // The last stretch beginning at or before i; the end entry is never one.
  const auto it = std::upper_bound(stretches_.begin(), stretches_.end() - 1, i,
                                   [](size_t v, const Stretch& r) { return v < r.at; });
  return static_cast<size_t>(it - stretches_.begin()) - 1;
}

void PendingSlots::merge_runs(std::vector<std::pair<uint64_t, uint64_t>>& order) const {
  // Each run ascends; merging them pairwise, earlier runs first on equal
  // slots, leaves the versions of a slot in the order they were put in.
  std::vector<size_t> bounds{0};
  bounds.insert(bounds.end(), run_starts_.begin(), run_starts_.end());
  bounds.push_back(order.size());
  std::vector<std::pair<uint64_t, uint64_t>> merged(order.size());
  const auto by_slot = [](const auto& a, const auto& b) { return a.first < b.first; };
  while (bounds.size() > 2) {
    std::vector<size_t> next{0};
    for (size_t r = 0; r + 1 < bounds.size(); r += 2) {
      const size_t a = bounds[r], b = bounds[r + 1];
      const size_t c = r + 2 < bounds.size() ? bounds[r + 2] : b;
      const auto at = [&](size_t i) { return order.begin() + static_cast<std::ptrdiff_t>(i); };
      std::merge(at(a), at(b), at(b), at(c), merged.begin() + static_cast<std::ptrdiff_t>(a), by_slot);
      next.push_back(c);
    }
    order.swap(merged);
    bounds = std::move(next);
  }
}

size_t PendingSlots::lower_bound(uint64_t slot, size_t from) const {
  if (!stretches_.empty()) {
    // The first stretch not wholly below `slot`; slots ascend through the
    // stretches, so the answer is that one's index of `slot` (its start when
    // `slot` falls before it), not before `from`.
    const auto end = stretches_.end() - 1;
    const auto it = std::partition_point(stretches_.begin(), end, [&](const Stretch& r) {
      return r.first_slot + ((&r + 1)->at - r.at) <= slot;
    });
    size_t i = it == end ? slots_.size() : static_cast<size_t>(it->at + (slot > it->first_slot ? slot - it->first_slot : 0));
    return std::max(i, from);
  }
  return static_cast<size_t>(std::lower_bound(slots_.begin() + static_cast<std::ptrdiff_t>(from), slots_.end(), slot) -
                             slots_.begin());
}

bool PendingSlots::contains(uint64_t slot) const {
  const size_t i = lower_bound(slot);
  return i < slots_.size() && this->slot(i) == slot && dropped_[i] == 0;
}

void PendingSlots::drop(size_t i) { dropped_[i] = 1; }

}  // namespace orvane_engine::image
