/*
 * Decides whether a batch of containers may join a shard engine's log, judging its vector runs and
 * the rule that one id holds one kind. The full check scans the batch, tests the shape of its
 * runs, and only then looks up what the engine already stores under the same ids. A process-wide
 * table of log extents noted as free of run headers, keyed by engine id, spares many of those
 * lookups; forgetting an extent costs time, while noting a wrong one would hide a conflict. The
 * fill functions take the cheap first look while copying a piece into its slot, and answer false
 * when the batch needs the full check.
 */
#include "orvane_engine/src/write/append_validate.hpp"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "base/src/panic.hpp"
#include "orvane_engine/src/read/fetch_exec.hpp"
#include "orvane_engine/src/read/locate.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/runtime/worker_pool.hpp"
#include "orvane_engine/src/store/container.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/store/engine_services.hpp"
#include "orvane_engine/src/store/resolve.hpp"
#include "orvane_engine/src/store/store_state.hpp"

namespace orvane_engine::write {

namespace {

constexpr std::string_view kHeaderWithoutRun = "a RUN header without its run immediately before it";
constexpr std::string_view kRunWithoutHeader = "a run without its header";
constexpr std::string_view kImpossibleCells = "a cell line recording an impossible cell count";

bool cells_possible(const uint8_t* c) { return c[kAtSubtype] >= 1 && c[kAtSubtype] <= kCellsPerLine; }

std::string decimal_list(std::span<const uint64_t> ids) {
  std::string s;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i != 0) s += ", ";
    s += std::to_string(ids[i]);
  }
  return s;
}

// Ids in first-seen order without repeats.
std::vector<uint64_t> distinct_in_order(std::vector<uint64_t> ids) {
  // A batch of rising ids (an appender's run) holds each once: no set of a
  // node per id is built for it.
  if (std::adjacent_find(ids.begin(), ids.end(), std::greater_equal<uint64_t>()) == ids.end()) return ids;
  // Reached only when some id is not greater than the one before it. For 5, 3, 5 the result is 5,
  // 3: the second 5 fails to insert and is skipped.
  std::unordered_set<uint64_t> seen;
  std::vector<uint64_t> out;
  for (uint64_t id : ids) {
    if (seen.insert(id).second) out.push_back(id);
  }
  return out;
}

// The current container of every id: 64 bytes each, zero when absent or dead.
std::vector<uint8_t> fetch_current(store::ShardEngine& engine, std::span<const uint64_t> ids) {
  // Callers find the container of the i-th id at i * kContainerBytes, so the order of ids is the
  // order of the result. An id without a current container keeps kind 0, which the callers' kind
  // tests reject.
  std::vector<uint8_t> out(ids.size() * kContainerBytes, 0);
  if (!ids.empty()) read::fetch_execute(engine, ids, out.data(), out.size());
  return out;
}

// What append_validate_kinds looks at first in every container: a kind that
// makes the batch a vector batch, or the grid store marker.
bool container_asks_kind_rules(const uint8_t* c) {
  // Both append_validate_kinds and look_and_stream pass over a container for which this is false,
  // so a new rule that depends on a container's kind must be admitted here as well. The family
  // nibble is tested first so that the marker is compared only within its own family.
  const uint8_t kind = c[kAtKind];
  if (kind == kKindCellLine || kind == kKindVectorRun) return true;
  return (kind >> 4) == kFamilyTx && container_is_grid_store_marker(c);
}

bool fetched_is(const uint8_t* c, uint64_t id, uint8_t kind) { return container_id(c) == id && c[kAtKind] == kind; }

// The run-free extents of the latest engines, by engine identity (never
// reused in a process): disjoint [start, end) spans sorted by start.
class RunFreeTable {
 public:
  // The table's mu_ guards the map alone and each list has its own lock, so a search or merge in
  // one engine's spans does not hold up the others.
  struct Spans {
    std::mutex mu;
    std::vector<std::pair<uint64_t, uint64_t>> spans;
  };

  // Null means that nothing has been noted for the engine. Callers treat that as unknown, never as
  // run-free.
  std::shared_ptr<Spans> find(uint64_t engine) {
    const std::lock_guard<std::mutex> lock(mu_);
    auto it = by_engine_.find(engine);
    return it == by_engine_.end() ? nullptr : it->second;
  }

  std::shared_ptr<Spans> find_or_make(uint64_t engine) {
    const std::lock_guard<std::mutex> lock(mu_);
    std::shared_ptr<Spans>& s = by_engine_[engine];
    if (!s) {
      s = std::make_shared<Spans>();
      // The oldest engines are the likeliest to be gone.
      while (by_engine_.size() > kEngines) by_engine_.erase(by_engine_.begin());
    }
    return s;
  }

 private:
  static constexpr size_t kEngines = 256;
  std::mutex mu_;
  std::map<uint64_t, std::shared_ptr<Spans>> by_engine_;
};

RunFreeTable& run_free_table() {
  static RunFreeTable* t = new RunFreeTable;  // never destroyed: appends may run while the process exits
  return *t;
}

constexpr size_t kRunFreeSpans = 256;

// Relies on the spans being sorted and disjoint: only the last span starting at or before the
// offset can hold it. With [0, 4096) and [8192, 12288), offset 8192 is held by the second, while
// 4096 falls to the first and fails, because ends are exclusive.
bool spans_hold(const std::vector<std::pair<uint64_t, uint64_t>>& spans, uint64_t offset) {
  auto it = std::upper_bound(spans.begin(), spans.end(), offset,
                             [](uint64_t o, const std::pair<uint64_t, uint64_t>& s) { return o < s.first; });
  return it != spans.begin() && offset < std::prev(it)->second;
}

// Refusals made through here are counted; the grid marker refusal builds its error directly and is
// not.
base::Error vector_refusal(std::string text) {
  runtime::counter_bump(runtime::vec_run_extra[runtime::VecRunExtra::kValidationRefusals], 1);
  return base::error(std::move(text));
}

}  // namespace

// The caller vouches that no run header lies in [start, end): run_header_holders drops ids
// resolved into a noted extent without reading their containers. An empty or reversed extent is
// ignored.
void note_run_free_extent(const store::ShardEngine& engine, uint64_t start, uint64_t end) {
  if (start >= end) return;
  const std::shared_ptr<RunFreeTable::Spans> t = run_free_table().find_or_make(engine.id);
  const std::lock_guard<std::mutex> lock(t->mu);
  auto& spans = t->spans;
  // The spans from the first that ends at or past `start` to the last that
  // starts at or before `end` merge with the new one.
  auto first = std::lower_bound(spans.begin(), spans.end(), start,
                                [](const std::pair<uint64_t, uint64_t>& s, uint64_t at) { return s.second < at; });
  // Spans that only touch are merged too. Adding [100, 200) to [0, 100) and [200, 300) absorbs
  // both and leaves [0, 300), which keeps the list sorted and disjoint for spans_hold.
  auto last = first;
  while (last != spans.end() && last->first <= end) {
    start = std::min(start, last->first);
    end = std::max(end, last->second);
    ++last;
  }
  first = spans.erase(first, last);
  spans.insert(first, {start, end});
  // A call adds at most one span, so one erase restores the bound. The span with the lowest start
  // goes, and ids stored there are simply fetched again when asked about.
  if (spans.size() > kRunFreeSpans) spans.erase(spans.begin());
}

// False means not known to be run-free; it does not say that a run header is there.
bool offset_is_run_free(const store::ShardEngine& engine, uint64_t offset) {
  const std::shared_ptr<RunFreeTable::Spans> t = run_free_table().find(engine.id);
  if (!t) return false;
  const std::lock_guard<std::mutex> lock(t->mu);
  return spans_hold(t->spans, offset);
}

// Returns, in the order given, the ids whose current container is a run header. When the engine
// has noted extents, ids are first resolved to offsets, and only those that the spans cannot clear
// are fetched; otherwise all are fetched.
std::vector<uint64_t> run_header_holders(store::ShardEngine& engine, std::span<const uint64_t> ids) {
  std::vector<uint64_t> ask;
  if (const std::shared_ptr<RunFreeTable::Spans> t = run_free_table().find(engine.id); t && !ids.empty()) {
    std::vector<uint64_t> offsets(ids.size());
    // Resolved before the spans are locked, so the lock covers only the searches in memory.
    read::resolve_ids_to_offsets(engine, ids, offsets);
    const std::lock_guard<std::mutex> lock(t->mu);
    for (size_t i = 0; i < ids.size(); ++i) {
      if (offsets[i] == store::kNoOffset || !spans_hold(t->spans, offsets[i])) ask.push_back(ids[i]);
    }
  } else {
    ask.assign(ids.begin(), ids.end());
  }
  const std::vector<uint8_t> fetched = fetch_current(engine, ask);
  std::vector<uint64_t> held;
  for (size_t i = 0; i < ask.size(); ++i) {
    if (fetched_is(fetched.data() + i * kContainerBytes, ask[i], kKindVectorRun)) held.push_back(ask[i]);
  }
  return held;
}

std::string first_ids_text(std::span<const uint64_t> ids) {
  return "[" + decimal_list(ids.first(std::min<size_t>(ids.size(), 8))) + "]";
}

// The count is that of the whole list, while the sample stops at eight ids, so a refusal of a
// large batch stays short.
std::string id_list_text(std::span<const uint64_t> ids) {
  return std::to_string(ids.size()) + " id(s), e.g. " + first_ids_text(ids);
}

std::string join_ids_text(std::string_view kind, std::span<const uint64_t> ids, std::string_view reason) {
  std::string s(kind);
  s += ": ids=[";
  s += decimal_list(ids);
  s += "]; ";
  s += reason;
  s += "; nothing written";
  return s;
}

// Picks the containers whose ids must not also belong to a vector run. Cell lines and run headers
// are left out because run_header_rules_check and the header probes deal with them.
bool container_is_validated_record(const uint8_t* c) {
  const uint8_t kind = c[kAtKind];
  switch (kind >> 4) {
    case kFamilyRecord:
      return (kind & 1) == 0;
    case kFamilyTx:
      // The high bit must be set, and the mask drops the two lowest bits before the comparison:
      // subtype 0x80 passes, while 0x88 to 0x8B are all turned away.
      return (c[kAtSubtype] & 0x80) != 0 && (c[kAtSubtype] & 0x7C) != 8;
    case kFamilyVector:
      return kind != kKindVectorRun && kind != kKindCellLine;
    default:
      return false;
  }
}

// A run is its cell lines, numbered from 0, followed directly by one header. Answers the number of
// complete runs or the first violation found, from the batch alone and without asking the engine.
base::Outcome<uint64_t, RunRuleViolation> run_header_rules_check(const uint8_t* batch, uint64_t length) {
  const uint64_t n = length / kContainerBytes;
  auto at = [batch](uint64_t i) { return batch + i * kContainerBytes; };
  uint64_t runs = 0;
  uint64_t i = 0;
  for (;;) {
    // Other containers may stand between runs but not inside one. A header met here has no open
    // run before it, which also catches a second header after a finished run.
    while (i < n && at(i)[kAtKind] != kKindCellLine) {
      if (at(i)[kAtKind] == kKindVectorRun) return RunRuleViolation{kHeaderWithoutRun, i, container_id(at(i))};
      ++i;
    }
    if (i == n) return runs;

    const uint64_t line0 = i;
    const uint64_t label = container_id(at(line0));
    const uint32_t run_gen = container_generation(at(line0));
    auto broken = [label](std::string_view message, uint64_t index) { return RunRuleViolation{message, index, label}; };
    if (container_u16(at(line0)) != 0) {
      return broken("a cell line whose run does not begin in this append (ordinal != 0, no line 0 before it)", line0);
    }
    if (!cells_possible(at(line0))) return broken(kImpossibleCells, line0);

    uint64_t k = 1;
    for (;; ++k) {
      const uint64_t j = line0 + k;
      // The batch ended while the run was open. Two lines with ordinals 0 and 1 and nothing after
      // them are reported at container 1, the last one present.
      if (j >= n) return broken(kRunWithoutHeader, n - 1);
      const uint8_t* line = at(j);
      if (line[kAtKind] != kKindCellLine) break;
      const uint16_t ordinal = container_u16(line);
      // Tested before the general order check so that a new run starting too early gets its own
      // message.
      if (ordinal == 0) return broken("a run without its header (another run begins)", j);
      if (ordinal != k) return broken("a cell line out of order (ordinal skipped or repeated)", j);
      if (container_generation(line) != run_gen) return broken("a cell line of another run generation", j);
      if (!cells_possible(line)) return broken(kImpossibleCells, j);
      // Lines count from 0, so a line numbered kMaxRunLines is already one too many.
      if (k == kMaxRunLines) return broken("a run longer than 65,535 lines", j);
    }

    const uint64_t h = line0 + k;
    const uint8_t* header = at(h);
    if (header[kAtKind] != kKindVectorRun) return broken(kRunWithoutHeader, h);
    if (container_id(header) != label) return broken("the header's id is not the run's label (line 0 cell 0)", h);
    const uint32_t gen = container_generation(header);
    // Generation 0 is refused even when all agree: the header's own generation, its run generation
    // field and the generation shared by the lines must be one nonzero value.
    if (gen == 0 || gen != run_gen || load_le32(header + kRunAtRunGeneration) != run_gen) {
      return broken("the header's generation is not its run's (a fresh unit has gen == run_gen >= 1)", h);
    }
    if (header[kAtSubtype] != 1) return broken("the header names an unknown run form", h);
    if (load_le64(header + kRunAtLocator) != 0) return broken("the header carries a locator (only the engine stamps it)", h);
    const uint32_t dims = load_le32(header + kRunAtDims);
    if (header[kRunAtDtype] != 1 || dims == 0) return broken("the header names an unknown dtype or zero dims", h);
    const uint64_t lines = vector_run_lines(dims);
    // Two counts must equal the one derived from dims: the lines really met and the number the
    // header states. This also keeps the loop below inside the run.
    if (k != lines || load_le32(header + kRunAtLines) != lines) {
      return broken("the header's line count does not match its dims or its run", h);
    }
    // The lines' cell counts can be judged exactly only now, since dims arrive with the header;
    // until here they were only known to be within a line's capacity.
    for (uint64_t l = 0; l < lines; ++l) {
      if (at(line0 + l)[kAtSubtype] != vector_run_cells_in_line(dims, l)) {
        return broken("a cell line's cells-used does not match the header's dims", line0 + l);
      }
    }
    ++runs;
    i = h + 1;
  }
}

// Yields 1 when the batch holds well-formed runs and 0 when it holds none; an error refuses the
// whole batch. Checks that need only the batch come first, so a malformed one is turned away
// before any lookup in the engine.
base::Result<uint8_t> append_validate_kinds(store::ShardEngine& engine, const uint8_t* batch, uint64_t length) {
  const uint64_t n = length / kContainerBytes;
  bool has_vector = false;
  for (uint64_t i = 0; i < n; ++i) {
    const uint8_t* c = batch + i * kContainerBytes;
    if (!container_asks_kind_rules(c)) continue;
    if (c[kAtKind] == kKindCellLine || c[kAtKind] == kKindVectorRun) has_vector = true;
    if (container_is_grid_store_marker(c)) {
      return base::error("grid_marker_refused: container " + std::to_string(i) +
                         " is the grid store marker (kind 0xE0, subtype 12, KORVELGS at 8), which only a grid open "
                         "writes; the append is refused, nothing written");
    }
  }
  uint8_t stamp_runs = 0;
  if (has_vector) {
    auto rules = run_header_rules_check(batch, length);
    if (!rules.ok()) {
      const RunRuleViolation& v = rules.error();
      return vector_refusal("RUN_TORN_AT_APPEND: container " + std::to_string(v.container) + " (vector " +
                            std::to_string(v.vector) + "): " + std::string(v.message) +
                            "; the append is refused, nothing written");
    }
    stamp_runs = 1;
  }
  const bool holds_runs = engine.store->holds_vector_runs.load(std::memory_order_acquire);
  // With no runs on either side no id can be claimed by both kinds, so a plain batch leaves here
  // without a lookup.
  if (!has_vector && !holds_runs) return stamp_runs;

  struct Header {
    uint64_t id;
    uint32_t gen;
  };
  std::vector<Header> headers;
  std::vector<uint64_t> records;
  std::vector<uint64_t> pieces;  // v = id >> 4 of the layout-1 pieces with bit 0 clear
  for (uint64_t i = 0; i < n; ++i) {
    const uint8_t* c = batch + i * kContainerBytes;
    if (c[kAtKind] == kKindVectorRun) headers.push_back({container_id(c), container_generation(c)});
    if (container_is_validated_record(c)) {
      records.push_back(container_id(c));
      // The mask ignores bits 2 and 3, so kinds 0x42, 0x46, 0x4A and 0x4E count. A piece with id
      // 163 = 16 * 10 + 3 belongs to vector 10, which the shift recovers.
      if ((c[kAtKind] & 0xF3) == 0x42) pieces.push_back(container_id(c) >> 4);
    }
  }

  if (!headers.empty()) {
    // A clash inside the batch has to be found here, because the lookups below see only what the
    // engine already stores.
    std::unordered_set<uint64_t> header_ids;
    for (const Header& h : headers) header_ids.insert(h.id);
    std::vector<uint64_t> both;
    for (uint64_t id : records) {
      if (header_ids.count(id) != 0) both.push_back(id);
    }
    if (!both.empty()) {
      return vector_refusal("id_kind_conflict: this batch gives " + id_list_text(distinct_in_order(both)) +
                            " to a vector RUN header AND to a record (held: vector, new: node, where: same_batch); "
                            "ONE KIND PER ID, nothing written");
    }

    // The header ids come first, in header order, and the 16 v probes follow. The two loops over
    // the fetched containers depend on that layout.
    std::vector<uint64_t> probes;
    std::vector<uint64_t> layout1_of;  // the v of each 16 v probe, in probe order
    for (const Header& h : headers) probes.push_back(h.id);
    for (const Header& h : headers) {
      // From 2^60 on, shifting left by 4 would lose high bits and probe an unrelated id. Below it,
      // vector 10 is probed at 160.
      if (h.id < (uint64_t{1} << 60)) {
        probes.push_back(h.id << 4);
        layout1_of.push_back(h.id);
      }
    }
    const std::vector<uint8_t> fetched = fetch_current(engine, probes);
    const store::ResolveContext ctx = store::engine_resolve_context(engine);
    std::vector<uint64_t> lists[5];  // A node, B SimHash, C layout 1, D run, E below a tombstone
    for (size_t i = 0; i < headers.size(); ++i) {
      const Header& h = headers[i];
      const uint8_t* c = fetched.data() + i * kContainerBytes;
      const uint8_t kind = c[kAtKind];
      // The kind bound keeps a zeroed, absent container from passing as a holder.
      if (container_id(c) == h.id && kind >= 0x10) {
        if ((kind >> 4) == kFamilyRecord) {
          lists[0].push_back(h.id);
        } else if (kind == kKindSimHash) {
          lists[1].push_back(h.id);
        } else if ((kind & 0xF2) == 0x42) {
          lists[2].push_back(h.id);
        } else if (kind == kKindVectorRun) {
          lists[3].push_back(h.id);
        } else {
          // Whatever other live kind holds the id is reported with the nodes, so no holder slips
          // through unlisted.
          lists[0].push_back(h.id);
        }
      } else if (store::id_is_dead(ctx, h.id)) {
        // A dead id is fetched as zeroes, so its generation must be asked for separately. With a
        // tombstone at generation 5, a header of generation 5 is refused and one of 6 passes.
        const read::Presence p = read::id_presence(engine, h.id);
        if (p.found && p.generation >= h.gen) lists[4].push_back(h.id);
      }
    }
    for (size_t k = 0; k < layout1_of.size(); ++k) {
      const uint8_t* c = fetched.data() + (headers.size() + k) * kContainerBytes;
      const uint64_t probe = layout1_of[k] << 4;
      if (container_id(c) == probe && c[kAtKind] >= 0x10 && (c[kAtKind] & 0xF2) == 0x42) {
        lists[2].push_back(layout1_of[k]);
      }
    }
    static constexpr std::string_view kTexts[5][2] = {
        {"id_kind_conflict: a node (or k-NN node) already holds the id of ", " (held: node, new: vector)"},
        {"vector_kind_conflict: a SimHash code already holds the id of ", " (a run header never carries a code)"},
        {"vector_update_needs_relay: ", " already stored in layout 1 (pieces at 16 v + j, or a piece at v)"},
        {"vector_update_refused: ", " already stored as a vector run; stage 1 admits no update (stage 2 lands RUN-DEAD)"},
        {"vector_gen_below_tombstone: ",
         " tombstoned at or above the header's generation (write it above the tombstone)"},
    };
    // Only the first non-empty list is reported, in the order of the texts, so a batch with
    // several kinds of conflict shows one at a time.
    for (size_t k = 0; k < 5; ++k) {
      if (lists[k].empty()) continue;
      return vector_refusal(std::string(kTexts[k][0]) + id_list_text(distinct_in_order(lists[k])) +
                            std::string(kTexts[k][1]) + "; nothing written");
    }
  }

  if (!records.empty() && (!headers.empty() || holds_runs)) {
    const std::vector<uint64_t> ids = distinct_in_order(std::move(records));
    const std::vector<uint64_t> held = run_header_holders(engine, ids);
    if (!held.empty()) {
      return vector_refusal("id_kind_conflict: a vector RUN header already holds " + id_list_text(held) +
                            " (held: vector, new: node); ONE KIND PER ID, nothing written");
    }
    // Pieces of one vector share the same v: ids 160 and 163 both give 10, which is then asked
    // about once.
    std::sort(pieces.begin(), pieces.end());
    pieces.erase(std::unique(pieces.begin(), pieces.end()), pieces.end());
    const std::vector<uint64_t> runs = run_header_holders(engine, pieces);
    if (!runs.empty()) {
      return vector_refusal("vector_update_refused: " + id_list_text(runs) +
                            " already stored as a vector run (layout 2); a layout-1 write of the same vector would "
                            "give one id two vectors; nothing written");
    }
  }
  return stamp_runs;
}

namespace {

constexpr uint64_t kWidePartBytes = 128 * 1024;
constexpr uint64_t kWideMaxParts = 8;

// Looks and copies under way in the process, cut or not: only a fill that
// runs alone takes the pool, so that many appenders keep their cores.
std::atomic<uint64_t> g_fills{0};

}  // namespace

// Streams [src, src + len) of whole containers into dst while taking the
// first look at each; stops at the first container that asks for the whole
// validation, or once `stop` is raised by another part that found one.

bool look_and_stream(const uint8_t* src, uint8_t* dst, uint64_t len, const std::atomic<bool>* stop) {
  // A false result leaves dst partly written, since the containers before the stopping point are
  // already streamed. The caller must not use the slot until it has been filled again.
  bool plain = true;
  for (uint64_t i = 0; i < len; i += kContainerBytes) {
    // The flag is polled only at page steps and may be seen late. That costs some wasted copying
    // and nothing else, as the part that raised it has already settled the result.
    if (stop != nullptr && i % store::kLogPage == 0 && stop->load(std::memory_order_relaxed)) {
      plain = false;
      break;
    }
    // The source may have any alignment, but the streaming stores need dst aligned to 32 bytes,
    // which the fill checks before it calls.
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 32));
    if (container_asks_kind_rules(src + i)) {
      plain = false;
      break;
    }
    // The slot and every container are 64-byte aligned in it.
    _mm256_stream_si256(reinterpret_cast<__m256i*>(dst + i), lo);
    _mm256_stream_si256(reinterpret_cast<__m256i*>(dst + i + 32), hi);
  }
  // The part's stores are seen before whoever waits for it goes on.
  _mm_sfence();
  return plain;
}

namespace {

// Shared by all parts of one fill and living on the caller's stack. The ranges are fixed before
// the parts start and do not overlap; refused is the only field the parts change.
struct WideFill {
  const uint8_t* src = nullptr;
  uint8_t* dst = nullptr;
  uint64_t len = 0;
  uint64_t per = 0;
  std::atomic<bool> refused{false};
};

void wide_fill_part(void* ctx, uint64_t index) {
  WideFill& f = *static_cast<WideFill*>(ctx);
  const uint64_t from = index * f.per;
  // Rounding the part size up can leave late parts with nothing. Nine containers in 8 parts give 2
  // each, so parts 0 to 4 cover them and parts 5 to 7 start past the end.
  if (from >= f.len) return;
  if (!look_and_stream(f.src + from, f.dst + from, std::min(f.per, f.len - from), &f.refused)) {
    f.refused.store(true, std::memory_order_relaxed);
  }
}

// Only the fill that finds the count at zero is alone, and it stays so even if others join later.
// The destructor lowers the count on every way out, including an exception.
struct FillCount {
  FillCount() : alone(g_fills.fetch_add(1, std::memory_order_acq_rel) == 0) {}
  ~FillCount() { g_fills.fetch_sub(1, std::memory_order_acq_rel); }
  const bool alone;
};

}  // namespace

// Works on the calling thread alone but still enters the count, so it keeps a concurrent fill from
// spreading over the pool.
bool fill_append_piece_validating(const store::AppendBatch& batch, store::PieceSpan piece, uint8_t* dst) {
  return fill_append_piece_validating_wide(batch, piece, dst, 1);
}

uint64_t validating_fill_parts(uint64_t data_len) {
  // Full 128 KiB parts are counted: 300 KiB gives 2, anything below 256 KiB gives 1, and 1 MiB or
  // more gives 8.
  return std::clamp<uint64_t>(data_len / kWidePartBytes, 1, kWideMaxParts);
}

// True means that the slot holds the piece's data and its padding. False means that it is
// unfinished, either because a container needs the full check or because a part failed to run.
bool fill_append_piece_validating_wide(const store::AppendBatch& batch, store::PieceSpan piece, uint8_t* dst, uint64_t parts) {
  // A piece may reach past the batch, and the rest becomes padding. For a batch of 6400 bytes and
  // a piece at 4096 of length 4096, 2304 bytes are data and 1792 are pads.
  const uint64_t data_end = std::min(batch.length, piece.offset + piece.length);
  const uint64_t data_len = data_end > piece.offset ? data_end - piece.offset : 0;
  const uint8_t* src = batch.data + piece.offset;
  if (reinterpret_cast<uintptr_t>(dst) % 32 != 0) base::panic("a write-ring slot is page aligned");
  const uint64_t containers = data_len / kContainerBytes;
  // With no containers this makes parts 0, which takes the single path and so never reaches the
  // division by parts below.
  parts = std::min(parts, containers);
  bool plain = false;
  const FillCount count;
  if (parts > 1 && count.alone && !runtime::on_pool_worker()) {
    const auto& pool = runtime::process_pool_checked();
    if (pool.is_ok()) {
      WideFill f;
      f.src = src;
      f.dst = dst;
      f.len = data_len;
      // Rounded up in whole containers, so that the parts cover everything and none begins in the
      // middle of a container.
      f.per = (containers + parts - 1) / parts * kContainerBytes;
      try {
        pool.value().run_indexed(&f, parts, wide_fill_part);
        plain = !f.refused.load(std::memory_order_relaxed);
      } catch (...) {
        // A part that did not run leaves the slot unfinished: the batch
        // takes the usual path, which copies it again.
        plain = false;
      }
      if (plain) store::fill_pads(dst + data_len, piece.length - data_len);
      return plain;
    }
  }
  // Used for small pieces, when other fills are under way, on a pool worker, or when the pool is
  // not to be had. No other part can raise a flag here, hence the null stop.
  plain = look_and_stream(src, dst, data_len, nullptr);
  if (plain) store::fill_pads(dst + data_len, piece.length - data_len);
  return plain;
}

}  // namespace orvane_engine::write
