// The object read plan: which ids are readable objects, how many bytes each
// will produce, and whether the read fits the byte budget the caller
// admitted. objects_plan_of judges heads the caller holds; the plan fetch
// first fetches every id's current container over the handle's engines.
//
// Thread-safety: objects_plan_of is pure; the plan fetch reads live engines.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "orvane_engine/src/io/ring.hpp"
#include "orvane_engine/src/objects/routing.hpp"
#include "orvane_engine/src/objects/run_format.hpp"
#include "orvane_engine/src/read/fetch_planner.hpp"

namespace orvane_engine::objects {

// States of a plan.
inline constexpr uint8_t kPlanAbsent = 0;
inline constexpr uint8_t kPlanRead = 1;
inline constexpr uint8_t kPlanDeleted = 2;
inline constexpr uint8_t kPlanUnreadable = 3;
inline constexpr uint8_t kPlanBroken = 4;
inline constexpr uint8_t kPlanOverBudget = 5;
inline constexpr uint8_t kPlanNotObject = 6;
inline constexpr uint8_t kPlanNotRecord = 7;

// The most ids and answer bytes a resident-only read takes on.
inline constexpr uint64_t kResidentIds = 256;
inline constexpr uint64_t kResidentBytes = 262144;

struct GetPlan {
  std::vector<uint8_t> statuses;
  std::vector<uint64_t> details;
  std::vector<uint8_t> heads;  // 64 bytes per id
  // Per id, the layout its run head describes (read ids with a run head;
  // kNoRun otherwise), decoded once for the read.
  std::vector<ObjectLayout> layouts;
  uint64_t total = 0;
  uint64_t pages_read = 0;
  // A resident-only plan fetch's log pages, counted until the plan goes:
  // the runs behind the heads they served are read from them.
  std::vector<read::HeldLogPages> held;
  // A plan the resident door served from belt pages it did not keep: per
  // engine, the distinct log pages (ascending) its heads were read from. The
  // runs behind those heads are read where they lie on the same pages, each
  // page found again on the belt.
  struct DoorPages {
    const store::ShardEngine* engine = nullptr;
    std::vector<uint64_t> pages;
  };
  std::vector<DoorPages> door;
};

// Judges each id by its state: 1 re-judged from its head, 2 and 3 given the
// next u32 or i32 figure, any other passed through.
GetPlan objects_plan_of(std::span<const uint64_t> ids, std::span<const uint8_t> heads,
                        std::span<const uint8_t> states, std::span<const uint32_t> u32s,
                        std::span<const int32_t> i32s, uint64_t budget);

// The plan of the ids' current containers; resident-only refuses with
// would_read_device (more than 256 ids, or a page not resident). A
// resident-only fetch first tries the resident door: every id's head read
// from its resident belt pages under their stripes' read locks, with no page
// map, page count or clock read; anything it cannot serve whole (a page not
// resident, an id absent, deleted or stale, a store that needs the general
// plan) goes the general way, which gives every answer.
io::IoResult<GetPlan> objects_plan_fetch(const ObjectRouting& routing, std::span<const uint64_t> ids,
                                         uint64_t budget, bool resident_only);
// The general plan fetch alone, without the resident door (the door's
// reference in tests).
io::IoResult<GetPlan> objects_plan_fetch_general(const ObjectRouting& routing, std::span<const uint64_t> ids,
                                                 uint64_t budget, bool resident_only);

// The would-block refusal of a read that would have to touch a device.
io::IoError would_read_device();
bool is_would_read_device(const io::IoError& e);

}  // namespace orvane_engine::objects
