#include "orvane_engine/src/objects/get.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "orvane_engine/src/belt/belt.hpp"
#include "orvane_engine/src/objects/blocks_read.hpp"
#include "orvane_engine/src/objects/cells_read.hpp"
#include "orvane_engine/src/objects/heads.hpp"
#include "orvane_engine/src/objects/run_format.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/store/container.hpp"
#include "orvane_engine/src/store/engine.hpp"

namespace orvane_engine::objects {

namespace {

struct Row {
  bool failed = false;
  uint8_t code = 0;
  uint64_t detail = 0;
  void fail(uint8_t c, uint64_t d) {
    if (failed) return;
    failed = true;
    code = c;
    detail = d;
  }
};

// The last held page a fitting run was read from: neighbouring objects
// share pages, and a held page's bytes stay where they are while the plan
// holds it.
struct HeldPageMemo {
  const store::ShardEngine* engine = nullptr;
  uint64_t page = 0;
  const uint8_t* bytes = nullptr;
};

// The run of a fitting head read from the log page the plan fetch held for
// its home engine; a page not read from just before is added to `pages`
// (the belt hits the heads read would have counted are its distinct pages).
bool fit_run_from_held(const ObjectRouting& routing, const GetPlan& plan, std::span<const uint8_t> anchor,
                       const ObjectLayout& layout, std::span<uint8_t> dst, HeldPageMemo& memo,
                       std::vector<std::pair<const store::ShardEngine*, uint64_t>>& pages) {
  const std::optional<size_t> e = routing.engine_of(routing.home(load_le64(anchor.data() + 8)));
  if (!e) return false;
  store::ShardEngine* engine = routing.engines[*e];
  const uint64_t page = load_le64(anchor.data() + 52) / kPage * kPage;
  const uint8_t* bytes = nullptr;
  if (memo.bytes != nullptr && memo.engine == engine && memo.page == page) {
    bytes = memo.bytes;
  } else {
    const read::HeldLogPages* held = nullptr;
    for (const read::HeldLogPages& h : plan.held) {
      if (h.engine == engine) {
        held = &h;
        break;
      }
    }
    if (held == nullptr) return false;
    bytes = held->log.page(page);
    if (bytes == nullptr) return false;
  }
  if (!fit_run_from_page(routing, anchor, layout, bytes, page, engine->durable_end.load(std::memory_order_acquire),
                         dst)) {
    return false;
  }
  if (bytes != memo.bytes) {
    pages.push_back({engine, page});
    memo = {engine, page, bytes};
  }
  return true;
}

// The fitting runs of a resident door's plan, read where they lie on the
// belt pages its heads came from: the runs on one page (neighbouring objects
// share one, whatever engine the ids between them go to) are read under one
// find of it. A run whose page is not among its engine's door pages, has left
// the belt or does not check there is left to the heads read. Answers the
// distinct pages runs were read from.
template <class AnchorOf, class LayoutOf>
uint64_t fit_runs_from_door(const ObjectRouting& routing, const GetPlan& plan, size_t count, const AnchorOf& anchor_of,
                            const LayoutOf& layout_of, const std::vector<std::span<uint8_t>>& dests,
                            std::vector<uint8_t>& from_page) {
  // Bucket b is door page b counted over the engines in door order.
  std::vector<uint32_t> first(plan.door.size() + 1, 0);
  for (size_t d = 0; d < plan.door.size(); ++d) first[d + 1] = first[d] + static_cast<uint32_t>(plan.door[d].pages.size());
  constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
  std::vector<uint32_t> bucket_of(count, kNone);
  std::vector<uint32_t> start(first.back() + 1, 0);
  for (size_t k = 0; k < count; ++k) {
    if (layout_of(k).fits != kFits) continue;
    const std::span<const uint8_t> anchor = anchor_of(k);
    const std::optional<size_t> e = routing.engine_of(routing.home(load_le64(anchor.data() + 8)));
    if (!e) continue;
    const store::ShardEngine* engine = routing.engines[*e];
    const uint64_t page = load_le64(anchor.data() + 52) / kPage * kPage;
    for (size_t d = 0; d < plan.door.size(); ++d) {
      const std::vector<uint64_t>& pages = plan.door[d].pages;
      if (plan.door[d].engine != engine) continue;
      const auto at = std::lower_bound(pages.begin(), pages.end(), page);
      if (at != pages.end() && *at == page) {
        bucket_of[k] = first[d] + static_cast<uint32_t>(at - pages.begin());
        ++start[bucket_of[k] + 1];
      }
      break;
    }
  }
  // The runs by bucket, in their order within each (a counting sort).
  for (size_t b = 0; b + 1 < start.size(); ++b) start[b + 1] += start[b];
  std::vector<uint32_t> order(start.back());
  {
    std::vector<uint32_t> fill(start.begin(), start.end() - 1);
    for (size_t k = 0; k < count; ++k) {
      if (bucket_of[k] != kNone) order[fill[bucket_of[k]]++] = static_cast<uint32_t>(k);
    }
  }
  uint64_t used = 0;
  for (size_t d = 0; d < plan.door.size(); ++d) {
    store::ShardEngine* engine = nullptr;
    for (store::ShardEngine* candidate : routing.engines) {
      if (candidate == plan.door[d].engine) engine = candidate;
    }
    if (engine == nullptr) continue;
    belt::Belt& belt = engine->pages().belt();
    const uint64_t durable = engine->durable_end.load(std::memory_order_acquire);
    for (uint32_t b = first[d]; b < first[d + 1]; ++b) {
      if (start[b] == start[b + 1]) continue;
      const uint64_t page = plan.door[d].pages[b - first[d]];
      bool any = false;
      (void)belt.read_in_place(engine->belt_file_key, belt::kKindLog, page, belt::Belt::Find::kQuiet,
                               [&](const uint8_t* bytes) {
                                 for (uint32_t j = start[b]; j < start[b + 1]; ++j) {
                                   const uint32_t k = order[j];
                                   from_page[k] = fit_run_from_page(routing, anchor_of(k), layout_of(k), bytes, page,
                                                                    durable, dests[k]);
                                   any = any || from_page[k] != 0;
                                 }
                               });
      used += any ? 1 : 0;
    }
  }
  return used;
}

}  // namespace

io::IoResult<uint64_t> owned_objects_get(const ObjectRouting& routing, GetPlan& plan, uint8_t* buffer,
                                         uint64_t length, bool resident_only) {
  if (length != plan.total) {
    return io::IoError::msg("objects fill: " + std::to_string(length) + " B for a plan of " +
                            std::to_string(plan.total) + " B");
  }
  const size_t n = plan.statuses.size();
  if (resident_only && (n > kResidentIds || length > kResidentBytes)) return would_read_device();
  constexpr uint64_t kNotRead = std::numeric_limits<uint64_t>::max();
  std::vector<uint64_t> offsets(n, kNotRead);
  std::vector<Row> rows(n);
  std::vector<size_t> runs, cells;
  runs.reserve(n);
  uint64_t cursor = 0;
  for (size_t i = 0; i < n; ++i) {
    if (plan.statuses[i] != kPlanRead) continue;
    const uint8_t* h = plan.heads.data() + 64 * i;
    const uint64_t size = plan.details[i];
    offsets[i] = cursor;
    if (h[0] == kKindRunHead && h[1] == 1) {
      runs.push_back(i);
    } else if (h[0] == kKindRunHead && h[1] == 2) {
      cells.push_back(i);
    } else {
      std::memcpy(buffer + cursor, h + 32, std::min<uint64_t>(size, 32));
    }
    cursor += size;
  }
  // Layout-1 runs: the heads, with the bytes of those that fit a page.
  if (!runs.empty()) {
    // The plan's own layouts are read in place; a plan made without them
    // has its heads decoded here.
    std::vector<ObjectLayout> decoded;
    if (plan.layouts.size() != n) {
      decoded.reserve(runs.size());
      for (const size_t i : runs) decoded.push_back(object_head_decode({plan.heads.data() + 64 * i, 64}));
    }
    const auto anchor_of = [&](size_t k) { return std::span<const uint8_t>(plan.heads.data() + 64 * runs[k], 64); };
    const auto layout_of = [&](size_t k) -> const ObjectLayout& {
      return decoded.empty() ? plan.layouts[runs[k]] : decoded[k];
    };
    std::vector<std::pair<uint64_t, uint64_t>> fit_spans;
    std::vector<size_t> fit_of;
    fit_spans.reserve(runs.size());
    fit_of.reserve(runs.size());
    for (size_t k = 0; k < runs.size(); ++k) {
      const size_t i = runs[k];
      if (layout_of(k).fits == kFits) {
        fit_spans.push_back({offsets[i], plan.details[i]});
        fit_of.push_back(k);
      }
    }
    std::vector<std::span<uint8_t>> dests(runs.size());
    const std::vector<std::span<uint8_t>> fit = carve_spans(buffer, length, fit_spans);
    for (size_t f = 0; f < fit.size(); ++f) dests[fit_of[f]] = fit[f];
    // Runs that fit a page the plan fetch still holds are read from it; the
    // rest (and any that does not check there) go to the heads read.
    std::vector<HeadOutcome> outcomes(runs.size());
    std::vector<size_t> slow;
    slow.reserve(runs.size());
    uint64_t held_runs = 0;
    std::vector<std::pair<const store::ShardEngine*, uint64_t>> held_pages;
    std::vector<uint8_t> from_page(runs.size(), 0);
    uint64_t door_pages = 0;
    if (resident_only && !plan.held.empty()) {
      held_pages.reserve(runs.size());
      HeldPageMemo memo;
      for (size_t k = 0; k < runs.size(); ++k) {
        from_page[k] = layout_of(k).fits == kFits &&
                       fit_run_from_held(routing, plan, anchor_of(k), layout_of(k), dests[k], memo, held_pages);
      }
    } else if (resident_only && !plan.door.empty()) {
      door_pages = fit_runs_from_door(routing, plan, runs.size(), anchor_of, layout_of, dests, from_page);
    }
    for (size_t k = 0; k < runs.size(); ++k) {
      if (!from_page[k]) {
        slow.push_back(k);
        continue;
      }
      outcomes[k].read = true;
      outcomes[k].code = 0;
      ++held_runs;
    }
    if (held_runs != 0) {
      std::sort(held_pages.begin(), held_pages.end());
      held_pages.erase(std::unique(held_pages.begin(), held_pages.end()), held_pages.end());
      // As the heads read counts the runs and pages it serves.
      runtime::counter_ledger_add(runtime::object_extra[runtime::ObjectExtra::kHeadsRead], held_runs);
      runtime::counter_ledger_add(runtime::object_extra[runtime::ObjectExtra::kPagesRead], held_runs);
      runtime::counter_bump(runtime::page_extra[runtime::PageExtra::kBeltBatchHits], held_pages.size() + door_pages);
      plan.pages_read += held_runs;
    }
    if (!slow.empty()) {
      std::vector<std::span<const uint8_t>> slow_anchors;
      std::vector<std::span<uint8_t>> slow_dests;
      std::vector<ObjectLayout> slow_layouts;
      slow_anchors.reserve(slow.size());
      slow_dests.reserve(slow.size());
      slow_layouts.reserve(slow.size());
      for (size_t k : slow) {
        slow_anchors.push_back(anchor_of(k));
        slow_dests.push_back(dests[k]);
        slow_layouts.push_back(layout_of(k));
      }
      auto heads = owned_object_heads(routing, slow_anchors, slow_dests, resident_only, false, slow_layouts);
      if (!heads.ok()) return heads.error();
      plan.pages_read += heads.value().runs;
      for (size_t q = 0; q < slow.size(); ++q) outcomes[slow[q]] = std::move(heads.value().outcomes[q]);
    }
    std::vector<BlockReadRequest> requests;
    std::vector<std::pair<uint64_t, uint64_t>> block_spans;
    std::vector<size_t> request_row;
    for (size_t k = 0; k < runs.size(); ++k) {
      const size_t i = runs[k];
      const HeadOutcome& o = outcomes[k];
      if (!o.read) {
        rows[i].fail(o.code, o.detail);
        continue;
      }
      if (layout_of(k).fits != kSpans) continue;
      for (uint32_t j = 0; j < o.locators.size(); ++j) {
        const auto [s, e] = object_layout_blocks_body(layout_of(k), j);
        requests.push_back({anchor_of(k), o.locators[j], j});
        block_spans.push_back({offsets[i] + s, e - s});
        request_row.push_back(i);
      }
    }
    if (!requests.empty()) {
      const std::vector<std::span<uint8_t>> bd = carve_spans(buffer, length, block_spans);
      auto blocks = owned_object_blocks_read(routing, requests, bd, resident_only);
      if (!blocks.ok()) return blocks.error();
      plan.pages_read += blocks.value().pages;
      for (size_t q = 0; q < requests.size(); ++q) {
        const ReadOutcome& o = blocks.value().outcomes[q];
        if (o.failed) rows[request_row[q]].fail(o.code, o.detail);
      }
    }
  }
  // CELL runs.
  if (!cells.empty()) {
    std::vector<std::span<const uint8_t>> heads;
    for (size_t i : cells) heads.push_back({plan.heads.data() + 64 * i, 64});
    auto read = owned_objects_cells_read(routing, heads, resident_only);
    if (!read.ok()) return read.error();
    plan.pages_read += read.value().pages;
    for (size_t k = 0; k < cells.size(); ++k) {
      const size_t i = cells[k];
      const CellObject& o = read.value().objects[k];
      if (o.state != 1) {
        rows[i].fail(o.state, o.detail);
      } else if (o.stream_len != plan.details[i]) {
        rows[i].fail(4, 0);
      } else {
        cell_object_copy(o, read.value().data.addr(), buffer + offsets[i]);
      }
    }
  }
  // Compact.
  uint64_t kept = 0;
  for (size_t i = 0; i < n; ++i) {
    if (plan.statuses[i] != kPlanRead) continue;
    if (rows[i].failed) {
      plan.statuses[i] = rows[i].code;
      plan.details[i] = rows[i].detail;
      continue;
    }
    const uint64_t size = plan.details[i];
    if (offsets[i] != kept && size != 0) std::memmove(buffer + kept, buffer + offsets[i], size);
    kept += size;
  }
  return kept;
}

void conv_count_objects_get() { runtime::attempt_ledger_commit(); }

}  // namespace orvane_engine::objects
