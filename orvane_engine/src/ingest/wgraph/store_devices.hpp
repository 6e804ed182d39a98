// The process-wide table of store devices: 16 slots of device numbers, slot
// = store number mod 16, each set at most once (the first store registered
// under a slot keeps it; a device number of 0 is never stored).
//
// Thread-safety: every slot is set by compare-and-swap from 0.
#pragma once

#include <array>
#include <cstdint>

namespace orvane_engine::ingest {

inline constexpr uint64_t kStoreDeviceSlots = 16;

// Records `device` at slot store_id mod 16 when the slot is empty and the
// device is not 0; true when this call set it.
bool store_device_register(uint64_t store_id, uint64_t device) noexcept;

std::array<uint64_t, kStoreDeviceSlots> store_devices_snapshot() noexcept;

}  // namespace orvane_engine::ingest
