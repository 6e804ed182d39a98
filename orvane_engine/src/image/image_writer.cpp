/*
 * Merges spilled records into the image so that one container, the newest, is written per slot.
 * merge() picks a path by key range and memory need: a one-slot spill is scanned, a small one
 * sorted in memory, and a large one split into narrower spills that come back through merge().
 * Slots must reach write_slot() in ascending order, since going back to a page already flushed
 * would write zeros over its earlier slots. The last run stays buffered after a merge, until
 * flush().
 */
#include "orvane_engine/src/image/image_writer.hpp"

#include <algorithm>
#include <vector>

namespace orvane_engine::image {

namespace {

// Memory per record in merge_in_memory: the 72-byte record plus its 24-byte Key.
constexpr uint64_t kMergeKeyBytes = 96;

// The higher generation wins and the log offset breaks ties: generation 3 at offset 64 beats
// generation 2 at offset 640.
bool newer(uint32_t gen_a, uint64_t off_a, uint32_t gen_b, uint64_t off_b) {
  return gen_a > gen_b || (gen_a == gen_b && off_a > off_b);
}

}  // namespace

IoStatus ImageWriter::merge(const SpillFile& file, uint32_t depth) {
  // Tested before the budget, because a single slot cannot be split further and resplit() would
  // recurse without end.
  if (file.min_key == file.max_key) return merge_one_slot(file);
  // 128 bits wide, so a huge count cannot wrap and pass for a small need.
  unsigned __int128 need = static_cast<unsigned __int128>(file.count) * kMergeKeyBytes;
  if (need > budget_) return resplit(file, depth);
  return merge_in_memory(file);
}

IoStatus ImageWriter::merge_one_slot(const SpillFile& file) {
  auto reader = SpillReader::open(file.path, file.count * kSpillRecord, 512);
  if (!reader.ok()) return reader.error();
  uint8_t best[kSpillRecord];
  bool have = false;
  for (uint64_t i = 0; i < file.count; ++i) {
    auto rec = reader.value().next(kSpillRecord);
    if (!rec.ok()) return rec.error();
    const uint8_t* r = rec.value().data();
    if (!have || newer(container_generation(r + 8), load_u64(r), container_generation(best + 8), load_u64(best))) {
      std::memcpy(best, r, kSpillRecord);
      have = true;
    }
  }
  if (have) {
    auto st = write_slot(file.min_key, best + 8);
    if (!st.ok()) return st;
  }
  remove_quiet(file.path);
  return {};
}

IoStatus ImageWriter::resplit(const SpillFile& file, uint32_t depth) {
  ++splits_;
  // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) on
  // "d" + std::to_string(...).
  std::string tag = "d";
  // splits_ grows over the writer's whole life, so sibling splits at one depth get different
  // names, such as d1s2 and d1s3.
  tag += std::to_string(depth);
  tag += 's';
  tag += std::to_string(splits_);
  std::string base = derived_run_path(split_base_, tag);
  std::vector<SpillFile> parts;
  {
    auto set = PartitionSpillSet::open(base, file.min_key, file.max_key + 1);
    if (!set.ok()) return set.error();
    auto reader = SpillReader::open(file.path, file.count * kSpillRecord, 512);
    if (!reader.ok()) return reader.error();
    for (uint64_t i = 0; i < file.count; ++i) {
      auto rec = reader.value().next(kSpillRecord);
      if (!rec.ok()) return rec.error();
      const uint8_t* r = rec.value().data();
      auto st = set.value().append(slot_of(kind_, container_id(r + 8), n_), rec.value());
      if (!st.ok()) return st;
    }
    auto sealed = set.value().seal();
    if (!sealed.ok()) return sealed.error();
    parts = std::move(sealed).value();
  }
  // The source goes only after its parts are sealed, and before they are merged.
  remove_quiet(file.path);
  // Relies on the parts being in ascending key order.
  for (const auto& part : parts) {
    auto st = merge(part, depth + 1);
    if (!st.ok()) return st;
  }
  return {};
}

IoStatus ImageWriter::merge_in_memory(const SpillFile& file) {
  auto reader = SpillReader::open(file.path, file.count * kSpillRecord, 512);
  if (!reader.ok()) return reader.error();
  std::vector<uint8_t> records(file.count * kSpillRecord);
  for (uint64_t i = 0; i < file.count; ++i) {
    auto rec = reader.value().next(kSpillRecord);
    if (!rec.ok()) {
      if (SpillReader::is_end(rec.error())) {
        return IoError::msg("a partition spill ended before its records", IoError::Kind::kUnexpectedEof);
      }
      return rec.error();
    }
    std::memcpy(records.data() + i * kSpillRecord, rec.value().data(), kSpillRecord);
  }
  struct Key {
    uint64_t slot;
    uint64_t offset;
    uint32_t generation;
    uint32_t position;
  };
  std::vector<Key> keys(file.count);
  for (uint64_t i = 0; i < file.count; ++i) {
    const uint8_t* r = records.data() + i * kSpillRecord;
    keys[i] = Key{slot_of(kind_, container_id(r + 8), n_), load_u64(r), container_generation(r + 8),
                  static_cast<uint32_t>(i)};
  }
  // Same order as newer(), oldest first, so each slot's winner ends its group; position makes the
  // order total.
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    if (a.slot != b.slot) return a.slot < b.slot;
    if (a.generation != b.generation) return a.generation < b.generation;
    if (a.offset != b.offset) return a.offset < b.offset;
    return a.position < b.position;
  });
  for (size_t k = 0; k < keys.size(); ++k) {
    // With slots 5, 5, 7 the first key is skipped and the other two are written.
    if (k + 1 < keys.size() && keys[k + 1].slot == keys[k].slot) continue;
    auto st = write_slot(keys[k].slot, records.data() + uint64_t{keys[k].position} * kSpillRecord + 8);
    if (!st.ok()) return st;
  }
  remove_quiet(file.path);
  return {};
}

}  // namespace orvane_engine::image
