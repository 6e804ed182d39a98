/*
 * Merges a fat image's out-edges with the changes its source logs recorded past the image's
 * prefix. out_edges_overlaid matches each image source to its log, folds the new log bytes into a
 * cache and publishes it, then reads whole image rows and applies forgets, tombstones and delta
 * edges to them. Paging comes last, because after and limit count entries of the merged row. The
 * cache is an immutable shared snapshot, so the merge works on pointers into it without a lock.
 */
#include "orvane_engine/src/graph/fat_overlay.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <numeric>
#include <unordered_map>

#include "base/src/edge_id.hpp"
#include "base/src/panic.hpp"
#include "orvane_engine/src/belt/belt.hpp"
#include "orvane_engine/src/fatnode/fat_overlay_cache.hpp"
#include "orvane_engine/src/fatnode/fat_trailer.hpp"
#include "orvane_engine/src/io/file_io.hpp"

namespace orvane_engine::graph {

namespace {

std::atomic<uint64_t> g_answers{0}, g_folded{0}, g_over_cap{0}, g_refusals{0}, g_rel_refusals{0};

OverlayAnswer invalid(std::string text) {
  g_refusals.fetch_add(1, std::memory_order_relaxed);
  OverlayAnswer a;
  a.head = OverlayAnswer::Head::kInvalid;
  a.text = std::move(text);
  return a;
}

OverlayAnswer over_cap(uint64_t bytes, uint64_t cap) {
  g_over_cap.fetch_add(1, std::memory_order_relaxed);
  OverlayAnswer a;
  a.head = OverlayAnswer::Head::kOverCap;
  a.a = bytes;
  a.b = cap;
  return a;
}

// The src's changes over all segments, oldest first.
struct Gathered {
  bool any = false;
  std::optional<fatnode::GenOff> forget, reinsert;
  // Borrowed from the cache's segments, so the cache must outlive this record.
  std::vector<const fatnode::DeltaEdge*> edges;
  uint32_t source = 0;
};

Gathered gather(const fatnode::OverlayCache& cache, uint64_t id) {
  Gathered g;
  for (const auto& seg : cache.segments) {
    const auto it = seg->entries.find(id);
    if (it == seg->entries.end()) continue;
    const fatnode::DeltaEntry& e = it->second;
    g.any = true;
    if (e.forget && (!g.forget || *g.forget < *e.forget)) g.forget = e.forget;
    if (e.reinsert && (!g.reinsert || *g.reinsert < *e.reinsert)) g.reinsert = e.reinsert;
    for (const fatnode::DeltaEdge& d : e.edges) g.edges.push_back(&d);
    g.source = e.source;
  }
  return g;
}

std::optional<fatnode::GenOff> newest_tombstone(const fatnode::OverlayCache& cache, uint32_t source, uint64_t edge_id) {
  std::optional<fatnode::GenOff> best;
  for (const auto& seg : cache.segments) {
    if (auto t = fatnode::segment_tombstone_lookup(*seg, source, edge_id); t && (!best || *best < *t)) best = t;
  }
  return best;
}

}  // namespace

std::array<uint64_t, 5> fat_overlay_counters() {
  return {g_answers.load(), g_folded.load(), g_over_cap.load(), g_refusals.load(), g_rel_refusals.load()};
}

// Sorts positions by (dst, rel, position), keeps the last of each equal run, then sorts the
// survivors back into list order. Without rels, dsts {5, 7, 5} give positions 0, 2, 1; 2 and 1 are
// kept, the list becomes {7, 5} and the answer is 1.
uint64_t fat_overlay_argsort(std::vector<uint64_t>& dsts, std::vector<uint64_t>& rels) {
  const size_t k = dsts.size();
  if (k >= (uint64_t{1} << 32)) {
    base::panic("NewestCopies: a group of " + std::to_string(k) + " records (every caller bounds a group by its window)");
  }
  const bool with_rels = rels.size() == k;
  auto rel = [&](uint32_t p) { return with_rels ? rels[p] : 0; };
  std::vector<uint32_t> pos(k);
  std::iota(pos.begin(), pos.end(), 0u);
  std::sort(pos.begin(), pos.end(), [&](uint32_t a, uint32_t b) {
    if (dsts[a] != dsts[b]) return dsts[a] < dsts[b];
    if (rel(a) != rel(b)) return rel(a) < rel(b);
    return a < b;
  });
  std::vector<uint32_t> kept;
  for (size_t i = 0; i < k; ++i) {
    if (i + 1 < k && dsts[pos[i]] == dsts[pos[i + 1]] && rel(pos[i]) == rel(pos[i + 1])) continue;
    kept.push_back(pos[i]);
  }
  if (kept.size() == k) return 0;
  std::sort(kept.begin(), kept.end());
  // Copying in place works because kept is ascending and without duplicates, so kept[j] is at
  // least j and no entry is overwritten before it is read.
  for (size_t j = 0; j < kept.size(); ++j) {
    dsts[j] = dsts[kept[j]];
    if (with_rels) rels[j] = rels[kept[j]];
  }
  dsts.resize(kept.size());
  if (with_rels) rels.resize(kept.size());
  return k - kept.size();
}

io::IoResult<OverlayAnswer> out_edges_overlaid(store::ShardEngine& store,
                                               std::span<const std::pair<uint64_t, store::ShardEngine*>> logs,
                                               uint64_t n_shards, std::span<const OutEdgesSrc> srcs, uint64_t limit,
                                               bool with_rels, uint64_t cap) {
  const fatnode::FatFacts* facts = fatnode::fat_store_facts(store);
  if (facts == nullptr) return io::IoError::msg("out_edges_overlaid: not a fat image (open via open_fatnode)");
  auto limg = io::file_size(store.log_fd);
  if (!limg.ok()) return limg.error();
  fatnode::GraphSlots& slots = fatnode::graph_slots(store);
  std::shared_ptr<const fatnode::OverlayCache> cache;
  {
    std::shared_lock lock(slots.slot_lock);
    cache = slots.overlay;
  }
  const bool initial = !cache;
  if (initial) {
    auto made = fatnode::overlay_initial(store);
    if (auto* r = std::get_if<fatnode::TrailerRefusal>(&made)) return invalid("image trailer: " + r->text);
    cache = std::make_shared<const fatnode::OverlayCache>(std::move(std::get<fatnode::OverlayCache>(made)));
  }
  std::unordered_map<uint64_t, store::ShardEngine*> by_shard;
  for (const auto& [shard, engine] : logs) by_shard[shard] = engine;
  std::vector<store::ShardEngine*> matched;
  uint64_t sum_ends = 0;
  // matched is filled in the order of cache->sources, so index i names the same shard in both when
  // the fold runs. The checks refuse a different or shortened log, whose offsets would not fit the
  // image's prefix end.
  for (const fatnode::OverlaySource& s : cache->sources) {
    const auto it = by_shard.find(s.shard);
    if (it == by_shard.end()) return invalid("no log given for the image's shard " + std::to_string(s.shard));
    auto id = fatnode::image_file_identity_of(it->second->log_fd);
    if (!id.ok()) return id.error();
    if (id.value() != s.log_identity) {
      return invalid("shard " + std::to_string(s.shard) + ": the log is not the one the image was built from");
    }
    const uint64_t end = it->second->durable_end.load(std::memory_order_acquire);
    if (end < s.prefix_end) {
      return invalid("shard " + std::to_string(s.shard) + ": the log (" + std::to_string(end) +
                     " B) is shorter than the image's prefix " + std::to_string(s.prefix_end));
    }
    sum_ends += end;
    matched.push_back(it->second);
  }
  // A zero cap is derived: an eighth of the larger of image and logs, at most 1/32 of the belt
  // budget when there is one, and at least 1 MiB. With 64 MiB of data and a 1 GiB budget that is
  // min(32, 8) = 8 MiB.
  if (cap == 0) {
    const uint64_t x = std::max(limg.value(), sum_ends);
    const uint64_t b = belt::belt().total_budget();
    cap = b != 0 ? std::max<uint64_t>(1 << 20, std::min(b / 32, x / 8)) : std::max<uint64_t>(1 << 20, x / 8);
  }
  auto fold = fatnode::overlay_fold(*cache, matched, cap);
  if (!fold.ok()) return fold.error();
  g_folded.fetch_add(fold.value().folded, std::memory_order_relaxed);
  // A stopped fold is answered before the publish, so its partial result is not stored.
  if (fold.value().stopped) return over_cap(fold.value().held, cap);
  const uint64_t folded = fold.value().folded;
  cache = fatnode::overlay_publish(store, cache, initial, std::move(fold.value()));
  if (cache->bytes > cap) return over_cap(cache->bytes, cap);

  std::map<uint64_t, uint32_t> source_of_shard;
  for (size_t i = 0; i < cache->sources.size(); ++i) source_of_shard[cache->sources[i].shard] = static_cast<uint32_t>(i);
  auto source_of = [&](uint64_t id) -> std::optional<uint32_t> {
    const uint64_t shard = n_shards == 0 ? 0 : id % n_shards;
    const auto it = source_of_shard.find(shard);
    if (it == source_of_shard.end()) return std::nullopt;
    return it->second;
  };
  bool any_tomb = false;
  for (const auto& seg : cache->segments) any_tomb = any_tomb || !seg->tombstones.empty();
  // A touched row needs its rels even if the caller did not ask for them: a tombstone is looked up
  // by an edge id made from src, dst and rel, and duplicates are matched by (dst, rel). A single
  // tombstone in the cache marks every row.
  std::vector<bool> touched(srcs.size(), with_rels || any_tomb);
  if (!with_rels && !any_tomb) {
    for (size_t i = 0; i < srcs.size(); ++i) {
      for (const auto& seg : cache->segments) {
        const auto it = seg->entries.find(srcs[i].id);
        if (it != seg->entries.end() && !it->second.edges.empty()) touched[i] = true;
      }
    }
  }
  std::vector<SrcEdges> image_rows;
  uint64_t discard = 0;
  std::vector<OutEdgesSrc> whole;
  // after is forced to 0 and the limit lifted, since the merge can remove or add entries and so
  // shift the positions the caller's page refers to.
  for (const OutEdgesSrc& s : srcs) whole.push_back({s.id, 0});
  // Rows that need rels and rows that do not go into two reads, so a rel plane missing from the
  // image affects only the rows that need it.
  const bool mixed = std::adjacent_find(touched.begin(), touched.end(), std::not_equal_to<>()) != touched.end();
  if (!mixed) {
    auto rows = out_edges(store, *facts, whole, UINT64_MAX, !srcs.empty() && touched[0], facts->node_count, discard);
    if (!rows.ok()) return rows.error();
    image_rows = std::move(rows.value());
  } else {
    std::vector<OutEdgesSrc> t_srcs, f_srcs;
    for (size_t i = 0; i < whole.size(); ++i) (touched[i] ? t_srcs : f_srcs).push_back(whole[i]);
    auto t_rows = out_edges(store, *facts, t_srcs, UINT64_MAX, true, facts->node_count, discard);
    if (!t_rows.ok()) return t_rows.error();
    auto f_rows = out_edges(store, *facts, f_srcs, UINT64_MAX, false, facts->node_count, discard);
    if (!f_rows.ok()) return f_rows.error();
    size_t ti = 0, fi = 0;
    for (size_t i = 0; i < whole.size(); ++i) {
      std::vector<SrcEdges>& from = touched[i] ? t_rows.value() : f_rows.value();
      size_t& at = touched[i] ? ti : fi;
      if (at >= from.size()) {
        return io::IoError::msg("out_edges_overlaid: a partitioned image read answered fewer rows than asked");
      }
      image_rows.push_back(std::move(from[at++]));
    }
  }

  OverlayAnswer ans;
  ans.rows.resize(srcs.size());
  for (size_t i = 0; i < srcs.size(); ++i) {
    SrcEdges& row = image_rows[i];
    const uint64_t id = srcs[i].id;
    if (row.kind == SrcEdges::Kind::kPage) {
      return io::IoError::msg("out_edges_overlaid: a whole-row image read answered a page");
    }
    // An unreadable row is passed on as that row's answer. The exception is a missing rel plane
    // when only the delta needs rels: the whole call is then refused.
    if (row.kind == SrcEdges::Kind::kCouldNotRead) {
      if (touched[i] && !with_rels && row.text == kImageWithoutRel) {
        g_rel_refusals.fetch_add(1, std::memory_order_relaxed);
        return invalid(
            "the delta must be matched by rel (an edge tombstone, or this src's delta edges), and the image has no "
            "rel plane");
      }
      ans.rows[i] = std::move(row);
      continue;
    }
    const Gathered g = gather(*cache, id);
    std::vector<uint64_t> dsts, rels;
    // A re-insert counts only if it is later than the forget; at an equal position the source
    // stays forgotten and its row is empty.
    const bool forgotten = g.forget && (!g.reinsert || *g.reinsert <= *g.forget);
    if (!forgotten) {
      if (row.dests.empty() && !g.forget && g.reinsert && g.source < cache->sources.size() &&
          cache->sources[g.source].dropped != 0) {
        return invalid("source " + std::to_string(id) +
                       " re-inserted in the delta over an image that dropped it: its edges written while forgotten "
                       "precede the prefix");
      }
      // A forget drops all the image's edges, even when a re-insert follows. With a forget at
      // offset 500 and a re-insert at 600, a delta edge at 450 is dropped and one at 700 stays.
      if (!g.forget) {
        const std::optional<uint32_t> p = any_tomb ? source_of(id) : std::nullopt;
        for (size_t k = 0; k < row.dests.size(); ++k) {
          const uint64_t r = touched[i] && k < row.rels.size() ? row.rels[k] : 0;
          // An image edge has no position to compare, so a tombstone in the cache hides it
          // whatever the tombstone's own position is.
          if (p && newest_tombstone(*cache, *p, base::edge_id(id, row.dests[k], r))) continue;
          dsts.push_back(row.dests[k]);
          if (touched[i]) rels.push_back(r);
        }
      }
      bool delta_kept = false;
      for (const fatnode::DeltaEdge* e : g.edges) {
        if (g.forget && e->offset < g.forget->off) continue;
        const std::optional<fatnode::GenOff> t = newest_tombstone(*cache, g.source, e->edge_id);
        // Unlike an image edge, a delta edge falls only to a later tombstone: an edge written
        // again after its deletion is live.
        if (t && *t > fatnode::GenOff{e->gen, e->offset}) continue;
        dsts.push_back(e->dst);
        if (touched[i]) rels.push_back(e->rel);
        delta_kept = true;
      }
      // Image edges were added first, so a delta edge with the same dst and rel replaces the
      // image's copy and stands at the later place. Without a kept delta edge the image's own list
      // is not deduplicated.
      if (delta_kept && dsts.size() > 1) (void)fat_overlay_argsort(dsts, rels);
    }
    if (!with_rels) rels.clear();
    SrcEdges& out = ans.rows[i];
    const uint64_t k = dsts.size();
    // Both bounds are clamped, and the sum saturates instead of wrapping for a huge limit. With k
    // = 10, after = 4 and limit = 3 the row holds entries 4 to 6, next is 7 and total is 10.
    const uint64_t start = std::min(srcs[i].after, k);
    const uint64_t stop = start > UINT64_MAX - limit ? UINT64_MAX : start + limit;
    const uint64_t end = std::min(k, stop);
    out.dests.assign(dsts.begin() + static_cast<std::ptrdiff_t>(start), dsts.begin() + static_cast<std::ptrdiff_t>(end));
    if (with_rels) {
      out.rels.assign(rels.begin() + static_cast<std::ptrdiff_t>(start), rels.begin() + static_cast<std::ptrdiff_t>(end));
    }
    // Only a whole row asked from 0 is kEdges; a later page that reaches the end is still kPage,
    // without next being set.
    if (srcs[i].after == 0 && k <= stop) {
      out.kind = SrcEdges::Kind::kEdges;
    } else {
      out.kind = SrcEdges::Kind::kPage;
      if (stop < k) out.next = end;
      out.total = k;
    }
  }
  g_answers.fetch_add(1, std::memory_order_relaxed);
  ans.head = OverlayAnswer::Head::kOverlaid;
  ans.a = folded;
  ans.b = cache->bytes;
  return ans;
}

}  // namespace orvane_engine::graph
