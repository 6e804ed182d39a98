/*
 * Builds and tears down the sockets that tensor-parallel links run on, and guards each link with a
 * lock that remembers failures. A socket comes from bind_local and link_connect on one side, or
 * listen_local and link_accept on the other; link_arm_ktls then hands its keys to the kernel, and
 * link_swap can move the result into an existing link. These steps change a plain TpLink and take
 * no lock themselves, so the caller holds the LinkCell around them. System calls go through the
 * sock_ops() table, and failures come back as TpLinkError values. The fingerprints of armed keys
 * and the tuning record are shared by the whole process.
 */
#include "orvane_engine/src/link/link.hpp"

#include <arpa/inet.h>
#include <linux/tls.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <functional>
#include <cerrno>
#include <climits>
#include <cstring>
#include <set>
#include <utility>

#include "orvane_engine/src/runtime/keyed_hash.hpp"
#include "orvane_engine/src/link/sock_ops.hpp"

namespace orvane_engine::link {

namespace {

// Joins the kind's name and the text, so err_sys("poll", 9) ends up as "sys: poll errno 9". `kind`
// and `name` must agree, because readers of the message go by its first word.
TpLinkError make(ErrKind kind, std::string_view name, std::string_view text) {
  std::string m;
  m.reserve(name.size() + 2 + text.size());
  m.append(name).append(": ").append(text);
  return TpLinkError{kind, std::move(m)};
}

std::string call_errno(std::string_view call, int errnum) {
  return std::string(call) + " errno " + std::to_string(errnum);
}

// `addr` is already in network order and is stored as it is; only the port arrives in host order
// and needs htons.
sockaddr_in inet_addr_of(uint32_t addr, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = addr;
  return sa;
}

TpLink fresh_link(int fd, TpLinkState state) {
  TpLink l;
  l.fd = fd;
  l.state = state;
  return l;
}

// Keyed fingerprints of every key this process has armed, per direction.
// A key that encrypts on two sockets, or for both directions of one, repeats
// AES-GCM nonces (both sequences start at 0), so arming refuses it. Only the
// fingerprints are kept, never the keys.
struct KeyPrint {
  // Two 64-bit hashes of one key. The defaulted comparison supplies both the ordering std::set
  // needs and the equality test in reserve().
  uint64_t a, b;
  auto operator<=>(const KeyPrint&) const = default;
};

// Hashes the 32 key bytes as four words (offsets 0, 8, 16, 24) and leaves out salt and iv, so the
// same key with another salt still counts as a repeat. The differing first byte and the XOR feed
// the two hashers different input, which keeps `b` from being a copy of `a`.
KeyPrint key_print(const TpKeyMaterial& m) {
  runtime::KeyedHasher h1, h2;
  h1.write_u8(0x54);
  h2.write_u8(0x58);
  for (int i = 0; i < 32; i += 8) {
    uint64_t w;
    std::memcpy(&w, m.key + i, 8);
    h1.write_u64(w);
    h2.write_u64(w ^ 0x5bd1e9955bd1e995ULL);
  }
  return {h1.hash_finish(), h2.hash_finish()};
}

// Remembers the fingerprints for the life of the process, one set per direction. A key in tx_ may
// still be reserved as an rx key, which the two ends of a link need when both live in one process.
class ArmedKeys {
 public:
  // Reserves both fingerprints, or the refusal.
  std::optional<std::string> reserve(const KeyPrint& tx, const KeyPrint& rx) {
    if (tx == rx) return std::string("the tx and rx keys are equal (AES-GCM nonces would repeat)");
    std::lock_guard<std::mutex> lock(mu_);
    // Both sets are checked before either insert, under one lock: a refusal leaves nothing
    // reserved, and of two threads arming the same key only one gets through.
    if (tx_.count(tx) != 0) {
      return std::string("the tx key was already armed on a link of this process (AES-GCM nonces would repeat)");
    }
    if (rx_.count(rx) != 0) {
      return std::string("the rx key was already armed on a link of this process (AES-GCM nonces would repeat)");
    }
    tx_.insert(tx);
    rx_.insert(rx);
    return std::nullopt;
  }
  // Gives back a reservation whose keys never reached the kernel.
  void release(const KeyPrint& tx, const KeyPrint& rx) {
    std::lock_guard<std::mutex> lock(mu_);
    tx_.erase(tx);
    rx_.erase(rx);
  }

 private:
  std::mutex mu_;
  std::set<KeyPrint> tx_, rx_;
};

ArmedKeys& armed_keys() {
  static ArmedKeys* keys = new ArmedKeys();  // lives as long as the process
  return *keys;
}

void wipe_bytes(void* p, size_t n) noexcept { explicit_bzero(p, n); }

}  // namespace

// REQUIRES: deadline > now, since the unsigned subtraction would wrap otherwise; wait_for checks
// this first. The cap keeps the cast from going negative, which poll would take as "wait forever".
int poll_timeout(uint64_t deadline, uint64_t now) {
  return static_cast<int>(std::min<uint64_t>(deadline - now, INT_MAX));
}

// Waits until `fd` shows `events` or the deadline passes: success, timeout
// or "sys: poll".
LinkStatus wait_for(int fd, short events, uint64_t deadline) {
  for (;;) {
    // The clock is read again on each turn, so a wait restarted after EINTR gets only the time
    // that is left.
    const uint64_t now = now_ms();
    if (now >= deadline) return err_timeout();
    pollfd p{fd, events, 0};
    const int r = sock_ops().poll(&p, 1, poll_timeout(deadline, now));
    // poll also reports POLLERR and POLLHUP unasked, so success here means the next call on `fd`
    // will not block, not that it will succeed.
    if (r > 0) return {};
    if (r == 0) return err_timeout();
    if (errno == EINTR) continue;
    return err_sys("poll", errno);
  }
}

TpLinkError err_refused(std::string_view text) { return make(ErrKind::refused, "refused", text); }
TpLinkError err_ktls(std::string_view call, int errnum) {
  return make(ErrKind::ktls_unavailable, "ktls_unavailable", call_errno(call, errnum));
}
TpLinkError err_sys(std::string_view call, int errnum) { return make(ErrKind::sys, "sys", call_errno(call, errnum)); }
TpLinkError err_timeout() { return make(ErrKind::timeout, "timeout", "no complete frame within the deadline"); }
TpLinkError err_auth_fail() {
  return make(ErrKind::auth_fail, "auth_fail",
              "a record failed authentication (EBADMSG / EIO); the link is broken");
}
TpLinkError err_closed() { return make(ErrKind::closed, "closed", "the peer closed the link"); }
TpLinkError err_too_large(uint32_t announced) {
  return make(ErrKind::too_large, "too_large",
              "a frame announced " + std::to_string(announced) + " bytes, over this window's maximum");
}
TpLinkError err_state(std::string_view text) { return make(ErrKind::state, "state", text); }
TpLinkError err_budget_exhausted(uint64_t records_used) {
  return make(ErrKind::budget_exhausted, "budget_exhausted",
              std::to_string(records_used) +
                  " records sent under this key; one more frame would cross the AES-GCM bound (rotate: a new link)");
}
TpLinkError err_protocol() {
  return make(ErrKind::protocol, "protocol",
              "the peer's frame names another window (session, token seq, layer or window kind); the link is broken");
}
TpLinkError err_length_mismatch(uint32_t expected, uint32_t sent) {
  return make(ErrKind::length_mismatch, "length_mismatch",
              "the peer sent " + std::to_string(sent) + " bytes where this step's part is exactly " +
                  std::to_string(expected) + "; the link is broken");
}
TpLinkError err_route_hash_mismatch() {
  return make(ErrKind::route_hash_mismatch, "route_hash_mismatch",
              "this rank's route-hash trailer differs from the others' (different experts): refused, nothing summed");
}
TpLinkError err_all_empty() {
  return make(ErrKind::all_empty, "all_empty", "every part of this chunk was empty: nothing to sum");
}

std::string_view state_name(TpLinkState s) noexcept {
  switch (s) {
    case TpLinkState::bound: return "bound";
    case TpLinkState::open: return "open";
    case TpLinkState::ulp: return "ulp";
    case TpLinkState::tx: return "tx";
    case TpLinkState::rx: return "rx";
    case TpLinkState::ready: return "ready";
    case TpLinkState::broken: return "broken";
    case TpLinkState::closed: return "closed";
  }
  return "closed";
}

// ---- LinkCell -----------------------------------------------------------------

LinkCell::~LinkCell() { link_close(link_); }

// Blocks until the mutex is free, then notes how many exceptions are in flight. A guard made
// during unwinding starts at 1, for example, and poisons the cell only if the count is above 1
// when it is released.
LinkCell::Guard::Guard(LinkCell& c) : cell_(&c), lock_(c.mu_), uncaught_(std::uncaught_exceptions()) {}

LinkCell::Guard::Guard(LinkCell& c, std::unique_lock<std::mutex> locked)
    : cell_(&c), lock_(std::move(locked)), uncaught_(std::uncaught_exceptions()) {}

LinkCell::Guard::~Guard() { release(); }

// The poison mark is stored before the unlock, so whoever takes the mutex next sees it. Clearing
// cell_ turns a second release, or the destructor of a moved-from guard, into a no-op; the guard
// must not be dereferenced after this.
void LinkCell::Guard::release() noexcept {
  if (cell_ == nullptr) return;
  if (std::uncaught_exceptions() > uncaught_) cell_->poisoned_.store(true, std::memory_order_release);
  if (lock_.owns_lock()) lock_.unlock();
  cell_ = nullptr;
}

std::optional<LinkCell::Guard> LinkCell::lock() {
  Guard g(*this);
  // Checked only once the mutex is held, because the previous holder may have poisoned the cell
  // while this caller waited. On refusal the destructor of `g` unlocks.
  if (poisoned()) return std::nullopt;
  return std::optional<Guard>(std::move(g));
}

LinkCell::Guard LinkCell::lock_even_poisoned() { return Guard(*this); }

std::vector<LinkCell::Guard> LinkCell::lock_all_even_poisoned(const std::vector<LinkCell*>& cells) {
  std::vector<size_t> order(cells.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts indices rather than cells, so the guards can still be returned in the caller's order.
  // For cells {B, A} with A at the lower address, `order` becomes {1, 0}: A is locked first, yet
  // guards[0] is B's. std::less gives a total order even for pointers to unrelated objects, which
  // a plain < does not promise.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return std::less<>()(cells[a], cells[b]); });
  std::vector<std::unique_lock<std::mutex>> locks(cells.size());
  for (size_t i : order) locks[i] = std::unique_lock<std::mutex>(cells[i]->mu_);
  std::vector<Guard> guards;
  guards.reserve(cells.size());
  for (size_t i = 0; i < cells.size(); ++i) guards.push_back(Guard(*cells[i], std::move(locks[i])));
  return guards;
}

bool LinkCell::close() noexcept {
  // Takes the mutex directly instead of through a Guard, so the poison mark is neither consulted
  // nor changed.
  std::lock_guard<std::mutex> lock(mu_);
  return link_close(link_);
}

// ---- process-wide values ---------------------------------------------------------

TpLinkTuning& tuning() noexcept {
  static TpLinkTuning t;
  return t;
}

uint32_t& thread_spin_budget() noexcept {
  static thread_local uint32_t budget = 0;
  return budget;
}

uint64_t now_ms() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Rounds down: 5 s and 250999999 ns give 5250. The monotonic clock keeps deadlines unaffected
  // when the wall clock is set.
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

uint64_t now_us() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

void wipe(TpKeyMaterial& m) noexcept { wipe_bytes(&m, sizeof m); }

// Fills the kernel's struct, whose fields add up to 56 bytes: 4 for version and cipher, 8 iv, 32
// key, 4 salt, 8 record sequence. The local copy holds the key too, so it is wiped before
// returning.
void build_crypto_record(const TpKeyMaterial& m, uint8_t (&out)[56]) noexcept {
  tls12_crypto_info_aes_gcm_256 info{};
  info.info.version = TLS_1_3_VERSION;
  info.info.cipher_type = TLS_CIPHER_AES_GCM_256;
  std::memcpy(info.iv, m.iv, sizeof info.iv);
  std::memcpy(info.key, m.key, sizeof info.key);
  std::memcpy(info.salt, m.salt, sizeof info.salt);
  std::memset(info.rec_seq, 0, sizeof info.rec_seq);
  static_assert(sizeof info == sizeof out);
  std::memcpy(out, &info, sizeof out);
  wipe_bytes(&info, sizeof info);
}

// ---- socket steps -------------------------------------------------------------------

LinkResult<std::pair<TpLink, uint16_t>> bind_local(uint32_t addr) {
  if (addr == 0) return err_refused("bind to the node's VLAN address, never 0.0.0.0");
  const TpSockOps& ops = sock_ops();
  const int fd = ops.socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return err_sys("socket", errno);
  // Port 0 lets the kernel choose a free port; getsockname below reads back which one, so the
  // caller knows it before connecting.
  sockaddr_in sa = inet_addr_of(addr, 0);
  if (ops.bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // errno is saved first because close may overwrite it.
    const int e = errno;
    ops.close(fd);
    return err_sys("bind", e);
  }
  sockaddr_in got{};
  socklen_t len = sizeof got;
  if (ops.getsockname(fd, reinterpret_cast<sockaddr*>(&got), &len) != 0) {
    const int e = errno;
    ops.close(fd);
    return err_sys("getsockname", e);
  }
  return std::pair<TpLink, uint16_t>{fresh_link(fd, TpLinkState::bound), ntohs(got.sin_port)};
}

LinkResult<Listener> listen_local(uint32_t addr, uint16_t port) {
  if (addr == 0) return err_refused("listen on the node's VLAN address, never 0.0.0.0");
  const TpSockOps& ops = sock_ops();
  const int fd = ops.socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return err_sys("socket", errno);
  const int one = 1;
  (void)ops.setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa = inet_addr_of(addr, port);
  // Reads errno on entry, so it must be called straight after the failing call. It also closes the
  // descriptor, which no one else owns yet.
  auto fail = [&](std::string_view call) -> LinkResult<Listener> {
    const int e = errno;
    ops.close(fd);
    return err_sys(call, e);
  };
  if (ops.bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return fail("bind");
  if (ops.listen(fd, 64) != 0) return fail("listen");
  sockaddr_in got{};
  socklen_t len = sizeof got;
  if (ops.getsockname(fd, reinterpret_cast<sockaddr*>(&got), &len) != 0) return fail("getsockname");
  return Listener{fd, ntohs(got.sin_port)};
}

// Used by both the connecting and the accepting side. TCP_NODELAY and the user timeout are
// required, and a failure of either is returned; the buffer sizes are requests whose result is
// ignored.
LinkStatus link_tcp_options(int fd) {
  const TpSockOps& ops = sock_ops();
  const int one = 1;
  if (ops.setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    return err_sys("setsockopt(TCP_NODELAY)", errno);
  }
  // Milliseconds: sent data that stays unacknowledged for 5 s makes the kernel drop the
  // connection, so a vanished peer is noticed.
  const unsigned user_timeout = 5000;
  if (ops.setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout) != 0) {
    return err_sys("setsockopt(TCP_USER_TIMEOUT)", errno);
  }
  const int buf = 524288;
  (void)ops.setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  (void)ops.setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  return {};
}

// On failure the state stays `bound` and the descriptor stays with the link, to be closed by
// link_close.
LinkStatus link_connect(TpLink& link, uint32_t peer_addr, uint16_t peer_port, uint32_t deadline_ms) {
  if (link.state != TpLinkState::bound) return err_state("connect is the step after bind_local");
  const uint64_t deadline = now_ms() + deadline_ms;
  const TpSockOps& ops = sock_ops();
  sockaddr_in sa = inet_addr_of(peer_addr, peer_port);
  if (ops.connect(link.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINPROGRESS) return err_sys("connect", errno);
    // A non-blocking connect finishes in the background. POLLOUT says only that it has ended;
    // SO_ERROR then tells whether it succeeded.
    if (LinkStatus w = wait_for(link.fd, POLLOUT, deadline); !w.ok()) return w;
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (ops.getsockopt(link.fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) return err_sys("getsockopt", errno);
    if (so_error != 0) return err_sys("connect", so_error);
  }
  if (LinkStatus o = link_tcp_options(link.fd); !o.ok()) return o;
  link.state = TpLinkState::open;
  return {};
}

LinkResult<Accepted> link_accept(int listen_fd, const std::optional<std::vector<uint32_t>>& allowed,
                                 uint32_t deadline_ms) {
  const uint64_t deadline = now_ms() + deadline_ms;
  const TpSockOps& ops = sock_ops();
  for (;;) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int fd = ops.accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // These three errnos mean no connection was obtained this time, not that the listener
      // failed. Each goes through wait_for, so retries stay within the deadline. As accept4 is
      // tried before any wait, a connection already queued is taken even with a deadline of 0 ms.
      if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) return err_sys("accept4", errno);
      if (LinkStatus w = wait_for(listen_fd, POLLIN, deadline); !w.ok()) return w.error();
      continue;
    }
    // Compares addresses as raw network-order words, so the list must hold them in that form; the
    // peer's port plays no part.
    if (allowed && std::find(allowed->begin(), allowed->end(), peer.sin_addr.s_addr) == allowed->end()) {
      ops.close(fd);
      // A stream of refused peers must not hold the caller past its deadline.
      if (now_ms() >= deadline) return err_timeout();
      continue;
    }
    if (LinkStatus o = link_tcp_options(fd); !o.ok()) {
      ops.close(fd);
      return o.error();
    }
    return Accepted{fresh_link(fd, TpLinkState::open), peer.sin_addr.s_addr, ntohs(peer.sin_port)};
  }
}

LinkStatus link_arm_ktls(TpLink& link, TpKeyMaterial& tx, TpKeyMaterial& rx) {
  // The destructor runs on each return below, including the refusals, and clears the caller's own
  // structs through the references. A retry therefore needs a new copy of the key material.
  struct WipeBoth {
    TpKeyMaterial& a;
    TpKeyMaterial& b;
    ~WipeBoth() {
      wipe(a);
      wipe(b);
    }
  } wipe_both{tx, rx};

  if (link.state != TpLinkState::open) {
    return err_state(
        "a link is armed exactly once, from OPEN (a re-key of a live socket would reuse AES-GCM nonces: open a new "
        "link)");
  }
  const KeyPrint tx_print = key_print(tx);
  const KeyPrint rx_print = key_print(rx);
  // Reserved before the kernel sees any key, so two links racing with the same key cannot both be
  // armed.
  if (std::optional<std::string> why = armed_keys().reserve(tx_print, rx_print)) return err_refused(*why);

  const TpSockOps& ops = sock_ops();
  // The "tls" protocol layer must be attached before SOL_TLS options are accepted. If that fails
  // the link is still `open` and the reservation is undone, so the same keys may be tried again.
  if (ops.setsockopt(link.fd, IPPROTO_TCP, TCP_ULP, "tls", 3) != 0) {
    const int e = errno;
    armed_keys().release(tx_print, rx_print);  // no key reached the kernel
    return err_ktls("setsockopt(TCP_ULP, tls)", e);
  }
  link.state = TpLinkState::ulp;
  // From here a failure leaves half a TLS setup: the link is broken.
  auto install = [&](const TpKeyMaterial& m, int direction) -> bool {
    uint8_t record[56];
    build_crypto_record(m, record);
    const bool ok = ops.setsockopt(link.fd, SOL_TLS, direction, record, sizeof record) == 0;
    const int e = errno;
    wipe_bytes(record, sizeof record);
    // Puts back the errno of setsockopt, which the callers of this lambda read after the wipe.
    errno = e;
    return ok;
  };
  // From this point the fingerprints stay reserved even on failure, since a key may already be in
  // the kernel.
  if (!install(tx, TLS_TX)) {
    const int e = errno;
    link.state = TpLinkState::broken;
    return err_ktls("setsockopt(TLS_TX)", e);
  }
  link.state = TpLinkState::tx;
  if (!install(rx, TLS_RX)) {
    const int e = errno;
    link.state = TpLinkState::broken;
    return err_ktls("setsockopt(TLS_RX)", e);
  }
  link.state = TpLinkState::rx;
  // The no-padding setting is only a hint that speeds up receiving, so its result is ignored and
  // the link becomes ready either way.
  const int one = 1;
  (void)ops.setsockopt(link.fd, SOL_TLS, TLS_RX_EXPECT_NO_PAD, &one, sizeof one);
  const uint32_t busy = tuning().busy_poll_us.load(std::memory_order_relaxed);
  if (busy != 0) {
    // The option takes an int, so a setting of 3000000000 is passed as 2147483647. A refusal is
    // only counted in option_failures, as the link works without busy polling.
    const int value = static_cast<int>(std::min<uint32_t>(busy, INT_MAX));
    if (ops.setsockopt(link.fd, SOL_SOCKET, SO_BUSY_POLL, &value, sizeof value) != 0) {
      tuning().option_failures.fetch_add(1, std::memory_order_relaxed);
    }
  }
  link.state = TpLinkState::ready;
  return {};
}

// Moves the descriptor of `fresh` into `target`. The record counts restart at 0 because the new
// socket has its own keys and sequences. REQUIRES: two different links, with the caller keeping
// other threads away from both.
LinkStatus link_swap(TpLink& target, TpLink& fresh) {
  if (fresh.state != TpLinkState::ready) return err_state("a rotation swaps in a READY link only");
  const int old_fd = target.fd;
  const TpLinkState old_state = target.state;
  target.records_used = 0;
  target.records_received = 0;
  target.record_allowance = fresh.record_allowance;
  target.fd = fresh.fd;
  target.state = TpLinkState::ready;
  // A closed target has no descriptor of its own to close; in any other state, broken included,
  // the old one is closed here.
  if (old_state != TpLinkState::closed) sock_ops().close(old_fd);
  // Marks `fresh` as closed so that a later link_close on it, or its cell's destructor, does not
  // close the descriptor that `target` now owns.
  fresh.state = TpLinkState::closed;
  fresh.fd = -1;
  return {};
}

bool link_close(TpLink& link) noexcept {
  // Makes a repeated close harmless: the number may since have been given to another socket, which
  // a second close would hit.
  if (link.state == TpLinkState::closed) return false;
  if (link.fd >= 0) sock_ops().close(link.fd);
  link.fd = -1;
  link.state = TpLinkState::closed;
  return true;
}

}  // namespace orvane_engine::link
