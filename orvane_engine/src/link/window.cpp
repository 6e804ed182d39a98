/*
 * Runs collective operations over a set of stream links by driving non-blocking reads and writes
 * from one poll loop. An operation checks its arguments, takes the locks of all its links, sets
 * the thread's spin budget and one deadline, then runs one phase (exchange) or two (window), each
 * moving a frame per peer both ways. A phase ends with all frames done or with the first failure,
 * and a failure part way through a frame marks that link broken. Results go to the caller's buffer
 * only after the last phase succeeds. The C entries look a handle up in a process-wide registry of
 * live windows and turn exceptions into a status.
 */
#include "orvane_engine/src/link/window.hpp"

#include <poll.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <functional>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "orvane_engine/src/link/frame.hpp"
#include "orvane_engine/src/link/sock_ops.hpp"

namespace orvane_engine::link {

namespace abi = base::tp_abi;

namespace {

// ---- registry of live windows -------------------------------------------------------

class WindowRegistry {
 public:
  // Holds a weak reference, so being listed does not keep a window alive. Its address is the key
  // and is also the handle that callers pass in.
  void add(TpWindow* w, const std::shared_ptr<TpWindow>& owner) {
    std::lock_guard<std::mutex> lock(mu_);
    live_[reinterpret_cast<uintptr_t>(w)] = owner;
  }
  // Called from the window's destructor, that is before its memory is freed. A later window at the
  // same address therefore cannot have its new entry erased by the old one.
  void remove(const TpWindow* w) {
    std::lock_guard<std::mutex> lock(mu_);
    live_.erase(reinterpret_cast<uintptr_t>(w));
  }
  // The number is used as a map key and nothing more, so any value may be passed. While a window
  // is being destroyed its entry can still be present, but lock() then gives null. A non-null
  // answer shares ownership and keeps the window alive for the caller.
  std::shared_ptr<TpWindow> find(uint64_t handle) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = live_.find(static_cast<uintptr_t>(handle));
    return it == live_.end() ? nullptr : it->second.lock();
  }

 private:
  std::mutex mu_;
  std::unordered_map<uintptr_t, std::weak_ptr<TpWindow>> live_;
};

WindowRegistry& registry() {
  // Never deleted: a window destroyed during process exit still calls remove(), which needs the
  // mutex and the map to exist.
  static WindowRegistry* r = new WindowRegistry();  // windows may outlive static teardown
  return *r;
}

// ---- one operation's frame: locks, spin budget, deadline -------------------------------

struct Failed {
  int32_t rank;
  TpLinkError error;
};

// Holds the locks of a window's links for as long as it lives and gives access to them by rank.
// The links pointers are valid only during that time.
class Locked {
 public:
  // Locks every link (in the one global order of LinkCell), or answers the
  // first poisoned rank in slot order, having released them all.
  static std::variant<Locked, Failed> take(TpWindow& w) {
    // links has one entry per rank, while cells, ranks and guards skip the empty own slot. With
    // own rank 1 of 3, ranks is {0, 2} and guards[1] belongs to links[2].
    Locked l;
    l.links.assign(w.rank_count(), nullptr);
    std::vector<LinkCell*> cells;
    std::vector<uint64_t> ranks;
    for (uint64_t r = 0; r < w.rank_count(); ++r) {
      if (!w.slots()[r]) continue;
      cells.push_back(w.slots()[r].get());
      ranks.push_back(r);
    }
    // All locks are taken before any poison check, so the answer is the lowest poisoned rank
    // whatever order the locks were acquired in.
    l.guards = LinkCell::lock_all_even_poisoned(cells);
    for (size_t i = 0; i < cells.size(); ++i) {
      if (cells[i]->poisoned()) {
        l.guards.clear();
        return Failed{static_cast<int32_t>(ranks[i]), err_state(kPoisoned)};
      }
      l.links[ranks[i]] = &*l.guards[i];
    }
    return l;
  }
  ~Locked() {
    // Released by hand because the order in which a vector destroys its elements is not fixed by
    // the standard.
    for (LinkCell::Guard& g : guards) g.release();  // slot order
  }
  // A moved-from vector is empty, so the destructor of the source releases nothing and each guard
  // is released once, by the final holder.
  Locked(Locked&&) = default;

  std::vector<TpLink*> links;  // null at the own rank

 private:
  Locked() = default;
  std::vector<LinkCell::Guard> guards;
};

// The thread's spin budget for one call, restored on every path.
class SpinScope {
 public:
  // The budget belongs to the thread, not to the window, so the old value is saved first and put
  // back by the destructor, also when an exception passes through. Without spin it is 0, which
  // makes a phase go straight to poll.
  explicit SpinScope(bool spin) : saved_(thread_spin_budget()) {
    thread_spin_budget() = spin ? tuning().spin_us.load(std::memory_order_relaxed) : 0;
  }
  ~SpinScope() { thread_spin_budget() = saved_; }
  SpinScope(const SpinScope&) = delete;
  SpinScope& operator=(const SpinScope&) = delete;

 private:
  uint32_t saved_;
};

// ---- one phase: every peer sends one frame and receives one, all at once ----------------

struct Outgoing {
  // The header is a copy, but the payload is only pointed to: its buffer must stay in place until
  // the phase has run. pos counts over header and payload together, so one number says where a
  // partial write stopped.
  FrameHeader header{};
  const uint8_t* payload = nullptr;
  size_t len = 0;
  size_t pos = 0;
  bool active = false;
  size_t total() const { return kHeaderBytes + len; }
};

// Receive state for one frame. The payload buffer stays empty until the header has been read and
// accepted, and max bounds the length a peer can announce.
struct Incoming {
  uint32_t max = 0;
  FrameHeader header{};
  size_t header_got = 0;
  std::vector<uint8_t> payload;
  size_t payload_got = 0;
  bool active = false;
  bool header_done() const { return header_got == kHeaderBytes; }
};

// Checks a received header (its length is within the maximum); answers the
// failure, having broken the link, or nothing.
using HeaderCheck = std::optional<TpLinkError> (*)(TpLink& link, const FrameHeader& got, const void* ctx,
                                                  uint64_t rank);

// One round of frames over links that the caller has locked. Queue the frames with send() and
// receive(), call run() once, then read payload(). It keeps a reference to the links vector, which
// must outlive it; ranks that were not queued are skipped, which is how the null entry at the own
// rank is never touched.
class Phase {
 public:
  Phase(std::vector<TpLink*>& links, uint64_t deadline)
      : links_(links), out_(links.size()), in_(links.size()), deadline_(deadline) {}

  void send(uint64_t r, const FrameHeader& header, const uint8_t* payload, size_t len) {
    out_[r] = Outgoing{header, payload, len, 0, true};
  }
  void receive(uint64_t r, uint32_t max) {
    in_[r] = Incoming{};
    in_[r].max = max;
    in_[r].active = true;
  }
  std::vector<uint8_t>& payload(uint64_t r) { return in_[r].payload; }
  const FrameHeader& header(uint64_t r) const { return in_[r].header; }

  std::optional<Failed> run(HeaderCheck check, const void* ctx) {
    std::optional<Failed> f = run_inner(check, ctx);
    // A rank of -1 becomes the largest uint64_t here, which matches no link, so every half-moved
    // link is then broken.
    if (f) break_partial(static_cast<uint64_t>(f->rank));
    return f;
  }

 private:
  // Looks at every queued frame before the first byte moves, so a refusal here leaves all streams
  // at a frame boundary and no link half used.
  std::optional<Failed> precheck() {
    for (uint64_t r = 0; r < links_.size(); ++r) {
      if (!out_[r].active) continue;
      TpLink& l = *links_[r];
      if (l.state != TpLinkState::ready) {
        return Failed{int32_t(r), err_state("send needs an ARMED link (no byte ever leaves before TLS_TX)")};
      }
      // The charge is compared before sending and booked in pump_out once the frame is complete.
      // With an allowance of 100 and 98 used, a frame charged 2 still goes and one charged 3 is
      // refused.
      if (l.records_used + frame_charge(out_[r].len) > l.record_allowance) {
        return Failed{int32_t(r), err_budget_exhausted(l.records_used)};
      }
    }
    for (uint64_t r = 0; r < links_.size(); ++r) {
      if (in_[r].active && links_[r]->state != TpLinkState::ready) {
        return Failed{int32_t(r), err_state("recv needs an ARMED link")};
      }
    }
    return std::nullopt;
  }

  // Writes until the socket would block; true when the frame is out.
  std::optional<TpLinkError> pump_out(TpLink& l, Outgoing& o) {
    // An empty result means no failure, not that the frame is out: o.active tells whether bytes
    // remain. With a 32-byte header and a 100-byte payload, a first write of 50 leaves pos at 50,
    // and the next one starts at payload byte 18 with 82 to go.
    while (o.pos < o.total()) {
      iovec iov[2];
      int n = 0;
      if (o.pos < kHeaderBytes) {
        iov[n++] = {o.header.data() + o.pos, kHeaderBytes - o.pos};
        if (o.len > 0) iov[n++] = {const_cast<uint8_t*>(o.payload), o.len};
      } else {
        iov[n++] = {const_cast<uint8_t*>(o.payload) + (o.pos - kHeaderBytes), o.total() - o.pos};
      }
      const ssize_t w = sock_ops().writev(l.fd, iov, n);
      if (w > 0) {
        o.pos += static_cast<size_t>(w);
        continue;
      }
      // A write of zero bytes is treated like a full socket. An interrupted call also returns to
      // the loop in run_inner, which comes back to this frame and checks the deadline in between.
      const int e = w == 0 ? EAGAIN : errno;
      if (e == EAGAIN || e == EINTR) return std::nullopt;
      return write_failure(l, e);
    }
    l.records_used += frame_charge(o.len);
    o.active = false;
    return std::nullopt;
  }

  // Reads one frame as far as the socket allows, header first, then payload. As in pump_out, an
  // empty result covers both finished and blocked, and in.active tells them apart. A frame with
  // length 0 is complete as soon as its header is accepted.
  std::optional<TpLinkError> pump_in(TpLink& l, Incoming& in, HeaderCheck check, const void* ctx, uint64_t rank) {
    for (;;) {
      uint8_t* dst;
      size_t want;
      if (!in.header_done()) {
        dst = in.header.data() + in.header_got;
        want = kHeaderBytes - in.header_got;
      } else if (in.payload_got < in.payload.size()) {
        dst = in.payload.data() + in.payload_got;
        want = in.payload.size() - in.payload_got;
      } else {
        after_receive(l);
        in.active = false;
        return std::nullopt;
      }
      // want never reaches past the current frame. A fast peer may already have sent its
      // second-phase frame, and those bytes must stay in the socket for the next Phase.
      const ssize_t r = sock_ops().read(l.fd, dst, want);
      if (r == 0) return read_failure(l, 0);
      if (r < 0) {
        const int e = errno;
        if (e == EAGAIN || e == EINTR) return std::nullopt;
        return read_failure(l, e);
      }
      if (!in.header_done()) {
        in.header_got += static_cast<size_t>(r);
        if (in.header_done()) {
          const uint32_t len = header_u32(in.header.data(), abi::kHeaderLenOffset);
          // The length comes from the peer, so it is bounded before any memory is allocated for
          // it. The link is broken because the announced payload would remain unread in the
          // stream.
          if (len > in.max) {
            l.state = TpLinkState::broken;
            return err_too_large(len);
          }
          if (std::optional<TpLinkError> bad = check(l, in.header, ctx, rank)) return bad;
          // Sized only after the check has accepted the header; from here payload.size() is the
          // number of bytes to wait for.
          in.payload.assign(len, 0);
        }
      } else {
        in.payload_got += static_cast<size_t>(r);
      }
    }
  }

  std::optional<Failed> run_inner(HeaderCheck check, const void* ctx) {
    if (std::optional<Failed> f = precheck()) return f;
    // Each round pumps every active frame once, then spins, sleeps in poll or ends. Sends and
    // receives alternate within a round, so a peer that cannot accept more until we read does not
    // stall both sides.
    const uint32_t budget = thread_spin_budget();
    bool spin_set = false;
    uint64_t spin_until = 0;
    std::vector<pollfd> fds;
    std::vector<uint64_t> ranks;
    for (;;) {
      bool pending = false;
      for (uint64_t r = 0; r < links_.size(); ++r) {
        if (out_[r].active) {
          if (std::optional<TpLinkError> e = pump_out(*links_[r], out_[r])) return Failed{int32_t(r), std::move(*e)};
          pending |= out_[r].active;
        }
        if (in_[r].active) {
          if (std::optional<TpLinkError> e = pump_in(*links_[r], in_[r], check, ctx, r)) {
            return Failed{int32_t(r), std::move(*e)};
          }
          pending |= in_[r].active;
        }
      }
      if (!pending) return std::nullopt;
      if (budget != 0) {
        const uint64_t now = now_us();
        if (!spin_set) {
          spin_set = true;
          // The spin window opens once per phase, after the first round that left work over, and
          // never passes the deadline. Time is in microseconds here and the deadline in
          // milliseconds: at now 1000000 with a budget of 50 and a deadline of 2000, spinning ends
          // at 1000050. After that, each round that leaves work goes to poll.
          spin_until = std::min(now + budget, deadline_ * 1000);
          tuning().spin_episodes.fetch_add(1, std::memory_order_relaxed);
        }
        if (now < spin_until) {
          __builtin_ia32_pause();
          continue;
        }
      }
      const uint64_t now = now_ms();
      if (now >= deadline_) return timed_out();
      fds.clear();
      ranks.clear();
      for (uint64_t r = 0; r < links_.size(); ++r) {
        short ev = 0;
        if (out_[r].active) ev |= POLLOUT;
        if (in_[r].active) ev |= POLLIN;
        if (ev == 0) continue;
        fds.push_back({links_[r]->fd, ev, 0});
        ranks.push_back(r);
      }
      // The returned events are not looked at: whatever woke poll, the next round pumps all active
      // links, and an error or hang-up shows in their read or write. A poll that runs out also
      // gets one last round before the deadline test.
      const int p = sock_ops().poll(fds.data(), fds.size(), poll_timeout(deadline_, now));
      if (p < 0 && errno != EINTR) return Failed{int32_t(ranks.front()), err_sys("poll", errno)};
    }
  }

  // The deadline passed: the first link still moving, sends before receives
  // in rank order, is the one that timed out.
  Failed timed_out() {
    for (uint64_t r = 0; r < links_.size(); ++r) {
      if (out_[r].active) {
        links_[r]->state = TpLinkState::broken;
        return Failed{int32_t(r), err_timeout()};
      }
    }
    for (uint64_t r = 0; r < links_.size(); ++r) {
      if (in_[r].active) {
        links_[r]->state = TpLinkState::broken;
        return Failed{int32_t(r), err_timeout()};
      }
    }
    return Failed{-1, err_timeout()};  // unreachable: something was pending
  }

  // A frame cut off half way leaves its stream unusable: break every such
  // link, beside the one whose failure ended the phase.
  void break_partial(uint64_t failed) {
    // Only frames still active can be half done, and those with no byte moved keep their link's
    // state. The failed rank is left to the code that reported it.
    for (uint64_t r = 0; r < links_.size(); ++r) {
      if (r == failed || links_[r] == nullptr) continue;
      const bool half_out = out_[r].active && out_[r].pos > 0;
      const bool half_in = in_[r].active && in_[r].header_got > 0;
      if (half_out || half_in) links_[r]->state = TpLinkState::broken;
    }
  }

  std::vector<TpLink*>& links_;
  std::vector<Outgoing> out_;
  std::vector<Incoming> in_;
  uint64_t deadline_;
};

bool same_name(const FrameHeader& got, const uint8_t* mine) {
  return std::memcmp(got.data(), mine, abi::kHeaderNameBytes) == 0;
}

// ---- failure reporting ------------------------------------------------------------------

int64_t fail(TpErrorRecord* err, int32_t rank, const TpLinkError& e) {
  // Every refused or failed operation comes through here, so -1 is the one failure value, and the
  // record says why if the caller gave one.
  fill_error_record(err, rank, status_of_kind(e.kind), e.message);
  return -1;
}

// Rank -1 says that no particular link is to blame; used for bad arguments and bad handles.
int64_t fail_refused(TpErrorRecord* err, const std::string& text) { return fail(err, -1, err_refused(text)); }

constexpr std::string_view kPanicMessage =
    "panic: the TP window panicked inside the C entry; nothing was written past out_cap";

std::string_view kNotWindow = "not a TP window (a null, released or foreign pointer)";

// A deadline of 0 is raised to 1 ms, so it means a very short wait, not an endless one.
uint64_t op_deadline(uint32_t deadline_ms) { return now_ms() + std::max<uint32_t>(deadline_ms, 1); }

// ---- the exchange ---------------------------------------------------------------------------

struct ExchangeCtx {
  const uint8_t* header;
  const uint32_t* expect;
};

// Accepts a frame only if it carries the same name bytes as our own header and exactly the length
// expected from that rank. Longer frames were already turned away by max in pump_in, so a mismatch
// here means a shorter one.
std::optional<TpLinkError> exchange_check(TpLink& l, const FrameHeader& got, const void* ctx, uint64_t rank) {
  const auto* c = static_cast<const ExchangeCtx*>(ctx);
  if (!same_name(got, c->header)) {
    l.state = TpLinkState::broken;
    return err_protocol();
  }
  const uint32_t len = header_u32(got.data(), abi::kHeaderLenOffset);
  if (len != c->expect[rank]) {
    l.state = TpLinkState::broken;
    return err_length_mismatch(c->expect[rank], len);
  }
  return std::nullopt;
}

// ---- the window operation ----------------------------------------------------------------------

struct ReduceCtx {
  const uint8_t* header;
  uint32_t phase;
  uint64_t exact;        // bytes a non-empty payload must hold (the whole payload in the second phase)
  bool empty_allowed;    // first phase: an empty payload contributes nothing
  const uint64_t* per_rank_exact;  // second phase: bytes per sender, or null
};

// Also compares the phase word, so that a frame of one phase is not taken for the other when both
// carry the same name.
std::optional<TpLinkError> reduce_check(TpLink& l, const FrameHeader& got, const void* ctx, uint64_t rank) {
  const auto* c = static_cast<const ReduceCtx*>(ctx);
  if (!same_name(got, c->header) || header_u32(got.data(), abi::kHeaderPhaseOffset) != c->phase) {
    l.state = TpLinkState::broken;
    return err_protocol();
  }
  const uint32_t len = header_u32(got.data(), abi::kHeaderLenOffset);
  // In the first phase all peers send us the same chunk range, so one size fits all; in the second
  // each peer sends its own chunk, whose size depends on the rank.
  const uint64_t exact = c->per_rank_exact != nullptr ? c->per_rank_exact[rank] : c->exact;
  if ((len == 0 && c->empty_allowed) || len == exact) return std::nullopt;
  l.state = TpLinkState::broken;
  return err_length_mismatch(static_cast<uint32_t>(exact), len);
}

// Takes only the name bytes from the caller's header and writes length and phase itself. bytes is
// narrowed to 32 bits, so callers must have checked it against kMaxFramePayload.
FrameHeader window_header(const uint8_t* header, uint64_t bytes, uint32_t phase) {
  FrameHeader h{};
  std::memcpy(h.data(), header, abi::kHeaderNameBytes);
  put_header_u32(h.data(), abi::kHeaderLenOffset, static_cast<uint32_t>(bytes));
  put_header_u32(h.data(), abi::kHeaderPhaseOffset, phase);
  return h;
}

// Frames carry at most u32 bytes.
constexpr uint64_t kMaxFramePayload = UINT32_MAX;

}  // namespace

// ---- TpWindow ----------------------------------------------------------------------------------

TpWindow::TpWindow(std::vector<std::shared_ptr<LinkCell>> slots, uint64_t own)
    : slots_(std::move(slots)), rank_count_(slots_.size()), own_rank_(own) {}

TpWindow::~TpWindow() { registry().remove(this); }

LinkResult<std::shared_ptr<TpWindow>> window_check_slots(std::vector<std::shared_ptr<LinkCell>> slots) {
  // The single empty slot marks the own rank, so none or two would leave it undefined. A list
  // holding just one empty slot passes and gives a window without peers.
  const size_t empties = std::count(slots.begin(), slots.end(), nullptr);
  if (empties != 1) {
    return err_refused("a window lists every rank in order: a link at every peer slot, nil at its own slot only");
  }
  // One link at two ranks would be locked twice by one operation.
  std::vector<LinkCell*> cells;
  for (const auto& c : slots) {
    if (c) cells.push_back(c.get());
  }
  // std::less gives a total order even for pointers to unrelated objects, which the sort needs to
  // bring duplicates side by side.
  std::sort(cells.begin(), cells.end(), std::less<>());
  if (std::adjacent_find(cells.begin(), cells.end()) != cells.end()) {
    return err_refused("a window lists each peer's link once: one link is at two ranks");
  }
  // Must be computed before slots is moved into the window on the next line.
  const uint64_t own = static_cast<uint64_t>(std::find(slots.begin(), slots.end(), nullptr) - slots.begin());
  std::shared_ptr<TpWindow> w(new TpWindow(std::move(slots), own));
  // Registered only once a shared owner exists, since the registry stores a weak reference made
  // from it.
  registry().add(w.get(), w);
  return w;
}

std::shared_ptr<TpWindow> window_of_handle(uint64_t handle) {
  if (handle == 0) return nullptr;
  std::shared_ptr<TpWindow> w = registry().find(handle);
  // The tag is read only after the registry has returned an owning pointer, so this never touches
  // memory behind an unknown handle.
  if (w && w->tag() != kWindowTag) return nullptr;
  return w;
}

// The product is taken in 128 bits, since n * j can exceed 64. Chunks meet without gaps: n = 10
// over 4 ranks gives 0-2, 2-5, 5-7 and 7-10. The last is always a longest one, and with n below
// ranks some are empty. ranks must not be 0.
Chunk chunk_of(uint64_t j, uint64_t n, uint64_t ranks) noexcept {
  const auto wide = static_cast<unsigned __int128>(n);
  return {static_cast<uint64_t>(wide * j / ranks), static_cast<uint64_t>(wide * (j + 1) / ranks)};
}

uint32_t status_of_kind(ErrKind kind) noexcept {
  switch (kind) {
    case ErrKind::refused: return abi::kStatusRefused;
    case ErrKind::ktls_unavailable: return abi::kStatusKtlsUnavailable;
    case ErrKind::sys: return abi::kStatusSys;
    case ErrKind::timeout: return abi::kStatusTimeout;
    case ErrKind::auth_fail: return abi::kStatusAuthFail;
    case ErrKind::closed: return abi::kStatusClosed;
    case ErrKind::too_large: return abi::kStatusTooLarge;
    case ErrKind::state: return abi::kStatusState;
    case ErrKind::budget_exhausted: return abi::kStatusBudgetExhausted;
    case ErrKind::protocol: return abi::kStatusProtocol;
    case ErrKind::length_mismatch: return abi::kStatusLengthMismatch;
    case ErrKind::route_hash_mismatch: return abi::kStatusRouteHashMismatch;
    case ErrKind::all_empty: return abi::kStatusAllEmpty;
  }
  return abi::kStatusNone;
}

// The text is cut at the record's limit and gets no terminating zero; readers must use len.
void fill_error_record(TpErrorRecord* err, int32_t rank, uint32_t status, std::string_view message) noexcept {
  if (err == nullptr) return;
  err->rank = rank;
  err->status = status;
  const size_t n = std::min(message.size(), abi::kErrorMessageMax);
  err->len = static_cast<uint32_t>(n);
  std::memcpy(err->msg, message.data(), n);
}

// Arguments are checked before any lock is taken, so a refusal neither waits nor moves a byte.
// Returns the number of bytes written to out, or -1.
int64_t window_exchange(TpWindow& w, const uint8_t* header, const uint8_t* payload, uint64_t payload_len,
                        const uint32_t* expect, uint64_t n, uint8_t* out, uint64_t out_cap, uint32_t deadline_ms,
                        TpErrorRecord* err) {
  if (header == nullptr) return fail_refused(err, "header is null with a length of 32");
  if (n > 0 && expect == nullptr) return fail_refused(err, "expect is null with a length of " + std::to_string(n));
  if (n != w.rank_count()) {
    return fail_refused(err, "expect lists " + std::to_string(n) + " ranks, the window has " +
                                 std::to_string(w.rank_count()));
  }
  const uint64_t own = w.own_rank();
  uint64_t total = 0;
  for (uint64_t r = 0; r < n; ++r) {
    if (r != own) total += expect[r];
  }
  // out may be null when the peers' parts add up to nothing. The entry at the own rank is not
  // counted, since the own part is never copied to out.
  if (total > out_cap || (out == nullptr && total > 0)) {
    return fail_refused(err, "the peers' parts need " + std::to_string(total) + " bytes, out_cap is " +
                                 std::to_string(out_cap));
  }
  if (payload_len > 0 && payload == nullptr) {
    return fail_refused(err, "payload is null with a length of " + std::to_string(payload_len));
  }
  if (payload_len > kMaxFramePayload) {
    return fail_refused(err, "payload of " + std::to_string(payload_len) + " bytes is over a frame's 4294967295");
  }

  auto taken = Locked::take(w);
  if (auto* f = std::get_if<Failed>(&taken)) return fail(err, f->rank, f->error);
  Locked& locked = std::get<Locked>(taken);
  SpinScope spin(w.spin());
  // The clock starts once the locks are held, so time spent waiting for them is not part of
  // deadline_ms.
  const uint64_t deadline = op_deadline(deadline_ms);

  FrameHeader h{};
  // Unlike the window operation, this sends the caller's header as it stands, so its length field
  // has to equal payload_len for peers to find the end of the frame.
  std::memcpy(h.data(), header, kHeaderBytes);
  Phase phase(locked.links, deadline);
  for (uint64_t r = 0; r < n; ++r) {
    if (r == own) continue;
    phase.send(r, h, payload, payload_len);
    phase.receive(r, expect[r]);
  }
  const ExchangeCtx ctx{header, expect};
  if (std::optional<Failed> f = phase.run(&exchange_check, &ctx)) return fail(err, f->rank, f->error);

  // Every link is credited the same amount, that of the largest entry in expect: with parts of 10
  // and 50000 bytes, both links get the charge for 50000.
  uint32_t largest = 0;
  for (uint64_t r = 0; r < n; ++r) largest = std::max(largest, expect[r]);
  const uint64_t received = frame_charge(largest);
  for (TpLink* l : locked.links) {
    if (l != nullptr) l->records_received += received;
  }
  // Parts are packed in rank order with no gap for the own one. With expect {3, 5, 2} and own rank
  // 1, rank 0 lands at 0, rank 2 at 3, and the result is 5.
  uint64_t at = 0;
  for (uint64_t r = 0; r < n; ++r) {
    if (r == own) continue;
    const std::vector<uint8_t>& part = phase.payload(r);
    if (!part.empty()) std::memcpy(out + at, part.data(), part.size());
    at += part.size();
  }
  return static_cast<int64_t>(at);
}

// Each rank owns one chunk of the first n_sum values: it collects that chunk from all, sums it and
// sends the sum back. The n_trailer words after them are compared, not summed. A rank with
// data_len 0 takes part without contributing and still receives the result.
int64_t window_allreduce(TpWindow& w, const uint8_t* header, const float* data, uint64_t data_len, uint64_t n_sum,
                         uint64_t n_trailer, float* out, uint64_t out_cap, uint32_t deadline_ms,
                         TpErrorRecord* err) {
  if (header == nullptr) return fail_refused(err, "header is null with a length of 32");
  const uint64_t want = n_sum + n_trailer;
  // want < n_sum catches a sum that wrapped around 64 bits.
  if (want < n_sum || want > out_cap || out == nullptr) {
    return fail_refused(err, "the sum needs " + std::to_string(want) + " floats, out_cap is " + std::to_string(out_cap));
  }
  if (data_len > 0 && data == nullptr) {
    return fail_refused(err, "data is null with a length of " + std::to_string(data_len));
  }

  auto taken = Locked::take(w);
  if (auto* f = std::get_if<Failed>(&taken)) return fail(err, f->rank, f->error);
  Locked& locked = std::get<Locked>(taken);
  SpinScope spin(w.spin());

  const uint64_t N = w.rank_count();
  const uint64_t m = w.own_rank();
  if (m >= N || w.slots()[m]) {
    return fail(err, static_cast<int32_t>(m), err_refused("the own rank must be inside the list and its slot None"));
  }
  // Data is either absent or complete with its trailer; anything between would make the chunk
  // offsets below read past its end.
  if (data_len != 0 && data_len != want) {
    return fail(err, static_cast<int32_t>(m),
                err_length_mismatch(static_cast<uint32_t>(want * 4), static_cast<uint32_t>(data_len * 4)));
  }
  const Chunk mine = chunk_of(m, n_sum, N);
  const uint64_t first_bytes = (mine.len() + n_trailer) * 4;
  // Checking the own and the last chunk covers all peers, because no chunk is longer than the
  // last.
  if (first_bytes > kMaxFramePayload || (chunk_of(N - 1, n_sum, N).len() + n_trailer) * 4 > kMaxFramePayload) {
    return fail(err, static_cast<int32_t>(m), err_refused("a chunk is over a frame's 4294967295 bytes"));
  }
  const uint64_t deadline = op_deadline(deadline_ms);
  const bool contributes = data_len != 0;
  const float* trailer = contributes ? data + n_sum : nullptr;

  // First phase: chunk j and the trailer to rank j, in one buffer per peer.
  std::vector<std::vector<uint8_t>> sends(N);
  Phase one(locked.links, deadline);
  for (uint64_t j = 0; j < N; ++j) {
    if (j == m) continue;
    // The phase keeps a pointer into this buffer, so sends is given its full size up front and
    // outlives the run. A rank that does not contribute leaves it empty and sends a header with
    // length 0.
    std::vector<uint8_t>& buf = sends[j];
    if (contributes) {
      const Chunk c = chunk_of(j, n_sum, N);
      buf.resize((c.len() + n_trailer) * 4);
      if (c.len() > 0) std::memcpy(buf.data(), data + c.begin, c.len() * 4);
      if (n_trailer > 0) std::memcpy(buf.data() + c.len() * 4, trailer, n_trailer * 4);
    }
    one.send(j, window_header(header, buf.size(), kPhaseReduceScatter), buf.data(), buf.size());
    one.receive(j, static_cast<uint32_t>(first_bytes));
  }
  const ReduceCtx first_ctx{header, kPhaseReduceScatter, first_bytes, true, nullptr};
  if (std::optional<Failed> f = one.run(&reduce_check, &first_ctx)) return fail(err, f->rank, f->error);

  // Parts and trailers of every rank, in rank order; null where absent. A
  // received payload is copied out as f32 values rather than read in place.
  std::vector<std::vector<float>> values(N);
  std::vector<const float*> part(N, nullptr), trail(N, nullptr);
  for (uint64_t j = 0; j < N; ++j) {
    if (j == m) {
      if (contributes) {
        part[j] = data + mine.begin;
        trail[j] = trailer;
      }
      continue;
    }
    // reduce_check let through only an empty payload or exactly first_bytes, so the size is a
    // multiple of 4 and holds the own chunk followed by the trailer.
    const std::vector<uint8_t>& got = one.payload(j);
    if (got.empty()) continue;
    values[j].resize(got.size() / 4);
    std::memcpy(values[j].data(), got.data(), got.size());
    part[j] = values[j].data();
    trail[j] = values[j].data() + mine.len();
  }
  const float* reference = nullptr;
  // Trailers are compared as bytes, so equal NaN patterns agree and 0.0 differs from -0.0. The
  // first contributor's trailer is the reference; the rank reported is the first that differs from
  // it, which need not be the one that is wrong.
  for (uint64_t j = 0; j < N; ++j) {
    if (part[j] == nullptr) continue;
    if (reference == nullptr) {
      reference = trail[j];
      continue;
    }
    if (n_trailer > 0 && std::memcmp(reference, trail[j], n_trailer * 4) != 0) {
      return fail(err, static_cast<int32_t>(j), err_route_hash_mismatch());
    }
  }
  std::vector<float> sum;
  bool any = false;
  for (uint64_t j = 0; j < N; ++j) {
    if (part[j] == nullptr) continue;
    if (!any) {
      // Starts from a copy of the first part instead of zeros, which keeps a -0.0 as it is. Float
      // addition depends on order, so the loop must stay in rank order: with rank 0 absent, the
      // sum is (part 1 + part 2) + part 3.
      sum.assign(part[j], part[j] + mine.len());
      any = true;
      continue;
    }
    for (uint64_t i = 0; i < mine.len(); ++i) sum[i] = sum[i] + part[j][i];
  }
  if (!any) return fail(err, static_cast<int32_t>(m), err_all_empty());

  // Second phase: the summed chunk m to every peer; chunk j from rank j.
  std::vector<float> result(want, 0.0f);
  // The result is assembled aside and copied to out at the very end. A failed second phase thus
  // leaves out untouched, and out may overlap data.
  if (mine.len() > 0) std::memcpy(result.data() + mine.begin, sum.data(), mine.len() * 4);
  std::vector<uint64_t> exact(N, 0);
  const auto* summed = reinterpret_cast<const uint8_t*>(sum.data());
  Phase two(locked.links, deadline);
  for (uint64_t j = 0; j < N; ++j) {
    if (j == m) continue;
    exact[j] = chunk_of(j, n_sum, N).len() * 4;
    two.send(j, window_header(header, mine.len() * 4, kPhaseAllGather), summed, mine.len() * 4);
    two.receive(j, static_cast<uint32_t>(exact[j]));
  }
  // No empty payload is allowed as such, but a rank whose chunk has no values still passes, as its
  // exact size is 0.
  const ReduceCtx second_ctx{header, kPhaseAllGather, 0, false, exact.data()};
  if (std::optional<Failed> f = two.run(&reduce_check, &second_ctx)) return fail(err, f->rank, f->error);
  for (uint64_t j = 0; j < N; ++j) {
    if (j == m) continue;
    const std::vector<uint8_t>& got = two.payload(j);
    if (!got.empty()) std::memcpy(result.data() + chunk_of(j, n_sum, N).begin, got.data(), got.size());
  }
  if (n_trailer > 0) std::memcpy(result.data() + n_sum, reference, n_trailer * 4);

  // The longest chunk, n_sum / N rounded up, stands for all, so every link is credited alike: 10
  // values over 4 ranks count as 3. The factor 2 is for the two phases.
  const uint64_t ceil_chunk = N == 0 ? 0 : (n_sum + N - 1) / N;
  const uint64_t received = 2 * ((4 * (ceil_chunk + n_trailer) + 16415) / kRecordPlaintext);
  for (TpLink* l : locked.links) {
    if (l != nullptr) l->records_received += received;
  }
  if (want > 0) std::memcpy(out, result.data(), want * 4);
  return static_cast<int64_t>(want);
}

// ---- the C entries -------------------------------------------------------------------------

namespace {

// Exceptions must not cross into C callers. By the time the handler runs, unwinding has released
// the link locks and restored the spin budget. w shares ownership, so the window stays alive
// during the call.
int64_t entry_exchange(uint64_t window, const uint8_t* header, const uint8_t* payload, uint64_t payload_len,
                       const uint32_t* expect, uint64_t n, uint8_t* out, uint64_t out_cap, uint32_t deadline_ms,
                       TpErrorRecord* err) {
  try {
    std::shared_ptr<TpWindow> w = window_of_handle(window);
    if (!w) return fail_refused(err, std::string(kNotWindow));
    return window_exchange(*w, header, payload, payload_len, expect, n, out, out_cap, deadline_ms, err);
  } catch (...) {
    fill_error_record(err, -1, abi::kStatusPanic, kPanicMessage);
    return -1;
  }
}

int64_t entry_window(uint64_t window, const uint8_t* header, const float* data, uint64_t data_len, uint64_t n_sum,
                     uint64_t n_trailer, float* out, uint64_t out_cap, uint32_t deadline_ms, TpErrorRecord* err) {
  try {
    std::shared_ptr<TpWindow> w = window_of_handle(window);
    if (!w) return fail_refused(err, std::string(kNotWindow));
    return window_allreduce(*w, header, data, data_len, n_sum, n_trailer, out, out_cap, deadline_ms, err);
  } catch (...) {
    fill_error_record(err, -1, abi::kStatusPanic, kPanicMessage);
    return -1;
  }
}

}  // namespace

extern "C" {
// The two C entries of the table; plain C functions so that the model
// library calls them directly.
int64_t tp_entry_exchange(uint64_t window, const uint8_t* header, const uint8_t* payload, uint64_t payload_len,
                          const uint32_t* expect, uint64_t n, uint8_t* out, uint64_t out_cap, uint32_t deadline_ms,
                          TpErrorRecord* err) {
  return entry_exchange(window, header, payload, payload_len, expect, n, out, out_cap, deadline_ms, err);
}
int64_t tp_entry_window(uint64_t window, const uint8_t* header, const float* data, uint64_t data_len, uint64_t n_sum,
                        uint64_t n_trailer, float* out, uint64_t out_cap, uint32_t deadline_ms, TpErrorRecord* err) {
  return entry_window(window, header, data, data_len, n_sum, n_trailer, out, out_cap, deadline_ms, err);
}
}

// constinit makes the build fail if the table ever needed run-time initialisation, so other static
// initialisers can use it in any order. The fields are filled by position: ABI number, exchange,
// window.
constinit const TpEntry kTpEntry{abi::kTpEntryAbi, &tp_entry_exchange, &tp_entry_window};

const TpEntry& tp_entry_table() noexcept { return kTpEntry; }

}  // namespace orvane_engine::link
