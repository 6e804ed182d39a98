#include "orvane_engine/src/scan/pattern/scan_pattern.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "base/src/panic.hpp"
#include "orvane_engine/src/runtime/pool_sizing.hpp"
#include "orvane_engine/src/scan/pattern/needle_filter.hpp"
#include "orvane_engine/src/scan/pattern/pattern_full_pass.hpp"
#include "orvane_engine/src/runtime/worker_pool.hpp"
#include "orvane_engine/src/scan/read_containers.hpp"
#include "orvane_engine/src/scan/scan_live.hpp"
#include "orvane_engine/src/scan/scan_search.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/store/store_state.hpp"

namespace orvane_engine::scan {
namespace {

constexpr uint64_t kPage = 4096;

// What every accumulator of one pass reads.
struct PatternParams {
  std::span<const uint8_t> needle;
  NeedleFilter filter;
  const PatternMatcher* matcher = nullptr;
  const PatternWants* wants = nullptr;
  bool count_flag = false;
  bool match_flag = false;
  // Set when the pass records every piece at full length beside its own
  // records; the full collections draw on it.
  std::shared_ptr<CandidateBudget> full_budget;
};

// What a first pass with full-length records gathers beside its own: the
// adds and, on the image path, what the overlays took back.
struct FullRecords {
  PatternCollection adds;
  PatternCollection backs;
  bool over_cap() const { return adds.over_cap || backs.over_cap; }
};

PatternCollection full_collection(const PatternParams& p) {
  PatternCollection c = PatternCollection::limited(0);
  c.budget = p.full_budget;
  return c;
}

// The pieces of a run into the pass's records, and at full length too when
// the pass keeps those.
void collect_pieces(const PatternParams& p, const uint8_t* bytes, uint64_t len, PatternCollection& records,
                    PatternCollection& full) {
  if (p.full_budget) {
    pattern_piece_collect_full(*p.matcher, bytes, len, records, full);
  } else {
    pattern_piece_collect(*p.matcher, p.wants, bytes, len, records);
  }
}

// Kinds below 0x10 (pads, tombstones) are looked at but hold no data.
bool matchable(const PatternParams& p, const uint8_t* c) {
  return c[0] >= 0x10 && p.filter.in_container(c);
}

// PATTERN-LIVE: the image-carried kinds, one current version per id.
class PatternLiveKind final : public LiveKind {
 public:
  explicit PatternLiveKind(const PatternParams& p)
      : p_(p), take_backs_(PatternCollection::limited(kSeamRecordLimit)) {
    adds_.records = PatternCollection::limited(kSeamRecordLimit);
    full_.adds = full_collection(p);
    full_.backs = full_collection(p);
  }
  PatternPartial& adds() { return adds_; }
  PatternCollection& take_backs() { return take_backs_; }
  FullRecords& full() { return full_; }

  std::unique_ptr<LiveKind> partial() const override { return std::make_unique<PatternLiveKind>(p_); }
  void merge(const LiveKind& part) override {
    auto& k = const_cast<PatternLiveKind&>(static_cast<const PatternLiveKind&>(part));
    adds_.matches += k.adds_.matches;
    adds_.containers += k.adds_.containers;
    adds_.bytes += k.adds_.bytes;
    adds_.records.merge(std::move(k.adds_.records));
    take_backs_.merge(std::move(k.take_backs_));
    full_.adds.merge(std::move(k.full_.adds));
    full_.backs.merge(std::move(k.full_.backs));
  }
  void visit_run(const uint8_t* bytes, uint64_t len) override {
    // A seam pass neither counts nor matches: only its pieces are looked at.
    const bool counted = p_.count_flag || p_.match_flag;
    for (uint64_t i = 0; counted && i + kContainer <= len; i += kContainer) {
      const uint8_t* c = bytes + i;
      if (!is_id_keyed(c)) continue;
      if (p_.count_flag) {
        ++adds_.containers;
        adds_.bytes += kContainer;
      }
      if (p_.match_flag && matchable(p_, c)) ++adds_.matches;
    }
    if (p_.matcher != nullptr) collect_pieces(p_, bytes, len, adds_.records, full_.adds);
  }
  void take_back(const uint8_t* c) override {
    if (is_id_keyed(c)) {
      if (p_.count_flag) {
        if (adds_.containers == 0) base::panic("PATTERN-LIVE: the overlay took back a slot the sweep never counted");
        --adds_.containers;
        if (adds_.bytes < kContainer) base::panic("PATTERN-LIVE: the overlay took back bytes the sweep never counted");
        adds_.bytes -= kContainer;
      }
      if (p_.match_flag && matchable(p_, c)) {
        if (adds_.matches == 0) base::panic("PATTERN-LIVE: the overlay took back a slot the sweep never matched");
        --adds_.matches;
      }
    }
    if (p_.matcher != nullptr) collect_pieces(p_, c, kContainer, take_backs_, full_.backs);
  }

 private:
  PatternParams p_;
  PatternPartial adds_;
  PatternCollection take_backs_;
  FullRecords full_;
};

// The plain passes over the log: the rest scan of the image path (the kinds
// the image does not carry) or the whole log path. Only visit_run is used.
class PatternLogKind final : public LiveKind {
 public:
  PatternLogKind(const PatternParams& p, bool rest, PatternCollection records) : p_(p), rest_(rest) {
    out_.records = std::move(records);
    full_ = full_collection(p);
  }
  PatternPartial& out() { return out_; }
  PatternCollection& full() { return full_; }

  std::unique_ptr<LiveKind> partial() const override { base::panic("pattern log pass: no partials"); }
  void merge(const LiveKind&) override { base::panic("pattern log pass: no partials"); }
  void take_back(const uint8_t*) override { base::panic("pattern log pass: nothing to take back"); }
  void visit_run(const uint8_t* bytes, uint64_t len) override {
    const bool counted = p_.count_flag || p_.match_flag;
    for (uint64_t i = 0; counted && i + kContainer <= len; i += kContainer) {
      const uint8_t* c = bytes + i;
      if (rest_ && is_id_keyed(c)) continue;
      if (p_.count_flag) {
        ++out_.containers;
        out_.bytes += kContainer;
      }
      if (p_.match_flag && matchable(p_, c)) ++out_.matches;
    }
    // Value pieces are image-carried: the rest scan leaves them to the live
    // scan.
    if (!rest_ && p_.matcher != nullptr) collect_pieces(p_, bytes, len, out_.records, full_);
  }

 private:
  PatternParams p_;
  bool rest_;
  PatternPartial out_;
  PatternCollection full_;
};

std::vector<std::pair<uint64_t, uint64_t>> task_ranges(uint64_t end, uint64_t width) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  const uint64_t pages = end / kPage;
  const uint64_t per = std::max<uint64_t>((pages + width - 1) / width, 1) * kPage;
  for (uint64_t a = 0; a < end; a += per) out.emplace_back(a, std::min(end, a + per));
  return out;
}

struct LogPassPart {
  std::unique_ptr<PatternLogKind> kind;
  std::optional<io_conveyor::IoError> error;
};

// One log pass over [0, L) of the snapshot's log in `width` tasks, each
// with the collection `make_records` gives it; answers the parts in order,
// their full-length records into `full` when the pass keeps those.
io_conveyor::IoResult<PatternPartial> log_pass(store::ShardEngine& engine, const PatternParams& p, bool rest, uint64_t width,
                                  const std::function<PatternCollection()>& make_records,
                                  FullRecords* full = nullptr) {
  const store::LiveSnapshotRef snap = engine.store->live.snapshot();
  static const store::LiveSnapshot kNoMasks;
  const store::LiveSnapshot& masks = snap ? *snap : kNoMasks;
  const uint64_t end = engine.durable_end.load(std::memory_order_acquire) & ~(kPage - 1);
  PatternPartial total;
  if (end == 0) return total;
  const io::ShardPages pages = engine.pages();
  const auto ranges = task_ranges(end, std::max<uint64_t>(width, 1));
  std::vector<LogPassPart> parts(ranges.size());
  for (LogPassPart& part : parts) part.kind = std::make_unique<PatternLogKind>(p, rest, make_records());
  auto run = [&](size_t i) {
    PatternLogKind& k = *parts[i].kind;
    auto visit = [&](uint64_t off, const uint8_t* bytes, uint64_t len) { overlay_page_mask(masks.masks, k, off, bytes, len); };
    io_conveyor::IoStatus st = scan_range_tiered_on_span(pages, span_source_log(pages), ranges[i].first, ranges[i].second,
                                            SpanAdmit{}, visit);
    if (!st.ok()) parts[i].error = st.error();
  };
  if (ranges.size() < 2) {
    run(0);
  } else {
    runtime::Tasks batch;
    for (size_t i = 0; i < ranges.size(); ++i) batch.emplace_back([&run, i] { run(i); });
    runtime::worker_pool_start();
    runtime::run_scoped_or_inline(std::move(batch), 0, 0);
  }
  for (LogPassPart& part : parts) {
    if (part.error) return *part.error;
    PatternPartial& o = part.kind->out();
    total.matches += o.matches;
    total.containers += o.containers;
    total.bytes += o.bytes;
    total.records.merge(std::move(o.records));
    if (full != nullptr) full->adds.merge(std::move(part.kind->full()));
  }
  return total;
}

io_conveyor::IoError over_cap_error() { return io_conveyor::IoError::msg(seam_over_cap_text(), io_conveyor::IoError::Kind::kOther); }
io_conveyor::IoError empty_needle_error() { return io_conveyor::IoError::msg(kEmptyNeedleText, io_conveyor::IoError::Kind::kInvalidInput); }

std::vector<uint64_t> ids_of(std::span<const uint8_t> bytes) {
  std::vector<uint64_t> ids(bytes.size() / 8);
  if (!ids.empty()) std::memcpy(ids.data(), bytes.data(), 8 * ids.size());
  return ids;
}

uint64_t pool_width() { return std::max<uint64_t>(runtime::pool_size_once().width, 1); }

// A pass whose collection overflowed answers the refusal instead.
io_conveyor::IoResult<PatternPartial> checked(io_conveyor::IoResult<PatternPartial> pass) {
  if (pass.ok() && pass.value().records.over_cap) return over_cap_error();
  return pass;
}

}  // namespace

std::string seam_over_cap_text() {
  return "seam_candidates_over_cap: this needle is so short or so common in the stored text that matching it "
         "across the 20-byte pieces of stored values would hold more than " +
         std::to_string(kSeamRecordLimit) + " candidates in one sweep; search for a longer or rarer needle";
}

bool pattern_image_path(store::ShardEngine& engine) {
  const store::ShardStore& store = *engine.store;
  // A store that superseded or deleted a version holds stale versions in its
  // log: only the live scan tells them from the current ones.
  if (store.updated_ids_seen.load(std::memory_order_acquire)) return true;
  const io::DataFilesRef files = io::data_files_get(engine.data_files);
  return files && files->slot_count > 0 && !store.image_header_flag.load(std::memory_order_acquire);
}

namespace {

// scan_pattern; a first pass given `full` also keeps its full-length records
// there.
io_conveyor::IoResult<PatternPartial> scan_pattern_pass(store::ShardEngine& engine, std::span<const uint8_t> needle,
                                           const PatternWants* wants, bool on_pool, PatternPath path,
                                           FullRecords* full) {
  store::LiveIndex& live = engine.store->live;
  if (live.ring() != nullptr && live.ring()->unapplied() > 0) live.catch_up();
  const bool image = path == PatternPath::kAuto ? pattern_image_path(engine) : path == PatternPath::kImage;
  const uint64_t width = on_pool ? pool_width() : 1;
  const std::optional<PatternMatcher> matcher = pattern_matcher(needle);
  PatternParams p;
  p.needle = needle;
  p.filter = NeedleFilter(needle);
  p.matcher = matcher ? &*matcher : nullptr;
  p.wants = wants;
  p.count_flag = wants == nullptr;
  p.match_flag = p.count_flag && needle.size() <= 64;
  if (full != nullptr && matcher && wants == nullptr) p.full_budget = std::make_shared<CandidateBudget>(kFullRecordLimit);

  if (!image) {
    if (!on_pool) {
      return log_pass(engine, p, false, 1, [] { return PatternCollection::limited(kSeamRecordLimit); }, full);
    }
    auto budget = std::make_shared<CandidateBudget>(kSeamRecordLimit);
    io_conveyor::IoResult<PatternPartial> pooled = log_pass(
        engine, p, false, width,
        [&] {
          PatternCollection c = PatternCollection::limited(0);
          c.budget = budget;
          return c;
        },
        full);
    // The tasks draw the budget in chunks, and the part of a chunk a task
    // never used is lost to the others: a pass can run dry with fewer
    // records than the limit. Such a pass is run again on this thread with
    // the whole limit, so that only a needle that does need more records is
    // refused.
    if (pooled.ok() && pooled.value().records.over_cap &&
        pooled.value().records.held + pooled.value().records.dropped <= kSeamRecordLimit) {
      if (full != nullptr) {
        *full = FullRecords{};
        if (p.full_budget) p.full_budget = std::make_shared<CandidateBudget>(kFullRecordLimit);
      }
      return log_pass(engine, p, false, 1, [] { return PatternCollection::limited(kSeamRecordLimit); }, full);
    }
    return pooled;
  }

  PatternLiveKind kind(p);
  io_conveyor::IoResult<LiveScanStats> swept = scan_live(engine, kind, LiveScanOptions{width, 0});
  if (!swept.ok()) return swept.error();
  PatternPartial out = std::move(kind.adds());
  PatternCollection& back = kind.take_backs();
  if (back.over_cap) out.records.over_cap = true;
  if (!back.empty()) {
    const uint64_t removed = record_multiset_subtract(out.records.seams, back.seams, kSeamRecordBytes) +
                             record_multiset_subtract(out.records.candidates, back.candidates, kSeamCandidateBytes);
    out.records.held = out.records.held > removed ? out.records.held - removed : 0;
  }
  if (out.records.held > kSeamRecordLimit) out.records.over_cap = true;
  if (full != nullptr) *full = std::move(kind.full());
  // A second pass neither counts nor matches, and value pieces are not among
  // the rest's kinds: it has nothing to read there.
  if (p.count_flag || p.match_flag) {
    io_conveyor::IoResult<PatternPartial> rest = log_pass(engine, p, true, width, [] { return PatternCollection{}; });
    if (!rest.ok()) return rest.error();
    out.matches += rest.value().matches;
    out.containers += rest.value().containers;
    out.bytes += rest.value().bytes;
  }
  return out;
}

// The seam pass's records drawn from the first pass's full-length ones, or
// none when the seam pass must run: the full records ran past their limit,
// or the wanted ones come near the seam pass's own limit, whose refusal only
// the pass itself answers alike.
std::optional<PatternCollection> seam_pass_from(const FullRecords& full, const PatternWants& wants) {
  if (full.over_cap()) return std::nullopt;
  PatternCollection adds, backs;
  const uint64_t added = pattern_records_wanted_pooled(full.adds, wants, pool_width(), adds.seams, adds.candidates);
  const uint64_t taken = pattern_records_wanted_pooled(full.backs, wants, pool_width(), backs.seams, backs.candidates);
  if (added > kSeamRecordLimit || taken > kSeamRecordLimit) return std::nullopt;
  if (taken != 0) {
    record_multiset_subtract(adds.seams, backs.seams, kSeamRecordBytes);
    record_multiset_subtract(adds.candidates, backs.candidates, kSeamCandidateBytes);
  }
  return adds;
}

}  // namespace

io_conveyor::IoResult<PatternPartial> scan_pattern(store::ShardEngine& engine, std::span<const uint8_t> needle,
                                      const PatternWants* wants, bool on_pool, PatternPath path) {
  return scan_pattern_pass(engine, needle, wants, on_pool, path, nullptr);
}

io_conveyor::IoResult<PatternCounts> scan_pattern_joined(store::ShardEngine& engine, std::span<const uint8_t> needle) {
  if (needle.empty()) return empty_needle_error();
  FullRecords full;
  io_conveyor::IoResult<PatternPartial> first =
      checked(scan_pattern_pass(engine, needle, nullptr, true, PatternPath::kAuto, &full));
  if (!first.ok()) return first.error();
  PatternPartial& a = first.value();
  PatternCounts counts{a.matches, a.containers, a.bytes};
  if (a.records.empty()) return counts;

  const SeamWants w = seam_wants(needle.size(), a.records.seams, a.records.candidates);
  std::vector<uint8_t> seams = std::move(a.records.seams);
  std::vector<uint8_t> candidates = std::move(a.records.candidates);
  if (w.head_next_ids.empty()) {
    // No piece has to be found by its successor: read the wanted ones by id.
    const std::vector<uint8_t> pieces = read_containers_at(engine, w.tail_ids);
    const std::vector<uint8_t> tails = seam_tails(needle, pieces);
    candidates.insert(candidates.end(), tails.begin(), tails.end());
  } else {
    PatternWants wants;
    wants.tail.insert(w.tail_ids.begin(), w.tail_ids.end());
    wants.head_next.insert(w.head_next_ids.begin(), w.head_next_ids.end());
    wants.seal();
    if (std::optional<PatternCollection> drawn = seam_pass_from(full, wants)) {
      seams.insert(seams.end(), drawn->seams.begin(), drawn->seams.end());
      candidates.insert(candidates.end(), drawn->candidates.begin(), drawn->candidates.end());
    } else {
      io_conveyor::IoResult<PatternPartial> second = checked(scan_pattern(engine, needle, &wants, true));
      if (!second.ok()) return second.error();
      const PatternCollection& b = second.value().records;
      seams.insert(seams.end(), b.seams.begin(), b.seams.end());
      candidates.insert(candidates.end(), b.candidates.begin(), b.candidates.end());
    }
  }
  counts.matches += seam_join(seams, candidates);
  return counts;
}

io_conveyor::IoResult<PatternPartial> scan_pattern_first(store::ShardEngine& engine, std::span<const uint8_t> needle) {
  if (needle.empty()) return empty_needle_error();
  return checked(scan_pattern(engine, needle, nullptr, false));
}

io_conveyor::IoResult<PatternPartial> scan_pattern_seams(store::ShardEngine& engine, std::span<const uint8_t> needle,
                                            std::span<const uint8_t> tail_ids, std::span<const uint8_t> head_next_ids) {
  const std::vector<uint64_t> tails = ids_of(tail_ids);
  const std::vector<uint64_t> heads = ids_of(head_next_ids);
  if (needle.empty()) return empty_needle_error();
  if (tails.empty() && heads.empty()) return PatternPartial{};
  PatternWants wants;
  wants.tail.insert(tails.begin(), tails.end());
  wants.head_next.insert(heads.begin(), heads.end());
  wants.seal();
  return checked(scan_pattern(engine, needle, &wants, false));
}

}  // namespace orvane_engine::scan
