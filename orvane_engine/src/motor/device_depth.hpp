// The request depth of a block device: how many reads a belt motor keeps in
// flight on it, from the device's request queue as sysfs reports it; and the
// device's hardware tags, past which a read io_uring cannot start at once is
// handed to one of its worker threads.
//
// Thread-safety: pure functions of their arguments and of the files they
// read; device_tags_cached takes its own lock.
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
// The hardware tags of device `dev` under the sysfs tree at `root`: the sum
// of nr_tags over its hardware queues (mq/*/nr_tags), else its whole disk's;
// nullopt when sysfs names none (no block device, or one without queues of
// its own, such as a mapped device).
std::optional<uint64_t> device_hw_tags(uint64_t dev, std::string_view root);
// device_hw_tags of the real tree, read once per device for the process.
std::optional<uint64_t> device_tags_cached(uint64_t dev);

}  // namespace orvane_engine::motor
