#include "orvane_engine/src/belt/stripe_locks.hpp"

#include <chrono>
#include <cstdint>
#include <thread>

namespace orvane_engine::belt {

namespace {

constexpr size_t kCellsPerLine = 64 / sizeof(std::atomic<uint32_t>);

// How long a reader polls a shut gate before it sleeps on it, and how long a
// writer polls the cells before it naps between looks: a read section is a
// few table probes, so a reader still in one is mostly a reader preempted.
constexpr std::chrono::microseconds kReaderSpin{20};
constexpr std::chrono::microseconds kWriterSpin{50};
constexpr std::chrono::microseconds kWriterNap{20};

std::atomic<uint32_t> g_next_group{0};

}  // namespace

StripeLocks::StripeLocks(size_t stripes)
    : stripes_(stripes),
      row_((stripes + kCellsPerLine - 1) / kCellsPerLine * kCellsPerLine),
      gate_(std::make_unique<Gate[]>(stripes)),
      cells_(std::make_unique<std::atomic<uint32_t>[]>(row_ * kGroups)) {
  for (size_t i = 0; i < row_ * kGroups; ++i) cells_[i].store(0, std::memory_order_relaxed);
}

size_t StripeLocks::thread_group() noexcept {
  thread_local const size_t group = g_next_group.fetch_add(1, std::memory_order_relaxed) % kGroups;
  return group;
}

void StripeLocks::wait_gate(std::atomic<uint32_t>& cell, size_t s) noexcept {
  std::atomic<uint32_t>& word = gate_[s].word;
  for (;;) {
    // Out of the way first: the writer waits for this count.
    cell.fetch_sub(1, std::memory_order_seq_cst);
    if (!base::spin_until([&] { return word.load(std::memory_order_acquire) == kOpen; }, kReaderSpin)) {
      for (uint32_t w = word.load(std::memory_order_acquire); w != kOpen; w = word.load(std::memory_order_acquire)) {
        // Marks a sleeper so that the writer's unlock wakes it.
        if (w == kShut && !word.compare_exchange_strong(w, kShutWithSleepers, std::memory_order_acq_rel)) continue;
        base::futex_wait(word, kShutWithSleepers);
      }
    }
    cell.fetch_add(1, std::memory_order_seq_cst);
    if (word.load(std::memory_order_seq_cst) == kOpen) return;
  }
}

void StripeLocks::lock(size_t s) {
  Gate& g = gate_[s];
  g.writers.lock();
  g.word.store(kShut, std::memory_order_seq_cst);
  for (size_t k = 0; k < kGroups; ++k) {
    std::atomic<uint32_t>& cell = cell_of(k, s);
    const auto empty = [&] { return cell.load(std::memory_order_seq_cst) == 0; };
    if (base::spin_until(empty, kWriterSpin)) continue;
    while (!empty()) std::this_thread::sleep_for(kWriterNap);
  }
}

void StripeLocks::unlock(size_t s) {
  Gate& g = gate_[s];
  if (g.word.exchange(kOpen, std::memory_order_seq_cst) == kShutWithSleepers) base::futex_wake(g.word, INT32_MAX);
  g.writers.unlock();
}

uint64_t StripeLocks::readers(size_t s) const noexcept {
  uint64_t n = 0;
  for (size_t k = 0; k < kGroups; ++k) n += cell_of(k, s).load(std::memory_order_acquire);
  return n;
}

}  // namespace orvane_engine::belt
