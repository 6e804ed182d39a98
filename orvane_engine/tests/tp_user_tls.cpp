/*
 * Presents an ordinary non-blocking descriptor to the link while a detached thread does the record
 * work behind it. tls_setsockopt drives the set-up in a fixed order: TCP_ULP registers the
 * descriptor, TLS_TX stores one key, and TLS_RX stores the other and starts carry. From then on
 * tls_read and tls_writev move plaintext over a socket pair, and carry turns it into records with
 * seal and open_record. The two sides share a Tls entry, through which carry reports why a stream
 * ended. tls_close drops the entry, and carry ends by itself once its pending records are out.
 */
#include "orvane_engine/tests/tp_user_tls.hpp"

#include <fcntl.h>
#include <linux/tls.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tp_test {

std::atomic<int> g_read_fault{0};
std::atomic<int> g_write_fault{0};
std::atomic<uint64_t> g_records_sealed{0};
std::atomic<uint64_t> g_records_opened{0};

namespace {

using orvane_engine::link::kernel_sock_ops;
using orvane_engine::link::TpSockOps;

constexpr size_t kMaxPlain = 16384;
constexpr size_t kTag = 16;
constexpr size_t kRecordHeader = 5;

struct Key {
  uint8_t key[32];
  uint8_t iv12[12];  // salt || iv
  // Number of the next record in this direction; seal and open_record advance it after each record
  // they complete.
  uint64_t seq = 0;
};

// Accepts only a TLS 1.3 AES-256-GCM record of the exact size. The bytes are copied into a local
// struct, so `value` needs no alignment. rec_seq is big-endian: bytes ending in 01 00 give seq
// 256.
bool key_from_record(const void* value, socklen_t len, Key& out) {
  if (len != sizeof(tls12_crypto_info_aes_gcm_256)) return false;
  tls12_crypto_info_aes_gcm_256 info;
  std::memcpy(&info, value, sizeof info);
  if (info.info.version != TLS_1_3_VERSION || info.info.cipher_type != TLS_CIPHER_AES_GCM_256) return false;
  std::memcpy(out.key, info.key, 32);
  std::memcpy(out.iv12, info.salt, 4);
  std::memcpy(out.iv12 + 4, info.iv, 8);
  uint64_t seq_be;
  std::memcpy(&seq_be, info.rec_seq, 8);
  out.seq = be64toh(seq_be);
  return true;
}

void nonce_of(const Key& k, uint8_t (&nonce)[12]) {
  std::memcpy(nonce, k.iv12, 12);
  // The most significant byte of seq goes into nonce[4] and the least into nonce[11], so seq 1
  // flips just the lowest bit of the last byte. The first four bytes stay the salt.
  for (int i = 0; i < 8; ++i) nonce[4 + i] ^= static_cast<uint8_t>(k.seq >> (56 - 8 * i));
}

// Appends one record holding `plain` to `out`.
void seal(EVP_CIPHER_CTX* ctx, Key& k, const uint8_t* plain, size_t n, std::vector<uint8_t>& out) {
  // One byte for the inner type and 16 for the tag: a full 16384-byte plaintext gives a body of
  // 16401, written to the header as 0x40 0x11.
  const size_t body = n + 1 + kTag;
  const size_t at = out.size();
  out.resize(at + kRecordHeader + body);
  // Taken after the resize, which may move the buffer.
  uint8_t* h = out.data() + at;
  h[0] = 0x17;
  h[1] = 0x03;
  h[2] = 0x03;
  h[3] = static_cast<uint8_t>(body >> 8);
  h[4] = static_cast<uint8_t>(body);
  uint8_t nonce[12];
  nonce_of(k, nonce);
  int len = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, k.key, nonce);
  // A null output passes the header as additional data. Its length bytes must already be set,
  // because the tag covers them.
  EVP_EncryptUpdate(ctx, nullptr, &len, h, kRecordHeader);
  uint8_t* c = h + kRecordHeader;
  EVP_EncryptUpdate(ctx, c, &len, plain, static_cast<int>(n));
  const uint8_t inner_type = 0x17;
  EVP_EncryptUpdate(ctx, c + n, &len, &inner_type, 1);
  EVP_EncryptFinal_ex(ctx, c + n + 1, &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTag, c + n + 1);
  // Each record must use a new nonce under the same key, so the sequence moves on before the next
  // seal.
  ++k.seq;
  g_records_sealed.fetch_add(1, std::memory_order_relaxed);
}

// Opens one record onto the end of `plain`; false when it fails
// authentication.
bool open_record(EVP_CIPHER_CTX* ctx, Key& k, const uint8_t* rec, size_t body, std::vector<uint8_t>& plain) {
  // The shortest record is an empty plaintext: 17 bytes of type and tag.
  if (body < 1 + kTag) return false;
  uint8_t nonce[12];
  nonce_of(k, nonce);
  const size_t n = body - kTag;
  const size_t at = plain.size();
  plain.resize(at + n);
  int len = 0;
  EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, k.key, nonce);
  EVP_DecryptUpdate(ctx, nullptr, &len, rec, kRecordHeader);
  EVP_DecryptUpdate(ctx, plain.data() + at, &len, rec + kRecordHeader, static_cast<int>(n));
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTag, const_cast<uint8_t*>(rec + kRecordHeader + n));
  // The decrypted bytes are already in `plain` when the tag is checked, so a failure cuts them off
  // again and leaves seq as it was. The last byte must be the application-data type; another type,
  // or zero padding after it, counts as a failure too.
  if (EVP_DecryptFinal_ex(ctx, plain.data() + at + n, &len) != 1 || plain.back() != 0x17) {
    plain.resize(at);
    return false;
  }
  ++k.seq;
  plain.pop_back();  // the inner content type
  g_records_opened.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// One socket under the layer.
struct Tls {
  bool ulp = false;
  bool have_tx = false;
  Key tx{}, rx{};
  // Atomic because the carrier thread sets these two while tls_read looks at them from the link's
  // thread.
  std::atomic<bool> auth_failed{false};
  std::atomic<bool> reset{false};
};

std::mutex g_mu;
// Keyed by the link's descriptor number, which does not change when the plaintext end takes its
// place. Guarded by g_mu; the shared pointer lets a carrier keep its entry after tls_close erases
// it.
std::unordered_map<int, std::shared_ptr<Tls>> g_socks;
std::atomic<int> g_carriers{0};

std::shared_ptr<Tls> find(int fd) {
  std::lock_guard<std::mutex> lock(g_mu);
  auto it = g_socks.find(fd);
  return it == g_socks.end() ? nullptr : it->second;
}

// Carries bytes between the plaintext end `app` and the TCP socket `net`
// until the link closes its end (then flushes and closes the TCP socket) or
// the TCP stream ends.
void carry(std::shared_ptr<Tls> t, int app, int net) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> to_net, from_net, to_app;
  size_t to_net_at = 0, to_app_at = 0;
  bool app_open = true, net_open = true, app_shut = false;
  std::vector<uint8_t> buf(4 * kMaxPlain);
  // Little beyond the socket buffers: the stream may hold about what the
  // kernel's own TLS would, so a send that waits for the peer to read blocks
  // here as it would there.
  constexpr size_t kHigh = 256 << 10;
  for (;;) {
    if (!app_open && to_net_at == to_net.size()) break;
    // Once everything opened has been delivered, the link is given an end of stream, which is
    // where tls_read looks for a recorded error.
    if (!net_open && to_app_at == to_app.size() && !app_shut) {
      shutdown(app, SHUT_WR);
      app_shut = true;
    }
    if (!app_open && !net_open) break;
    pollfd p[2] = {{app, 0, 0}, {net, 0, 0}};
    // Reading stops while 256 KiB or more wait to go out, so the pair fills up and the link's
    // writes stall. The same bound holds for the other direction.
    if (app_open && to_net.size() - to_net_at < kHigh) p[0].events |= POLLIN;
    if (to_app_at < to_app.size()) p[0].events |= POLLOUT;
    if (net_open && to_app.size() - to_app_at < kHigh) p[1].events |= POLLIN;
    if (to_net_at < to_net.size()) p[1].events |= POLLOUT;
    if (poll(p, 2, 1000) < 0 && errno != EINTR) break;
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t r = read(app, buf.data(), buf.size());
      if (r > 0) {
        // A read of 40000 bytes becomes records of 16384, 16384 and 7232 bytes.
        for (size_t off = 0; off < static_cast<size_t>(r); off += kMaxPlain) {
          seal(ctx, t->tx, buf.data() + off, std::min(kMaxPlain, static_cast<size_t>(r) - off), to_net);
        }
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        app_open = false;
      }
    }
    if (to_net_at < to_net.size()) {
      const ssize_t w = send(net, to_net.data() + to_net_at, to_net.size() - to_net_at, MSG_NOSIGNAL);
      if (w > 0) to_net_at += static_cast<size_t>(w);
      else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        to_net_at = to_net.size();  // the peer is gone: drop what was pending
        net_open = false;
      }
      if (to_net_at == to_net.size()) {
        to_net.clear();
        to_net_at = 0;
      }
    }
    if (net_open && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t r = recv(net, buf.data(), buf.size(), 0);
      if (r > 0) {
        from_net.insert(from_net.end(), buf.data(), buf.data() + r);
        size_t at = 0;
        // Handles whole records only. A partial header or body stays at the front of from_net and
        // is completed by a later recv.
        while (from_net.size() - at >= kRecordHeader) {
          const size_t body = (size_t{from_net[at + 3]} << 8) | from_net[at + 4];
          if (from_net.size() - at < kRecordHeader + body) break;
          if (!open_record(ctx, t->rx, from_net.data() + at, body, to_app)) {
            // Set before net_open drops, so the flag is in place by the time the link sees the end
            // of stream. Records opened earlier are still delivered first.
            t->auth_failed.store(true);
            net_open = false;
            break;
          }
          at += kRecordHeader + body;
        }
        from_net.erase(from_net.begin(), from_net.begin() + static_cast<ptrdiff_t>(at));
      } else if (r == 0) {
        net_open = false;
      } else if (errno != EAGAIN && errno != EINTR) {
        if (errno == ECONNRESET) t->reset.store(true);
        net_open = false;
      }
    }
    if (to_app_at < to_app.size()) {
      const ssize_t w = send(app, to_app.data() + to_app_at, to_app.size() - to_app_at, MSG_NOSIGNAL);
      if (w > 0) to_app_at += static_cast<size_t>(w);
      else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        to_app_at = to_app.size();
        app_open = false;
      }
      if (to_app_at == to_app.size()) {
        to_app.clear();
        to_app_at = 0;
      }
    }
  }
  EVP_CIPHER_CTX_free(ctx);
  close(net);
  close(app);
  g_carriers.fetch_sub(1);
}

int tls_setsockopt(int fd, int level, int name, const void* value, socklen_t len) {
  if (level == IPPROTO_TCP && name == TCP_ULP) {
    if (len != 3 || std::memcmp(value, "tls", 3) != 0) {
      errno = ENOENT;
      return -1;
    }
    std::lock_guard<std::mutex> lock(g_mu);
    // The lookup creates an empty entry for a new descriptor; one that is already filled means the
    // layer was attached before.
    auto& t = g_socks[fd];
    if (t) {
      errno = EEXIST;
      return -1;
    }
    t = std::make_shared<Tls>();
    t->ulp = true;
    return 0;
  }
  std::shared_ptr<Tls> t = find(fd);
  if (level == SOL_TLS) {
    if (!t) {
      errno = ENOPROTOOPT;
      return -1;
    }
    if (name == TLS_RX_EXPECT_NO_PAD) return 0;
    Key k;
    if ((name != TLS_TX && name != TLS_RX) || !key_from_record(value, len, k)) {
      errno = EINVAL;
      return -1;
    }
    if (name == TLS_TX) {
      t->tx = k;
      t->have_tx = true;
      return 0;
    }
    // Storing the receive key starts the carrier, which needs both keys, so TLS_TX has to come
    // first.
    if (!t->have_tx) {
      errno = EINVAL;
      return -1;
    }
    t->rx = k;
    // Move the link's descriptor number onto the plaintext end of a pair.
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) return -1;
    // Keeps the TCP connection open under another number before dup3 replaces what `fd` refers to.
    const int net = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (net < 0 || dup3(pair[0], fd, O_CLOEXEC) < 0) {
      close(pair[0]);
      close(pair[1]);
      if (net >= 0) close(net);
      return -1;
    }
    // `fd` is now this process's remaining handle on that end, so closing it gives the carrier its
    // end of stream.
    close(pair[0]);
    // Counted before the thread starts, so wait_carriers cannot see zero while one is about to
    // run.
    g_carriers.fetch_add(1);
    std::thread(carry, t, pair[1], net).detach();
    return 0;
  }
  if (t) return 0;  // TCP options on the plaintext end: nothing to tune there
  return kernel_sock_ops().setsockopt(fd, level, name, value, len);
}

ssize_t tls_read(int fd, void* buf, size_t len) {
  std::shared_ptr<Tls> t = find(fd);
  if (t) {
    if (int e = g_read_fault.exchange(0); e != 0) {
      errno = e;
      return -1;
    }
  }
  const ssize_t r = kernel_sock_ops().read(fd, buf, len);
  // Data comes before errors: the flags are consulted only at the end of the stream, and turn it
  // into the errno the kernel would give.
  if (r == 0 && t) {
    if (t->auth_failed.load()) {
      errno = EBADMSG;
      return -1;
    }
    if (t->reset.load()) {
      errno = ECONNRESET;
      return -1;
    }
  }
  return r;
}

ssize_t tls_writev(int fd, const iovec* iov, int n) {
  if (find(fd)) {
    if (int e = g_write_fault.exchange(0); e != 0) {
      errno = e;
      return -1;
    }
  }
  return kernel_sock_ops().writev(fd, iov, n);
}

int tls_close(int fd) {
  {
    // Erased before the close, since the number may be reused at once and a new socket must not be
    // found here.
    std::lock_guard<std::mutex> lock(g_mu);
    g_socks.erase(fd);
  }
  return kernel_sock_ops().close(fd);
}

const TpSockOps& make_ops() {
  // Built once, on first use, so the exit handler is registered a single time. Calls not replaced
  // below go straight to the kernel.
  static TpSockOps ops = [] {
    // Carrier threads may still be sealing records while the process exits:
    // the crypto library keeps its state to the end (no exit-time cleanup
    // under them), and the exit waits a little for them to finish.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    std::atexit([] { wait_carriers(3000); });
    TpSockOps o = kernel_sock_ops();
    o.setsockopt = tls_setsockopt;
    o.read = tls_read;
    o.writev = tls_writev;
    o.close = tls_close;
    return o;
  }();
  return ops;
}

}  // namespace

const TpSockOps& user_tls_ops() { return make_ops(); }

bool wait_carriers(int ms) {
  // Polls in steps of one millisecond, so `ms` is roughly the longest wait; zero or less only
  // reports the current state.
  for (int i = 0; i < ms && g_carriers.load() > 0; ++i) usleep(1000);
  return g_carriers.load() == 0;
}

void install_user_tls() { orvane_engine::link::install_sock_ops_for_tests(&make_ops()); }

}  // namespace tp_test
