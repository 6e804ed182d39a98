/*
 * Picks the largest unit that the duration fills and prints the remainder as a decimal fraction,
 * using integer arithmetic throughout so no digit is rounded.
 */
#include "orvane_engine/src/runtime/duration_text.hpp"

#include <cstdint>
#include <string>

namespace orvane_engine::runtime {

namespace {

// `whole` and the `digits` fraction digits of `frac`, trailing zeros dropped.
std::string with_fraction(uint64_t whole, uint64_t frac, int digits, const char* unit) {
  std::string out = std::to_string(whole);
  if (frac != 0) {
    std::string f = std::to_string(frac);
    // Restores leading zeros lost by to_string: 5.05 s has frac 50000000, padded to "050000000"
    // and trimmed to "05". Needs frac below 10^digits.
    f.insert(0, static_cast<size_t>(digits) - f.size(), '0');
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  return out + unit;
}

}  // namespace

std::string duration_text(std::chrono::nanoseconds d) {
  const uint64_t ns = d.count() < 0 ? 0 : static_cast<uint64_t>(d.count());
  if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3, "µs");
  return std::to_string(ns) + "ns";
}

}  // namespace orvane_engine::runtime
