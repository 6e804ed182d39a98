#include "orvane_engine/src/objects/get.hpp"

#include <cstring>
#include <limits>
#include <string>
#include <vector>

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
    std::vector<std::span<const uint8_t>> anchors;
    std::vector<ObjectLayout> layouts;
    std::vector<std::pair<uint64_t, uint64_t>> fit_spans;
    std::vector<size_t> fit_of;
    anchors.reserve(runs.size());
    layouts.reserve(runs.size());
    fit_spans.reserve(runs.size());
    fit_of.reserve(runs.size());
    for (size_t k = 0; k < runs.size(); ++k) {
      const size_t i = runs[k];
      anchors.push_back({plan.heads.data() + 64 * i, 64});
      layouts.push_back(plan.layouts.size() == n ? plan.layouts[i] : object_head_decode(anchors.back()));
      if (layouts.back().fits == kFits) {
        fit_spans.push_back({offsets[i], plan.details[i]});
        fit_of.push_back(k);
      }
    }
    std::vector<std::span<uint8_t>> dests(runs.size());
    const std::vector<std::span<uint8_t>> fit = carve_spans(buffer, length, fit_spans);
    for (size_t f = 0; f < fit.size(); ++f) dests[fit_of[f]] = fit[f];
    auto heads = owned_object_heads(routing, anchors, dests, resident_only, false, layouts);
    if (!heads.ok()) return heads.error();
    plan.pages_read += heads.value().runs;
    std::vector<BlockReadRequest> requests;
    std::vector<std::pair<uint64_t, uint64_t>> block_spans;
    std::vector<size_t> request_row;
    for (size_t k = 0; k < runs.size(); ++k) {
      const size_t i = runs[k];
      const HeadOutcome& o = heads.value().outcomes[k];
      if (!o.read) {
        rows[i].fail(o.code, o.detail);
        continue;
      }
      if (layouts[k].fits != kSpans) continue;
      for (uint32_t j = 0; j < o.locators.size(); ++j) {
        const auto [s, e] = object_layout_blocks_body(layouts[k], j);
        requests.push_back({anchors[k], o.locators[j], j});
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
