// The link room: the tensor-parallel link between ranks, its frames and
// windows, and the socket operations behind an injectable table. It sits on
// top of the engine and uses only the runtime below it. Callers: dravik's
// link NIFs and benchmarks.
//
// One link of a tensor-parallel group: a TCP connection between two ranks on
// the nodes' own IPv4 addresses, armed once with the kernel's TLS 1.3
// AES-GCM-256 from key materials the caller passes at run time.
//
// A link goes bound -> open (connect, or born open by accept) -> ulp -> tx ->
// rx -> ready (arming); frames move only when ready. A failure that leaves
// the byte stream unusable makes it broken; closing makes it closed. Only a
// swap, which moves a fresh ready socket into a link, leaves broken or closed.
//
// Every failure is a TpLinkError whose message begins with its kind's name and
// ": "; the window layer turns that word back into a status code.
//
// Thread-safety: a TpLink is plain data; LinkCell puts it behind its own lock,
// which every step, frame and window operation holds for its whole run. The
// tuning record is process-wide: settings are plain relaxed stores and loads,
// counters atomic increments.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/src/result.hpp"

namespace orvane_engine::link {

// The kinds of TpLinkError, numbered as the messages' kinds.
enum class ErrKind : uint32_t {
  refused = 0,
  ktls_unavailable = 1,
  sys = 2,
  timeout = 3,
  auth_fail = 4,
  closed = 5,
  too_large = 6,
  state = 7,
  budget_exhausted = 8,
  protocol = 9,
  length_mismatch = 10,
  route_hash_mismatch = 11,
  all_empty = 12,
};

struct TpLinkError {
  ErrKind kind;
  std::string message;  // "<kind name>: <text>"
};

TpLinkError err_refused(std::string_view text);
TpLinkError err_ktls(std::string_view call, int errnum);
TpLinkError err_sys(std::string_view call, int errnum);
TpLinkError err_timeout();
TpLinkError err_auth_fail();
TpLinkError err_closed();
TpLinkError err_too_large(uint32_t announced);
TpLinkError err_state(std::string_view text);
TpLinkError err_budget_exhausted(uint64_t records_used);
TpLinkError err_protocol();
TpLinkError err_length_mismatch(uint32_t expected, uint32_t sent);
TpLinkError err_route_hash_mismatch();
TpLinkError err_all_empty();

template <class T>
using LinkResult = base::Outcome<T, TpLinkError>;
using LinkStatus = base::Outcome<void, TpLinkError>;

// Milliseconds from `now` to `deadline` as a poll timeout (at most INT_MAX).
int poll_timeout(uint64_t deadline, uint64_t now);
// Waits until `fd` shows `events` or the deadline passes: success, timeout
// or "sys: poll".
LinkStatus wait_for(int fd, short events, uint64_t deadline);

inline constexpr std::string_view kPoisoned = "the link's lock is poisoned";

enum class TpLinkState : uint8_t { bound = 0, open = 1, ulp = 2, tx = 3, rx = 4, ready = 5, broken = 6, closed = 7 };

// "bound" ... "closed".
std::string_view state_name(TpLinkState s) noexcept;

inline constexpr uint64_t kRecordAllowance = uint64_t{1} << 24;

struct TpLink {
  uint64_t records_used = 0;
  uint64_t records_received = 0;
  uint64_t record_allowance = kRecordAllowance;
  int fd = -1;
  TpLinkState state = TpLinkState::closed;
};

// A link behind its lock. The lock records poisoning: an exception that
// leaves a Guard's scope marks the cell poisoned, and lock() refuses it from
// then on. The cell closes the descriptor when it goes, unless the link is
// closed (its descriptor then belongs to nobody, or to another link).
class LinkCell {
 public:
  explicit LinkCell(TpLink link) noexcept : link_(link) {}
  LinkCell(const LinkCell&) = delete;
  LinkCell& operator=(const LinkCell&) = delete;
  ~LinkCell();

  class Guard {
   public:
    Guard(Guard&& o) noexcept
        : cell_(std::exchange(o.cell_, nullptr)), lock_(std::move(o.lock_)), uncaught_(o.uncaught_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard();
    TpLink& operator*() const noexcept { return cell_->link_; }
    TpLink* operator->() const noexcept { return &cell_->link_; }
    // Unlocks now; the guard is spent afterwards.
    void release() noexcept;

   private:
    friend class LinkCell;
    explicit Guard(LinkCell& c);
    Guard(LinkCell& c, std::unique_lock<std::mutex> locked);
    LinkCell* cell_;
    std::unique_lock<std::mutex> lock_;
    int uncaught_;
  };

  // The link under its lock, or nothing when the lock is poisoned.
  std::optional<Guard> lock();
  // The link under its lock, poisoned or not.
  Guard lock_even_poisoned();
  // Locks several cells in one global order (their addresses), whatever order
  // they are listed in, so no two callers can deadlock over a shared pair.
  // Answers the guards in the order of `cells`, poisoned or not.
  // REQUIRES: no cell listed twice.
  static std::vector<Guard> lock_all_even_poisoned(const std::vector<LinkCell*>& cells);
  // Closes the link under its lock even when the lock is poisoned: the
  // descriptor is a plain field, and a close reported done must be done.
  // Answers whether a descriptor was closed.
  bool close() noexcept;
  bool poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }
  // Tests: what a panic under the lock leaves behind.
  void poison_for_tests() noexcept { poisoned_.store(true, std::memory_order_release); }

 private:
  std::mutex mu_;
  std::atomic<bool> poisoned_{false};
  TpLink link_;
};

// The process-wide tuning record, zero at load.
struct TpLinkTuning {
  std::atomic<uint32_t> spin_us{0};
  std::atomic<uint32_t> busy_poll_us{0};
  std::atomic<bool> quickack{false};
  std::atomic<uint64_t> option_failures{0};
  std::atomic<uint64_t> spin_episodes{0};
};
TpLinkTuning& tuning() noexcept;

// The calling thread's spin budget in microseconds (0 when the thread
// starts); only the window operations set it, for one call.
uint32_t& thread_spin_budget() noexcept;

// Milliseconds and microseconds on CLOCK_MONOTONIC.
uint64_t now_ms() noexcept;
uint64_t now_us() noexcept;

// One direction's key material as the caller hands it over.
struct TpKeyMaterial {
  uint8_t key[32];
  uint8_t salt[4];
  uint8_t iv[8];
};
static_assert(sizeof(TpKeyMaterial) == 44);

// Overwrites the material with zero bytes in a way the compiler keeps.
void wipe(TpKeyMaterial& m) noexcept;

// The kernel's TLS 1.3 AES-GCM-256 crypto record for `m`, record sequence 0,
// written into `out` (56 bytes; the caller wipes it).
void build_crypto_record(const TpKeyMaterial& m, uint8_t (&out)[56]) noexcept;

struct Listener {
  int fd;
  uint16_t port;
};

struct Accepted {
  TpLink link;
  uint32_t peer_addr;  // network order
  uint16_t peer_port;  // host order
};

// Addresses are IPv4 in network order as u32 (the four bytes as handed).
LinkResult<std::pair<TpLink, uint16_t>> bind_local(uint32_t addr);
LinkResult<Listener> listen_local(uint32_t addr, uint16_t port);
LinkStatus link_connect(TpLink& link, uint32_t peer_addr, uint16_t peer_port, uint32_t deadline_ms);
// `allowed` empty optional: any peer; an empty list admits nobody.
LinkResult<Accepted> link_accept(int listen_fd, const std::optional<std::vector<uint32_t>>& allowed,
                                 uint32_t deadline_ms);
LinkStatus link_tcp_options(int fd);
// Wipes both materials on every path.
LinkStatus link_arm_ktls(TpLink& link, TpKeyMaterial& tx, TpKeyMaterial& rx);
LinkStatus link_swap(TpLink& target, TpLink& fresh);
// Closes the descriptor unless the link is closed; answers whether it did.
bool link_close(TpLink& link) noexcept;

}  // namespace orvane_engine::link
