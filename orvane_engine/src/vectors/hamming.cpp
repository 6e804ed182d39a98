/*
 * Finds stored codes near a query by scanning the shard's durable log, and reads codes by id.
 * hamming_candidates splits the log into page-aligned slices, runs one pool task per slice and
 * merges the bounded heaps they leave. Its pairs may come from versions that have since been
 * replaced, so top_k_hamming compares each with the container its id has now. read_vec_codes skips
 * the scan and goes straight to the current containers.
 */
#include "orvane_engine/src/vectors/hamming.hpp"

#include <algorithm>
#include <optional>

#include "orvane_engine/src/runtime/pool_sizing.hpp"
#include "orvane_engine/src/runtime/worker_pool.hpp"
#include "orvane_engine/src/scan/read_containers.hpp"
#include "orvane_engine/src/scan/scan_span.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/store/live_index.hpp"
#include "orvane_engine/src/store/store_state.hpp"
#include "orvane_engine/src/vectors/code_distance.hpp"
#include "orvane_engine/src/vectors/vector_layout.hpp"

namespace orvane_engine::vectors {

namespace {

constexpr uint64_t kPage = 4096;

// A max-heap of at most `capacity` candidates.
class CodeHeap {
 public:
  explicit CodeHeap(uint64_t capacity) : capacity_(capacity) {}
  void offer(CodeCandidate c) {
    // A capacity of 0 must return here, because the branch below would call front() on an empty
    // heap.
    if (capacity_ == 0) return;
    if (heap_.size() < capacity_) {
      heap_.push_back(c);
      std::push_heap(heap_.begin(), heap_.end());
    } else if (c < heap_.front()) {
      std::pop_heap(heap_.begin(), heap_.end());
      // pop_heap has just moved the worst candidate to the back, so it is overwritten there and
      // sifted into place. Among equal distances the smaller id wins.
      heap_.back() = c;
      std::push_heap(heap_.begin(), heap_.end());
    }
  }
  std::vector<CodeCandidate> take_sorted() {
    std::sort(heap_.begin(), heap_.end());
    return std::move(heap_);
  }

 private:
  uint64_t capacity_;
  std::vector<CodeCandidate> heap_;
};

struct TaskOut {
  std::vector<CodeCandidate> list;
  std::optional<io::IoError> failure;
};

}  // namespace

io::IoResult<std::vector<CodeCandidate>> hamming_candidates(store::ShardEngine& engine, std::span<const uint8_t> query,
                                                            uint64_t want, CandidateMode mode) {
  const store::LiveSnapshotRef snap = engine.store->live.snapshot();
  static const store::LiveSnapshot kNoMasks;
  const store::LiveSnapshot& masks = snap ? *snap : kNoMasks;
  // Rounds down to a whole page: a durable end of 10000 bytes gives 8192, and the bytes past that
  // are not scanned.
  const uint64_t end = engine.durable_end.load(std::memory_order_acquire) & ~(kPage - 1);
  if (end == 0) return std::vector<CodeCandidate>{};
  const uint64_t w = std::max<uint64_t>(runtime::pool_size_once().width, 1);
  const uint64_t pages = end / kPage;
  // Rounded up so that w slices cover all pages. With 5 pages and 4 workers chunk is 2, giving
  // slices of 2, 2 and 1 pages and a fourth that is empty and skipped below.
  const uint64_t chunk = (pages + w - 1) / w;
  const io::ShardPages shard_pages = engine.pages();
  // Sized before the tasks start and not resized after, so each task can write its own element
  // without a lock.
  std::vector<TaskOut> outs(w);
  runtime::Tasks tasks;
  for (uint64_t i = 0; i < w; ++i) {
    const uint64_t a = std::min(end, i * chunk * kPage);
    const uint64_t b = std::min(end, (i + 1) * chunk * kPage);
    if (a >= b) continue;
    tasks.emplace_back([&, i, a, b] {
      // A heap never needs more room than its slice holds containers.
      CodeHeap heap(std::min(want, (b - a) / 64));
      auto visit = [&](uint64_t off, const uint8_t* bytes, uint64_t len) {
        // UINT64_MAX is not page-aligned, so the first code met always triggers a lookup; after
        // that one lookup serves the 64 containers of a page.
        uint64_t mask = 0, mask_page = UINT64_MAX;
        for (uint64_t at = 0; at + 64 <= len; at += 64) {
          const uint8_t* c = bytes + at;
          if (c[0] != kKindCode) continue;
          const uint64_t o = off + at;
          if (!masks.masks.empty()) {
            if ((o & ~(kPage - 1)) != mask_page) {
              mask_page = o & ~(kPage - 1);
              const auto it = masks.masks.find(mask_page);
              mask = it == masks.masks.end() ? 0 : it->second;
            }
            // One bit per 64-byte container of the page, and a set bit skips it. Offset 8320 is in
            // page 8192 at byte 128, so it tests bit 2.
            if ((mask >> ((o & (kPage - 1)) / 64)) & 1) continue;
          }
          heap.offer({code_distance(c + 16, query), le64(c + 8)});
        }
      };
      io_conveyor::IoStatus st =
          scan::scan_range_tiered_on_span(shard_pages, scan::span_source_log(shard_pages), a, b, scan::SpanAdmit{}, visit);
      if (!st.ok()) outs[i].failure = st.error();
      else outs[i].list = heap.take_sorted();
    });
  }
  runtime::run_scoped(std::move(tasks));
  std::vector<CodeCandidate> all;
  for (TaskOut& t : outs) {
    if (t.failure) return *t.failure;
    all.insert(all.end(), t.list.begin(), t.list.end());
  }
  std::sort(all.begin(), all.end());
  std::vector<CodeCandidate> out;
  if (mode == CandidateMode::kExactPair) {
    for (const CodeCandidate& c : all) {
      if (out.empty() || !(out.back() == c)) out.push_back(c);
    }
  } else {
    std::vector<uint64_t> seen;
    for (const CodeCandidate& c : all) {
      if (out.size() >= want) break;
      const auto it = std::lower_bound(seen.begin(), seen.end(), c.id);
      if (it != seen.end() && *it == c.id) continue;
      seen.insert(it, c.id);
      out.push_back(c);
    }
  }
  if (out.size() > want) out.resize(static_cast<size_t>(want));
  return out;
}

io::IoResult<std::vector<CodeCandidate>> top_k_hamming(store::ShardEngine& engine, std::span<const uint8_t> query,
                                                       uint64_t k) {
  if (k == 0) return std::vector<CodeCandidate>{};
  // k = 10 starts with 84. The test in front keeps 2 * k + 64 from wrapping.
  uint64_t want = k > (UINT64_MAX - 64) / 2 ? UINT64_MAX : 2 * k + 64;
  for (;;) {
    auto got = hamming_candidates(engine, query, want, CandidateMode::kExactPair);
    if (!got.ok()) return got.error();
    const std::vector<CodeCandidate>& cands = got.value();
    std::vector<uint64_t> ids;
    ids.reserve(cands.size());
    for (const CodeCandidate& c : cands) ids.push_back(c.id);
    const std::vector<uint8_t> current = scan::read_containers_at(engine, ids);
    std::vector<CodeCandidate> kept;
    for (size_t i = 0; i < cands.size(); ++i) {
      const uint8_t* c = current.data() + 64 * i;
      // An id has one current container and so one distance, which means that at most one of its
      // pairs survives. A rewrite that leaves the distance unchanged still passes, since the
      // answer carries only distance and id.
      if (c[0] == kKindCode && le64(c + 8) == cands[i].id && code_distance(c + 16, query) == cands[i].distance) {
        kept.push_back(cands[i]);
      }
    }
    if (cands.size() < want || kept.size() >= k || want == UINT64_MAX) {
      if (kept.size() > k) kept.resize(static_cast<size_t>(k));
      return kept;
    }
    want = want > UINT64_MAX / 2 ? UINT64_MAX : 2 * want;
  }
}

std::vector<uint8_t> read_vec_codes(store::ShardEngine& engine, std::span<const uint64_t> ids) {
  std::vector<uint8_t> out(kCodeBytes * ids.size(), 0);
  if (ids.empty()) return out;
  const std::vector<uint8_t> slots = scan::read_containers_at(engine, ids);
  for (size_t i = 0; i < ids.size(); ++i) {
    const uint8_t* c = slots.data() + 64 * i;
    // Skipped kinds keep the zeros that out was filled with.
    if (c[0] >= 0x41 && c[0] <= 0x4F) continue;
    std::copy(c + 16, c + 16 + kCodeBytes, out.begin() + static_cast<long>(kCodeBytes * i));
  }
  return out;
}

}  // namespace orvane_engine::vectors
