#include "orvane_engine/src/write/fold.hpp"

#include <unordered_map>

#include "base/src/panic.hpp"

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

void fold_merge(store::FoldAcc& into, const store::FoldAcc& batch, uint32_t lanes) {
  check_lanes(lanes);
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
  const store::Current c = store::resolve_current(ctx_, id, store::CatchUp::kNever);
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

void fold_batch(store::FoldState& state, const uint8_t* bytes, uint64_t length, uint64_t log_offset, uint64_t count,
                FoldVersions& versions) {
  std::optional<store::FoldSpec> spec;
  {
    const base::MutexGuard lock(state.fold_lock);
    spec = state.fold_spec;
  }
  if (!spec.has_value()) return;
  if (length / kContainerBytes < count) {
    base::panic("fold_batch: a buffer of " + std::to_string(length) + " bytes is shorter than its " +
                std::to_string(count) + " containers");
  }
  versions.catch_up_if_behind();

  struct Version {
    bool dead = false;
    uint32_t generation = 0;
    uint64_t offset = 0;
    store::FoldLanes values{};
    std::optional<uint32_t> bucket;
  };
  uint64_t seeded_to = 0;
  {
    const base::MutexGuard lock(state.fold_lock);
    seeded_to = state.seeded_to;
  }
  // A batch whose counted ids strictly rise (the common stream of fresh
  // records) never meets an id twice, so it needs no note of the versions
  // it has folded so far: the map and its allocation per record go.
  bool ids_rise = true;
  {
    bool any = false;
    uint64_t last = 0;
    for (uint64_t k = 0; k < count && ids_rise; ++k) {
      const uint8_t* c = bytes + k * kContainerBytes;
      if (!fold_counts_tombstone(c) && !fold_counts_record(c)) continue;
      if (log_offset + k * kContainerBytes < seeded_to) continue;
      const uint64_t id = container_id(c);
      ids_rise = !any || id > last;
      any = true;
      last = id;
    }
  }
  store::FoldAcc batch;
  std::unordered_map<uint64_t, Version> seen;
  if (!ids_rise) seen.reserve(count);
  bool retracted = false;
  const uint32_t lanes = spec->lanes;
  for (uint64_t k = 0; k < count; ++k) {
    const uint8_t* c = bytes + k * kContainerBytes;
    const uint64_t at = log_offset + k * kContainerBytes;
    const bool tombstone = fold_counts_tombstone(c);
    const bool record = fold_counts_record(c);
    if (!tombstone && !record) continue;
    if (at < seeded_to) continue;
    const uint64_t id = container_id(c);
    const uint32_t generation = container_generation(c);

    std::optional<Version> old;
    if (const auto it = ids_rise ? seen.end() : seen.find(id); it != seen.end()) {
      const StoredVersion prior{it->second.dead, it->second.generation, it->second.offset, false, {}};
      if (!fold_replaces(generation, at, prior)) continue;
      if (!it->second.dead) old = it->second;
    } else if (const std::optional<StoredVersion> stored = versions.stored_current(id); stored.has_value()) {
      if (!fold_replaces(generation, at, *stored)) continue;
      if (!stored->dead && fold_counts_record(stored->container.data())) {
        old = Version{false, stored->generation, stored->offset, fold_spec_values(*spec, stored->container.data()),
                      fold_spec_bucket(*spec, stored->container.data())};
      }
    }
    if (old.has_value()) {
      fold_retract(batch, old->values, old->bucket, lanes);
      retracted = true;
    }
    if (record) {
      Version now{false, generation, at, fold_spec_values(*spec, c), fold_spec_bucket(*spec, c)};
      fold_add(batch, now.values, now.bucket, lanes);
      if (!ids_rise) seen[id] = now;
    } else if (!ids_rise) {
      seen[id] = Version{true, generation, at, {}, std::nullopt};
    }
  }

  const base::MutexGuard lock(state.fold_lock);
  if (!state.fold_spec.has_value()) return;  // removed meanwhile: the batch is dropped
  fold_merge(state.fold_acc, batch, lanes);
  state.fold_retracted = state.fold_retracted || retracted;
  state.fold_watermark = log_offset + kContainerBytes * count;
}

}  // namespace orvane_engine::write
