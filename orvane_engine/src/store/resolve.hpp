// Id resolution: where an id's current container lies and what it says.
//
// An id's containers can be known to five sources: the unapplied window of
// the RecentWriteRing, the LocateIndex (dense slots and the sparse index,
// with the DeadPlane for deadness), the LiveIdMap of an image-backed store,
// the ID-run plane, and a slot of the adopted dense image. Every operation
// here asks the same sources and keeps the same winner: the higher
// generation, equal generations going to the later log offset. An image slot
// covers the log below the image's watermark, so among equal generations it
// ranks below every source that names a log offset. An unapplied ring entry
// therefore never beats a newer container the live index already holds, and
// an id reads the same whichever source holds its tombstone: the ring, the
// live index, the plane, or (after a checkpoint) the image.
//
// The services of other parts (the image's descriptor set, container reads
// through the belt, plane lookups) come through ResolveServices.
//
// Thread-safety: safe from any thread. The only state changed is the live
// index's catch-up; references (image handle, LiveIdMap) are taken for the
// duration of one id, so an answer may reflect a slightly older snapshot.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "io_conveyor/src/ring.hpp"
#include "orvane_engine/src/store/container.hpp"
#include "orvane_engine/src/store/live_index.hpp"

namespace orvane_engine::store {

// Bit 62 of an image offset: the slot lies in the vector-region image.
inline constexpr uint64_t kVectorImageBit = uint64_t{1} << 62;
// More unapplied ring entries than this and a read resolution catches up
// first; fewer are scanned in place.
inline constexpr uint64_t kResolveCatchUpBacklog = 4096;

// What id resolution reads of the shard's adopted image (its DataFiles).
struct ImageHandle {
  enum class Gate : uint8_t { kNone, kAll, kList };
  uint64_t dense_slots = 0;
  uint64_t vector_slots = 0;
  bool has_vector = false;
  Gate gate = Gate::kNone;
  std::shared_ptr<const std::vector<uint64_t>> gate_ids;  // kList: ascending
  std::shared_ptr<const void> hold;                      // keeps the descriptors for the lookup
};

struct PlaneAnswer {
  enum State : uint8_t { kLive = 0, kDeleted = 1, kAbsent = 2 };
  uint64_t offset = kNoOffset;
  uint32_t generation = 0;
  uint8_t state = kAbsent;
};

enum class ContainerFile : uint8_t { kLog, kDenseImage, kVectorImage };

// Services of the read path, the image and the ID-run plane.
class ResolveServices {
 public:
  virtual ~ResolveServices() = default;
  // data_files_get: the adopted image, or none.
  virtual std::optional<ImageHandle> image() = 0;
  // container_read_at: the 64 bytes at `offset` of the log or of an image
  // file (an image offset keeps bit 62), belt first; none when the read
  // fails or the page is missing.
  virtual std::optional<Container> read_container(const ImageHandle* image, ContainerFile file, uint64_t offset) = 0;
  // plane_lookup_ids for one id.
  virtual io_conveyor::IoResult<PlaneAnswer> plane_lookup(uint64_t id) = 0;
  // Whether the adopted image is still the one whose handle holds `held`
  // (null: none was adopted), told without a lock; false when it cannot be
  // told, and the caller takes the image again.
  virtual bool image_is(const void* held) {
    (void)held;
    return false;
  }
  // What a sound image holds in the slot of `id` (read from `image` and
  // found damaged), from the log; none when the log cannot tell.
  virtual std::optional<Container> sound_slot(const ImageHandle* image, uint64_t id) {
    (void)image;
    (void)id;
    return std::nullopt;
  }
};

// The engine facts resolution reads, taken at the call.
struct ResolveContext {
  LiveIndex& live;
  ResolveServices& services;
  std::string_view log_path;
  bool holds_grid_runs = false;
  bool plane_gate_on = false;
};

struct ImageSlot {
  uint64_t offset;  // 64 s + 64, with bit 62 for the vector image
  ContainerFile file;
};

// image_slot_offset: the image slot of an id, or none when the image does not
// address it. n_shards 0 panics.
std::optional<ImageSlot> image_slot_offset(uint64_t n_shards, uint64_t shard_index, const ImageHandle& image,
                                           uint64_t id);

// plane_resolve_one: asks the plane when the id is a large one, the store
// holds grid runs, or the dense gate sends the id there; otherwise absent. A
// lookup that fails twice panics (an id the plane should answer is never
// reported absent because its page failed to read).
PlaneAnswer plane_resolve_one(const ResolveContext& ctx, const ImageHandle* image, uint64_t id);

// The current container of an id as the sources weigh it.
struct Current {
  enum class Source : uint8_t { kNone, kRing, kIndex, kLiveMap, kPlane, kImage };
  Source source = Source::kNone;
  uint32_t generation = 0;
  uint64_t offset = kNoOffset;  // a log offset, or the image offset for kImage
  bool dead = false;            // a tombstone (or a deleted plane record)
  std::optional<Container> image_container;  // kImage: the slot's bytes
  // The id's image slot could not be read (its offset), u64 max when it
  // could or there is none: with no other source the answer is unknown.
  uint64_t unreadable_slot = kNoOffset;
};

enum class CatchUp : uint8_t { kNever, kPastBacklog };

Current resolve_current(const ResolveContext& ctx, uint64_t id, CatchUp catch_up);

// Resolutions of many ids in a row (a batch's fold): the live map is read
// without a lock or a reference count, and the image handle is taken once
// and kept while it is still the adopted one (checked per id without a
// lock), taken again once it is not. Each answer is the one resolve_current
// gives at the moment of its reads. Not shared between threads.
class ResolveRun {
 public:
  explicit ResolveRun(const ResolveContext& ctx) : ctx_(ctx) {}
  Current current(uint64_t id, CatchUp catch_up);

 private:
  const ResolveContext& ctx_;
  bool taken_ = false;
  std::optional<ImageHandle> image_;
};

// resolve_ids_for_read: the id's current container, or none (dead, unknown,
// unreadable, or an image slot that is no servable record).
std::optional<Container> resolve_ids_for_read(const ResolveContext& ctx, uint64_t id);

// The same, telling an unreadable container from none: the log container
// the sources name, or the image slot when no source names one, could not
// be read.
struct CheckedRead {
  enum State : uint8_t { kFound, kNone, kUnreadable };
  State state = kNone;
  std::optional<Container> container;  // kFound
  ContainerFile file = ContainerFile::kLog;  // kUnreadable: where
  uint64_t offset = kNoOffset;               // kUnreadable: at what offset
};
CheckedRead resolve_ids_for_read_checked(const ResolveContext& ctx, uint64_t id);

struct Resolved {
  bool found = false;
  uint64_t offset = kNoOffset;
};
// shard_resolve_ids: where the id's current container lies.
Resolved shard_resolve_ids(const ResolveContext& ctx, uint64_t id);

// id_state_one: 1 when the id is known as deleted (or its image slot holds
// something that is no servable record), 0 otherwise.
uint8_t id_state_one(const ResolveContext& ctx, uint64_t id);

// id_is_dead: the id's current container is a tombstone (a deleted plane
// record, or a tombstone a checkpoint carried into the image). Catches up
// past the backlog.
bool id_is_dead(const ResolveContext& ctx, uint64_t id);

struct LiveLocation {
  bool live = false;
  uint64_t log_offset = kNoOffset;
};
// live_id_resolve: whether the id's current container is a live one in the
// log, and where. An id served by its image slot has no live log copy.
LiveLocation live_id_resolve(const ResolveContext& ctx, uint64_t id);

}  // namespace orvane_engine::store
