#include "orvane_engine/src/write/append_multi.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "base/src/panic.hpp"
#include "orvane_engine/src/read/locate.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/runtime/core_pin.hpp"
#include "orvane_engine/src/runtime/worker_pool.hpp"
#include "orvane_engine/src/write/active_append.hpp"
#include "orvane_engine/src/store/container.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/store/store_state.hpp"
#include "orvane_engine/src/write/append.hpp"
#include "orvane_engine/src/store/append_layout.hpp"
#include "orvane_engine/src/write/append_validate.hpp"
#include "orvane_engine/src/write/crossing.hpp"
#include "orvane_engine/src/write/durable.hpp"
#include "orvane_engine/src/store/write_ring.hpp"
#include "orvane_engine/src/write/tombstone.hpp"

namespace orvane_engine::write {

namespace {

using runtime::AiaExtra;

std::function<void(int, size_t)>& task_hook() {
  static std::function<void(int, size_t)> hook;
  return hook;
}

void at_task(int phase, size_t slice) {
  if (task_hook()) task_hook()(phase, slice);
}

struct Passed {
  uint8_t stamp_runs = 0;
};
struct Refusal {
  std::string text;
};
using CheckSlot = std::optional<std::variant<Passed, Refusal>>;

struct Written {
  uint64_t start = 0;
  uint64_t rounded = 0;
  uint64_t count = 0;
};
struct WriteFailed {
  std::string text;
};
using WriteSlot = std::optional<std::variant<Written, Refusal, WriteFailed>>;

// One container of a slice.
const uint8_t* container_at(const uint8_t* data, uint64_t i) { return data + i * kContainerBytes; }

std::string guard_text(std::string_view kind, std::span<const uint64_t> ids, std::string_view reason) {
  return join_ids_text(kind, ids, reason);
}

// The guard's checks of one slice: membership, preparation, live claims and
// the stamped generations (written into `stamped` when the guard asks).
std::optional<std::string> check_guard(store::ShardEngine& engine, const AppendSlice& slice, const SliceGuard& guard,
                                       std::vector<uint8_t>& stamped) {
  const uint64_t n = slice.length / kContainerBytes;
  if (!guard.ids.empty()) {
    std::vector<uint64_t> ids = guard.ids;
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::vector<bool> marked(ids.size(), false);
    for (uint64_t i = 0; i < n; ++i) {
      const uint8_t* c = container_at(slice.data, i);
      if (!container_is_record_head(c)) continue;
      auto it = std::lower_bound(ids.begin(), ids.end(), container_id(c));
      if (it != ids.end() && *it == container_id(c)) marked[static_cast<size_t>(it - ids.begin())] = true;
    }
    std::vector<uint64_t> missing;
    for (size_t k = 0; k < ids.size(); ++k) {
      if (!marked[k]) missing.push_back(ids[k]);
    }
    if (!missing.empty()) {
      return guard_text("guard_not_in_batch", missing,
                        "a guarded id is not a node container of the batch slice routed here");
    }
    std::vector<uint64_t> claimed;
    for (const RowClaim& c : guard.claims) claimed.push_back(c.id);
    std::sort(claimed.begin(), claimed.end());
    std::vector<uint64_t> unprepared;
    for (uint64_t id : ids) {
      if (!std::binary_search(claimed.begin(), claimed.end(), id)) unprepared.push_back(id);
    }
    if (!unprepared.empty()) {
      return guard_text("guard_not_prepared", unprepared, "a guarded id carries no PREPARE claim for this engine");
    }
  }
  if (!guard.claims.empty()) {
    std::vector<uint64_t> lost;
    for (const RowClaim& c : guard.claims) {
      if (!claim_still_held(engine, c)) lost.push_back(c.id);
    }
    if (!lost.empty()) {
      runtime::counter_bump(runtime::aia_extra[AiaExtra::kClaimsLost], 1);
      return guard_text("row_claim_lost", lost, "the PREPARE claim expired and was taken by another insert (fenced)");
    }
  }
  if (guard.stamp_generations) {
    stamped.assign(slice.data, slice.data + slice.length);
    std::vector<uint64_t> exhausted;
    uint64_t written = 0;
    for (uint64_t i = 0; i < n; ++i) {
      uint8_t* c = stamped.data() + i * kContainerBytes;
      if (!container_is_record_head(c)) continue;
      const read::Presence p = read::id_presence(engine, container_id(c));
      const std::optional<uint32_t> next = next_write_generation(p.found, p.generation);
      if (!next) {
        exhausted.push_back(container_id(c));
        continue;
      }
      store_le32(c + kAtGeneration, *next);
      ++written;
    }
    if (!exhausted.empty()) {
      runtime::counter_bump(runtime::aia_extra[AiaExtra::kGenerationExhausted], 1);
      return guard_text("generation_exhausted", exhausted,
                        "the record's next write generation would pass u32::MAX (the container's 4-byte generation "
                        "field); a wrap would invert highest-generation-wins");
    }
    runtime::counter_bump(runtime::aia_extra[AiaExtra::kGenerationsWritten], written);
  }
  return std::nullopt;
}

// Runs one task per listed slice on the worker pool.
template <class F>
void fan(const std::vector<size_t>& which, F&& body) {
  if (which.empty()) return;
  if (which.size() == 1) {
    body(which[0]);
    return;
  }
  runtime::worker_pool_start();
  runtime::Tasks tasks;
  tasks.reserve(which.size());
  for (size_t i : which) tasks.emplace_back([&body, i] { body(i); });
  runtime::run_scoped(std::move(tasks));
}

// The claims a call took over and the engines it counted in: released and
// dropped on every path out of the call, also while it unwinds.
struct CallHold {
  std::map<uint64_t, std::pair<store::ShardEngine*, std::optional<AppendEntry>>> entries;  // by engine identity
  std::vector<std::pair<store::ShardEngine*, std::vector<RowClaim>>> claims;               // one per slice

  ~CallHold() {
    for (auto& [engine, held] : claims) {
      if (engine == nullptr) continue;
      store::ClaimTable& table = engine_claims(*engine);
      for (const RowClaim& c : held) claim_release(table, c.slot, c.token);
    }
    for (auto& [id, e] : entries) {
      e.second.reset();
      e.first->store->write->last_activity_ns.store(store::process_clock_ns(), std::memory_order_relaxed);
    }
  }
};

// The page buffer a call fills its slices into, taken from the few the
// process keeps for the next calls: a fresh mapping would fault in every
// page of it again. Calls of more than kKeepBytes map their own.
class CrossingBuffer {
 public:
  explicit CrossingBuffer(uint64_t len) {
    {
      const std::lock_guard<std::mutex> lock(stash().mu);
      std::vector<io::PageBuf>& kept = stash().bufs;
      for (size_t k = 0; k < kept.size(); ++k) {
        if (kept[k].len() >= len) {
          buf_ = std::move(kept[k]);
          kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(k));
          break;
        }
      }
    }
    if (buf_.addr() == nullptr) buf_ = io::page_buf_alloc(std::max(len, len <= kKeepBytes ? kKeepMin : len));
  }
  ~CrossingBuffer() {
    if (buf_.len() > kKeepBytes) return;
    const std::lock_guard<std::mutex> lock(stash().mu);
    if (stash().bufs.size() < kKept) stash().bufs.push_back(std::move(buf_));
  }
  CrossingBuffer(const CrossingBuffer&) = delete;
  CrossingBuffer& operator=(const CrossingBuffer&) = delete;
  uint8_t* addr() const { return buf_.addr(); }

 private:
  static constexpr uint64_t kKeepBytes = uint64_t{8} << 20;
  static constexpr uint64_t kKeepMin = uint64_t{1} << 20;
  static constexpr size_t kKept = 2;
  struct Stash {
    std::mutex mu;
    std::vector<io::PageBuf> bufs;
  };
  static Stash& stash() {
    static Stash* s = new Stash;  // never destroyed: calls may run while the process exits
    return *s;
  }
  io::PageBuf buf_;
};

// Writes every slice's pages at its offset: one wave of writes from this
// thread over all the logs when each engine writes through the kernel, else
// (or when the wave fails) one positional write per slice through its
// engine's write path, which names the slice that failed. The first
// failure's text, or none.
std::optional<std::string> write_slices(std::span<const AppendSlice> slices, const std::vector<uint64_t>& offsets,
                                        const std::vector<uint64_t>& first_page,
                                        const std::vector<AppendPrepared>& prepared, uint8_t* base) {
  const size_t n = slices.size();
  const bool kernel = std::all_of(slices.begin(), slices.end(), [](const AppendSlice& s) {
    return s.engine->store->write->sys == &store::kernel_log_write_sys();
  });
  if (kernel) {
    std::vector<TargetPair> targets(n);
    std::vector<PageRun> runs(n);
    for (size_t i = 0; i < n; ++i) {
      targets[i] = {slices[i].engine, offsets[i]};
      runs[i] = {first_page[i], prepared[i].rounded_length / store::kLogPage};
    }
    if (write_run_blocks(targets, runs, base).ok()) return std::nullopt;
  }
  for (size_t i = 0; i < n; ++i) {
    store::ShardEngine& e = *slices[i].engine;
    io::IoStatus w = store::write_all_at(*e.store->write->sys, e.log_fd, base + first_page[i] * store::kLogPage,
                                         prepared[i].rounded_length, offsets[i]);
    if (!w.ok()) {
      return append_write_failure_text(offsets[i], offsets[i] + prepared[i].rounded_length,
                                       store::io_error_code(w.error()));
    }
  }
  return std::nullopt;
}

}  // namespace

namespace {

std::atomic<const MultiAppendJournal*> g_journal{nullptr};

}  // namespace

void set_multi_append_journal(const MultiAppendJournal* journal) noexcept {
  g_journal.store(journal, std::memory_order_release);
}

const MultiAppendJournal* multi_append_journal() noexcept { return g_journal.load(std::memory_order_acquire); }

void set_append_multi_task_hook(std::function<void(int phase, size_t slice)> hook) { task_hook() = std::move(hook); }

std::string AppendMultiError::display() const {
  const uint64_t landed = static_cast<uint64_t>(
      std::count_if(outcomes.begin(), outcomes.end(), [](const SliceOutcome& o) { return o.tag == SliceOutcome::Tag::kLanded; }));
  std::string s = "append_multi: " + std::to_string(landed) + " of " + std::to_string(outcomes.size()) + " slice(s) landed";
  for (size_t i = 0; i < outcomes.size(); ++i) {
    const SliceOutcome& o = outcomes[i];
    if (o.tag == SliceOutcome::Tag::kRefused) s += "; slice " + std::to_string(i) + " REFUSED (nothing written): " + o.text;
    if (o.tag == SliceOutcome::Tag::kUnknown) s += "; slice " + std::to_string(i) + " UNKNOWN (may be in the log): " + o.text;
  }
  return s;
}

AppendMultiResult append_multi(std::span<const AppendSlice> slices, const std::vector<SliceGuard>* guards) {
  if (slices.empty()) return AppendMultiLanded{};
  const size_t n = slices.size();

  CallHold hold;
  hold.claims.resize(n);
  for (const AppendSlice& s : slices) {
    if (hold.entries.count(s.engine->id) == 0) hold.entries.try_emplace(s.engine->id, s.engine, AppendEntry::enter(*s.engine));
    s.engine->store->write->last_activity_ns.store(store::process_clock_ns(), std::memory_order_relaxed);
  }
  if (guards != nullptr && guards->size() != n) base::panic("append_multi: one SliceGuard per slice");
  const auto t0 = std::chrono::steady_clock::now();

  std::vector<size_t> all(n);
  for (size_t i = 0; i < n; ++i) all[i] = i;

  // Check phase. Unguarded slices bound for logs without a runway are
  // copied into the crossing's page buffer meanwhile: the copy needs no
  // offset (only a stamped RUN header does, once the extents are known),
  // and a call that is refused leaves the buffer unwritten to any log.
  std::vector<CheckSlot> checks(n);
  std::vector<std::vector<uint8_t>> stamped(n);
  std::vector<uint64_t> first_page(n);
  uint64_t total_pages = 0;
  for (size_t i = 0; i < n; ++i) {
    first_page[i] = total_pages;
    total_pages += store::append_rounded_length(slices[i].length) / store::kLogPage;
  }
  const bool early_fill =
      guards == nullptr &&
      std::none_of(slices.begin(), slices.end(), [](const AppendSlice& s) {
        return s.length == 0 || s.length % kContainerBytes != 0 || s.engine->runway.get() != nullptr;
      });
  std::optional<CrossingBuffer> lease;
  if (early_fill) lease.emplace(total_pages * store::kLogPage);
  std::vector<std::optional<bool>> filled(n);
  const auto fill_one = [&](size_t i) {
    at_task(1, i);
    const AppendSlice& s = slices[i];
    const uint8_t* bytes = stamped[i].empty() ? s.data : stamped[i].data();
    store::fill_append_buffer(lease->addr() + first_page[i] * store::kLogPage, store::append_rounded_length(s.length),
                              bytes, s.length, s.length / kContainerBytes, /*full_width=*/false);
    filled[i] = true;
  };
  const auto check_one = [&](size_t i) {
    at_task(0, i);
    const AppendSlice& s = slices[i];
    base::Result<uint8_t> valid = append_validate_kinds(*s.engine, s.data, s.length);
    if (!valid.ok()) {
      checks[i] = Refusal{valid.take_error()};
      return;
    }
    if (guards != nullptr) {
      const SliceGuard& g = (*guards)[i];
      hold.claims[i] = {s.engine, g.claims};
      if (std::optional<std::string> refused = check_guard(*s.engine, s, g, stamped[i])) {
        checks[i] = Refusal{std::move(*refused)};
        return;
      }
    }
    checks[i] = Passed{valid.value()};
  };
  if (!early_fill) {
    fan(all, check_one);
  } else {
    // On a store holding no vector runs the first look at each container is
    // the whole of its validation, so a slice is looked at as it is copied:
    // one pass over its bytes, cut into parts that run side by side. A slice
    // where a container asks for more is validated whole afterwards (and
    // copied again before the write); its refusal reads as before.
    const uint64_t cores = std::max<uint64_t>(1, runtime::machine_info().cores);
    std::vector<uint64_t> parts(n, 0);
    for (size_t i = 0; i < n; ++i) {
      if (slices[i].engine->store->holds_vector_runs.load(std::memory_order_acquire)) continue;
      parts[i] = std::clamp<uint64_t>(cores / n, 1, validating_fill_parts(slices[i].length));
    }
    const std::unique_ptr<std::atomic<bool>[]> asked(new std::atomic<bool>[n]);
    for (size_t i = 0; i < n; ++i) asked[i].store(false, std::memory_order_relaxed);
    const auto look_part = [&](size_t i, uint64_t k) {
      if (k == 0) {
        at_task(0, i);
        at_task(1, i);
      }
      const AppendSlice& s = slices[i];
      const uint64_t containers = s.length / kContainerBytes;
      const uint64_t per = (containers + parts[i] - 1) / parts[i] * kContainerBytes;
      const uint64_t from = k * per;
      if (from >= s.length) return;
      if (!look_and_stream(s.data + from, lease->addr() + first_page[i] * store::kLogPage + from,
                           std::min(per, s.length - from), &asked[i])) {
        asked[i].store(true, std::memory_order_relaxed);
      }
    };
    runtime::worker_pool_start();
    runtime::Tasks tasks;
    tasks.reserve(2 * n + static_cast<size_t>(cores));
    for (size_t i = 0; i < n; ++i) {
      if (parts[i] == 0) {
        tasks.emplace_back([&check_one, i] { check_one(i); });
        tasks.emplace_back([&fill_one, i] { fill_one(i); });
        continue;
      }
      for (uint64_t k = 0; k < parts[i]; ++k) tasks.emplace_back([&look_part, i, k] { look_part(i, k); });
    }
    runtime::run_scoped(std::move(tasks));
    std::vector<size_t> whole;
    for (size_t i = 0; i < n; ++i) {
      if (parts[i] == 0) continue;
      if (asked[i].load(std::memory_order_relaxed)) {
        whole.push_back(i);
        continue;
      }
      const uint64_t rounded = store::append_rounded_length(slices[i].length);
      store::fill_pads(lease->addr() + first_page[i] * store::kLogPage + slices[i].length, rounded - slices[i].length);
      checks[i] = Passed{0};
      filled[i] = true;
    }
    fan(whole, check_one);
  }

  std::optional<std::string> first;
  for (const CheckSlot& c : checks) {
    if (!c) {
      first = kFanSlotEmptyText;
      break;
    }
    if (const Refusal* r = std::get_if<Refusal>(&*c)) {
      first = r->text;
      break;
    }
  }
  if (first) {
    AppendMultiError e;
    for (const CheckSlot& c : checks) {
      const Refusal* r = c ? std::get_if<Refusal>(&*c) : nullptr;
      e.outcomes.push_back({SliceOutcome::Tag::kRefused, 0,
                            r != nullptr ? r->text
                                         : "another slice of this crossing was refused, so none was written: " + *first});
    }
    return e;
  }

  std::shared_ptr<void> retire_after;
  // Write phase: every slice in one crossing, so that all of them land or
  // none does, also across a kill. The journal beside each log names the
  // slices' pages before any of them is written, and the coordinator's
  // journal records the commit once all are: a kill before it voids them at
  // each log's next open, so no slice is found without the others, nor torn
  // inside its own batch. Nothing of a slice is visible before the commit.
  std::vector<WriteSlot> writes(n);
  std::vector<std::optional<std::string>> waits(n);
  std::vector<size_t> durable;
  const auto answer_all = [&](auto outcome) {
    for (size_t i = 0; i < n; ++i) writes[i] = outcome(i);
  };
  std::vector<AppendPrepared> prepared(n);
  // Each slice's fold and image copy, read out while its pages are written.
  std::vector<std::optional<LiveFold>> plans(n);
  std::vector<FoldPrepared> fold_prepared(n);
  std::vector<store::AppendMirror::Staged> staged(n);
  std::optional<std::pair<size_t, std::string>> refused;
  for (size_t i = 0; i < n && !refused; ++i) {
    const AppendSlice& s = slices[i];
    const uint8_t* bytes = stamped[i].empty() ? s.data : stamped[i].data();
    base::Result<AppendPrepared> p = append_prepare(*s.engine, bytes, s.length, std::get<Passed>(*checks[i]).stamp_runs);
    if (!p.ok()) {
      refused.emplace(i, p.take_error());
    } else if (store::engine_closed(*s.engine) || !hold.entries.at(s.engine->id).second) {
      refused.emplace(i, closed_for_write_text(*s.engine));
    } else {
      prepared[i] = p.value();
    }
  }
  std::vector<AnchoredItem> items(n);
  for (size_t i = 0; i < n; ++i) items[i] = {slices[i].engine, prepared[i].rounded_length};
  // A log with a pre-written runway takes no crossing: its slices are
  // appended one by one, as before the crossing, each landing on its own.
  const bool runway = std::any_of(slices.begin(), slices.end(),
                                  [](const AppendSlice& s) { return s.engine->runway.get() != nullptr; });
  std::optional<Crossing> crossing;
  if (runway && !refused) {
    fan(all, [&](size_t i) {
      at_task(1, i);
      const AppendSlice& s = slices[i];
      const uint8_t* bytes = stamped[i].empty() ? s.data : stamped[i].data();
      const store::AppendBatch batch = store::AppendBatch::containers(bytes, s.length, prepared[i].stamp_runs);
      base::Result<uint64_t> start = append_log_write(*s.engine, batch);
      if (!start.ok()) {
        writes[i] = WriteFailed{start.take_error()};
        return;
      }
      writes[i] = Written{start.value(), batch.rounded_length, batch.count};
    });
    for (size_t i = 0; i < n; ++i) {
      const Written* w = writes[i] ? std::get_if<Written>(&*writes[i]) : nullptr;
      if (w == nullptr) continue;
      waits[i] = append_wait_extent(*slices[i].engine, w->start, w->rounded);
      if (waits[i]) continue;
      durable.push_back(i);
      store::ShardEngine& e = *slices[i].engine;
      if (append_mirror_wanted(e)) {
        const uint8_t* bytes = stamped[i].empty() ? slices[i].data : stamped[i].data();
        (void)e.store->mirror.publish(
            e.store->mirror.stage_batch(store::AppendBatch::containers(bytes, slices[i].length, prepared[i].stamp_runs), w->start));
      }
    }
  } else if (!refused) {
    base::Result<Crossing> reserved = anchored_write(items);
    if (reserved.ok()) {
      crossing.emplace(std::move(reserved.value()));
    } else {
      refused.emplace(n, reserved.take_error());
    }
  }
  if (runway && !refused) {
    // Written one by one above.
  } else if (refused) {
    // Nothing of any slice was written.
    const auto& at = refused->first;
    const auto& text = refused->second;
    answer_all([&](size_t i) -> WriteSlot {
      if (i == at) return Refusal{text};
      return Refusal{"another slice of this crossing was refused, so none was written: " + text};
    });
  } else {
    const std::vector<uint64_t> offsets = crossing->item_offsets;
    if (!lease) lease.emplace(total_pages * store::kLogPage);
    uint8_t* const base = lease->addr();
    const MultiAppendJournal* journal = multi_append_journal();
    // The journal's intent goes out while the slices are filled: it names
    // each page by its first container, which the fill copies unchanged
    // from the slice (a stamped RUN header keeps its id). Nothing of the
    // crossing is written before both are done.
    std::optional<base::Result<std::shared_ptr<void>>> intended;
    {
      runtime::Tasks tasks;
      tasks.reserve(n + 1);
      for (size_t i = 0; i < n; ++i) {
        if (filled[i] && prepared[i].stamp_runs == 0) continue;
        tasks.emplace_back([&, i] {
          if (!filled[i]) fill_one(i);
          if (prepared[i].stamp_runs != 0) {
            (void)store::stamp_run_headers(base + first_page[i] * store::kLogPage, prepared[i].rounded_length,
                                           offsets[i]);
          }
        });
      }
      if (journal != nullptr) {
        tasks.emplace_back([&] {
          std::vector<MultiAppendParty> parties(n);
          for (size_t i = 0; i < n; ++i) {
            const uint8_t* bytes = stamped[i].empty() ? slices[i].data : stamped[i].data();
            parties[i].engine = slices[i].engine;
            const uint64_t pages = prepared[i].rounded_length / store::kLogPage;
            parties[i].pages.reserve(pages);
            for (uint64_t pg = 0; pg < pages; ++pg) {
              parties[i].pages.push_back({offsets[i] + pg * store::kLogPage, container_id(bytes + pg * store::kLogPage)});
            }
          }
          intended.emplace(journal->intend(std::move(parties)));
        });
      }
      if (tasks.size() == 1) {
        tasks.front()();
      } else if (!tasks.empty()) {
        runtime::worker_pool_start();
        runtime::run_scoped(std::move(tasks));
      }
    }
    std::optional<std::string> failed;
    if (std::any_of(filled.begin(), filled.end(), [](const std::optional<bool>& f) { return !f; })) {
      failed = kFanSlotEmptyText;
    }
    std::shared_ptr<void> ticket;
    if (!failed && journal != nullptr) {
      if (!intended) {
        failed = kFanSlotEmptyText;
      } else if (intended->ok()) {
        ticket = intended->value();
      } else {
        // Not a byte of the crossing was written.
        const std::string text = intended->take_error();
        (void)crossing_abort(std::move(*crossing), io::IoError::msg(text));
        crossing.reset();
        answer_all([&](size_t) -> WriteSlot { return Refusal{text}; });
      }
    }
    if (crossing) {
      if (!failed) {
        // While the slices are written, the pool reads each slice's fold
        // out of its batch and copies its pages for the image refresh;
        // neither is published before the commit below.
        runtime::worker_pool_start();
        runtime::Tasks tasks;
        tasks.reserve(n + 1);
        for (size_t i = 0; i < n; ++i) {
          tasks.emplace_back([&, i] {
            const AppendSlice& s = slices[i];
            const uint8_t* bytes = stamped[i].empty() ? s.data : stamped[i].data();
            plans[i].emplace(live_fold_plan(*s.engine, bytes, offsets[i], prepared[i].count));
            fold_prepared[i] = live_fold_prepare(*s.engine, *plans[i], bytes);
            if (append_mirror_wanted(*s.engine)) {
              staged[i] = s.engine->store->mirror.stage(offsets[i], base + first_page[i] * store::kLogPage,
                                                         prepared[i].rounded_length);
            }
          });
        }
        std::optional<std::string> wrote;
        bool wrote_set = false;
        // The last task is the caller's own: the writes go out at once.
        tasks.emplace_back([&] {
          wrote = write_slices(slices, offsets, first_page, prepared, base);
          wrote_set = true;
        });
        runtime::run_scoped(std::move(tasks));
        if (!wrote_set) {
          failed = kFanSlotEmptyText;
        } else if (wrote) {
          failed = *wrote;
        } else if (std::any_of(plans.begin(), plans.end(), [](const std::optional<LiveFold>& f) { return !f; })) {
          failed = kFanSlotEmptyText;
        }
      }
      if (!failed && journal != nullptr) {
        if (base::Status noted = journal->commit(ticket); !noted.ok()) failed = noted.error();
      }
      if (failed) {
        // The journal voids whatever reached the logs at their next open.
        (void)crossing_abort(std::move(*crossing), io::IoError::msg(*failed));
        answer_all([&](size_t) -> WriteSlot { return WriteFailed{*failed}; });
      } else {
        base::Status committed = crossing_commit(std::move(*crossing));
        for (size_t i = 0; i < n; ++i) {
          writes[i] = Written{offsets[i], prepared[i].rounded_length, prepared[i].count};
          if (!committed.ok()) {
            waits[i] = committed.error();
          } else {
            durable.push_back(i);
            // Validated without a cell line or a header: the later checks
            // of a store holding vector runs need not read these pages.
            if (prepared[i].stamp_runs == 0) {
              note_run_free_extent(*slices[i].engine, offsets[i], offsets[i] + prepared[i].rounded_length);
            }
          }
        }
      }
      crossing.reset();
    }
    if (ticket && !durable.empty()) retire_after = ticket;
  }

  // Fold phase. Committed and durable: each log's refresh may take its
  // slice from the pages written rather than read them back.
  std::vector<std::optional<uint64_t>> folds(n);
  const auto fold_one = [&](size_t i) {
    at_task(2, i);
    const AppendSlice& s = slices[i];
    const Written& w = std::get<Written>(*writes[i]);
    const uint8_t* bytes = stamped[i].empty() ? s.data : stamped[i].data();
    const bool early = plans[i].has_value();
    if (!early) {
      // Written one by one (a runway log): read out of the batch now.
      plans[i].emplace(live_fold_plan(*s.engine, bytes, w.start, w.count));
    } else {
      (void)s.engine->store->mirror.publish(staged[i]);
    }
    append_live_fold(*s.engine, *plans[i], bytes, early ? &fold_prepared[i] : nullptr);
    folds[i] = w.count;
  };
  if (!retire_after) {
    fan(durable, fold_one);
  } else {
    // Past the commit the slices stand whatever happens to their records,
    // so the journal retires them while the slices fold.
    runtime::worker_pool_start();
    runtime::Tasks tasks;
    tasks.reserve(durable.size() + 1);
    tasks.emplace_back([&] { multi_append_journal()->retire(retire_after); });
    for (size_t i : durable) tasks.emplace_back([&fold_one, i] { fold_one(i); });
    runtime::run_scoped(std::move(tasks));
  }
  runtime::write_window_note_multi_append(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count()));

  AppendMultiLanded landed;
  AppendMultiError e;
  bool all_landed = true;
  for (size_t i = 0; i < n; ++i) {
    SliceOutcome o{SliceOutcome::Tag::kUnknown, 0, kFanSlotEmptyText};
    if (writes[i]) {
      if (const Refusal* r = std::get_if<Refusal>(&*writes[i])) {
        o = {SliceOutcome::Tag::kRefused, 0, r->text};
      } else if (const WriteFailed* f = std::get_if<WriteFailed>(&*writes[i])) {
        o.text = f->text;
      } else if (waits[i]) {
        o.text = *waits[i];
      } else if (folds[i]) {
        const Written& w = std::get<Written>(*writes[i]);
        o = {SliceOutcome::Tag::kLanded, *folds[i], {}};
        landed.total += *folds[i];
        landed.extents.push_back({w.start, w.rounded});
      }
    }
    if (o.tag != SliceOutcome::Tag::kLanded) all_landed = false;
    e.outcomes.push_back(std::move(o));
  }
  if (all_landed) return landed;
  return e;
}

}  // namespace orvane_engine::write
