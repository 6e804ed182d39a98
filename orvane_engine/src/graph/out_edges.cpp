/*
 * Resolves source ids to ranks, decodes their node records, gathers destination cells and turns
 * the requested window of cells back into ids. Each stage lists the pages of all sources before
 * reading them, so node records must be decoded before overflow pages can be named, and windows
 * fixed before rel pages can. Per-source state passes between stages in Found entries, reached
 * from a source index through slot_of. shard_out_edges_read picks the store to read, and
 * neighbours asks it for one unlimited window.
 */
#include "orvane_engine/src/graph/out_edges.hpp"

#include <algorithm>

#include "orvane_engine/src/fatnode/fat_format.hpp"
#include "orvane_engine/src/fatnode/fat_read.hpp"
#include "orvane_engine/src/fatnode/fat_view.hpp"

namespace orvane_engine::graph {

namespace {

constexpr uint64_t kDepth = 64;

io::IoError other(const char* text) { return io::IoError::msg(text); }
io::IoError invalid(const char* text) { return io::IoError::msg(text, io::IoError::Kind::kInvalidData); }

// One entry per source whose rank is below n. The window [start, end) counts stored cells, while
// cells holds the whole list from position 0, or nothing for an overflow node whose window is
// empty.
struct Found {
  size_t src = 0;  // index into srcs
  uint64_t rank = 0;
  fatnode::FatNode node;
  uint64_t start = 0, end = 0;
  std::vector<uint32_t> cells;
};

// Reads the pages into `out`; the status is the read's.
io::IoStatus read_counted(store::ShardEngine& store, std::vector<uint64_t>& pages, uint64_t& bytes_read,
                          io::PageMap& out) {
  // Duplicates go before counting, so ten records on one page cost 4096 bytes once. The count
  // rises before the read, so a failed read is counted too.
  std::sort(pages.begin(), pages.end());
  pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
  bytes_read += fatnode::kPage * pages.size();
  auto m = fatnode::read_image_pages(store, fatnode::kNodeKind, pages, kDepth);
  if (!m.ok()) return m.error();
  out = std::move(m.value());
  return {};
}

}  // namespace

io::IoResult<std::vector<SrcEdges>> out_edges(store::ShardEngine& store, const fatnode::FatFacts& facts,
                                              std::span<const OutEdgesSrc> srcs, uint64_t limit, bool with_rels,
                                              uint64_t n, uint64_t& bytes_read) {
  std::vector<uint64_t> pages;
  if (with_rels) pages.push_back(0);
  fatnode::RankPages rank_pages;
  std::vector<std::optional<uint64_t>> ranks(srcs.size());
  for (size_t i = 0; i < srcs.size(); ++i) {
    auto r = fatnode::image_rank_of_id(store, facts, srcs[i].id, n, &rank_pages);
    if (!r.ok()) return r.error();
    // An id without a rank, or with one at or above n, leaves its entry unset: no page is
    // requested and the source later answers as empty.
    if (r.value() && *r.value() < n) {
      ranks[i] = r.value();
      pages.push_back(fatnode::node_page(facts, *r.value()));
    }
  }
  io::PageMap nodes;
  if (auto st = read_counted(store, pages, bytes_read, nodes); !st.ok()) return st.error();
  bool image_rels = false;
  if (with_rels) {
    const uint8_t* h = nodes.page(0);
    if (h == nullptr) return other("out_edges: header page missing from batch");
    image_rels = (h[1] & fatnode::kHeaderHasRels) != 0;
  }

  std::vector<Found> found;
  std::vector<size_t> slot_of(srcs.size(), SIZE_MAX);
  std::vector<size_t> queued;
  for (size_t i = 0; i < srcs.size(); ++i) {
    if (!ranks[i]) continue;
    const uint64_t off = fatnode::node_offset(facts, *ranks[i]);
    const uint8_t* page = nodes.page(fatnode::page_floor(off));
    if (page == nullptr) return other("out_edges: node page missing from batch");
    const uint8_t* rec = page + (off - fatnode::page_floor(off));
    if (!fatnode::node_nibble_ok(rec)) return invalid("out_edges: torn/invalid node container");
    Found f;
    f.src = i;
    f.rank = *ranks[i];
    f.node = fatnode::fat_node_decode(rec);
    const uint64_t d = f.node.degree;
    // Clamps the window to the degree. With degree 10, after 4 and limit 3 it is [4, 7); after 12
    // gives the empty [10, 10). With after 4 and limit UINT64_MAX the sum would wrap, so stop
    // saturates and the window is [4, 10).
    f.start = std::min(srcs[i].after, d);
    const uint64_t stop = f.start > UINT64_MAX - limit ? UINT64_MAX : f.start + limit;
    f.end = std::min(d, stop);
    if (!f.node.overflow) {
      for (uint32_t k = 0; k < f.node.inline_count; ++k) f.cells.push_back(f.node.inline_dest(k));
    } else if (srcs[i].after < f.end) {
      queued.push_back(found.size());
    }
    f.node.record = nullptr;  // the page map may not outlive this step for the record
    slot_of[i] = found.size();
    found.push_back(std::move(f));
  }

  if (!queued.empty()) {
    std::vector<uint64_t> spill;
    for (size_t q : queued) {
      const Found& f = found[q];
      if (f.node.extent % fatnode::kSlot != 0) return invalid("out_edges: torn/invalid overflow extent");
      // The whole extent is fetched even for a small window: each block states its own entry
      // count, so position k is found by gathering cells from the first block on.
      fatnode::for_each_extent_page(f.node.extent, f.node.degree, [&](uint64_t p) { spill.push_back(p); });
    }
    io::PageMap spill_map;
    if (auto st = read_counted(store, spill, bytes_read, spill_map); !st.ok()) return st.error();
    for (size_t q : queued) {
      Found& f = found[q];
      const uint64_t blocks = fatnode::blocks_of(f.node.degree);
      for (uint64_t j = 0; j < blocks; ++j) {
        const uint64_t at = f.node.extent + fatnode::kSlot * j;
        const uint8_t* page = spill_map.page(fatnode::page_floor(at));
        if (page == nullptr) return other("out_edges: spill page missing from batch");
        const uint8_t* b = page + (at - fatnode::page_floor(at));
        if (!fatnode::block_nibble_ok(b)) return invalid("out_edges: torn/invalid overflow extent");
        const uint32_t e = fatnode::block_entries(b);
        for (uint32_t k = 0; k < e; ++k) f.cells.push_back(fatnode::block_dest(b, k));
      }
    }
  }

  io::PageMap rel_map;
  const uint64_t rel_base = fatnode::rel_region_base(facts.node_table_base, facts.node_count);
  if (with_rels && image_rels) {
    std::vector<uint64_t> rel_pages;
    for (const Found& f : found) {
      if (f.start >= f.end) continue;
      // A node's rels are consecutive 8-byte values starting at its rel_ordinal. The last byte is
      // inclusive, hence the -1: if first is 8184 and two rels are wanted, last is 8199 and pages
      // 4096 and 8192 are listed.
      const uint64_t first = rel_base + 8 * (f.node.rel_ordinal + f.start);
      const uint64_t last = rel_base + 8 * (f.node.rel_ordinal + f.end) - 1;
      for (uint64_t p = fatnode::page_floor(first); p <= fatnode::page_floor(last); p += fatnode::kPage)
        rel_pages.push_back(p);
    }
    if (auto st = read_counted(store, rel_pages, bytes_read, rel_map); !st.ok()) return st.error();
  }
  std::vector<SrcEdges> out(srcs.size());
  if (with_rels && !image_rels) {
    for (SrcEdges& s : out) {
      s.kind = SrcEdges::Kind::kCouldNotRead;
      s.text = kImageWithoutRel;
    }
    return out;
  }

  for (size_t i = 0; i < srcs.size(); ++i) {
    SrcEdges& s = out[i];
    if (slot_of[i] == SIZE_MAX) {
      // A missing id on a first read is a complete empty list; with a cursor it is a page with
      // total 0 and no next, which ends the paging.
      if (srcs[i].after == 0) {
        s.kind = SrcEdges::Kind::kEdges;
      } else {
        s.kind = SrcEdges::Kind::kPage;
        s.total = 0;
      }
      continue;
    }
    const Found& f = found[slot_of[i]];
    const uint64_t d = f.node.degree;
    if (f.start < f.end && f.cells.size() != d) {
      s.kind = SrcEdges::Kind::kCouldNotRead;
      s.text = "image_degree_mismatch: node degree " + std::to_string(d) + ", " + std::to_string(f.cells.size()) +
               " cells";
      continue;
    }
    for (uint64_t k = f.start; k < f.end; ++k) {
      const uint32_t cell = f.cells[k];
      uint64_t rel = 0;
      if (with_rels) {
        // k is the stored position, not the length of dests, so cells dropped below do not shift
        // later rels onto the wrong destination.
        const uint64_t at = rel_base + 8 * (f.node.rel_ordinal + k);
        const uint8_t* page = rel_map.page(fatnode::page_floor(at));
        if (page == nullptr) return other("out_edges: rel page missing from batch");
        rel = load_le64(page + (at - fatnode::page_floor(at)));
      }
      if (cell >= n) continue;
      auto id = fatnode::image_id_at_rank(store, facts, cell, &rank_pages);
      if (!id.ok()) return id.error();
      if (!id.value()) continue;
      s.dests.push_back(*id.value());
      if (with_rels) s.rels.push_back(rel);
    }
    // Only a window covering the whole list from 0 is kEdges. For degree 10, after 4 and limit 3
    // the answer is a page with total 10 and next 7; asking again with after 7 ends at 10 and
    // leaves next unset.
    if (srcs[i].after == 0 && f.end == d) {
      s.kind = SrcEdges::Kind::kEdges;
    } else {
      s.kind = SrcEdges::Kind::kPage;
      s.total = d;
      if (f.end < d) s.next = f.end;
    }
  }
  return out;
}

io::IoResult<std::vector<SrcEdges>> shard_out_edges_read(store::ShardEngine& shard, std::span<const OutEdgesSrc> srcs,
                                                         uint64_t limit, bool with_rels) {
  uint64_t bytes = 0;
  if (const fatnode::FatFacts* f = fatnode::fat_store_facts(shard))
    return out_edges(shard, *f, srcs, limit, with_rels, f->node_count, bytes);
  auto view = fatnode::fat_view_ensure(shard);
  if (!view.ok()) return view.error();
  // The shared_ptr lives in view, so view must stay in scope until out_edges returns.
  const std::shared_ptr<fatnode::FatView>& v = view.value();
  const fatnode::FatFacts* f = v && v->store ? fatnode::fat_store_facts(*v->store) : nullptr;
  if (f == nullptr) return io::IoError::msg(fatnode::kNotFatStoreText, io::IoError::Kind::kInvalidData);
  return out_edges(*v->store, *f, srcs, limit, with_rels, f->node_count, bytes);
}

io::IoResult<std::vector<uint64_t>> neighbours(store::ShardEngine& shard, uint64_t id) {
  const OutEdgesSrc src{id, 0};
  // An unlimited window from position 0 ends at the degree, so kEdges is the expected answer; a
  // page with more remaining becomes an error instead of a short list.
  auto rows = shard_out_edges_read(shard, std::span<const OutEdgesSrc>(&src, 1), UINT64_MAX, false);
  if (!rows.ok()) return rows.error();
  if (rows.value().empty()) return io::IoError::msg("neighbours: out_edges answered nothing for one src");
  SrcEdges& row = rows.value().front();
  switch (row.kind) {
    case SrcEdges::Kind::kEdges:
      return std::move(row.dests);
    case SrcEdges::Kind::kPage:
      if (!row.next) return std::move(row.dests);
      return io::IoError::msg("neighbours: an unlimited read paged at " + std::to_string(*row.next) + " of " +
                              std::to_string(row.total) + " (a door defect, refused by name)");
    case SrcEdges::Kind::kCouldNotRead:
      break;
  }
  return io::IoError::msg("neighbours: " + row.text);
}

}  // namespace orvane_engine::graph
