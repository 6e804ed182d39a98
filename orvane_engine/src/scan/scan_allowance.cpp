/*
 * Charges and returns one set's share of an operation's byte budget with compare-and-exchange
 * loops, and turns refusals into text and I/O errors. A hold asks only for the difference between
 * its new target and what it already charged, so callers pass total sizes, not increments.
 */
#include "orvane_engine/src/scan/scan_allowance.hpp"

#include <limits>

namespace orvane_engine::scan {

std::string AllowanceRefused::debug() const {
  std::string out = "AllowanceRefused { held: " + std::to_string(held) + ", need: " + std::to_string(need) +
                    ", cap: " + std::to_string(cap) + ", text: \"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\" }";
}

base::Outcome<void, AllowanceRefused> AllowanceHold::charge(uint64_t target, std::string_view what) {
  if (target <= charged_) return {};
  const uint64_t need = target - charged_;
  MemoryAllowance& a = *allowance_;
  uint64_t h = a.held_.load();
  for (;;) {
    // Saturates, so that a huge need cannot wrap to a small total and slip under the cap.
    const uint64_t t = h > std::numeric_limits<uint64_t>::max() - need ? std::numeric_limits<uint64_t>::max() : h + need;
    if (t > a.cap_) {
      AllowanceRefused r{h, need, a.cap_, {}};
      r.text = std::string(a.tag_) + ": " + std::string(what) + " needs " + std::to_string(need) +
               " B more; the operation holds " + std::to_string(h) + " B of the " + std::to_string(a.cap_) +
               " B its caller admitted for its data-dependent sets, so it is refused before the bytes are allocated";
      return r;
    }
    // A failed exchange reloads h, so the next round tests the cap against the fresh total.
    if (a.held_.compare_exchange_weak(h, t)) {
      uint64_t p = a.peak_.load();
      // Ends without a store once another thread has recorded a peak at least as high.
      while (p < t && !a.peak_.compare_exchange_weak(p, t)) {
      }
      charged_ = target;
      return {};
    }
  }
}

void AllowanceHold::release() noexcept {
  if (charged_ == 0) return;
  MemoryAllowance& a = *allowance_;
  uint64_t h = a.held_.load();
  while (!a.held_.compare_exchange_weak(h, h < charged_ ? 0 : h - charged_)) {
  }
  charged_ = 0;
}

io_conveyor::IoError allowance_refused_error(const AllowanceRefused& refused) {
  return io_conveyor::IoError::msg(refused.text, io_conveyor::IoError::Kind::kOther);
}

}  // namespace orvane_engine::scan
