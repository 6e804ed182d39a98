// The log runway's shared record and the engine's cell that holds it: a
// stretch of the log ahead of the append cursor that a writer thread has
// filled with zeros and let age, so that a lock-free append lands in blocks
// whose allocation the filesystem's journal has already committed. The
// upkeep room's runway writer fills it and the write room's gate reads it
// (upkeep/runway.hpp).
//
// Thread-safety: the fields are atomics, stored as the comments say; the
// cell is filled at most once, under its mutex, and never emptied while the
// engine lives.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

namespace orvane_engine::store {

struct LogRunway {
  // Age after which a zero-written extent counts as aged; fixed at arm.
  std::chrono::nanoseconds margin{0};
  // Bytes of one zero chunk.
  uint64_t chunk_bytes = 0;
  // End of the zero-written extent and of the aged extent (aged_end <=
  // written_end); only the writer moves them, only after the write returned.
  std::atomic<uint64_t> written_end{0};
  std::atomic<uint64_t> aged_end{0};
  // Start of the zero chunk being written, UINT64_MAX when none.
  std::atomic<uint64_t> zeroing_at{UINT64_MAX};
  std::atomic<uint64_t> gate_calls{0};
  std::atomic<uint64_t> gate_wait_ns{0};
  std::atomic<uint64_t> gate_timeouts{0};
  std::atomic<uint64_t> chunks_written{0};
  std::atomic<uint64_t> bytes_written{0};
  // Chunks passed over because appends had already written there.
  std::atomic<uint64_t> chunks_skipped{0};
  std::atomic<bool> stop{false};    // set by the closer; the writer exits at its next check
  std::atomic<bool> exited{false};  // set by the writer as it exits
  std::atomic<bool> failed{false};  // a zero write failed; the runway gave up
  // The close gave up waiting for the writer: later stops do not wait again.
  std::atomic<bool> abandoned{false};
};

// The engine's runway: empty means no runway.
class RunwayCell {
 public:
  std::shared_ptr<LogRunway> get() const {
    std::lock_guard<std::mutex> lock(mu_);
    return runway_;
  }
  // Fills the cell unless it is filled; answers what it holds afterwards.
  std::shared_ptr<LogRunway> fill(std::shared_ptr<LogRunway> runway) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!runway_) runway_ = std::move(runway);
    return runway_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<LogRunway> runway_;
};

}  // namespace orvane_engine::store
