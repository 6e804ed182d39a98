/*
 * Creates a partition walk, marks the ids it visits and gives its memory back at the end.
 * partition_walk_new sizes the visited state, has the node admit it, and then places the seeds
 * through walk_place, which marks each id and pushes the new ones to the frontier runs of their
 * level. An id counts once, whether it is found in an image or recorded as absent. Bytes admitted
 * are noted in the walk as charges, and partition_walk_finish, which the destructor also calls,
 * returns their sum.
 */
#include "orvane_engine/src/walks/walk_state.hpp"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <filesystem>

#include "orvane_engine/src/fatnode/fat_read.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/runtime/memory.hpp"
#include "orvane_engine/src/runtime/pool_sizing.hpp"
#include "orvane_engine/src/runtime/settings.hpp"
#include "orvane_engine/src/walks/walk_budget.hpp"

namespace orvane_engine::walks {
namespace {

uint64_t pool_width() { return std::max<uint64_t>(1, runtime::pool_size_once().width); }

// Shard counts must be powers of two because a mask picks the shard: 0 and 1 give 1, and 6 gives
// 8.
uint64_t next_pow2(uint64_t w) { return w < 2 ? 1 : std::bit_ceil(w); }

// A bare file name has an empty parent, which stands for the current directory.
std::string parent_dir(const std::string& path) {
  std::string d = std::filesystem::path(path).parent_path().string();
  return d.empty() ? "." : d;
}

// True for the one caller that turned the bit on, even when several race for it. Relaxed order is
// enough to decide that, but it publishes no other data.
bool test_and_set(std::atomic<uint64_t>& word, uint64_t bit) {
  const uint64_t m = 1ull << bit;
  return (word.fetch_or(m, std::memory_order_relaxed) & m) == 0;
}

}  // namespace

// ---- VisitedSmallSet ----------------------------------------------------------------

VisitedSmallSet::VisitedSmallSet(uint64_t width, uint64_t cap)
    : shards_(next_pow2(width)), mask_(shards_.size() - 1), cap_(cap), bytes_(128 * shards_.size()) {}

// Marks an id and answers whether it was new. Slots hold id + 1 so that 0 can mean empty, and
// separate multipliers pick the shard and the slot, so ids sharing a shard still spread over its
// slots.
bool VisitedSmallSet::insert(uint64_t id) {
  Shard& s = shards_[((id * 0xD6E8FEB86659FD93ull) >> 40) & mask_];
  uint64_t grew = 0;
  bool fresh = false;
  {
    base::MutexGuard g(s.mu);
    // The table doubles before it is more than half full, so probing always meets an empty slot.
    // With 16 slots and 8 ids, 16 < 18 holds and the table grows to 32, even if the id at hand
    // proves to be a duplicate.
    if (s.slots.size() < 2 * s.count + 2) {
      grew = s.slots.size() * 8;
      std::vector<uint64_t> bigger(s.slots.size() * 2, 0);
      const uint64_t m = bigger.size() - 1;
      for (uint64_t v : s.slots) {
        if (v == 0) continue;
        // This must stay the hash used for probing below, or moved ids would not be found again.
        uint64_t at = (((v - 1) * 0x9E3779B97F4A7C15ull) >> 17) & m;
        while (bigger[at] != 0) at = (at + 1) & m;
        bigger[at] = v;
      }
      s.slots.swap(bigger);
    }
    const uint64_t m = s.slots.size() - 1;
    uint64_t at = ((id * 0x9E3779B97F4A7C15ull) >> 17) & m;
    for (;;) {
      if (s.slots[at] == id + 1) break;
      if (s.slots[at] == 0) {
        s.slots[at] = id + 1;
        ++s.count;
        fresh = true;
        break;
      }
      at = (at + 1) & m;
    }
  }
  // Accounting waits until the shard lock is dropped.
  if (grew != 0) {
    bytes_.fetch_add(grew);
    // A value here means the node refused the bytes. The id stays inserted and the growth is kept
    // apart from charged_, because finish must release only what was admitted.
    if (walk_node_admit(grew, cap_, false)) {
      refused_.fetch_add(grew);
    } else {
      charged_.fetch_add(grew);
    }
  }
  return fresh;
}

// Shards are locked one after another, so during inserts the sum is not a snapshot of a single
// moment.
uint64_t VisitedSmallSet::ids() const {
  uint64_t n = 0;
  for (const Shard& s : shards_) {
    base::MutexGuard g(s.mu);
    n += s.count;
  }
  return n;
}

// ---- marks --------------------------------------------------------------------------

bool walk_id_set_insert(WalkState& w, uint64_t id) {
  if (w.small) return w.small->insert(id);
  return test_and_set(w.id_bits[id / 64], id % 64);
}

bool walk_rank_set_insert(WalkState& w, uint64_t image, uint64_t rank) {
  return test_and_set(w.rank_bits[image][rank / 64], rank % 64);
}

// Answers image and rank when the id is newly visited. Nullopt covers a level past the maximum, a
// partition without an image, a failed lookup, an absent id and a repeat alike.
std::optional<std::pair<uint64_t, uint32_t>> walk_mark_id(WalkState& w, uint64_t id, uint32_t level) {
  if (level > w.max_level) return std::nullopt;
  const uint64_t p = w.part.apply(id);
  if (p >= w.table.size() || w.table[p] < 0 || static_cast<uint64_t>(w.table[p]) >= w.images.size()) {
    return std::nullopt;
  }
  const uint64_t i = static_cast<uint64_t>(w.table[p]);
  WalkImage& im = w.images[i];
  auto rank = fatnode::image_rank_of_id(*im.store, im.facts, id, im.ranks);
  if (!rank.ok()) return std::nullopt;
  if (!rank.value()) {
    // An id the image lacks is recorded as absent, except at level 0, where it is dropped without
    // a trace.
    if (level != 0) walk_mark_absent(w, id, level);
    return std::nullopt;
  }
  const uint64_t r = *rank.value();
  if (r >= (1ull << 32)) return std::nullopt;
  if (w.dense) {
    if (id > w.max_id) return std::nullopt;
    if (!walk_id_set_insert(w, id)) return std::nullopt;
    // For an image without a rank table the id mark alone settles the visit, and no rank bits are
    // allocated for it on a dense walk. Other images must pass the rank mark too.
    if (im.identity) {
      ++w.visits;
      return std::pair<uint64_t, uint32_t>{i, static_cast<uint32_t>(r)};
    }
  }
  if (!walk_rank_set_insert(w, i, r)) return std::nullopt;
  ++w.visits;
  return std::pair<uint64_t, uint32_t>{i, static_cast<uint32_t>(r)};
}

void walk_mark_absent(WalkState& w, uint64_t id, uint32_t level) {
  // Dense walks share the id marks with found ids, so a repeat ends here. Ids above max_id have no
  // mark and depend on the absent set alone.
  if (w.dense && id <= w.max_id && !walk_id_set_insert(w, id)) return;
  if (!w.absent.insert(id).second) return;
  ++w.visits;
  if (w.collect_on) w.collected_map[level].push_back(id);
  ++w.absent_counts[level];
}

// ---- frontier runs --------------------------------------------------------------------

LevelRuns walk_frontier_states(WalkState& w, uint32_t level) {
  if (auto it = w.levels.find(level); it != w.levels.end()) {
    LevelRuns runs = std::move(it->second);
    w.levels.erase(it);
    return runs;
  }
  const uint64_t budget = runtime::walk_frontier_budget_pages();
  const uint64_t c = walk_chunk_ranks();
  LevelRuns runs;
  for (size_t i = 0; i < w.images.size(); ++i) {
    const WalkImage& im = w.images[i];
    FrontierRunConfig cfg;
    cfg.dir = im.dir;
    // Process id, walk id, level and image index keep the run files of different walks apart, as
    // in "x.walk.41.7.L2.i0".
    cfg.stem = im.path + ".walk." + std::to_string(::getpid()) + "." + std::to_string(w.walk_id) + ".L" +
               std::to_string(level) + ".i" + std::to_string(i);
    cfg.ranks = im.ranks;
    cfg.threshold = c;
    cfg.budget_pages = budget;
    cfg.node_limit = w.visited_cap;
    cfg.width = w.width;
    runs.push_back(std::make_unique<FrontierRun>(std::move(cfg)));
  }
  return runs;
}

base::Status walk_place(WalkState& w, uint32_t level, std::span<const CutPair> pairs) {
  LevelRuns runs = walk_frontier_states(w, level);
  std::vector<FrontierRun*> ptrs;
  for (auto& r : runs) ptrs.push_back(r.get());
  FrontierStaging staging(ptrs);
  for (const CutPair& p : pairs) {
    if (auto hit = walk_mark_id(w, p.first, level)) staging.push(hit->first, hit->second);
  }
  IoStatus s = staging.flush();
  // The runs go back before the flush status is looked at, so a failed level still belongs to the
  // walk and is cleared with it.
  w.levels[level] = std::move(runs);
  if (!s.ok()) return base::error(walk_error_text(s.error().text()));
  return base::ok_status();
}

// ---- creation ------------------------------------------------------------------------

PartitionTable::PartitionTable(uint64_t partitions, std::span<const uint64_t> shard_gs,
                               std::span<const uint64_t> position_image)
    : partitions_(partitions) {
  const size_t n = std::min(shard_gs.size(), position_image.size());
  // Small partition counts get a direct array; larger ones keep a sorted list of the named
  // partitions, so memory follows the images instead of the count.
  if (partitions <= kDensePartitions) {
    dense_.assign(partitions, -1);
    for (size_t k = 0; k < n; ++k) {
      if (shard_gs[k] < partitions) dense_[shard_gs[k]] = static_cast<int32_t>(position_image[k]);
    }
    return;
  }
  for (size_t k = 0; k < n; ++k) {
    if (shard_gs[k] < partitions) named_.emplace_back(shard_gs[k], static_cast<int32_t>(position_image[k]));
  }
  // Stability keeps equal partitions in position order. Entries 7 to 0, 3 to 1 and 7 to 2 sort as
  // 3 to 1, 7 to 0, 7 to 2, and the pass below keeps 3 to 1 and 7 to 2.
  std::stable_sort(named_.begin(), named_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Keep the last position of each partition, as the array does.
  std::vector<std::pair<uint64_t, int32_t>> kept;
  for (size_t i = 0; i < named_.size(); ++i) {
    if (i + 1 < named_.size() && named_[i + 1].first == named_[i].first) continue;
    kept.push_back(named_[i]);
  }
  named_ = std::move(kept);
}

// Answers -1 for a partition out of range or without an image, which walk_mark_id tests before
// indexing images.
int32_t PartitionTable::operator[](uint64_t p) const {
  if (p >= partitions_) return -1;
  if (partitions_ <= kDensePartitions) return dense_[p];
  const auto it = std::lower_bound(named_.begin(), named_.end(), p,
                                   [](const std::pair<uint64_t, int32_t>& e, uint64_t v) { return e.first < v; });
  return it != named_.end() && it->first == p ? it->second : -1;
}

base::Status walk_images_check(std::string_view label, std::span<ShardEngine* const> distinct, size_t positions,
                               size_t shard_gs) {
  if (positions == 0 || positions != shard_gs) {
    return base::error(std::string(label) + ": images/shard_gs mismatch");
  }
  for (ShardEngine* e : distinct) {
    if (fatnode::fat_store_facts(*e) == nullptr) return base::error(std::string(label) + ": not a fat image");
  }
  return base::ok_status();
}

base::Result<std::unique_ptr<WalkState>> partition_walk_new(const WalkArgs& a) {
  auto w = std::make_unique<WalkState>();
  w->released = true;  // nothing admitted yet: a refusal below releases nothing
  const uint64_t pp = std::max<uint64_t>(a.partitions, 1);
  w->table = PartitionTable(pp, a.shard_gs, a.position_image);
  w->part = ModConsts::of(pp);
  uint64_t total_ranks = 0;
  for (ShardEngine* e : a.images) {
    WalkImage im;
    im.store = e;
    if (const fatnode::FatFacts* f = fatnode::fat_store_facts(*e)) {
      im.facts = *f;
      im.ranks = f->node_count;
    }
    im.identity = !im.facts.rank_table;
    im.path = e->path;
    im.dir = parent_dir(e->path);
    total_ranks += im.ranks;
    w->images.push_back(std::move(im));
  }
  // The id at the last rank of each image feeds max_id, which bounds the id marks; a dense walk
  // turns down found ids above it.
  for (WalkImage& im : w->images) {
    if (im.ranks == 0) continue;
    auto id = fatnode::image_id_at_rank(*im.store, im.facts, im.ranks - 1);
    if (id.ok() && id.value()) w->max_id = std::max(w->max_id, *id.value());
  }
  // Dense means an id bitmap would cost at most about 8 bytes per rank plus 128 KiB. For 1000
  // ranks max_id must be below 64000 + 1048576 = 1112576.
  w->dense = total_ranks != 0 && w->max_id < sat_add(sat_mul(64, total_ranks), 1ull << 20);
  w->id_words = w->dense ? w->max_id / 64 + 1 : 0;
  w->width = pool_width();
  const uint64_t n = w->images.size();
  uint64_t bits_words = 0;
  for (const WalkImage& im : w->images) {
    // The same condition guards the allocation below and matches the early return in walk_mark_id;
    // the three have to change together.
    if (w->dense && im.identity) continue;
    bits_words += std::max<uint64_t>(1, (im.ranks + 63) / 64);
  }
  // The starting size of the sharded set, 128 bytes per shard, as its constructor counts it. Later
  // growth is admitted by insert.
  const uint64_t s0 = w->dense ? 128 * next_pow2(w->width) : 0;
  w->visited_bytes = sat_add(s0, sat_mul(8, bits_words));
  const uint64_t c = walk_chunk_ranks();
  w->node_memory = runtime::node_memory();
  w->walk_pool = runtime::walk_pool_bytes();
  w->cut_cap = runtime::walk_cut_cap_bytes(w->node_memory);
  w->cut_in_cap = runtime::walk_cut_cap_bytes(w->node_memory);
  const uint64_t per_images = sat_mul(sat_add(sat_mul(4096, w->width), 0x42000), n);
  w->expansion_bytes = sat_add(per_images, sat_mul(8, c));
  w->visited_cap = runtime::walk_visited_cap_bytes(w->node_memory);
  // This test is needed besides the node's admission, since an idle node admits a walk of any
  // size.
  if (w->visited_bytes > w->visited_cap) {
    return base::error(walk_refusal("the visited bitmaps need " + std::to_string(w->visited_bytes) +
                                    " B, over the walk's cap " + std::to_string(w->visited_cap) +
                                    " B (an eighth of the node's memory, " + std::to_string(w->node_memory) + " B)"));
  }
  // The first charge covers no more ranks than there are seeds: 10 seeds cost 80 bytes even when C
  // is 1023.
  const uint64_t chunk = sat_mul(8, std::min<uint64_t>(c, a.seeds.size()));
  const uint64_t need = sat_add(sat_add(w->visited_bytes, per_images), chunk);
  if (auto total = walk_node_admit(need, w->visited_cap)) {
    return base::error(walk_refusal_text(
        "in flight: the walks live on this node hold " + std::to_string(*total) +
        " B of unspillable state (visited bitmaps + chunk transients), this walk needs " + std::to_string(need) +
        " B, and the node admits " + std::to_string(w->visited_cap) + " B over all its walks (an eighth of its memory, " +
        std::to_string(w->node_memory) + " B): retry when a walk finishes"));
  }
  runtime::counter_set(runtime::walk_extra[runtime::WalkExtra::kDeclaredTotal],
              sat_add(sat_add(sat_add(w->walk_pool, w->expansion_bytes), sat_add(w->visited_bytes, w->cut_cap)),
                      w->cut_in_cap));
  runtime::counter_set(runtime::walk_extra[runtime::WalkExtra::kPoolFigure], w->walk_pool);
  w->live_walks = walk_live_count().fetch_add(1) + 1;
  // From here on the destructor gives back the count and the charge, which covers the error return
  // in the seed loop.
  w->released = false;
  w->charge = need;
  w->chunk_charge = chunk;
  w->rank_bits.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const WalkImage& im = w->images[i];
    if (w->dense && im.identity) continue;
    w->rank_bits[i] = std::vector<std::atomic<uint64_t>>(std::max<uint64_t>(1, (im.ranks + 63) / 64));
  }
  if (w->dense) w->small = std::make_unique<VisitedSmallSet>(w->width, w->visited_cap);
  w->walk_id = walk_next_id();
  w->max_level = a.max_level;

  // Neighbouring seeds of one level are placed together. Levels 0, 0, 2, 1 make three batches, and
  // a level that comes up again adds to its existing runs.
  for (size_t at = 0; at < a.seeds.size();) {
    const uint32_t level = a.seeds[at].second;
    size_t end = at;
    while (end < a.seeds.size() && a.seeds[end].second == level) ++end;
    if (level <= a.max_level) {
      base::Status s = walk_place(*w, level, std::span<const CutPair>(a.seeds).subspan(at, end - at));
      if (!s.ok()) return base::error(s.error());
    }
    at = end;
  }
  return w;
}

// ---- reading and ending ------------------------------------------------------------------

void partition_walk_finish(WalkState& w) {
  if (w.released) return;
  w.released = true;
  w.levels.clear();
  uint64_t small_growth = 0;
  if (w.small) {
    // The growth must be read before the set is destroyed, or its bytes would stay on the node's
    // total.
    small_growth = w.small->charged();
    w.small.reset();
  }
  w.rank_bits.clear();
  w.id_bits = std::vector<std::atomic<uint64_t>>();
  w.sent = {};
  w.absent = {};
  w.absent_counts.clear();
  w.collected_map.clear();
  w.collected = {};
  walk_live_count().fetch_sub(1);
  walk_node_release(sat_add(sat_add(w.growth_charge, w.charge), small_growth));
  w.charge = w.chunk_charge = w.growth_charge = 0;
}

WalkState::~WalkState() { partition_walk_finish(*this); }

// Moves the answer out, so a second call gets an empty list. A failed walk answers its stored
// error instead.
base::Result<std::vector<uint64_t>> take_collected(WalkState& w) {
  if (w.released) {
    return base::error("partition_walk: take_collected on a released walk: the finish fan must run after the collect fan");
  }
  if (w.failed) return base::error(*w.failed);
  return std::exchange(w.collected, {});
}

std::array<uint64_t, 7> walk_budget_figures(const WalkState& w) {
  return {w.walk_pool, w.visited_bytes, w.expansion_bytes, w.cut_cap, w.cut_in_cap, w.node_memory, w.live_walks};
}

std::string walk_refuse_incoming(const WalkState& w, uint32_t level, uint64_t ids, uint64_t declared) {
  // An id is counted at 16 bytes, the size of a CutPair in memory, so 1000 ids show as 16000 B.
  return walk_refusal("level " + std::to_string(level) + "'s incoming cut holds " + std::to_string(ids) + " ids (" +
                      std::to_string(sat_mul(ids, 16)) + " B), over the walk's incoming cap cut_in " +
                      std::to_string(w.cut_in_cap) + " B (declared " + std::to_string(declared) +
                      " B: a sixteenth of the node's memory, KORVEL_WALK_CUT_CAP_BYTES)");
}

// Admits 8 bytes per id before appending. On refusal the collected ids stay as they were, and on
// success growth_charge remembers the bytes for finish.
base::Status walk_collect_admit(WalkState& w, std::vector<uint64_t>&& ids) {
  if (ids.empty()) return base::ok_status();
  const uint64_t need = sat_mul(8, ids.size());
  if (auto total = walk_node_admit(need, w.visited_cap)) {
    return base::error(walk_labelled_refusal(
        *total, "the walk's collected answer (" + std::to_string(ids.size()) + " more ids)", need, w.visited_cap));
  }
  w.growth_charge += need;
  w.collected.insert(w.collected.end(), ids.begin(), ids.end());
  return base::ok_status();
}

namespace {
// A value of -1 means not yet initialised.
std::atomic<int64_t>& snh_word() {
  static std::atomic<int64_t> gate{-1};
  return gate;
}
}  // namespace

uint32_t walk_snh_gate() {
  int64_t v = snh_word().load();
  if (v < 0) {
    int64_t fresh = runtime::snh_gate_initial();
    // If another thread has set the gate meanwhile, the exchange fails and its value stands; the
    // reload then answers that one.
    snh_word().compare_exchange_strong(v, fresh);
    v = snh_word().load();
  }
  return static_cast<uint32_t>(v);
}

uint32_t walk_snh_set(uint64_t m) {
  // Reading through the gate initialises it first, so the earlier value answered is never -1.
  const uint32_t before = walk_snh_gate();
  // Values above 2 are stored as 2.
  snh_word().store(static_cast<int64_t>(std::min<uint64_t>(m, 2)));
  return before;
}

}  // namespace orvane_engine::walks
