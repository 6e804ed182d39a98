// The belt and heap report NIFs: the belt's budget and residency beside the
// heap governor's figures. Only engine_belt_census/0 builds the belt; the
// witness reads the belt's own figures as 0 until something else built it.
#include <cstdint>
#include <tuple>
#include <vector>

#include "nif_bind/nif_bind.hpp"
#include "orvane_engine/src/motor/belt_motor.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/belt/belt.hpp"
#include "orvane_engine/src/belt/heap.hpp"

namespace dravik {
namespace {

namespace engine = orvane_engine;

// The grid lend buffer pool: lent bytes in use (the lent run memory gauge of
// the counters), idle lent bytes and bytes held in lent 2 MiB slots. No part
// of this build keeps idle lent buffers or 2 MiB slots yet, so those two hold
// nothing; the lend pool answers them here once it exists.
std::tuple<uint64_t, uint64_t, uint64_t> lent_pool_figures() {
  return {engine::runtime::g5_lend_extra.load(engine::runtime::G5LendExtra::kLentBytesHeld), 0, 0};
}

uint64_t belt_budget(const engine::belt::Belt& b) { return b.stripe_budget() * engine::belt::kBeltStripeCount; }

std::vector<uint64_t> belt_phys_witness() {
  const engine::belt::Belt* b = engine::belt::belt_if_built();
  const engine::belt::GovernorFigures& h = engine::belt::heap_figures();
  const auto [lent_in_use, lent_idle, lent_slots] = lent_pool_figures();
  auto load = [](const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); };
  return {
      lent_in_use,
      lent_idle,
      lent_slots,
      b != nullptr ? b->counters().lent_limit_evictions->load(std::memory_order_relaxed) : 0,
      engine::runtime::snapshot.load(engine::runtime::Snapshot::kBeltResidentBytes),
      b != nullptr ? belt_budget(*b) : 0,
      load(h.heap_rss),
      load(h.heap_ceiling),
      load(h.heap_trims),
      load(h.heap_released_bytes),
      load(h.heap_ceiling_trims),
      load(h.heap_last_trim_ns),
      load(h.governor_running),
      b != nullptr ? b->total_budget() : 0,
      b != nullptr ? b->elastic_ceiling() : 0,
      b != nullptr ? load(h.belt_grows) : 0,
      b != nullptr ? load(h.belt_shrinks) : 0,
  };
}

// Builds the belt on first use (its budget lines are printed then).
std::tuple<uint64_t, uint64_t> engine_belt_census() {
  const engine::belt::Belt& b = engine::belt::belt();
  return {belt_budget(b), b.counters().resident_bytes->load(std::memory_order_relaxed)};
}

// The belt motors' fourteen counters and, per motor, {device, depth, pages
// in flight}.
std::tuple<std::vector<uint64_t>, std::vector<std::tuple<uint64_t, uint64_t, uint64_t>>> belt_motor_witness() {
  const engine::motor::MotorWitness w = engine::motor::belt_motor_witness();
  std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> motors;
  motors.reserve(w.motors.size());
  for (const engine::motor::MotorFigures& m : w.motors) motors.emplace_back(m.device, m.depth, m.in_flight);
  return {std::vector<uint64_t>(w.counts.begin(), w.counts.end()), std::move(motors)};
}

}  // namespace

KORVEL_NIF(belt_phys_witness, nif::kNormal);
KORVEL_NIF(belt_motor_witness, nif::kNormal);
KORVEL_NIF(engine_belt_census, nif::kNormal);

}  // namespace dravik
