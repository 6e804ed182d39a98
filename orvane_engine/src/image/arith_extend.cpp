#include "orvane_engine/src/image/arith_extend.hpp"

#include "orvane_engine/src/image/store_identity.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <optional>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "orvane_engine/src/runtime/core_pin.hpp"
#include "orvane_engine/src/io/file_io.hpp"
#include "orvane_engine/src/io/page_read.hpp"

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
// The most of a tail's reads one scan keeps for its images: a tail of new
// ids is its own images, so keeping its reads costs what copying them out
// would, without the copy. Past it, images are copied.
constexpr uint64_t kKeptTailBytes = 256ull << 20;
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

void PendingSlots::settle() {
  if (settled_) return;
  settled_ = true;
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

SlotBuilder::SlotBuilder(uint64_t base, uint64_t highest_id_)
    : base_count(base), highest_slot(base == 0 ? 0 : base - 1), highest_id(highest_id_), non_empty(base != 0) {}

std::vector<uint64_t>& arith_changed_pages() {
  static thread_local std::vector<uint64_t> pages;
  return pages;
}

uint64_t& arith_rewritten_slots() {
  static thread_local uint64_t slots = 0;
  return slots;
}

void arith_slot_fold(TailContext& ctx, uint64_t offset, const uint8_t* c) {
  uint64_t g = container_id(c);
  SlotBuilder* b = ctx.arith;
  uint64_t h = g / std::max<uint64_t>(ctx.n, 1);
  if (ctx.partition && ctx.partition->first >= 2 && g % ctx.partition->first != ctx.partition->second) {
    uint64_t n = ctx.partition->first;
    uint64_t i = ctx.partition->second;
    if (g < 16 || (g >> 4) % n == i) {
      b = ctx.vector;
      h = g < 16 ? (g & 0xF) : ((g >> 4) / n) * 16 + 16 + (g & 0xF);
    }
  }
  if (b == nullptr) return;
  b->pending.put(h, offset, container_generation(c), slot_image_of(c));
  b->highest_slot = b->non_empty ? std::max(b->highest_slot, h) : h;
  b->highest_id = std::max(b->highest_id, g);
  b->non_empty = true;
}

namespace {

class TailScan : public PassVisitor {
 public:
  // With `keep`, a run's images stay in the pass's reads instead of being
  // copied into the pending store.
  TailScan(const std::string& log, uint8_t admission, TailContext& ctx, KeptWindows* keep = nullptr)
      : log_(log), admission_(admission), ctx_(ctx), keep_(keep) {}

  IoStatus container(uint64_t offset, const uint8_t* c) override {
    ArithBuildContext& bc = arith_build_context();
    uint64_t id = container_id(c);
    uint64_t d = ctx_.partition ? ctx_.partition->first : 1;
    if (c[0] == 0x44) ++bc.kind44;
    if (is_tombstone(c) || is_edge(c)) {
      if (bc.edge_collect != 0) {
        bc.collect(id, container_generation(c), offset, container_family(c) == 0 ? 1 : 0, 1);
        if (id / d < kDenseSlotLimit) bc.dense_hit = 1;
      } else if (bc.plane_start != ArithBuildContext::kNoPlaneStart && offset >= bc.plane_start) {
        arith_slot_fold(ctx_, offset, c);
      }
      return {};
    }
    if (!is_placed(c)) return {};
    if (container_family(c) == 0 || container_generation(c) >= 2) ++bc.rewrites;
    if (ctx_.partition) {
      auto [n, i] = *ctx_.partition;
      if (id % n != i) {
        if (id < 16 || (id >> 4) % n == i) {
          ++bc.vector_route;
          if (admission_ != 3) return {};
        } else {
          ++bc.foreign;
          return {};
        }
      }
    }
    if (id / d <= kDenseSlotLimit - 1) {
      arith_slot_fold(ctx_, offset, c);
      return {};
    }
    bool family_zero = container_family(c) == 0;
    bc.collect(id, container_generation(c), offset, family_zero ? 1 : 0, 0);
    if (!family_zero) bc.max_collected_id = std::max(bc.max_collected_id, id);
    return {};
  }
  // Node-class containers of this image's own ids whose slots follow one
  // another, side by side in the log (an append of consecutive ids), are
  // put as one run; every other container goes through container(), in
  // log order, so the builder ends as container() alone would leave it.
  IoStatus containers(uint64_t offset, const uint8_t* c, size_t count) override {
    if (ctx_.arith == nullptr) return PassVisitor::containers(offset, c, count);
    // An unpartitioned image's slot is the id itself: its loop does no
    // division (two a container cost more than the rest of the fold).
    if (!ctx_.partition && ctx_.n <= 1) return fold_stretch<false>(offset, c, count);
    return fold_stretch<true>(offset, c, count);
  }
  IoStatus grid_cell_header(uint64_t offset, const uint8_t* c) override {
    return newest_generation_insert(log_, container_id(c), container_generation(c), offset);
  }

 private:
  template <bool kShards>
  IoStatus fold_stretch(uint64_t offset, const uint8_t* c, size_t count) {
    SlotBuilder* b = ctx_.arith;
    ArithBuildContext& bc = arith_build_context();
    const uint64_t n = ctx_.partition ? ctx_.partition->first : 0;
    const uint64_t own = ctx_.partition ? ctx_.partition->second : 0;
    const uint64_t d = ctx_.partition ? n : 1;
    const uint64_t div = std::max<uint64_t>(ctx_.n, 1);
    size_t run = 0;  // the run's first container
    size_t k = 0;
    uint64_t run_slot = 0, next_slot = 0, run_highest_id = 0;
    uint64_t kind44 = 0, rewrites = 0;
    const auto flush = [&](size_t to) {
      if (to == run) return;
      if (keep_ != nullptr && keep_->room()) {
        b->pending.put_kept_run(run_slot, offset + 64 * run, c + 64 * run, to - run);
        keep_->claim();
      } else {
        b->pending.put_run(run_slot, offset + 64 * run, c + 64 * run, to - run);
      }
      b->highest_slot = b->non_empty ? std::max(b->highest_slot, next_slot - 1) : next_slot - 1;
      b->highest_id = std::max(b->highest_id, run_highest_id);
      b->non_empty = true;
    };
    for (; k < count; ++k) {
      const uint8_t* x = c + 64 * k;
      const uint64_t id = container_id(x);
      const bool plain =
          node_class(x) && (!kShards || ((n == 0 || id % n == own) && id / d <= kDenseSlotLimit - 1)) &&
          (kShards || id <= kDenseSlotLimit - 1);
      if (plain) {
        const uint64_t h = kShards ? id / div : id;
        if (k == run || h != next_slot) {
          flush(k);
          run = k;
          run_slot = h;
          run_highest_id = 0;
        }
        next_slot = h + 1;
        run_highest_id = std::max(run_highest_id, id);
        if (x[0] == 0x44) ++kind44;
        if (container_generation(x) >= 2) ++rewrites;
        continue;
      }
      flush(k);
      run = k + 1;
      auto st = container(offset + 64 * k, x);
      if (!st.ok()) {
        bc.kind44 += kind44;
        bc.rewrites += rewrites;
        return st;
      }
    }
    flush(count);
    bc.kind44 += kind44;
    bc.rewrites += rewrites;
    return {};
  }

  // is_node_class, inline for the stretch's loop.
  static bool node_class(const uint8_t* c) {
    const uint8_t family = c[0] >> 4;
    if (family == 0x1) return true;
    if (family == 0x4) return c[0] != 0x48;
    return family == 0xE && (c[1] & 0x80) != 0 && (c[1] & 0x7C) != 0x08;
  }

  const std::string& log_;
  uint8_t admission_;
  TailContext& ctx_;
  KeptWindows* keep_;
};

class CountOnly : public PassVisitor {
 public:
  IoStatus container(uint64_t, const uint8_t*) override { return {}; }
  IoStatus grid_cell_header(uint64_t, const uint8_t*) override { return {}; }
};

// Saves the modes of this thread's context and restores them on return.
struct ModeScope {
  ArithBuildContext& ctx;
  uint8_t mode, edge;
  explicit ModeScope(ArithBuildContext& c) : ctx(c), mode(c.over_limit_mode), edge(c.edge_collect) {}
  ~ModeScope() {
    ctx.over_limit_mode = mode;
    ctx.edge_collect = edge;
  }
};

IoResult<AlignedBuf> read_page0(int fd) {
  AlignedBuf page(kPage);
  auto st = pread_exact(fd, page.data(), kPage, 0);
  if (!st.ok()) return st.error();
  return page;
}

void step_done(ExtendStep step) {
  if (extend_step_hook != nullptr) extend_step_hook(step);
}

enum class VectorPlan : uint8_t { kNone, kReuse, kRebuild, kCreate };

}  // namespace

IoResult<uint64_t> arith_tail_scan(const std::string& log_path, uint64_t start, uint64_t end, uint8_t admission,
                                   PassCounts& counts, TailContext& ctx, const RunClassifier& runs) {
  KeptWindows keep(kKeptTailBytes);
  TailScan scan(log_path, admission, ctx, ctx.arith != nullptr ? &keep : nullptr);
  auto r = log_pass(log_path, start, end, runs, scan, arith_build_context().stop, PassReadAhead::kThreads,
                    ctx.arith != nullptr ? &keep : nullptr);
  // Whatever was put points into these reads, also when the pass failed.
  if (ctx.arith != nullptr) ctx.arith->pending.hold_windows(std::move(keep));
  if (!r.ok()) return r.error();
  counts.versioned += r.value().counts.versioned;
  counts.stub_kind += r.value().counts.stub_kind;
  return r.value().end;
}

struct TailPrefold::State {
  bool ok = false;      // still a fold an extension may use
  bool ended = false;   // a page with an all-zero container was met
  uint64_t w0 = 0, c0 = 0, m0 = 0;  // the image it folds for
  uint64_t next = 0;    // the page it takes next: all below it are folded
  uint8_t edge_collect = 0;
  uint64_t plane_start = 0;
  std::string log_path;
  std::optional<SlotBuilder> arith;
  ArithBuildContext ctx;  // the scan's context, swapped in while a page is folded
  PassCounts counts;
};

TailPrefold::TailPrefold(const std::string& image_path, const std::string& log_path, uint64_t n, ExtendPlane* plane)
    : s_(std::make_unique<State>()) {
  State& s = *s_;
  if (n != 1) return;
  UniqueFd image(::open(image_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!image.valid()) return;
  auto page0 = read_page0(image.get());
  if (!page0.ok()) return;
  const uint8_t* h = page0.value().data();
  if (!header_bytes_valid(h, kArithMagic)) return;
  if ((load_u64(h + 32) == 0 ? 1 : load_u64(h + 32)) != 1 || load_u64(h + 40) != 0) return;
  s.c0 = load_u64(h + 16);
  s.w0 = load_u64(h + 24);
  s.m0 = load_u64(h + 48);
  if (plane != nullptr) {
    auto manifest = plane->manifest_v2(log_path);
    if (!manifest.ok()) return;
    s.edge_collect = manifest.value().value_or(false) ? 1 : 0;
  }
  UniqueFd log(::open(log_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!log.valid()) return;
  auto size = file_size(log.get());
  if (!size.ok()) return;
  const uint64_t e = page_floor(size.value());
  s.arith.emplace(s.c0, s.m0);
  s.arith->pending.reserve(e > s.w0 ? std::min<uint64_t>((e - s.w0) / 64, 2000000) : 0);
  const ArithBuildContext& here = arith_build_context();
  s.plane_start = here.plane_start;
  s.ctx.plane_start = here.plane_start;
  s.ctx.over_limit_mode = kOverLimitCollect;
  s.ctx.edge_collect = s.edge_collect;
  s.next = page_floor(s.w0);
  s.log_path = log_path;
  s.ok = true;
}

TailPrefold::~TailPrefold() = default;

bool TailPrefold::taking() const { return s_->ok && !s_->ended; }

void TailPrefold::page(uint64_t at, const uint8_t* p) {
  State& s = *s_;
  if (!taking()) return;
  if (at != s.next) {
    s.ok = false;
    return;
  }
  for (uint64_t k = 0; k < kPage; k += kSlotBytes) {
    const uint8_t* c = p + k;
    // The extension's scan ends at the page of the log end; a possible run
    // header needs the log store's classifier.
    if (container_is_zero(c)) {
      s.ended = true;
      return;
    }
    if (container_family(c) == 0xE) {
      s.ok = false;
      return;
    }
  }
  ArithBuildContext& here = arith_build_context();
  std::swap(here, s.ctx);
  TailContext tail;
  tail.arith = &*s.arith;
  tail.n = 1;
  TailScan scan(s.log_path, 1, tail);
  for (uint64_t k = 0; k < kPage; k += kSlotBytes) {
    const uint8_t* c = p + k;
    if (container_generation(c) != 0) ++s.counts.versioned;
    if ((c[0] & 0xF1) == 0x01 && (c[1] & 1) == 0) ++s.counts.stub_kind;
  }
  // The page is the walk's: its runs are copied, not kept.
  if (!scan.containers(at, p, kPage / kSlotBytes).ok()) s.ok = false;
  std::swap(here, s.ctx);
  s.next = at + kPage;
}

namespace {

// Where the file has never been written (a hole reads as zeros), asked of
// the file system for offsets in ascending order: the slots between the id
// ranges of several appenders are left unwritten by the extension that
// passes them, and the next extension need not read them back to find them
// empty. A file system that cannot tell answers "all data".
class HoleCursor {
 public:
  explicit HoleCursor(int fd) : fd_(fd) {}
  // Where the hole ends (the next data, ~0 when none) after in_hole said
  // true, and where the data ends (~0 when unknown) after it said false.
  uint64_t hole_end() const { return data_at_; }
  uint64_t data_end() const { return data_end_; }
  // REQUIRES: asked with non-decreasing offsets.
  bool in_hole(uint64_t off) {
    if (off < data_at_) return true;
    if (off < data_end_) return false;
    const off_t d = ::lseek(fd_, static_cast<off_t>(off), SEEK_DATA);
    if (d < 0) {
      // ENXIO: no data at or past off (the rest of the file is a hole).
      if (errno == ENXIO) {
        data_at_ = data_end_ = ~uint64_t{0};
        return true;
      }
      data_at_ = off;
      data_end_ = ~uint64_t{0};
      return false;
    }
    data_at_ = static_cast<uint64_t>(d);
    const off_t h = ::lseek(fd_, d, SEEK_HOLE);
    data_end_ = h < 0 ? ~uint64_t{0} : static_cast<uint64_t>(h);
    return off < data_at_;
  }

 private:
  int fd_;
  uint64_t data_at_ = 0;   // the next data at or past the last offset asked
  uint64_t data_end_ = 0;  // where that data ends
};

}  // namespace

IoResult<uint64_t> arith_slot_compare(SlotBuilder& b, int fd, bool guard) {
  b.pending.settle();
  PendingSlots& p = b.pending;
  // The base-region slots that received a container are the settled store's
  // first entries, ascending and once each: entry k is walked as itself,
  // with no list of them made and no search back into the store.
  const size_t below = p.lower_bound(b.base_count);
  const auto fresh = [&b](uint64_t s) {
    const uint64_t page = page_floor(slot_offset(s));
    if (b.fresh_pages.empty() || b.fresh_pages.back() != page) b.fresh_pages.push_back(page);
  };
  auto size = file_size(fd);
  if (!size.ok()) return size.error();
  // A slot whose commit record would lie past the file's end is not compared.
  const auto in_file = [&](uint64_t s) { return size.value() >= 64 * s + 128; };
  const uint64_t file_slots = size.value() < 128 ? 0 : (size.value() - 128) / 64 + 1;  // in_file(s): s below it
  // The pages are read in windows: one read covers a page and the pages of
  // the touched slots that follow it closely, instead of a read per page.
  // Made at the first read (a tail past the base count reads none).
  AlignedBuf window;
  uint64_t window_at = 0, window_got = 0, window_len = 0;
  uint64_t rewrites = 0;
  HoleCursor holes(fd);
  for (size_t k = 0; k < below;) {
    const uint64_t s = p.slot(k);
    if (!in_file(s)) {
      ++k;
      continue;
    }
    const uint64_t at = page_floor(slot_offset(s));
    if (holes.in_hole(at)) {
      // Never written: every slot up to the next data reads as zeros, fresh.
      // Several appenders' fronts each go on into such a hole, a million
      // slots of a tail at once: taken a stretch of consecutive slots and a
      // page at a time. The slots whose page lies before the hole's end are
      // those below `limit`.
      const uint64_t hole_end = holes.hole_end();
      const uint64_t limit =
          std::min(hole_end >= ~uint64_t{0} - kPage ? ~uint64_t{0} : (page_ceil(hole_end) - 64) / 64, file_slots);
      while (k < below) {
        const uint64_t t = p.slot(k);
        if (t >= limit) break;
        const size_t end = k + static_cast<size_t>(std::min<uint64_t>({p.consecutive_from(k), below - k, limit - t}));
        // Entries k.. hold slots t..: a page's slots end at the slot whose
        // offset is the next page.
        for (size_t i = k; i < end;) {
          const uint64_t page = page_floor(slot_offset(t + (i - k)));
          const size_t page_end = std::min<size_t>(end, k + static_cast<size_t>((page + kPage - 64) / 64 - t));
          bool written = false;
          for (size_t j = i; j < page_end; ++j) written |= !p.dropped(j);
          if (written) fresh(t + (i - k));
          i = page_end;
        }
        k = end;
      }
      continue;
    }
    if (window_len == 0 || at < window_at || at >= window_at + window_len) {
      // Never past the data this page lies in: the pages after it up to the
      // next data are a hole, and reading one would only fill the cache
      // with zeros (an appender's front continues from a page its last
      // batch ended inside of).
      const uint64_t data_end = holes.data_end();
      uint64_t last = at;
      for (size_t j = k + 1; j < below; ++j) {
        const uint64_t t = p.slot(j);
        if (!in_file(t)) break;
        const uint64_t q = page_floor(slot_offset(t));
        if (q >= data_end || q - last > kCompareGap || q + kPage - at > kCompareWindow) break;
        last = q;
      }
      if (window.size() == 0) window = AlignedBuf(kCompareWindow);
      window_len = last + kPage - at;
      window_at = at;
      window_got = 0;
      while (window_got < window_len) {
        auto got = pread_some(fd, window.data() + window_got, window_len - window_got, at + window_got);
        if (!got.ok()) return got.error();
        if (got.value() == 0) break;
        window_got += got.value();
      }
    }
    if (window_got < slot_offset(s) - window_at + 64) {
      return IoError::msg("failed to fill whole buffer", IoError::Kind::kUnexpectedEof);
    }
    const uint8_t* x = window.data() + (slot_offset(s) - window_at);
    if (p.dropped(k)) {
      ++k;
      continue;
    }
    const uint8_t* img = p.image(k);
    if (container_is_zero(x)) {
      fresh(s);
    } else if (std::memcmp(x, img, 64) == 0) {
      p.drop(k);
    } else {
      ++rewrites;
      if (guard) {
        if (container_generation(img) < container_generation(x)) {
          p.drop(k);
        } else {
          fresh(s);
          b.overwritten_digest += slot_digest_of(s, x);
        }
      }
    }
    ++k;
  }
  return rewrites;
}

SlotRunWriter::SlotRunWriter(int fd, std::string direct_path) : fd_(fd), direct_path_(std::move(direct_path)) {}

IoStatus SlotRunWriter::write(const uint8_t* src, uint64_t len, uint64_t off) {
  const uint64_t first_page = page_ceil(off);
  const uint64_t end_page = page_floor(off + len);
  if (direct_path_.empty() || end_page < first_page + kSlotRunDirectMin || !direct_ready()) {
    return pwrite_all(fd_, src, len, off);
  }
  if (auto st = pwrite_all(fd_, src, first_page - off, off); !st.ok()) return st;
  for (uint64_t at = first_page; at < end_page;) {
    const uint64_t n = std::min<uint64_t>(kSlotRunStage, end_page - at);
    std::memcpy(stage_.data(), src + (at - off), n);
    if (direct_.valid()) {
      auto st = pwrite_all(direct_.get(), stage_.data(), n, at);
      if (st.ok()) {
        at += n;
        continue;
      }
      // A file system that takes the open but not the write: the rest goes
      // through the page cache, where the same bytes land.
      if (st.error().kind != IoError::Kind::kOs || st.error().os_error != EINVAL) return st;
      direct_.reset();
    }
    if (auto st = pwrite_all(fd_, stage_.data(), n, at); !st.ok()) return st;
    at += n;
  }
  return pwrite_all(fd_, src + (end_page - off), off + len - end_page, end_page);
}

bool SlotRunWriter::direct_ready() {
  if (!tried_) {
    tried_ = true;
    const int raw = io::open_direct_counted(direct_path_.c_str(), O_WRONLY, 0);
    if (raw >= 0) {
      direct_ = UniqueFd(raw);
      stage_ = AlignedBuf(kSlotRunStage);
    }
  }
  return direct_.valid();
}

IoResult<uint64_t> arith_slots_write(SlotBuilder& b, int fd, const std::string& direct_path) {
  // The settled store holds the slots ascending, and their images side by
  // side wherever they were put in slot order, so a run of consecutive slots
  // whose images lie side by side is written straight from it.
  b.pending.settle();
  const PendingSlots& p = b.pending;
  SlotRunWriter writer(fd, direct_path);
  for (size_t k = 0; k < p.count();) {
    if (p.dropped(k)) {
      ++k;
      continue;
    }
    const uint64_t first = p.slot(k);
    const uint8_t* image = p.image(k);
    size_t j = k + 1;
    while (j < p.count() && !p.dropped(j) && p.slot(j) == first + (j - k) && p.image(j) == image + 64 * (j - k)) {
      ++j;
    }
    auto st = writer.write(image, 64 * (j - k), slot_offset(first));
    if (!st.ok()) return st.error();
    k = j;
  }
  uint64_t c1 = b.new_count();
  auto st = grow_to(fd, page_ceil(std::max<uint64_t>(64 * c1 + 64, kPage)));
  if (!st.ok()) return st.error();
  return c1;
}

void changed_pages_note(std::span<const uint64_t> pages, uint64_t tag) {
  auto& list = arith_changed_pages();
  list.reserve(list.size() + pages.size());
  for (const uint64_t p : pages) list.push_back(p | tag);
}

IoStatus image_header_write(int fd, const std::array<uint8_t, 64>& header) {
  auto st = grow_to(fd, kPage);
  if (!st.ok()) return st;
  auto page = read_page0(fd);
  if (!page.ok()) return page.error();
  std::memcpy(page.value().data(), header.data(), 64);
  return pwrite_all(fd, page.value().data(), kPage, 0);
}

uint64_t SlotBuilder::digest_change() {
  pending.settle();
  uint64_t kept = 0;
  for (size_t k = 0; k < pending.count(); ++k) {
    if (!pending.dropped(k)) kept += slot_digest_of(pending.slot(k), pending.image(k));
  }
  return kept - overwritten_digest;
}

IoStatus arith_commit_write(int fd, uint64_t slot_count, uint64_t versioned, uint64_t stub_kind, uint64_t watermark,
                            std::optional<uint64_t> slot_digest, std::optional<uint64_t> identity) {
  auto st = grow_to(fd, page_ceil(64 * slot_count + 128));
  if (!st.ok()) return st;
  auto rec = encode_commit_record({versioned, stub_kind, watermark, slot_digest});
  commit_identity_stamp(rec, identity);
  return pwrite_all(fd, rec.data(), 64, slot_offset(slot_count));
}

IoResult<PassCounts> arith_totals_recount(const std::string& log_path, uint64_t end,
                                          std::optional<std::pair<uint64_t, uint64_t>>, const RunClassifier& runs) {
  if (end == 0) return PassCounts{};
  ArithBuildContext& ctx = arith_build_context();
  ModeScope modes(ctx);
  ctx.over_limit_mode = kOverLimitSkip;
  CountOnly visitor;
  auto r = log_pass(log_path, 0, end, runs, visitor, ctx.stop);
  if (!r.ok()) return r.error();
  return r.value().counts;
}

IoResult<std::pair<uint64_t, uint64_t>> image_rebuild_into(const std::string& log_path, const std::string& scratch,
                                                           const std::string& image_path, uint64_t n,
                                                           uint64_t shard_index, uint64_t tail_end, ImageKind kind,
                                                           bool vector_beside, const RunClassifier& runs) {
  ArithOutput out{scratch, image_path, kind};
  auto r = build_arith_node_store(log_path, {&out, 1}, n, shard_index, tail_end, vector_beside, nullptr, runs);
  if (!r.ok()) return r.error();
  return std::make_pair(r.value()[0].placed, r.value()[0].slot_count);
}

IoResult<ExtendResult> extend_arith_node_store(const std::string& image_path, const std::string& log_path, uint64_t n,
                                               uint64_t shard_index, bool judge_by_slots, bool recount_totals,
                                               ExtendPlane* plane, const RunClassifier& runs,
                                               uint64_t log_limit, TailPrefold* fed, bool slots_direct) {
  if (n == 0) runtime::panic("extend_arith_node_store: a shard count of 0");
  arith_changed_pages().clear();
  ArithBuildContext& ctx = arith_build_context();
  ModeScope modes(ctx);

  // The base image and its header.
  int raw = ::open(image_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return IoError::os(errno);
  UniqueFd image_fd(raw);
  auto page0 = read_page0(image_fd.get());
  if (!page0.ok()) return page0.error();
  const uint8_t* h = page0.value().data();
  if (!header_bytes_valid(h, kArithMagic)) {
    return IoError::msg("extend_arith_node_store: base image missing/incomplete", IoError::Kind::kInvalidData);
  }
  const uint64_t c0 = load_u64(h + 16);
  const uint64_t w0 = load_u64(h + 24);
  const uint64_t hdr_n = load_u64(h + 32) == 0 ? 1 : load_u64(h + 32);
  const uint64_t hdr_i = load_u64(h + 40);
  const uint64_t m0 = load_u64(h + 48);
  const uint8_t old0 = h[0];
  const uint8_t old1 = h[1];
  ShardProof proof = page0_shard_proof(h, n);

  // A fold never re-partitions a non-empty image.
  bool same_partition = hdr_n == n && hdr_i == shard_index;
  bool judged = judge_by_slots && hdr_n == n &&
                (proof.proven ? proof.shard == shard_index : hdr_i == 0);
  if (c0 != 0 && !same_partition && !judged) {
    std::string judgement = proof.proven ? "its own slots say shard " + std::to_string(proof.shard)
                                         : std::string("its page 0 holds no slot to judge by");
    return IoError::msg("extend_arith_node_store: " + image_path + " is shard " + std::to_string(hdr_i) + " of " +
                            std::to_string(hdr_n) + " by its header (" + judgement + "), the engine folding it is shard " +
                            std::to_string(shard_index) + " of " + std::to_string(n) +
                            ": REFUSED, a fold never re-partitions a non-empty image",
                        IoError::Kind::kInvalidData);
  }

  // The vector arith image.
  const std::string vector_path = varith_path_of(image_path);
  VectorPlan vplan = VectorPlan::kNone;
  uint64_t v_base = 0, v_highest = 0;
  std::optional<uint64_t> v_digest = 0;
  if (n >= 2) {
    int vfd = ::open(vector_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (vfd < 0) {
      if (errno != ENOENT) return IoError::os(errno);
      if ((old0 & 0x08) != 0) {
        vplan = VectorPlan::kRebuild;
      } else if (w0 == 0 || ((old0 & 0x02) != 0 && (old0 & 0x04) == 0)) {
        vplan = VectorPlan::kCreate;
      }
    } else {
      UniqueFd owned(vfd);
      AlignedBuf vpage(kPage);
      auto got = pread_some(owned.get(), vpage.data(), kPage, 0);
      if (!got.ok()) return got.error();
      const uint8_t* v = vpage.data();
      // A page 0 cut short (a kill between the create and the header) is a
      // derived file to rebuild, like any other unusable header.
      if (got.value() == kPage && header_bytes_valid(v, kVarithMagic) && load_u64(v + 32) == n &&
          load_u64(v + 40) == shard_index && load_u64(v + 24) == w0) {
        v_base = load_u64(v + 16);
        v_highest = load_u64(v + 48);
        // Extended in place only with the digest of its slots to carry on; a
        // vector image written before the digest was kept is built again.
        auto commit = arith_commit_read(vector_path, v_base, w0);
        if (!commit.ok()) return commit.error();
        v_digest = commit.value().committed ? commit.value().slot_digest : std::nullopt;
        vplan = v_digest ? VectorPlan::kReuse : VectorPlan::kRebuild;
      } else {
        vplan = VectorPlan::kRebuild;
      }
    }
  }
  const bool vector_in_use = vplan != VectorPlan::kNone;

  auto log_size = [&]() -> IoResult<uint64_t> {
    int lfd = ::open(log_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (lfd < 0) return IoError::os(errno);
    UniqueFd owned(lfd);
    auto s = file_size(owned.get());
    if (!s.ok()) return s.error();
    return page_floor(log_limit != 0 ? std::min(s.value(), log_limit) : s.value());
  }();
  if (!log_size.ok()) return log_size.error();
  const uint64_t e = log_size.value();

  uint8_t edge_collect = 0;
  if (plane != nullptr) {
    auto manifest = plane->manifest_v2(log_path);
    if (!manifest.ok()) return manifest.error();
    edge_collect = manifest.value().value_or(false) ? 1 : 0;
  }
  // A tail folded ahead serves when it is what the scan below would fold.
  TailPrefold::State* ahead = fed != nullptr ? &fed->state() : nullptr;
  if (ahead != nullptr && !(ahead->ok && n == 1 && same_partition && vplan == VectorPlan::kNone &&
                            ahead->w0 == w0 && ahead->c0 == c0 && ahead->m0 == m0 && ahead->next == e &&
                            ahead->edge_collect == edge_collect && ahead->plane_start == ctx.plane_start)) {
    ahead = nullptr;
  }

  std::optional<SlotBuilder> own_arith;
  if (ahead == nullptr) own_arith.emplace(c0, m0);
  SlotBuilder& arith = ahead != nullptr ? *ahead->arith : *own_arith;
  SlotBuilder vector = vplan == VectorPlan::kReuse ? SlotBuilder(v_base, v_highest) : SlotBuilder();
  uint64_t t_hint = e > w0 ? std::min<uint64_t>((e - w0) / 64, 2000000) : 0;
  if (vplan == VectorPlan::kReuse && v_base != 0) {
    arith.pending.reserve(t_hint / 16);
    vector.pending.reserve(t_hint);
  } else if (ahead == nullptr) {
    arith.pending.reserve(t_hint);
  }

  ctx.reset_counters();
  ctx.over_limit.clear();
  ctx.max_collected_id = 0;
  ctx.dense_hit = 0;
  ctx.edge_collect = edge_collect;
  ctx.over_limit_mode = kOverLimitCollect;

  PassCounts scan_counts;
  uint64_t wm = e;
  if (ahead != nullptr) {
    // What the scan would have left in this thread's context.
    ctx.over_limit = std::move(ahead->ctx.over_limit);
    ctx.max_collected_id = ahead->ctx.max_collected_id;
    ctx.dense_hit = ahead->ctx.dense_hit;
    ctx.kind44 = ahead->ctx.kind44;
    ctx.foreign = ahead->ctx.foreign;
    ctx.vector_route = ahead->ctx.vector_route;
    ctx.rewrites = ahead->ctx.rewrites;
    scan_counts = ahead->counts;
    ahead->ok = false;  // used once
  } else {
    TailContext tail;
    if (n >= 2) tail.partition = std::make_pair(n, shard_index);
    tail.arith = &arith;
    tail.vector = vector_in_use ? &vector : nullptr;
    tail.n = n;
    auto t = arith_tail_scan(log_path, w0, e, vector_in_use ? 3 : 1, scan_counts, tail, runs);
    if (!t.ok()) return t.error();
    wm = t.value();
  }

  ctx.over_limit_mode = kOverLimitSkip;
  std::vector<PlaneBoundRecord> drained;
  drained.reserve(ctx.over_limit.size());
  for (const auto& [id, entry] : ctx.over_limit) {
    drained.push_back({id, entry.offset, entry.generation, entry.family_zero, entry.route});
  }
  ctx.over_limit.clear();
  const uint64_t kind44 = ctx.kind44, foreign = ctx.foreign, vroute = ctx.vector_route, rewrites = ctx.rewrites;

  arith.pending.settle();
  vector.pending.settle();
  auto ra = arith_slot_compare(arith, image_fd.get(), false);
  if (!ra.ok()) return ra.error();
  uint64_t rv = 0;
  if (vplan == VectorPlan::kReuse && v_base != 0 && vector.touches_base()) {
    int vfd = ::open(vector_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (vfd < 0) return IoError::os(errno);
    UniqueFd owned(vfd);
    auto r = arith_slot_compare(vector, owned.get(), true);
    if (!r.ok()) return r.error();
    rv = r.value();
  }
  arith_rewritten_slots() += ra.value() + rv;

  // A whole rebuild covers whole pages only. When the tail ends inside a page
  // and one image is rebuilt while the other is extended in place, both
  // headers take the page start, so that the vector header keeps matching
  // the arith watermark; the slots folded from that partial page lie past
  // the watermark, where the log replay covers them anyway.
  if ((vplan == VectorPlan::kRebuild || ra.value() > 0) && wm % kPage != 0) wm = page_floor(wm);

  if (!drained.empty()) {
    if (plane == nullptr) {
      // Never drop an id silently: without a plane to take it the fold is
      // refused, and the refresh latches itself off.
      return IoError::msg("extend_arith_node_store: " + log_path + ": " + std::to_string(drained.size()) +
                              " ids past the dense limit or in grid runs need the id-run plane, and this shard "
                              "has none to take them",
                          IoError::Kind::kUnsupported);
    }
    auto st = plane->runs_from_store(log_path, drained, wm, ctx.max_collected_id, ctx.dense_hit != 0);
    if (!st.ok()) return st.error();
  }

  bool vector_rebuilt = false;
  if (vplan == VectorPlan::kRebuild) {
    auto r = image_rebuild_into(log_path, spill_run_path(vector_path, "vnew"), vector_path, n, shard_index, e,
                                ImageKind::kVector, true, runs);
    if (!r.ok()) return r.error();
    vector_rebuilt = true;
  } else if (vplan == VectorPlan::kReuse || vplan == VectorPlan::kCreate) {
    int vfd = ::open(vector_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (vfd < 0) return IoError::os(errno);
    UniqueFd owned(vfd);
    const uint64_t v_change = vector.digest_change();
    auto v1 = arith_slots_write(vector, owned.get(), slots_direct ? vector_path : std::string());
    if (!v1.ok()) return v1.error();
    changed_pages_note(vector.fresh_pages, kVectorPageBit);
    // The old commit record, when no slot took its place, is no slot.
    if (v_base < v1.value() && !vector.pending.contains(v_base)) {
      static constexpr std::array<uint8_t, 64> kZero{};
      auto st = pwrite_all(owned.get(), kZero.data(), 64, slot_offset(v_base));
      if (!st.ok()) return st.error();
    }
    auto vc = arith_commit_write(owned.get(), v1.value(), 0, 0, wm, *v_digest + v_change, store_identity(log_path));
    if (!vc.ok()) return vc.error();
    ArithHeader vh{0x91, 0, v1.value(), wm, n, shard_index, vector.highest_id};
    auto st = image_header_write(owned.get(), encode_image_header(vh, ImageKind::kVector));
    if (!st.ok()) return st.error();
  }
  if (vplan != VectorPlan::kNone) step_done(ExtendStep::kVectorWritten);

  if (ra.value() > 0) {
    image_fd.reset();
    auto r = image_rebuild_into(log_path, spill_run_path(image_path, "arithnew"), image_path, n, shard_index, e,
                                ImageKind::kArith, vector_in_use, runs);
    if (!r.ok()) return r.error();
    int fd = ::open(image_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return IoError::os(errno);
    UniqueFd reopened(fd);
    auto p = read_page0(reopened.get());
    if (!p.ok()) return p.error();
    uint64_t new_wm = load_u64(p.value().data() + 24);
    reopened.reset();
    auto commit = arith_commit_read(image_path, r.value().second, new_wm);
    if (!commit.ok()) return commit.error();
    return ExtendResult{r.value().second, new_wm, true, commit.value().committed ? 1u : 0u, commit.value().versioned,
                        commit.value().stub_kind};
  }

  // In place.
  image_fd.reset();
  int fd = ::open(image_path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return IoError::os(errno);
  UniqueFd rw(fd);
  auto base_commit = arith_commit_read(image_path, c0, w0);
  if (!base_commit.ok()) return base_commit.error();
  ExtendResult out;
  out.watermark = wm;
  out.rebuilt = vector_rebuilt;
  if (base_commit.value().committed) {
    out.commit_present = 1;
    out.versioned = base_commit.value().versioned + scan_counts.versioned;
    out.stub_kind = base_commit.value().stub_kind + scan_counts.stub_kind;
  } else if (recount_totals) {
    std::optional<std::pair<uint64_t, uint64_t>> part;
    if (n >= 2) part = std::make_pair(n, shard_index);
    auto counts = arith_totals_recount(log_path, page_floor(wm), part, runs);
    if (!counts.ok()) return counts.error();
    out.commit_present = 1;
    out.versioned = counts.value().versioned;
    out.stub_kind = counts.value().stub_kind;
  }
  // In place, no slot is rewritten: each entry kept fills an empty slot.
  std::optional<uint64_t> slot_digest;
  if (base_commit.value().committed && base_commit.value().slot_digest) {
    slot_digest = *base_commit.value().slot_digest + arith.digest_change();
  }
  auto c1 = arith_slots_write(arith, rw.get(), slots_direct ? image_path : std::string());
  if (!c1.ok()) return c1.error();
  out.slot_count = c1.value();
  changed_pages_note(arith.fresh_pages, 0);
  step_done(ExtendStep::kSlotsWritten);
  if (c0 < c1.value() && !arith.pending.contains(c0)) {
    static constexpr std::array<uint8_t, 64> kZero{};
    auto st = pwrite_all(rw.get(), kZero.data(), 64, slot_offset(c0));
    if (!st.ok()) return st.error();
    step_done(ExtendStep::kOldCommitZeroed);
  }
  if (out.commit_present != 0) {
    auto st = arith_commit_write(rw.get(), c1.value(), out.versioned, out.stub_kind, wm, slot_digest,
                                 store_identity(log_path));
    if (!st.ok()) return st.error();
    step_done(ExtendStep::kCommitWritten);
  }
  bool carry = (old0 & 0x02) != 0 || w0 == 0;
  uint8_t extra = 0;
  if (carry) {
    extra = 0x02;
    if ((old0 & 0x04) != 0 || foreign != 0 || (!vector_in_use && vroute != 0)) extra |= 0x04;
  }
  ArithHeader ah;
  ah.flags0 = static_cast<uint8_t>(0x91 | (vector_in_use ? 0x08 : 0) | extra);
  ah.flags1 = static_cast<uint8_t>((((old1 & 0x01) != 0 || kind44 != 0) ? 0x01 : 0) |
                                   ((((old1 & 0x02) != 0 || w0 == 0) && rewrites == 0) ? 0x02 : 0) |
                                   (io::path_exists(log_path + ".runs") ? 0x04 : 0));
  ah.slot_count = c1.value();
  ah.watermark = wm;
  ah.n_shards = n;
  ah.shard_index = shard_index;
  ah.highest_id = arith.highest_id;
  auto st = image_header_write(rw.get(), encode_image_header(ah, ImageKind::kArith));
  if (!st.ok()) return st.error();
  step_done(ExtendStep::kHeaderWritten);
  return out;
}

IoResult<uint8_t> arith_extend_or_build(const std::string& log_path, uint64_t n, uint64_t shard_index,
                                        uint64_t durable_end, ExtendPlane* plane, PlaneFullBuildFeed* feed,
                                        const RunClassifier& runs) {
  const std::string image = log_path + ".arith";
  if (io::path_exists(image)) {
    std::optional<std::pair<uint64_t, uint64_t>> before;
    if (auto facts = arith_header_check(image)) before = std::make_pair(facts->slot_count, facts->watermark);
    auto r = extend_arith_node_store(image, log_path, n, shard_index, false, true, plane, runs, durable_end);
    if (r.ok()) {
      bool covered = !r.value().rebuilt && before && before->first == r.value().slot_count &&
                     before->second == r.value().watermark;
      return static_cast<uint8_t>(covered ? 0 : 1);
    }
    std::string text = r.error().text();
    if (text.find("REFUSED") != std::string::npos) {
      std::fprintf(stderr, "[arith] %s: %s; falling back to a FULL rebuild of the image from the log\n",
                   log_path.c_str(), text.c_str());
    }
  }
  uint64_t e = 0;
  {
    int fd = ::open(log_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      UniqueFd owned(fd);
      auto size = file_size(owned.get());
      if (size.ok()) e = page_floor(size.value());
    }
  }
  if (durable_end != 0) e = page_floor(std::min(e, durable_end));
  const std::vector<ArithOutput> outputs = full_build_outputs(log_path, n);
  // A limit of 0 would read the whole log: an empty range builds from an
  // empty prefix instead.
  auto built = build_arith_node_store(log_path, outputs, n, shard_index, e == 0 ? 1 : e, n > 1, feed, runs);
  if (!built.ok()) return built.error();
  return uint8_t{2};
}

}  // namespace orvane_engine::image
