// The request depth of a block device: how many reads a belt motor keeps in
// flight on it, from the device's request queue as sysfs reports it.
//
// Thread-safety: pure functions of their arguments and of the files they read.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvane_engine::motor {

// The depth for a text of a queue's nr_requests: trimmed, an optional '+',
// decimal, clamped to 8..1024; nullopt when it is not a count.
std::optional<uint64_t> depth_from_nr_requests(std::string_view text);
// The major and minor numbers of a device number, as the C library splits it.
uint64_t device_major(uint64_t dev) noexcept;
uint64_t device_minor(uint64_t dev) noexcept;
// The request depth of device `dev` under the sysfs tree at `root` ("" is the
// real one): its queue's nr_requests, else its whole disk's (a partition),
// else 64.
uint64_t device_queue_depth(uint64_t dev, std::string_view root);

}  // namespace orvane_engine::motor
