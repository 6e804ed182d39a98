// CaCore: the sparse locate index of a shard, an extendible hash from id to
// the log offset and generation of the id's newest container, for the ids the
// dense slot table cannot address. It lives in anonymous mappings reserved
// once at their full size (a 128 MiB directory, 4 GiB of 4 KiB buckets, 64
// MiB of tag lines) so that growth never remaps: a doubling copies the
// directory inside its mapping and a new bucket is one fetch-add away.
//
// Beside the buckets, the tag mapping keeps one 64-byte line per bucket: a
// byte of each occupied slot's id hash. A lookup compares its own byte with
// the line and reads only the slots that match, three cache lines (the
// directory entry, the tag line, the slot) instead of a walk through up to
// 63 slots. A tag is written before its slot is marked occupied and stays
// while the slot holds that id, so it can only send a lookup to a slot in
// vain, never past a slot that holds the id.
//
// The reservations are PROT_NONE with MAP_NORESERVE, so they cost no commit
// charge; pages become writable (and are charged) only as the directory
// doubles and buckets are handed out. A strict overcommit setting therefore
// refuses only what is really used, not the reservation.
//
// The index itself replaces whatever it holds for an id; writers decide by
// generation before they insert. Ids are never removed.
//
// Thread-safety: any number of insert() and lookup() calls may run at once.
// Each bucket has a spin lock; splits are serialised by the directory lock,
// taken while the bucket lock is held (bucket, then directory). lookup()
// takes no lock: an insert writes a slot before it marks it occupied, a split
// fills the new bucket before the directory names it and frees moved slots
// only after, and a lookup that misses re-reads the depth and its directory
// entry and starts over when either moved. An in-place update writes the
// offset before the generation, so a concurrent lookup may pair the new
// offset with the old generation. directory_init() and close() need the
// caller to exclude every other use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace orvane_engine::store {

struct SparseHit {
  bool found = false;
  uint32_t generation = 0;
  uint64_t offset = 0;
};

struct CaCoreLimits {
  uint32_t depth_ceiling = 24;       // the directory holds at most 2^depth_ceiling entries
  uint64_t max_buckets = 1u << 20;   // MAX_BUCKETS
  // Reserves `len` bytes of address space, mmap's way (MAP_FAILED and errno
  // on failure); nullptr is the kernel's mmap. A test injects a refusal.
  void* (*reserve)(size_t len) = nullptr;
};

class CaCore {
 public:
  static constexpr uint32_t kInitialDepth = 6;
  static constexpr uint32_t kSlotsPerBucket = 63;
  static constexpr uint64_t kBucketBytes = 4096;

  // Reserves both mappings and initialises the directory. A refused
  // reservation panics with "sparse locate anon: " and the system error.
  static std::unique_ptr<CaCore> create(const CaCoreLimits& limits = {});

  ~CaCore();
  CaCore(const CaCore&) = delete;
  CaCore& operator=(const CaCore&) = delete;

  // Inserts or replaces (id, generation, offset). Panics with "CaCore:
  // directory depth ceiling {} reached (raise it)" or "CaCore: bucket
  // reservation exhausted (raise MAX_BUCKETS)" when the index is full; no
  // lock stays held.
  void insert(uint64_t id, uint32_t generation, uint64_t offset);
  SparseHit lookup(uint64_t id) const;
  // lookup() of each id, answers in `out` (of at least as many): the same
  // answers, with each group of ids' directory entries, tag lines and slots
  // fetched from memory side by side.
  void lookup_batch(const uint64_t* ids, size_t n, SparseHit* out) const;

  // Global depth 6, 64 empty buckets, entry count 0.
  void directory_init();
  // Syncs the used parts, then unmaps both mappings; the index is unusable
  // afterwards. The destructor closes an index that is still open.
  void close();

  uint32_t global_depth() const;
  uint64_t entry_count() const;
  uint64_t buckets_reserved() const;

  // The splitmix64 finaliser of id + 0x9E3779B97F4A7C15.
  static uint64_t hash(uint64_t id);

 private:
  CaCore(uint8_t* directory, size_t directory_len, uint8_t* buckets, size_t buckets_len, uint8_t* tags,
         size_t tags_len, const CaCoreLimits& limits);

  uint8_t* bucket(uint64_t n) const { return buckets_ + n * kBucketBytes; }
  uint8_t* tags(uint64_t n) const { return tags_ + n * kTagLineBytes; }
  static constexpr uint64_t kTagLineBytes = 64;
  // Bit k set for each slot k whose tag equals `tag`.
  uint64_t tag_matches(uint64_t b, uint8_t tag) const;
  SparseHit probe(uint64_t id, uint64_t h) const;
  uint64_t directory_entry(uint64_t i) const;
  void set_directory_entry(uint64_t i, uint64_t bucket);
  void init_bucket(uint64_t n, uint32_t local_depth, uint64_t prefix);
  // Frees the occupied slots of bucket n whose hash lacks its prefix;
  // answers how many were freed.
  uint32_t purge(uint64_t n);
  enum class SplitResult : uint8_t { kDone, kCeiling, kExhausted };
  // REQUIRES: the bucket lock of b held (the caller releases it). Splits b
  // under the directory lock, which is released on every answer.
  SplitResult split(uint64_t b);
  void commit_directory(uint32_t depth);
  void commit_buckets(uint64_t count);

  uint8_t* directory_;
  size_t directory_len_;
  uint8_t* buckets_;
  size_t buckets_len_;
  uint8_t* tags_;
  size_t tags_len_;
  CaCoreLimits limits_;
  // Pages made writable so far; changed only under the directory lock (or
  // while the caller excludes every other use).
  size_t directory_committed_ = 0;
  uint64_t buckets_committed_ = 0;
};

}  // namespace orvane_engine::store
