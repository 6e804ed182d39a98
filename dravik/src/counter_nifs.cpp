// The counter NIFs: the conveyor wire and its layout, the write-window
// counters and the per-disk read bytes. Counters are read with plain atomic
// loads, so an answer is no consistent cut across counters.
#include <array>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "nif_bind/nif_bind.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"

namespace dravik {
namespace {

namespace engine = orvane_engine;

template <size_t N>
std::vector<uint64_t> as_list(const std::array<uint64_t, N>& a) {
  return {a.begin(), a.end()};
}

// The 253 values in wire order; a registry fault panics.
std::vector<uint64_t> shard_conveyor_report() { return engine::runtime::conveyor_wire(); }

// One {Name, First, Width} per block of the wire, in wire order.
std::vector<std::tuple<std::string, uint64_t, uint64_t>> shard_conveyor_wire_layout() {
  std::vector<std::tuple<std::string, uint64_t, uint64_t>> out;
  for (const engine::runtime::CounterSection& s : engine::runtime::counter_registry()) {
    out.emplace_back(std::string(s.name), s.first, s.width);
  }
  return out;
}

// Each counter is exchanged with 0 as it is read.
std::vector<uint64_t> write_window_take() { return as_list(engine::runtime::write_window_take()); }

std::vector<uint64_t> shard_per_disk_bytes() { return as_list(engine::runtime::disk_read_bytes_snapshot()); }

}  // namespace

KORVEL_NIF(shard_conveyor_report, nif::kNormal);
KORVEL_NIF(shard_conveyor_wire_layout, nif::kNormal);
KORVEL_NIF(write_window_take, nif::kNormal);
KORVEL_NIF(shard_per_disk_bytes, nif::kNormal);

}  // namespace dravik
