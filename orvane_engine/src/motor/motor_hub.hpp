// The belt motors' shared state, for the motor room's own files: the motor
// and its request queues, the hub of pending pages and running motors, and
// the steps that complete or drop a request. Producers and the motor thread
// meet here; nothing outside the room includes it.
//
// Thread-safety: as belt_motor.hpp says; the motor's queues and the hub's
// pending set, registry and users are guarded by the mutexes their comments
// name.
#pragma once

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "base/src/panic.hpp"
#include "orvane_engine/src/belt/lent_buffer.hpp"
#include "orvane_engine/src/motor/belt_motor.hpp"

namespace orvane_engine::motor {

namespace detail {

using belt::BeltKey;
using belt::kPageBytes;
using io::IoError;
using Clock = std::chrono::steady_clock;
using cme = runtime::CascadeMotorExtra;

inline constexpr uint64_t kMaxRequestPages = 64;
inline constexpr uint64_t kSlotBytes = kMaxRequestPages * kPageBytes;  // 256 KiB
inline constexpr uint64_t kWakeUserData = UINT64_MAX;
inline constexpr uint64_t kCancelUserData = UINT64_MAX - 1;
inline constexpr uint64_t kUnknownRate = UINT64_MAX;
inline constexpr auto kHandoffLimit = std::chrono::seconds(2);
inline constexpr auto kRetryPause = std::chrono::milliseconds(1);

inline std::array<runtime::Counter, kWitnessCounts> g_counts{};
inline runtime::Counter g_chain_cut{0};
inline std::atomic<uint64_t> g_threads{0};

inline runtime::Counter& count(MotorCount c) { return g_counts[static_cast<size_t>(c)]; }
inline runtime::Counter& extra(cme slot) { return runtime::cascade_motor_extra[slot]; }

// A mutex that remembers a holder that failed while holding it.
struct PoisonMutex {
  std::mutex mu;
  std::atomic<bool> poisoned{false};
  const char* name;
  explicit PoisonMutex(const char* n) : name(n) {}
};

class Held {
 public:
  explicit Held(PoisonMutex& m) : m_(m), lock_(m.mu), unwinding_(std::uncaught_exceptions()) {
    if (m_.poisoned.load(std::memory_order_acquire)) {
      lock_.unlock();
      base::panic(std::string(m_.name) + ": the lock is poisoned (a holder failed while holding it)");
    }
  }
  ~Held() {
    if (lock_.owns_lock() && std::uncaught_exceptions() > unwinding_) m_.poisoned.store(true, std::memory_order_release);
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  std::unique_lock<std::mutex>& lock() { return lock_; }
  void unlock() { lock_.unlock(); }

 private:
  PoisonMutex& m_;
  std::unique_lock<std::mutex> lock_;
  int unwinding_;
};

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
  std::atomic<uint64_t> pieces{0};
  belt::RunMemory* run = nullptr;
  std::atomic<bool> failed{false};
  uint8_t cls = 0;
  uint8_t mode = 0;
  ~RunArm() {
    if (run != nullptr) run->release();
  }
};

enum RequestType : int { kPlainDemand = 0, kPlainOther = 1, kFetch = 2, kRunPiece = 3 };

struct MotorRequest {
  int type = kPlainDemand;
  std::shared_ptr<const FetchContext> ctx;
  uint64_t piece_index = 0;
  std::shared_ptr<RunArm> arm;
  MotorFilePtr file;
  uint64_t file_key = 0;
  uint64_t first_page = 0;
  uint64_t pages = 0;
  uint8_t kind = 0;
  uint8_t mode = 0;
};

inline size_t queue_of(const MotorRequest& r) {
  if (r.type == kPlainDemand || r.type == kPlainOther) return 0;
  return r.mode == kModeLow ? 2 : 1;
}

}  // namespace detail

// ---- The motor and the hub -------------------------------------------------------

class BeltMotor {
 public:
  BeltMotor(uint64_t dev, uint64_t depth, int wake_fd) : device(dev), depth(depth), wake_fd(wake_fd) {}
  ~BeltMotor() { ::close(wake_fd); }
  BeltMotor(const BeltMotor&) = delete;
  BeltMotor& operator=(const BeltMotor&) = delete;

  void wake() const {
    const uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  }

  const uint64_t device;
  const uint64_t depth;
  std::atomic<uint64_t> in_flight{0};
  const int wake_fd;
  std::atomic<bool> closed{false};
  std::atomic<bool> stopping{false};
  detail::PoisonMutex mu{"belt motor queues"};
  std::deque<detail::MotorRequest> queues[3];  // guarded by mu
  std::thread thread;
};

namespace detail {

struct Hub {
  PoisonMutex pending_mu{"belt motor pending reads"};
  std::condition_variable completed;
  std::set<BeltKey, KeyLess> pending;  // guarded by pending_mu
  PoisonMutex registry_mu{"belt motor registry"};
  std::unordered_map<uint64_t, MotorPtr> registry;  // guarded by registry_mu
  // File keys in use, with the motor and descriptor duplicate that
  // shard_motor made for the file (empty until then); guarded by registry_mu.
  std::unordered_map<uint64_t, ShardMotor> users;
};

inline std::atomic<Hub*> g_hub{nullptr};

// Made on first need (never freed: detached producers may still reach it);
// the page readers wait for pending pages from then on.
inline Hub& hub() {
  static Hub* h = [] {
    auto* made = new Hub();
    g_hub.store(made, std::memory_order_release);
    io::set_belt_handoff_wait(&belt_handoff_wait);
    return made;
  }();
  return *h;
}

inline bool hub_built() { return g_hub.load(std::memory_order_acquire) != nullptr; }

inline uint64_t page_at(uint64_t first, uint64_t i) { return first + i * kPageBytes; }

inline bool resident(belt::Belt& belt, uint64_t fk, uint8_t kind, uint64_t page) {
  return belt.lookup(fk, kind, page).present();
}

// REQUIRES: the pending mutex held.
inline void erase_pending(Hub& h, uint64_t fk, uint8_t kind, uint64_t first, uint64_t pages) {
  for (uint64_t i = 0; i < pages; ++i) h.pending.erase(BeltKey{fk, kind, page_at(first, i)});
}

inline void complete_pages(uint64_t fk, uint8_t kind, uint64_t first, uint64_t pages) {
  Hub& h = hub();
  {
    Held held(h.pending_mu);
    erase_pending(h, fk, kind, first, pages);
  }
  h.completed.notify_all();
}

// A request that never reaches the device: its pages complete and count as
// dropped.
inline void drop_request(const MotorRequest& r) {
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

inline void drain(BeltMotor& m) {
  for (const MotorRequest& r : take_queued(m, [](const MotorRequest&) { return true; })) drop_request(r);
  hub().completed.notify_all();
}

// Reads the records that a fetch request asked for in one page that arrived
// (or that was on the belt already) for the next hop of its chain.
void chain_from(const MotorRequest& r, uint64_t page, const uint8_t* data, BeltMotor& m);

// The body of a motor's thread: its ring, its loop, its end.
void motor_main(BeltMotor* m);

}  // namespace detail
}  // namespace orvane_engine::motor
