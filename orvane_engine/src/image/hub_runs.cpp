/*
 * Splits one oversized partition until each piece can be judged in memory, then streams the kept
 * records back in log order. The build tags each record with its log position, and that tag lets
 * the splitting scatter records freely, since the merge restores order from it alone. A work stack
 * drives the splitting: a popped piece becomes a run, is split again or ends the build with a
 * refusal. The runs then go to the merge, which owns their files and removes them when closed.
 */
#include "orvane_engine/src/image/arith_file.hpp"
#include "orvane_engine/src/image/hub_runs.hpp"

#include <cstring>
#include <functional>

namespace orvane_engine::image {

namespace {

constexpr uint64_t kRecord = 40;
constexpr uint64_t kJudged = 44;  // a record and its index while its copies are judged

void wr64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

// Dividing the budget avoids the overflow that count * kJudged could hit; a budget of 1000 admits
// 22 records.
bool fits(uint64_t count, uint64_t budget) { return count <= budget / kJudged; }

// One sub-partition of the node's records judged in memory and written, in
// ascending position, as a run.
IoStatus write_run(const SpillFile& sub, const std::string& path, HubRuns& out) {
  auto read = spill_records(sub);
  if (!read.ok()) return read.error();
  const std::vector<SpillRecordBytes>& recs = read.value();
  // The index stands in for age, so records must come back in the order they were appended. With
  // (dst, rel) keys (7,1), (9,1), (7,1), indices 1 and 2 stay and one record counts as dropped.
  const auto keep = newest_copies(static_cast<uint32_t>(recs.size()), [&](uint32_t i) {
    return std::pair<uint64_t, uint64_t>(load_u64(recs[i].data()), load_u64(recs[i].data() + 16));
  });
  auto w = spill_file_open_write(path);
  if (!w.ok()) return w.error();
  IoStatus st;
  for (uint32_t i : keep) {
    st = w.value().append(recs[i].data(), kRecord);
    if (!st.ok()) return st;
  }
  st = w.value().finish();
  if (!st.ok()) return st;
  w.value().close();
  // A run's key bounds are log positions, unlike those of its input, which are destinations.
  if (!keep.empty()) out.runs.push_back(SpillFile{path, load_u64(recs[keep.front()].data() + 8),
                                                  load_u64(recs[keep.back()].data() + 8), keep.size()});
  if (keep.empty()) remove_quiet(path);
  out.total += keep.size();
  out.dropped += recs.size() - keep.size();
  remove_quiet(sub.path);
  return {};
}

}  // namespace

IoResult<HubRuns> hub_runs_build(const SpillFile& p, const std::string& scratch, uint64_t& q, uint64_t budget,
                                 std::string_view label) {
  const uint64_t rank = p.min_key;
  const uint64_t bytes = p.count * kRecord;
  // The partition's own keys are ranks, so the destination bounds for the split take a read of
  // their own.
  uint64_t lo = UINT64_MAX, hi = 0;
  auto st = each_spill_record(p.path, bytes, kRecord, [&](const uint8_t* r) {
    const uint64_t dst = load_u64(r + 8);
    lo = std::min(lo, dst);
    hi = std::max(hi, dst);
    return IoStatus{};
  });
  if (!st.ok()) return st.error();
  HubRuns out;
  // Without records lo would still exceed hi, so no split is opened.
  if (p.count == 0) return out;

  // Re-keyed by destination, the log position riding in the second field.
  const std::string rekeyed = derived_run_path(scratch, "hub" + std::to_string(++q));
  // The bound passed is one past the largest destination, except at UINT64_MAX, where adding one
  // would wrap to 0.
  auto set = PartitionSpillSet::open(rekeyed, lo, hi == UINT64_MAX ? hi : hi + 1);
  if (!set.ok()) return set.error();
  uint64_t position = 0;
  st = each_spill_record(p.path, bytes, kRecord, [&](const uint8_t* r) {
    uint8_t rec[kRecord];
    wr64(rec, load_u64(r + 8));
    wr64(rec + 8, position++);
    // The rank, equal in all records, gives up its place to the destination; rel and payload keep
    // their offsets.
    std::memcpy(rec + 16, r + 16, 24);
    return set.value().append(load_u64(rec), std::span<const uint8_t>(rec, kRecord));
  });
  if (!st.ok()) return st.error();
  auto sealed = set.value().seal();
  if (!sealed.ok()) return sealed.error();

  std::vector<SpillFile> stack = std::move(sealed).value();
  const std::string hub = "hub" + std::to_string(rank);
  while (!stack.empty()) {
    const SpillFile sub = stack.back();
    stack.pop_back();
    if (fits(sub.count, budget)) {
      st = write_run(sub, derived_run_path(scratch, hub + "k" + std::to_string(++q)), out);
      if (!st.ok()) return st.error();
      continue;
    }
    // A single destination cannot be divided further by key, so another split would never shrink
    // it.
    if (sub.min_key == sub.max_key) {
      return IoError::msg(std::string(label) + ": super-hub rank " + std::to_string(rank) + " holds " +
                              std::to_string(sub.count) + " records to ONE dst " + std::to_string(sub.min_key) +
                              " (past the " + std::to_string(budget) +
                              " B window: its same-id copies cannot be judged in bounded RAM; refused by name, never "
                              "emitted with its copies)",
                          IoError::Kind::kInvalidInput);
    }
    const std::string base = derived_run_path(scratch, hub + "s" + std::to_string(++q));
    auto subs = partition_respill(sub.path, sub.count * kRecord, sub.min_key,
                                  sub.max_key == UINT64_MAX ? sub.max_key : sub.max_key + 1, base);
    if (!subs.ok()) return subs.error();
    remove_quiet(sub.path);
    stack.insert(stack.end(), subs.value().begin(), subs.value().end());
  }
  return out;
}

IoResult<HubRunMerge> HubRunMerge::open(std::vector<SpillFile> runs, uint64_t budget) {
  HubRunMerge m;
  m.runs_ = std::move(runs);
  // Counting at least one run avoids dividing by zero when the list is empty.
  const uint64_t k = std::max<size_t>(m.runs_.size(), 1);
  const uint64_t w = budget / k;
  const uint64_t pages = w < kPage ? 1 : (w < kPassBuffer ? w / kPage : kPassBuffer / kPage);
  m.current_.resize(m.runs_.size());
  for (const SpillFile& r : m.runs_) {
    auto reader = SpillReader::open(r.path, r.count * kRecord, pages);
    if (!reader.ok()) return reader.error();
    m.readers_.push_back(std::move(reader).value());
  }
  // Each run puts its first record on the heap before the first next().
  for (size_t i = 0; i < m.runs_.size(); ++i) {
    auto st = m.advance(i);
    if (!st.ok()) return st.error();
  }
  return m;
}

// Keeps at most one heap entry per run; a run that has ended adds none and so drops out of the
// merge.
IoStatus HubRunMerge::advance(size_t run) {
  auto rec = readers_[run].next(kRecord);
  if (!rec.ok()) {
    if (SpillReader::is_end(rec.error())) return {};
    return rec.error();
  }
  std::memcpy(current_[run].data(), rec.value().data(), kRecord);
  heap_.emplace_back(load_u64(current_[run].data() + 8), run);
  std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
  return {};
}

// For runs at positions {0, 3} and {1, 2}, the heap starts with 0 and 1; taking 0 brings in 3,
// taking 1 brings in 2, and the output is 0, 1, 2, 3.
IoResult<const uint8_t*> HubRunMerge::next() {
  if (heap_.empty()) return static_cast<const uint8_t*>(nullptr);
  std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
  const size_t run = heap_.back().second;
  heap_.pop_back();
  // Copied out first because advance() overwrites this run's current record; the returned pointer
  // holds until the following next().
  out_ = current_[run];
  auto st = advance(run);
  if (!st.ok()) return st.error();
  return static_cast<const uint8_t*>(out_.data());
}

// Clearing the run list makes a second call harmless, which the destructor relies on after an
// explicit close.
void HubRunMerge::close() noexcept {
  readers_.clear();
  heap_.clear();
  for (const SpillFile& r : runs_) remove_quiet(r.path);
  runs_.clear();
}

}  // namespace orvane_engine::image
