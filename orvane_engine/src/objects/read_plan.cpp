#include "orvane_engine/src/objects/read_plan.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "orvane_engine/src/objects/run_format.hpp"
#include "orvane_engine/src/read/fetch_door.hpp"
#include "orvane_engine/src/store/container.hpp"

namespace orvane_engine::objects {

io::IoError would_read_device() { return io::IoError::msg("would_read_device", io::IoError::Kind::kWouldBlock); }

bool is_would_read_device(const io::IoError& e) {
  return e.kind == io::IoError::Kind::kWouldBlock && e.message == "would_read_device";
}

namespace {

// Judges the plan's ids by the states and heads it holds (one state and 64
// bytes of head per id).
void plan_judge(GetPlan& plan, size_t n, std::span<const uint32_t> u32s, std::span<const int32_t> i32s,
                uint64_t budget) {
  plan.details.assign(n, 0);
  plan.layouts.assign(n, ObjectLayout{});
  size_t next_u32 = 0, next_i32 = 0;
  uint64_t held = 0;
  for (size_t i = 0; i < n; ++i) {
    uint8_t& st = plan.statuses[i];
    uint64_t& size = plan.details[i];
    if (st == 2) {
      size = next_u32 < u32s.size() ? u32s[next_u32] : 0;
      ++next_u32;
      continue;
    }
    if (st == 3) {
      size = next_i32 < i32s.size() ? static_cast<uint64_t>(static_cast<int64_t>(i32s[next_i32])) : 0;
      ++next_i32;
      continue;
    }
    if (st != 1) continue;
    const uint8_t* h = plan.heads.data() + 64 * i;
    const uint64_t b = load_le64(h + 24);
    if ((h[0] >> 4) != 0x1) {
      st = kPlanNotRecord;
      continue;
    }
    if (h[0] == kKindRunHead && (h[1] == 1 || h[1] == 2)) {
      const ObjectLayout l = object_head_decode({h, 64});
      if (l.fits == kNoRun) {
        st = kPlanBroken;
        continue;
      }
      plan.layouts[i] = l;
    } else if (b > kInlineMax) {
      st = kPlanNotObject;
      size = b;
      continue;
    }
    size = b;
    const uint64_t total = held > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                                            : held + b;
    if (total > budget) {
      st = kPlanOverBudget;
      continue;
    }
    held = total;
    plan.total += b;
  }
}

}  // namespace

GetPlan objects_plan_of(std::span<const uint64_t> ids, std::span<const uint8_t> heads,
                        std::span<const uint8_t> states, std::span<const uint32_t> u32s,
                        std::span<const int32_t> i32s, uint64_t budget) {
  GetPlan plan;
  const size_t n = ids.size();
  plan.statuses.assign(states.begin(), states.begin() + std::min(n, states.size()));
  plan.statuses.resize(n, 0);
  plan.heads.assign(heads.begin(), heads.begin() + std::min(n * 64, heads.size()));
  plan.heads.resize(n * 64, 0);
  plan_judge(plan, n, u32s, i32s, budget);
  return plan;
}

io::IoResult<GetPlan> objects_plan_fetch(const ObjectRouting& routing, std::span<const uint64_t> ids,
                                         uint64_t budget, bool resident_only) {
  if (resident_only && ids.size() > kResidentIds) return would_read_device();
  std::vector<uint8_t> heads(ids.size() * 64, 0);
  std::vector<uint8_t> states(ids.size(), 0);
  // Any route past the engines means "elsewhere" here; the door knows one
  // such word.
  std::vector<uint32_t> routes(routing.routes.begin(), routing.routes.end());
  for (uint32_t& r : routes) {
    if (r >= routing.engines.size()) r = read::kNoRoute;
  }
  const read::FetchRouting fr{routing.engines, routing.modulus(), routes};
  std::vector<read::HeldLogPages> held;
  auto door = read::fetch_batch(fr, ids, heads.data(), heads.size(), std::span<uint8_t>(states), resident_only,
                                resident_only ? &held : nullptr);
  if (!door.ok()) return door.error();
  // The door's heads and states become the plan's: judged where they are.
  GetPlan plan;
  plan.statuses = std::move(states);
  plan.heads = std::move(heads);
  plan_judge(plan, ids.size(), door.value().tomb_gens, door.value().cnr_codes, budget);
  plan.held = std::move(held);
  return plan;
}

}  // namespace orvane_engine::objects
