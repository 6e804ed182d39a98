/*
 * Runs one level of a walk: ranks waiting in per-image frontier runs are drained in chunks and
 * expanded, and destinations become marked ranks in the next level's runs or cut ids.
 * partition_walk_step merges incoming ids, settles memory charges, takes the level out of the
 * walk, then sweeps each image with frontier_wide_sweep, serially or on arms. Sweeps keep their
 * tallies in separate ImageResults but share the marks and the next runs. The step then splits the
 * cut ids into absent local ids and outgoing ones. Retryable refusals have to come before the
 * level leaves w.levels; failures after that are latched in w.failed.
 */
#include "orvane_engine/src/walks/level_step.hpp"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "orvane_engine/src/fatnode/fat_read.hpp"
#include "orvane_engine/src/graph/level_expand.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/walks/walk_budget.hpp"
#include "orvane_engine/src/walks/walk_prefetch.hpp"

namespace orvane_engine::walks {
namespace {

using Clock = std::chrono::steady_clock;

uint64_t ns_since(Clock::time_point t) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t).count());
}

void op_add(runtime::OpExtra e, uint64_t v) { runtime::counter_add(runtime::op_extra[e], v); }

// The next level's frontier run of one image, as the expansion sees it.
class RunSink final : public graph::FrontierSink {
 public:
  explicit RunSink(FrontierRun* run) : run_(run) {}
  io_conveyor::IoStatus handover(std::vector<uint32_t>&& ranks) override {
    // A page is created around its first rank, so the inner loop starts at at + 1. An empty vector
    // hands over no page at all, and a refused page stops the loop with the ranks after it not
    // handed over.
    for (size_t at = 0; at < ranks.size(); at += kPageRanks) {
      const size_t end = std::min(ranks.size(), at + kPageRanks);
      PagePtr p = new_frontier_page(ranks[at]);
      for (size_t i = at + 1; i < end; ++i) page_push(*p, ranks[i]);
      IoStatus s = run_->page_handover(std::move(p));
      if (!s.ok()) return s;
    }
    return {};
  }

 private:
  FrontierRun* run_;
};

// Every destination the expansion finds: turned into an id, routed to the
// image of this node that owns it, marked and pushed, or handed back as a
// cut id (owned elsewhere, or local without a node container).
class ExpansionRoute final : public graph::WalkRoute {
 public:
  ExpansionRoute(WalkState& w, uint64_t width) : WalkRoute(width), w_(w) {}

  io_conveyor::IoStatus place(uint32_t a, ShardEngine& source, const fatnode::FatFacts& f, uint64_t& queued,
                              graph::FrontierBuckets& buckets, std::vector<uint64_t>& out,
                              fatnode::RankPages& rank_pages) override {
    if (a >= f.node_count) return {};
    uint64_t id = a;
    // With a rank table, a destination is a rank of the source image and has to be translated
    // before routing; without one the number is already the id.
    if (f.rank_table) {
      auto got = fatnode::image_id_at_rank(source, f, a, &rank_pages);
      if (!got.ok() || !got.value()) return {};
      id = *got.value();
    }
    const uint64_t p = w_.part.apply(id);
    if (p >= w_.table.size() || w_.table[p] < 0) {
      // A dense walk marks foreign ids here, so a second edge to the same id stops at this line.
      // Ids above max_id lie outside the set and leave unmarked; the step's sent set catches their
      // repeats later.
      if (w_.dense && id <= w_.max_id && !walk_id_set_insert(w_, id)) return {};
      out.push_back(id);
      return {};
    }
    const uint64_t i = static_cast<uint64_t>(w_.table[p]);
    if (i >= w_.images.size()) return {};
    const WalkImage& im = w_.images[i];
    if (w_.dense) {
      // A local id above the walk's maximum has no node container anywhere:
      // it goes back with the cut ids, where the step counts it absent.
      if (id > w_.max_id) {
        out.push_back(id);
        return {};
      }
      if (!walk_id_set_insert(w_, id)) return {};
      // In an identity image the rank is the id itself, so no lookup is needed. An id past the
      // image's ranks, or too large for the 32-bit bucket entry, goes out as a cut id, and the
      // step then finds it is owned locally and counts it absent.
      if (im.identity) {
        if (id < (1ull << 32) && id < im.ranks) {
          ++queued;
          buckets.push(i, static_cast<uint32_t>(id));
        } else {
          out.push_back(id);
        }
        return {};
      }
    }
    auto rank = fatnode::image_rank_of_id(*im.store, im.facts, id, im.ranks);
    if (!rank.ok()) return {};
    if (!rank.value()) {
      out.push_back(id);
      return {};
    }
    const uint64_t r = *rank.value();
    if (r >= (1ull << 32)) return {};
    // queued rises only when the insert reports a new mark, so a rank reached over several edges
    // enters the next frontier once.
    if (walk_rank_set_insert(w_, i, r)) {
      ++queued;
      buckets.push(i, static_cast<uint32_t>(r));
    }
    return {};
  }

 private:
  WalkState& w_;
};

// What one image's sweep produced. When error is set the id lists hold nothing usable, and the
// step fails the level without reading the counts.
struct ImageResult {
  std::optional<std::string> error;
  std::vector<uint64_t> cut_ids, collected;
  uint64_t edges = 0, marked = 0;
};

// Shared by all arms of a level. The arms mark through w and queue through next at the same time,
// so anything added here must tolerate concurrent use; per-image output belongs in ImageResult.
struct SweepContext {
  WalkState& w;
  ExpansionRoute& route;
  std::span<graph::FrontierRunState> next;
  uint64_t chunk;  // C' = max(C, 1023)
  bool collect;
  bool expand;     // false: the last level, collected only
  uint64_t depth;
};

// The ids of ranks of one image, in rank order of the chunk.
IoStatus ranks_to_ids(const WalkImage& im, std::span<const std::span<const uint32_t>> chunk,
                      std::vector<uint64_t>& out) {
  // One page cache serves the whole chunk, so lookups of ranks that lie close together can share
  // it.
  fatnode::RankPages cache;
  for (auto s : chunk) {
    for (uint32_t r : s) {
      if (im.identity) {
        out.push_back(r);
        continue;
      }
      auto id = fatnode::image_id_at_rank(*im.store, im.facts, r, &cache);
      if (!id.ok()) return id.error();
      if (id.value()) out.push_back(*id.value());
    }
  }
  return {};
}

IoStatus chunk_expand(const SweepContext& c, uint64_t image, std::span<const std::span<const uint32_t>> chunk,
                      ImageResult& res) {
  const WalkImage& im = c.w.images[image];
  // Ids are collected before the expansion, so a failed lookup returns with none of this chunk's
  // edges followed. On the last level expand is false and the function ends after this part,
  // without touching c.next.
  if (c.collect) {
    IoStatus s = ranks_to_ids(im, chunk, res.collected);
    if (!s.ok()) return s;
  }
  if (!c.expand) return {};
  auto got = graph::fat_expand_level(*im.store, chunk, c.depth, c.route, c.next);
  if (!got.ok()) return got.error();
  res.edges += got.value().entries;
  res.marked += got.value().queued;
  res.cut_ids.insert(res.cut_ids.end(), got.value().out_ids.begin(), got.value().out_ids.end());
  return {};
}

// The ranks of one writer in up to three places: full pages, the page still being filled, and
// ranks read back by frontier_run_read_back. slices() hands out views into this storage, so a
// Drained must outlive the expansion of its slices, and free_pages() may run only afterwards.
struct Drained {
  std::vector<PagePtr> held;
  PagePtr current;
  std::vector<uint32_t> back;
  uint64_t total() const {
    uint64_t n = back.size() + (current ? current->count() : 0);
    for (const PagePtr& p : held) n += p->count();
    return n;
  }
  void slices(std::vector<std::span<const uint32_t>>& out) const {
    for (const PagePtr& p : held) out.push_back(p->ranks());
    if (current) out.push_back(current->ranks());
    if (!back.empty()) out.push_back(back);
  }
  void free_pages() {
    // The gauge drops by 4096 for each held page, so this has to run before held is cleared. The
    // current page and the read-back ranks are dropped without touching the gauge.
    for (size_t i = 0; i < held.size(); ++i) runtime::gauge_sub(runtime::walk_extra[runtime::WalkExtra::kHeldBytes], 4096);
    held.clear();
    current.reset();
    back.clear();
  }
};

// Drains one image's frontier run chunk by chunk: runs small enough are
// batched up to a chunk, larger ones cut into chunks of exactly C' ranks.
ImageResult frontier_wide_sweep(const SweepContext& c, uint64_t image, std::unique_ptr<FrontierRun> run) {
  ImageResult res;
  // An error already latched in the run means its ranks may be incomplete, so nothing of it is
  // expanded.
  if (auto latched = run->latched_error()) {
    res.error = *latched;
    return res;
  }
  std::vector<RunWriter> writers = run->take_writers();
  std::vector<Drained> batch;
  uint64_t pending = 0;
  // Expands all batched writers as one chunk. The pages are given back whether or not the
  // expansion worked, and the batch is emptied, so a following fail() finds nothing left to free.
  auto expand_batch = [&]() -> IoStatus {
    if (batch.empty()) return {};
    std::vector<std::span<const uint32_t>> chunk;
    for (const Drained& d : batch) d.slices(chunk);
    IoStatus s = chunk_expand(c, image, chunk, res);
    for (Drained& d : batch) d.free_pages();
    batch.clear();
    pending = 0;
    return s;
  };
  // Partial ids are thrown away along with the error: a half-swept image must not add to the cut
  // or to the collected answer.
  auto fail = [&](const IoError& e) {
    for (Drained& d : batch) d.free_pages();
    res.error = e.text();
    res.cut_ids.clear();
    res.collected.clear();
    return std::move(res);
  };
  for (RunWriter& wr : writers) {
    auto back = frontier_run_read_back(wr, run->cfg.dir);
    if (!back.ok()) return fail(back.error());
    Drained d;
    d.held = std::move(wr.held);
    // A moved-from vector has no guaranteed content, so it is cleared explicitly before the writer
    // is closed.
    wr.held.clear();
    d.current = std::move(wr.current);
    d.back = std::move(back.value());
    wr.close();
    const uint64_t total = d.total();
    if (total == 0) {
      d.free_pages();
      continue;
    }
    // Flushes before a writer that would overfill the batch. With a chunk of 1023 and writers of
    // 600, 500 and 400 ranks, 600 + 500 exceeds 1023, so 600 is expanded alone, and then 500 + 400
    // = 900 stay together. A writer larger than a chunk also flushes first, so the cutting below
    // starts with an empty batch.
    if (pending > 0 && pending + total > c.chunk) {
      if (IoStatus s = expand_batch(); !s.ok()) return fail(s.error());
    }
    if (total <= c.chunk) {
      pending += total;
      batch.push_back(std::move(d));
      continue;
    }
    std::vector<std::span<const uint32_t>> slices, chunk;
    d.slices(slices);
    uint64_t in_chunk = 0;
    for (std::span<const uint32_t> s : slices) {
      while (!s.empty()) {
        // Cuts across page borders: a slice gives only what the chunk still lacks, and its rest
        // opens the next chunk. With c.chunk at 1023, a writer of 2500 ranks gives chunks of 1023,
        // 1023 and 454, the last one expanded after the loop.
        const uint64_t take = std::min<uint64_t>(s.size(), c.chunk - in_chunk);
        chunk.push_back(s.first(take));
        s = s.subspan(take);
        in_chunk += take;
        if (in_chunk == c.chunk) {
          if (IoStatus e = chunk_expand(c, image, chunk, res); !e.ok()) {
            d.free_pages();
            return fail(e.error());
          }
          chunk.clear();
          in_chunk = 0;
        }
      }
    }
    if (!chunk.empty()) {
      if (IoStatus e = chunk_expand(c, image, chunk, res); !e.ok()) {
        d.free_pages();
        return fail(e.error());
      }
    }
    d.free_pages();
  }
  if (IoStatus s = expand_batch(); !s.ok()) return fail(s.error());
  run->release();
  return res;
}

// One arm per item but the first, which runs on the calling thread; results
// in item order.
std::vector<ImageResult> image_arms_run(const SweepContext& c, std::vector<std::pair<uint64_t, std::unique_ptr<FrontierRun>>>& items) {
  // Needs at least one item, because results[0] is filled without a check; the step tests for
  // empty items before calling. The vector is sized up front so that each arm writes its own slot
  // and no slot moves while arms run.
  std::vector<ImageResult> results(items.size());
  std::vector<std::thread> arms;
  for (size_t k = 1; k < items.size(); ++k) {
    arms.emplace_back([&, k] {
      try {
        results[k] = frontier_wide_sweep(c, items[k].first, std::move(items[k].second));
      } catch (...) {
        results[k] = ImageResult{};
        results[k].error = "partition_walk: an image arm panicked";
      }
    });
  }
  results[0] = frontier_wide_sweep(c, items[0].first, std::move(items[0].second));
  for (std::thread& t : arms) t.join();
  return results;
}

base::Result<StepAnswer> fail_level(WalkState& w, std::string text) {
  w.failed = text;
  return base::error(std::move(text));
}

}  // namespace

base::Result<CutCounts> walk_cut_counts(WalkState& w, const CutRoute& route, std::span<const CutPair> out) {
  CutCounts counts = cut_route_count(route, out);
  // A single refused id fails the whole count, and setting w.failed makes later steps answer with
  // this text as well.
  if (counts.refused != 0) {
    std::string text = "partition_walk_step: " + std::to_string(counts.refused) +
                       " cut ids on a disk whose node is not in the walk: refused";
    w.failed = text;
    return base::error(std::move(text));
  }
  return counts;
}

uint64_t walk_arm_share(bool sched_flag, uint64_t width, uint64_t live, uint64_t active) {
  if (sched_flag) return 1;
  // The inner max calls keep the divisor from being zero. A width of 16 with 2 live walks and 3
  // active images gives 16 / 6 = 2; with 4 live walks it is 16 / 12 = 1, which walk_use_arms turns
  // into a serial level.
  return std::max<uint64_t>(1, width / (std::max<uint64_t>(1, live) * std::max<uint64_t>(1, active)));
}

bool walk_use_arms(uint64_t share, uint64_t width, std::span<const uint64_t> item_ranks) {
  // Threads need a share of at least 2, two images with work, and one image holding at least width
  // ranks. At width 16, images of 3 and 20 ranks qualify, while two images of 15 do not.
  if (share < 2 || item_ranks.size() < 2) return false;
  return std::any_of(item_ranks.begin(), item_ranks.end(), [&](uint64_t r) { return r >= width; });
}

base::Result<StepAnswer> partition_walk_step(WalkState& w, uint32_t level, std::span<const CutPair> incoming,
                                             uint64_t depth) {
  const auto t_start = Clock::now();
  auto t = t_start;
  if (w.released) {
    return base::error("partition_walk: step(" + std::to_string(level) +
                       ") on a released walk: the finish fan already returned its state");
  }
  if (w.failed) return base::error(*w.failed);
  const uint64_t c = walk_chunk_ranks();

  // 2. The incoming cut joins the level's frontier.
  if (!incoming.empty() && level <= w.max_level) {
    base::Status s = walk_place(w, level, incoming);
    if (!s.ok()) return fail_level(w, s.error());
  }
  // 3. Collected ids of the levels done join the answer.
  if (w.collect_on && !w.collected_map.empty()) {
    // upper_bound takes in the current level too: with entries for levels 2, 3 and 4, a step at
    // level 3 moves 2 and 3 and leaves 4. Absent ids that the previous step filed under its next
    // level join the answer this way.
    auto split = w.collected_map.upper_bound(level);
    std::vector<uint64_t> ids;
    for (auto it = w.collected_map.begin(); it != split; ++it) ids.insert(ids.end(), it->second.begin(), it->second.end());
    w.collected_map.erase(w.collected_map.begin(), split);
    base::Status s = walk_collect_admit(w, std::move(ids));
    if (!s.ok()) return fail_level(w, s.error());
  }
  // 4. Frontier size and prediction.
  uint64_t cur = 0;
  if (auto it = w.levels.find(level); it != w.levels.end()) {
    for (const auto& r : it->second) cur += r->handed();
  }
  uint64_t pred = cur;
  if (level > 0 && level - 1 < w.level_counts.size() && w.level_counts[level - 1] != 0) {
    // Assumes the last growth factor repeats: 100 ranks at the previous level and 300 now predict
    // 300 * 300 / 100 = 900. The prediction is never below cur, and a missing or zero previous
    // count leaves it at cur.
    pred = std::max(cur, sat_mul(cur, cur) / w.level_counts[level - 1]);
  }
  // 5. A dense walk switches to its id bitmap when that is cheaper.
  if (w.small) {
    if (w.small->refused() != 0) {
      return base::error(walk_refusal(
          "in flight: the walk's visited set grew by " + std::to_string(w.small->refused()) +
          " B the node could not admit (the walks live on this node hold " + std::to_string(walk_inflight_bytes().load()) +
          " B, the node admits " + std::to_string(w.visited_cap) + " B over all its walks: an eighth of its memory)"));
    }
    const uint64_t ids = w.small->ids();
    const uint64_t proj = sat_add(pred, ids);
    const uint64_t bitmap = sat_mul(8, w.id_words);
    // Projects 16 bytes per id. From 2^60 ids on the product would wrap in 64 bits, so it is
    // pinned to the maximum, which still compares as too large.
    const uint64_t projected = proj >= (1ull << 60) ? UINT64_MAX : 16 * proj;
    // With id_words at 1000 the bitmap takes 8000 B, so 501 projected ids (8016 B) are enough to
    // switch. The last level is excluded because it is not expanded and marks no further
    // destinations.
    if (level < w.max_level && std::max(w.small->bytes(), projected) > bitmap) {
      if (bitmap > w.visited_cap) {
        return base::error(walk_refusal("the visited bitmaps need " + std::to_string(bitmap) +
                                        " B at the switch, over the walk's cap " + std::to_string(w.visited_cap) + " B"));
      }
      // The bitmap is admitted while the small set is still charged, since both exist during the
      // copy; the set's bytes are released only once its ids are in the bitmap.
      if (auto total = walk_node_admit(bitmap, w.visited_cap)) {
        return base::error(walk_refusal_text("in flight: the walks live on this node hold " + std::to_string(*total) +
                                             " B, this walk's switch to its id bitmap needs " + std::to_string(bitmap) +
                                             " B, and the node admits " + std::to_string(w.visited_cap) +
                                             " B over all its walks"));
      }
      w.id_bits = std::vector<std::atomic<uint64_t>>(w.id_words);
      // Id 130 goes to word 2, bit 2. Relaxed order is enough, as the walk's lock is held and no
      // arm is running yet.
      w.small->for_each([&](uint64_t id) { w.id_bits[id / 64].fetch_or(1ull << (id % 64), std::memory_order_relaxed); });
      walk_node_release(sat_add(w.small->initial_bytes(), w.small->charged()));
      const uint64_t moved = w.charge + bitmap;
      // w.charge carried only the set's initial bytes; its growth is tracked by charged() and was
      // never part of this sum. The comparison keeps the unsigned subtraction from wrapping.
      w.charge = moved >= w.small->initial_bytes() ? moved - w.small->initial_bytes() : 0;
      w.small.reset();
    }
  }
  op_add(runtime::OpExtra::kWalkSetupNs, ns_since(t));
  // 7. Level counts.
  // Counted in 64 bits: a level of 2^32 - 1 has no u32 successor. A step
  // far past the levels walked so far that reached nothing does not grow the
  // list (a caller's stray level must not size it).
  const uint64_t count = cur + w.absent_counts[level];
  // With three counts stored, an empty level 3 still appends a zero, while an empty level 7
  // changes nothing. A level 7 that holds ids grows the list to eight and leaves zeros in the gap.
  if (w.level_counts.size() <= level && (count != 0 || level <= w.level_counts.size())) {
    w.level_counts.resize(static_cast<uint64_t>(level) + 1, 0);
  }
  if (level < w.level_counts.size()) w.level_counts[level] = count;
  // 8. The expansion chunk transient.
  const uint64_t reading = (w.collect_on || level < w.max_level) ? cur : 0;
  const uint64_t want = sat_mul(8, std::min(c, reading));
  if (want <= w.chunk_charge) {
    // chunk_charge is part of w.charge, so both shrink by the same difference. chunk_charge is
    // overwritten last because the two lines before it still need the old value.
    walk_node_release(w.chunk_charge - want);
    w.charge -= w.chunk_charge - want;
    w.chunk_charge = want;
  } else {
    const uint64_t diff = want - w.chunk_charge;
    // Adds up all that this walk has charged, so that the rest of the node total can be attributed
    // to other walks.
    uint64_t own = sat_add(sat_add(w.small ? w.small->charged() : 0, w.growth_charge), w.charge);
    for (const auto& [l, runs] : w.levels) {
      for (const auto& r : runs) own = sat_add(own, r->admitted());
    }
    std::atomic<uint64_t>& total = walk_inflight_bytes();
    uint64_t seen = total.load();
    for (;;) {
      // The cap is tested only when other walks hold bytes beside this one.
      if (seen > own && sat_add(sat_add(seen - own, own), diff) > w.visited_cap) {
        return base::error(walk_refusal(
            "in flight: the walks live on this node hold " + std::to_string(seen - own) + " B beside this walk's own " +
            std::to_string(own) + " B, this walk's next level (" + std::to_string(reading) + " ranks) needs " +
            std::to_string(diff) + " B more for its expansion chunk, and the node admits " +
            std::to_string(w.visited_cap) + " B over all its walks (an eighth of its memory): retry when a walk finishes"));
      }
      // A failed exchange reloads seen, so the cap is tested again against the new total before
      // another try. Testing and adding separately would let two walks both pass on the same free
      // bytes.
      if (total.compare_exchange_weak(seen, seen + diff)) break;
    }
    w.charge += diff;
    w.chunk_charge = want;
  }

  // From here the level is consumed: a failure is latched.
  t = Clock::now();
  LevelRuns here;
  if (auto it = w.levels.find(level); it != w.levels.end()) {
    // Taking the runs out and erasing the entry makes sure that a level is not expanded twice.
    here = std::move(it->second);
    w.levels.erase(it);
  }
  bool spilled = false;
  std::vector<uint64_t> candidates;
  LevelRuns next;
  const uint64_t chunk = std::max<uint64_t>(c, 1023);
  if (level < w.max_level) {
    // From here on next is held outside the walk; each return below first puts it back under level
    // + 1.
    next = walk_frontier_states(w, level + 1);
    std::vector<graph::FrontierRunState> states(next.size());
    std::vector<RunSink> sinks;
    // states keeps pointers to the elements of sinks, so the vector must not reallocate while it
    // is filled.
    sinks.reserve(next.size());
    for (size_t i = 0; i < next.size(); ++i) {
      sinks.emplace_back(next[i].get());
      states[i].sink = &sinks[i];
    }
    std::vector<std::pair<uint64_t, std::unique_ptr<FrontierRun>>> items;
    std::vector<uint64_t> item_ranks;
    for (size_t i = 0; i < here.size(); ++i) {
      if (!here[i]) continue;
      // The spill flag has to be read before the run is moved into items. The index i travels with
      // the run, since skipping empty runs breaks the match between item position and image.
      if (here[i]->spilled() != 0) spilled = true;
      if (here[i]->handed() == 0) continue;
      item_ranks.push_back(here[i]->handed());
      items.emplace_back(i, std::move(here[i]));
    }
    op_add(runtime::OpExtra::kWalkRanksExpanded, cur);
    here.clear();
    const uint64_t share = walk_arm_share(w.sched_flag, w.width, walk_live_count().load(), items.size());
    ExpansionRoute route(w, share);
    SweepContext ctx{w, route, states, chunk, w.collect_on, true, depth};
    std::vector<ImageResult> results;
    if (!items.empty() && walk_use_arms(share, w.width, item_ranks)) {
      results = image_arms_run(ctx, items);
    } else {
      for (auto& [i, run] : items) results.push_back(frontier_wide_sweep(ctx, i, std::move(run)));
    }
    // Counts of images before a failed one have already been added to the walk, one more reason
    // why such a failure is latched and not retried.
    for (ImageResult& r : results) {
      if (r.error) {
        w.levels[level + 1] = std::move(next);
        return fail_level(w, walk_error_text(*r.error));
      }
      candidates.insert(candidates.end(), r.cut_ids.begin(), r.cut_ids.end());
      w.visits += r.marked;
      w.edges += r.edges;
      if (w.collect_on) {
        base::Status s = walk_collect_admit(w, std::move(r.collected));
        if (!s.ok()) {
          w.levels[level + 1] = std::move(next);
          return fail_level(w, s.error());
        }
      }
    }
  } else if (w.collect_on) {
    // 11. The last level is collected, not expanded.
    ExpansionRoute route(w, 1);
    SweepContext ctx{w, route, {}, chunk, true, false, depth};
    for (size_t i = 0; i < here.size(); ++i) {
      if (!here[i] || here[i]->handed() == 0) continue;
      ImageResult r = frontier_wide_sweep(ctx, i, std::move(here[i]));
      if (r.error) return fail_level(w, walk_error_text(*r.error));
      base::Status s = walk_collect_admit(w, std::move(r.collected));
      if (!s.ok()) return fail_level(w, s.error());
    }
    here.clear();
  }
  here.clear();

  // 12. Candidates: foreign ids leave; local ids without a node are absent.
  std::vector<uint64_t> outgoing;
  // Applies the same ownership test as place(). An id that has an owner here but still came back
  // has no node, so it counts once per walk as a visit of the next level, even though it never
  // enters a frontier run.
  for (uint64_t id : candidates) {
    const uint64_t p = w.part.apply(id);
    if (p >= w.table.size() || w.table[p] < 0) {
      outgoing.push_back(id);
      continue;
    }
    if (w.absent.insert(id).second) {
      ++w.visits;
      if (w.collect_on) w.collected_map[level + 1].push_back(id);
      ++w.absent_counts[level + 1];
    }
  }
  op_add(runtime::OpExtra::kWalkExpandNs, ns_since(t));
  const uint64_t after = static_cast<uint64_t>(level) + 1;
  // Only a level that will itself be expanded is read ahead. Under the scheduler flag the read is
  // skipped and counted.
  if (after < w.max_level) {
    if (w.sched_flag) {
      runtime::counter_add(runtime::walk_sched_extra[runtime::WalkSchedExtra::kPrefetchSkipped], 1);
    } else {
      const auto tp = Clock::now();
      std::vector<ShardEngine*> stores;
      for (const WalkImage& im : w.images) stores.push_back(im.store);
      frontier_run_step(stores, next, depth);
      op_add(runtime::OpExtra::kWalkPrefetchNs, ns_since(tp));
    }
  }
  // 14. More work at the next level?
  bool more = false;
  for (const auto& r : next) more = more || r->handed() != 0;
  // Absent ids alone also call for another step, because that step is the one that writes them
  // into level_counts and moves them from collected_map into the answer.
  if (!more && after <= w.max_level) {
    auto it = w.absent_counts.find(level + 1);
    more = it != w.absent_counts.end() && it->second != 0;
  }
  if (level < w.max_level) w.levels[level + 1] = std::move(next);
  // 15. The outgoing cut cap.
  const uint64_t n = outgoing.size();
  // Counted at 16 bytes per id before repeats are dropped, so 1000 entries weigh 16,000 B even if
  // some are equal.
  if (sat_mul(16, n) > w.cut_cap) {
    return fail_level(w, walk_refusal("level " + std::to_string(level + 1) + "'s cross-node cut holds " +
                                      std::to_string(n) + " ids (" + std::to_string(sat_mul(16, n)) +
                                      " B), over the walk's cut cap " + std::to_string(w.cut_cap) +
                                      " B (a sixteenth of the node's memory)"));
  }
  // 16. Outgoing pairs, each id sent once.
  StepAnswer ans;
  for (uint64_t id : outgoing) {
    // Ids a dense walk could mark were already deduplicated in place(); the others need the sent
    // set, which also remembers ids from earlier levels.
    if (!(w.dense && id <= w.max_id) && !w.sent.insert(id).second) continue;
    ans.out.emplace_back(id, level + 1);
  }
  std::sort(ans.out.begin(), ans.out.end());
  // 17. Give memory back after a level that spilled or read a whole chunk.
  if (spilled || cur >= c) {
    const auto tt = Clock::now();
    // malloc_trim returns 1 only if memory went back to the system, so kTrims counts successful
    // trims while kTrimNs counts the time of each attempt.
    if (::malloc_trim(0) != 0) runtime::counter_add(runtime::walk_extra[runtime::WalkExtra::kTrims], 1);
    runtime::counter_add(runtime::walk_extra[runtime::WalkExtra::kTrimNs], ns_since(tt));
  }
  // The last_ values move only when a step answers, so whatever a refused step had added shows up
  // in the next successful answer.
  ans.visited = w.visits - w.last_visits;
  ans.edges = w.edges - w.last_edges;
  w.last_visits = w.visits;
  w.last_edges = w.edges;
  ans.more = more;
  op_add(runtime::OpExtra::kWalkStepNs, ns_since(t_start));
  op_add(runtime::OpExtra::kWalkSteps, 1);
  return ans;
}

}  // namespace orvane_engine::walks
