// The upkeep room: the log runway (its writer, judge, stop and gate) and
// the relocation image, kept beside the appends. It calls only the store;
// the write room, the lifecycle, the opening and the NIF layer call it.
//
// The log runway's stop and gate. The runway (store/log_runway.hpp) is a
// stretch of the log ahead of the append cursor that a writer thread has
// filled with zeros and let age, so that a lock-free append lands in blocks
// whose allocation the filesystem's journal has already committed.
//
// The runway writer is a detached thread that the close gives up on after
// 60 s, so it may outlive its engine: it must reach nothing of the engine.
// Everything it touches lives in records it holds a reference to: the runway,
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
// Thread-safety: the stop and the gate may run on any threads at once; they
// meet only through the runway's atomics.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "orvane_engine/src/store/log_runway.hpp"

namespace orvane_engine::upkeep {

// Sets the stop flag and polls the exited flag every 1 ms; past `limit`
// writes "[runway] the writer did not exit within 60 s of stop; continuing (a
// stuck O_DIRECT write)" and stops waiting, once: a writer given up on is
// not waited for again. Answers whether the writer exited; while it has not,
// the log's lock must stay (its descriptor shares the lock).
bool runway_stop_wait(store::LogRunway& runway, std::chrono::nanoseconds limit);
// The same with the close's limit: 60 s unless a test shortened it.
bool runway_stop_wait(store::LogRunway& runway);
void set_runway_close_wait(std::chrono::nanoseconds limit);

// Holds a lock-free append whose extent ends at `end` until the runway's
// aged end covers it, for at most 2 x margin + 0.5 s, and not at all once the
// runway stopped, exited or failed or the engine is closed. An exit before
// the aged end covers `end` then waits until no zero chunk in flight
// overlaps [start, end). The cursor must already have moved past `end`.
void runway_gate(store::LogRunway& runway, uint64_t start, uint64_t end, const std::atomic<bool>& closed);

}  // namespace orvane_engine::upkeep
