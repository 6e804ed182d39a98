/*
 * Reads file pages into the belt on background threads, one motor per device, each with its
 * io_uring ring. Producers cut their pages into requests of at most 64, mark them pending in the
 * hub, queue them on the motor and wake it. The motor thread submits the reads, admits what
 * arrives, takes the pages off the pending set and, for fetch requests, follows the records in a
 * page to the next hop. Readers of a pending page sleep until it completes or a limit passes.
 * Where both are held, the pending mutex is taken before a motor's queue mutex.
 */
#include "orvane_engine/src/motor/belt_motor.hpp"

#include <linux/io_uring.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <fcntl.h>
#include <set>
#include <span>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "base/src/count_parse.hpp"
#include "base/src/file_read.hpp"
#include "base/src/panic.hpp"
#include "orvane_engine/src/belt/lent_buffer.hpp"
#include "orvane_engine/src/motor/graph_readahead.hpp"

namespace orvane_engine::motor {

namespace {

using belt::BeltKey;
using belt::kPageBytes;
using io::IoError;
using Clock = std::chrono::steady_clock;
using cme = runtime::CascadeMotorExtra;

constexpr uint64_t kMaxRequestPages = 64;
constexpr uint64_t kSlotBytes = kMaxRequestPages * kPageBytes;  // 256 KiB
// Ring completions carry either a slot number below the motor's depth or one of these two marks,
// so the marks sit at the top of the range where no slot number reaches.
constexpr uint64_t kWakeUserData = UINT64_MAX;
constexpr uint64_t kCancelUserData = UINT64_MAX - 1;
// Stands for "no rate measured yet"; real rates are per mille, 0 to 1000.
constexpr uint64_t kUnknownRate = UINT64_MAX;
constexpr auto kHandoffLimit = std::chrono::seconds(2);
constexpr auto kRetryPause = std::chrono::milliseconds(1);

std::array<runtime::Counter, kWitnessCounts> g_counts{};
runtime::Counter g_chain_cut{0};
std::atomic<uint64_t> g_threads{0};

runtime::Counter& count(MotorCount c) { return g_counts[static_cast<size_t>(c)]; }
runtime::Counter& extra(cme slot) { return runtime::cascade_motor_extra[slot]; }

// A mutex that remembers a holder that failed while holding it.
struct PoisonMutex {
  std::mutex mu;
  std::atomic<bool> poisoned{false};
  const char* name;
  explicit PoisonMutex(const char* n) : name(n) {}
};

// Scoped lock on a PoisonMutex. It compares the number of exceptions in flight at construction and
// at destruction, so a scope left by a throw poisons the mutex, while a Held made and ended
// normally inside a destructor during unwinding does not.
class Held {
 public:
  explicit Held(PoisonMutex& m) : m_(m), lock_(m.mu), unwinding_(std::uncaught_exceptions()) {
    if (m_.poisoned.load(std::memory_order_acquire)) {
      lock_.unlock();
      base::panic(std::string(m_.name) + ": the lock is poisoned (a holder failed while holding it)");
    }
  }
  ~Held() {
    // Runs before the member lock_ lets the mutex go, so the next holder already sees the flag.
    // After an explicit unlock() a throw no longer poisons.
    if (lock_.owns_lock() && std::uncaught_exceptions() > unwinding_) m_.poisoned.store(true, std::memory_order_release);
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  // Handed to the condition variable, which has to release and retake this very lock while it
  // waits.
  std::unique_lock<std::mutex>& lock() { return lock_; }
  void unlock() { lock_.unlock(); }

 private:
  PoisonMutex& m_;
  std::unique_lock<std::mutex> lock_;
  int unwinding_;
};

// File key and kind come before the page, so the pending pages of one file and kind lie side by
// side in page order; any_pending() relies on that to test a whole range with one lookup.
struct KeyLess {
  bool operator()(const BeltKey& a, const BeltKey& b) const {
    return std::tie(a.file_key, a.kind, a.page) < std::tie(b.file_key, b.kind, b.page);
  }
};

// What one fetch read-ahead request carries besides its pages.
struct FetchContext {
  std::vector<ReadaheadItem> items;  // sorted by page
  FollowOnPtr chain;
  LocatorPtr locator;
  PageFilter filter;
  uint32_t depth = 0;
  uint8_t mode = 0;
  uint8_t cls = 0;
};

// One run read ahead as a single run memory, in pieces of at most 64 pages.
struct RunArm {
  // Pieces not yet read or dropped. Whoever takes it from 1 to 0 settles the whole run: that
  // thread alone admits the pages and takes them off the pending set.
  std::atomic<uint64_t> pieces{0};
  belt::RunMemory* run = nullptr;
  // Set before the piece count is lowered, so the thread that lowers it last sees a failure of any
  // other piece.
  std::atomic<bool> failed{false};
  uint8_t cls = 0;
  uint8_t mode = 0;
  // The requests of a run share the arm, so its hold on the run memory ends with the last of them,
  // also when the run is refused before it is queued.
  ~RunArm() {
    if (run != nullptr) run->release();
  }
};

enum RequestType : int { kPlainDemand = 0, kPlainOther = 1, kFetch = 2, kRunPiece = 3 };

struct MotorRequest {
  int type = kPlainDemand;
  // Set for kFetch requests only; arm and piece_index below are likewise for kRunPiece only.
  std::shared_ptr<const FetchContext> ctx;
  // Index within the run of this piece's first page, not the number of the piece: 0, 64, 128 and
  // so on.
  uint64_t piece_index = 0;
  std::shared_ptr<RunArm> arm;
  // Keeps the descriptor open for as long as the request is queued or in flight, whatever the
  // producer does with its own.
  MotorFilePtr file;
  uint64_t file_key = 0;
  uint64_t first_page = 0;
  uint64_t pages = 0;
  uint8_t kind = 0;
  uint8_t mode = 0;
};

// Picks the queue by urgency, as take_request() serves lower numbers first: plain requests go to
// 0, fetches and run pieces to 1, or to 2 when their mode is low.
size_t queue_of(const MotorRequest& r) {
  if (r.type == kPlainDemand || r.type == kPlainOther) return 0;
  return r.mode == kModeLow ? 2 : 1;
}

// Per-class hit rates of read-ahead, refreshed every 1024 outcomes.
struct ClassRate {
  std::mutex mu;
  // The belt's running totals at the last refresh; the next rate is worked out from the growth
  // since then, not from the whole history.
  uint64_t last_used = 0;
  uint64_t last_wasted = 0;
  std::atomic<uint64_t> rate{kUnknownRate};
};
ClassRate g_rates[belt::kClassCount];

// Returns the share of read-ahead pages of a class that were used, per mille, or kUnknownRate for
// a class out of range or one without 1024 outcomes so far. With 768 more used and 256 more wasted
// since the last refresh, the rate becomes 768 * 1000 / 1024 = 750.
uint64_t refreshed_rate(const belt::Belt& belt, uint8_t cls) {
  if (cls >= belt::kClassCount) return kUnknownRate;
  ClassRate& r = g_rates[cls];
  // Only tries the lock: when another thread is refreshing, this one goes on with the rate already
  // stored instead of waiting.
  if (std::unique_lock<std::mutex> lock(r.mu, std::try_to_lock); lock.owns_lock()) {
    const uint64_t used = belt.readahead().used[cls].load(std::memory_order_relaxed);
    const uint64_t wasted = belt.readahead().wasted[cls].load(std::memory_order_relaxed);
    // A total that reads lower than the remembered one counts as no growth, as the unsigned
    // difference would wrap to a huge number.
    const uint64_t du = used > r.last_used ? used - r.last_used : 0;
    const uint64_t dw = wasted > r.last_wasted ? wasted - r.last_wasted : 0;
    if (du + dw >= 1024) {
      r.rate.store(du * 1000 / (du + dw), std::memory_order_relaxed);
      r.last_used = used;
      r.last_wasted = wasted;
    }
  }
  return r.rate.load(std::memory_order_relaxed);
}

}  // namespace

// ---- The motor and the hub -------------------------------------------------------

class BeltMotor {
 public:
  // Takes over wake_fd and closes it at the end. The thread runs on a raw pointer to this object,
  // so it has to be joined before the last owner lets go; stop_motors() does that.
  BeltMotor(uint64_t dev, uint64_t depth, int wake_fd) : device(dev), depth(depth), wake_fd(wake_fd) {}
  ~BeltMotor() { ::close(wake_fd); }
  BeltMotor(const BeltMotor&) = delete;
  BeltMotor& operator=(const BeltMotor&) = delete;

  // Adds 1 to the eventfd, which completes the read that the motor keeps queued on it. The count
  // stays until it is read, so a wake that comes before the motor sleeps is not lost.
  void wake() const {
    const uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  }

  const uint64_t device;
  const uint64_t depth;
  std::atomic<uint64_t> in_flight{0};
  const int wake_fd;
  // No request may be queued once this is set. Producers test it with mu held, and whoever closes
  // the motor in order drains the queues afterwards, so a request is either refused or seen by
  // that drain.
  std::atomic<bool> closed{false};
  // Tells the loop to drop what is queued, cancel what is in flight and return.
  std::atomic<bool> stopping{false};
  PoisonMutex mu{"belt motor queues"};
  std::deque<MotorRequest> queues[3];  // guarded by mu
  std::thread thread;
};

namespace {

struct Hub {
  PoisonMutex pending_mu{"belt motor pending reads"};
  // Signalled whenever pages leave the pending set; used together with pending_mu.
  std::condition_variable completed;
  // Pages queued or being read. A page is entered under the same hold of the mutex that found it
  // absent, which keeps two producers from reading it twice.
  std::set<BeltKey, KeyLess> pending;  // guarded by pending_mu
  PoisonMutex registry_mu{"belt motor registry"};
  std::unordered_map<uint64_t, MotorPtr> registry;  // guarded by registry_mu
  // File keys in use, with the motor and descriptor duplicate that
  // shard_motor made for the file (empty until then); guarded by registry_mu.
  std::unordered_map<uint64_t, ShardMotor> users;
};

std::atomic<Hub*> g_hub{nullptr};

// Made on first need (never freed: detached producers may still reach it);
// the page readers wait for pending pages from then on.
Hub& hub() {
  static Hub* h = [] {
    auto* made = new Hub();
    g_hub.store(made, std::memory_order_release);
    io::set_belt_handoff_wait(&belt_handoff_wait);
    return made;
  }();
  return *h;
}

// Lets the lifecycle calls find out whether there is anything to stop without building the hub by
// asking.
bool hub_built() { return g_hub.load(std::memory_order_acquire) != nullptr; }

uint64_t page_at(uint64_t first, uint64_t i) { return first + i * kPageBytes; }

bool resident(belt::Belt& belt, uint64_t fk, uint8_t kind, uint64_t page) {
  return belt.lookup(fk, kind, page).present();
}

// REQUIRES: the pending mutex held.
void erase_pending(Hub& h, uint64_t fk, uint8_t kind, uint64_t first, uint64_t pages) {
  for (uint64_t i = 0; i < pages; ++i) h.pending.erase(BeltKey{fk, kind, page_at(first, i)});
}

void complete_pages(uint64_t fk, uint8_t kind, uint64_t first, uint64_t pages) {
  Hub& h = hub();
  {
    Held held(h.pending_mu);
    erase_pending(h, fk, kind, first, pages);
  }
  h.completed.notify_all();
}

// A request that never reaches the device: its pages complete and count as
// dropped.
void drop_request(const MotorRequest& r) {
  if (r.type == kRunPiece) {
    // A run's pages complete with its last piece; an arm that loses a piece
    // fails whole.
    r.arm->failed.store(true, std::memory_order_release);
    if (r.arm->pieces.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      complete_pages(r.file_key, r.kind, r.arm->run->first_page(), r.arm->run->page_count());
    }
  } else {
    complete_pages(r.file_key, r.kind, r.first_page, r.pages);
  }
  // Lowered after the pages left the pending set. The count must not reach zero while a page is
  // pending, because belt_handoff_wait() takes zero to mean that there is nothing to wait for.
  runtime::gauge_sub(count(MotorCount::kOutstanding), r.pages);
  runtime::counter_add(count(MotorCount::kDropped), r.pages);
}

// Takes out every queued request that `pick` selects.
template <class Pick>
std::vector<MotorRequest> take_queued(BeltMotor& m, Pick&& pick) {
  std::vector<MotorRequest> out;
  Held held(m.mu);
  for (auto& q : m.queues) {
    std::deque<MotorRequest> keep;
    for (MotorRequest& r : q) {
      if (pick(r)) {
        out.push_back(std::move(r));
      } else {
        keep.push_back(std::move(r));
      }
    }
    q.swap(keep);
  }
  return out;
}

// Empties the queues for good only when the motor is closed already; otherwise producers could
// queue again behind it.
void drain(BeltMotor& m) {
  for (const MotorRequest& r : take_queued(m, [](const MotorRequest&) { return true; })) drop_request(r);
  hub().completed.notify_all();
}

}  // namespace

// ---- Counters ------------------------------------------------------------------

uint64_t motor_count(MotorCount c) noexcept {
  if (c == MotorCount::kMotors) {
    try {
      Hub& h = hub();
      Held held(h.registry_mu);
      return h.registry.size();
    } catch (...) {
      return 0;
    }
  }
  return g_counts[static_cast<size_t>(c)].load(std::memory_order_relaxed);
}

uint64_t chain_depth_cut_ids() noexcept { return g_chain_cut.load(std::memory_order_relaxed); }

// The counters are read one by one while motors run, so the counts need not add up to a single
// moment. The kMotors entry filled by the loop is then replaced with the registry's size.
MotorWitness belt_motor_witness() {
  MotorWitness w;
  for (size_t i = 0; i < kWitnessCounts; ++i) w.counts[i] = g_counts[i].load(std::memory_order_relaxed);
  Hub& h = hub();
  Held held(h.registry_mu);
  w.counts[static_cast<size_t>(MotorCount::kMotors)] = h.registry.size();
  for (const auto& [dev, m] : h.registry) {
    w.motors.push_back({m->device, m->depth, m->in_flight.load(std::memory_order_relaxed)});
  }
  return w;
}

// ---- Motor files -------------------------------------------------------------------

MotorFile::~MotorFile() { ::close(fd); }

// Gives the motor a descriptor of its own, which outlives the caller's. The new number is at least
// 3, so it cannot land on a closed standard stream.
IoResult<MotorFilePtr> motor_file_dup(int fd) {
  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (dup < 0) return IoError::os(errno);
  return MotorFilePtr(std::make_shared<const MotorFile>(dup));
}

FollowOnQueue::~FollowOnQueue() { runtime::gauge_sub(extra(cme::kBacklogEntries), records_.size()); }

// Keeps the first records that fit under `cap` and returns how many; the rest are left to the
// caller. With 90 queued, a cap of 100 and 25 given, 10 are taken. A queue already at or over the
// cap takes none.
size_t FollowOnQueue::append(const std::vector<FollowOnRecord>& records, size_t cap) {
  std::lock_guard<std::mutex> lock(mu_);
  const size_t room = records_.size() < cap ? cap - records_.size() : 0;
  const size_t n = std::min(room, records.size());
  records_.insert(records_.end(), records.begin(), records.begin() + static_cast<ptrdiff_t>(n));
  runtime::counter_add(extra(cme::kBacklogEntries), n);
  return n;
}

std::vector<FollowOnRecord> FollowOnQueue::take_all() { return take(SIZE_MAX); }

// Removes up to `n` of the oldest records, so repeated calls hand them out in the order they were
// appended. The gauge falls by the same number that append() raised it by.
std::vector<FollowOnRecord> FollowOnQueue::take(size_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  n = std::min(n, records_.size());
  std::vector<FollowOnRecord> out(records_.begin(), records_.begin() + static_cast<ptrdiff_t>(n));
  records_.erase(records_.begin(), records_.begin() + static_cast<ptrdiff_t>(n));
  runtime::gauge_sub(extra(cme::kBacklogEntries), n);
  return out;
}

size_t FollowOnQueue::size() {
  std::lock_guard<std::mutex> lock(mu_);
  return records_.size();
}

// ---- Motors ----------------------------------------------------------------------

MotorEnv& motor_env() {
  static MotorEnv env;
  return env;
}

// The belt set in the environment wins over the process-wide one, so the code here must go through
// this function and not call belt::belt() itself.
belt::Belt& motor_belt() {
  belt::Belt* b = motor_env().belt;
  return b != nullptr ? *b : belt::belt();
}

uint64_t motor_device(const BeltMotor& m) noexcept { return m.device; }
uint64_t motor_depth(const BeltMotor& m) noexcept { return m.depth; }
bool motor_closed(const BeltMotor& m) noexcept { return m.closed.load(std::memory_order_acquire); }
uint64_t belt_motor_threads() noexcept { return g_threads.load(std::memory_order_acquire); }

namespace {

void motor_main(BeltMotor* m);

// Finds or makes the motor for the device that holds `fd`. The registry mutex is held from the
// search to the insertion, so two callers cannot start two motors for one device.
IoResult<MotorPtr> motor_for(int fd, const uint64_t* file_key) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return IoError::os(errno);
  const uint64_t dev = static_cast<uint64_t>(st.st_dev);
  Hub& h = hub();
  Held held(h.registry_mu);
  // Notes the file as in use even when its motor exists already; belt_motors_release_file() stops
  // the motors once no file is noted. try_emplace leaves an entry that shard_motor() has filled as
  // it is.
  if (file_key != nullptr) h.users.try_emplace(*file_key);
  if (auto it = h.registry.find(dev); it != h.registry.end()) return MotorPtr(it->second);
  const int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) return IoError::os(errno);
  auto m = std::make_shared<BeltMotor>(dev, device_queue_depth(dev, motor_env().sysfs_root), wake);
  try {
    // Raised before the thread starts, since motor_main() lowers it on its way out and a
    // short-lived thread could otherwise take it below zero.
    g_threads.fetch_add(1, std::memory_order_acq_rel);
    m->thread = std::thread(motor_main, m.get());
  } catch (const std::system_error& e) {
    g_threads.fetch_sub(1, std::memory_order_acq_rel);
    return IoError::os(e.code().value());
  }
  h.registry.emplace(dev, m);
  return m;
}

}  // namespace

// Notes no user, so a motor got this way does not keep itself from being stopped when the last
// file is released.
IoResult<MotorPtr> belt_motor_for_device(int fd) { return motor_for(fd, nullptr); }
IoResult<MotorPtr> belt_motor_for_file(int fd, uint64_t file_key) { return motor_for(fd, &file_key); }

// Returns the motor and descriptor kept for a file, or makes them. Only the search and the store
// hold the registry mutex, because belt_motor_for_file() takes it itself. Two callers may thus
// both make a pair; both pairs work and the later one is kept.
IoResult<ShardMotor> shard_motor(int fd, uint64_t file_key) {
  Hub& h = hub();
  {
    Held held(h.registry_mu);
    // belt_motors_stop_all() empties the registry but leaves the users, so a kept pair can name a
    // closed motor and is then made anew.
    if (auto it = h.users.find(file_key); it != h.users.end() && it->second.file && !motor_closed(*it->second.motor)) {
      return it->second;
    }
  }
  IoResult<MotorPtr> motor = belt_motor_for_file(fd, file_key);
  if (!motor.ok()) return motor.error();
  IoResult<MotorFilePtr> file = motor_file_dup(fd);
  if (!file.ok()) return file.error();
  ShardMotor made{motor.value(), file.value()};
  Held held(h.registry_mu);
  // Released meanwhile: the caller still reads with what it made, but the
  // file is not kept.
  if (auto it = h.users.find(file_key); it != h.users.end()) it->second = made;
  return made;
}

// ---- Fetch read-ahead ------------------------------------------------------------

namespace {

// One batch of a chain that a producer call has still to run.
struct ChainJob {
  std::vector<ReadaheadItem> items;
  uint32_t depth = 0;
  uint8_t mode = 0;
};

// The hops that one producer call makes over resident pages: they run one
// after another (never nested) and share the call's allowance, and each
// resident page is read for its records once.
struct ChainWork {
  std::deque<ChainJob> jobs;
  std::optional<uint64_t> allowance;  // left for the whole call; set by its first batch
  // Pages whose records this call has read. It keeps records that lead back to an earlier page
  // from being followed round and round.
  std::unordered_set<uint64_t> gathered;
};

// What a producer hands down with every batch of its chain.
struct ChainRoute {
  BeltMotor& motor;
  const MotorFilePtr& file;
  uint64_t file_key;
  uint8_t kind;
  const FollowOnPtr& chain;
  uint8_t cls;
  const LocatorPtr& locator;
  const PageFilter& filter;
};

// Depths 0 and 1 share the first bucket, 2 and 3 have their own, and 4 and above share the last.
void bump_chained(uint32_t depth, uint64_t n) {
  static constexpr cme kBuckets[] = {cme::kChainedDepth1, cme::kChainedDepth2, cme::kChainedDepth3,
                                     cme::kChainedDepth4Plus};
  runtime::counter_bump(extra(kBuckets[std::min<uint32_t>(depth == 0 ? 0 : depth - 1, 3)]), n);
}

// The records of `items` (those of one page) in the page's bytes, read for
// the next hop: each non-empty list with its mode, handed to `next(items,
// depth, mode)` when a locator maps it, else appended to the follow-on queue.
template <class Next>
void chain_gather(const ChainRoute& route, std::span<const ReadaheadItem> items, const uint8_t* data, uint32_t depth,
                  uint8_t mode, Next&& next) {
  motor::DestLists lists;
  uint64_t gathered = 0;
  uint64_t no_id = 0;
  for (const ReadaheadItem& it : items) {
    const motor::Gathered g = motor::gather_node_record(data, it.id, it.offset, SIZE_MAX, lists);
    (g == motor::Gathered::kTargets ? gathered : no_id) += 1;
  }
  runtime::counter_bump(extra(cme::kRecordsGathered), gathered);
  runtime::counter_bump(extra(cme::kNoIdRecords), no_id);
  // Low-mode pages are the end of a chain: their records are counted above, but nothing further is
  // read for them.
  if (mode == kModeLow || lists.total() == 0) return;

  // Plain and strong targets go out as one list. One plain target makes the whole list
  // kModeNormal; a list of strong targets alone is kModeUngated, which run_batch() neither scales
  // nor gates by hit rate. Weak targets go out in low mode and so end there.
  std::vector<uint64_t> strong = std::move(lists.by_class[motor::kPlain]);
  const bool had_plain = !strong.empty();
  strong.insert(strong.end(), lists.by_class[motor::kStrong].begin(), lists.by_class[motor::kStrong].end());
  std::vector<uint64_t>& weak = lists.by_class[motor::kWeak];
  motor::sort_unique(strong);
  motor::sort_unique(weak);

  const uint32_t hop = motor::next_hop(depth);
  // A hop of 0 means that the chain is as deep as it may get; the targets are counted as cut and
  // not passed on.
  if (hop == 0) {
    runtime::counter_add(g_chain_cut, strong.size() + weak.size());
    return;
  }
  const std::pair<std::vector<uint64_t>*, uint8_t> lists_out[] = {
      {&strong, had_plain ? kModeNormal : kModeUngated}, {&weak, kModeLow}};
  for (const auto& [ids, list_mode] : lists_out) {
    if (ids->empty()) continue;
    bump_chained(hop, ids->size());
    if (route.locator == nullptr) {
      if (route.chain == nullptr) continue;
      // Bounds the follow-on queue by a share of the stripe budget. Records over the bound are not
      // kept, as append()'s answer is ignored here.
      const uint64_t cap = (motor_belt().stripe_budget() / 32) & ((1ull << 51) - 1);
      std::vector<FollowOnRecord> recs;
      recs.reserve(ids->size());
      for (const uint64_t id : *ids) recs.push_back({id, hop, route.cls, list_mode});
      (void)route.chain->append(recs, cap);
      continue;
    }
    const Locator& loc = *route.locator;
    std::vector<ReadaheadItem> mapped;
    uint64_t unknown = 0;
    uint64_t other = 0;
    for (const uint64_t id : *ids) {
      const std::optional<uint64_t> at = loc.locate ? loc.locate(id) : std::nullopt;
      if (at && (*at & Locator::kSkipBit) == 0) {
        // A location packs the page offset and the record's place in the page: 0x5010 gives page
        // 0x5000 and offset 0x10.
        mapped.push_back({*at & ~0xFFFull, id, static_cast<uint32_t>(*at & 0xFFF)});
      } else if (!at && loc.n_shards > 1 && id % loc.n_shards != loc.shard_index) {
        ++other;
      } else {
        ++unknown;
      }
    }
    runtime::counter_bump(extra(cme::kUnknownIds), unknown);
    runtime::counter_bump(extra(cme::kOtherShardIds), other);
    if (!mapped.empty()) next(std::move(mapped), hop, list_mode);
  }
}

// The items of one page as the half-open range [begin, end) of the sorted item list.
struct PageGroup {
  uint64_t page;
  size_t begin;
  size_t end;
};

// One batch of a producer call's chain. Pages found resident are read for
// the next hop, which joins `work` as a later batch of the same call.
void run_batch(const ChainRoute& route, ChainJob job, ChainWork& work, BatchStats& stats) {
  belt::Belt& belt = motor_belt();
  if (job.items.empty() || !belt.armed()) return;
  const uint8_t cls = route.cls;
  const uint64_t rate = refreshed_rate(belt, cls);
  uint64_t allowance = belt.readahead().credit.load(std::memory_order_relaxed);
  // A poor hit rate shrinks what may be read, though never below an eighth: a credit of 800 gives
  // 240 pages at rate 300 and 100 pages at rate 50.
  if (job.mode != kModeUngated && rate != kUnknownRate) allowance = allowance * std::max<uint64_t>(rate, 125) / 1000;
  // The first batch fixes the allowance for the whole call. Later batches get the smaller of what
  // is left and what their own mode permits.
  if (!work.allowance) work.allowance = allowance;
  allowance = std::min(allowance, *work.allowance);
  const uint64_t spent_before = allowance;
  const uint64_t queue_cap = (belt.stripe_budget() & ((1ull << 56) - 1)) / 64;

  std::vector<ReadaheadItem>& items = job.items;
  // Sorting by page puts the items of a page together for the groups below, makes adjacent pages
  // neighbours for the runs, and gives chain_from() the order that its binary search needs.
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
  std::vector<PageGroup> groups;
  for (size_t i = 0; i < items.size();) {
    size_t j = i;
    while (j < items.size() && items[j].page == items[i].page) ++j;
    groups.push_back({items[i].page, i, j});
    i = j;
  }

  // Deeper hops of a class whose read-ahead is wasted more often than used are given up whole. The
  // first hop is still tried, which lets the rate recover.
  if (job.depth >= 2 && job.mode != kModeUngated && rate != kUnknownRate && rate < 500) {
    runtime::counter_bump(extra(cme::kGatedPages), groups.size());
    return;
  }

  struct ToRead {
    PageGroup group;
    size_t stripe;
    uint64_t admissions;
  };
  std::vector<std::pair<PageGroup, PageRef>> kept;
  std::vector<ToRead> to_read;
  for (const PageGroup& g : groups) {
    if (allowance == 0) {
      ++stats.dropped;
      continue;
    }
    const size_t s = belt::belt_stripe_of(route.file_key, route.kind, g.page);
    // Has to be read before the lookup. A page admitted after a failed lookup then shows up as a
    // changed number below, and is looked up once more.
    const uint64_t admissions = belt.stripe_admissions(s);
    PageRef ref = belt.lookup(route.file_key, route.kind, g.page);
    if (ref) {
      ++stats.resident;
      --allowance;
      kept.emplace_back(g, std::move(ref));
    } else {
      to_read.push_back({g, s, admissions});
    }
  }

  if (!to_read.empty()) {
    std::vector<MotorRequest> made;
    // Turns a run of adjacent pages into one request and empties the run. The items can be copied
    // as one slice because no other page lies between adjacent pages in the sorted list.
    auto close_run = [&](std::vector<PageGroup>& run) {
      if (run.empty()) return;
      auto ctx = std::make_shared<FetchContext>();
      ctx->items.assign(items.begin() + static_cast<ptrdiff_t>(run.front().begin),
                        items.begin() + static_cast<ptrdiff_t>(run.back().end));
      ctx->chain = route.chain;
      ctx->locator = route.locator;
      ctx->filter = route.filter;
      ctx->depth = job.depth;
      ctx->mode = job.mode;
      ctx->cls = cls;
      MotorRequest r;
      r.type = kFetch;
      r.ctx = std::move(ctx);
      r.file = route.file;
      r.file_key = route.file_key;
      r.first_page = run.front().page;
      r.pages = run.size();
      r.kind = route.kind;
      r.mode = job.mode;
      made.push_back(std::move(r));
      run.clear();
    };
    Hub& h = hub();
    // Held from the pending check until the new pages are entered, so another producer cannot slip
    // in with the same page.
    Held pending(h.pending_mu);
    std::vector<PageGroup> run;
    for (const ToRead& t : to_read) {
      if (allowance == 0) {
        ++stats.dropped;
        continue;
      }
      // Charged for each page looked at here, also when it turns out to be resident, pending or
      // filtered out.
      --allowance;
      const uint64_t page = t.group.page;
      // Saves a second lookup in the usual case: without an admission in the page's stripe since
      // the first one, the page cannot have arrived.
      if (belt.stripe_admissions(t.stripe) != t.admissions) {
        if (PageRef ref = belt.lookup(route.file_key, route.kind, page)) {
          ++stats.resident;
          kept.emplace_back(t.group, std::move(ref));
          close_run(run);
          continue;
        }
      }
      if (h.pending.count(BeltKey{route.file_key, route.kind, page}) != 0) {
        ++stats.pending;
        close_run(run);
      } else if (route.filter && !route.filter(page)) {
        ++stats.dropped;
        close_run(run);
      } else {
        // A gap or a full run starts a new request: pages 0, 4096 and 12288 become one request of
        // two pages and one of a single page.
        if (!run.empty() && (run.back().page + kPageBytes != page || run.size() >= kMaxRequestPages)) close_run(run);
        run.push_back(t.group);
      }
    }
    close_run(run);

    bool queued_any = false;
    {
      Held queues(route.motor.mu);
      for (MotorRequest& r : made) {
        if (route.motor.closed.load(std::memory_order_acquire)) {
          stats.dropped += r.pages;
          continue;
        }
        runtime::Counter& outstanding = count(MotorCount::kOutstanding);
        // Adds first and tests after, so that producers working at the same moment cannot pass the
        // cap together; a request over the cap takes its share back. A later, smaller request of
        // the batch may still fit.
        if (outstanding.fetch_add(r.pages, std::memory_order_acq_rel) + r.pages > queue_cap) {
          runtime::gauge_sub(outstanding, r.pages);
          stats.dropped += r.pages;
          continue;
        }
        // Entered before the request is visible to the motor, whose completion has to find the
        // pages in the set to erase them.
        for (uint64_t i = 0; i < r.pages; ++i) h.pending.insert(BeltKey{r.file_key, r.kind, page_at(r.first_page, i)});
        stats.queued += r.pages;
        queued_any = true;
        route.motor.queues[queue_of(r)].push_back(std::move(r));
      }
    }
    // Released ahead of the wake, so the motor does not run straight into the mutex, and ahead of
    // the gathering below.
    pending.unlock();
    if (queued_any) route.motor.wake();
  }

  *work.allowance -= std::min(*work.allowance, spent_before - allowance);
  // Each resident page is followed once per call and only while allowance is left. Its targets
  // join the end of the job list instead of being run here, which keeps the stack flat however
  // long the chain is.
  for (const auto& [g, ref] : kept) {
    if (!work.gathered.insert(g.page).second) continue;
    if (*work.allowance == 0) break;
    const std::span<const ReadaheadItem> page_items(items.data() + g.begin, g.end - g.begin);
    chain_gather(route, page_items, ref.data(), job.depth, job.mode,
                 [&](std::vector<ReadaheadItem> next, uint32_t hop, uint8_t mode) {
                   work.jobs.push_back({std::move(next), hop, mode});
                 });
  }
}

}  // namespace

// Runs the given batch and then the hops found on resident pages, nearest hops first. Pages that
// have to be read go on later, when chain_from() starts a new call on the motor thread with an
// allowance of its own.
BatchStats motor_readahead_batch(BeltMotor& motor, const MotorFilePtr& file, uint64_t file_key, uint8_t kind,
                                 std::vector<ReadaheadItem> items, const FollowOnPtr& chain, uint8_t cls,
                                 uint32_t depth, uint8_t mode, const LocatorPtr& locator, const PageFilter& filter) {
  BatchStats stats;
  if (depth > motor::kChainDepthLimit) {
    runtime::counter_add(g_chain_cut, items.size());
    return stats;
  }
  const ChainRoute route{motor, file, file_key, kind, chain, cls, locator, filter};
  ChainWork work;
  work.jobs.push_back({std::move(items), depth, mode});
  while (!work.jobs.empty()) {
    ChainJob job = std::move(work.jobs.front());
    work.jobs.pop_front();
    run_batch(route, std::move(job), work, stats);
  }
  runtime::counter_add(count(MotorCount::kQueued), stats.queued);
  runtime::counter_add(count(MotorCount::kFoundResident), stats.resident);
  runtime::counter_add(count(MotorCount::kFoundPending), stats.pending);
  runtime::counter_add(count(MotorCount::kDropped), stats.dropped);
  return stats;
}

// Read-ahead for a shard's log. Without a motor the batch is given up and counted as dropped, by
// items and not by pages.
BatchStats shard_readahead(const io::ShardPages& shard, std::vector<ReadaheadItem> items, uint8_t cls,
                           uint32_t depth, uint8_t mode, const LocatorPtr& locator, const FollowOnPtr& chain) {
  BatchStats stats;
  if (items.empty() || !motor_belt().armed()) return stats;
  IoResult<ShardMotor> sm = shard_motor(shard.log_fd, shard.belt_file_key);
  if (!sm.ok()) {
    stats.dropped = items.size();
    runtime::counter_add(count(MotorCount::kDropped), stats.dropped);
    return stats;
  }
  const uint64_t end =
      locator != nullptr ? locator->durable_end : shard.durable_end.load(std::memory_order_acquire);
  // Admits a page only when it lies wholly below the durable end: with end 10000, page 4096 passes
  // and page 8192, with 1808 bytes left, does not. The form avoids page + kPageBytes, which could
  // wrap. `end` is captured by value because queued requests keep copies of the filter.
  const PageFilter filter = [end](uint64_t page) { return page <= end && end - page >= kPageBytes; };
  return motor_readahead_batch(*sm.value().motor, sm.value().file, shard.belt_file_key, belt::kKindLog,
                               std::move(items), chain, cls, depth, mode, locator, filter);
}

// ---- Run read-ahead and plain requests -------------------------------------------

namespace {

// REQUIRES: the pending mutex held.
bool any_pending(const Hub& h, uint64_t fk, uint8_t kind, uint64_t first, uint64_t count_pages) {
  const auto it = h.pending.lower_bound(BeltKey{fk, kind, first});
  return it != h.pending.end() && it->file_key == fk && it->kind == kind &&
         it->page < page_at(first, count_pages);
}

bool past_end(uint64_t first, uint64_t pages, uint64_t end) {
  // Tested first, as the end of so long a range would wrap and could look smaller than `end`.
  if (pages > (UINT64_MAX - first) / kPageBytes) return true;
  return page_at(first, pages) > end;
}

// Queues `reqs` (their pages pending now) on the motor after raising the
// outstanding count by `pages` within `cap`; false (nothing changed) when
// the motor is closed or the cap would be passed.
// REQUIRES: the pending mutex held.
bool queue_whole(Hub& h, BeltMotor& m, std::vector<MotorRequest>& reqs, uint64_t pages, uint64_t cap) {
  runtime::Counter& outstanding = count(MotorCount::kOutstanding);
  if (outstanding.fetch_add(pages, std::memory_order_acq_rel) + pages > cap) {
    runtime::gauge_sub(outstanding, pages);
    return false;
  }
  Held queues(m.mu);
  if (m.closed.load(std::memory_order_acquire)) {
    runtime::gauge_sub(outstanding, pages);
    return false;
  }
  for (MotorRequest& r : reqs) {
    for (uint64_t i = 0; i < r.pages; ++i) h.pending.insert(BeltKey{r.file_key, r.kind, page_at(r.first_page, i)});
    m.queues[queue_of(r)].push_back(std::move(r));
  }
  return true;
}

}  // namespace

// Queues one run of log pages that is admitted as a whole or not at all. The pages share one run
// memory, and the motor reads straight into it.
ArmAnswer belt_readahead_arm(const io::ShardPages& shard, uint64_t first, uint64_t count_pages, uint8_t cls,
                             uint8_t mode) {
  const auto refuse = [](ArmAnswer a) {
    runtime::counter_bump(extra(cme::kArmsRefused), 1);
    return a;
  };
  belt::Belt& belt = motor_belt();
  const uint64_t fk = shard.belt_file_key;
  // A run longer than the queued-page cap could never be queued: refused
  // before its memory is made.
  if (count_pages == 0 || !belt.armed() || first % kPageBytes != 0 || count_pages > belt.stripe_budget() / 32) {
    return refuse(kArmRefused);
  }
  // Probes the middle page as a sample for the whole run: for 100 pages, the page at index 50.
  if (resident(belt, fk, belt::kKindLog, page_at(first, count_pages / 2))) return refuse(kArmResident);
  if (past_end(first, count_pages, shard.durable_end.load(std::memory_order_acquire))) return refuse(kArmRefused);
  IoResult<ShardMotor> sm = shard_motor(shard.log_fd, fk);
  if (!sm.ok()) return refuse(kArmRefused);
  BeltMotor& m = *sm.value().motor;

  Hub& h = hub();
  {
    Held pending(h.pending_mu);
    if (any_pending(h, fk, belt::kKindLog, first, count_pages)) return refuse(kArmRefused);
    auto arm = std::make_shared<RunArm>();
    // Rounds up: 150 pages make (150 + 63) / 64 = 3 pieces of 64, 64 and 22 pages.
    const uint64_t pieces = (count_pages + kMaxRequestPages - 1) / kMaxRequestPages;
    arm->run = belt::run_memory_new(belt::lent_buffer_alloc(count_pages * kPageBytes), count_pages, fk, first);
    // Set to the full number before a piece is queued, so an early completion cannot take the
    // count to zero while others are still to come.
    arm->pieces.store(pieces, std::memory_order_relaxed);
    arm->cls = cls;
    arm->mode = mode;
    std::vector<MotorRequest> reqs;
    for (uint64_t k = 0; k < pieces; ++k) {
      MotorRequest r;
      r.type = kRunPiece;
      r.piece_index = k * kMaxRequestPages;
      r.arm = arm;
      r.file = sm.value().file;
      r.file_key = fk;
      r.first_page = page_at(first, r.piece_index);
      r.pages = std::min(kMaxRequestPages, count_pages - r.piece_index);
      r.kind = belt::kKindLog;
      r.mode = mode;
      reqs.push_back(std::move(r));
    }
    // On a refusal the requests and the arm go out of scope here, and the arm's destructor gives
    // the run memory back.
    if (!queue_whole(h, m, reqs, count_pages, belt.stripe_budget() / 32)) return refuse(kArmRefused);
  }
  runtime::counter_add(count(MotorCount::kQueued), count_pages);
  runtime::counter_bump(extra(cme::kArmsMade), 1);
  m.wake();
  return kArmQueued;
}

// Queues a plain read of adjacent pages, whole or not at all. It does not look at the belt; pages
// that are resident by then are trimmed by the motor. A range that touches a pending page returns
// false without being counted as dropped.
bool motor_request_pages(BeltMotor& motor, const MotorFilePtr& file, uint64_t file_key, uint8_t kind, uint64_t first,
                         uint64_t count_pages, bool other) {
  belt::Belt& belt = motor_belt();
  if (count_pages == 0 || !belt.armed() || first % kPageBytes != 0 || past_end(first, count_pages, UINT64_MAX)) {
    return false;
  }
  std::vector<MotorRequest> reqs;
  for (uint64_t at = 0; at < count_pages; at += kMaxRequestPages) {
    MotorRequest r;
    r.type = other ? kPlainOther : kPlainDemand;
    r.file = file;
    r.file_key = file_key;
    r.first_page = page_at(first, at);
    r.pages = std::min(kMaxRequestPages, count_pages - at);
    r.kind = kind;
    reqs.push_back(std::move(r));
  }
  Hub& h = hub();
  {
    Held pending(h.pending_mu);
    if (any_pending(h, file_key, kind, first, count_pages)) return false;
    if (!queue_whole(h, motor, reqs, count_pages, (belt.stripe_budget() & ((1ull << 56) - 1)) / 64)) {
      runtime::counter_add(count(MotorCount::kDropped), count_pages);
      return false;
    }
  }
  runtime::counter_add(count(MotorCount::kQueued), count_pages);
  motor.wake();
  return true;
}

// ---- Hand-off --------------------------------------------------------------------

bool belt_page_pending(uint64_t file_key, uint8_t kind, uint64_t page) {
  Hub& h = hub();
  Held held(h.pending_mu);
  return h.pending.count(BeltKey{file_key, kind, page}) != 0;
}

// Lets a reader wait for a page that a motor is already fetching, in place of reading it again. An
// empty result means that the reader has to get the page itself: nothing was pending, the wait ran
// out, or the read did not bring the page in.
PageRef belt_handoff_wait(uint64_t file_key, uint8_t kind, uint64_t page) {
  // The usual case when no read-ahead is under way, settled without the pending mutex. It is sound
  // because the count is raised before pages become pending and lowered after they complete.
  if (count(MotorCount::kOutstanding).load(std::memory_order_acquire) == 0) return {};
  // One deadline for the whole wait. The variable is shared by all pages, so completions of other
  // pages wake this reader too and must not prolong its wait.
  const auto deadline = Clock::now() + kHandoffLimit;
  Hub& h = hub();
  const BeltKey key{file_key, kind, page};
  Held held(h.pending_mu);
  if (h.pending.count(key) == 0) {
    held.unlock();
    return motor_belt().lookup(file_key, kind, page);
  }
  while (h.pending.count(key) != 0) {
    // A page that completed just as the time ran out is still taken: the pending set decides, not
    // the timeout alone.
    if (h.completed.wait_until(held.lock(), deadline) == std::cv_status::timeout && h.pending.count(key) != 0) {
      runtime::counter_add(count(MotorCount::kHandoffTimeouts), 1);
      return {};
    }
  }
  held.unlock();
  // Pages are admitted before they leave the pending set, so a page that was read well is found
  // here unless it has left the belt again.
  PageRef r = motor_belt().lookup_at(file_key, kind, page);
  if (r) runtime::counter_add(count(MotorCount::kHandoffHits), 1);
  return r;
}

// ---- The motor thread --------------------------------------------------------------

namespace {

void set_thread_name(uint64_t dev) {
  // The prefix takes 11 characters, which leaves four digits of the device number after the cut:
  // device 66306 shows as "belt-motor-6630".
  std::string name = "belt-motor-" + std::to_string(dev);
  // The kernel keeps 15 characters of a thread's name.
  if (name.size() > 15) name.resize(15);
  (void)pthread_setname_np(pthread_self(), name.c_str());
}

// Queues a read of the eventfd, through which wake() ends the motor's sleep in the ring. The
// number that arrives in `buf` is not looked at. False when the ring has no free entry;
// motor_loop() then tries again.
bool queue_wake_read(io::RawRing& ring, int wake_fd, uint64_t* buf) {
  io_uring_sqe* sqe = ring.get_sqe();
  if (sqe == nullptr) return false;
  *sqe = io_uring_sqe{};
  sqe->opcode = IORING_OP_READ;
  sqe->fd = wake_fd;
  sqe->off = UINT64_MAX;  // the descriptor's own position: an eventfd has none
  sqe->addr = reinterpret_cast<uint64_t>(buf);
  sqe->len = sizeof *buf;
  sqe->user_data = kWakeUserData;
  return true;
}

std::optional<MotorRequest> take_request(BeltMotor& m, size_t free_slots) {
  Held held(m.mu);
  for (size_t q = 0; q < 3; ++q) {
    // Low-mode work starts only while more than a quarter of the slots are free, so it cannot fill
    // the motor: with depth 32 it waits once 8 or fewer are free.
    if (q == 2 && free_slots <= m.depth / 4) break;
    if (!m.queues[q].empty()) {
      MotorRequest r = std::move(m.queues[q].front());
      m.queues[q].pop_front();
      return r;
    }
  }
  return std::nullopt;
}

// Follows the records that a fetch wanted from one page, now that its bytes are there. REQUIRES: a
// kFetch request, and neither the pending nor the queue mutex held, as the next hop's batch takes
// both.
void chain_from(const MotorRequest& r, uint64_t page, const uint8_t* data, BeltMotor& m) {
  const FetchContext& ctx = *r.ctx;
  const auto lo = std::lower_bound(ctx.items.begin(), ctx.items.end(), page,
                                   [](const ReadaheadItem& it, uint64_t p) { return it.page < p; });
  auto hi = lo;
  while (hi != ctx.items.end() && hi->page == page) ++hi;
  if (lo == hi) return;
  const ChainRoute route{m, r.file, r.file_key, r.kind, ctx.chain, ctx.cls, ctx.locator, ctx.filter};
  chain_gather(route, std::span<const ReadaheadItem>(&*lo, static_cast<size_t>(hi - lo)), data, ctx.depth, ctx.mode,
               [&](std::vector<ReadaheadItem> next, uint32_t hop, uint8_t mode) {
                 (void)motor_readahead_batch(m, r.file, r.file_key, r.kind, std::move(next), ctx.chain, ctx.cls, hop,
                                             mode, ctx.locator, ctx.filter);
               });
}

// Trims the pages that are on the belt by now from both ends of a request;
// false when none is left.
bool trim(BeltMotor& m, MotorRequest& r) {
  belt::Belt& belt = motor_belt();
  uint64_t front = 0;
  uint64_t back = 0;
  while (front < r.pages && resident(belt, r.file_key, r.kind, page_at(r.first_page, front))) ++front;
  // Counting `front` in keeps a fully resident request from having its pages counted from both
  // ends.
  while (front + back < r.pages && resident(belt, r.file_key, r.kind, page_at(r.first_page, r.pages - 1 - back))) {
    ++back;
  }
  if (front + back == 0) return true;
  const auto trimmed = [&](uint64_t from, uint64_t n) {
    // The records of a trimmed page still have to be followed, for no read will complete for it.
    if (r.type == kFetch) {
      for (uint64_t i = 0; i < n; ++i) {
        const uint64_t page = page_at(r.first_page, from + i);
        if (PageRef ref = belt.lookup(r.file_key, r.kind, page)) chain_from(r, page, ref.data(), m);
      }
    }
    complete_pages(r.file_key, r.kind, page_at(r.first_page, from), n);
  };
  trimmed(0, front);
  trimmed(r.pages - back, back);
  runtime::counter_add(count(MotorCount::kSkippedResident), front + back);
  runtime::gauge_sub(count(MotorCount::kOutstanding), front + back);
  hub().completed.notify_all();
  // Moved only now, since the steps above work out their pages from the old start.
  r.first_page = page_at(r.first_page, front);
  r.pages -= front + back;
  return r.pages > 0;
}

// Settles one completed read. `res` is the number of bytes read or a negative error. Pages are
// admitted before they are completed, so that a woken reader finds them, and failed pages complete
// as well, so that their readers do not wait for the time limit.
void finish_read(BeltMotor& m, MotorRequest& r, int32_t res, const uint8_t* slot) {
  belt::Belt& belt = motor_belt();
  if (res > 0) runtime::disk_read_add(r.file_key, static_cast<uint64_t>(res));
  if (r.type == kRunPiece) {
    RunArm& arm = *r.arm;
    // A short read fails a piece as an error does, because the run is admitted whole or not at
    // all.
    if (res < 0 || static_cast<uint64_t>(res) < r.pages * kPageBytes) {
      arm.failed.store(true, std::memory_order_release);
      runtime::counter_add(count(MotorCount::kFailed), r.pages);
    }
    // Pieces may finish in any order; the pages stay pending until the last one is done.
    if (arm.pieces.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    belt::RunMemory* run = arm.run;
    if (!arm.failed.load(std::memory_order_acquire)) {
      for (uint64_t i = 0; i < run->page_count(); ++i) {
        belt.admit(r.file_key, belt::kKindLog, page_at(run->first_page(), i),
                   PageRef::share_run(run, static_cast<uint32_t>(i)), belt::kOriginReadAhead, 1, arm.cls);
      }
      runtime::counter_add(count(MotorCount::kAdmitted), run->page_count());
    }
    complete_pages(r.file_key, r.kind, run->first_page(), run->page_count());
    return;
  }
  // Only whole pages count: 10000 bytes read give two pages, and the partial third is counted as
  // failed.
  const uint64_t got = res < 0 ? 0 : std::min<uint64_t>(r.pages, static_cast<uint64_t>(res) / kPageBytes);
  runtime::counter_add(count(MotorCount::kFailed), r.pages - got);
  const uint8_t origin = r.type == kPlainDemand ? belt::kOriginDemand
                         : r.type == kPlainOther ? belt::kOriginOther
                                                 : belt::kOriginReadAhead;
  const uint8_t source = r.type == kFetch ? 1 : 0;
  const uint8_t cls = r.type == kFetch ? r.ctx->cls : belt::kNoClass;
  for (uint64_t i = 0; i < got; ++i) {
    const uint8_t* data = slot + i * kPageBytes;
    belt.admit(r.file_key, r.kind, page_at(r.first_page, i), PageRef::new_single(data), origin, source, cls);
  }
  runtime::counter_add(count(MotorCount::kAdmitted), got);
  complete_pages(r.file_key, r.kind, r.first_page, r.pages);
  if (r.type == kFetch) {
    // Done after the pages are completed, so readers do not wait for the next hop to be queued.
    // The slot's bytes still hold, since motor_loop() frees the slot after this function returns.
    for (uint64_t i = 0; i < got; ++i) chain_from(r, page_at(r.first_page, i), slot + i * kPageBytes, m);
  }
}

// The loop of one motor over its ring; ends when the motor is stopped and
// every read it submitted has completed.
void motor_loop(BeltMotor& m, io::RawRing& ring) {
  // One 64-page buffer for each read that can be in flight; slot t owns the bytes from t *
  // kSlotBytes on.
  io::PageBuf slab = io::page_buf_alloc(m.depth * kSlotBytes);
  runtime::counter_bump(extra(cme::kIoSlots), m.depth);
  std::vector<uint64_t> free_slots;
  for (uint64_t t = m.depth; t-- > 0;) free_slots.push_back(t);
  // Holds each request while its read is in flight, and with it the descriptor and the run memory
  // that the kernel is using.
  std::vector<std::optional<MotorRequest>> slots(m.depth);
  uint64_t wake_buf = 0;
  bool wake_queued = queue_wake_read(ring, m.wake_fd, &wake_buf);
  runtime::Counter& now_in_flight = count(MotorCount::kInFlight);

  bool cancels_sent = false;
  while (true) {
    const bool stopping = m.stopping.load(std::memory_order_acquire);
    if (stopping) {
      // Repeated on each pass while stopping; the motor is closed by then, so the queues stay
      // empty afterwards.
      drain(m);
      if (free_slots.size() == m.depth) return;
      // A read that may never end (a pipe, a hung device) must not hold the
      // stop: ask the kernel to cancel what is still in flight.
      if (!cancels_sent) {
        cancels_sent = true;
        for (uint64_t t = 0; t < m.depth; ++t) {
          if (!slots[t]) continue;
          io_uring_sqe* sqe = ring.get_sqe();
          if (sqe == nullptr) break;
          *sqe = io_uring_sqe{};
          sqe->opcode = IORING_OP_ASYNC_CANCEL;
          sqe->fd = -1;
          // Names the read to cancel by the user_data it was submitted with, its slot number. The
          // cancelled read still completes on its own, and that completion frees the slot.
          sqe->addr = t;
          sqe->user_data = kCancelUserData;
        }
      }
    }
    while (!stopping && !free_slots.empty()) {
      std::optional<MotorRequest> r = take_request(m, free_slots.size());
      if (!r) break;
      // Run pieces are not trimmed, as the run needs all its bytes. A request that was trimmed to
      // nothing is settled already and takes no slot.
      if (r->type != kRunPiece && !trim(m, *r)) continue;
      const uint64_t t = free_slots.back();
      // A run piece goes straight to its place in the run memory. It still uses up a slot, whose
      // number identifies the read, but leaves the slot's buffer idle.
      uint8_t* target = r->type == kRunPiece ? r->arm->run->page_data(r->piece_index) : slab.addr() + t * kSlotBytes;
      io_uring_sqe* sqe = ring.get_sqe();
      // No submission entry: the request goes back to the head of its queue, still pending and
      // still counted, and the slot has not been taken yet.
      if (sqe == nullptr) {
        Held held(m.mu);
        m.queues[queue_of(*r)].push_front(std::move(*r));
        break;
      }
      free_slots.pop_back();
      runtime::counter_max(count(MotorCount::kInFlightPeak), now_in_flight.fetch_add(r->pages) + r->pages);
      m.in_flight.fetch_add(r->pages, std::memory_order_relaxed);
      *sqe = io_uring_sqe{};
      sqe->opcode = IORING_OP_READ;
      sqe->fd = r->file->fd;
      sqe->off = r->first_page;
      sqe->addr = reinterpret_cast<uint64_t>(target);
      sqe->len = static_cast<uint32_t>(r->pages * kPageBytes);
      sqe->user_data = t;
      slots[t] = std::move(*r);
      runtime::counter_bump(extra(cme::kMotorReadsSubmitted), 1);
      runtime::counter_bump(runtime::snapshot[runtime::Snapshot::kDevicePageReads], 1);
    }
    if (!wake_queued) wake_queued = queue_wake_read(ring, m.wake_fd, &wake_buf);
    // With no wake read queued and nothing in flight, no completion would ever end the wait below,
    // so the motor pauses and tries again.
    if (!wake_queued && free_slots.size() == m.depth) {
      std::this_thread::sleep_for(kRetryPause);
      continue;
    }
    if (IoResult<uint32_t> entered = io::uring_enter(ring, 1); !entered.ok()) {
      std::this_thread::sleep_for(kRetryPause);
      continue;
    }
    bool completed = false;
    while (io_uring_cqe* cqe = ring.peek_cqe()) {
      // Both values are copied out before cqe_seen(), and the entry is not touched after it.
      const uint64_t t = cqe->user_data;
      const int32_t res = cqe->res;
      ring.cqe_seen();
      if (t == kWakeUserData) {
        // A completed wake read has to be queued anew; the top of the loop then looks at the
        // queues and the stop flag.
        wake_queued = false;
        runtime::counter_bump(extra(cme::kMotorWakeReads), 1);
        continue;
      }
      // Says only how the cancel went; the slot is freed by the read's own completion.
      if (t == kCancelUserData) continue;
      if (t >= m.depth || !slots[t]) base::panic("belt motor: a completion names a slot in flight");
      MotorRequest r = std::move(*slots[t]);
      slots[t].reset();
      runtime::counter_bump(extra(cme::kMotorCompletions), 1);
      runtime::counter_bump(runtime::snapshot[runtime::Snapshot::kPageReadCompletions], 1);
      finish_read(m, r, res, slab.addr() + t * kSlotBytes);
      runtime::gauge_sub(now_in_flight, r.pages);
      // Takes off the pages that trim() left. Of 64 pages queued and 5 trimmed, trim() took off 5
      // and this takes off 59, which matches what the producer added.
      runtime::gauge_sub(count(MotorCount::kOutstanding), r.pages);
      m.in_flight.fetch_sub(r.pages, std::memory_order_relaxed);
      free_slots.push_back(t);
      completed = true;
    }
    ring.cq_publish();
    if (completed) hub().completed.notify_all();
  }
}

void motor_main(BeltMotor* m) {
  set_thread_name(m->device);
  try {
    // One entry per slot and one more for the wake read.
    const uint32_t entries = static_cast<uint32_t>(m->depth + 1);
    auto setup = motor_env().ring_setup;
    IoResult<io::RawRing> ring = setup != nullptr ? setup(entries) : io::uring_setup(entries, 0, 0);
    if (!ring.ok()) {
      runtime::counter_add(count(MotorCount::kClosed), 1);
      // Closed before the drain: a producer that gets the queue mutex after it sees the flag and
      // is refused, so no request stays behind in a motor without a ring.
      m->closed.store(true, std::memory_order_release);
      drain(*m);
    } else {
      motor_loop(*m, ring.value());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[belt-motor] %s\n", e.what());
    m->closed.store(true, std::memory_order_release);
  }
  g_threads.fetch_sub(1, std::memory_order_acq_rel);
}

// Stops and joins the motors that `take` moves out of the registry.
template <class Take>
void stop_motors(Take&& take) {
  std::vector<MotorPtr> motors;
  {
    Hub& h = hub();
    Held held(h.registry_mu);
    motors = take(h);
  }
  for (const MotorPtr& m : motors) {
    {
      // Both flags change under the queue mutex, so a producer in the middle of queuing finishes
      // first and its requests are met by the motor's drain.
      Held held(m->mu);
      m->closed.store(true, std::memory_order_release);
      m->stopping.store(true, std::memory_order_release);
    }
    m->wake();
  }
  // Joined in a second pass, after all have been told to stop, so they wind down side by side and
  // not one after another.
  for (const MotorPtr& m : motors) {
    if (m->thread.joinable()) m->thread.join();
  }
}

// REQUIRES: the registry mutex held. Leaves the users alone; shard_motor() notices that their
// motors are closed.
std::vector<MotorPtr> take_all_motors(Hub& h) {
  std::vector<MotorPtr> out;
  for (auto& [dev, m] : h.registry) out.push_back(std::move(m));
  h.registry.clear();
  return out;
}

}  // namespace

// ---- Lifecycle --------------------------------------------------------------------

void belt_motors_release_file(uint64_t file_key) {
  // A process that never needed a motor has nothing to release.
  if (!hub_built()) return;
  std::vector<MotorPtr> motors;
  {
    Hub& h = hub();
    Held held(h.registry_mu);
    h.users.erase(file_key);
    for (const auto& [dev, m] : h.registry) motors.push_back(m);
  }
  for (const MotorPtr& m : motors) {
    for (const MotorRequest& r : take_queued(*m, [&](const MotorRequest& q) { return q.file_key == file_key; })) {
      drop_request(r);
    }
  }
  hub().completed.notify_all();
  // The test for remaining users runs inside stop_motors() under the registry mutex, so a file
  // that was noted since the erase above keeps the motors alive.
  stop_motors([](Hub& h) { return h.users.empty() ? take_all_motors(h) : std::vector<MotorPtr>{}; });
}

// Stops the motors whether or not files are still in use, and returns once their threads have
// ended.
void belt_motors_stop_all() {
  if (hub_built()) stop_motors(take_all_motors);
}

}  // namespace orvane_engine::motor
