// MemoryAllowance: the byte budget of one operation's data-dependent sets
// (destination maps, live-slot masks, merged run cursors, value buffers).
//
// Every growing set owns an AllowanceHold and charges, before it allocates,
// the size it is about to reach. A charge that would take the operation past
// the bytes its caller admitted is refused with an AllowanceRefused that says
// which set asked, how much more it needed, what the operation held and what
// it was admitted; nothing changes on a refusal, and the set must not grow.
// The allowance keeps the highest total ever held (its peak).
//
// Thread-safety: held and peak are lock-free atomics changed only by
// compare-and-exchange loops, so holds on any number of threads never lose an
// update and held never exceeds cap. A hold belongs to the one thread that
// grows its set. An allowance shared by tasks on several threads is held
// through a shared_ptr by each hold; one kept in a single frame is borrowed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/src/result.hpp"
#include "io_conveyor/src/ring.hpp"

namespace orvane_engine::scan {

// A refused charge: the held bytes read in the refused attempt, the bytes
// asked beyond what the hold had charged, the cap, and the whole message.
struct AllowanceRefused {
  uint64_t held = 0;
  uint64_t need = 0;
  uint64_t cap = 0;
  std::string text;

  // The debug form: the type name and the four fields in order.
  std::string debug() const;
};

class MemoryAllowance {
 public:
  // `tag` must outlive the allowance (a static text): it begins every
  // refusal.
  MemoryAllowance(std::string_view tag, uint64_t cap) : tag_(tag), cap_(cap) {}
  MemoryAllowance(const MemoryAllowance&) = delete;
  MemoryAllowance& operator=(const MemoryAllowance&) = delete;

  std::string_view tag() const noexcept { return tag_; }
  uint64_t cap() const noexcept { return cap_; }
  uint64_t held() const noexcept { return held_.load(); }
  uint64_t peak() const noexcept { return peak_.load(); }

 private:
  friend class AllowanceHold;
  std::string_view tag_;
  uint64_t cap_;
  std::atomic<uint64_t> held_{0};
  std::atomic<uint64_t> peak_{0};
};

// One set's share of an allowance. Releases what it charged when destroyed.
class AllowanceHold {
 public:
  // Borrows `allowance`, which must outlive the hold.
  explicit AllowanceHold(MemoryAllowance& allowance) : allowance_(&allowance) {}
  // Keeps a counted reference to a shared allowance.
  explicit AllowanceHold(std::shared_ptr<MemoryAllowance> allowance)
      : shared_(std::move(allowance)), allowance_(shared_.get()) {}
  AllowanceHold(const AllowanceHold&) = delete;
  AllowanceHold& operator=(const AllowanceHold&) = delete;
  ~AllowanceHold() { release(); }

  uint64_t charged() const noexcept { return charged_; }

  // allowance_charge: the set will occupy `target` bytes after the growth
  // about to happen. A target at or below what is charged succeeds without
  // touching the allowance (a hold never shrinks by charging).
  base::Outcome<void, AllowanceRefused> charge(uint64_t target, std::string_view what);
  // allowance_release: gives every charged byte back (never below 0).
  void release() noexcept;

 private:
  std::shared_ptr<MemoryAllowance> shared_;
  MemoryAllowance* allowance_;
  uint64_t charged_ = 0;
};

// The refusal as the engine's I/O error: its text is the refusal's text.
io_conveyor::IoError allowance_refused_error(const AllowanceRefused& refused);

}  // namespace orvane_engine::scan
