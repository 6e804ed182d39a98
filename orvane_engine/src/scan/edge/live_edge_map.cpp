/*
 * Collects tombstone versions and later re-creations by id in open-addressed tables, then judges
 * edges against them. Tombstones go in first, one by one or by adopting another map's table; seal
 * then builds the bit sketch over them. Re-creations are gathered into tables outside the map and
 * merged, and they must all be in before a tombstoned source is judged, since a source with no
 * merged re-creation counts as dead. The judging methods change nothing.
 */
#include "orvane_engine/src/scan/edge/live_edge_map.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "base/src/panic.hpp"

namespace orvane_engine::scan {
std::pair<VersionTable::iterator, bool> VersionTable::try_emplace(uint64_t id, IdVersion v) {
  // Growing before the probe keeps at least one slot unused, which is what ends the loop below.
  // With 16 slots the 14th id fits (112 > 112 fails) and the 15th doubles the table. Growth moves
  // the entries, so iterators taken earlier become invalid, even if the id was already present.
  if ((size_ + 1) * 8 > slots_.size() * 7) grow();
  const uint64_t mask = slots_.size() - 1;
  for (uint64_t i = runtime::KeyedU64Hash{}(id) & mask;; i = (i + 1) & mask) {
    Slot& s = slots_[i];
    if (s.used && s.entry.first != id) continue;
    const bool fresh = !s.used;
    if (fresh) {
      s.entry = {id, v};
      s.used = true;
      ++size_;
    }
    return {iterator(&s, slots_.data() + slots_.size()), fresh};
  }
}

void VersionTable::grow() {
  std::vector<Slot> slots(std::max<size_t>(slots_.size() * 2, 16));
  const uint64_t mask = slots.size() - 1;
  for (const Slot& s : slots_) {
    if (!s.used) continue;
    // The mask has changed, so each entry is probed afresh; ids are already distinct and need no
    // comparison.
    uint64_t i = runtime::KeyedU64Hash{}(s.entry.first) & mask;
    while (slots[i].used) i = (i + 1) & mask;
    slots[i] = s;
  }
  slots_ = std::move(slots);
}

void version_table_keep_newer(VersionTable& table, uint64_t id, IdVersion v) {
  auto [it, inserted] = table.try_emplace(id, v);
  if (!inserted && version_newer(v, it->second)) it->second = v;
}

uint64_t seven_eighths_buckets(uint64_t entries) {
  // For example, 14 entries want 16 buckets and get 16; 15 want 17 and get 32.
  const uint64_t want = std::max<uint64_t>(entries * 8 / 7, 1);
  return std::bit_ceil(want);
}

std::string fat_tomb_text(std::string_view label, std::string_view subject) {
  return std::string(label) + " REFUSED: " + std::string(subject) + " carries more than " +
         std::to_string(kTombSetMaxIds) +
         " tombstoned ids; the build holds them in RAM to leave deleted edges out, and a truncated set would put "
         "some back (FAT-TOMB). Remedy: the janitor's reclaim compacts the dead records away (grace + punch), after "
         "which the set is small again";
}

LiveEdgeMap::LiveEdgeMap(std::string_view label, std::shared_ptr<MemoryAllowance> allowance) : label_(label) {
  if (allowance) hold_.emplace(std::move(allowance));
}

io_conveyor::IoStatus LiveEdgeMap::note_tombstone(std::string_view subject, uint64_t id, uint32_t generation, uint64_t offset) {
  const auto it = tombs_.find(id);
  if (it == tombs_.end() && hold_) {
    const uint64_t n = tombs_.size();
    // The charge is decided before the insert, so a refusal leaves the table as it was. The clamp
    // keeps the id past the limit from asking for a larger table: it gets the FAT-TOMB answer
    // instead of an allowance refusal.
    const uint64_t target = kTombBucketBytes * seven_eighths_buckets(std::min<uint64_t>(n, kTombSetMaxIds - 1) + 1);
    if (target > hold_->charged()) {
      auto charged = hold_->charge(target, "the tombstone set of " + std::string(subject) + " at " +
                                               std::to_string(n + 1) + " ids");
      if (!charged.ok()) return allowance_refused_error(charged.error());
    }
  }
  const IdVersion v{generation, offset};
  // A sketch built earlier lacks this id and would turn it away as not tombstoned.
  if (!sketch_.empty()) sketch_.clear();
  if (it == tombs_.end()) {
    tombs_.emplace(id, v);
  } else if (version_newer(v, it->second)) {
    it->second = v;
  }
  if (tombs_.size() > kTombSetMaxIds) {
    return io_conveyor::IoError::msg(fat_tomb_text(label_, subject), io_conveyor::IoError::Kind::kInvalidInput);
  }
  return {};
}

io_conveyor::IoStatus LiveEdgeMap::adopt_tombstones(std::string_view subject, LiveEdgeMap& from) {
  if (!tombs_.empty()) base::panic("LiveEdgeMap: adopting tombstones into a map that holds some");
  const uint64_t k = from.tombs_.size();
  // note_tombstone's charges for ids 1 .. k, each new: only the count decides
  // them.
  for (uint64_t n = 0; n < k; ++n) {
    if (hold_) {
      const uint64_t target = kTombBucketBytes * seven_eighths_buckets(std::min<uint64_t>(n, kTombSetMaxIds - 1) + 1);
      if (target > hold_->charged()) {
        auto charged = hold_->charge(target, "the tombstone set of " + std::string(subject) + " at " +
                                                 std::to_string(n + 1) + " ids");
        if (!charged.ok()) return allowance_refused_error(charged.error());
      }
    }
    if (n + 1 > kTombSetMaxIds) {
      return io_conveyor::IoError::msg(fat_tomb_text(label_, subject), io_conveyor::IoError::Kind::kInvalidInput);
    }
  }
  // Reached only when every charge has passed, so a refusal leaves both maps' tombstones in place.
  sketch_.clear();
  tombs_ = std::move(from.tombs_);
  from.tombs_.clear();
  from.sketch_.clear();
  return {};
}

void LiveEdgeMap::note_node_recreation(VersionTable& table, uint64_t id, IdVersion version) const {
  // Ids without a tombstone are dropped here, so a re-creation table never outgrows the tombstone
  // set.
  if (!may_be_tombstoned(id) || tombs_.find(id) == tombs_.end()) return;
  version_table_keep_newer(table, id, version);
}

void LiveEdgeMap::merge_recreations(VersionTable table) {
  if (recreated_.empty()) {
    recreated_ = std::move(table);
    return;
  }
  for (const auto& [id, v] : table) version_table_keep_newer(recreated_, id, v);
}

void LiveEdgeMap::seal() {
  sketch_.clear();
  if (tombs_.empty()) return;
  const uint64_t bits = std::bit_ceil(std::max<uint64_t>(16 * tombs_.size(), 4096));
  // The shift leaves just enough top hash bits to index the words: 1000 ids give 16384 bits, 256
  // words and a shift of 56.
  sketch_shift_ = 64 - static_cast<unsigned>(std::countr_zero(bits / 64));
  sketch_.assign(bits / 64, 0);
  for (const auto& [id, v] : tombs_) sketch_[sketch_word(id)] |= sketch_bits(id);
}

bool LiveEdgeMap::id_is_dead(uint64_t id) const {
  if (tombs_.empty()) return false;
  const auto t = tombs_.find(id);
  if (t == tombs_.end()) return false;
  const auto r = recreated_.find(id);
  if (r == recreated_.end()) return true;
  // A re-creation revives the id unless the tombstone is strictly newer. Against a tombstone of
  // generation 3 at offset 4096, generation 3 at 8192 revives it, while generation 2 at 8192 does
  // not.
  return version_newer(t->second, r->second);
}

bool LiveEdgeMap::edge_container_is_live(const uint8_t* c, uint64_t offset) const {
  switch (edge_liveness_by_tombstones(c, offset)) {
    case EdgeLiveness::kLive: return true;
    // Containers that are not edges also end here, so a caller may pass any container.
    case EdgeLiveness::kDead: return false;
    case EdgeLiveness::kBySource: break;
  }
  return source_keeps_edge(read_u64(c + 16), offset);
}

LiveEdgeMap::EdgeLiveness LiveEdgeMap::liveness_by_table(uint64_t edge, uint64_t source, IdVersion version) const {
  if (may_be_tombstoned(edge)) {
    if (const auto own = tombs_.find(edge); own != tombs_.end()) {
      // An edge rewritten after its own tombstone passes this test, but its source must still be
      // checked.
      if (version_newer(own->second, version)) return EdgeLiveness::kDead;
    }
  }
  if (!may_be_tombstoned(source) || tombs_.find(source) == tombs_.end()) return EdgeLiveness::kLive;
  return EdgeLiveness::kBySource;
}

bool LiveEdgeMap::source_keeps_edge(uint64_t source, uint64_t offset) const {
  const auto src = tombs_.find(source);
  if (src == tombs_.end()) return true;
  if (id_is_dead(source)) return false;
  // Brought back: what was written before the last tombstone stays dead.
  return offset >= src->second.offset;
}

}  // namespace orvane_engine::scan
