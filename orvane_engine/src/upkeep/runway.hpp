// The log runway's shared record: a stretch of the log ahead of the append
// cursor that a writer thread has filled with zeros and let age, so that a
// lock-free append lands in blocks whose allocation the filesystem's journal
// has already committed.
//
// The runway writer is a detached thread that the close gives up on after
// 60 s, so it may outlive its engine: it must reach nothing of the engine.
// Everything it touches lives in records it holds a reference to: this one,
// a duplicate of the engine's locked log descriptor (so the single-writer
// lock outlives a stuck zero write) and the engine's shared append cursor.
//
// Zeros never land on appended bytes. The writer announces each chunk in
// `zeroing_at` before it looks at the cursor; an append that leaves the gate
// before the runway aged past its end (a timeout, a stop, a failed runway)
// looks at `zeroing_at` after it moved the cursor, and waits while the chunk
// in flight overlaps its extent. One of the two always sees the other, so a
// chunk is either skipped (the writer resumes at the next chunk boundary at
// or above the cursor) or written before the append's bytes.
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

namespace orvane_engine {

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

// Sets the stop flag and polls the exited flag every 1 ms; past `limit`
// writes "[runway] the writer did not exit within 60 s of stop; continuing (a
// stuck O_DIRECT write)" and stops waiting, once: a writer given up on is
// not waited for again. Answers whether the writer exited; while it has not,
// the log's lock must stay (its descriptor shares the lock).
bool runway_stop_wait(LogRunway& runway, std::chrono::nanoseconds limit);
// The same with the close's limit: 60 s unless a test shortened it.
bool runway_stop_wait(LogRunway& runway);
void set_runway_close_wait(std::chrono::nanoseconds limit);

// Holds a lock-free append whose extent ends at `end` until the runway's
// aged end covers it, for at most 2 x margin + 0.5 s, and not at all once the
// runway stopped, exited or failed or the engine is closed. An exit before
// the aged end covers `end` then waits until no zero chunk in flight
// overlaps [start, end). The cursor must already have moved past `end`.
void runway_gate(LogRunway& runway, uint64_t start, uint64_t end, const std::atomic<bool>& closed);

}  // namespace orvane_engine
