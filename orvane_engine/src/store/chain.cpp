#include "base/src/panic.hpp"
#include "base/src/os_error.hpp"
#include "orvane_engine/src/store/chain.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "io_conveyor/src/ring.hpp"

namespace orvane_engine::store {

namespace {

// Directory header page.
constexpr uint64_t kDirMagic = 0x4B4F524C49444C4FULL;  // "KORLIDLO" read big-endian
constexpr size_t kDirAtMagic = 0;
constexpr size_t kDirAtVersion = 8;
constexpr size_t kDirAtDepth = 12;
constexpr size_t kDirAtReserved = 16;
constexpr size_t kDirAtEntries = 24;
constexpr size_t kDirAtLock = 32;
constexpr size_t kDirHeaderBytes = 4096;

// Bucket header; slots follow at 64 * (1 + k).
constexpr uint32_t kBucketMagic = 0x49444C50;  // memory bytes "PLDI"
constexpr size_t kBkAtMagic = 0;
constexpr size_t kBkAtDepth = 4;
constexpr size_t kBkAtLock = 8;
constexpr size_t kBkAtCount = 12;
constexpr size_t kBkAtPrefix = 16;

// Slot: state byte, the id right after it, generation at 16, offset at 24.
constexpr size_t kSlotAtId = 1;
constexpr size_t kSlotAtGeneration = 16;
constexpr size_t kSlotAtOffset = 24;
constexpr uint8_t kSlotOccupied = 1;

// Buckets are made writable this many at a time (2 MiB), so that past the
// first step each step can be one huge page.
constexpr uint64_t kBucketCommitStep = 512;
constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kPage = 4096;

template <class T>
std::atomic_ref<T> at(uint8_t* base, size_t off) {
  return std::atomic_ref<T>(*reinterpret_cast<T*>(base + off));
}
template <class T>
T load(const uint8_t* base, size_t off, std::memory_order order = std::memory_order_acquire) {
  return std::atomic_ref<T>(*reinterpret_cast<T*>(const_cast<uint8_t*>(base) + off)).load(order);
}

uint8_t* slot_of(uint8_t* bucket, uint32_t k) { return bucket + 64 * (1 + static_cast<size_t>(k)); }
const uint8_t* slot_of(const uint8_t* bucket, uint32_t k) { return bucket + 64 * (1 + static_cast<size_t>(k)); }

// The id sits right after the state byte, unaligned. It is written before
// the state byte is set and read only after the state byte reads occupied;
// an 8-byte load inside one cache line does not tear on x86-64.
uint64_t slot_id(const uint8_t* slot) {
  uint64_t id;
  std::memcpy(&id, slot + kSlotAtId, 8);
  return id;
}

bool slot_occupied(const uint8_t* slot) { return load<uint8_t>(slot, 0) == kSlotOccupied; }

// The tag is hash bits the directory never uses (its depth stays at most
// 24 bits), so ids of one bucket differ in it as much as ids at large.
uint8_t tag_of(uint64_t h) { return static_cast<uint8_t>(h >> 56); }

void set_tag(uint8_t* line, uint32_t k, uint8_t tag) { at<uint8_t>(line, k).store(tag, std::memory_order_relaxed); }

// 0x80 in each byte of x that is zero, 0 in every other.
uint64_t zero_bytes(uint64_t x) {
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  return ~(((x & kLow7) + kLow7) | x | kLow7);
}

void spin_lock(uint8_t* base, size_t off) {
  auto word = at<uint32_t>(base, off);
  for (;;) {
    while (word.load(std::memory_order_relaxed) == 1) __builtin_ia32_pause();
    uint32_t expected = 0;
    if (word.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
  }
}
void spin_unlock(uint8_t* base, size_t off) { at<uint32_t>(base, off).store(0, std::memory_order_release); }

bool carries_prefix(uint64_t h, uint32_t depth, uint64_t prefix) {
  const uint64_t mask = depth >= 64 ? ~uint64_t{0} : (uint64_t{1} << depth) - 1;
  return (h & mask) == prefix;
}

void* kernel_reserve(size_t len) {
  return ::mmap(nullptr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
}

[[noreturn]] void anon_panic(int err) {
  base::panic("sparse locate anon: " + base::os_error_text(err));
}

size_t round_up_page(size_t n) { return (n + kPage - 1) / kPage * kPage; }

}  // namespace

uint64_t CaCore::hash(uint64_t id) {
  uint64_t z = id + 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

std::unique_ptr<CaCore> CaCore::create(const CaCoreLimits& limits) {
  auto reserve = limits.reserve != nullptr ? limits.reserve : kernel_reserve;
  const size_t dir_len = kDirHeaderBytes + (size_t{8} << limits.depth_ceiling);
  const size_t bk_len = static_cast<size_t>(limits.max_buckets) * kBucketBytes;
  void* dir = reserve(dir_len);
  if (dir == MAP_FAILED) anon_panic(errno);
  void* bk = reserve(bk_len);
  if (bk == MAP_FAILED) {
    const int err = errno;
    ::munmap(dir, dir_len);
    anon_panic(err);
  }
  const size_t tag_len = static_cast<size_t>(limits.max_buckets) * kTagLineBytes;
  void* tg = reserve(tag_len);
  if (tg == MAP_FAILED) {
    const int err = errno;
    ::munmap(dir, dir_len);
    ::munmap(bk, bk_len);
    anon_panic(err);
  }
  ::madvise(dir, dir_len, MADV_RANDOM);
  ::madvise(bk, bk_len, MADV_RANDOM);
  // Lookups land on random buckets: past a few thousand of them every
  // lookup would miss the TLB. The first 2 MiB stay small pages, so that a
  // small index holds only the buckets it touched.
  {
    const uintptr_t from = (reinterpret_cast<uintptr_t>(bk) + 2 * kHugePage - 1) / kHugePage * kHugePage;
    const uintptr_t end = reinterpret_cast<uintptr_t>(bk) + bk_len;
    if (from < end) (void)::madvise(reinterpret_cast<void*>(from), end - from, MADV_HUGEPAGE);
  }
  ::madvise(tg, tag_len, MADV_RANDOM);
  std::unique_ptr<CaCore> core(new CaCore(static_cast<uint8_t*>(dir), dir_len, static_cast<uint8_t*>(bk), bk_len,
                                          static_cast<uint8_t*>(tg), tag_len, limits));
  core->directory_init();
  return core;
}

CaCore::CaCore(uint8_t* directory, size_t directory_len, uint8_t* buckets, size_t buckets_len, uint8_t* tags,
               size_t tags_len, const CaCoreLimits& limits)
    : directory_(directory),
      directory_len_(directory_len),
      buckets_(buckets),
      buckets_len_(buckets_len),
      tags_(tags),
      tags_len_(tags_len),
      limits_(limits) {}

CaCore::~CaCore() { close(); }

void CaCore::commit_directory(uint32_t depth) {
  const size_t want = std::min(directory_len_, round_up_page(kDirHeaderBytes + (size_t{8} << depth)));
  if (want <= directory_committed_) return;
  // Only the new pages: the ones before are writable and in use.
  if (::mprotect(directory_ + directory_committed_, want - directory_committed_, PROT_READ | PROT_WRITE) != 0) {
    anon_panic(errno);
  }
  directory_committed_ = want;
}

void CaCore::commit_buckets(uint64_t count) {
  if (count <= buckets_committed_) return;
  const uint64_t want = std::min(limits_.max_buckets, (count + kBucketCommitStep - 1) / kBucketCommitStep *
                                                          kBucketCommitStep);
  if (::mprotect(buckets_ + buckets_committed_ * kBucketBytes, (want - buckets_committed_) * kBucketBytes,
                 PROT_READ | PROT_WRITE) != 0) {
    anon_panic(errno);
  }
  if (::mprotect(tags_ + buckets_committed_ * kTagLineBytes, (want - buckets_committed_) * kTagLineBytes,
                 PROT_READ | PROT_WRITE) != 0) {
    anon_panic(errno);
  }
  buckets_committed_ = want;
}

uint64_t CaCore::directory_entry(uint64_t i) const { return load<uint64_t>(directory_, kDirHeaderBytes + 8 * i); }

void CaCore::set_directory_entry(uint64_t i, uint64_t b) {
  at<uint64_t>(directory_, kDirHeaderBytes + 8 * i).store(b, std::memory_order_release);
}

void CaCore::init_bucket(uint64_t n, uint32_t local_depth, uint64_t prefix) {
  uint8_t* bk = bucket(n);
  std::memset(bk, 0, kBucketBytes);
  std::memset(tags(n), 0, kTagLineBytes);
  at<uint32_t>(bk, kBkAtMagic).store(kBucketMagic, std::memory_order_relaxed);
  at<uint32_t>(bk, kBkAtDepth).store(local_depth, std::memory_order_relaxed);
  at<uint64_t>(bk, kBkAtPrefix).store(prefix, std::memory_order_relaxed);
}

void CaCore::directory_init() {
  const uint64_t initial = uint64_t{1} << kInitialDepth;
  commit_directory(kInitialDepth);
  commit_buckets(initial);
  at<uint32_t>(directory_, kDirAtVersion).store(1, std::memory_order_relaxed);
  at<uint64_t>(directory_, kDirAtReserved).store(initial, std::memory_order_relaxed);
  at<uint64_t>(directory_, kDirAtEntries).store(0, std::memory_order_relaxed);
  at<uint32_t>(directory_, kDirAtLock).store(0, std::memory_order_relaxed);
  for (uint64_t i = 0; i < initial; ++i) {
    set_directory_entry(i, i);
    init_bucket(i, kInitialDepth, i);
  }
  at<uint64_t>(directory_, kDirAtMagic).store(kDirMagic, std::memory_order_relaxed);
  at<uint32_t>(directory_, kDirAtDepth).store(kInitialDepth, std::memory_order_release);
}

void CaCore::close() {
  if (directory_ == nullptr) return;
  const uint32_t depth = std::min(global_depth(), limits_.depth_ceiling);
  const size_t dir_used = std::min(directory_committed_, kDirHeaderBytes + (size_t{8} << depth));
  const uint64_t used_buckets = std::min(buckets_reserved(), buckets_committed_);
  // Anonymous memory has nothing behind it; the sync is kept for a
  // file-backed index and costs nothing here.
  if (dir_used > 0) ::msync(directory_, round_up_page(dir_used), MS_SYNC);
  if (used_buckets > 0) ::msync(buckets_, used_buckets * kBucketBytes, MS_SYNC);
  ::munmap(directory_, directory_len_);
  ::munmap(buckets_, buckets_len_);
  ::munmap(tags_, tags_len_);
  directory_ = nullptr;
  buckets_ = nullptr;
  tags_ = nullptr;
}

uint32_t CaCore::global_depth() const { return load<uint32_t>(directory_, kDirAtDepth); }
uint64_t CaCore::entry_count() const { return load<uint64_t>(directory_, kDirAtEntries, std::memory_order_relaxed); }
uint64_t CaCore::buckets_reserved() const {
  return load<uint64_t>(directory_, kDirAtReserved, std::memory_order_relaxed);
}

uint64_t CaCore::tag_matches(uint64_t b, uint8_t tag) const {
  const uint8_t* line = tags(b);
  const uint64_t spread = 0x0101010101010101ULL * tag;
  uint64_t mask = 0;
  for (uint32_t w = 0; w < kTagLineBytes / 8; ++w) {
    // Relaxed: a tag read while its slot is being filled only sends the
    // probe to a slot it then checks, or past one an insert has not yet
    // published.
    const uint64_t word = load<uint64_t>(line, 8 * w, std::memory_order_relaxed);
    for (uint64_t z = zero_bytes(word ^ spread); z != 0; z &= z - 1) {
      mask |= uint64_t{1} << (8 * w + static_cast<uint32_t>(__builtin_ctzll(z)) / 8);
    }
  }
  return mask & ((uint64_t{1} << kSlotsPerBucket) - 1);
}

SparseHit CaCore::lookup(uint64_t id) const { return probe(id, hash(id)); }

void CaCore::lookup_batch(const uint64_t* ids, size_t n, SparseHit* out) const {
  // Each pass over a group touches what the one before fetched, so the
  // group's misses overlap instead of queueing one lookup behind another.
  constexpr size_t kGroup = 16;
  uint64_t h[kGroup];
  uint64_t b[kGroup];
  for (size_t at = 0; at < n; at += kGroup) {
    const size_t g = std::min(kGroup, n - at);
    const uint64_t prefix_mask = (uint64_t{1} << global_depth()) - 1;
    for (size_t i = 0; i < g; ++i) {
      h[i] = hash(ids[at + i]);
      __builtin_prefetch(directory_ + kDirHeaderBytes + 8 * (h[i] & prefix_mask));
    }
    for (size_t i = 0; i < g; ++i) {
      b[i] = directory_entry(h[i] & prefix_mask);
      __builtin_prefetch(tags(b[i]));
    }
    for (size_t i = 0; i < g; ++i) {
      const uint64_t m = tag_matches(b[i], tag_of(h[i]));
      if (m != 0) __builtin_prefetch(slot_of(bucket(b[i]), static_cast<uint32_t>(__builtin_ctzll(m))));
    }
    for (size_t i = 0; i < g; ++i) out[at + i] = probe(ids[at + i], h[i]);
  }
}

SparseHit CaCore::probe(uint64_t id, uint64_t h) const {
  const uint8_t tag = tag_of(h);
  for (;;) {
    const uint32_t depth = global_depth();
    const uint64_t b = directory_entry(h & ((uint64_t{1} << depth) - 1));
    const uint8_t* bk = bucket(b);
    for (uint64_t m = tag_matches(b, tag); m != 0; m &= m - 1) {
      const uint8_t* s = slot_of(bk, static_cast<uint32_t>(__builtin_ctzll(m)));
      if (!slot_occupied(s) || slot_id(s) != id) continue;
      const SparseHit hit{true, load<uint32_t>(s, kSlotAtGeneration, std::memory_order_relaxed),
                          load<uint64_t>(s, kSlotAtOffset, std::memory_order_relaxed)};
      // A split may have moved the id away and an insert reused its slot
      // while the fields were read: they count only when the slot still
      // holds the id afterwards. Otherwise the directory has moved, and the
      // check below starts over.
      std::atomic_thread_fence(std::memory_order_acquire);
      if (slot_occupied(s) && slot_id(s) == id) return hit;
    }
    const uint32_t depth2 = global_depth();
    if (depth2 == depth && directory_entry(h & ((uint64_t{1} << depth2) - 1)) == b) return SparseHit{};
  }
}

uint32_t CaCore::purge(uint64_t n) {
  uint8_t* bk = bucket(n);
  const uint32_t depth = load<uint32_t>(bk, kBkAtDepth, std::memory_order_relaxed);
  const uint64_t prefix = load<uint64_t>(bk, kBkAtPrefix, std::memory_order_relaxed);
  uint32_t freed = 0;
  uint32_t count = 0;
  for (uint32_t k = 0; k < kSlotsPerBucket; ++k) {
    uint8_t* s = slot_of(bk, k);
    if (!slot_occupied(s)) continue;
    if (carries_prefix(hash(slot_id(s)), depth, prefix)) {
      ++count;
    } else {
      at<uint8_t>(s, 0).store(0, std::memory_order_release);
      ++freed;
    }
  }
  at<uint32_t>(bk, kBkAtCount).store(count, std::memory_order_relaxed);
  return freed;
}

CaCore::SplitResult CaCore::split(uint64_t b) {
  spin_lock(directory_, kDirAtLock);
  uint8_t* bk = bucket(b);
  const uint32_t u = load<uint32_t>(bk, kBkAtDepth, std::memory_order_relaxed);
  uint32_t depth = global_depth();
  if (u >= depth) {
    if (depth >= limits_.depth_ceiling) {
      spin_unlock(directory_, kDirAtLock);
      return SplitResult::kCeiling;
    }
    commit_directory(depth + 1);
    const uint64_t half = uint64_t{1} << depth;
    for (uint64_t i = 0; i < half; ++i) set_directory_entry(half + i, directory_entry(i));
    ++depth;
    at<uint32_t>(directory_, kDirAtDepth).store(depth, std::memory_order_release);
  }
  const uint64_t prefix = load<uint64_t>(bk, kBkAtPrefix, std::memory_order_relaxed);
  const uint64_t w = prefix | (uint64_t{1} << u);
  uint64_t x = directory_entry(w);
  if (x == b) {
    x = at<uint64_t>(directory_, kDirAtReserved).fetch_add(1, std::memory_order_relaxed);
    if (x >= limits_.max_buckets) {
      at<uint64_t>(directory_, kDirAtReserved).store(limits_.max_buckets, std::memory_order_relaxed);
      spin_unlock(directory_, kDirAtLock);
      return SplitResult::kExhausted;
    }
    commit_buckets(x + 1);
    init_bucket(x, u + 1, w);
    uint8_t* nb = bucket(x);
    uint32_t copied = 0;
    for (uint32_t k = 0; k < kSlotsPerBucket; ++k) {
      const uint8_t* s = slot_of(bk, k);
      if (!slot_occupied(s)) continue;
      const uint64_t sh = hash(slot_id(s));
      if (((sh >> u) & 1) != 0) {
        set_tag(tags(x), copied, tag_of(sh));
        std::memcpy(slot_of(nb, copied++), s, 64);
      }
    }
    at<uint32_t>(nb, kBkAtCount).store(copied, std::memory_order_relaxed);
  } else {
    // The buddy already exists (an earlier split made it): top it up.
    uint8_t* nb = bucket(x);
    for (uint32_t k = 0; k < kSlotsPerBucket; ++k) {
      const uint8_t* s = slot_of(bk, k);
      if (!slot_occupied(s) || ((hash(slot_id(s)) >> u) & 1) == 0) continue;
      const uint64_t id = slot_id(s);
      int free_slot = -1;
      bool held = false;
      for (uint32_t j = 0; j < kSlotsPerBucket; ++j) {
        const uint8_t* t = slot_of(nb, j);
        if (slot_occupied(t)) {
          held = held || slot_id(t) == id;
        } else if (free_slot < 0) {
          free_slot = static_cast<int>(j);
        }
      }
      if (held || free_slot < 0) continue;
      uint8_t* t = slot_of(nb, static_cast<uint32_t>(free_slot));
      set_tag(tags(x), static_cast<uint32_t>(free_slot), tag_of(hash(id)));
      std::memcpy(t + 1, s + 1, 63);
      at<uint8_t>(t, 0).store(kSlotOccupied, std::memory_order_release);
      at<uint32_t>(nb, kBkAtCount).fetch_add(1, std::memory_order_relaxed);
    }
  }
  // The buddy is filled before the directory names it.
  std::atomic_thread_fence(std::memory_order_release);
  const uint64_t step = uint64_t{1} << (u + 1);
  for (uint64_t i = w; i < (uint64_t{1} << depth); i += step) set_directory_entry(i, x);
  at<uint32_t>(bk, kBkAtDepth).store(u + 1, std::memory_order_release);
  purge(b);
  spin_unlock(directory_, kDirAtLock);
  return SplitResult::kDone;
}

void CaCore::insert(uint64_t id, uint32_t generation, uint64_t offset) {
  const uint64_t h = hash(id);
  for (;;) {
    const uint64_t b = directory_entry(h & ((uint64_t{1} << global_depth()) - 1));
    uint8_t* bk = bucket(b);
    spin_lock(bk, kBkAtLock);
    if (directory_entry(h & ((uint64_t{1} << global_depth()) - 1)) != b) {
      spin_unlock(bk, kBkAtLock);
      continue;
    }
    int free_slot = -1;
    for (uint32_t k = 0; k < kSlotsPerBucket; ++k) {
      uint8_t* s = slot_of(bk, k);
      if (slot_occupied(s)) {
        if (slot_id(s) == id) {
          at<uint64_t>(s, kSlotAtOffset).store(offset, std::memory_order_relaxed);
          at<uint32_t>(s, kSlotAtGeneration).store(generation, std::memory_order_release);
          spin_unlock(bk, kBkAtLock);
          return;
        }
      } else if (free_slot < 0) {
        free_slot = static_cast<int>(k);
      }
    }
    if (free_slot >= 0) {
      uint8_t* s = slot_of(bk, static_cast<uint32_t>(free_slot));
      // The id goes straight over the freed slot's old one, never through
      // zero, so that a late reader of the old slot never sees a passing id.
      std::memcpy(s + kSlotAtId, &id, 8);
      std::memset(s + kSlotAtId + 8, 0, kSlotAtGeneration - kSlotAtId - 8);
      std::memset(s + kSlotAtGeneration + 4, 0, kSlotAtOffset - kSlotAtGeneration - 4);
      std::memset(s + kSlotAtOffset + 8, 0, 64 - kSlotAtOffset - 8);
      at<uint64_t>(s, kSlotAtOffset).store(offset, std::memory_order_relaxed);
      at<uint32_t>(s, kSlotAtGeneration).store(generation, std::memory_order_relaxed);
      set_tag(tags(b), static_cast<uint32_t>(free_slot), tag_of(h));
      at<uint8_t>(s, 0).store(kSlotOccupied, std::memory_order_release);
      at<uint32_t>(bk, kBkAtCount).fetch_add(1, std::memory_order_relaxed);
      at<uint64_t>(directory_, kDirAtEntries).fetch_add(1, std::memory_order_relaxed);
      spin_unlock(bk, kBkAtLock);
      return;
    }
    if (purge(b) > 0) {
      spin_unlock(bk, kBkAtLock);
      continue;
    }
    const SplitResult r = split(b);
    spin_unlock(bk, kBkAtLock);
    if (r == SplitResult::kCeiling) {
      base::panic("CaCore: directory depth ceiling " + std::to_string(limits_.depth_ceiling) +
                               " reached (raise it)");
    }
    if (r == SplitResult::kExhausted) {
      base::panic("CaCore: bucket reservation exhausted (raise MAX_BUCKETS)");
    }
  }
}

}  // namespace orvane_engine::store
