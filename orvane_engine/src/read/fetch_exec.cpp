#include "orvane_engine/src/read/fetch_exec.hpp"

#include <immintrin.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/src/panic.hpp"
#include "orvane_engine/src/store/container.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/io/file_io.hpp"
#include "orvane_engine/src/io/log_pages.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/store/engine_services.hpp"
#include "orvane_engine/src/read/fetch_planner.hpp"
#include "orvane_engine/src/runtime/worker_pool.hpp"
#include "orvane_engine/src/store/store_state.hpp"

namespace orvane_engine::read {

namespace {

using io::IoError;
using io::IoResult;
using io::WarmPageTable;

constexpr uint64_t kPage = 4096;
constexpr uint64_t kPageMask = ~(kPage - 1);
constexpr uint64_t kLastSlot = kPage - kContainerBytes;
// At most this many parts of a batch's lookups run at once, each of at
// least kResolvePartIds ids (fewer would cost the pool more than it saves).
constexpr size_t kResolveParts = 8;
constexpr size_t kResolvePartIds = 2048;
// The waves whose pages are read together: at least 4096 ids, and more
// while their distinct pages stay within 4096 (16 MiB), so that a batch
// whose ids share pages reads them all at once.
constexpr size_t kReadGroupIds = 4 * kFetchWaveIds;
constexpr size_t kReadGroupPages = kReadGroupIds;
// A streamed group's first wave is looked up in this many parts side by
// side, so that its reads start sooner (a quarter wave's lookup, not a
// whole one's, before the first submit).
constexpr size_t kFirstWaveParts = 4;
// Pages a stretch of neighbours holds on average, at least, for a first
// part's pages to be read before the rest of its wave is looked up (four
// in five pages asked for still reads them in few reads).
constexpr size_t kPackedRunPages = 4;

std::atomic<WaveReadaheadHook> g_wave_readahead{nullptr};

// One aligned page for positional O_DIRECT reads, made when first needed.
class Scratch {
 public:
  uint8_t* page() {
    if (buf_.addr() == nullptr) buf_ = io::page_buf_alloc(kPage);
    return buf_.addr();
  }

 private:
  io::PageBuf buf_;
};

// One whole page, exactly (the end of file before 4096 bytes is an error).
io::IoStatus pread_page(int fd, uint64_t page, uint8_t* dst) { return io::pread_exact(fd, dst, kPage, page); }

void check_position(uint64_t pos) {
  if (pos > kLastSlot) base::panic("fetch_execute: container position " + std::to_string(pos) + " past 4032");
}

void sort_unique(std::vector<uint64_t>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

bool sorted_has(const std::vector<uint64_t>& v, uint64_t x) { return std::binary_search(v.begin(), v.end(), x); }

// The pages a group of waves read from the device, kept until the group is
// served. The
// warm table places a page by its page number alone, so pages of one wave
// that share a slot would push each other out before they are served (hot
// records a fixed stride apart put most of a wave into a few slots), and
// each page pushed out would be read again, alone. Reads of up to
// kWarmRingBatch pages use a buffer that is the thread's own and outlives
// the call (every by-id fetch of a shard's arm thread lands there); longer
// ones, and a call nested inside another on the same thread, use one of
// their own that goes with the call, so no thread keeps more than 1 MiB.
// The thread's own kWarmRingBatch pages for a call's reads, kept between
// calls (already faulted in); a call nested inside another on the same
// thread finds them taken.
class ThreadPages {
 public:
  ThreadPages() : nested_(t_busy) { t_busy = true; }
  ~ThreadPages() {
    if (!nested_) t_busy = false;
  }
  ThreadPages(const ThreadPages&) = delete;
  ThreadPages& operator=(const ThreadPages&) = delete;
  bool nested() const { return nested_; }
  io::PageBuf& buf() {
    if (t_buf.len() < kWarmRingBatch * kPage) t_buf = io::page_buf_alloc(kWarmRingBatch * kPage);
    return t_buf;
  }

 private:
  static thread_local io::PageBuf t_buf;
  static thread_local bool t_busy;
  bool nested_;
};
thread_local io::PageBuf ThreadPages::t_buf;
thread_local bool ThreadPages::t_busy = false;

class WavePages {
 public:
  WavePages() = default;
  WavePages(const WavePages&) = delete;
  WavePages& operator=(const WavePages&) = delete;

  // Reads `pages` (ascending, distinct), runs of neighbours as one read,
  // handing each read to `landed` as it settles (its pages are then at
  // at(i) where whole(i)).
  void read(const store::ShardEngine& engine, std::span<const uint64_t> pages, io::PageRunLanded landed) {
    runtime::counter_bump(runtime::snapshot[runtime::Snapshot::kPrefetchPageReads], pages.size());
    pages_.assign(pages.begin(), pages.end());
    const uint64_t need = pages.size() * kPage;
    io::PageBuf& buf = thread_.nested() || pages.size() > kWarmRingBatch ? own_ : thread_.buf();
    if (buf.len() < need) buf = io::page_buf_alloc(need);
    base_ = buf.addr();
    (void)io::read_page_list(engine.log_fd, engine.belt_file_key, pages_, base_, kWarmRingBatch, whole_, landed);
    whole_.resize(pages_.size(), 0);
  }
  void clear() { pages_.clear(); }
  bool whole(size_t i) const { return whole_[i] != 0; }
  const uint8_t* at(size_t i) const { return base_ + i * kPage; }
  // The page's bytes when this wave read it whole, else nullptr.
  const uint8_t* page(uint64_t page) const {
    const auto it = std::lower_bound(pages_.begin(), pages_.end(), page);
    if (it == pages_.end() || *it != page) return nullptr;
    const size_t i = static_cast<size_t>(it - pages_.begin());
    return whole_[i] != 0 ? base_ + i * kPage : nullptr;
  }

 private:
  ThreadPages thread_;
  io::PageBuf own_;
  uint8_t* base_ = nullptr;
  std::vector<uint64_t> pages_;
  std::vector<uint8_t> whole_;
};

// Serves a read group's ids as the reads of their pages land. The first
// read to land sorts the group's ids by read-set page (while the others are
// in flight); each landed page is installed into its warm slot and its ids
// are copied out of the group's buffer. Ids on no read-set page, on a page
// that did not come back whole or never was read, and ids the id-by-id
// path must judge (an output slot or position out of range) are left to
// later(), ascending. Nothing here throws while reads are in flight.
class GroupServe {
 public:
  struct Call {
    const uint64_t* offsets;
    uint8_t* out;
    uint64_t out_len;
    size_t from, to;
    bool zero_unserved;
    WarmPageTable* table;
    io::TierStats* tier;  // null when not recording
    const std::vector<uint64_t>* pages;  // the read set, ascending
    const WavePages* read;
    std::vector<uint64_t>* counted;      // pages counted as read from the device
  };

  // Everything the callbacks fill is sized here, so that nothing they do
  // allocates (or throws) while the device still writes into the buffer.
  void begin(const Call& call) {
    c_ = call;
    sorted_ = false;
    const size_t m = c_.to - c_.from;
    later_.clear();
    later_.reserve(m);
    done_.assign(c_.pages->size(), 0);
    page_of_.resize(m);
    starts_.assign(c_.pages->size() + 1, 0);
    fill_.reserve(c_.pages->size() + 1);
    by_page_.reserve(m);
    c_.counted->reserve(c_.pages->size());
    if (c_.pages->empty()) sort_ids();
  }

  static void landed(void* self, size_t first, uint64_t count) {
    static_cast<GroupServe*>(self)->serve_pages(first, count);
  }

  // After the group's read: what never landed goes to later().
  void finish() {
    if (!sorted_) sort_ids();
    for (size_t k = 0; k < done_.size(); ++k) {
      if (done_[k] == 0) defer_page(k);
    }
    std::sort(later_.begin(), later_.end());
  }

  const std::vector<size_t>& later() const { return later_; }

 private:
  static constexpr uint32_t kNoPageIndex = UINT32_MAX;

  void sort_ids() {
    sorted_ = true;
    const std::vector<uint64_t>& pages = *c_.pages;
    const size_t m = c_.to - c_.from;
    for (size_t i = c_.from; i < c_.to; ++i) {
      uint32_t& at = page_of_[i - c_.from];
      at = kNoPageIndex;
      const uint64_t o = c_.offsets[i];
      if (o == store::kNoOffset) {
        if (c_.zero_unserved) std::memset(c_.out + i * kContainerBytes, 0, kContainerBytes);
        continue;
      }
      const uint64_t page = o & kPageMask;
      const auto it = pages.empty() ? pages.end() : std::lower_bound(pages.begin(), pages.end(), page);
      if (it == pages.end() || *it != page || (o & (kPage - 1)) > kLastSlot ||
          (i + 1) * kContainerBytes > c_.out_len) {
        later_.push_back(i);
        continue;
      }
      at = static_cast<uint32_t>(it - pages.begin());
      ++starts_[at + 1];
    }
    for (size_t k = 0; k < pages.size(); ++k) starts_[k + 1] += starts_[k];
    by_page_.resize(starts_.back());
    fill_ = starts_;
    for (size_t j = 0; j < m; ++j) {
      if (page_of_[j] != kNoPageIndex) by_page_[fill_[page_of_[j]]++] = static_cast<uint32_t>(c_.from + j);
    }
  }

  void defer_page(size_t k) {
    for (uint32_t q = starts_[k]; q < starts_[k + 1]; ++q) later_.push_back(by_page_[q]);
  }

  void serve_pages(size_t first, uint64_t count) {
    if (!sorted_) sort_ids();
    for (size_t k = first; k < first + count; ++k) {
      done_[k] = 1;
      if (!c_.read->whole(k)) {
        defer_page(k);
        continue;
      }
      const uint64_t page = (*c_.pages)[k];
      const uint8_t* bytes = c_.read->at(k);
      (void)io::warm_install(*c_.table, page, bytes);
      for (uint32_t q = starts_[k]; q < starts_[k + 1]; ++q) {
        const size_t i = by_page_[q];
        std::memcpy(c_.out + i * kContainerBytes, bytes + (c_.offsets[i] & (kPage - 1)), kContainerBytes);
        if (c_.tier == nullptr) continue;
        if (q == starts_[k]) {
          c_.counted->push_back(page);
          c_.tier->note_disk_read(page);
          c_.tier->add_disk_pages(1);
        } else {
          c_.tier->note_sighting(page);
        }
      }
    }
  }

  Call c_{};
  bool sorted_ = false;
  std::vector<uint32_t> page_of_;  // per id of the group: its read-set page, or none
  std::vector<uint32_t> starts_;   // per read-set page: where its ids start in by_page_
  std::vector<uint32_t> fill_;
  std::vector<uint32_t> by_page_;  // the group's ids, by read-set page, ascending within one
  std::vector<uint8_t> done_;      // per read-set page: handed over by its read
  std::vector<size_t> later_;
};

// The first read group of a large call, read while its ids are still being
// looked up: each wave's ids are located, and the pages of theirs that no
// earlier wave asked for go to the device at once, so the lookups of the
// waves after it run while those pages are read. A page that lands is
// installed into its warm slot and the ids known on it so far are copied out
// of the group's buffer; an id found later on a page that already landed is
// copied at once. The group is cut where the waves' reads would pass
// kReadGroupPages, by the rule the other groups are cut by. Ids on warm or
// belt pages, on pages that came back short or never were read, and ids the
// id-by-id path must judge go to later(), ascending, as GroupServe leaves
// them. Nothing enters the warm table until every wave has been looked at,
// so each page is judged warm or not by the table as the group found it,
// as a group judged all at once is.
class StreamGroup {
 public:
  struct Call {
    store::ShardEngine* engine;
    const store::LocateIndex* index;
    std::span<const uint64_t> ids;
    uint64_t* offsets;
    uint8_t* out;
    uint64_t out_len;
    bool zero_unserved;
    WarmPageTable* table;
    io::TierStats* tier;             // null when not recording
    std::vector<uint64_t>* counted;  // pages counted as read from the device
  };

  // Looks up every id of the call and reads and serves the group's; answers
  // where the group ends. The waves are looked up by the pool in order of
  // claim (the first in kFirstWaveParts parts); the streaming thread asks
  // for each wave's pages as soon as that wave is looked up, and looks a
  // part up itself when none is being looked up for it. A lookup's failure
  // is raised once all tasks have ended, the first part's first.
  size_t run(const Call& call) {
    c_ = call;
    const size_t n = c_.ids.size();
    waves_ = (n + kFetchWaveIds - 1) / kFetchWaveIds;
    parts_ = waves_ + kFirstWaveParts - 1;
    states_ = std::make_unique<std::atomic<uint8_t>[]>(parts_);
    failures_.assign(parts_, nullptr);
    // The first part is the streaming thread's own, so that its reads never
    // wait on a pool thread's start; the pool looks the rest of the first
    // wave up beside it.
    claim_.store(1, std::memory_order_relaxed);
    size_t end = 0;
    // The calling thread runs the last task: the streaming one. A helper
    // that runs on the calling thread instead (the batch run inline, in list
    // order, while another batch holds the pool) leaves every part to the
    // stream, which looks up what no one has claimed: otherwise the first
    // helper would look every id up before the stream read a page.
    runtime::Tasks tasks;
    const size_t helpers = std::min<size_t>(kResolveParts, waves_) - 1;
    for (size_t h = 0; h < helpers; ++h) {
      tasks.emplace_back([this] {
        if (!runtime::on_pool_worker()) return;
        while (look_up_claimed()) {
        }
      });
    }
    tasks.emplace_back([this, &end] { end = stream(); });
    runtime::worker_pool_start();
    runtime::run_scoped_or_inline(std::move(tasks), 0, 0);
    for (const std::exception_ptr& e : failures_) {
      if (e) std::rethrow_exception(e);
    }
    return end;
  }

 private:
  // Claims the next part not yet claimed and looks it up; false when none
  // is left.
  bool look_up_claimed() {
    const size_t p = claim_.fetch_add(1, std::memory_order_relaxed);
    if (p >= parts_) return false;
    look_up(p);
    return true;
  }

  // Part p's ids, [first, second): the first wave's kFirstWaveParts parts,
  // then one part a wave.
  std::pair<size_t, size_t> part_ids(size_t p) const {
    constexpr size_t kPart = kFetchWaveIds / kFirstWaveParts;
    if (p < kFirstWaveParts) return {p * kPart, p + 1 == kFirstWaveParts ? kFetchWaveIds : (p + 1) * kPart};
    const size_t from = (p - kFirstWaveParts + 1) * kFetchWaveIds;
    return {from, std::min<size_t>(from + kFetchWaveIds, c_.ids.size())};
  }

  void look_up(size_t p) {
    const auto [from, to] = part_ids(p);
    uint8_t state = kLookedUp;
    try {
      const std::span<const uint64_t> wave_ids = c_.ids.subspan(from, to - from);
      const std::span<uint64_t> wave_offsets(c_.offsets + from, to - from);
      c_.index->locate_batch(wave_ids, wave_offsets);
      c_.engine->store->live.dead_plane().mask_batch(wave_ids, wave_offsets);
    } catch (...) {
      failures_[p] = std::current_exception();
      state = kFailed;
    }
    states_[p].store(state, std::memory_order_release);
  }

  // Waits for wave `w`'s lookup (looking parts up meanwhile while any are
  // unclaimed); false when it failed.
  bool await_wave(size_t w) {
    const size_t first = w == 0 ? 0 : w + kFirstWaveParts - 1;
    const size_t last = w == 0 ? kFirstWaveParts - 1 : first;
    for (size_t p = first; p <= last; ++p) {
      if (!await_part(p)) return false;
    }
    return true;
  }

  bool await_part(size_t p) {
    for (;;) {
      const uint8_t state = states_[p].load(std::memory_order_acquire);
      if (state != kPending) return state == kLookedUp;
      if (claim_.load(std::memory_order_relaxed) <= p) {
        (void)look_up_claimed();
        continue;
      }
      if (reading_) reading_ = stream_.pump(false).ok();
      _mm_pause();
    }
  }

  size_t stream() {
    look_up(0);
    const size_t n = c_.ids.size();
    const size_t cap = std::min<size_t>(n, kReadGroupPages);
    // The thread's pages first; a group that reads more reads the rest
    // into memory of its own, made when the thread's are full.
    first_ = thread_.nested() ? nullptr : thread_.buf().addr();
    first_pages_ = first_ == nullptr ? 0 : kWarmRingBatch;
    more_ = nullptr;
    cap_ = cap;
    slots_ = std::bit_ceil(2 * cap);
    keys_.assign(slots_, 0);
    index_of_.assign(slots_, 0);
    head_.assign(cap, kNone);
    landed_.assign(cap, 0);
    link_.assign(n, kNone);
    order_.clear();
    order_.reserve(cap);
    asked_ = 0;
    asking_ = true;
    landed_early_.clear();
    landed_early_.reserve(cap);
    later_.clear();
    later_.reserve(n);
    c_.counted->reserve(cap);
    fresh_.reserve(kFetchWaveIds);
    waiting_.reserve(kFetchWaveIds);
    belt::Belt& belt = c_.engine->pages().belt();
    const bool armed = belt.armed();
    if (first_ == nullptr) grow();
    reading_ = stream_.open(c_.engine->log_fd, c_.engine->belt_file_key, first_ != nullptr ? first_ : more_,
                            kWarmRingBatch, whole_, {&StreamGroup::landed, this}).ok();
    size_t to = 0;
    while (to < n) {
      const size_t wave_to = std::min<size_t>(to + kFetchWaveIds, n);
      if (to >= kReadGroupIds && asked_ + (wave_to - to) > kReadGroupPages) break;
      fresh_.clear();
      waiting_.clear();
      size_t from = to;
      if (to == 0) {
        // This thread's own part of the first wave is looked up already.
        // When its pages lie packed together (ids a relocation moved side
        // by side), the rest of the wave can add few pages between them, so
        // they go to the device now rather than after the other parts.
        if (!await_part(0)) break;
        from = part_ids(0).second;
        ask(belt, armed, 0, from);
        std::sort(fresh_.begin(), fresh_.end());
        if (packed(fresh_)) {
          send();
          fresh_.clear();
          waiting_.clear();
        }
      }
      if (!await_wave(to / kFetchWaveIds)) break;
      ask(belt, armed, from, wave_to);
      std::sort(fresh_.begin(), fresh_.end());
      send();
      to = wave_to;
    }
    // The belt's pages first, as a group judged at once installs them
    // before its reads land; a page whose slot is busy is served from the
    // belt id by id.
    for (size_t k = 0; k < belt_pages_.size(); ++k) (void)io::warm_install(*c_.table, belt_at_[k], belt_pages_[k].data());
    belt_pages_.clear();
    asking_ = false;
    for (const size_t k : landed_early_) (void)io::warm_install(*c_.table, order_[k], bytes_of(k));
    (void)stream_.finish();
    // What never landed (no ring, or reads never submitted after a failure)
    // is served id by id.
    for (size_t k = 0; k < order_.size(); ++k) {
      if (landed_[k] == 0) defer(k);
    }
    std::sort(later_.begin(), later_.end());
    // The waves past the group, for the groups after it.
    while (look_up_claimed()) {
    }
    return to;
  }

  // Asks for the pages of ids [from, to), looked up: each page not asked for
  // before is taken from the belt when it holds it, else goes to fresh_ to
  // be read; ids on pages still to be sent wait in waiting_.
  void ask(belt::Belt& belt, bool armed, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      const uint64_t o = c_.offsets[i];
      if (o == store::kNoOffset) {
        if (c_.zero_unserved) std::memset(c_.out + i * kContainerBytes, 0, kContainerBytes);
        continue;
      }
      // Its page is read all the same: the id-by-id path judges it.
      const bool judged = (o & (kPage - 1)) > kLastSlot || (i + 1) * kContainerBytes > c_.out_len;
      const uint64_t page = o & kPageMask;
      const size_t at = find(page);
      if (keys_[at] == page + 1) {
        if (index_of_[at] == kFromBelt || judged) {
          later_.push_back(i);
        } else if (index_of_[at] == kNone) {
          waiting_.push_back(i);
        } else {
          link(i, index_of_[at]);
        }
        continue;
      }
      if (io::warm_slot_holds(*c_.table, page)) {
        later_.push_back(i);
        continue;
      }
      if (armed) {
        io::PageRef r = belt.lookup_at(c_.engine->belt_file_key, belt::kKindLog, page);
        // A page a belt motor is reading (the read-ahead of an earlier
        // fetch) is waited for rather than read a second time.
        if (!r) r = io::belt_handoff_wait(c_.engine->belt_file_key, belt::kKindLog, page);
        if (r) {
          ++asked_;
          keys_[at] = page + 1;
          index_of_[at] = kFromBelt;
          later_.push_back(i);
          belt_pages_.push_back(std::move(r));
          belt_at_.push_back(page);
          continue;
        }
      }
      ++asked_;
      keys_[at] = page + 1;
      index_of_[at] = kNone;
      fresh_.push_back(page);
      if (judged) {
        later_.push_back(i);
      } else {
        waiting_.push_back(i);
      }
    }
  }

  // Whether `pages` (ascending, distinct) lie in few stretches of
  // neighbours: at least kPackedRunPages pages a stretch on average.
  static bool packed(const std::vector<uint64_t>& pages) {
    if (pages.empty()) return false;
    size_t runs = 1;
    for (size_t k = 1; k < pages.size(); ++k) runs += pages[k] != pages[k - 1] + kPage ? 1 : 0;
    return pages.size() >= kPackedRunPages * runs;
  }

  // Places fresh_ (ascending) in the read set, links the ids waiting on its
  // pages and sends the pages to the device.
  void send() {
    for (const uint64_t page : fresh_) {
      index_of_[find(page)] = static_cast<uint32_t>(order_.size());
      order_.push_back(page);
      head_[order_.size() - 1] = kNone;
    }
    for (const size_t i : waiting_) link(i, index_of_[find(c_.offsets[i] & kPageMask)]);
    if (!fresh_.empty()) runtime::counter_bump(runtime::snapshot[runtime::Snapshot::kPrefetchPageReads], fresh_.size());
    if (reading_ && !fresh_.empty()) {
      const size_t before = order_.size() - fresh_.size();
      const size_t fit = before < first_pages_ ? std::min(fresh_.size(), first_pages_ - before) : 0;
      if (fit > 0) reading_ = stream_.add(std::span<const uint64_t>(fresh_).first(fit)).ok();
      if (reading_ && fit < fresh_.size()) {
        if (more_ == nullptr) {
          grow();
          stream_.land_next_at(more_);
        }
        reading_ = stream_.add(std::span<const uint64_t>(fresh_).subspan(fit)).ok();
      }
    }
    if (reading_) reading_ = stream_.pump(false).ok();
  }

 public:
  const std::vector<size_t>& later() const { return later_; }
  // Whether the group read `page` from the device.
  bool read(uint64_t page) const {
    const size_t at = find(page);
    return keys_[at] == page + 1 && index_of_[at] != kFromBelt;
  }
  // The page's bytes when the group read it whole, else nullptr.
  const uint8_t* page(uint64_t page) const {
    const size_t at = find(page);
    if (keys_[at] != page + 1 || index_of_[at] == kFromBelt) return nullptr;
    const uint32_t k = index_of_[at];
    return k < whole_.size() && whole_[k] != 0 ? bytes_of(k) : nullptr;
  }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  static constexpr uint32_t kFromBelt = UINT32_MAX - 1;
  static constexpr uint8_t kPending = 0, kLookedUp = 1, kFailed = 2;

  // The table slot of `page`: where it is, or the free slot it would take.
  size_t find(uint64_t page) const {
    size_t at = static_cast<size_t>((page >> 12) * 0x9e3779b97f4a7c15ull >> 20) & (slots_ - 1);
    while (keys_[at] != 0 && keys_[at] != page + 1) at = (at + 1) & (slots_ - 1);
    return at;
  }

  void link(size_t i, uint32_t k) {
    if (landed_[k] == 0) {
      link_[i] = head_[k];
      head_[k] = static_cast<uint32_t>(i);
    } else if (whole_[k] != 0) {
      serve(i, k);
    } else {
      later_.push_back(i);
    }
  }

  void defer(size_t k) {
    for (uint32_t i = head_[k]; i != kNone; i = link_[i]) later_.push_back(i);
    head_[k] = kNone;
  }

  // Where read page k lands.
  const uint8_t* bytes_of(size_t k) const {
    return k < first_pages_ ? first_ + k * kPage : more_ + (k - first_pages_) * kPage;
  }
  // Memory of its own for the pages past the thread's.
  void grow() {
    own_ = io::page_buf_alloc((cap_ - std::min(cap_, first_pages_)) * kPage);
    more_ = own_.addr();
  }

  void serve(size_t i, size_t k) {
    const uint8_t* bytes = bytes_of(k);
    std::memcpy(c_.out + i * kContainerBytes, bytes + (c_.offsets[i] & (kPage - 1)), kContainerBytes);
    if (c_.tier == nullptr) return;
    const uint64_t page = order_[k];
    if (landed_[k] == 1) {
      landed_[k] = 2;
      c_.counted->push_back(page);
      c_.tier->note_disk_read(page);
      c_.tier->add_disk_pages(1);
    } else {
      c_.tier->note_sighting(page);
    }
  }

  static void landed(void* self, size_t first, uint64_t count) {
    static_cast<StreamGroup*>(self)->serve_pages(first, count);
  }

  void serve_pages(size_t first, uint64_t count) {
    for (size_t k = first; k < first + count; ++k) {
      landed_[k] = 1;
      if (whole_[k] == 0) {
        defer(k);
        continue;
      }
      if (asking_) {
        landed_early_.push_back(k);
      } else {
        (void)io::warm_install(*c_.table, order_[k], bytes_of(k));
      }
      for (uint32_t i = head_[k]; i != kNone; i = link_[i]) serve(i, k);
      head_[k] = kNone;
    }
  }

  Call c_{};
  size_t waves_ = 0;
  size_t parts_ = 0;                                // the first wave's parts and one per later wave
  std::unique_ptr<std::atomic<uint8_t>[]> states_;  // per part: pending, looked up or failed
  std::vector<std::exception_ptr> failures_;
  std::atomic<size_t> claim_{0};  // the next part no one has claimed
  bool reading_ = false;
  ThreadPages thread_;
  uint8_t* first_ = nullptr;  // the thread's pages, or none when they are taken
  size_t first_pages_ = 0;
  io::PageBuf own_;
  uint8_t* more_ = nullptr;
  size_t cap_ = 0;
  io::PageListStream stream_;
  std::vector<uint8_t> whole_;
  size_t slots_ = 1;
  std::vector<uint64_t> keys_;      // page + 1 per table slot, 0 when free
  std::vector<uint32_t> index_of_;  // its place in order_ (kNone while its wave is being looked at)
  std::vector<uint64_t> order_;     // the read set, in the order it was read
  size_t asked_ = 0;                // pages not warm when first asked for: the read set and belt pages
  std::vector<uint32_t> head_;      // per read page: the ids waiting on it
  std::vector<uint32_t> link_;      // per id: the next id waiting on the same page
  std::vector<uint8_t> landed_;     // per read page: handed over by its read (2: and counted)
  std::vector<uint64_t> fresh_;
  std::vector<size_t> waiting_;
  std::vector<size_t> later_;
  bool asking_ = false;               // waves are still being looked at
  std::vector<size_t> landed_early_;  // read pages that landed meanwhile, to install
  std::vector<io::PageRef> belt_pages_;
  std::vector<uint64_t> belt_at_;
};

// The image-backed path: the planner for the whole call, else id by id.
void fetch_image_backed(store::ShardEngine& engine, std::span<const uint64_t> ids, uint8_t* out, uint64_t out_len) {
  if (fetch_plan_pages_into(engine, ids, out, out_len).ok()) return;
  const store::ResolveContext ctx = store::engine_resolve_context(engine);
  for (size_t i = 0; i < ids.size(); ++i) {
    if ((i + 1) * kContainerBytes > out_len) base::panic("fetch_execute: output of " + std::to_string(out_len) +
                                                         " bytes for " + std::to_string(ids.size()) + " ids");
    if (const std::optional<Container> c = store::resolve_ids_for_read(ctx, ids[i])) {
      std::memcpy(out + i * kContainerBytes, c->data(), kContainerBytes);
    }
  }
}

// A sparse lookup walks a bucket's slots in memory that is seldom in cache:
// a large batch is cut into parts that the pool looks up side by side.
void locate_in_parts(const store::LocateIndex& index, std::span<const uint64_t> ids, std::span<uint64_t> offsets) {
  const size_t parts = std::min<size_t>(kResolveParts, ids.size() / kResolvePartIds);
  if (parts < 2 || runtime::on_pool_worker()) {
    index.locate_batch(ids, offsets);
    return;
  }
  runtime::worker_pool_start();
  runtime::Tasks tasks;
  for (size_t p = 0; p < parts; ++p) {
    const size_t from = ids.size() * p / parts;
    const size_t to = ids.size() * (p + 1) / parts;
    tasks.emplace_back([&index, ids, offsets, from, to] {
      index.locate_batch(ids.subspan(from, to - from), offsets.subspan(from, to - from));
    });
  }
  runtime::run_scoped_or_inline(std::move(tasks), 0, 0);
}

std::atomic<bool> g_stream_first_group{true};

}  // namespace

void set_fetch_streams_first_group(bool on) noexcept { g_stream_first_group.store(on, std::memory_order_relaxed); }

void set_wave_readahead_hook(WaveReadaheadHook hook) noexcept {
  g_wave_readahead.store(hook, std::memory_order_release);
}

void resolve_ids_to_offsets(store::ShardEngine& engine, std::span<const uint64_t> ids, std::span<uint64_t> offsets) {
  if (offsets.size() < ids.size()) {
    base::panic("resolve_ids_to_offsets: " + std::to_string(offsets.size()) + " offsets for " +
                std::to_string(ids.size()) + " ids");
  }
  store::LiveIndex& live = engine.store->live;
  if (store::RecentWriteRing* ring = live.ring(); ring != nullptr && ring->unapplied() != 0) live.catch_up();
  if (!live.image_backed.load(std::memory_order_acquire)) {
    locate_in_parts(live.locate(), ids, offsets);
    if (engine.tier.recording()) engine.tier.locate_lookups.fetch_add(ids.size(), std::memory_order_relaxed);
    return;
  }
  const store::LiveIdMapRef map = live.live_map();
  for (size_t i = 0; i < ids.size(); ++i) {
    const store::LiveIdHit v = map ? map->find(ids[i]) : nullptr;
    offsets[i] = v == nullptr || (v->flags & store::kLiveDead) != 0 ? store::kNoOffset : v->offset;
  }
}

uint64_t prefetch_pages_into_ring(store::ShardEngine& engine, std::span<const uint64_t> pages, WarmPageTable& table,
                                  uint64_t batch) {
  runtime::counter_bump(runtime::snapshot[runtime::Snapshot::kPrefetchPageReads], pages.size());
  if (pages.empty()) return 0;
  IoResult<io::PoolGuard> leased = io::ring_pool_take(io::page_ring_pool());
  if (!leased.ok()) return 0;
  io::PoolGuard& lease = leased.value();
  if (batch * kPage > lease.buf_len()) {
    base::panic("prefetch_pages_into_ring: " + std::to_string(batch) + " slots x 4096 B do not fit the ring's " +
                std::to_string(lease.buf_len()) + " B registered buffer (wrong pool class)");
  }
  io::RawRing& ring = lease.ring();
  const uint64_t w = std::min<uint64_t>(pages.size(), batch);
  std::vector<uint64_t> slot_page(w);
  const auto queue = [&](uint64_t k, uint64_t page) {
    io_uring_sqe* sqe = ring.get_sqe();
    if (sqe == nullptr) return false;
    io::prep_lease_read(sqe, lease, engine.log_fd, page, k * kPage, kPage, k);
    slot_page[k] = page;
    runtime::counter_bump(runtime::snapshot[runtime::Snapshot::kDevicePageReads], 1);
    return true;
  };
  uint64_t next = 0;
  while (next < w && queue(next, pages[next])) ++next;
  if (next == 0) return 0;
  uint64_t in_flight = next;
  uint64_t read = 0;
  while (in_flight > 0) {
    IoResult<uint32_t> entered = io::uring_enter(ring, 1);
    if (!entered.ok()) return read;
    uint64_t reaped = 0;
    std::vector<std::pair<uint64_t, bool>> done;
    for (io_uring_cqe* cqe = ring.peek_cqe(); cqe != nullptr; cqe = ring.peek_cqe()) {
      const uint64_t k = cqe->user_data;
      const int32_t res = cqe->res;
      ring.cqe_seen();
      ++reaped;
      if (res < 0) {
        runtime::counter_bump(runtime::integrity_extra[runtime::IntegrityExtra::kPageReadErrors], 1);
        ring.cq_publish();
        runtime::counter_bump(runtime::snapshot[runtime::Snapshot::kPageReadCompletions], reaped);
        return read;
      }
      if (res > 0) runtime::disk_read_add(engine.belt_file_key, static_cast<uint64_t>(res));
      const bool short_read = res != static_cast<int32_t>(kPage);
      if (short_read) runtime::counter_bump(runtime::integrity_extra[runtime::IntegrityExtra::kShortPageReads], 1);
      done.emplace_back(k, short_read);
    }
    ring.cq_publish();
    runtime::counter_bump(runtime::snapshot[runtime::Snapshot::kPageReadCompletions], reaped);
    for (const auto& [k, short_read] : done) {
      if (!short_read) {
        (void)io::warm_install(table, slot_page[k], lease.buf() + k * kPage);
        ++read;
      }
      if (next < pages.size() && queue(k, pages[next])) {
        ++next;
      } else {
        --in_flight;
      }
    }
  }
  return read;
}

namespace {

// With `zero_unserved`, a slot that is not served is left zero, so the
// output needs no zero-fill first (each slot is written once).
void fetch_execute_with(store::ShardEngine& engine, std::span<const uint64_t> ids, uint8_t* out, uint64_t out_len,
                        bool zero_unserved) {
  const size_t n = ids.size();
  if (n == 0) return;
  if (zero_unserved && out_len / kContainerBytes < n) {
    base::panic("fetch_execute: output of " + std::to_string(out_len) + " bytes for " + std::to_string(n) + " ids");
  }
  if (engine.store->live.image_backed.load(std::memory_order_acquire)) {
    if (zero_unserved) std::memset(out, 0, n * kContainerBytes);
    fetch_image_backed(engine, ids, out, out_len);
    return;
  }
  WarmPageTable& table = engine.warm.get();
  std::vector<uint64_t> offsets(n);
  const io::ShardPages shard = engine.pages();
  belt::Belt& belt = shard.belt();
  const bool armed = belt.armed();
  io::TierStats& tier = engine.tier;
  const bool tier_on = tier.recording();
  std::vector<uint64_t> counted;
  // A call the pool would look up in parts streams its first group
  // instead: the pages of each wave go to the device as soon as the wave is
  // looked up, while the pool looks the later waves up.
  std::optional<StreamGroup> streamed;
  size_t streamed_end = 0;
  if (n >= 2 * kResolvePartIds && !runtime::on_pool_worker() &&
      g_stream_first_group.load(std::memory_order_relaxed)) {
    store::LiveIndex& live = engine.store->live;
    if (store::RecentWriteRing* ring = live.ring(); ring != nullptr && ring->unapplied() != 0) live.catch_up();
    if (!live.image_backed.load(std::memory_order_acquire)) {
      streamed.emplace();
      streamed_end = streamed->run(StreamGroup::Call{&engine, &live.locate(), ids, offsets.data(), out, out_len,
                                                     zero_unserved, &table, tier_on ? &tier : nullptr, &counted});
      if (tier_on) tier.locate_lookups.fetch_add(n, std::memory_order_relaxed);
    }
  }
  if (!streamed) {
    resolve_ids_to_offsets(engine, ids, offsets);
    engine.store->live.dead_plane().mask_batch(ids, offsets);
  }

  Scratch scratch;
  WavePages wave;
  std::vector<uint64_t> missing;
  missing.reserve(kFetchWaveIds);
  GroupServe serve;
  for (size_t s = 0; s < n;) {
    // The pages of a group of waves are read in one go: between two waves
    // read apart the device would run dry while the first wave's last reads
    // come back.
    missing.clear();
    wave.clear();
    const bool from_stream = streamed && s == 0;
    size_t to = from_stream ? streamed_end : s;
    while (!from_stream && to < n) {
      const size_t wave_to = std::min<size_t>(to + kFetchWaveIds, n);
      // A wave can add at most one page an id.
      if (to - s >= kReadGroupIds && missing.size() + (wave_to - to) > kReadGroupPages) break;
      for (size_t i = to; i < wave_to; ++i) {
        if (offsets[i] == store::kNoOffset) continue;
        const uint64_t page = offsets[i] & kPageMask;
        if (!io::warm_slot_holds(table, page)) missing.push_back(page);
      }
      sort_unique(missing);
      to = wave_to;
    }
    const size_t group_end = to;
    if (!from_stream && armed && !missing.empty()) {
      size_t kept = 0;
      for (const uint64_t page : missing) {
        io::PageRef r = belt.lookup_at(engine.belt_file_key, belt::kKindLog, page);
        // A page a belt motor is reading (the read-ahead of an earlier
        // fetch) is waited for rather than read a second time.
        if (!r) r = io::belt_handoff_wait(engine.belt_file_key, belt::kKindLog, page);
        if (r && io::warm_install(table, page, r.data())) continue;
        missing[kept++] = page;
      }
      missing.resize(kept);
    }
    // `missing` is now the group's read set: pages read from the device.
    // The ids on those pages are served as each read lands, while the
    // others are still being read; the rest go id by id after.
    if (!from_stream) {
      counted.clear();
      serve.begin(GroupServe::Call{offsets.data(), out, out_len, s, group_end, zero_unserved, &table,
                                   tier_on ? &tier : nullptr, &missing, &wave, &counted});
      if (!missing.empty()) wave.read(engine, missing, {&GroupServe::landed, &serve});
      serve.finish();
    }
    const std::vector<size_t>& later = from_stream ? streamed->later() : serve.later();
    // Pages this group read from the device, and their bytes if whole.
    const auto group_read = [&](uint64_t page) { return from_stream ? streamed->read(page) : sorted_has(missing, page); };
    const auto group_page = [&](uint64_t page) { return from_stream ? streamed->page(page) : wave.page(page); };
    for (size_t k = 0; k < later.size(); ++k) {
      const size_t i = later[k];
      const uint64_t o = offsets[i];
      if (k + 8 < later.size() && offsets[later[k + 8]] != store::kNoOffset) {
        const uint64_t ahead = offsets[later[k + 8]];
        __builtin_prefetch(io::warm_slot_of(table, ahead) + (ahead & (kPage - 1)));
      }
      if (o == store::kNoOffset) {
        if (zero_unserved) std::memset(out + i * kContainerBytes, 0, kContainerBytes);
        continue;
      }
      if ((i + 1) * kContainerBytes > out_len) {
        base::panic("fetch_execute: output slot " + std::to_string(i) + " past " + std::to_string(out_len) + " bytes");
      }
      const uint64_t page = o & kPageMask;
      const uint64_t pos = o & (kPage - 1);
      uint8_t* slot = out + i * kContainerBytes;
      bool from_device = false;
      if (!io::warm_read(table, page, pos, slot, kContainerBytes)) {
        check_position(pos);
        io::PageRef r;
        if (const uint8_t* read = group_page(page); read != nullptr) {
          // Read by this group and pushed out of its slot since.
          std::memcpy(slot, read + pos, kContainerBytes);
          from_device = true;
        } else if (r = armed ? belt.lookup_at(engine.belt_file_key, belt::kKindLog, page) : io::PageRef{}; r) {
          (void)io::warm_install(table, page, r.data());
          std::memcpy(slot, r.data() + pos, kContainerBytes);
        } else {
          uint8_t* buf = scratch.page();
          if (!pread_page(engine.log_fd, page, buf).ok()) {
            // A torn warm read may have left bytes in the slot, and a slot
            // that is not all zeros reads as served.
            std::memset(slot, 0, kContainerBytes);
            continue;
          }
          (void)io::warm_install(table, page, buf);
          std::memcpy(slot, buf + pos, kContainerBytes);
          from_device = true;
        }
      } else if (tier_on) {
        from_device = group_read(page);
      }
      if (tier_on) {
        if (from_device && std::find(counted.begin(), counted.end(), page) == counted.end()) {
          counted.push_back(page);
          tier.note_disk_read(page);
          tier.add_disk_pages(1);
        } else {
          tier.note_sighting(page);
        }
      }
    }
    if (const WaveReadaheadHook hook = g_wave_readahead.load(std::memory_order_acquire)) {
      // Each wave's read-ahead reads only the warm table and hands guesses
      // to the motors, so the group's waves are worked out side by side
      // (a hook's failure is still the call's, raised here).
      const auto wave_hook = [&engine, ids, &offsets, &table, hook, n](size_t w) {
        const size_t e = std::min<size_t>(w + kFetchWaveIds, n);
        hook(engine, ids.subspan(w, e - w), std::span<const uint64_t>(offsets).subspan(w, e - w), table);
      };
      if (group_end - s > kFetchWaveIds && !runtime::on_pool_worker()) {
        // Each task keeps its own failure, and the first wave's is raised
        // as it was thrown (the pool would answer a text of its own).
        std::vector<std::exception_ptr> failed((group_end - s + kFetchWaveIds - 1) / kFetchWaveIds);
        runtime::worker_pool_start();
        runtime::Tasks tasks;
        for (size_t w = s; w < group_end; w += kFetchWaveIds) {
          tasks.emplace_back([&wave_hook, &failed, w, s] {
            try {
              wave_hook(w);
            } catch (...) {
              failed[(w - s) / kFetchWaveIds] = std::current_exception();
            }
          });
        }
        runtime::run_scoped_or_inline(std::move(tasks), 0, 0);
        for (const std::exception_ptr& e : failed) {
          if (e) std::rethrow_exception(e);
        }
      } else {
        for (size_t w = s; w < group_end; w += kFetchWaveIds) wave_hook(w);
      }
    }
    s = group_end;
  }
}

}  // namespace

void fetch_execute(store::ShardEngine& engine, std::span<const uint64_t> ids, uint8_t* out, uint64_t out_len) {
  fetch_execute_with(engine, ids, out, out_len, false);
}

void fetch_execute_zeroing(store::ShardEngine& engine, std::span<const uint64_t> ids, uint8_t* out,
                           uint64_t out_len) {
  fetch_execute_with(engine, ids, out, out_len, true);
}

void fetch_execute_visit(store::ShardEngine& engine, std::span<const uint64_t> ids, ContainerVisit visit,
                         void* context) {
  if (ids.empty()) return;
  if (engine.store->live.image_backed.load(std::memory_order_acquire)) {
    if (fetch_plan_pages_visit(engine, ids, visit, context).ok()) return;
    const store::ResolveContext ctx = store::engine_resolve_context(engine);
    for (size_t i = 0; i < ids.size(); ++i) {
      if (const std::optional<Container> c = store::resolve_ids_for_read(ctx, ids[i])) visit(context, i, c->data());
    }
    return;
  }
  // Wave by wave: fetch_execute serves each wave of a longer call the same
  // way, so the waves' calls read, count and read ahead as one call would.
  std::vector<uint8_t> buf(kFetchWaveIds * kContainerBytes);
  for (size_t s = 0; s < ids.size(); s += kFetchWaveIds) {
    const size_t m = std::min<size_t>(kFetchWaveIds, ids.size() - s);
    std::memset(buf.data(), 0, m * kContainerBytes);
    fetch_execute(engine, ids.subspan(s, m), buf.data(), m * kContainerBytes);
    for (size_t j = 0; j < m; ++j) visit(context, s + j, buf.data() + j * kContainerBytes);
  }
}

IoResult<WarmReadAnswer> read_warm_ids(store::ShardEngine& engine, WarmPageTable& table, std::span<const uint64_t> offsets) {
  WarmReadAnswer a;
  if (offsets.empty()) return a;
  io::TierStats& tier = engine.tier;
  const bool tier_on = tier.recording();
  Scratch scratch;
  std::vector<uint64_t> prefetched;
  std::vector<uint64_t> counted;
  for (size_t s = 0; s < offsets.size(); s += kFetchWaveIds) {
    const size_t e = std::min<size_t>(s + kFetchWaveIds, offsets.size());
    prefetched.clear();
    for (size_t i = s; i < e; ++i) {
      if (offsets[i] == store::kNoOffset) continue;
      const uint64_t page = offsets[i] & kPageMask;
      if (!io::warm_slot_holds(table, page)) prefetched.push_back(page);
    }
    sort_unique(prefetched);
    if (!prefetched.empty()) (void)prefetch_pages_into_ring(engine, prefetched, table, kWarmRingBatch);
    counted.clear();
    const auto first_serve = [&](uint64_t page) {
      if (std::find(counted.begin(), counted.end(), page) != counted.end()) return false;
      counted.push_back(page);
      return true;
    };
    for (size_t i = s; i < e; ++i) {
      const uint64_t o = offsets[i];
      if (o == store::kNoOffset) continue;
      if (i + 8 < e && offsets[i + 8] != store::kNoOffset) {
        __builtin_prefetch(io::warm_slot_of(table, offsets[i + 8]) + (offsets[i + 8] & (kPage - 1)));
      }
      const uint64_t page = o & kPageMask;
      const uint64_t pos = o & (kPage - 1);
      check_position(pos);
      uint8_t id_bytes[8];
      bool first = false;
      if (io::warm_read(table, page, pos + 8, id_bytes, 8)) {
        first = sorted_has(prefetched, page) && first_serve(page);
      } else {
        uint8_t* buf = scratch.page();
        if (io::IoStatus r = pread_page(engine.log_fd, page, buf); !r.ok()) return r.error();
        (void)io::warm_install(table, page, buf);
        std::memcpy(id_bytes, buf + pos + 8, 8);
        first = first_serve(page);
      }
      if (first) {
        if (tier_on) {
          tier.note_disk_read(page);
          tier.add_disk_pages(1);
        }
      } else {
        if (tier_on) tier.note_sighting(page);
        ++a.warm_hits;
      }
      a.checksum = std::rotl(a.checksum ^ load_le64(id_bytes), 1);
      ++a.served;
    }
  }
  return a;
}

}  // namespace orvane_engine::read
