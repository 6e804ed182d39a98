// The fold accumulator and the incremental fold of written batches.
//
// An armed fold spec turns every record container into up to four signed
// 128-bit lane values and an optional u32 bucket. FoldAcc keeps the running
// figures over the live records: count, per-lane sums and sums of squares,
// per-lane extremes, the lexicographic extremes of the value vectors and the
// per-bucket sums and counts, so that the fold can be answered without a
// scan. Every figure wraps modulo 2^128; sums are two's-complement, squares
// unsigned.
//
// fold_batch runs over every written batch: each new version of a record is
// added, the version it replaces (an earlier one in the same batch, or the
// stored live one) is retracted, and the batch's net figures are merged into
// the engine's under fold_lock. Retraction never lowers or raises the
// extremes back; the engine only notes that a batch retracted.
//
// A spec is checked where it is made: a key-offset bucket rule whose offset
// leaves no whole u64 in a container, or whose bucket count is 0, could never
// be folded (it would read past the container or divide by zero), so it is
// refused with a text instead of being installed.
//
// Thread-safety: FoldAcc and FoldSpec are plain values. FoldState is shared:
// fold_lock guards the spec and the figures and is held only to copy the spec
// and to merge; the per-container work runs on the batch's own figures.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/src/result.hpp"
#include "orvane_engine/src/store/container.hpp"
#include "orvane_engine/src/store/fold_state.hpp"
#include "orvane_engine/src/store/resolve.hpp"

namespace orvane_engine::store {
struct ShardEngine;
}  // namespace orvane_engine::store

namespace orvane_engine::write {

// fold_add: adds one version with `lanes` lane values (above 4 panics).
void fold_add(store::FoldAcc& acc, const store::FoldLanes& v, std::optional<uint32_t> bucket, uint32_t lanes);

// Retracts one version from a batch's figures: count, sums and squares
// only; a bucket whose count reaches 0 goes.
void fold_retract(store::FoldAcc& acc, const store::FoldLanes& v, std::optional<uint32_t> bucket, uint32_t lanes);

// Merges a batch's figures into the engine's: counts, sums and squares
// added, extremes the best of both, bucket entries added (an entry whose
// count reaches 0 goes).
void fold_merge(store::FoldAcc& into, const store::FoldAcc& batch, uint32_t lanes);

// ---- the spec ------------------------------------------------------------------

// fold_spec_make: a spec the fold can evaluate, or the refusal of one it
// cannot: a lane count outside 1..4, a missing value function, and for the
// key-offset rule a key offset above 56 or a bucket count of 0.
base::Result<store::FoldSpec> fold_spec_make(std::string name, uint64_t field, uint64_t n, uint32_t lanes,
                                      store::FoldValueFn values, store::FoldBucketFn bucket_fn);

store::FoldLanes fold_spec_values(const store::FoldSpec& spec, const uint8_t* container);
std::optional<uint32_t> fold_spec_bucket(const store::FoldSpec& spec, const uint8_t* container);

// An id's current version as the live index weighs it.
struct StoredVersion {
  bool dead = false;
  uint32_t generation = 0;
  uint64_t offset = 0;
  // An image slot: it loses to every log container of equal generation.
  bool image = false;
  Container container{};
};

// Whether a container of (generation, log offset) replaces `current`: a
// higher generation, or an equal one later in the log.
inline bool fold_replaces(uint32_t generation, uint64_t offset, const StoredVersion& current) {
  if (generation != current.generation) return generation > current.generation;
  return current.image || offset > current.offset;
}

// The containers the fold counts (those the histogram scan counts: every
// node and value record, family 0x1) and the node tombstones that end them.
inline bool fold_counts_record(const uint8_t* c) { return (c[0] >> 4) == 0x1; }
inline bool fold_counts_tombstone(const uint8_t* c) { return (c[0] & 0xF1) == 0x01 && (c[1] & 1) == 0; }

// What the batch fold asks of the live index: to be current, and the stored
// current version of an id, if any.
class FoldVersions {
 public:
  virtual ~FoldVersions() = default;
  // Applies the recent-write ring when it holds unapplied entries.
  virtual void catch_up_if_behind() = 0;
  // The stored live version's 64 bytes.
  virtual std::optional<Container> stored_version(uint64_t id) = 0;
  // The current version with its generation and place; by default the live
  // version of stored_version, ranked below every log container of its
  // generation.
  virtual std::optional<StoredVersion> stored_current(uint64_t id);
  // Another source of the same answers for another thread, so that a
  // batch's parts can be looked up at once; none when there is none.
  virtual std::unique_ptr<FoldVersions> fork() { return nullptr; }
};

// The engine's own answers: image-backed stores ask live_id_resolve; the
// others skip DeadPlane-dead ids and ask the locate index (dense slots, the
// sparse index for large ids or once low ids went there); the container is
// read from the log through the resolution services.
//
// Given the engine, a batch's lookups read each dense-image page once: the
// page of the last slot read serves the slots after it while the same image
// is adopted (a run of ids asks for the 64 slots of one page in turn).
class IndexFoldVersions final : public FoldVersions {
 public:
  IndexFoldVersions(const store::ResolveContext& ctx, bool image_backed, store::ShardEngine* engine = nullptr);
  ~IndexFoldVersions() override;
  void catch_up_if_behind() override;
  std::optional<Container> stored_version(uint64_t id) override;
  std::optional<StoredVersion> stored_current(uint64_t id) override;
  std::unique_ptr<FoldVersions> fork() override {
    return std::make_unique<IndexFoldVersions>(engine_ctx_, image_backed_, engine_);
  }

 private:
  const store::ResolveContext& engine_ctx_;
  bool image_backed_;
  store::ShardEngine* engine_;
  std::unique_ptr<store::ResolveServices> pages_;
  // engine_ctx_, with pages_ for its services when there are any.
  store::ResolveContext ctx_;
  // One batch's lookups share the image handle.
  store::ResolveRun run_;
};

// fold_batch: the incremental fold of the count containers at `log_offset`
// (`bytes` holds at least count x 64 bytes, else it panics). Nothing happens
// without a spec; a spec removed meanwhile discards the batch. A container
// that does not replace its id's current version (an older generation, or
// an equal one earlier in the log) retracts and adds nothing; one below
// seeded_to is already in the figures. REQUIRES: fold_order held by the
// caller when other batches may fold at once.
void fold_batch(store::FoldState& state, const uint8_t* bytes, uint64_t length, uint64_t log_offset, uint64_t count,
                FoldVersions& versions);

// The ids a batch touches, low to high; empty while low > high.
struct FoldIdSpan {
  uint64_t low = ~uint64_t{0};
  uint64_t high = 0;
};

// A batch's fold worked out before its merge: while its write is in flight,
// so that the lookups and the per-record work leave the append's wait for
// durability and no longer run one batch at a time under fold_order.
struct FoldPrepared {
  bool computed = false;         // false: no spec was installed
  uint64_t spec_generation = 0;  // the spec the figures are of
  uint64_t published_before = 0; // batches in the live index before the lookups
  uint64_t log_offset = 0;
  uint64_t count = 0;
  uint32_t lanes = 1;
  FoldIdSpan ids;                // the counted ids looked up
  store::FoldAcc figures;
  bool retracted = false;
};

// fold_batch_prepare: fold_batch's figures without the merge, with what the
// commit needs to tell whether they still hold.
FoldPrepared fold_batch_prepare(store::FoldState& state, const uint8_t* bytes, uint64_t length, uint64_t log_offset,
                                uint64_t count, FoldVersions& versions);

// fold_batch_commit: merges `prepared` when its lookups still give what
// they would give now (the same spec, and no batch whose entries reached the
// live index since touched one of its ids), else folds the batch now, as
// fold_batch does. REQUIRES: fold_order held, as for fold_batch.
void fold_batch_commit(store::FoldState& state, const FoldPrepared& prepared, const uint8_t* bytes, uint64_t length,
                       uint64_t log_offset, uint64_t count, FoldVersions& versions);

// Notes that a batch's entries, of ids within `ids`, are in the live index.
// REQUIRES: fold_order held, so batches are noted in the order they fold.
void fold_note_published(store::FoldState& state, const FoldIdSpan& ids);

}  // namespace orvane_engine::write
