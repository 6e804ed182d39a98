#include "orvane_engine/src/objects/blocks_read.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <optional>
#include <string>

#include "base/src/panic.hpp"
#include "orvane_engine/src/belt/lent_buffer.hpp"
#include "orvane_engine/src/io/log_pages.hpp"
#include "orvane_engine/src/objects/read_plan.hpp"
#include "orvane_engine/src/objects/run_format.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/store/container.hpp"
#include "orvane_engine/src/store/engine.hpp"

namespace orvane_engine::objects {

std::vector<std::span<uint8_t>> carve_spans(uint8_t* buffer, uint64_t length,
                                            std::span<const std::pair<uint64_t, uint64_t>> spans) {
  std::vector<size_t> order(spans.size());
  std::iota(order.begin(), order.end(), 0);
  const auto before = [&](size_t a, size_t b) { return spans[a].first < spans[b].first; };
  // The get lays its spans out in order; only a caller that does not pays
  // for the sort.
  if (!std::is_sorted(order.begin(), order.end(), before)) std::sort(order.begin(), order.end(), before);
  std::vector<std::span<uint8_t>> out(spans.size());
  uint64_t end = 0;
  for (size_t i : order) {
    const auto [off, len] = spans[i];
    if (off < end || off > length || len > length - off) {
      base::panic("carve_spans: span (" + std::to_string(off) + ", " + std::to_string(len) +
                  ") overlaps another or passes the end of " + std::to_string(length));
    }
    out[i] = {buffer + off, len};
    end = off + len;
  }
  return out;
}

uint64_t read_error_detail(const io::IoError& e) {
  return e.kind == io::IoError::Kind::kOs && e.os_error != 0 ? static_cast<uint64_t>(e.os_error) : 5;
}

namespace {

// The most tasks that fault in a step's run memory at once.
constexpr size_t kStockTasks = 8;

io::IoError invalid(std::string text) { return io::IoError::msg(std::move(text), io::IoError::Kind::kInvalidInput); }

struct Segment {
  size_t request = 0;
  size_t engine = 0;
  uint64_t log_offset = 0;
  uint64_t pages = 0;
  uint64_t first = 0;  // run container index
  uint64_t count = 0;
};

struct Prepared {
  ObjectLayout layout;
  uint64_t body_start = 0;
  uint64_t id = 0;
};

// Copies one segment's cells into its slice; the detail of the first
// container that fails, or none. page_of(j) answers the segment's page j
// (its pages need not lie side by side: a block wholly on the belt is read
// from its belt pages).
template <class PageOf>
std::optional<uint64_t> segment_copy(const Segment& s, const Prepared& p, const PageOf& page_of,
                                     std::span<uint8_t> slice, uint64_t payload_start) {
  const ObjectLayout& l = p.layout;
  const uint64_t c = s.first + s.count;
  if (c > l.containers()) return s.first;
  const uint8_t* page = nullptr;
  uint64_t page_at = ~uint64_t{0};
  for (uint64_t i = std::max(s.first, l.manifest + 1); i < c; ++i) {
    const uint64_t x = i - s.first;
    if (x / kPageSlots != page_at) {
      page_at = x / kPageSlots;
      page = page_of(page_at);
    }
    const uint8_t* k = page + 64 * (x % kPageSlots);
    const uint64_t j = i - l.manifest - 1;
    const uint64_t len = j + 1 == l.data ? l.stream_len - kCellBytes * j : kCellBytes;
    if (k[0] != kKindCell || load_le64(k + 8) != p.id || load_le32(k + 60) != j || k[1] != len) return i;
    const uint64_t at = kCellBytes * j - payload_start;
    if (at + len > slice.size()) return i;
    std::memcpy(slice.data() + at, k + 16, len);
  }
  return std::nullopt;
}

}  // namespace

io::IoStatus owned_object_blocks_admit(const ObjectRouting& routing, std::span<const BlockReadRequest> requests) {
  for (size_t r = 0; r < requests.size(); ++r) {
    const BlockReadRequest& q = requests[r];
    const uint8_t* a = q.anchor.data();
    if (a[0] == kKindRunHead && a[1] == 2) {
      return invalid("objects_block_invalid: request " + std::to_string(r) +
                     " names a CELL run's block; a CELL run reads through owned_objects_cells_read");
    }
    const ObjectLayout l = object_head_decode(q.anchor);
    if (l.fits == kNoRun || q.block >= l.blocks) {
      return invalid("objects_block_invalid: request " + std::to_string(r) + " names block " +
                     std::to_string(q.block) + " of an anchor with no such block");
    }
    const std::optional<size_t> e = routing.engine_of(locator_shard(q.locator));
    if (!e) return invalid(not_owned_text(locator_shard(q.locator)));
    // Pages no append reserved were never written: a block reaching past
    // them is not in this log, however large the anchor says it is.
    const uint64_t log_end = routing.engines[*e]->append_cursor.load(std::memory_order_acquire);
    const uint64_t at = locator_offset(q.locator);
    const uint64_t pages = block_pages(l, q.block).second;
    if (at > log_end || pages > (log_end - at) / kPage) {
      return invalid("objects_block_invalid: request " + std::to_string(r) + " names block " +
                     std::to_string(q.block) + " of " + std::to_string(pages) + " pages at log offset " +
                     std::to_string(at) + ", past the end of its log (" + std::to_string(log_end) + " B)");
    }
  }
  return {};
}

io::IoResult<BlocksRead> owned_object_blocks_read(const ObjectRouting& routing,
                                                  std::span<const BlockReadRequest> requests,
                                                  std::span<const std::span<uint8_t>> destinations,
                                                  bool resident_only) {
  if (resident_only) {
    uint64_t bytes = 0;
    for (const std::span<uint8_t>& d : destinations) bytes += d.size();
    if (requests.size() > kResidentIds || bytes > kResidentBytes) return would_read_device();
  }
  if (io::IoStatus admitted = owned_object_blocks_admit(routing, requests); !admitted.ok()) return admitted.error();
  BlocksRead answer;
  answer.outcomes.assign(requests.size(), {});
  std::vector<Prepared> prep(requests.size());
  std::vector<std::vector<Segment>> per(requests.size());
  for (size_t r = 0; r < requests.size(); ++r) {
    const BlockReadRequest& q = requests[r];
    const uint8_t* a = q.anchor.data();
    const ObjectLayout l = object_head_decode(q.anchor);
    const auto [start, end] = object_layout_blocks_body(l, q.block);
    const uint64_t dlen = r < destinations.size() ? destinations[r].size() : 0;
    if (dlen != end - start) {
      return invalid("objects_block_invalid: request " + std::to_string(r) + " gives " + std::to_string(dlen) +
                     " B for a block of " + std::to_string(end - start));
    }
    const std::optional<size_t> e = routing.engine_of(locator_shard(q.locator));
    prep[r] = {l, start, load_le64(a + 8)};
    const auto [f, n] = block_pages(l, q.block);
    const uint64_t end_container = std::max(f * 64, std::min(l.containers(), (f + n) * 64));
    for (uint64_t s = 0; s < n; s += kSegmentPages) {
      Segment g;
      g.request = r;
      g.engine = *e;
      g.pages = std::min(n, s + kSegmentPages) - s;
      g.log_offset = locator_offset(q.locator) + s * kPage;
      g.first = (f + s) * 64;
      g.count = std::min(end_container, (f + s + g.pages) * 64) - g.first;
      per[r].push_back(g);
    }
  }
  std::vector<Segment> segs;
  for (size_t round = 0;; ++round) {
    bool any = false;
    for (const std::vector<Segment>& l : per) {
      if (round < l.size()) {
        segs.push_back(l[round]);
        any = true;
      }
    }
    if (!any) break;
  }
  // Waves of at most 128 MiB: a wave is what fails together when one of
  // its reads fails.
  std::vector<std::pair<size_t, size_t>> outcome_waves;
  {
    size_t first = 0;
    uint64_t pages = 0;
    for (size_t i = 0; i < segs.size(); ++i) {
      if (i > first && (pages + segs[i].pages) * kPage > kWaveBytesRead) {
        outcome_waves.push_back({first, i});
        first = i;
        pages = 0;
      }
      pages += segs[i].pages;
    }
    if (first < segs.size()) outcome_waves.push_back({first, segs.size()});
  }
  // Within a wave, each log's blocks from the highest offset down, the logs
  // taken in turn: a block made resident then reads ahead into pages the
  // wave made resident already, not into a block of the wave still to come,
  // which it would read from the device a second time.
  for (const auto& [a, b] : outcome_waves) {
    std::vector<Segment> part(segs.begin() + static_cast<std::ptrdiff_t>(a),
                              segs.begin() + static_cast<std::ptrdiff_t>(b));
    std::stable_sort(part.begin(), part.end(), [](const Segment& x, const Segment& y) {
      return x.engine != y.engine ? x.engine < y.engine : x.log_offset > y.log_offset;
    });
    std::vector<std::pair<size_t, size_t>> logs;  // [first, end) of each engine's run in `part`
    for (size_t i = 0; i < part.size(); ++i) {
      if (i == 0 || part[i].engine != part[i - 1].engine) logs.push_back({i, i});
      ++logs.back().second;
    }
    size_t at = a;
    for (bool any = true; any;) {
      any = false;
      for (auto& [next, end] : logs) {
        if (next == end) continue;
        segs[at++] = part[next++];
        any = true;
      }
    }
  }
  // Each wave is read in steps of at most kReadStepBytes, the cells' copies
  // and the belt's admissions of one step beside the read of the next, so
  // that the device is not idle while a whole wave is copied. A resident-only read
  // never waits for the device and takes its wave in one step.
  std::vector<std::pair<size_t, size_t>> waves;
  std::vector<size_t> outcome_wave_of;
  uint64_t largest = 1;
  for (size_t ow = 0; ow < outcome_waves.size(); ++ow) {
    const auto [a, b] = outcome_waves[ow];
    size_t first = a;
    uint64_t pages = 0;
    for (size_t i = a; i < b; ++i) {
      if (!resident_only && i > first && (pages + segs[i].pages) * kPage > kReadStepBytes) {
        waves.push_back({first, i});
        outcome_wave_of.push_back(ow);
        largest = std::max(largest, pages);
        first = i;
        pages = 0;
      }
      pages += segs[i].pages;
    }
    waves.push_back({first, b});
    outcome_wave_of.push_back(ow);
    largest = std::max(largest, pages);
  }
  std::vector<bool> outcome_wave_failed(outcome_waves.size(), false);
  struct WaveAhead {
    size_t engine = 0;
    std::vector<uint64_t> pages;
  };
  std::vector<WaveAhead> wave_aheads;
  if (waves.empty()) return answer;
  io::PageBuf bufs[2] = {io::page_buf_alloc_transparent(largest * kPage),
                         io::page_buf_alloc_transparent(waves.size() >= 2 ? largest * kPage : kPage)};
  // A wave's blocks, as read: those the belt takes in run memory of their
  // own, which the belt's pages then share (admitted beside the cells'
  // copies, not before them), the rest in the step's buffer.
  struct WaveRead {
    std::vector<io::RunSub> subs;
    std::vector<io::RunSpan> spans;
    io::RunBlocks read;
  };
  WaveRead reads[2];
  auto read_wave = [&](size_t w) -> io::IoStatus {
    WaveRead& r = reads[w % 2];
    r.subs.clear();
    r.spans.clear();
    r.read.release();
    r.read.admit.clear();
    uint64_t at = 0;
    for (size_t i = waves[w].first; i < waves[w].second; ++i) {
      r.subs.push_back({routing.engines[segs[i].engine]->pages(), segs[i].log_offset});
      r.spans.push_back({at, segs[i].pages});
      at += segs[i].pages;
    }
    answer.pages += at;
    auto got = io::read_run_blocks_unadmitted(r.subs, r.spans, bufs[w % 2].addr(), resident_only, true);
    if (!got.ok()) return got.error();
    r.read = std::move(got).value();
    return {};
  };
  // Fresh memory costs the thread that first writes it about as much time
  // as the device takes to fill it, and a step's read would pay that in the
  // path of its I/O. So the run memory of the next step's read (its pages
  // and, with margin, the read-ahead and partly cut arenas) is faulted in
  // by tasks beside this step's read, and the first step's before it.
  const auto stock = [&](size_t k, size_t steps, runtime::Tasks& into) {
    if (resident_only || k >= waves.size()) return;
    uint64_t pages = 0;
    for (size_t j = k; j < std::min(k + steps, waves.size()); ++j) {
      for (size_t i = waves[j].first; i < waves[j].second; ++i) pages += segs[i].pages;
    }
    for (runtime::Task& t : belt::lent_pool().stock_arenas(pages * kPage / 2 * 3, kStockTasks)) {
      into.push_back(std::move(t));
    }
  };
  const auto run = [](runtime::Tasks tasks) {
    if (tasks.size() == 1) {
      tasks[0]();
    } else if (!tasks.empty()) {
      runtime::worker_pool_start();
      runtime::run_scoped(std::move(tasks));
    }
  };
  // Each log's read-ahead, the logs at once; the lists are consumed.
  const auto read_ahead_tasks = [&routing](std::vector<WaveAhead>& aheads, runtime::Tasks& into) {
    for (WaveAhead& h : aheads) {
      if (h.pages.empty()) continue;
      into.emplace_back([&routing, &h] {
        const io::RunSub sub{routing.engines[h.engine]->pages(), 0};
        io::RunAhead one;
        one.logs.push_back({0, std::move(h.pages)});
        io::run_blocks_read_ahead(std::span(&sub, 1), one);
      });
    }
  };
  std::vector<WaveAhead> early_aheads;
  std::optional<io::IoStatus> next;
  {
    runtime::Tasks first;
    stock(0, 1, first);
    run(std::move(first));
    first.clear();
    // Counted against what waits parked now, before this read takes its
    // share: so much more that the next step finds its own.
    first.emplace_back([&] { next = read_wave(0); });
    stock(0, 2, first);
    run(std::move(first));
  }
  for (size_t w = 0; w < waves.size(); ++w) {
    const io::IoStatus got = std::move(*next);
    next.reset();
    // Plain variables, not a structured binding: the tasks below capture them.
    const size_t a = waves[w].first, b = waves[w].second;
    const size_t ow = outcome_wave_of[w];
    if (!got.ok()) {
      if (is_would_read_device(got.error())) return would_read_device();
      // Every request of the wave fails, also those whose segments an
      // earlier step of it copied.
      for (size_t i = outcome_waves[ow].first; i < outcome_waves[ow].second; ++i) {
        ReadOutcome& o = answer.outcomes[segs[i].request];
        if (!o.failed) o = {1, 3, read_error_detail(got.error())};
      }
      outcome_wave_failed[ow] = true;
    }
    // Slices of this wave's segments in their requests' destinations.
    std::vector<std::span<uint8_t>> slices(b - a);
    std::vector<uint64_t> payload_starts(b - a);
    {
      std::vector<std::vector<std::pair<uint64_t, uint64_t>>> spans(requests.size());
      std::vector<std::vector<size_t>> which(requests.size());
      for (size_t i = a; i < b; ++i) {
        const Segment& s = segs[i];
        const Prepared& p = prep[s.request];
        const uint64_t m1 = p.layout.manifest + 1;
        const uint64_t ps = std::min(p.layout.stream_len, (s.first > m1 ? s.first - m1 : 0) * kCellBytes);
        const uint64_t pe =
            std::min(p.layout.stream_len, (s.first + s.count > m1 ? s.first + s.count - m1 : 0) * kCellBytes);
        payload_starts[i - a] = ps;
        spans[s.request].push_back({ps - p.body_start, pe - ps});
        which[s.request].push_back(i - a);
      }
      for (size_t r = 0; r < requests.size(); ++r) {
        if (which[r].empty()) continue;
        std::span<uint8_t> d = destinations[r];
        const std::vector<std::span<uint8_t>> cut = carve_spans(d.data(), d.size(), spans[r]);
        for (size_t k = 0; k < cut.size(); ++k) slices[which[r][k]] = cut[k];
      }
    }
    std::vector<std::optional<uint64_t>> broken(b - a);
    runtime::Tasks tasks;
    if (w + 1 < waves.size()) tasks.emplace_back([&, w] { next = read_wave(w + 1); });
    stock(w + 1, 2, tasks);  // this step's and the next one's, as above
    // The belt's admissions in one task per log, beside the cells' copies (a
    // step holds about as many pages of every log). Nothing more is
    // admitted from a wave once one of its steps failed.
    const WaveRead& mine = reads[w % 2];
    std::vector<std::vector<size_t>> admit_parts;
    if (!outcome_wave_failed[ow]) {
      std::vector<uint64_t> keys;
      for (size_t i : mine.read.admit) {
        const uint64_t key = mine.subs[i].shard.belt_file_key;
        const size_t part = static_cast<size_t>(std::find(keys.begin(), keys.end(), key) - keys.begin());
        if (part == keys.size()) {
          keys.push_back(key);
          admit_parts.emplace_back();
        }
        admit_parts[part].push_back(i);
      }
    }
    std::vector<io::RunAhead> step_aheads(admit_parts.size());
    // At a wave's last step, what its earlier steps want read ahead is read
    // beside this step's copies instead of after them: the device is idle
    // while a step is copied. None of it lies in this step's blocks: earlier
    // steps took each log's higher blocks, and a read-ahead runs upwards.
    const bool wave_ends = w + 1 == waves.size() || outcome_wave_of[w + 1] != ow;
    early_aheads.clear();
    if (wave_ends && !resident_only && !outcome_wave_failed[ow]) {
      early_aheads.swap(wave_aheads);
      read_ahead_tasks(early_aheads, tasks);
    }
    for (size_t k = 0; k < admit_parts.size(); ++k) {
      tasks.emplace_back([&, w, k] {
        const WaveRead& r = reads[w % 2];
        io::run_blocks_admit_list(r.subs, r.spans, bufs[w % 2].addr(), r.read, admit_parts[k], step_aheads[k]);
      });
    }
    for (size_t i = a; i < b; ++i) {
      if (answer.outcomes[segs[i].request].failed) continue;
      tasks.emplace_back([&, i] {
        const Segment& s = segs[i];
        const WaveRead& r = reads[w % 2];
        const auto page_of = [&r, &bufs, w, k = i - a](uint64_t j) {
          return r.read.page_bytes(k, j, bufs[w % 2].addr(), r.spans);
        };
        broken[i - a] = segment_copy(s, prep[s.request], page_of, slices[i - a], payload_starts[i - a]);
      });
    }
    if (resident_only || tasks.size() < 2) {
      for (runtime::Task& t : tasks) t();
    } else {
      runtime::worker_pool_start();
      runtime::run_scoped(std::move(tasks));
    }
    for (size_t i = a; i < b; ++i) {
      ReadOutcome& o = answer.outcomes[segs[i].request];
      if (broken[i - a] && !o.failed) o = {1, 4, *broken[i - a]};
    }
    // The step's own counts on its run memory go now: what the belt took it
    // holds, the rest is given back before the next step is read.
    reads[w % 2].read.release();
    // The pages each block's read-ahead wants, kept by log until the whole
    // wave is in: a page a later step admits is not read ahead.
    for (io::RunAhead& h : step_aheads) {
      for (auto& [sub, pages] : h.logs) {
        const size_t engine = segs[a + sub].engine;
        auto it = std::find_if(wave_aheads.begin(), wave_aheads.end(),
                               [&](const WaveAhead& x) { return x.engine == engine; });
        if (it == wave_aheads.end()) it = wave_aheads.insert(wave_aheads.end(), WaveAhead{engine, {}});
        it->pages.insert(it->pages.end(), pages.begin(), pages.end());
      }
    }
    // Once a wave is in, what its last step wants read ahead, each log's
    // at once; a wave that failed reads none.
    if (outcome_wave_failed[ow]) wave_aheads.clear();
    if (wave_ends) {
      runtime::Tasks ahead_tasks;
      read_ahead_tasks(wave_aheads, ahead_tasks);
      if (ahead_tasks.size() == 1) {
        ahead_tasks[0]();
      } else if (!ahead_tasks.empty()) {
        runtime::worker_pool_start();
        runtime::run_scoped(std::move(ahead_tasks));
      }
      wave_aheads.clear();
    }
  }
  uint64_t broken_requests = 0;
  for (const ReadOutcome& o : answer.outcomes) broken_requests += o.failed && o.code == 4;
  runtime::counter_ledger_add(runtime::object_extra[runtime::ObjectExtra::kReadsBroken], broken_requests);
  runtime::counter_ledger_add(runtime::object_extra[runtime::ObjectExtra::kPagesRead], answer.pages);
  return answer;
}

}  // namespace orvane_engine::objects
