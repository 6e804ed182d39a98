// The link's socket steps, arming, frames and swaps, on real loopback TCP.
// Steps that need TLS run through the user-space record layer; arming
// through the kernel's own calls is tested apart.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/tls.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <thread>
#include <vector>

#include "orvane_engine/src/link/frame.hpp"
#include "orvane_engine/src/link/link.hpp"
#include "orvane_engine/src/link/sock_ops.hpp"
#include "orvane_engine/tests/tp_group.hpp"
#include "orvane_engine/tests/tp_user_tls.hpp"

namespace tl = orvane_engine::link;
using tp_test::rank_addr;

namespace {

// Looks at the whole struct, so key, salt and iv must all be cleared before a material counts as
// wiped.
bool all_zero(const tl::TpKeyMaterial& m) {
  const auto* p = reinterpret_cast<const uint8_t*>(&m);
  for (size_t i = 0; i < sizeof m; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// The session goes into the first 8 bytes in the host's byte order and the payload length to
// offset 24, where recv_frame finds the announced length. The other bytes stay zero.
tl::FrameHeader header_with(uint64_t session, uint32_t len) {
  tl::FrameHeader h{};
  std::memcpy(h.data(), &session, 8);
  tl::put_header_u32(h.data(), 24, len);
  return h;
}

// A connected, not yet armed pair through the kernel's table.
std::pair<tl::TpLink, tl::TpLink> open_pair() {
  auto l = tl::listen_local(rank_addr(0), 0);
  EXPECT_TRUE(l.ok());
  auto b = tl::bind_local(rank_addr(1));
  EXPECT_TRUE(b.ok());
  tl::TpLink client = b.value().first;
  // One thread can play both ends, because the kernel completes the TCP handshake from the listen
  // backlog before accept is called.
  EXPECT_TRUE(tl::link_connect(client, rank_addr(0), l.value().port, 2000).ok());
  auto acc = tl::link_accept(l.value().fd, std::nullopt, 2000);
  EXPECT_TRUE(acc.ok());
  close(l.value().fd);
  return {client, acc.value().link};
}

}  // namespace

// The record handed to TLS_TX / TLS_RX is the kernel's own struct, byte for byte.
TEST(TpLinkCrypto, RecordLayoutIsTheKernels) {
  // 56 bytes are the two 2-byte info words, then iv 8, key 32, salt 4 and rec_seq 8.
  static_assert(sizeof(tls12_crypto_info_aes_gcm_256) == 56);
  tl::TpKeyMaterial m;
  // The three fields get value ranges that do not overlap (key 0x10 to 0x2f, salt 0xa0 to 0xa3, iv
  // 0xc0 to 0xc7), so a swapped or shifted field cannot compare equal.
  for (int i = 0; i < 32; ++i) m.key[i] = static_cast<uint8_t>(0x10 + i);
  for (int i = 0; i < 4; ++i) m.salt[i] = static_cast<uint8_t>(0xa0 + i);
  for (int i = 0; i < 8; ++i) m.iv[i] = static_cast<uint8_t>(0xc0 + i);
  uint8_t rec[56];
  tl::build_crypto_record(m, rec);
  EXPECT_EQ(offsetof(tls12_crypto_info_aes_gcm_256, iv), 4u);
  EXPECT_EQ(offsetof(tls12_crypto_info_aes_gcm_256, key), 12u);
  EXPECT_EQ(offsetof(tls12_crypto_info_aes_gcm_256, salt), 44u);
  EXPECT_EQ(offsetof(tls12_crypto_info_aes_gcm_256, rec_seq), 48u);
  // The info words are read low byte first: 0x0304 is the TLS 1.3 version and 52 the kernel's
  // number for AES-GCM-256.
  EXPECT_EQ(rec[0] | (rec[1] << 8), 0x0304);
  EXPECT_EQ(rec[2] | (rec[3] << 8), 52);
  EXPECT_EQ(0, std::memcmp(rec + 4, m.iv, 8));
  EXPECT_EQ(0, std::memcmp(rec + 12, m.key, 32));
  EXPECT_EQ(0, std::memcmp(rec + 44, m.salt, 4));
  // A fresh key starts at record sequence 0.
  for (int i = 48; i < 56; ++i) EXPECT_EQ(rec[i], 0) << i;
}

TEST(TpLinkSteps, AddressAndStateRefusals) {
  auto b = tl::bind_local(0);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().message, "refused: bind to the node's VLAN address, never 0.0.0.0");
  auto l = tl::listen_local(0, 0);
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().message, "refused: listen on the node's VLAN address, never 0.0.0.0");

  auto listener = tl::listen_local(rank_addr(1), 0);
  ASSERT_TRUE(listener.ok());
  // Port 0 asks the kernel to choose, so the listener has to report the port it really got; the
  // other tests connect to that value.
  EXPECT_NE(listener.value().port, 0);
  close(listener.value().fd);

  auto [client, server] = open_pair();
  EXPECT_EQ(client.state, tl::TpLinkState::open);
  EXPECT_EQ(server.state, tl::TpLinkState::open);
  // The client is already open, so the state alone refuses this call, whatever the port and
  // deadline are. The refusal must also leave the state as it was.
  auto again = tl::link_connect(client, rank_addr(0), 1, 100);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "state: connect is the step after bind_local");
  EXPECT_EQ(client.state, tl::TpLinkState::open);
  tl::link_close(client);
  tl::link_close(server);
}

// An empty allowed list, or a list without the caller, closes every client
// and still ends at the deadline, however many clients keep coming.
TEST(TpLinkSteps, AcceptRefusesStrangersAndKeepsItsDeadline) {
  auto listener = tl::listen_local(rank_addr(0), 0);
  ASSERT_TRUE(listener.ok());
  const uint16_t port = listener.value().port;
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  std::thread flood([&] {
    while (!stop.load()) {
      auto b = tl::bind_local(rank_addr(2));
      if (!b.ok()) continue;
      tl::TpLink l = b.value().first;
      if (tl::link_connect(l, rank_addr(0), port, 200).ok()) {
        char c;
        // Gives the acceptor about 50 ms to close the socket. End of stream, or an error other
        // than EAGAIN, ends the wait at once.
        for (int i = 0; i < 50 && ::read(l.fd, &c, 1) < 0 && errno == EAGAIN; ++i) usleep(1000);
        refused.fetch_add(1);
      }
      tl::link_close(l);
    }
  });
  // An empty list is not the same as nullopt: nullopt takes whoever calls, as open_pair does,
  // while the empty list takes nobody.
  for (const std::vector<uint32_t>& allowed : {std::vector<uint32_t>{}, std::vector<uint32_t>{rank_addr(5)}}) {
    const uint64_t t0 = tl::now_ms();
    auto acc = tl::link_accept(listener.value().fd, allowed, 300);
    const uint64_t took = tl::now_ms() - t0;
    ASSERT_FALSE(acc.ok());
    EXPECT_EQ(acc.error().message, "timeout: no complete frame within the deadline");
    // The lower bound shows that a refused client does not end the wait early, the upper one that
    // new clients do not keep restarting the 300 ms.
    EXPECT_GE(took, 300u);
    EXPECT_LT(took, 2000u);
  }
  stop = true;
  flood.join();
  EXPECT_GT(refused.load(), 0);

  // The allowed one among strangers is taken.
  auto b = tl::bind_local(rank_addr(3));
  ASSERT_TRUE(b.ok());
  tl::TpLink ok_client = b.value().first;
  ASSERT_TRUE(tl::link_connect(ok_client, rank_addr(0), port, 1000).ok());
  // Connections left over from the flood may still be queued ahead of this client, so the accept
  // may have to pass over them before it reaches 127.0.0.4.
  auto acc = tl::link_accept(listener.value().fd, std::vector<uint32_t>{rank_addr(3)}, 1000);
  ASSERT_TRUE(acc.ok());
  EXPECT_EQ(acc.value().peer_addr, rank_addr(3));
  // The port that bind_local reported on the client's side must be the one the acceptor sees.
  EXPECT_EQ(acc.value().peer_port, b.value().second);
  tl::link_close(acc.value().link);
  tl::link_close(ok_client);
  close(listener.value().fd);
}

// This kernel has no "tls" upper layer (or does: then the link arms). Either
// way no byte leaves in the clear: an unarmed link refuses frames.
TEST(TpLinkArm, KernelTlsAbsentLeavesTheLinkOpen) {
  // The table of socket calls is shared by the whole process, and a test that ran earlier may have
  // left the user-space layer in it.
  tl::install_sock_ops_for_tests(nullptr);
  auto [client, server] = open_pair();
  tl::TpKeyMaterial tx = tp_test::random_material(), rx = tp_test::random_material();
  auto armed = tl::link_arm_ktls(client, tx, rx);
  // The caller's copies are wiped whether or not arming worked, so this check stands before the
  // branch.
  EXPECT_TRUE(all_zero(tx) && all_zero(rx));
  if (!armed.ok()) {
    // rfind from position 0 is a prefix test; the errno after it depends on the kernel.
    EXPECT_EQ(armed.error().message.rfind("ktls_unavailable: setsockopt(TCP_ULP, tls) errno ", 0), 0u)
        << armed.error().message;
    EXPECT_EQ(client.state, tl::TpLinkState::open);
    const tl::FrameHeader h = header_with(1, 0);
    auto sent = tl::send_frame(client, h.data(), nullptr, 0, 100);
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().message, "state: send needs an ARMED link (no byte ever leaves before TLS_TX)");
  } else {
    EXPECT_EQ(client.state, tl::TpLinkState::ready);
  }
  tl::link_close(client);
  tl::link_close(server);
}

// A refused TLS_TX or TLS_RX leaves half a setup: broken, materials wiped.
TEST(TpLinkArm, HalfArmedIsBrokenAndArmingIsOnce) {
  tp_test::install_user_tls();
  auto [client, server] = open_pair();
  tl::TpKeyMaterial tx = tp_test::random_material(), rx = tp_test::random_material();
  // Copies taken before the first arming, which zeroes tx and rx.
  tl::TpKeyMaterial tx2 = tx, rx2 = rx;
  ASSERT_TRUE(tl::link_arm_ktls(client, tx, rx).ok());
  EXPECT_EQ(client.state, tl::TpLinkState::ready);
  // These keys are already in use on this very link, yet the answer is the state refusal: the
  // state is checked ahead of repeated keys.
  auto twice = tl::link_arm_ktls(client, tx2, rx2);
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().message,
            "state: a link is armed exactly once, from OPEN (a re-key of a live socket would reuse AES-GCM nonces: "
            "open a new link)");
  EXPECT_EQ(client.state, tl::TpLinkState::ready);
  EXPECT_TRUE(all_zero(tx2) && all_zero(rx2));

  // The layer refuses a record of the wrong cipher: the version word is
  // fine, but this layer (as the kernel) then refuses TLS_RX after ULP.
  struct Refuse {
    // Fails TLS_RX alone and passes the rest on, so the upper layer and TLS_TX are already set
    // when the error comes.
    static int setsockopt(int fd, int level, int name, const void* v, socklen_t len) {
      if (level == SOL_TLS && name == TLS_RX) {
        errno = EINVAL;
        return -1;
      }
      return tp_test::user_tls_ops().setsockopt(fd, level, name, v, len);
    }
  };
  // Static, so that the table outlives the scope in which its address is installed.
  static tl::TpSockOps refusing = tp_test::user_tls_ops();
  refusing.setsockopt = &Refuse::setsockopt;
  tl::install_sock_ops_for_tests(&refusing);
  tl::TpKeyMaterial tx3 = tp_test::random_material(), rx3 = tp_test::random_material();
  auto half = tl::link_arm_ktls(server, tx3, rx3);
  ASSERT_FALSE(half.ok());
  EXPECT_EQ(half.error().message, "ktls_unavailable: setsockopt(TLS_RX) errno 22");
  // Broken and not open: one direction already has its key, so this socket can neither be armed
  // again nor fall back to its unarmed state.
  EXPECT_EQ(server.state, tl::TpLinkState::broken);
  EXPECT_TRUE(all_zero(tx3) && all_zero(rx3));
  tp_test::install_user_tls();
  tl::link_close(client);
  tl::link_close(server);
}

// One key never encrypts on two sockets, nor for both directions of one.
TEST(TpLinkArm, RepeatedKeysAreRefused) {
  tp_test::install_user_tls();
  const tl::TpKeyMaterial k1 = tp_test::random_material(), k2 = tp_test::random_material();
  struct Row {
    const char* what;
    tl::TpKeyMaterial tx, rx;
    const char* refusal;  // null: arms
  };
  tl::TpKeyMaterial k3 = tp_test::random_material(), k4 = tp_test::random_material();
  // The rows build on one another and must keep their order. The first refusal must not record k1,
  // or the second row could not arm with it. That row records k1 as tx and k2 as rx, which the
  // next two rows run into. The last row arms because tx and rx keys are remembered apart: k2 was
  // so far an rx key and k1 a tx key.
  const Row rows[] = {
      {"same key both ways", k1, k1, "refused: the tx and rx keys are equal (AES-GCM nonces would repeat)"},
      {"first use", k1, k2, nullptr},
      {"tx again elsewhere", k1, k3,
       "refused: the tx key was already armed on a link of this process (AES-GCM nonces would repeat)"},
      {"rx again elsewhere", k4, k2,
       "refused: the rx key was already armed on a link of this process (AES-GCM nonces would repeat)"},
      {"the peer's end of the first link", k2, k1, nullptr},
  };
  for (const Row& row : rows) {
    auto [client, server] = open_pair();
    // Arming wipes its arguments, and later rows need the same keys, so it gets copies.
    tl::TpKeyMaterial tx = row.tx, rx = row.rx;
    auto armed = tl::link_arm_ktls(client, tx, rx);
    EXPECT_TRUE(all_zero(tx) && all_zero(rx)) << row.what;
    if (row.refusal == nullptr) {
      EXPECT_TRUE(armed.ok()) << row.what << ": " << (armed.ok() ? "" : armed.error().message);
    } else {
      ASSERT_FALSE(armed.ok()) << row.what;
      EXPECT_EQ(armed.error().message, row.refusal) << row.what;
      // A refused key leaves the link open, unlike a failure halfway through the setup, which
      // breaks it.
      EXPECT_EQ(client.state, tl::TpLinkState::open) << row.what;
    }
    tl::link_close(client);
    tl::link_close(server);
  }
}

TEST(TpLinkFrames, ChargesAtTheRecordBoundaries) {
  tp_test::Pair p = tp_test::ready_pair();
  struct Row {
    size_t len;
    uint64_t charge;
  };
  uint64_t used = 0;
  // The 32-byte header shares the records with the payload, and a record holds 16384 bytes. 16352
  // + 32 fills one exactly, 16353 + 32 needs a second, and 100000 + 32 = 100032 takes seven. An
  // empty payload still costs one for the header.
  for (const Row row : {Row{0, 1}, Row{16352, 1}, Row{16353, 2}, Row{100000, 7}}) {
    EXPECT_EQ(tl::frame_charge(row.len), row.charge);
    std::vector<uint8_t> payload(row.len);
    // The pattern depends on both index and length, so shifted bytes or ones left from an earlier
    // row show up.
    for (size_t i = 0; i < row.len; ++i) payload[i] = static_cast<uint8_t>(i * 7 + row.len);
    const tl::FrameHeader h = header_with(row.len, static_cast<uint32_t>(row.len));
    {
      auto g = p.a->lock();
      ASSERT_TRUE(tl::send_frame(**g, h.data(), payload.data(), payload.size(), 2000).ok());
      used += row.charge;
      // The count adds up over the link's life: 1, 2, 4, then 11.
      EXPECT_EQ((*g)->records_used, used);
    }
    auto g = p.b->lock();
    auto f = tl::recv_frame(**g, static_cast<uint32_t>(row.len), 2000);
    ASSERT_TRUE(f.ok()) << f.error().message;
    EXPECT_EQ(f.value().header, h);
    EXPECT_EQ(f.value().payload, payload);
  }
  // Shows that records were sealed by the user-space layer, so the frames did not pass around it.
  EXPECT_GT(tp_test::g_records_sealed.load(), 0u);
}

TEST(TpLinkFrames, BudgetExhaustedAtTheAllowance) {
  tp_test::Pair p = tp_test::ready_pair();
  // Starting one record below the allowance spares the test millions of sends. A frame without
  // payload costs 1, so the first send lands exactly on the limit and is still taken.
  auto g = p.a->lock();
  (*g)->records_used = (*g)->record_allowance - 1;
  const tl::FrameHeader h = header_with(1, 0);
  ASSERT_TRUE(tl::send_frame(**g, h.data(), nullptr, 0, 1000).ok());
  EXPECT_EQ((*g)->records_used, tl::kRecordAllowance);
  auto over = tl::send_frame(**g, h.data(), nullptr, 0, 1000);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message,
            "budget_exhausted: 16777216 records sent under this key; one more frame would cross the AES-GCM bound "
            "(rotate: a new link)");
  // Running out of budget does not break the link, as a failed write does: the state stays ready
  // and a caller can tell the two apart.
  EXPECT_EQ((*g)->state, tl::TpLinkState::ready);
}

TEST(TpLinkFrames, TooLargeAndHalfHeaderBreakTheLink) {
  tp_test::Pair p = tp_test::ready_pair();
  const tl::FrameHeader h = header_with(1, 11);
  const uint8_t payload[11] = {};
  {
    auto g = p.a->lock();
    ASSERT_TRUE(tl::send_frame(**g, h.data(), payload, 11, 1000).ok());
  }
  auto g = p.b->lock();
  // The maximum is the caller's argument: 11 announced against 10 is one too many.
  auto f = tl::recv_frame(**g, 10, 1000);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().message, "too_large: a frame announced 11 bytes, over this window's maximum");
  EXPECT_EQ((*g)->state, tl::TpLinkState::broken);
  // A larger maximum does not bring the link back; once broken, it refuses before looking at
  // frames.
  auto later = tl::recv_frame(**g, 100, 1000);
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().message, "state: recv needs an ARMED link");

  // Half a header, then silence: a timeout at the deadline, broken.
  tp_test::Pair q = tp_test::ready_pair();
  {
    auto ga = q.a->lock();
    // send_frame writes whole frames, so the test writes to the descriptor itself.
    ASSERT_EQ(::write((*ga)->fd, h.data(), 16), 16);
  }
  auto gb = q.b->lock();
  const uint64_t t0 = tl::now_ms();
  auto half = tl::recv_frame(**gb, 100, 200);
  ASSERT_FALSE(half.ok());
  EXPECT_EQ(half.error().message, "timeout: no complete frame within the deadline");
  EXPECT_GE(tl::now_ms() - t0, 200u);
  EXPECT_EQ((*gb)->state, tl::TpLinkState::broken);

  // Deadline 0 and nothing waiting: at once.
  tp_test::Pair r = tp_test::ready_pair();
  auto gr = r.b->lock();
  // Even a timeout with nothing read breaks the link, so deadline 0 cannot serve as a harmless
  // poll.
  auto now = tl::recv_frame(**gr, 100, 0);
  ASSERT_FALSE(now.ok());
  EXPECT_EQ(now.error().kind, tl::ErrKind::timeout);
  EXPECT_EQ((*gr)->state, tl::TpLinkState::broken);
}

TEST(TpLinkFrames, InjectedErrnosMapToKinds) {
  struct Row {
    bool on_read;
    int errnum;
    const char* message;
  };
  // ECONNRESET reads as closed in both directions, and EBADMSG and EIO share one kind. Errnos
  // without a kind of their own come out as a number with the call's name, such as 12 for ENOMEM.
  const Row rows[] = {
      {true, EBADMSG, "auth_fail: a record failed authentication (EBADMSG / EIO); the link is broken"},
      {true, EIO, "auth_fail: a record failed authentication (EBADMSG / EIO); the link is broken"},
      {true, ECONNRESET, "closed: the peer closed the link"},
      {true, ENOMEM, "sys: read errno 12"},
      {false, EPIPE, "closed: the peer closed the link"},
      {false, ECONNRESET, "closed: the peer closed the link"},
      {false, EACCES, "sys: writev errno 13"},
  };
  for (const Row& row : rows) {
    // Each fault breaks its link, so every row needs a new pair. The fault is set after this call,
    // since it must hit the frame and not the setup.
    tp_test::Pair p = tp_test::ready_pair();
    const tl::FrameHeader h = header_with(3, 0);
    tl::LinkStatus st;
    if (row.on_read) {
      tp_test::g_read_fault = row.errnum;
      auto g = p.b->lock();
      auto f = tl::recv_frame(**g, 10, 500);
      st = f.ok() ? tl::LinkStatus() : tl::LinkStatus(f.error());
      EXPECT_EQ((*g)->state, tl::TpLinkState::broken) << row.message;
    } else {
      tp_test::g_write_fault = row.errnum;
      auto g = p.a->lock();
      st = tl::send_frame(**g, h.data(), nullptr, 0, 500);
      EXPECT_EQ((*g)->state, tl::TpLinkState::broken) << row.message;
      // A frame whose write failed at once is not charged to the key's budget.
      EXPECT_EQ((*g)->records_used, 0u);
    }
    ASSERT_FALSE(st.ok()) << row.message;
    EXPECT_EQ(st.error().message, row.message);
  }
  tp_test::g_read_fault = 0;
  tp_test::g_write_fault = 0;
}

// A receiver armed with the wrong key fails authentication for real, and a
// peer that goes away reads as closed.
TEST(TpLinkFrames, WrongKeyFailsAuthenticationAndCloseReadsClosed) {
  tp_test::install_user_tls();
  auto [client, server] = open_pair();
  tl::TpKeyMaterial tx = tp_test::random_material(), rx = tp_test::random_material();
  ASSERT_TRUE(tl::link_arm_ktls(client, tx, rx).ok());
  tl::TpKeyMaterial stx = tp_test::random_material(), srx = tp_test::random_material();  // not client's tx
  // Arming succeeds although the keys do not match, since nothing is exchanged with the peer. The
  // mismatch shows at the first record that is opened.
  ASSERT_TRUE(tl::link_arm_ktls(server, stx, srx).ok());
  const tl::FrameHeader h = header_with(9, 4);
  const uint8_t payload[4] = {1, 2, 3, 4};
  ASSERT_TRUE(tl::send_frame(client, h.data(), payload, 4, 1000).ok());
  auto f = tl::recv_frame(server, 4, 2000);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().kind, tl::ErrKind::auth_fail);
  EXPECT_EQ(server.state, tl::TpLinkState::broken);
  tl::link_close(client);
  tl::link_close(server);

  tp_test::Pair p = tp_test::ready_pair();
  {
    auto g = p.a->lock();
    tl::link_close(**g);
  }
  auto g = p.b->lock();
  auto gone = tl::recv_frame(**g, 4, 2000);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message, "closed: the peer closed the link");
}

TEST(TpLinkSwap, FreshReadyLinkMovesIntoTheTarget) {
  tp_test::Pair p = tp_test::ready_pair();
  tp_test::Pair q = tp_test::ready_pair();
  auto target = p.a->lock();
  auto fresh = q.a->lock();
  (*target)->state = tl::TpLinkState::broken;
  (*target)->records_used = 99;
  (*target)->records_received = 5;
  tl::TpLink not_ready{};
  not_ready.state = tl::TpLinkState::open;
  // The refusal comes before the target is touched, which the unchanged count of 99 shows, even
  // though the target is already broken.
  auto refused = tl::link_swap(**target, not_ready);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "state: a rotation swaps in a READY link only");
  EXPECT_EQ((*target)->records_used, 99u);
  // Taken before the swap, which leaves the fresh link closed.
  const int fresh_fd = (*fresh)->fd;
  ASSERT_TRUE(tl::link_swap(**target, **fresh).ok());
  EXPECT_EQ((*target)->state, tl::TpLinkState::ready);
  EXPECT_EQ((*target)->fd, fresh_fd);
  // The budget belongs to the key, so the counters of the old socket must not carry over to the
  // new one.
  EXPECT_EQ((*target)->records_used, 0u);
  EXPECT_EQ((*target)->records_received, 0u);
  // The descriptor now has one owner; if the fresh link still held it, closing that link would cut
  // off the target.
  EXPECT_EQ((*fresh)->state, tl::TpLinkState::closed);
  // The swapped-in socket carries frames to the fresh link's peer.
  const tl::FrameHeader h = header_with(4, 2);
  const uint8_t payload[2] = {7, 8};
  ASSERT_TRUE(tl::send_frame(**target, h.data(), payload, 2, 1000).ok());
  // The peer is now q's b end, not p's, because the socket itself moved.
  auto peer = q.b->lock();
  auto f = tl::recv_frame(**peer, 2, 1000);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f.value().payload, (std::vector<uint8_t>{7, 8}));
}

TEST(TpLinkCell, PanicUnderTheLockPoisonsItAndCloseStillCloses) {
  int fds[2];
  // A plain socket pair is enough: the test needs a descriptor and a state, and sends no frame.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  tl::TpLink l;
  l.fd = fds[0];
  l.state = tl::TpLinkState::ready;
  tl::LinkCell cell(l);
  try {
    auto g = cell.lock();
    ASSERT_TRUE(g);
    // The guard is destroyed while the exception unwinds, and that is what marks the cell as
    // poisoned.
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(cell.poisoned());
  // A poisoned cell gives an empty guard, so callers must test the result before using it. close
  // and lock_even_poisoned still get through.
  EXPECT_FALSE(cell.lock());
  EXPECT_TRUE(cell.close());
  // Asks the kernel whether the descriptor is really gone; the state alone would not prove it.
  EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
  char c;
  EXPECT_EQ(::read(fds[1], &c, 1), 0);  // the peer sees the end
  // close answers true when it did the closing, so a second call gives false and does not close a
  // number that may since belong to another file.
  EXPECT_FALSE(cell.close());
  EXPECT_EQ(cell.lock_even_poisoned()->state, tl::TpLinkState::closed);
  close(fds[1]);
}

// Cells listed in opposite orders by two threads are locked in one order.
TEST(TpLinkCell, LockingAPairInEitherOrderNeverDeadlocks) {
  tl::LinkCell a(tl::TpLink{}), b(tl::TpLink{});
  auto spin = [](tl::LinkCell* x, tl::LinkCell* y) {
    for (int i = 0; i < 20000; ++i) {
      // Both cells are raised once per turn, so the order in which the guards come back does not
      // matter.
      auto both = tl::LinkCell::lock_all_even_poisoned({x, y});
      both[0]->records_used += 1;
      both[1]->records_used += 1;
    }
  };
  std::thread t1(spin, &a, &b), t2(spin, &b, &a);
  t1.join();
  t2.join();
  // Two threads of 20000 turns make 40000. The exact sum shows that no increment was lost, besides
  // the threads having finished at all.
  EXPECT_EQ(a.lock_even_poisoned()->records_used, 40000u);
  EXPECT_EQ(b.lock_even_poisoned()->records_used, 40000u);
}

// Options that fail without failing the step are counted; a spin budget on
// the thread starts one spin phase per read that would block.
TEST(TpLinkTuning, OptionFailuresAndSpinEpisodes) {
  struct Refuse {
    // Refuses the two tuning options and passes on the calls that arming cannot do without.
    static int setsockopt(int fd, int level, int name, const void* v, socklen_t len) {
      if ((level == SOL_SOCKET && name == SO_BUSY_POLL) || (level == IPPROTO_TCP && name == TCP_QUICKACK)) {
        errno = EPERM;
        return -1;
      }
      return tp_test::user_tls_ops().setsockopt(fd, level, name, v, len);
    }
  };
  static tl::TpSockOps refusing = tp_test::user_tls_ops();
  refusing.setsockopt = &Refuse::setsockopt;
  tp_test::install_user_tls();
  auto [client, server] = open_pair();
  tl::install_sock_ops_for_tests(&refusing);
  tl::TpLinkTuning& t = tl::tuning();
  // The counter is shared by the process and may already stand above zero, so the checks compare
  // with this starting value.
  const uint64_t failures = t.option_failures.load();
  t.busy_poll_us = 50;
  const tl::TpKeyMaterial m1 = tp_test::random_material(), m2 = tp_test::random_material();
  tl::TpKeyMaterial tx = m1, rx = m2;
  ASSERT_TRUE(tl::link_arm_ktls(client, tx, rx).ok());
  EXPECT_EQ(client.state, tl::TpLinkState::ready);
  // The one new failure is SO_BUSY_POLL, tried while arming with a budget of 50, and the link is
  // ready all the same.
  EXPECT_EQ(t.option_failures.load(), failures + 1);
  t.busy_poll_us = 0;
  tx = m2;
  rx = m1;
  ASSERT_TRUE(tl::link_arm_ktls(server, tx, rx).ok());
  // With busy_poll_us at 0 the option is not tried, so the refusing table has nothing to count.
  EXPECT_EQ(t.option_failures.load(), failures + 1);

  t.quickack = true;
  const tl::FrameHeader h = header_with(5, 0);
  ASSERT_TRUE(tl::send_frame(client, h.data(), nullptr, 0, 1000).ok());
  const uint64_t spins = t.spin_episodes.load();
  // The budget is a setting of this thread, put back to 0 right after the read so that it does not
  // reach later reads.
  tl::thread_spin_budget() = 200;
  auto f = tl::recv_frame(server, 0, 1000);
  tl::thread_spin_budget() = 0;
  t.quickack = false;
  ASSERT_TRUE(f.ok());
  // The second failure is TCP_QUICKACK, switched on for this one frame.
  EXPECT_EQ(t.option_failures.load(), failures + 2);
  EXPECT_LE(t.spin_episodes.load(), spins + 1);  // the frame may already be there
  // Nothing waiting: the read spins once, then polls to the deadline.
  tl::thread_spin_budget() = 200;
  auto none = tl::recv_frame(server, 0, 20);
  tl::thread_spin_budget() = 0;
  EXPECT_EQ(none.error().kind, tl::ErrKind::timeout);
  // Holds whether or not the first read had to spin: this one finds nothing waiting, so it adds an
  // episode of its own.
  EXPECT_GE(t.spin_episodes.load(), spins + 1);
  tp_test::install_user_tls();
  tl::link_close(client);
  tl::link_close(server);
}
