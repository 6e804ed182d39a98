#include "orvane_engine/src/grid/run_writer.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include "orvane_engine/src/grid/header_read.hpp"
#include "orvane_engine/src/grid/run_format.hpp"
#include "orvane_engine/src/io/ring.hpp"
#include "orvane_engine/src/store/image_adopt.hpp"
#include "orvane_engine/src/read/locate.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/runtime/worker_pool.hpp"
#include "orvane_engine/src/store/container.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/store/engine_services.hpp"
#include "orvane_engine/src/store/store_state.hpp"
#include "orvane_engine/src/write/append.hpp"
#include "orvane_engine/src/write/append_validate.hpp"
#include "orvane_engine/src/write/crossing.hpp"

namespace orvane_engine::grid {

namespace {

using store::ShardEngine;

struct Task {
  uint64_t value = 0;  // index into the values
  uint64_t engine = 0;
  uint32_t k = 0;
  std::array<uint32_t, 8> payload{};
  uint64_t run_id = 0;
  uint64_t byte_offset = 0;
  uint32_t rows = 0;
  uint64_t lines() const;
  const GridWriteValue* v = nullptr;
};

uint64_t lines_per_row(uint64_t row_bytes) { return (row_bytes + 63) / 64; }
uint64_t Task::lines() const { return rows * lines_per_row(v->row_bytes); }
uint64_t task_cells(const Task& t) { return t.rows == 1 ? t.v->row_bytes / 8 : 8 * t.lines(); }
uint64_t expected_cells(uint64_t rows, uint64_t row_bytes) { return rows == 1 ? row_bytes / 8 : 8 * rows * lines_per_row(row_bytes); }

void fill_pads(uint8_t* from, uint8_t* to) {
  for (uint8_t* p = from; p + 64 <= to; p += 64) {
    std::memset(p, 0, 64);
    p[6] = 1;
  }
}

struct WaveFailure {
  std::string text;
  int os_error = -1;
};

std::optional<std::string> task_check(const Task& t, ShardEngine& e) {
  const GridWriteValue& v = *t.v;
  if (!e.holds_grid_runs) return "grid_store_required: " + e.path + " was not opened with open_grid";
  if ((v.subtype & 0xFC) != 8 || v.dtype < 1 || v.dtype > 14) {
    return "grid_run_refused: subtype " + std::to_string(v.subtype) + " / dtype " + std::to_string(v.dtype) +
           " is not a GRID run";
  }
  if (v.dtype == 14) {
    return "grid_dtype_reader_first: dtype 14 (bf16e4) is READ from cell v3's reader release and WRITTEN from its "
           "writer release, the next one (ledger 60: a release never first writes what the release before it cannot "
           "read)";
  }
  if (v.dtype == 12 || v.dtype == 13) {
    return "grid_dtype_reader_first: dtype " + std::to_string(v.dtype) + " (" + grid_dtype_name(v.dtype) +
           ") is READ from r11.78 and WRITTEN from r11.79 (ledger 60: a release never first writes what the release "
           "before it cannot read)";
  }
  if (t.rows == 0 || v.row_bytes == 0 || v.row_bytes % 8 != 0) {
    return "grid_run_refused: rows " + std::to_string(t.rows) + " x row_bytes " + std::to_string(v.row_bytes) +
           " (row_bytes must be a positive multiple of 8)";
  }
  if (!v.reader) {
    const uint64_t n = uint64_t{t.rows} * v.row_bytes;
    if (t.byte_offset + n < t.byte_offset || t.byte_offset + n > v.bytes.size()) {
      return "grid_source_short: [" + std::to_string(t.byte_offset) + ", +" + std::to_string(n) + ") of a " +
             std::to_string(v.bytes.size()) + " B slice";
    }
  }
  return std::nullopt;
}

// Copies the task's rows to `dst`, each row on a line boundary.
std::optional<WaveFailure> copy_task(const Task& t, uint8_t* dst) {
  const GridWriteValue& v = *t.v;
  const uint64_t rb = v.row_bytes;
  const uint64_t stride = lines_per_row(rb) * 64;
  auto piece = [&](uint64_t from, uint8_t* to, uint64_t len) -> std::optional<WaveFailure> {
    if (v.reader) {
      io_conveyor::IoStatus s = v.reader(from, to, len);
      if (!s.ok()) return WaveFailure{s.error().text(), s.error().kind == io_conveyor::IoError::Kind::kOs ? s.error().os_error : -1};
      return std::nullopt;
    }
    std::memcpy(to, v.bytes.data() + from, len);
    return std::nullopt;
  };
  if (rb % 64 == 0) return piece(t.byte_offset, dst, uint64_t{t.rows} * rb);
  for (uint64_t i = 0; i < t.rows; ++i) {
    if (auto f = piece(t.byte_offset + i * rb, dst + i * stride, rb)) return f;
    // The wave buffer is reused: the rest of the row's last line is zeroed here.
    std::memset(dst + i * stride + rb, 0, stride - rb);
  }
  return std::nullopt;
}

struct Copy {
  const Task* task = nullptr;
  uint8_t* dst = nullptr;
};

// The wave's copies. Binary sources are copied on the pool, one task per
// run, so the memory copy (and the first faults of a fresh wave buffer) are
// spread over the cores; a source read through a reader is read in wave
// order on the calling thread, and its first failure ends the copying.
std::optional<WaveFailure> copy_all(const std::vector<Copy>& copies) {
  const bool binary = std::none_of(copies.begin(), copies.end(), [](const Copy& c) { return bool(c.task->v->reader); });
  if (!binary || copies.size() < 2) {
    for (const Copy& c : copies) {
      if (auto f = copy_task(*c.task, c.dst)) return f;
    }
    return std::nullopt;
  }
  runtime::Tasks tasks;
  tasks.reserve(copies.size());
  for (const Copy& c : copies) tasks.emplace_back([&c] { (void)copy_task(*c.task, c.dst); });
  runtime::run_scoped_or_inline(std::move(tasks), 0, 0);
  return std::nullopt;
}

// The largest wave whose rows are copied while the wave before it is
// written (two such buffers are held at once).
constexpr uint64_t kCopyAheadBytes = 64ull << 20;

struct Group {
  uint64_t engine = 0;
  std::vector<size_t> tasks;  // wave positions
  uint64_t data_bytes = 0;
  uint64_t region() const { return (data_bytes + kGridPage - 1) / kGridPage * kGridPage + kGridPage; }
};

// Writes one wave through `buf`, the call's wave buffer, grown when the wave
// needs more; on success fills `places` (one per task, wave order). Every
// byte the wave writes is set here (data, row tails, pads, header slots), so
// the buffer is taken over from the wave before without zeroing it: its pages
// are faulted in once per call rather than once per wave.
// A grid store has an arith image only when an open adopted one found beside
// its log. Its tail is then brought forward once the waves have taken the log
// far past it, waiting for the image-build mutex (and refreshing whatever the
// tail) once it lies past the waiting mark.
void grid_image_refresh_check(ShardEngine& engine) {
  store::ShardStore& store = *engine.store;
  if (!store.live.image_backed.load(std::memory_order_acquire)) return;
  const uint64_t end = engine.durable_end.load(std::memory_order_acquire);
  const uint64_t tail = end - std::min(end, store.image_end.load(std::memory_order_acquire));
  const std::optional<bool> wait = store::refresh_trigger(tail);
  if (!wait) return;
  const bool force = *wait;
  store::ImageAdoptEnv env = store::engine_adopt_env(engine);
  (void)store::refresh_arith_image(env, /*wait=*/force, force, nullptr, force ? 0 : store::kRefreshDue);
  store.image_end.store(store.image.image_watermark.load(std::memory_order_acquire), std::memory_order_release);
}

// The groups of a wave: one per engine, in the order the wave first names
// them.
std::vector<Group> wave_groups(std::span<const Task> wave) {
  std::vector<Group> groups;
  for (size_t i = 0; i < wave.size(); ++i) {
    auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.engine == wave[i].engine; });
    if (it == groups.end()) {
      groups.push_back({wave[i].engine, {}, 0});
      it = groups.end() - 1;
    }
    it->tasks.push_back(i);
    it->data_bytes += 64 * wave[i].lines();
  }
  return groups;
}

// The copies of a wave's rows into its buffer at `base`, and the pads after
// each group's rows: where they go does not depend on where the wave lands
// in the logs, only on its groups.
std::vector<Copy> wave_copies(std::span<const Task> wave, const std::vector<Group>& groups, uint8_t* base) {
  std::vector<Copy> copies;
  uint64_t region_at = 0;
  for (const Group& g : groups) {
    uint64_t at = kGridPage;
    for (size_t j = 0; j < g.tasks.size(); ++j) {
      copies.push_back({&wave[g.tasks[j]], base + region_at + at});
      at += 64 * wave[g.tasks[j]].lines();
    }
    region_at += g.region();
  }
  return copies;
}

void wave_data_pads(const std::vector<Group>& groups, uint8_t* base) {
  uint64_t region_at = 0;
  for (const Group& g : groups) {
    fill_pads(base + region_at + kGridPage + g.data_bytes, base + region_at + g.region());
    region_at += g.region();
  }
}

uint64_t wave_bytes(const std::vector<Group>& groups) {
  uint64_t total = 0;
  for (const Group& g : groups) total += g.region();
  return total;
}

std::optional<WaveFailure> write_wave(std::span<ShardEngine* const> engines, std::span<const Task> wave,
                                      io::PageBuf& buf, std::vector<RunPlace>& places, bool copied) {
  for (const Task& t : wave) {
    if (auto f = task_check(t, *engines[t.engine])) return WaveFailure{*f};
  }
  const std::vector<Group> groups = wave_groups(wave);
  std::vector<write::AnchoredItem> items;
  uint64_t total = 0;
  for (const Group& g : groups) {
    items.push_back({engines[g.engine], g.region()});
    total += g.region();
  }
  base::Result<write::Crossing> crossing = write::anchored_write(items);
  if (!crossing.ok()) return WaveFailure{crossing.error()};
  auto abort = [&](WaveFailure f) {
    (void)write::crossing_abort(std::move(crossing.value()), io_conveyor::IoError::msg(f.text));
    return f;
  };
  if (buf.len() < total) {
    if (copied) return abort(WaveFailure{"grid_put: the wave's rows were copied into a buffer too small for it"});
    buf = io::PageBuf{};
    buf = io::page_buf_alloc_transparent(total);
  }
  uint8_t* base = buf.addr();
  places.assign(wave.size(), {});
  std::vector<write::TargetPair> data_targets, header_targets;
  std::vector<write::PageRun> data_runs, header_runs;
  uint64_t region_at = 0;
  std::vector<uint64_t> data_locators(wave.size());
  for (size_t gi = 0; gi < groups.size(); ++gi) {
    const Group& g = groups[gi];
    const uint64_t start = crossing.value().item_offsets[gi];
    uint64_t at = kGridPage;
    for (size_t j = 0; j < g.tasks.size(); ++j) {
      data_locators[g.tasks[j]] = start + at;
      at += 64 * wave[g.tasks[j]].lines();
    }
    data_targets.push_back({engines[g.engine], start + kGridPage});
    data_runs.push_back({region_at / kGridPage + 1, g.region() / kGridPage - 1});
    header_targets.push_back({engines[g.engine], start});
    header_runs.push_back({region_at / kGridPage, 1});
    region_at += g.region();
  }
  if (!copied) {
    wave_data_pads(groups, base);
    if (auto f = copy_all(wave_copies(wave, groups, base))) return abort(std::move(*f));
  }
  // Every run holds a line, so every region has data pages.
  if (base::Status wrote = write::write_run_blocks(data_targets, data_runs, base); !wrote.ok()) {
    return abort(WaveFailure{wrote.error()});
  }
  std::vector<Header> headers(wave.size());
  region_at = 0;
  for (size_t gi = 0; gi < groups.size(); ++gi) {
    const Group& g = groups[gi];
    const uint64_t start = crossing.value().item_offsets[gi];
    uint8_t* page = base + region_at;
    const bool chunked = g.tasks.size() >= 2;
    fill_pads(page, page + kGridPage);
    if (chunked) {
      const Header chunk = grid_chunk_build(static_cast<uint32_t>(g.tasks.size()), start + g.region());
      std::memcpy(page, chunk.data(), 64);
    }
    for (size_t j = 0; j < g.tasks.size(); ++j) {
      const Task& t = wave[g.tasks[j]];
      ShardEngine& e = *engines[g.engine];
      const read::Presence p = read::id_presence(e, t.run_id);
      if (p.found && p.generation >= 0xFFFFFFFEu) {
        runtime::counter_bump(runtime::aia_extra[runtime::AiaExtra::kGenerationExhausted], 1);
        const uint64_t ids[1] = {t.run_id};
        return abort(WaveFailure{write::join_ids_text(
            "generation_exhausted", ids,
            "the record's next write generation would pass u32::MAX (the container's 4-byte generation field); a "
            "wrap would invert highest-generation-wins")});
      }
      HeaderFields f;
      f.subtype = static_cast<uint8_t>(t.v->subtype | 0x80);
      f.generation = p.found && p.generation != 0 ? p.generation + 2 : 1;
      f.dtype = t.v->dtype;
      f.run_id = t.run_id;
      f.cells = task_cells(t);
      f.locator = data_locators[g.tasks[j]];
      f.payload = t.payload;
      const uint64_t slot = chunked ? j + 1 : 0;
      headers[g.tasks[j]] = grid_header_build(f);
      std::memcpy(page + 64 * slot, headers[g.tasks[j]].data(), 64);
      places[g.tasks[j]] = {g.engine, t.run_id, start + 64 * slot};
    }
    region_at += g.region();
  }
  base::Status wrote = write::write_run_blocks(header_targets, header_runs, base);
  if (!wrote.ok()) return abort(WaveFailure{wrote.error()});
  base::Status committed = write::crossing_commit(std::move(crossing.value()));
  if (!committed.ok()) return WaveFailure{committed.error()};
  for (size_t i = 0; i < wave.size(); ++i) {
    ShardEngine& e = *engines[places[i].engine];
    const write::LiveFold fold = write::live_fold_plan(e, headers[i].data(), places[i].locator, 1);
    write::live_fold_publish(e, fold, headers[i].data());
  }
  for (const Group& g : groups) grid_image_refresh_check(*engines[g.engine]);
  return std::nullopt;
}

}  // namespace

GridSplit grid_split(uint64_t rows, uint64_t row_bytes, uint64_t n) {
  GridSplit s;
  const uint64_t total = rows * row_bytes;  // rows and row_bytes are u32
  const uint64_t per = total / n + (total % n != 0);
  s.stripe = std::max<uint64_t>((per + kGridPage - 1) / kGridPage * kGridPage, 1 << 20);
  s.rows_per_run = std::max<uint64_t>(s.stripe / row_bytes, 1);
  s.runs = rows < s.rows_per_run ? 1 : rows / s.rows_per_run + (rows % s.rows_per_run != 0);
  return s;
}

std::vector<GridWriteResult> grid_run_write(std::span<ShardEngine* const> engines,
                                            std::span<const GridWriteValue> values) {
  const uint64_t n = engines.size();
  std::vector<GridWriteResult> results(values.size());
  std::vector<Task> tasks;
  for (size_t vi = 0; vi < values.size(); ++vi) {
    const GridWriteValue& v = values[vi];
    GridWriteResult& r = results[vi];
    if (v.rows == 0 || v.row_bytes == 0 || v.row_bytes % 8 != 0) {
      r.text = "grid_put_refused: rows " + std::to_string(v.rows) + " x row_bytes " + std::to_string(v.row_bytes);
      continue;
    }
    if ((v.subtype & 0x7F) == 11) {
      r.text = "grid_extent_is_positional: write an EXTENT run with append_grid_runs (ID bit clear)";
      continue;
    }
    const GridSplit s = grid_split(v.rows, v.row_bytes, n);
    if ((v.subtype & 0x7F) == 8 && s.runs >= 2) {
      r.text = "grid_column_too_large: " + std::to_string(uint64_t{v.rows} * v.row_bytes) + " B > the " +
               std::to_string(s.stripe) + " B stripe (a COLUMN run never splits)";
      continue;
    }
    r.run_count = s.runs;
    auto rows_in = [&](uint64_t k) { return std::min<uint64_t>(s.rows_per_run, v.rows - k * s.rows_per_run); };
    if (v.presence) {
      bool all = true;
      std::optional<std::string> failed;
      std::vector<RunPlace> found;
      for (uint64_t k = 0; k < s.runs && all; ++k) {
        const uint64_t e = grid_run_engine(v.id, k, n), id = grid_run_id(v.id, k);
        IoResult<RunLookup> h = grid_header_of(*engines[e], id);
        if (!h.ok()) {
          failed = h.error().text();
          r.os_error = h.error().kind == IoError::Kind::kOs ? h.error().os_error : -1;
          break;
        }
        const RunLookup& l = h.value();
        all = l.state == RunLookup::kFound && (l.header[1] & 0x7F) == v.subtype && l.header[6] == v.dtype &&
              load_u64(l.header.data() + 16) == expected_cells(rows_in(k), v.row_bytes);
        if (all) found.push_back({e, id, l.locator});
      }
      if (failed) {
        r.text = *failed;
        continue;
      }
      if (all) {
        r.kind = GridWriteResult::kPresent;
        r.runs = std::move(found);
        continue;
      }
    }
    r.kind = GridWriteResult::kWritten;
    for (uint64_t k = 0; k < s.runs; ++k) {
      Task t;
      t.value = vi;
      t.engine = grid_run_engine(v.id, k, n);
      t.k = static_cast<uint32_t>(k);
      t.payload = v.payload;
      t.run_id = grid_run_id(v.id, k);
      t.byte_offset = k * s.rows_per_run * v.row_bytes;
      t.rows = static_cast<uint32_t>(rows_in(k));
      t.v = &v;
      if ((v.subtype & 0x7F) == 9) {
        t.payload[0] = static_cast<uint32_t>(k * s.rows_per_run);
        t.payload[1] = t.rows;
        t.payload[3] = static_cast<uint32_t>(lines_per_row(v.row_bytes));
        t.payload[5] = v.rows;
        t.payload[6] = static_cast<uint32_t>(s.runs);
      }
      tasks.push_back(t);
    }
  }
  std::vector<bool> failed(values.size(), false);
  // A wave: at most n tasks, and no engine past a header page's runs.
  std::vector<std::pair<size_t, size_t>> waves;
  for (size_t from = 0; from < tasks.size();) {
    std::vector<uint32_t> per_engine(n, 0);
    size_t to = from;
    while (to < tasks.size() && to - from < n && per_engine[tasks[to].engine] < kMaxRunsPerHeaderPage) {
      ++per_engine[tasks[to].engine];
      ++to;
    }
    waves.push_back({from, to});
    from = to;
  }
  // Two buffers: while one wave is written, the next wave's rows are copied
  // into the other, when every source of that wave is a binary (a copy with
  // no effect but on the buffer) that its checks admit, and the wave is
  // small enough to hold twice.
  io::PageBuf bufs[2];
  std::vector<bool> copied(waves.size(), false);
  const auto copy_ahead = [&](size_t w, runtime::Tasks& into) {
    const std::span<const Task> wave(tasks.data() + waves[w].first, waves[w].second - waves[w].first);
    for (const Task& t : wave) {
      if (t.v->reader || task_check(t, *engines[t.engine])) return;
    }
    const std::vector<Group> groups = wave_groups(wave);
    const uint64_t total = wave_bytes(groups);
    if (total > kCopyAheadBytes) return;
    io::PageBuf& buf = bufs[w % 2];
    if (buf.len() < total) {
      buf = io::PageBuf{};
      buf = io::page_buf_alloc_transparent(total);
    }
    wave_data_pads(groups, buf.addr());
    for (const Copy& c : wave_copies(wave, groups, buf.addr())) {
      into.emplace_back([c] { (void)copy_task(*c.task, c.dst); });
    }
    copied[w] = true;
  };
  const auto run = [](runtime::Tasks batch) {
    if (batch.size() < 2) {
      for (runtime::Task& t : batch) t();
      return;
    }
    runtime::worker_pool_start();
    runtime::run_scoped(std::move(batch));
  };
  if (waves.size() >= 2) {
    // The first wave's rows over the pool too, as the wave itself copies
    // them: its write then runs beside the second wave's copies.
    runtime::Tasks first;
    copy_ahead(0, first);
    run(std::move(first));
  }
  for (size_t w = 0; w < waves.size(); ++w) {
    const std::span<const Task> wave(tasks.data() + waves[w].first, waves[w].second - waves[w].first);
    std::vector<RunPlace> places;
    std::optional<WaveFailure> f;
    runtime::Tasks batch;
    batch.emplace_back([&] { f = write_wave(engines, wave, bufs[w % 2], places, copied[w]); });
    if (w + 1 < waves.size()) copy_ahead(w + 1, batch);
    run(std::move(batch));
    for (size_t i = 0; i < wave.size(); ++i) {
      GridWriteResult& r = results[wave[i].value];
      if (failed[wave[i].value]) continue;
      if (f) {
        failed[wave[i].value] = true;
        r.kind = GridWriteResult::kFailed;
        r.runs.clear();
        r.text = "grid_put_failed: value " + std::to_string(values[wave[i].value].id) + " run " +
                 std::to_string(wave[i].k) + ": " + f->text;
        r.os_error = f->os_error;
      } else {
        r.runs.push_back(places[i]);
      }
    }
  }
  return results;
}

}  // namespace orvane_engine::grid
