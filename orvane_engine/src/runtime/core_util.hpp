// Two small probes that report on the machine rather than on shards.
//
// Core utilisation: how busy each CPU has been since the previous time anyone
// asked, from the kernel's per-CPU tick counters in /proc/stat. The previous
// sample is process-wide; every caller's answer covers the interval since the
// call before it, whoever made that call.
//
// The memory bandwidth pass: the per-thread kernel of the resident scan. It
// streams a RAM-resident buffer through the CPU in 64-byte lines, window by
// window, and counts the lines whose eight words XOR to a needle. It keeps no
// state, allocates nothing and takes no lock.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace orvane_engine::runtime {

// One per-CPU line of /proc/stat: user, nice, system, idle, iowait, irq,
// softirq, steal, in file order.
struct CpuTimes {
  uint64_t cpu = 0;
  std::array<uint64_t, 8> ticks{};

  // Sums of up to eight u64 counters, kept wide so that they never wrap.
  unsigned __int128 total() const;
  unsigned __int128 idle() const;  // idle + iowait
};

// The per-CPU lines of a /proc/stat text ("cpu" directly followed by digits;
// the aggregate line is skipped, as is a line whose number does not fit 64
// bits), in ascending CPU number. Missing or non-numeric fields count as 0;
// fields past the eighth are ignored.
std::vector<CpuTimes> parse_proc_stat(std::string_view text);

// Busy percentage of each CPU between two samples, paired by position for
// the shorter length. A CPU whose total did not rise answers 0.0.
std::vector<double> utilisation_between(const std::vector<CpuTimes>& previous, const std::vector<CpuTimes>& current);

// The previous sample and the rule that replaces it. Safe from any thread:
// callers serialise on the mutex for the comparison and the replacement.
class CoreUtilSampler {
 public:
  // Compares `current` with the previous sample (the first call compares it
  // with itself: 0.0 for every CPU) and keeps it for the next call.
  std::vector<double> sample(std::vector<CpuTimes> current);

 private:
  std::mutex mu_;
  std::optional<std::vector<CpuTimes>> previous_;
};

// shard_core_util/0: /proc/stat under `root` ("" is the real tree) through
// the process-wide sampler. An unreadable file answers an empty list and
// leaves the previous sample as it was.
std::vector<double> core_util(std::string_view root = "");
// The same against a given sampler (a test keeps its own).
std::vector<double> core_util_with(CoreUtilSampler& sampler, std::string_view root);

inline constexpr uint64_t kBandwidthWindow = 256 * 1024;

// The number of (line, pass) pairs whose XOR of eight little-endian words
// equals `needle`: every 256 KiB window is swept `passes` times before the
// next. A trailing piece shorter than 64 bytes is never read.
uint64_t memory_bandwidth_pass(const uint8_t* data, uint64_t len, uint64_t needle, uint32_t passes);

// Random container reads over a resident region of `n` 64-byte containers:
// `passes` times `reads` picks by the 64-bit MMIX linear congruential step
// from x = seed | 1 (the container is the high half of x * n), each XORing
// the container's eight little-endian words into the answer. 0 when reads
// or passes is 0; n is cut to the containers that `len` holds, and a region
// without one answers 0.
uint64_t random_container_checksum(const uint8_t* data, uint64_t len, uint64_t n, uint64_t reads, uint64_t passes,
                                   uint64_t seed);

}  // namespace orvane_engine::runtime
