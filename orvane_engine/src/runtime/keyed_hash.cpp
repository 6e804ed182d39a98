/*
 * Draws the process hash key once and publishes it through an atomic pointer. The inline
 * hash_key() reads that pointer and comes here only while it is null; the mutex then lets one
 * thread draw while the others wait.
 */
#include "base/src/panic.hpp"
#include "orvane_engine/src/runtime/keyed_hash.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

#include "base/src/os_error.hpp"

namespace orvane_engine::runtime {

namespace {

std::atomic<GetrandomFn> g_getrandom{nullptr};
std::mutex g_draw_mutex;
HashKey g_key_storage;

ssize_t kernel_getrandom(void* buf, size_t len, unsigned flags) { return getrandom(buf, len, flags); }

}  // namespace

std::atomic<const HashKey*> detail::g_hash_key{nullptr};

// Has no effect on a key already published, since the source is read only during a draw.
void set_getrandom_source(GetrandomFn fn) noexcept { g_getrandom.store(fn, std::memory_order_release); }

HashKey hash_key_from_bytes(const unsigned char (&bytes)[16]) noexcept {
  uint64_t k0 = 0, k1 = 0;
  for (int i = 7; i >= 0; --i) {
    k0 = (k0 << 8) | bytes[i];
    k1 = (k1 << 8) | bytes[8 + i];
  }
  // An odd multiplier is never zero; a zero one would fold every state to 0.
  return HashKey{k0, k1 | 1};
}

const HashKey& detail::draw_hash_key() {
  const std::lock_guard<std::mutex> lock(g_draw_mutex);
  // Checked again under the lock, as another thread may have published while this one waited.
  if (const HashKey* k = g_hash_key.load(std::memory_order_acquire)) return *k;
  GetrandomFn source = g_getrandom.load(std::memory_order_acquire);
  if (source == nullptr) source = kernel_getrandom;
  unsigned char bytes[16];
  size_t filled = 0;
  while (filled < sizeof bytes) {
    // Flags 0: the blocking source of urandom quality. Ask only for what is
    // still missing, so a short read is continued rather than restarted.
    const ssize_t n = source(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0) {
      const int err = errno;
      // An interrupted call keeps the bytes already filled.
      if (err == EINTR) continue;
      // Not published: the next use draws again.
      base::panic("SEC-FASTHASH-KEYED: getrandom(2) failed (" + base::os_error_text(err) +
                               "): refusing to run the engine's maps unkeyed");
    }
    filled += static_cast<size_t>(n);
  }
  g_key_storage = hash_key_from_bytes(bytes);
  // Stored after the key is written; the release pairs with the acquire loads, so a reader that
  // sees the pointer sees the whole key.
  g_hash_key.store(&g_key_storage, std::memory_order_release);
  return g_key_storage;
}

}  // namespace orvane_engine::runtime
