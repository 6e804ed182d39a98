/*
 * Maps ranks and ids to bytes of a fat-node image through batched page reads, and counts page
 * visits for the tier statistics. The id lookups go through RankPages, which keeps the pages it
 * has read, and several lookups share those pages when the caller passes one cache to them. Record
 * decoding does no reading: it works on a page map that was filled beforehand, as read_image_pages
 * does.
 */
#include "orvane_engine/src/fatnode/fat_read.hpp"

#include <algorithm>

namespace orvane_engine::fatnode {

io::IoResult<io::PageMap> read_image_pages(ShardEngine& store, uint8_t kind, std::vector<uint64_t>& pages,
                                           uint64_t depth) {
  std::sort(pages.begin(), pages.end());
  pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
  if (pages.empty()) return io::PageMap{};
  return io::read_pages_batch(store.pages(), store.log_fd, kind, pages, depth, {}, false);
}

io::IoResult<const uint8_t*> RankPages::entry(ShardEngine& store, uint64_t rank) {
  // Entries are 8 bytes wide and start after 64 bytes, so none crosses a page border. Rank 504
  // lies at 64 + 4032 = 4096, the first entry of the second page.
  const uint64_t at = 64 + 8 * rank;
  const uint64_t page = page_floor(at);
  auto it = pages_.find(page);
  if (it == pages_.end()) {
    std::vector<uint64_t> one{page};
    auto map = read_image_pages(store, kRankKind, one, 1);
    if (!map.ok()) return map.error();
    // The answer is kept even when it lacks the page, so asking again gives nullptr without
    // another read.
    it = pages_.emplace(page, std::move(map.value())).first;
  }
  const uint8_t* p = it->second.page(page);
  if (p == nullptr) return static_cast<const uint8_t*>(nullptr);
  return p + (at - page);
}

io::IoResult<std::optional<uint64_t>> image_rank_of_id(ShardEngine& store, const FatFacts& f, uint64_t id, uint64_t n,
                                                       RankPages* cache) {
  if (!f.rank_table) {
    if (id < n) return std::optional<uint64_t>(id);
    return std::optional<uint64_t>();
  }
  RankPages local;
  RankPages& pages = cache != nullptr ? *cache : local;
  // The ranks still possible are [lo, hi), which needs entries ascending by id. With n = 5 the
  // first probe is rank 2; a larger id there leaves [0, 2), a smaller one [3, 5).
  uint64_t lo = 0, hi = n;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    auto e = pages.entry(store, mid);
    if (!e.ok()) return e.error();
    if (e.value() == nullptr) return std::optional<uint64_t>();
    const uint64_t v = load_le64(e.value());
    if (v == id) return std::optional<uint64_t>(mid);
    if (v > id) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return std::optional<uint64_t>();
}

io::IoResult<std::optional<uint64_t>> image_id_at_rank(ShardEngine& store, const FatFacts& f, uint64_t rank,
                                                       RankPages* cache) {
  if (!f.rank_table) return std::optional<uint64_t>(rank);
  if (rank >= (uint64_t{1} << 61)) return std::optional<uint64_t>();
  RankPages local;
  RankPages& pages = cache != nullptr ? *cache : local;
  auto e = pages.entry(store, rank);
  if (!e.ok()) return e.error();
  if (e.value() == nullptr) return std::optional<uint64_t>();
  return std::optional<uint64_t>(load_le64(e.value()));
}

io::IoResult<const uint8_t*> batch_node_record(const io::PageMap& map, const FatFacts& f, uint64_t rank) {
  NodePageMemo memo;
  return batch_node_record(map, f, rank, memo);
}

io::IoResult<const uint8_t*> batch_node_record(const io::PageMap& map, const FatFacts& f, uint64_t rank,
                                               NodePageMemo& memo) {
  const uint64_t off = node_offset(f, rank);
  // The memo starts at UINT64_MAX, which is no page offset, so the first call looks its page up. A
  // missing page is remembered as well, and later ranks on it fail without a lookup.
  if (page_floor(off) != memo.page) {
    memo.page = page_floor(off);
    memo.bytes = map.page(memo.page);
  }
  const uint8_t* page = memo.bytes;
  if (page == nullptr) return io::IoError::msg("fatnode: node page missing from batch");
  const uint8_t* rec = page + (off - page_floor(off));
  if (!node_nibble_ok(rec)) return io::IoError::msg("fatnode: torn/invalid node container", io::IoError::Kind::kInvalidData);
  return rec;
}

void TierTouch::visit(uint64_t page) {
  if (!on_) return;
  if (level_ != nullptr) {
    // A page the level has seen never enters this task's own set. Only the first visit of a page
    // new to both is put off.
    if (level_->seen_.count(page) != 0 || !seen_.insert(page).second) {
      tier_.note_sighting(page);
    } else {
      deferred_.push_back(page);
    }
    return;
  }
  if (seen_.insert(page).second) {
    tier_.note_disk_read(page);
  } else {
    tier_.note_sighting(page);
  }
}

void TierTouch::merge(const TierTouch& task) {
  // Replaying through visit also fills this recorder's seen_. If two tasks both deferred page
  // 8192, the first merge counts a disk read and the second a sighting.
  for (uint64_t page : task.deferred_) visit(page);
}

void note_rank_access(ShardEngine& store, std::span<const uint32_t> ranks) {
  store.access_log.note(ranks);
}

}  // namespace orvane_engine::fatnode
