// Belt motors: one thread per block device that reads pages of shard files
// onto the belt ahead of the readers that will want them.
//
// Producers hand a motor read requests and return at once: run read-ahead
// (belt_readahead_arm), fetch read-ahead (motor_readahead_batch) and plain
// page requests. Every page handed to a motor is pending in one process-wide
// set until the motor has read it or given it up; a reader that misses a
// pending page waits for the motor, at most 2 seconds (belt_handoff_wait),
// instead of reading it a second time. A motor reads through its own
// io_uring ring into its own slab, as many reads in flight as the device's
// request queue holds, and puts what it read on the belt.
//
// Fetch read-ahead is chained: the records of the requested ids in a page
// that arrives (or that was resident already) are read for the ids their
// edges name, and those ids' pages are read ahead one hop deeper. A chain
// ends at motor::kChainDepthLimit hops, and all the hops one producer call
// makes over resident pages share that call's allowance, so a graph whose
// pages are all resident cannot make a producer loop.
//
// Motors start on first need. When the last shard file that used them is
// released (belt_motors_release_file, at the engine's drop) every motor is
// stopped and its thread joined; the next need starts them again.
//
// Thread-safety: every function may be called from any thread at any time.
// Lock order: the pending mutex before a motor's mutex; the registry mutex is
// never held with either. A motor thread never holds its own mutex while it
// takes the pending mutex or a belt stripe lock. A poisoned mutex (a holder
// failed while holding it) makes every later taker panic.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane_engine/src/belt/belt.hpp"
#include "orvane_engine/src/motor/device_depth.hpp"
#include "orvane_engine/src/io/page_read.hpp"
#include "orvane_engine/src/io/ring.hpp"

namespace orvane_engine::motor {

using belt::PageRef;
using io::IoResult;

// ---- Counters ------------------------------------------------------------------

// The motors' own counters, in the order belt_motor_witness/0 lists them.
enum class MotorCount : size_t {
  kQueued = 0,            // pages queued to motors (all time)
  kFoundResident = 1,     // pages found resident when queueing
  kFoundPending = 2,      // pages found already pending when queueing
  kDropped = 3,           // pages not queued, or drained from a closed motor
  kAdmitted = 4,          // pages the motors put on the belt
  kSkippedResident = 5,   // pages a motor skipped: resident by the time it took them
  kFailed = 6,            // pages whose read failed or came back short
  kHandoffHits = 7,       // hand-off waits that found the page
  kHandoffTimeouts = 8,   // hand-off waits that gave up
  kInFlight = 9,          // pages in flight now
  kInFlightPeak = 10,
  kOutstanding = 11,      // pages queued or in flight now
  kMotors = 12,           // read from the registry, not stored
  kClosed = 13,           // motors closed because their ring could not be set up
};
inline constexpr size_t kWitnessCounts = 14;

uint64_t motor_count(MotorCount c) noexcept;
// Ids chained further that a chain's depth limit cut off.
uint64_t chain_depth_cut_ids() noexcept;

struct MotorFigures {
  uint64_t device = 0;
  uint64_t depth = 0;
  uint64_t in_flight = 0;
};
struct MotorWitness {
  std::array<uint64_t, kWitnessCounts> counts{};
  std::vector<MotorFigures> motors;  // registry order
};
// The fourteen counters (read without locks) and every motor's figures.
MotorWitness belt_motor_witness();

// ---- Motors ----------------------------------------------------------------------

class BeltMotor;
using MotorPtr = std::shared_ptr<BeltMotor>;

// What the motors take from the process; a test replaces fields before the
// first motor starts (and restores them after stopping every motor).
struct MotorEnv {
  std::string sysfs_root;  // "" the real tree
  // The ring a motor sets up; null is uring_setup(entries, 0, 0).
  IoResult<io::RawRing> (*ring_setup)(uint32_t entries) = nullptr;
  // The belt the motors read onto; null is the process-wide belt.
  belt::Belt* belt = nullptr;
};
MotorEnv& motor_env();
belt::Belt& motor_belt();

uint64_t motor_device(const BeltMotor& m) noexcept;
uint64_t motor_depth(const BeltMotor& m) noexcept;
bool motor_closed(const BeltMotor& m) noexcept;

// The motor of the device holding `fd`, made and started on first use, or
// the error of finding the device, making its wake descriptor or spawning
// its thread.
IoResult<MotorPtr> belt_motor_for_device(int fd);
// The same for a shard file of belt file key `file_key`, which is counted
// as a user of the motors until belt_motors_release_file.
IoResult<MotorPtr> belt_motor_for_file(int fd, uint64_t file_key);

// A close-on-exec duplicate of a file's descriptor for the motors' reads;
// closed when the last request holding it goes.
struct MotorFile {
  explicit MotorFile(int fd) : fd(fd) {}
  ~MotorFile();
  MotorFile(const MotorFile&) = delete;
  MotorFile& operator=(const MotorFile&) = delete;
  const int fd;
};
using MotorFilePtr = std::shared_ptr<const MotorFile>;
IoResult<MotorFilePtr> motor_file_dup(int fd);

// The motor of a shard file's device and the motors' duplicate of its
// descriptor, made on the file's first need and kept until
// belt_motors_release_file, so a read-ahead per fetch costs no fstat and no
// descriptor of its own.
struct ShardMotor {
  MotorPtr motor;
  MotorFilePtr file;
};
IoResult<ShardMotor> shard_motor(int fd, uint64_t file_key);

// ---- Fetch read-ahead ------------------------------------------------------------

// One id to read ahead: its page, the id and its record's offset in the page.
struct ReadaheadItem {
  uint64_t page = 0;
  uint64_t id = 0;
  uint32_t offset = 0;
  friend auto operator<=>(const ReadaheadItem&, const ReadaheadItem&) = default;
};

// Where the ids a chain names lie in one shard, as the producer saw it. A
// motor may read it after its shard was dropped: `locate` owns what it reads
// (a counted handle on an id table), never a borrowed engine.
struct Locator {
  // The packed location of an id (page offset in the high bits, offset in
  // the page in the low 12, kSkipBit for ids to skip), or nullopt.
  std::function<std::optional<uint64_t>(uint64_t id)> locate;
  uint64_t n_shards = 1;
  uint64_t shard_index = 0;
  uint64_t durable_end = 0;
  // Containers lie at multiples of 64, so the lowest bit is free to mark.
  static constexpr uint64_t kSkipBit = 1;
};
using LocatorPtr = std::shared_ptr<const Locator>;

// Ids a chain could not map itself, for its producer to read later.
struct FollowOnRecord {
  uint64_t id = 0;
  uint32_t depth = 0;
  uint8_t cls = 0;
  uint8_t mode = 0;
};
// The ids waiting in every queue are counted process-wide (the backlog
// gauge of cascade_motor_extra); a dropped queue discards its records.
class FollowOnQueue {
 public:
  FollowOnQueue() = default;
  ~FollowOnQueue();
  FollowOnQueue(const FollowOnQueue&) = delete;
  FollowOnQueue& operator=(const FollowOnQueue&) = delete;

  // Appends as many of `records` as keep the queue at most `cap` long;
  // answers how many it took.
  size_t append(const std::vector<FollowOnRecord>& records, size_t cap);
  std::vector<FollowOnRecord> take_all();
  // The oldest `n` records (fewer when the queue is shorter); the rest stay.
  std::vector<FollowOnRecord> take(size_t n);
  size_t size();

 private:
  std::mutex mu_;
  std::vector<FollowOnRecord> records_;
};
using FollowOnPtr = std::shared_ptr<FollowOnQueue>;

// Modes of a fetch read-ahead batch.
enum ReadaheadMode : uint8_t { kModeNormal = 0, kModeUngated = 1, kModeLow = 2 };

struct BatchStats {
  uint64_t queued = 0;
  uint64_t resident = 0;
  uint64_t pending = 0;
  uint64_t dropped = 0;
};

// Whether a page may be read ahead (the producer's rule).
using PageFilter = std::function<bool(uint64_t page)>;

// Queues the pages of `items` (of file `file_key`, belt kind `kind`) to
// `motor` as fetch read-ahead of class `cls` (0..4) at hop `depth` in `mode`,
// within the belt's read-ahead credit scaled by the class's hit rate and the
// cap on pages queued to all motors. Pages resident already are read for the
// next hop at once. Adds its statistics to the counters and answers them.
BatchStats motor_readahead_batch(BeltMotor& motor, const MotorFilePtr& file, uint64_t file_key, uint8_t kind,
                                 std::vector<ReadaheadItem> items, const FollowOnPtr& chain, uint8_t cls,
                                 uint32_t depth, uint8_t mode, const LocatorPtr& locator, const PageFilter& filter);

// The fetch read-ahead of one shard's log: `items` go to the motor of the
// log's device (on a duplicate of its descriptor), never past the durable
// end the locator (or, without one, the shard) holds now. Without a motor
// or a duplicate every item counts as dropped.
BatchStats shard_readahead(const io::ShardPages& shard, std::vector<ReadaheadItem> items, uint8_t cls,
                           uint32_t depth, uint8_t mode, const LocatorPtr& locator, const FollowOnPtr& chain);

// ---- Run read-ahead -------------------------------------------------------------

enum ArmAnswer : uint8_t { kArmQueued = 0, kArmResident = 1, kArmRefused = 2 };

// Reads `count` log pages of the shard from `first` ahead, as one run memory
// admitted whole when every piece arrived: queued, skipped (its middle page
// is resident) or refused (disarmed belt, past the durable end, a page
// pending already, too much queued, no motor).
ArmAnswer belt_readahead_arm(const io::ShardPages& shard, uint64_t first, uint64_t count, uint8_t cls, uint8_t mode);

// ---- Plain page requests -------------------------------------------------------

// Queues `count` pages of file `file_key` from `first` to be read onto the
// belt with origin 0 (`other` false) or 2. Answers false when refused.
bool motor_request_pages(BeltMotor& motor, const MotorFilePtr& file, uint64_t file_key, uint8_t kind, uint64_t first,
                         uint64_t count, bool other);

// ---- Hand-off --------------------------------------------------------------------

// A reader that misses a page: when a motor is reading it, waits until it
// lands (then answers it from the belt) or 2 seconds passed (absent); a page
// not pending is looked up once. The motors install it as the page readers'
// hand-off wait when their hub is made.
PageRef belt_handoff_wait(uint64_t file_key, uint8_t kind, uint64_t page);
// Whether a page is pending at a motor now.
bool belt_page_pending(uint64_t file_key, uint8_t kind, uint64_t page);

// ---- Lifecycle --------------------------------------------------------------------

// The shard file of `file_key` is gone: its queued requests are dropped and,
// when it was the last file using the motors, every motor is stopped and its
// thread joined.
void belt_motors_release_file(uint64_t file_key);
// Stops every motor (queued requests are dropped, reads in flight finish)
// and joins their threads.
void belt_motors_stop_all();
// Motor threads running now.
uint64_t belt_motor_threads() noexcept;

}  // namespace orvane_engine::motor
