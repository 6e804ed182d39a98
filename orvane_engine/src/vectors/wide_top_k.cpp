/*
 * Answers exact L2 top-k over wide vectors stored as runs in grid stores, along two paths that
 * share the argument checks and the distance routine. The first sweeps each engine's log in a pool
 * task of its own, merges the lists, and then reads the winners again by id, because a log sweep
 * can also meet superseded copies. The second reads named ids in as many rounds as the read budget
 * asks for, and reports apart the ids it cannot score. Both return a refusal text instead of a
 * partial answer when a read or a check fails.
 */
#include "orvane_engine/src/vectors/wide_top_k.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include "base/src/panic.hpp"
#include "orvane_engine/src/grid/grid_read.hpp"
#include "orvane_engine/src/grid/route.hpp"
#include "orvane_engine/src/grid/run_memory.hpp"
#include "orvane_engine/src/belt/belt.hpp"
#include "orvane_engine/src/belt/lent_buffer.hpp"
#include "orvane_engine/src/vectors/wide_vector.hpp"
#include "orvane_engine/src/io/log_pages.hpp"
#include "orvane_engine/src/runtime/settings.hpp"
#include "orvane_engine/src/runtime/worker_pool.hpp"
#include "orvane_engine/src/store/container.hpp"
#include "orvane_engine/src/store/engine.hpp"

namespace orvane_engine::vectors {

namespace {

using Tag = orvane_engine::RunHeaderClass::Tag;
constexpr uint64_t kChunk = uint64_t{1} << 20;

// The argument checks both searches share, in their order; the copied
// queries or the refusal.
base::Outcome<std::vector<float>, std::string> check_args(std::span<store::ShardEngine* const> engines,
                                                          std::span<const uint8_t> queries, uint64_t q, uint64_t d) {
  // The byte count is computed with overflow checks, so a huge q times d cannot wrap to a size
  // that happens to match. Two queries of width 3 need 2 x 3 x 4 = 24 bytes.
  uint64_t want = 0;
  if (__builtin_mul_overflow(q, d, &want) || __builtin_mul_overflow(want, uint64_t{4}, &want) ||
      want != queries.size()) {
    return "wide_vector_bad_queries: " + std::to_string(queries.size()) + " bytes for q = " + std::to_string(q) +
           " x d = " + std::to_string(d) + " f32";
  }
  std::vector<float> floats(queries.size() / 4);
  if (!floats.empty()) std::memcpy(floats.data(), queries.data(), queries.size());
  if (d < 1 || d > kWideMaxDims) {
    return "wide_vector_bad_dims: d = " + std::to_string(d) + "; the grid board takes 1..=" +
           std::to_string(kWideMaxDims);
  }
  // Zero queries with an empty buffer pass the size check above, since 0 x d x 4 is 0, and need
  // this refusal of their own.
  if (q == 0) {
    return "wide_vector_bad_queries: " + std::to_string(floats.size()) + " f32 for q = " + std::to_string(q) +
           " x d = " + std::to_string(d);
  }
  for (store::ShardEngine* e : engines) {
    if (!e->holds_grid_runs) {
      return "grid_store_required: " + e->path + " is not a grid store (wide vectors live in the sibling grid store)";
    }
  }
  return floats;
}

// One engine's sweep: every grid run header in its log, chunk by chunk.
io_conveyor::IoStatus sweep_engine(WideSweep& s) {
  store::ShardEngine& e = s.engine;
  if (!e.holds_grid_runs) {
    return io_conveyor::IoError::msg("grid_store_required: " + e.path + " holds no grid runs (grid_visit_runs)",
                                     io_conveyor::IoError::Kind::kInvalidInput);
  }
  // The durable end is read once, so the sweep works on a fixed stretch of log even while the
  // store grows. Only whole pages count, and the first page is skipped.
  const uint64_t t = e.durable_end.load(std::memory_order_acquire);
  const uint64_t end = t / grid::kGridPage * grid::kGridPage;
  if (end <= grid::kGridPage) return {};
  const io::ShardPages pages = e.pages();
  belt::Belt& belt = pages.belt();
  std::optional<grid::RunMemory> chunk;
  uint64_t p = grid::kGridPage;
  for (;;) {
    wide_sweep_flush(s);  // the waiting vectors point into the chunk about to be dropped
    chunk.reset();
    // The cursor p may stand inside a page after a run was skipped, so the chunk starts at the
    // page that holds p. Its length is whole pages, at most 1 MiB.
    const uint64_t start = p / grid::kGridPage * grid::kGridPage;
    const uint64_t len = std::min((t - start) / grid::kGridPage * grid::kGridPage, kChunk);
    // A chunk the belt holds as one slab is swept in place; otherwise it is
    // read into a lent buffer that the belt then keeps as a slab, so the
    // next sweep over the same log finds it so.
    if (belt::RunMemory* slab = grid::grid_slab_holding(belt, e.belt_file_key, start, start + len)) {
      chunk.emplace(slab);
    } else {
      belt::RunMemory* record =
          belt::run_memory_new(belt::lent_buffer_alloc(len), len / grid::kGridPage, e.belt_file_key, start);
      chunk.emplace(record);
      const io::RunSub sub{pages, start};
      const io::RunSpan where{0, len / grid::kGridPage};
      if (io::IoStatus r = io::read_run_blocks({&sub, 1}, {&where, 1}, record->page_data(0), false, record); !r.ok()) {
        return r;
      }
    }
    s.bytes_read += len;
    const uint64_t chunk_end = start + len;
    // A slab found on the belt may begin before this chunk; the difference to its first page moves
    // base to the byte at log offset start.
    const uint8_t* base = chunk->data() + (start - chunk->first_page());
    auto inside = [&](uint64_t a, uint64_t b) { return a >= start && b <= chunk_end; };
    // The run's lines can lie in another chunk than its header. The check gets a pointer when they
    // are wholly inside this one, and null otherwise.
    auto judge = [&](uint64_t at, const grid::Header& h) {
      const uint64_t lines = grid::header_lines(h);
      const uint64_t loc = grid::load_u64(h.data() + 24);
      const uint8_t* data = inside(loc, loc + 64 * lines) ? base + (loc - start) : nullptr;
      return wide_vector_run_check(s, at, h, data, 64 * lines);
    };
    bool stop = false;
    while (p + 64 <= chunk_end && p + 64 <= end) {
      const uint8_t* c = base + (p - start);
      // An all-zero container marks the end of the written data, so it ends the whole sweep and
      // not just this chunk.
      if (std::all_of(c, c + 64, [](uint8_t b) { return b == 0; })) {
        stop = true;
        break;
      }
      const orvane_engine::RunHeaderClass cls = orvane_engine::run_header_classify(c, p, end);
      if (cls.tag == Tag::kNotAHeader) {
        p += 64;
        continue;
      }
      if (cls.tag == Tag::kTxRun) {
        grid::Header h;
        std::memcpy(h.data(), c, 64);
        if (io_conveyor::IoStatus r = judge(p, h); !r.ok()) return r;
        // The step covers the whole run, so its lines are not classified as headers. It may pass
        // the end of the chunk; the next chunk then starts at the page p has reached.
        p += cls.run_bytes;
        if (p + 64 > chunk_end) break;
        continue;
      }
      if (cls.tag == Tag::kGrid) {
        // The headers of a grid page are classified from the page as a whole. When the chunk cuts
        // it off, p stays where it is and the next chunk begins at this page.
        if (!inside(p, p + grid::kGridPage)) break;
        const orvane_engine::PageClass page = orvane_engine::page_run_headers_classify(c, p, cls.runs, end);
        if (page.tag == orvane_engine::PageClass::Tag::kForeign) {
          return io_conveyor::IoError::msg(page.text, io_conveyor::IoError::Kind::kInvalidData);
        }
        if (page.tag != orvane_engine::PageClass::Tag::kHeaders) {
          stop = true;
          break;
        }
        for (const orvane_engine::RunHeaderAt& at : page.headers) {
          grid::Header h;
          std::memcpy(h.data(), at.bytes.data(), 64);
          if (io_conveyor::IoStatus r = judge(at.log_offset, h); !r.ok()) return r;
        }
        p = cls.header_page;
        if (p + 64 > chunk_end) break;
        continue;
      }
      if (cls.tag == Tag::kForeign) {
        return io_conveyor::IoError::msg(orvane_engine::foreign_grid_header_text(c, p),
                                         io_conveyor::IoError::Kind::kInvalidData);
      }
      stop = true;  // malformed: the written data ends here
      break;
    }
    // The flush must come before the return, because the waiting vectors point into the chunk,
    // which is dropped on leaving.
    if (stop || p + 64 > end) {
      wide_sweep_flush(s);
      return {};
    }
  }
}

// What one engine's sweep leaves behind. Each task writes just its own slot, so no lock is needed.
// With a refusal set, the lists stay empty and must not be merged.
struct SweepSlot {
  bool ran = false;
  std::optional<std::string> refusal;
  std::vector<std::vector<Candidate>> lists;
  uint64_t compared = 0, other_dims = 0, other_form = 0, bytes_read = 0;
};

// Re-reads every answered id from its live run and refuses the answer when
// a sweep distance differs from the live data.
base::Outcome<WideTopK, std::string> verify(std::span<store::ShardEngine* const> engines, const WideQueries& w,
                                            const std::vector<SweepSlot>& slots, WideTopK out) {
  // Maps each answered id to the queries it answers and the bits of each distance. The bits are
  // kept because the live distance must match exactly, not within a tolerance.
  std::map<uint64_t, std::vector<std::pair<uint64_t, uint32_t>>> answered;
  for (uint64_t j = 0; j < out.lists.size(); ++j) {
    for (const Candidate& c : out.lists[j]) {
      uint32_t bits;
      std::memcpy(&bits, &c.distance, 4);
      answered[c.id].emplace_back(j, bits);
    }
  }
  std::vector<float> scratch(w.q);
  std::vector<uint8_t> check;
  const uint64_t d = w.d;
  for (size_t ei = 0; ei < engines.size() && !answered.empty(); ++ei) {
    store::ShardEngine& e = *engines[ei];
    std::vector<uint64_t> ids;
    // Ids come from this engine's own lists, cut down to those that reached the merged answer, so
    // each is looked up on an engine that offered it. One id can serve several queries, hence the
    // sort and unique below.
    for (const auto& list : slots[ei].lists) {
      for (const Candidate& c : list) {
        if (answered.count(c.id) != 0) ids.push_back(c.id);
      }
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    out.verified += ids.size();
    for (const uint64_t v : ids) {
      io_conveyor::IoResult<grid::RunLookup> found = grid::grid_header_of(e, grid::grid_run_id(v, 0));
      if (!found.ok()) return found.error().text();
      if (found.value().state != grid::RunLookup::kFound) {
        return "wide_vector_duplicate_id: vector " + std::to_string(v) + " is in the answer but its id names no live run on " +
               e.path;
      }
      const grid::Header& h = found.value().header;
      const uint64_t a = found.value().locator;
      const uint64_t lines = grid::header_lines(h);
      // The length test keeps the scoring inside the run: d = 1024 needs 4096 bytes, which is 64
      // lines.
      if ((h[1] & 0x7F) != 10 || h[6] != 4 || lines * 64 < 4 * d) {
        return "wide_vector_duplicate_id: vector " + std::to_string(v) + "'s live run at offset " + std::to_string(a) +
               " is not a " + std::to_string(d) + "-d vector run";
      }
      // Rounded up to whole grid pages. The buffer grows when needed and is reused, so bytes past
      // the current run's lines may be left from an earlier one.
      const uint64_t need = (lines * 64 + grid::kGridPage - 1) / grid::kGridPage * grid::kGridPage;
      if (check.size() < need) check.assign(need, 0);
      if (io_conveyor::IoStatus r = wide_run_read(e, a, lines, check.data(), lines * 64); !r.ok())
        return r.error().text();
      out.bytes_read += lines * 64;
      if (reinterpret_cast<uintptr_t>(check.data()) % 4 != 0) {
        return "wide_vector_unaligned: the live run of vector " + std::to_string(v) +
               " handed lines that are not f32-aligned";
      }
      wide_distances(w, reinterpret_cast<const float*>(check.data()), scratch.data());
      // One pass scores the vector against all queries, but just those it answered have a sweep
      // distance to compare.
      for (const auto& [j, bits] : answered[v]) {
        uint32_t live;
        std::memcpy(&live, &scratch[j], 4);
        if (live != bits) {
          float was;
          std::memcpy(&was, &bits, 4);
          return "wide_vector_duplicate_id: vector " + std::to_string(v) + " answered query " + std::to_string(j) +
                 " at " + f32_text(was) + " but its live run (offset " + std::to_string(a) + ") is at " +
                 f32_text(scratch[j]) + ": a superseded copy reached the answer";
        }
      }
      // An id that was checked is dropped, so later engines do not read it again and the outer
      // loop can end early.
      answered.erase(v);
    }
  }
  return out;
}

}  // namespace

base::Outcome<WideTopK, std::string> owned_grid_top_k_l2(std::span<store::ShardEngine* const> engines,
                                                         std::span<const uint8_t> queries, uint64_t q, uint64_t d,
                                                         uint64_t k) {
  // The arguments are judged before the shortcut for no engines or k = 0, so a malformed call is
  // refused even when its answer would be empty.
  auto floats = check_args(engines, queries, q, d);
  if (!floats.ok()) return floats.error();
  WideTopK out;
  out.lists.resize(q);
  if (engines.empty() || k == 0) return out;
  (void)runtime::no_avx();
  const WideQueries w(floats.value(), q, d);
  // Sized before the tasks are made, since they hold references into it and a later growth would
  // move the slots.
  std::vector<SweepSlot> slots(engines.size());
  runtime::Tasks tasks;
  for (size_t i = 0; i < engines.size(); ++i) {
    tasks.emplace_back([&, i] {
      WideSweep s(w, k, *engines[i]);
      io_conveyor::IoStatus r = sweep_engine(s);
      SweepSlot& slot = slots[i];
      if (!r.ok()) {
        slot.refusal = r.error().text();
      } else {
        for (auto& h : s.heaps) slot.lists.push_back(h.take_sorted());
        slot.compared = s.compared;
        slot.other_dims = s.other_dims;
        slot.other_form = s.other_form;
        slot.bytes_read = s.bytes_read;
      }
      slot.ran = true;
    });
  }
  // The tasks capture locals of this function by reference, so they must have finished before the
  // slots are read below.
  runtime::run_scoped(std::move(tasks));
  for (const SweepSlot& s : slots) {
    if (!s.ran) base::panic("grid top-k: a sweep task did not run");
    // Slots are visited in engine order, so with several refusals the first engine's is returned,
    // whichever task failed first.
    if (s.refusal) return *s.refusal;
    out.compared += s.compared;
    out.other_dims += s.other_dims;
    out.other_form += s.other_form;
    out.bytes_read += s.bytes_read;
  }
  // Each engine's best k are enough to find the overall best k. For k = 2, distances 1 and 4 from
  // one engine and 2 and 3 from another give 1 and 2.
  for (uint64_t j = 0; j < q; ++j) {
    std::vector<std::vector<Candidate>> per;
    for (const SweepSlot& s : slots) per.push_back(s.lists[j]);
    out.lists[j] = vectors::top_k_select(per, k);
  }
  return verify(engines, w, slots, std::move(out));
}

base::Outcome<WideTopKIds, std::string> owned_grid_top_k_l2_ids(std::span<store::ShardEngine* const> engines,
                                                                std::span<const uint8_t> queries, uint64_t q,
                                                                uint64_t d, std::span<const uint8_t> id_bytes,
                                                                uint64_t k, uint64_t read_seam) {
  auto floats = check_args(engines, queries, q, d);
  if (!floats.ok()) return floats.error();
  // Bytes after the last whole id are ignored: 20 bytes give 2 ids. The copy into a vector also
  // frees the caller from aligning them.
  const size_t n = id_bytes.size() / 8;
  std::vector<uint64_t> ids(n);
  if (n != 0) std::memcpy(ids.data(), id_bytes.data(), 8 * n);
  (void)runtime::no_avx();
  // With k = 0 the ids are still read and sorted into the gone, not-vector and other-dims lists;
  // the heaps then work with a limit of 1 and their content is left out at the end.
  const uint64_t kk = std::max<uint64_t>(k, 1);
  // The sum is tested for wrapping to 0 at the largest k, and the cap keeps a huge k from asking
  // for huge lists up front: k = 10 gives 11, a million gives 4096.
  const uint64_t room = kk + 1 == 0 ? 0 : std::min<uint64_t>(kk + 1, 4096);
  std::vector<CandidateList> heaps;
  for (uint64_t j = 0; j < q; ++j) heaps.emplace_back(room);
  std::vector<float> dist(q), scratch(d);
  const WideQueries w(floats.value(), q, d);
  WideTopKIds out;
  size_t u = 0;
  // Each round asks for every id still open and goes on from where the last one was cut. With 5
  // ids and the budget spent at index 3, the next round asks for ids 3 and 4.
  while (u < n) {
    std::vector<grid::GridRequest> requests;
    for (size_t i = u; i < n; ++i) requests.push_back({ids[i], 0});
    io_conveyor::IoResult<grid::GridReadResult> read = grid::grid_read(engines, requests, {}, read_seam);
    if (!read.ok()) return read.error().text();
    const grid::GridReadResult& r = read.value();
    size_t z = 0;
    bool cut = false;
    for (; z < r.outcomes.size(); ++z) {
      const uint64_t id = ids[u + z];
      const grid::GridRunOutcome& o = r.outcomes[z];
      if (o.state == grid::kRunAbsent || o.state == grid::kRunDeleted) {
        out.gone.push_back(id);
        continue;
      }
      if (o.state == grid::kRunNotAGridRun) {
        out.not_vector.push_back(id);
        continue;
      }
      // The cut needs at least one outcome handled in this round. An over-budget run in first
      // place falls through to the refusal below, because cutting there would leave u unchanged
      // and repeat the same read forever.
      if (o.state == grid::kRunOverBudget && z > 0) {
        cut = true;
        break;
      }
      if (o.state != grid::kRunLent) {
        return "wide_vector_could_not_read: candidate " + std::to_string(id) + " answered state " +
               std::to_string(o.state) + " (" + std::to_string(static_cast<uint64_t>(o.detail)) + ")";
      }
      const grid::Header& h = o.header;
      if ((h[1] & 0x7F) != 10) {
        out.not_vector.push_back(id);
        continue;
      }
      // A vector of another width is reported by id and not scored, and the call goes on.
      if (grid::load_u32(h.data() + 32) != d) {
        out.other_dims.push_back(id);
        continue;
      }
      const grid::LentSpan span = grid::grid_lent_run(r, z);
      if (span.length < 4 * d) {
        // A cell count below ceil(d / 2): scoring would read past the run.
        return "wide_vector_header_inconsistent: the run at offset " + std::to_string(o.header_locator) +
               " says dims " + std::to_string(d) + " but dtype " + std::to_string(h[6]) + " / n " +
               std::to_string(grid::load_u64(h.data() + 16)) + " (want F32X2 / " + std::to_string(d - d / 2) + ")";
      }
      const float* x = reinterpret_cast<const float*>(span.address);
      // The distance routine takes a float pointer, so lent bytes that are not 4-byte aligned are
      // first copied into scratch, which has room for exactly d floats.
      if (reinterpret_cast<uintptr_t>(span.address) % 4 != 0) {
        std::memcpy(scratch.data(), span.address, 4 * d);
        x = scratch.data();
      }
      wide_distances(w, x, dist.data());
      for (uint64_t j = 0; j < q; ++j) vectors::candidate_insert(heaps[j], id, kk, true, dist[j]);
    }
    u += cut ? z : r.outcomes.size();
  }
  out.lists.resize(q);
  if (k != 0) {
    for (uint64_t j = 0; j < q; ++j) out.lists[j] = heaps[j].take_sorted();
  }
  return out;
}

}  // namespace orvane_engine::vectors
