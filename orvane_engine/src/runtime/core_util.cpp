/*
 * Turns successive /proc/stat texts into busy percentages and runs two read loops over a caller's
 * buffer. Each text becomes records sorted by CPU number; the sampler compares them with the set
 * it kept, then keeps the new ones in its place. Reading and parsing happen before the sampler's
 * lock is taken, so only the comparison and the swap are serialised. The buffer loops share
 * nothing with the sampler and return a value that depends on the words they loaded.
 */
#include "orvane_engine/src/runtime/core_util.hpp"

#include <algorithm>
#include <cstring>

#include "base/src/file_read.hpp"

namespace orvane_engine::runtime {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A whole field of ASCII digits that fits 64 bits.
std::optional<uint64_t> decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so v * 10 + d cannot wrap. With v = 1844674407370955161 a final 5
    // still fits (the largest 64-bit value), while a final 6 lowers the bound to
    // 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<CpuTimes> parse_cpu_line(std::string_view line) {
  if (!line.starts_with("cpu")) return std::nullopt;
  line.remove_prefix(3);
  size_t digits = 0;
  while (digits < line.size() && is_digit(line[digits])) ++digits;
  // The aggregate line has a space straight after "cpu", so it stops here with no digits.
  if (digits == 0) return std::nullopt;
  std::optional<uint64_t> cpu = decimal(line.substr(0, digits));
  if (!cpu) return std::nullopt;
  line.remove_prefix(digits);

  CpuTimes t;
  t.cpu = *cpu;
  for (size_t field = 0; field < t.ticks.size(); ++field) {
    while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
    if (line.empty()) break;
    size_t end = 0;
    while (end < line.size() && !is_space(line[end])) ++end;
    // A malformed field still uses up its slot, so the later ones keep their positions and idle
    // stays at index 3.
    t.ticks[field] = decimal(line.substr(0, end)).value_or(0);
    line.remove_prefix(end);
  }
  return t;
}

}  // namespace

unsigned __int128 CpuTimes::total() const {
  unsigned __int128 sum = 0;
  for (uint64_t v : ticks) sum += v;
  return sum;
}

// Widening the first operand makes the addition itself 128 bits wide.
unsigned __int128 CpuTimes::idle() const { return static_cast<unsigned __int128>(ticks[3]) + ticks[4]; }

std::vector<CpuTimes> parse_proc_stat(std::string_view text) {
  std::vector<CpuTimes> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline consumes the rest of the text, which ends the loop.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (std::optional<CpuTimes> t = parse_cpu_line(line)) out.push_back(*t);
  }
  // utilisation_between pairs records by index, not by CPU number, so both samples need the same
  // order.
  std::stable_sort(out.begin(), out.end(), [](const CpuTimes& a, const CpuTimes& b) { return a.cpu < b.cpu; });
  return out;
}

std::vector<double> utilisation_between(const std::vector<CpuTimes>& previous, const std::vector<CpuTimes>& current) {
  const size_t n = std::min(previous.size(), current.size());
  std::vector<double> out(n, 0.0);
  for (size_t k = 0; k < n; ++k) {
    const unsigned __int128 prev_total = previous[k].total();
    const unsigned __int128 cur_total = current[k].total();
    // Besides answering 0.0, this keeps dt from wrapping below zero and from being a zero divisor.
    if (cur_total <= prev_total) continue;
    const unsigned __int128 dt = cur_total - prev_total;
    const unsigned __int128 prev_idle = previous[k].idle();
    const unsigned __int128 cur_idle = current[k].idle();
    // Idle ticks that went backwards count as no idle time instead of wrapping to a huge
    // difference.
    const unsigned __int128 di = cur_idle > prev_idle ? cur_idle - prev_idle : 0;
    const unsigned __int128 busy = dt > di ? dt - di : 0;
    // Example: total 1000 to 1200 and idle 700 to 850 give dt = 200, di = 150, busy = 50, so 25.0.
    out[k] = static_cast<double>(busy) * 100.0 / static_cast<double>(dt);
  }
  return out;
}

std::vector<double> CoreUtilSampler::sample(std::vector<CpuTimes> current) {
  std::lock_guard<std::mutex> lock(mu_);
  // Copied, not moved, because current is still needed for the comparison and the replacement
  // below.
  if (!previous_) previous_ = current;
  std::vector<double> out = utilisation_between(*previous_, current);
  previous_ = std::move(current);
  return out;
}

std::vector<double> core_util_with(CoreUtilSampler& sampler, std::string_view root) {
  base::Result<std::string> stat = base::read_file_under(root, "/proc/stat");
  if (!stat.ok()) return {};
  return sampler.sample(parse_proc_stat(stat.value()));
}

std::vector<double> core_util(std::string_view root) {
  // One sampler serves every root, so calls with different roots are compared with each other.
  static CoreUtilSampler sampler;
  return core_util_with(sampler, root);
}

uint64_t memory_bandwidth_pass(const uint8_t* data, uint64_t len, uint64_t needle, uint32_t passes) {
  if (len == 0 || passes == 0) return 0;
  uint64_t matches = 0;
  for (uint64_t win = 0; win < len; win += kBandwidthWindow) {
    // The window is a multiple of 64 bytes (4096 lines), so only the last window can end in a
    // partial line.
    const uint64_t win_end = std::min(len, win + kBandwidthWindow);
    for (uint32_t p = 0; p < passes; ++p) {
      for (uint64_t line = win; line + 64 <= win_end; line += 64) {
        uint64_t w[8];
        // memcpy lets data have any alignment.
        std::memcpy(w, data + line, sizeof w);
        const uint64_t x = w[0] ^ w[1] ^ w[2] ^ w[3] ^ w[4] ^ w[5] ^ w[6] ^ w[7];
        matches += x == needle ? 1 : 0;
      }
      // Each pass must read the window again: the sweep is the measurement.
      asm volatile("" ::: "memory");
    }
  }
  return matches;
}

uint64_t random_container_checksum(const uint8_t* data, uint64_t len, uint64_t n, uint64_t reads, uint64_t passes,
                                   uint64_t seed) {
  // Keeps every pick inside the buffer: k < n implies k * 64 + 64 <= len.
  n = std::min(n, len / 64);
  if (n == 0 || reads == 0 || passes == 0) return 0;
  uint64_t x = seed | 1;
  uint64_t acc = 0;
  // x is not reset between passes, so they continue one sequence instead of repeating the same
  // picks.
  for (uint64_t p = 0; p < passes; ++p) {
    for (uint64_t r = 0; r < reads; ++r) {
      x = x * 0x5851F42D4C957F2Dull + 0x14057B7EF767814Full;
      // Scales x to 0..n-1 without a division: x = 2^63 with n = 10 picks container 5.
      const uint64_t k = static_cast<uint64_t>((static_cast<unsigned __int128>(x) * n) >> 64);
      uint64_t w[8];
      std::memcpy(w, data + k * 64, sizeof w);
      // A container picked twice cancels itself out of the answer.
      acc ^= w[0] ^ w[1] ^ w[2] ^ w[3] ^ w[4] ^ w[5] ^ w[6] ^ w[7];
    }
  }
  return acc;
}

}  // namespace orvane_engine::runtime
