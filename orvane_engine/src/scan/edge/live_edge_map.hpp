// LiveEdgeMap: tells, from the log alone, whether an edge container a raw log
// scan meets is still live.
//
// A scan over the raw log meets every version of every record. The map keeps,
// for each id met in a tombstone, the newest tombstone version (generation
// first, then log offset) and, for those ids, the newest later node-like
// container that brought the id back. An edge is dead when its own id was
// tombstoned at a newer version, when its source is deleted at the end of the
// log, or when it was written before its source's last tombstone.
//
// A log scan fills the map in three passes over the same spans: the sweep
// notes every tombstone (one map per task, merged in span order), the
// re-creation pass notes the node-like containers of tombstoned ids (one
// version table per task, merged), and the judging pass asks
// edge_container_is_live of the finished map.
//
// Memory: with an allowance, the tombstone table charges 50 bytes per bucket
// of a power-of-two table at a load of seven eighths before it grows; past
// 8,388,608 tombstoned ids the map refuses (FAT-TOMB) rather than answer from
// a truncated set.
//
// Thread-safety: a map is written by one thread at a time; a finished map is
// read by any number of tasks at once (note_recreation, id_is_dead,
// edge_container_is_live only read it).
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <cstddef>
#include <iterator>
#include <type_traits>
#include <utility>
#include <vector>

#include "orvane_engine/src/runtime/keyed_hash.hpp"
#include "orvane_engine/src/scan/scan_allowance.hpp"
#include "orvane_engine/src/scan/scan_live.hpp"

namespace orvane_engine::scan {

// More tombstoned ids than this and the map refuses (FAT-TOMB).
inline constexpr uint64_t kTombSetMaxIds = 1ull << 23;
inline constexpr uint64_t kTombBucketBytes = 50;

// One container's version: generation first, then log offset.
struct IdVersion {
  uint32_t generation = 0;
  uint64_t offset = 0;
  bool operator==(const IdVersion&) const = default;
};
inline bool version_newer(IdVersion a, IdVersion b) {
  return a.generation > b.generation || (a.generation == b.generation && a.offset > b.offset);
}

// Id -> version, open addressing over a power-of-two table at a load of at
// most seven eighths, hashed with the engine's keyed hash: a pass looks up
// every edge's ids in it, and a node per id (as a node-based map keeps them)
// cost more to walk and to free than the passes that fill it.
class VersionTable {
 public:
  using value_type = std::pair<uint64_t, IdVersion>;
  template <class Slot, class Value>
  class Iter {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::remove_const_t<Value>;
    using difference_type = std::ptrdiff_t;
    using pointer = Value*;
    using reference = Value&;
    Iter() = default;
    Iter(Slot* at, Slot* end) : at_(at), end_(end) { skip(); }
    Value& operator*() const { return at_->entry; }
    Value* operator->() const { return &at_->entry; }
    Iter& operator++() {
      ++at_;
      skip();
      return *this;
    }
    bool operator==(const Iter& o) const { return at_ == o.at_; }

   private:
    void skip() {
      while (at_ != end_ && !at_->used) ++at_;
    }
    Slot* at_ = nullptr;
    Slot* end_ = nullptr;
  };
  struct Slot {
    value_type entry{0, IdVersion{}};
    bool used = false;
  };
  using iterator = Iter<Slot, value_type>;
  using const_iterator = Iter<const Slot, const value_type>;

  VersionTable() = default;
  VersionTable(const VersionTable&) = default;
  VersionTable& operator=(const VersionTable&) = default;
  VersionTable(VersionTable&& o) noexcept : slots_(std::move(o.slots_)), size_(std::exchange(o.size_, 0)) {
    o.slots_.clear();
  }
  VersionTable& operator=(VersionTable&& o) noexcept {
    slots_ = std::move(o.slots_);
    size_ = std::exchange(o.size_, 0);
    o.slots_.clear();
    return *this;
  }

  iterator begin() { return {slots_.data(), slots_.data() + slots_.size()}; }
  iterator end() { return {slots_.data() + slots_.size(), slots_.data() + slots_.size()}; }
  const_iterator begin() const { return {slots_.data(), slots_.data() + slots_.size()}; }
  const_iterator end() const { return {slots_.data() + slots_.size(), slots_.data() + slots_.size()}; }
  uint64_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() {
    std::vector<Slot>().swap(slots_);
    size_ = 0;
  }
  iterator find(uint64_t id) {
    const Slot* s = std::as_const(*this).locate(id);
    return s == nullptr ? end() : iterator(const_cast<Slot*>(s), slots_.data() + slots_.size());
  }
  const_iterator find(uint64_t id) const {
    const Slot* s = locate(id);
    return s == nullptr ? end() : const_iterator(s, slots_.data() + slots_.size());
  }
  std::pair<iterator, bool> try_emplace(uint64_t id, IdVersion v);
  std::pair<iterator, bool> emplace(uint64_t id, IdVersion v) { return try_emplace(id, v); }

 private:
  const Slot* locate(uint64_t id) const {
    if (slots_.empty()) return nullptr;
    const uint64_t mask = slots_.size() - 1;
    for (uint64_t i = runtime::KeyedU64Hash{}(id) & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (!s.used) return nullptr;
      if (s.entry.first == id) return &s;
    }
  }
  void grow();
  std::vector<Slot> slots_;
  uint64_t size_ = 0;
};
// Keeps the newer of the table's version of `id` and `v`.
void version_table_keep_newer(VersionTable& table, uint64_t id, IdVersion v);

// Container classes the map reads (kind byte b0, subtype byte b1).
inline bool is_edge_container(const uint8_t* c) { return (c[0] & 0xF1) == 0x20; }
inline bool is_tombstone_container(const uint8_t* c) { return (c[0] & 0xF1) == 0x01; }
// Brings an id back: an even kind of family 0x1, of family 0x4 other than
// 0x48, or a run header (family 0xE) with bit 7 of its subtype set and not
// the cell-value form.
inline bool is_node_like_container(const uint8_t* c) {
  if ((c[0] & 1) != 0) return false;
  switch (c[0] >> 4) {
    case 0x1: return true;
    case 0x4: return c[0] != 0x48;
    case 0xE: return (c[1] & 0x80) != 0 && (c[1] & 0x7C) != 0x08;
    default: return false;
  }
}

// A container's generation (bytes 2-5).
inline uint32_t container_generation(const uint8_t* c) {
  uint32_t v;
  std::memcpy(&v, c + 2, 4);
  return v;
}

// The bucket count of a power-of-two table holding `entries` at a load of at
// most seven eighths (1 for 0 or 1 entries).
uint64_t seven_eighths_buckets(uint64_t entries);

class LiveEdgeMap {
 public:
  // `label` names the operation in the limit text ("value histogram", "live
  // edge count", "fat image") and must outlive the map; without an
  // allowance the map never charges.
  LiveEdgeMap(std::string_view label, std::shared_ptr<MemoryAllowance> allowance);
  LiveEdgeMap(const LiveEdgeMap&) = delete;
  LiveEdgeMap& operator=(const LiveEdgeMap&) = delete;

  // live_edge_map_insert: keeps the newer tombstone version of `id`. Errors:
  // the allowance refusal ("the tombstone set of {subject} at {n} ids"),
  // nothing inserted; or, once the table holds more than kTombSetMaxIds
  // ids, the FAT-TOMB refusal (the entry stays, so every later call refuses
  // too).
  io_conveyor::IoStatus note_tombstone(std::string_view subject, uint64_t id, uint32_t generation, uint64_t offset);
  // Into a map that holds no tombstone yet, every tombstone of `from`,
  // answering and charging exactly as note_tombstone of each would (the same
  // charges in the same order, the same refusal at the same id count), but
  // taking over from's table instead of building its own; from keeps its
  // charges and is left without tombstones.
  io_conveyor::IoStatus adopt_tombstones(std::string_view subject, LiveEdgeMap& from);
  // Notes a node-like container of a tombstoned id into a task's own table.
  // Reads the map only. The passes ask it of every container, most of them
  // not node-like, so that test is made here.
  void note_recreation(VersionTable& table, const uint8_t* container, uint64_t offset) const {
    if (tombs_.empty() || !is_node_like_container(container)) return;
    note_node_recreation(table, read_u64(container + 8), IdVersion{container_generation(container), offset});
  }
  // The same of a node-like container given by its id and version.
  void note_recreation(VersionTable& table, uint64_t id, IdVersion version) const {
    if (tombs_.empty()) return;
    note_node_recreation(table, id, version);
  }
  // Folds a task's table into the re-creations, newer version winning.
  void merge_recreations(VersionTable table);

  // Deleted at the end of the log: tombstoned and not brought back at a
  // version at least the tombstone's.
  bool id_is_dead(uint64_t id) const;
  bool edge_container_is_live(const uint8_t* container, uint64_t offset) const;
  // edge_container_is_live in two steps: what the tombstones alone say of an
  // edge container, and, for an edge whose source was tombstoned, what its
  // source's re-creations say (asked once they are all merged).
  enum class EdgeLiveness { kLive, kDead, kBySource };
  EdgeLiveness edge_liveness_by_tombstones(const uint8_t* container, uint64_t offset) const {
    if (!is_edge_container(container)) return EdgeLiveness::kDead;
    return edge_liveness_by_tombstones(read_u64(container + 8), read_u64(container + 16),
                                       IdVersion{container_generation(container), offset});
  }
  // The same of an edge given by its id, its source and its version.
  EdgeLiveness edge_liveness_by_tombstones(uint64_t edge, uint64_t source, IdVersion version) const {
    if (tombs_.empty()) return EdgeLiveness::kLive;
    // Nearly every edge meets no tombstone: the sketch turns both its ids
    // away, and the pass that asks this of every edge makes no call.
    if (!may_be_tombstoned(edge) && !may_be_tombstoned(source)) return EdgeLiveness::kLive;
    return liveness_by_table(edge, source, version);
  }
  bool source_keeps_edge(uint64_t source, uint64_t offset) const;

  // Builds a sketch of the tombstoned ids, so that the passes that judge
  // every edge ask the table only about the few ids that may be in it. A
  // later note_tombstone drops the sketch; without one every id may be
  // tombstoned. The sketch (two bytes per id) is not charged: it is small
  // beside the table it stands in front of. Each id sets two bits of one
  // word: one bit an id let about 6 % of the ids not tombstoned through to
  // the table, whose probes, a miss to memory each on a large set, cost as
  // much as the sketch itself; two bits in the same word let about 2 %
  // through for the same one load.
  void seal();
  bool may_be_tombstoned(uint64_t id) const {
    if (sketch_.empty()) return true;
    const uint64_t want = sketch_bits(id);
    return (sketch_[sketch_word(id)] & want) == want;
  }

  const VersionTable& tomb_versions() const { return tombs_; }
  bool has_tombstones() const { return !tombs_.empty(); }
  uint64_t charged_bytes() const { return hold_ ? hold_->charged() : 0; }

 private:
  void note_node_recreation(VersionTable& table, uint64_t id, IdVersion version) const;
  // edge_liveness_by_tombstones of an edge, once the map holds tombstones,
  // from the table.
  EdgeLiveness liveness_by_table(uint64_t edge, uint64_t source, IdVersion version) const;
  std::string_view label_;
  VersionTable tombs_;
  VersionTable recreated_;
  std::optional<AllowanceHold> hold_;
  // The word of the sketch, from the hash's top bits, and the id's two bits
  // in it, from the twelve bits below them (the sketch has at least 64
  // words, so they never overlap the word's).
  static uint64_t sketch_hash(uint64_t id) { return id * 0x9E3779B97F4A7C15ull; }
  uint64_t sketch_word(uint64_t id) const { return sketch_hash(id) >> sketch_shift_; }
  uint64_t sketch_bits(uint64_t id) const {
    const uint64_t h = sketch_hash(id) >> (sketch_shift_ - 12);
    return (uint64_t{1} << (h & 63)) | (uint64_t{1} << ((h >> 6) & 63));
  }
  std::vector<uint64_t> sketch_;
  unsigned sketch_shift_ = 58;
};

// The FAT-TOMB refusal text.
std::string fat_tomb_text(std::string_view label, std::string_view subject);

}  // namespace orvane_engine::scan
