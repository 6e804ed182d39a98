// The durable end of a shard log and what happens to writes that fail.
//
// An acknowledged append is durable: the engine answers an append only once
// `durable_end` covers its extent, and `durable_end` only moves over bytes
// whose writes completed or over failed extents whose pad containers are on
// disk. Completions arrive in any order; completed ranges wait in
// `completed_ranges` until the gap below them closes. There is no fsync:
// durability rests on O_DIRECT writes.
//
// A write that fails (an error or a short write of any piece) fails its whole
// extent: nothing of it is acknowledged. The extent is recorded, sealed with
// pad containers once none of its pieces is still in flight, and reported
// once to the append that owns it. Its refusal is answered only after the
// pads are on disk (or their write failed), so that a refused batch can
// never be read back as live data after a reopen. A failed seal blocks every
// append and flush above it until a later seal succeeds.
//
// The serialised append does not move the cursor on a failed write; the
// bytes the device may have taken past it are zeroed before the failure is
// answered, and while that zeroing has not succeeded no later append is
// acknowledged.
//
// Lock order: log_write_lock before failed_extents_lock and before
// durable_lock; those two are leaves and never nest. The seal writes happen
// under failed_extents_lock and log_write_lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <functional>

#include "base/src/result.hpp"
#include "orvane_engine/src/store/append_layout.hpp"
#include "base/src/poison_lock.hpp"
#include "orvane_engine/src/store/log_write_state.hpp"
#include "orvane_engine/src/store/write_ring.hpp"

namespace orvane_engine::write {

struct ExtentRange {
  uint64_t start;
  uint64_t end;
};

// ---- durable end --------------------------------------------------------------

// durable_commit: records [start, end) as written and advances durable_end
// over the contiguous prefix.
void durable_commit(store::LogWriter& w, uint64_t start, uint64_t end);

// extent_seal_pad: records a failed extent (the pads are written by
// seal_failed_extents); an extent recorded already only gains the reported
// flag. Prints the "[wring] " line of the failure.
void extent_seal_pad(store::LogWriter& w, uint64_t start, uint64_t end, uint32_t code, bool reported);

// seal_failed_extents: writes pad containers over every unsealed failed
// extent (whose start lies below `bound`, or whose seal was never tried) that
// no piece of `in_flight` still writes to, then lets durable_end pass the
// sealed ones. `in_flight` null stands for no ring.
// REQUIRES: log_write_lock held.
void seal_failed_extents(store::LogWriter& w, const store::InFlightTable* in_flight, uint64_t bound);

// The refusal of a failed seal of an extent that starts below `bound`.
std::optional<std::string> failed_seal_check(store::LogWriter& w, uint64_t bound);

// The refusal of the caller's own failed extents (`ranges` ascending): found
// once the extent is sealed or its seal failed; marks it reported.
std::optional<std::string> failed_extent_check(store::LogWriter& w, std::span<const ExtentRange> ranges);

// The refusal text of an extent that failed with `code`.
std::string append_write_failure_text(uint64_t start, uint64_t end, uint32_t code);

// The engine's reap callbacks: durable_commit and extent_seal_pad (unreported).
store::ReapSink engine_reap_sink(store::LogWriter& w);

// append_wait_durable: waits until durable_end >= target and answers the
// refusal of the caller's extents, if any.
std::optional<std::string> append_wait_durable(store::LogWriter& w, std::span<const ExtentRange> ranges, uint64_t target);

// Durability waits that gave up trying log_write_lock and queued on it.
uint64_t durable_wait_lock_queued();

// A wait past its yields sleeps, but waking a sleeping thread costs tens of
// microseconds here, far more than a yield does: around the time the waits
// have been taking (`estimate_ns`; 0: unknown) it yields instead, from a
// little before it to a bounded time after it, so that the wait sees its
// completion at once while a long wait still sleeps.
bool durable_wait_yields_at(uint64_t elapsed_ns, uint64_t estimate_ns);
// The running mean after a wait that lasted `observed_ns`.
uint64_t durable_wait_estimate(uint64_t estimate_ns, uint64_t observed_ns);

// shard_flush_body: waits until the writes in flight are durable and
// durable_end has reached the append cursor read at the call (when nothing is
// in flight any more); answers a failed seal below it or a ring error.
std::optional<std::string> shard_flush_body(store::LogWriter& w);

// ---- the extent write of an append --------------------------------------------

// Delays a lock-free append of [start, end) until the runway covers it
// (runway_gate); runs once the cursor moved past end.
using RunwayGateFn = std::function<void(uint64_t start, uint64_t end)>;

// A slot of the write ring popped by one writer, before any extent is
// reserved for what it copies into it: the copy is only worth reserving
// for once the batch turned out writable. A ring is never released or
// rebuilt while a slot is popped.
struct RingSlot {
  uint64_t slot;
  uint8_t* buf;  // kWringSlotBytes
};
// A free slot (waiting for one as a piece's write does); none when no ring
// can be had or the ring failed (the usual write path then answers for it).
std::optional<RingSlot> write_slot_claim(store::LogWriter& w);
// A claimed slot that is not to be written.
void write_slot_give_back(store::LogWriter& w, const RingSlot& slot);

// log_append_write, lock-free mode: reserves rounded_length at the cursor and
// writes the batch's pieces through the write ring (or synchronously when no
// ring can be had). Answers the start; a failure found at once answers its
// refusal. Does not wait for durability: the caller runs
// append_wait_durable over [start, start + rounded_length).
// With `filled`, a slot claimed before the reservation already holds the
// extent's first piece, which is then written from it.
base::Result<uint64_t> log_append_write_lock_free(store::LogWriter& w, const store::AppendBatch& batch,
                                                  const RunwayGateFn* gate = nullptr,
                                                  const RingSlot* filled = nullptr);

// log_append_write, serialised mode: under append_mutex, one positional write
// at the cursor; durable when it answers. A failure answers the operating-
// system error with the cursor unmoved and the extent zeroed.
base::Result<uint64_t> log_append_write_serialised(store::LogWriter& w, const store::AppendBatch& batch);

// A serialised engine's extent [start, end) reserved past the cursor and
// given up (a crossing aborted or dropped): sealed with pad containers and
// passed by durable_end; when the pads cannot be written, the cursor goes
// back to start and the next append zeroes the extent first (refusing with
// the "NOT acked" text while it cannot). True when sealed.
// REQUIRES: append_mutex held, and the cursor at end.
bool serial_extent_seal(store::LogWriter& w, uint64_t start, uint64_t end);

}  // namespace orvane_engine::write
