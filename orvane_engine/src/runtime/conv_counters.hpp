// The engine's process-wide counters: 37 named blocks laid end to end into
// the 253-value conveyor wire, the per-thread attempt ledger that holds back
// the bumps of an attempt until it commits, the write-window counters and the
// per-disk read byte totals.
//
// A counter is an independent atomic u64, zero at load and never reset (the
// write-window counters excepted: write_window_take zeroes them). It is
// named by its block and its slot name within the block, e.g.
// `runtime::snapshot[Snapshot::kBeltLookupHits]`.
//
// Thread-safety: any thread may bump any counter at any time; no ordering
// between counters is promised and a wire snapshot is not a consistent cut.
// The attempt ledger is strictly thread-local: an open attempt holds back only
// the bumps made on its own thread.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace orvane_engine::runtime {

using Counter = std::atomic<uint64_t>;

// Length of the conveyor wire.
inline constexpr uint64_t WIRE_LEN = 253;

[[noreturn]] void counter_index_panic(size_t index, size_t width);

// One block of counters that live here (blocks whose values are all derived
// from another part or all zero have no storage). A counter is reached by
// its block's slot name, never by a bare position: `runtime::snapshot[
// runtime::Snapshot::kDevicePageReads]`.
template <class Slot, size_t Width>
  requires std::is_enum_v<Slot>
class CounterBlock {
 public:
  static constexpr size_t kWidth = Width;

  Counter& operator[](Slot s) { return slot_at(static_cast<size_t>(s)); }
  uint64_t load(Slot s) const noexcept { return slots_[static_cast<size_t>(s)].load(std::memory_order_relaxed); }

  // By wire position within the block: for the wire registry and the tests
  // of its layout only.
  Counter& slot_at(size_t i) {
    if (i >= Width) counter_index_panic(i, Width);
    return slots_[i];
  }
  // Every value, in position order.
  std::vector<uint64_t> values() const {
    std::vector<uint64_t> v(Width);
    for (size_t i = 0; i < Width; ++i) v[i] = slots_[i].load(std::memory_order_relaxed);
    return v;
  }

 private:
  std::array<Counter, Width> slots_{};
};


// The slot names of each block, in the order of the wire. A block names the
// slots that the engine keeps today; the others are named by the parts that
// come to keep them.

enum class Snapshot : size_t {
  kDevicePageReads = 0,       // read submissions of every page reader
  kPageReadCompletions = 1,   // their completions
  kZero2 = 2,                 // reads 0
  kZero3 = 3,                 // reads 0
  kDirectOpens = 4,          // files opened with O_DIRECT (conveyor, ID-run plane)
  kDirectRefused = 5,        // opens whose O_DIRECT open was refused
  kCompactionPasses = 6,      // relocation passes, and pack builds that saved pages
  kAccessDrained = 7,         // ids the access drains handed out
  kRecordsRewritten = 8,      // containers relocated, and records those packs wrote
  kLastPagesBefore = 9,       // pages before the last such pass or pack (edge pages of the log)
  kLastPagesAfter = 10,       // ... and after it (the pack's pages)
  kLastCompactionMs = 13,     // wall-clock ms since 1970 of the last pack that saved pages
  kPrefetchPageReads = 11,    // read-ahead pages submitted, and pages handed to the tier prefetch
  kZero12 = 12,               // reads 0
  kRunPagesFromBelt = 14,     // pages of run blocks and log walk chunks served whole from the belt
  kRunPagesToDevice = 15,     // pages of run blocks and log walk chunks that needed the device
  kBeltPagesAdmitted = 16,
  kBeltPagesRemoved = 17,
  kBeltResidentBytes = 18,    // gauge: bytes held on the belt
  kBeltLookupHits = 19,
  kBeltPagesEvicted = 20,
  kPrefetchRingFailures = 21, // tier prefetches that could not lease a ring
};
enum class SatExtra : size_t {
  kTieredSpanBytes = 0,  // bytes of every tiered span asked for
  kResctrlJoins = 1,
  kResctrlJoinFailures = 2,
  kPins = 3,
  kPinFailures = 4,
  kHugepageBytes = 5,          // page buffer bytes placed on huge pages
  kHugepageFallbackBytes = 6,  // ... refused huge pages by the kernel, from the heap
  kHugepageOffBytes = 7,       // ... of 2 MiB or more kept off huge pages by KORVEL_NO_HUGEPAGE
};
enum class WriteExtra : size_t {
  kPeakWritesInFlight = 0,  // maximum: log writes in flight seen by one queueing
  kDurableWaitNs = 1,       // plain: ns appenders waited for durable_end
  kDurableWaitLoops = 2,    // plain: iterations of those waits
  kRingWriteNs = 3,         // plain: ns of lock-free extent writes through the write ring
  kSyncWriteNs = 4,         // plain: ns of lock-free extent writes without a ring
  kSerialWriteNs = 5,       // plain: ns of serialised extent writes
};
enum class JanitorExtra : size_t {
  kPagesSaved = 0,  // pages relocation passes and packs saved
};
enum class OpExtra : size_t {
  kTieredBeltNs = 16,   // ns of tiered spans' belt passes
  kTieredReadNs = 17,   // ns of their read passes
  kTieredVisitNs = 18,  // ns of visits of pieces read from the device
  kTieredSpans = 19,    // tiered span calls
  kFetchRouteNs = 0,   // the fetch door: routing and hand-off to the arms
  kFetchWaitNs = 1,    // the fetch door: waiting for the arms' replies
  kFetchWaveNs = 2,    // fetch waves: an arm's wave, or the door's planner pass
  kPlanFillNs = 3,     // fetch plans built
  kPlanReadNs = 4,     // the pages of fetch plans read
  kPlanPassNs = 5,     // fetch plans gathered, stale pages re-read
  kFetchWaves = 6,     // fetch waves run (arm waves and planner passes)
  kFetchBatchIds = 7,  // ids asked of the fetch door
  kWalkSetupNs = 8,       // walk steps: merging the incoming cut up to the expansion
  kWalkExpandNs = 9,      // walk steps: the expansion and the routing of what it reached
  kWalkPrefetchNs = 10,   // walk steps: the next level's read-ahead
  kWalkStepNs = 11,       // walk steps, whole
  kWalkSteps = 12,        // walk steps run
  kWalkRanksExpanded = 13,  // frontier ranks the steps expanded
};
enum class PageExtra : size_t {
  kBeltBatchHits = 0,    // pages read_pages_batch answered from the belt
  kBeltPagesCopied = 1,  // pages log_pages_read copied out of belt records
};
enum class PredictExtra : size_t {
  kProposedPrefetchPages = 0,  // caller-proposed pages added to a read
};
enum class SpillExtra : size_t {};
enum class JanitorLocateExtra : size_t {};
enum class IntegrityExtra : size_t {
  kPageReadErrors = 0,  // completions with a negative result
  kShortPageReads = 1,  // completions of other than a whole page
  kStaleContainers = 2, // fetched containers that held another id than the one asked
  kReturnInflight = 3,  // requests still in flight when a ring was returned
};
enum class OpenExtra : size_t {
  kOpensCompleted = 0,
  kOpenNs = 1,            // whole opens
  kImageHeaderNs = 2,     // from the start of an image open to its header read
  kTailReplayNs = 3,
  kBytesReplayed = 4,
  kRespillNs = 5,
  kImageAttachNs = 6,     // image attach, refresh and superblock write
  kFatViewNs = 7,
  kRebuildNs = 8,         // the rebuild of an image-less store
};
enum class PredictStateExtra : size_t {
  kRecordsWithTargets = 0,  // fetched records whose edges gave read-ahead ids
  kRecordsWithout = 1,      // no record header there, or no usable edge
  kRecordsUnread = 2,       // served from the image, or a header on its page's last slot
  kForeignTargets = 3,      // read-ahead ids that belong to another shard of the store
};
enum class LiveFoldExtra : size_t {  // the arith image refresh
  kRefreshes = 0,          // refreshes that extended successfully
  kRefreshRebuilt = 1,     // of those, rebuilt whole
  kRefreshInPlace = 2,     // of those, extended in place
  kSlotsRewritten = 3,
  kLogBytesFolded = 4,
  kExtendNanos = 5,
  kAdoptNanos = 6,
  kPruneNanos = 7,
  kWaitingRefreshes = 8,
  kWaitNanos = 9,
  kOnAppendThread = 10,
  kOnOtherThread = 11,
  kOnJanitorThread = 12,
};
enum class PoolExtra : size_t {  // derived from the worker pool, in this order
  kInlineRuns = 0,
  kPooledRuns = 1,
  kInFlight = 2,
  kInFlightPeak = 3,
  kPooledTasks = 4,
};
enum class WalkExtra : size_t {
  kPagesSpilled = 0,     // frontier pages written to walk run files
  kPagesReadBack = 1,    // frontier pages read back from them
  kDeclaredTotal = 2,    // set: the declared total of the last admitted walk
  kPoolFigure = 3,       // set: the walk pool figure at that admission
  kHeldHighWater = 4,    // maximum: frontier bytes held in memory
  kRefusals = 5,         // walk budget refusals of every kind
  kTrims = 6,            // malloc_trim calls after a level that released memory
  kTrimNs = 7,           // ns spent in them
  kHeldBytes = 8,        // gauge: frontier bytes held in memory now
};
enum class WringLifeExtra : size_t {
  kBuilds = 0,          // write rings built (first build or rebuild)
  kBuildNs = 1,         // plain: ns those builds took
  kKept = 2,            // ensures that kept the present ring
  kIdleReleases = 3,    // idle rings released
  kReleaseRefused = 4,  // idle releases refused (busy lock, writes in flight, active appenders)
  kBuildFailures = 5,   // builds the kernel or the buffer refused
  kAlive = 6,           // gauge: write rings alive now
};
enum class WringIdleExtra : size_t {
  kLastBuildNs = 0,  // set: process clock of the last write ring build
};
enum class CountOverlayExtra : size_t {
  kOverlayScans = 0,       // live scans that reached their overlays
  kTailMatched = 1,        // containers the log-tail passes matched
  kLogOverlayEntries = 2,  // live entries the log-page overlays handled
  kLiveMapApplies = 3,     // catch-up passes that applied entries to the LiveIdMap
  kLiveMapClones = 4,      // of those, passes that copied a map a reader still held
  kLiveMapCloneBytes = 5,  // bytes those copies took (64 per entry)
};
enum class ScratchExtra : size_t {
  kStaleRemoved = 0,  // stale scratch files the open removed
};
enum class PrefetchLaneExtra : size_t {
  kShortfall = 0,            // read-ahead pages left unread for lack of allowance
  kExtentPagesAdmitted = 1,  // overflow-extent pages the walk read-ahead admitted
  kBeltStripeFigureSum = 2,  // derived: the belt stripes' unreferenced read-ahead, summed
  kBeltLaneUsed = 3,         // derived: read-ahead of source 0 used
  kBeltLaneWasted = 4,       // derived: read-ahead of source 0 wasted
};
enum class ColCensusExtra : size_t {
  kRecordsWritten = 0,   // census records appended to column stores
  kSentinelColumns = 1,  // censused columns a record holds the sentinel in
};
enum class VecRunExtra : size_t {
  kRunHeadersStamped = 0,  // vector RUN headers stamped with their line 0 offset by the append
  kHeadersApart = 1,       // fresh RUN headers a scan met away from their lines
  kHeadersDeferred = 2,    // RUN headers a scan task resolved through their locator
  kRunsBroken = 3,         // runs refused as not bound to their header
  kValidationRefusals = 4, // batches refused by the append's kind validation or the tombstones' vector guard
  kZero5 = 5,              // reads 0
};
enum class ImageHealExtra : size_t {
  kPartitionHealed = 0,       // images served as the shard their slots prove or the caller names
  kSlotsFromLog = 1,          // image slots that failed their read check, answered from the log
  kPlacementHeals = 2,        // placement-aware heals of an open that built and adopted both images
  kPlacementHealsFailed = 3,  // placement-aware heals whose build failed (the open served from the live map)
};
enum class ObjectExtra : size_t {
  kObjectsWritten = 0,  // objects written by puts
  kObjectsShared = 1,   // of them, placed in shared pages
  kPagesWritten = 2,    // pages written by puts and block writes
  kHeadsRead = 3,       // object heads read
  kPagesRead = 4,       // pages read by object reads (head runs, block pages, CELL pages)
  kReadsBroken = 5,     // object reads failed as a broken run
  kRelocPairs = 6,      // relocation pairs recorded for replaced or deleted runs
};
enum class GraphPrefetchExtra : size_t {  // derived from the belt
  kBeltGraphUsed = 0,    // read-ahead of source 1 used
  kBeltGraphWasted = 1,  // read-ahead of source 1 wasted
};
enum class IdleFoldExtra : size_t {};  // all zero
enum class AiaExtra : size_t {
  kIdsClaimed = 0,           // distinct ids claimed by prepares
  kConflicts = 1,            // row_insert_conflict / row_write_conflict refusals
  kRowExists = 2,            // row_exists refusals
  kClaimBusy = 3,            // row_claim_busy refusals
  kClaimsLost = 4,           // guarded appends that found a claim lost
  kTakenOver = 5,            // claims taken over after their lease ran out
  kParentMissing = 6,        // parent_missing refusals
  kCouldNotJudge = 7,        // row_could_not_judge refusals
  kReinsertAfterDelete = 8,  // row_reinsert_after_delete refusals
  kGenerationsWritten = 9,   // id tombstones built and generations stamped
  kGenerationExhausted = 10, // calls refused because a generation would pass u32::MAX
};
enum class WalkSchedExtra : size_t {
  kSliceYields = 0,       // node-local walks that yielded their time slice
  kMovedBig = 1,          // moved to a dirty CPU scheduler (big, or the dirty mode)
  kMovedCold = 2,         // moved to a dirty I/O scheduler (cold pages)
  kFinishedNormal = 3,    // finished without leaving the normal scheduler
  kPrefetchSkipped = 4,   // level steps that skipped the read-ahead under the scheduler flag
  kSliceWallMaxNs = 5,    // maximum: wall ns of one normal-scheduler slice
  kSliceCpuMaxNs = 6,     // maximum: thread CPU ns of one
  kSlicesOver2ms = 7,     // slices that used more than 2 ms of CPU
};
enum class LegacyImageExtra : size_t {
  kLegacyPartitionOpens = 0,  // partitioned opens served on a legacy 1-of-1 image
  kPartitionedInstalled = 1,  // janitor-built partitioned images installed at open
};
enum class ResidentGetExtra : size_t {
  kAnsweredResident = 0,  // gets answered by the first attempt on the calling scheduler
  kAbandoned = 1,         // first attempts given up on would_read_device
  kSentDirty = 2,         // gets sent to the dirty continuation for the mode, the id count or the size
};
enum class G5LendExtra : size_t {
  kLendBeltBytes = 1,     // bytes of run blocks served from the belt into lent memory
  kRunPagesAdmitted = 3,  // run memory pages the belt took in
  kLentBytesHeld = 8,     // gauge: bytes of lent run memory held now
  kLendBeltPages = 9,     // pages found on the belt for lent memory
};
enum class CascadeRateExtra : size_t {};  // derived: the belt's rate record, in its field order
enum class CascadeMotorExtra : size_t {
  kMotorReadsSubmitted = 0,  // reads the belt motors submitted
  kMotorCompletions = 1,     // their completions
  kMotorWakeReads = 2,       // wake-descriptor reads the motors reaped
  kBacklogEntries = 3,       // gauge: ids waiting in the shards' read-ahead backlogs
  kRecordsGathered = 5,      // records whose edges gave read-ahead ids
  kNoIdRecords = 6,          // items that gave no id: not a record, or crossing their page
  kChainedDepth1 = 7,        // ids chained at hop depth 1, 2, 3 and 4 or more:
  kChainedDepth2 = 8,        //   four adjacent buckets
  kChainedDepth3 = 9,
  kChainedDepth4Plus = 10,
  kUnknownIds = 11,          // chained ids without a location in their shard
  kOtherShardIds = 12,       // chained ids that belong to another shard
  kGatedPages = 13,          // pages of batches the hit-rate gate dropped
  kArmsMade = 14,            // run read-ahead arms queued
  kIoSlots = 15,             // IO slots of all motors
  kArmsRefused = 16,         // arms refused or skipped as resident
};
enum class BeltBoundExtra : size_t {
  kReleasedRunBytes = 0,     // gauge: bytes of run memory slabs the belt let go
  kLentLimitEvictions = 1,
};
enum class EdgeIndexExtra : size_t {
  kDuplicatesDropped = 0,   // duplicate edge copies the fat and pack builds dropped
  kPlaneFlushes = 1,        // ID-run plane build flushes
  kPlaneEntriesFlushed = 2, // entries those flushes wrote
  kPlaneLargestMap = 3,     // the largest id map a build sink held (maximum)
};
enum class RunwayExtra : size_t {};
enum class EdgeBackfillExtra : size_t {};

inline CounterBlock<Snapshot, 22> snapshot;
inline CounterBlock<SatExtra, 8> sat_extra;
inline CounterBlock<WriteExtra, 8> write_extra;
inline CounterBlock<JanitorExtra, 1> janitor_extra;
inline CounterBlock<OpExtra, 20> op_extra;
inline CounterBlock<PageExtra, 2> page_extra;
inline CounterBlock<PredictExtra, 1> predict_extra;
inline CounterBlock<SpillExtra, 4> spill_extra;
inline CounterBlock<JanitorLocateExtra, 1> janitor_locate_extra;
inline CounterBlock<IntegrityExtra, 4> integrity_extra;
inline CounterBlock<OpenExtra, 9> open_extra;
inline CounterBlock<PredictStateExtra, 4> predict_state_extra;
inline CounterBlock<LiveFoldExtra, 13> live_fold_extra;
// pool_extra (5): derived from the worker pool.
inline CounterBlock<WalkExtra, 9> walk_extra;
inline CounterBlock<WringLifeExtra, 7> wring_life_extra;
inline CounterBlock<WringIdleExtra, 3> wring_idle_extra;
inline CounterBlock<CountOverlayExtra, 6> count_overlay_extra;
inline CounterBlock<ScratchExtra, 1> scratch_extra;
inline CounterBlock<PrefetchLaneExtra, 5> prefetch_lane_extra;  // 2-4 derived from the belt
inline CounterBlock<ColCensusExtra, 2> col_census_extra;
inline CounterBlock<VecRunExtra, 6> vec_run_extra;  // 5 reads 0
inline CounterBlock<ImageHealExtra, 4> image_heal_extra;
inline CounterBlock<ObjectExtra, 7> object_extra;
// graph_prefetch_extra (2): derived from the belt.
// idle_fold_extra (3): all zero.
inline CounterBlock<AiaExtra, 11> aia_extra;
inline CounterBlock<WalkSchedExtra, 8> walk_sched_extra;
inline CounterBlock<LegacyImageExtra, 7> legacy_image_extra;
inline CounterBlock<ResidentGetExtra, 3> resident_get_extra;
inline CounterBlock<G5LendExtra, 10> g5_lend_extra;
// cascade_rate_extra (20): derived from the belt's rate record.
inline CounterBlock<CascadeMotorExtra, 17> cascade_motor_extra;
inline CounterBlock<BeltBoundExtra, 2> belt_bound_extra;
inline CounterBlock<EdgeIndexExtra, 4> edge_index_extra;
inline CounterBlock<RunwayExtra, 11> runway_extra;
inline CounterBlock<EdgeBackfillExtra, 3> edge_backfill_extra;

// ---------------------------------------------------------------------------
// Updates. Each counter has one fixed kind of update; the bumping part picks
// the matching call.

// Attempt-aware add: delta 0 does nothing; while this thread has an attempt
// open the pair is held in its ledger, otherwise one atomic add.
namespace detail {
// Set while this thread has an attempt open: the only thing a bump outside an
// attempt looks at besides its counter.
inline thread_local bool t_attempt_open = false;
void counter_ledger_hold(Counter& c, uint64_t delta);
}  // namespace detail

inline void counter_bump(Counter& c, uint64_t delta) {
  if (delta == 0) return;
  if (detail::t_attempt_open) {
    detail::counter_ledger_hold(c, delta);
  } else {
    c.fetch_add(delta, std::memory_order_relaxed);
  }
}
// The ledger's own names for the same add.
inline void counter_ledger_add(Counter& c, uint64_t delta) { counter_bump(c, delta); }
inline void counter_ledger_add_one(Counter& c) { counter_bump(c, 1); }

// Plain atomic add, never held back.
inline void counter_add(Counter& c, uint64_t delta) { c.fetch_add(delta, std::memory_order_relaxed); }

// Gauge: up by `delta`, down by `delta` but never below 0.
inline void gauge_add(Counter& c, uint64_t delta) { c.fetch_add(delta, std::memory_order_relaxed); }
void gauge_sub(Counter& c, uint64_t delta);

// Set: the latest value wins.
inline void counter_set(Counter& c, uint64_t value) { c.store(value, std::memory_order_relaxed); }

// Maximum: the largest value ever offered.
void counter_max(Counter& c, uint64_t value);

// ---------------------------------------------------------------------------
// The attempt ledger (one per thread)

// Opens an attempt on this thread; panics with "attempt ledger: an attempt is
// already open on this thread (attempts never nest)" when one is open.
void attempt_ledger_open();
// Closes the attempt and adds every held bump to its counter, in bump order.
void attempt_ledger_commit();
// Closes the attempt and drops the held bumps: the attempt leaves no trace.
void attempt_ledger_close();
// Whether this thread has an attempt open.
inline bool attempt_ledger_is_open() noexcept { return detail::t_attempt_open; }

// ---------------------------------------------------------------------------
// The wire registry

// One block of the wire.
struct CounterSection {
  std::string_view name;
  std::vector<uint64_t> (*take_values)();  // the block's values in index order
  uint64_t first;                          // wire slot of index 0
  uint64_t width;                          // values the block contributes
};

// The 37 blocks in wire order.
std::span<const CounterSection> counter_registry();

// Every fault of `registry` (width 0, shared first slot, shared name, gap or
// overlap, a sum other than WIRE_LEN), in the order they are found.
std::vector<std::string> registry_faults(std::span<const CounterSection> registry);

// Checks `registry` and assembles its wire: panics with "conveyor wire
// registry fault: ..." on any registry fault or when a block answers the
// wrong number of values. `shard_conveyor_report/0` answers
// conveyor_wire(counter_registry()).
std::vector<uint64_t> conveyor_wire(std::span<const CounterSection> registry);
inline std::vector<uint64_t> conveyor_wire() { return conveyor_wire(counter_registry()); }

// Derived values, read from the records of the parts that own them. The
// library that holds those parts registers the sources explicitly at its load
// (dravik's load callback); until a source is registered its slots read 0.
struct PoolCounterSource {
  // inline_runs, pooled_runs, in_flight, in_flight_peak, pooled_tasks; zeros
  // while the pool's statistics record does not exist yet.
  std::array<uint64_t, 5> (*stats)();
};
struct BeltCounterSource {
  bool (*built)();                      // the belt has been built
  uint64_t (*stripe_figure_sum)();      // prefetch_lane_extra 2 (each stripe under its read lock)
  std::array<uint64_t, 2> (*lane_figures)();   // prefetch_lane_extra 3, 4
  std::array<uint64_t, 2> (*graph_figures)();  // graph_prefetch_extra 0, 1
  std::array<uint64_t, 20> (*rate_figures)();  // cascade_rate_extra; builds the belt first
};
// The source object must live for the rest of the process; null uninstalls.
void set_pool_counter_source(const PoolCounterSource* source);
void set_belt_counter_source(const BeltCounterSource* source);

// ---------------------------------------------------------------------------
// Write-window counters and per-disk read bytes (outside the wire)

inline constexpr size_t kWriteWindowCounters = 12;
inline std::array<Counter, kWriteWindowCounters> write_window_counters{};

// A write-ring request queued with k requests in flight (itself counted):
// the peak becomes max(peak, k) and bucket 1 + bucket(k) gains one.
void write_window_note_queued(uint64_t k);
// One call of an append NIF that took `ns`.
void write_window_note_append(uint64_t ns);
// One multi-shard append that took `ns` from slicing to its last slice.
void write_window_note_multi_append(uint64_t ns);
// The twelve counters in position order, each exchanged with 0 as it is read.
std::array<uint64_t, kWriteWindowCounters> write_window_take();

inline constexpr size_t kDiskSlots = 16;
inline std::array<Counter, kDiskSlots> disk_read_bytes{};

// A completed read of `bytes` from the files of the shard whose belt file key
// is `file_key`.
inline void disk_read_add(uint64_t file_key, uint64_t bytes) {
  disk_read_bytes[file_key % kDiskSlots].fetch_add(bytes, std::memory_order_relaxed);
}
// The sixteen totals, slot 0 first (read, not reset).
std::array<uint64_t, kDiskSlots> disk_read_bytes_snapshot();

}  // namespace orvane_engine::runtime
