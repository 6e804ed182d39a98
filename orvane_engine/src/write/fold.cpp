#include "orvane_engine/src/write/fold.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/src/panic.hpp"
#include "orvane_engine/src/io/data_files.hpp"
#include "orvane_engine/src/io/page_read.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/runtime/worker_pool.hpp"

namespace orvane_engine::write {

namespace {

constexpr uint64_t kLastWholeU64 = kContainerBytes - 8;  // 56

// Two's-complement arithmetic that wraps instead of overflowing.
store::i128 wadd(store::i128 a, store::i128 b) { return static_cast<store::i128>(static_cast<store::u128>(a) + static_cast<store::u128>(b)); }
store::i128 wsub(store::i128 a, store::i128 b) { return static_cast<store::i128>(static_cast<store::u128>(a) - static_cast<store::u128>(b)); }
store::u128 square(store::i128 v) { return static_cast<store::u128>(v) * static_cast<store::u128>(v); }

void check_lanes(uint32_t lanes) {
  if (lanes > store::kFoldMaxLanes) base::panic("fold: " + std::to_string(lanes) + " lanes, at most 4");
}

// v is below `vec` (whose lane 0 is `key`) in the lexicographic order of the
// first L lanes; `less` false asks for above.
bool lex_beats(const store::FoldLanes& v, store::i128 key, const store::FoldLanes& vec, uint32_t lanes, bool less) {
  if (v[0] != key) return less ? v[0] < key : v[0] > key;
  for (uint32_t i = 0; i < lanes; ++i) {
    if (v[i] != vec[i]) return less ? v[i] < vec[i] : v[i] > vec[i];
  }
  return false;
}

void lex_offer(store::FoldAcc& acc, const store::FoldLanes& v, uint32_t lanes) {
  if (lex_beats(v, acc.lexmin_key, acc.lexmin, lanes, true)) {
    acc.lexmin_key = v[0];
    acc.lexmin = v;
  }
  if (lex_beats(v, acc.lexmax_key, acc.lexmax, lanes, false)) {
    acc.lexmax_key = v[0];
    acc.lexmax = v;
  }
}

std::string quoted(const std::string& name) { return "fold '" + name + "'"; }

}  // namespace

void fold_add(store::FoldAcc& acc, const store::FoldLanes& v, std::optional<uint32_t> bucket, uint32_t lanes) {
  check_lanes(lanes);
  acc.count += 1;
  for (uint32_t i = 0; i < lanes; ++i) {
    acc.sum[i] = wadd(acc.sum[i], v[i]);
    acc.sumsq[i] += square(v[i]);
    acc.max[i] = std::max(acc.max[i], v[i]);
    acc.min[i] = std::min(acc.min[i], v[i]);
  }
  lex_offer(acc, v, lanes);
  if (bucket.has_value()) {
    store::FoldBucket& b = acc.buckets[*bucket];
    b.sum = wadd(b.sum, v[0]);
    b.count += 1;
  }
}

void fold_retract(store::FoldAcc& acc, const store::FoldLanes& v, std::optional<uint32_t> bucket, uint32_t lanes) {
  check_lanes(lanes);
  acc.count -= 1;
  for (uint32_t i = 0; i < lanes; ++i) {
    acc.sum[i] = wsub(acc.sum[i], v[i]);
    acc.sumsq[i] -= square(v[i]);
  }
  if (bucket.has_value()) {
    const auto it = acc.buckets.try_emplace(*bucket).first;
    it->second.sum = wsub(it->second.sum, v[0]);
    it->second.count -= 1;
    // A batch entry can net a zero count with a non-zero sum (a new version
    // added, an old one of another value retracted): only an entry that
    // nets nothing at all may go, or the merge would lose that sum.
    if (it->second.count == 0 && it->second.sum == 0) acc.buckets.erase(it);
  }
}

// Everything but the buckets: sums added, extremes the best with `into`'s
// kept on a tie. The two merges differ only in which bucket entries they keep.
static void merge_lane_figures(store::FoldAcc& into, const store::FoldAcc& batch, uint32_t lanes) {
  into.count += batch.count;
  for (uint32_t i = 0; i < store::kFoldMaxLanes; ++i) {
    into.sum[i] = wadd(into.sum[i], batch.sum[i]);
    into.sumsq[i] += batch.sumsq[i];
    into.max[i] = std::max(into.max[i], batch.max[i]);
    into.min[i] = std::min(into.min[i], batch.min[i]);
  }
  store::FoldLanes low = batch.lexmin;
  low[0] = batch.lexmin_key;
  if (lex_beats(low, into.lexmin_key, into.lexmin, lanes, true)) {
    into.lexmin_key = batch.lexmin_key;
    into.lexmin = batch.lexmin;
  }
  store::FoldLanes high = batch.lexmax;
  high[0] = batch.lexmax_key;
  if (lex_beats(high, into.lexmax_key, into.lexmax, lanes, false)) {
    into.lexmax_key = batch.lexmax_key;
    into.lexmax = batch.lexmax;
  }
}

void fold_merge(store::FoldAcc& into, const store::FoldAcc& batch, uint32_t lanes) {
  check_lanes(lanes);
  merge_lane_figures(into, batch, lanes);
  for (const auto& [bucket, figures] : batch.buckets) {
    const auto it = into.buckets.try_emplace(bucket).first;
    it->second.sum = wadd(it->second.sum, figures.sum);
    it->second.count += figures.count;
    if (it->second.count == 0) into.buckets.erase(it);
  }
}

// ---- the spec ------------------------------------------------------------------

base::Result<store::FoldSpec> fold_spec_make(std::string name, uint64_t field, uint64_t n, uint32_t lanes,
                                      store::FoldValueFn values, store::FoldBucketFn bucket_fn) {
  if (lanes < 1 || lanes > store::kFoldMaxLanes) {
    return base::error(quoted(name) + " n_lanes " + std::to_string(lanes) + " out of range 1..=" +
                       std::to_string(store::kFoldMaxLanes));
  }
  if (values == nullptr) return base::error(quoted(name) + " has no value function");
  if (bucket_fn == nullptr) {
    if (field > kLastWholeU64) {
      return base::error(quoted(name) + " key offset " + std::to_string(field) +
                         " must leave a full qword in the container (at most 56)");
    }
    if (n == 0) {
      return base::error(quoted(name) + " buckets the u64 at " + std::to_string(field) +
                         " modulo a bucket count of 0: n_buckets must be > 0");
    }
  }
  store::FoldSpec spec;
  spec.name = std::move(name);
  spec.field = field;
  spec.n = n;
  spec.lanes = lanes;
  spec.values = values;
  spec.bucket_fn = bucket_fn;
  return spec;
}

store::FoldLanes fold_spec_values(const store::FoldSpec& spec, const uint8_t* container) {
  store::FoldLanes v{};
  spec.values(container, v);
  for (uint32_t i = spec.lanes; i < store::kFoldMaxLanes; ++i) v[i] = 0;
  return v;
}

std::optional<uint32_t> fold_spec_bucket(const store::FoldSpec& spec, const uint8_t* container) {
  if (spec.bucket_fn != nullptr) return spec.bucket_fn(container);
  return static_cast<uint32_t>(container_read_u64(container, kContainerBytes, spec.field) % spec.n);
}

// ---- the engine's fold -------------------------------------------------------------

namespace {

// The resolution services of one batch's lookups: a dense-image slot is
// served from the page last read for it while the slot's image is the one
// that page was read from; every other read, and every miss, goes to the
// page reader as the engine's services would send it.
constexpr uint64_t kPage = 4096;

class RunImagePages final : public store::ResolveServices {
 public:
  RunImagePages(store::ShardEngine& engine, store::ResolveServices& base) : engine_(engine), base_(base) {}

  std::optional<store::ImageHandle> image() override { return base_.image(); }
  std::optional<Container> read_container(const store::ImageHandle* image, store::ContainerFile file,
                                          uint64_t offset) override {
    if (file != store::ContainerFile::kDenseImage || image == nullptr || !image->hold) {
      return base_.read_container(image, file, offset);
    }
    const uint64_t page_at = offset & ~(kPage - 1);
    if (offset - page_at > kPage - kContainerBytes) return base_.read_container(image, file, offset);
    if (page_ == nullptr || held_ != image->hold || page_at_ != page_at) {
      page_ = nullptr;
      held_.reset();
      pages_ = io::PageMap{};
      const auto files = std::static_pointer_cast<const io::DataFiles>(image->hold);
      io::IoResult<io::PageMap> got = io::read_pages_batch(engine_.pages(), files->fd_direct, io::kClassDataFiles,
                                                           std::span<const uint64_t>(&page_at, 1), 1, {}, false);
      if (!got.ok()) return std::nullopt;
      pages_ = std::move(got.value());
      page_ = pages_.page(page_at);
      if (page_ == nullptr) return std::nullopt;
      held_ = image->hold;
      page_at_ = page_at;
    }
    Container c;
    std::memcpy(c.data(), page_ + (offset - page_at), kContainerBytes);
    return c;
  }
  io_conveyor::IoResult<store::PlaneAnswer> plane_lookup(uint64_t id) override { return base_.plane_lookup(id); }
  std::optional<Container> sound_slot(const store::ImageHandle* image, uint64_t id) override {
    return base_.sound_slot(image, id);
  }
  bool image_is(const void* held) override { return base_.image_is(held); }

 private:
  store::ShardEngine& engine_;
  store::ResolveServices& base_;
  std::shared_ptr<const void> held_;
  io::PageMap pages_;
  const uint8_t* page_ = nullptr;
  uint64_t page_at_ = 0;
};

std::unique_ptr<store::ResolveServices> run_pages(store::ShardEngine* engine, store::ResolveServices& base) {
  if (engine == nullptr) return nullptr;
  return std::make_unique<RunImagePages>(*engine, base);
}

}  // namespace

IndexFoldVersions::IndexFoldVersions(const store::ResolveContext& ctx, bool image_backed, store::ShardEngine* engine)
    : engine_ctx_(ctx),
      image_backed_(image_backed),
      engine_(engine),
      pages_(run_pages(engine, ctx.services)),
      ctx_{ctx.live, pages_ ? *pages_ : ctx.services, ctx.log_path, ctx.holds_grid_runs, ctx.plane_gate_on},
      run_(ctx_) {}

IndexFoldVersions::~IndexFoldVersions() = default;

void IndexFoldVersions::catch_up_if_behind() {
  const store::RecentWriteRing* ring = ctx_.live.ring();
  if (ring != nullptr && ring->applied() < ring->published()) ctx_.live.catch_up();
}

std::optional<StoredVersion> FoldVersions::stored_current(uint64_t id) {
  const std::optional<Container> c = stored_version(id);
  if (!c.has_value()) return std::nullopt;
  StoredVersion v;
  v.generation = container_generation(c->data());
  v.image = true;
  v.container = *c;
  return v;
}

std::optional<StoredVersion> IndexFoldVersions::stored_current(uint64_t id) {
  const store::Current c = run_.current(id, store::CatchUp::kNever);
  using Source = store::Current::Source;
  if (c.source == Source::kNone) return std::nullopt;
  StoredVersion v;
  v.dead = c.dead;
  v.generation = c.generation;
  v.offset = c.offset;
  v.image = c.source == Source::kImage;
  if (c.dead) return v;
  if (v.image) {
    if (!c.image_container.has_value()) return std::nullopt;
    v.container = *c.image_container;
    return v;
  }
  const std::optional<Container> read = ctx_.services.read_container(nullptr, store::ContainerFile::kLog, c.offset);
  // A version that cannot be read is one the fold cannot take out; it
  // still ranks the new container.
  if (!read.has_value()) {
    v.dead = true;
    return v;
  }
  v.container = *read;
  return v;
}

std::optional<Container> IndexFoldVersions::stored_version(uint64_t id) {
  uint64_t offset = store::kNoOffset;
  if (image_backed_) {
    const store::LiveLocation at = store::live_id_resolve(ctx_, id);
    if (!at.live) return std::nullopt;
    offset = at.log_offset;
  } else {
    if (ctx_.live.dead_plane().is_dead(id)) return std::nullopt;
    const std::optional<store::IndexHit> hit = ctx_.live.locate().lookup(id);
    if (!hit.has_value()) return std::nullopt;
    offset = hit->offset;
  }
  if (offset == store::kNoOffset) return std::nullopt;
  return ctx_.services.read_container(nullptr, store::ContainerFile::kLog, offset);
}

namespace {

// The largest key-offset bucket count whose per-batch figures sit in a flat
// array; above it (and for a bucket function, whose buckets are any u32)
// they go to the map as they come.
constexpr uint64_t kFlatBuckets = 4096;

// A batch's per-bucket figures: the flat array of a bounded key-offset rule
// (no tree walk per record), handed over to the batch's map at the end;
// entries that net neither count nor sum are left out, as a retraction
// leaves them out of the map.
class BatchBuckets {
 public:
  explicit BatchBuckets(const store::FoldSpec& spec) {
    if (spec.bucket_fn == nullptr && spec.n <= kFlatBuckets) flat_.assign(spec.n, store::FoldBucket{});
  }
  bool flat() const { return !flat_.empty(); }
  void add(uint32_t bucket, store::i128 v) {
    store::FoldBucket& b = flat_[bucket];
    b.sum = wadd(b.sum, v);
    b.count += 1;
  }
  void retract(uint32_t bucket, store::i128 v) {
    store::FoldBucket& b = flat_[bucket];
    b.sum = wsub(b.sum, v);
    b.count -= 1;
  }
  void hand_over(store::FoldAcc& acc) const {
    for (size_t k = 0; k < flat_.size(); ++k) {
      if (flat_[k].count != 0 || flat_[k].sum != 0) acc.buckets.emplace(static_cast<uint32_t>(k), flat_[k]);
    }
  }

 private:
  std::vector<store::FoldBucket> flat_;
};

struct BatchFigures {
  store::FoldAcc acc;
  bool retracted = false;
  FoldIdSpan ids;
};

// Whether the batch's counted ids past seeded_to strictly rise (the common
// stream of fresh records): such a batch never meets an id twice, so it
// needs no note of the versions it has folded so far, and its parts can be
// folded apart.
bool batch_ids_rise(const uint8_t* bytes, uint64_t log_offset, uint64_t count, uint64_t seeded_to) {
  bool any = false;
  uint64_t last = 0;
  for (uint64_t k = 0; k < count; ++k) {
    const uint8_t* c = bytes + k * kContainerBytes;
    if (!fold_counts_tombstone(c) && !fold_counts_record(c)) continue;
    if (log_offset + k * kContainerBytes < seeded_to) continue;
    const uint64_t id = container_id(c);
    if (any && id <= last) return false;
    any = true;
    last = id;
  }
  return true;
}

// The figures of the containers [from, to) of the batch against the stored
// versions `versions` answers: every counted container past seeded_to adds
// its version and retracts the one it replaces.
BatchFigures fold_range(const store::FoldSpec& spec, uint64_t seeded_to, const uint8_t* bytes, uint64_t log_offset,
                        uint64_t from, uint64_t to, bool ids_rise, FoldVersions& versions) {
  struct Version {
    bool dead = false;
    uint32_t generation = 0;
    uint64_t offset = 0;
    store::FoldLanes values{};
    std::optional<uint32_t> bucket;
  };
  BatchFigures out;
  store::FoldAcc& batch = out.acc;
  BatchBuckets buckets(spec);
  const auto add = [&](const store::FoldLanes& v, std::optional<uint32_t> bucket) {
    if (buckets.flat() && bucket.has_value()) {
      fold_add(batch, v, std::nullopt, spec.lanes);
      buckets.add(*bucket, v[0]);
    } else {
      fold_add(batch, v, bucket, spec.lanes);
    }
  };
  const auto retract = [&](const store::FoldLanes& v, std::optional<uint32_t> bucket) {
    if (buckets.flat() && bucket.has_value()) {
      fold_retract(batch, v, std::nullopt, spec.lanes);
      buckets.retract(*bucket, v[0]);
    } else {
      fold_retract(batch, v, bucket, spec.lanes);
    }
  };
  std::unordered_map<uint64_t, Version> seen;
  if (!ids_rise) seen.reserve(to - from);
  for (uint64_t k = from; k < to; ++k) {
    const uint8_t* c = bytes + k * kContainerBytes;
    const uint64_t at = log_offset + k * kContainerBytes;
    const bool tombstone = fold_counts_tombstone(c);
    const bool record = fold_counts_record(c);
    if (!tombstone && !record) continue;
    if (at < seeded_to) continue;
    const uint64_t id = container_id(c);
    const uint32_t generation = container_generation(c);
    out.ids.low = std::min(out.ids.low, id);
    out.ids.high = std::max(out.ids.high, id);

    std::optional<Version> old;
    if (const auto it = ids_rise ? seen.end() : seen.find(id); it != seen.end()) {
      const StoredVersion prior{it->second.dead, it->second.generation, it->second.offset, false, {}};
      if (!fold_replaces(generation, at, prior)) continue;
      if (!it->second.dead) old = it->second;
    } else if (const std::optional<StoredVersion> stored = versions.stored_current(id); stored.has_value()) {
      if (!fold_replaces(generation, at, *stored)) continue;
      if (!stored->dead && fold_counts_record(stored->container.data())) {
        old = Version{false, stored->generation, stored->offset, fold_spec_values(spec, stored->container.data()),
                      fold_spec_bucket(spec, stored->container.data())};
      }
    }
    if (old.has_value()) {
      retract(old->values, old->bucket);
      out.retracted = true;
    }
    if (record) {
      Version now{false, generation, at, fold_spec_values(spec, c), fold_spec_bucket(spec, c)};
      add(now.values, now.bucket);
      if (!ids_rise) seen[id] = now;
    } else if (!ids_rise) {
      seen[id] = Version{true, generation, at, {}, std::nullopt};
    }
  }
  buckets.hand_over(batch);
  return out;
}

// Joins the figures of the part after `into`'s: what folding both parts in
// one pass gives (sums added, extremes the best with the first part's kept
// on a tie, bucket entries added; one that nets neither count nor sum is
// left out, as the merge into the engine's figures ignores it).
void join_parts(BatchFigures& into, const BatchFigures& next, uint32_t lanes) {
  store::FoldAcc& a = into.acc;
  const store::FoldAcc& b = next.acc;
  merge_lane_figures(a, b, lanes);
  for (const auto& [bucket, figures] : b.buckets) {
    const auto it = a.buckets.try_emplace(bucket).first;
    it->second.sum = wadd(it->second.sum, figures.sum);
    it->second.count += figures.count;
    if (it->second.count == 0 && it->second.sum == 0) a.buckets.erase(it);
  }
  into.retracted = into.retracted || next.retracted;
  into.ids.low = std::min(into.ids.low, next.ids.low);
  into.ids.high = std::max(into.ids.high, next.ids.high);
}

// A batch of at least this many containers is folded in parts over the
// pool when its ids rise and no other batch's fold is being worked out.
constexpr uint64_t kFoldPartContainers = 2048;
constexpr uint64_t kFoldMaxParts = 8;
std::atomic<uint64_t> g_fold_prepares{0};

struct FoldParts {
  const store::FoldSpec* spec = nullptr;
  uint64_t seeded_to = 0;
  const uint8_t* bytes = nullptr;
  uint64_t log_offset = 0;
  uint64_t count = 0;
  uint64_t per = 0;
  std::vector<std::unique_ptr<FoldVersions>> versions;
  std::vector<BatchFigures> figures;
};

void fold_part(void* ctx, uint64_t index) {
  FoldParts& p = *static_cast<FoldParts*>(ctx);
  const uint64_t from = std::min(p.count, index * p.per);
  const uint64_t to = std::min(p.count, from + p.per);
  p.figures[index] = fold_range(*p.spec, p.seeded_to, p.bytes, p.log_offset, from, to, true, *p.versions[index]);
}

// The whole batch's figures: over the pool in parts when it may be, else in
// one pass on this thread.
BatchFigures fold_compute(const store::FoldSpec& spec, uint64_t seeded_to, const uint8_t* bytes, uint64_t log_offset,
                          uint64_t count, FoldVersions& versions, bool may_split) {
  const bool ids_rise = batch_ids_rise(bytes, log_offset, count, seeded_to);
  const uint64_t parts = std::min(kFoldMaxParts, count / kFoldPartContainers);
  if (may_split && ids_rise && parts > 1 && !runtime::on_pool_worker()) {
    struct Count {
      Count() : alone(g_fold_prepares.fetch_add(1, std::memory_order_acq_rel) == 0) {}
      ~Count() { g_fold_prepares.fetch_sub(1, std::memory_order_acq_rel); }
      const bool alone;
    } prepares;
    const auto& pool = runtime::process_pool_checked();
    if (prepares.alone && pool.is_ok()) {
      FoldParts p;
      p.spec = &spec;
      p.seeded_to = seeded_to;
      p.bytes = bytes;
      p.log_offset = log_offset;
      p.count = count;
      p.per = (count + parts - 1) / parts;
      p.figures.resize(parts);
      for (uint64_t i = 0; i < parts; ++i) {
        std::unique_ptr<FoldVersions> own = versions.fork();
        if (!own) break;
        p.versions.push_back(std::move(own));
      }
      if (p.versions.size() == parts) {
        pool.value().run_indexed(&p, parts, fold_part);
        for (uint64_t i = 1; i < parts; ++i) join_parts(p.figures[0], p.figures[i], spec.lanes);
        return std::move(p.figures[0]);
      }
    }
  }
  return fold_range(spec, seeded_to, bytes, log_offset, 0, count, ids_rise, versions);
}

void check_length(uint64_t length, uint64_t count) {
  if (length / kContainerBytes < count) {
    base::panic("fold_batch: a buffer of " + std::to_string(length) + " bytes is shorter than its " +
                std::to_string(count) + " containers");
  }
}

// REQUIRES: fold_lock held.
void merge_locked(store::FoldState& state, const store::FoldAcc& batch, bool retracted, uint32_t lanes,
                  uint64_t log_offset, uint64_t count) {
  fold_merge(state.fold_acc, batch, lanes);
  state.fold_retracted = state.fold_retracted || retracted;
  state.fold_watermark = log_offset + kContainerBytes * count;
}

// REQUIRES: fold_lock held. No batch whose entries reached the live index
// after `published_before` touched an id of `ids`.
bool spans_clear_locked(const store::FoldState& state, uint64_t published_before, const FoldIdSpan& ids) {
  const uint64_t since = state.batches_published - published_before;
  if (since > store::kFoldSpans) return false;
  for (uint64_t s = published_before; s < state.batches_published; ++s) {
    const store::FoldSpanRecord& r = state.published_spans[s % store::kFoldSpans];
    if (r.low <= r.high && ids.low <= ids.high && r.low <= ids.high && ids.low <= r.high) return false;
  }
  return true;
}

}  // namespace

void fold_batch(store::FoldState& state, const uint8_t* bytes, uint64_t length, uint64_t log_offset, uint64_t count,
                FoldVersions& versions) {
  std::optional<store::FoldSpec> spec;
  {
    const base::MutexGuard lock(state.fold_lock);
    spec = state.fold_spec;
  }
  if (!spec.has_value()) return;
  check_length(length, count);
  versions.catch_up_if_behind();
  uint64_t seeded_to = 0;
  {
    const base::MutexGuard lock(state.fold_lock);
    seeded_to = state.seeded_to;
  }
  const BatchFigures figures = fold_compute(*spec, seeded_to, bytes, log_offset, count, versions, false);
  const base::MutexGuard lock(state.fold_lock);
  if (!state.fold_spec.has_value()) return;  // removed meanwhile: the batch is dropped
  merge_locked(state, figures.acc, figures.retracted, spec->lanes, log_offset, count);
}

FoldPrepared fold_batch_prepare(store::FoldState& state, const uint8_t* bytes, uint64_t length, uint64_t log_offset,
                                uint64_t count, FoldVersions& versions) {
  FoldPrepared out;
  std::optional<store::FoldSpec> spec;
  uint64_t seeded_to = 0;
  {
    const base::MutexGuard lock(state.fold_lock);
    if (!state.fold_spec.has_value()) return out;
    spec = state.fold_spec;
    seeded_to = state.seeded_to;
    out.spec_generation = state.spec_generation;
    // Read before any lookup: a batch counted here had its entries in the
    // live index already, every later one is checked at the commit.
    out.published_before = state.batches_published;
  }
  check_length(length, count);
  BatchFigures figures;
  try {
    versions.catch_up_if_behind();
    // Off the commit's path, the parts may go over the pool.
    figures = fold_compute(*spec, seeded_to, bytes, log_offset, count, versions, true);
  } catch (...) {
    // Not while the write is in flight: the commit folds the batch again
    // once it is durable, and fails there as it always has.
    return FoldPrepared{};
  }
  out.computed = true;
  out.log_offset = log_offset;
  out.count = count;
  out.lanes = spec->lanes;
  out.ids = figures.ids;
  out.retracted = figures.retracted;
  out.figures = std::move(figures.acc);
  return out;
}

void fold_batch_commit(store::FoldState& state, const FoldPrepared& prepared, const uint8_t* bytes, uint64_t length,
                       uint64_t log_offset, uint64_t count, FoldVersions& versions) {
  if (prepared.computed && prepared.log_offset == log_offset && prepared.count == count) {
    const base::MutexGuard lock(state.fold_lock);
    if (state.fold_spec.has_value() && state.spec_generation == prepared.spec_generation &&
        spans_clear_locked(state, prepared.published_before, prepared.ids)) {
      merge_locked(state, prepared.figures, prepared.retracted, prepared.lanes, log_offset, count);
      return;
    }
  }
  // A spec installed since, or a batch touching these ids that reached the
  // index after the lookups: their answers may be stale, so fold it anew.
  fold_batch(state, bytes, length, log_offset, count, versions);
}

void fold_note_published(store::FoldState& state, const FoldIdSpan& ids) {
  const base::MutexGuard lock(state.fold_lock);
  state.published_spans[state.batches_published % store::kFoldSpans] = store::FoldSpanRecord{ids.low, ids.high};
  state.batches_published += 1;
}

}  // namespace orvane_engine::write
