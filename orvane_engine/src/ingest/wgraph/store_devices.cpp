/*
 * Keeps a fixed table of atomics in which zero means empty, so registering and reading need no
 * lock.
 */
#include "orvane_engine/src/ingest/wgraph/store_devices.hpp"

#include <atomic>

namespace orvane_engine::ingest {
namespace {

std::array<std::atomic<uint64_t>, kStoreDeviceSlots> g_devices{};

}  // namespace

bool store_device_register(uint64_t store_id, uint64_t device) noexcept {
  if (device == 0) return false;
  uint64_t expected = 0;
  // Stores 3 and 19 share slot 3: whichever comes second finds it non-zero and gets false, even
  // with the same device number.
  return g_devices[store_id % kStoreDeviceSlots].compare_exchange_strong(expected, device, std::memory_order_acq_rel);
}

std::array<uint64_t, kStoreDeviceSlots> store_devices_snapshot() noexcept {
  std::array<uint64_t, kStoreDeviceSlots> out{};
  for (size_t i = 0; i < kStoreDeviceSlots; ++i) out[i] = g_devices[i].load(std::memory_order_acquire);
  return out;
}

}  // namespace orvane_engine::ingest
