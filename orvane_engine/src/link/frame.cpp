/*
 * Sends and receives frames, each a fixed-size header that carries the payload length and then the
 * payload, over a socket that may answer EAGAIN. Both directions need a ready link; read errors,
 * write errors and timeouts mark it broken, and later sends and receives are then refused. A
 * relative timeout is turned into one absolute deadline that all partial transfers of the call
 * share. Sending also draws on the link's record allowance, while receiving may spin briefly
 * before it falls back to poll.
 */
#include "orvane_engine/src/link/frame.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "orvane_engine/src/link/sock_ops.hpp"

namespace orvane_engine::link {

namespace {

// One wait for `events` on the link's socket. Ok: poll saw it. A timeout
// breaks the link; a failing poll leaves it as it was.
LinkStatus wait_on(TpLink& link, short events, uint64_t deadline) {
  LinkStatus w = wait_for(link.fd, events, deadline);
  if (!w.ok() && w.error().kind == ErrKind::timeout) link.state = TpLinkState::broken;
  return w;
}

}  // namespace

// memcpy permits an unaligned offset. The bytes are taken in host order without a swap, and
// put_header_u32 mirrors this; offset + 4 must stay within the header.
uint32_t header_u32(const uint8_t* header, size_t offset) noexcept {
  uint32_t v;
  std::memcpy(&v, header + offset, 4);
  return v;
}

void put_header_u32(uint8_t* header, size_t offset, uint32_t v) noexcept { std::memcpy(header + offset, &v, 4); }

TpLinkError read_failure(TpLink& link, int e) {
  link.state = TpLinkState::broken;
  // 0 is not an errno here: read_exact passes it for the end of the stream.
  if (e == 0 || e == ECONNRESET) return err_closed();
  if (e == EIO || e == EBADMSG) return err_auth_fail();
  return err_sys("read", e);
}

TpLinkError write_failure(TpLink& link, int e) {
  link.state = TpLinkState::broken;
  if (e == EPIPE || e == ECONNRESET) return err_closed();
  return err_sys("writev", e);
}

void after_receive(const TpLink& link) noexcept {
  // Linux does not keep TCP_QUICKACK on for good, so it is requested again after each received
  // frame. A refusal is just counted, because the frame has already arrived.
  if (!tuning().quickack.load(std::memory_order_relaxed)) return;
  const int one = 1;
  if (sock_ops().setsockopt(link.fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one) != 0) {
    tuning().option_failures.fetch_add(1, std::memory_order_relaxed);
  }
}

LinkStatus send_frame(TpLink& link, const uint8_t* header, const uint8_t* payload, size_t payload_len,
                      uint32_t deadline_ms) {
  if (link.state != TpLinkState::ready) return err_state("send needs an ARMED link (no byte ever leaves before TLS_TX)");
  const uint64_t deadline = now_ms() + deadline_ms;
  const uint64_t charge = frame_charge(payload_len);
  // Refused before any byte is written, so the link stays ready. records_used grows only after the
  // whole frame has been written.
  if (link.records_used + charge > link.record_allowance) return err_budget_exhausted(link.records_used);

  const size_t total = kHeaderBytes + payload_len;
  size_t pos = 0;
  const TpSockOps& ops = sock_ops();
  while (pos < total) {
    iovec iov[2];
    int n = 0;
    // The vector is rebuilt from pos after a short write. If the first write takes the header and
    // 30 of 100 payload bytes, the next one starts at payload + 30 with 70 left.
    if (pos < kHeaderBytes) {
      iov[n++] = {const_cast<uint8_t*>(header) + pos, kHeaderBytes - pos};
      if (payload_len > 0) iov[n++] = {const_cast<uint8_t*>(payload), payload_len};
    } else {
      iov[n++] = {const_cast<uint8_t*>(payload) + (pos - kHeaderBytes), total - pos};
    }
    const ssize_t w = ops.writev(link.fd, iov, n);
    if (w > 0) {
      pos += static_cast<size_t>(w);
      continue;
    }
    // A write of zero bytes sets no errno, so it is treated like a full socket buffer and waits
    // for POLLOUT.
    const int e = w == 0 ? EAGAIN : errno;
    if (e == EAGAIN || e == EINTR) {
      if (LinkStatus s = wait_on(link, POLLOUT, deadline); !s.ok()) return s;
      continue;
    }
    return write_failure(link, e);
  }
  link.records_used += charge;
  return {};
}

LinkStatus read_exact(TpLink& link, uint8_t* buf, size_t n, uint64_t deadline) {
  const uint32_t budget = thread_spin_budget();
  uint64_t spin_until = 0;
  bool spin_set = false;
  size_t got = 0;
  const TpSockOps& ops = sock_ops();
  while (got < n) {
    const ssize_t r = ops.read(link.fd, buf + got, n - got);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    if (r == 0) return read_failure(link, 0);
    const int e = errno;
    if (e != EAGAIN && e != EINTR) return read_failure(link, e);
    if (budget != 0) {
      const uint64_t now = now_us();
      if (!spin_set) {
        spin_set = true;
        // Fixed at the first empty read, so later gaps in the same call share one spin budget. The
        // deadline is in milliseconds, hence x 1000: at 4,999,980 us with a budget of 50 and a
        // deadline of 5,000 ms, spinning ends at 5,000,000 us.
        spin_until = std::min(now + budget, deadline * 1000);
        tuning().spin_episodes.fetch_add(1, std::memory_order_relaxed);
      }
      if (now < spin_until) {
        __builtin_ia32_pause();
        continue;
      }
    }
    if (LinkStatus s = wait_on(link, POLLIN, deadline); !s.ok()) return s;
  }
  return {};
}

LinkResult<Frame> recv_frame(TpLink& link, uint32_t max_payload, uint32_t deadline_ms) {
  if (link.state != TpLinkState::ready) return err_state("recv needs an ARMED link");
  // Header and payload share this deadline, so a slow header leaves less time for the payload.
  const uint64_t deadline = now_ms() + deadline_ms;
  Frame f{};
  if (LinkStatus s = read_exact(link, f.header.data(), kHeaderBytes, deadline); !s.ok()) return s.error();
  const uint32_t len = header_u32(f.header.data(), base::tp_abi::kHeaderLenOffset);
  // Checked before the buffer is sized, so a frame allocates no more than max_payload asks for; a
  // length equal to the limit passes.
  if (len > max_payload) {
    // The stream now sits inside an unread payload.
    link.state = TpLinkState::broken;
    return err_too_large(len);
  }
  f.payload.assign(len, 0);
  if (len > 0) {
    if (LinkStatus s = read_exact(link, f.payload.data(), len, deadline); !s.ok()) return s.error();
  }
  after_receive(link);
  return f;
}

}  // namespace orvane_engine::link
