#include "orvane_engine/src/store/append_mirror.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdlib>
#include <new>

namespace orvane_engine::store {

namespace {

std::atomic<uint64_t> g_process_bytes{0};

// Claims one chunk of the process's bound; false when it is spent.
bool claim_process_chunk(uint64_t most) {
  uint64_t seen = g_process_bytes.load(std::memory_order_relaxed);
  do {
    if (seen + kMirrorChunk > most) return false;
  } while (!g_process_bytes.compare_exchange_weak(seen, seen + kMirrorChunk, std::memory_order_relaxed));
  return true;
}

void release_process_chunk() { g_process_bytes.fetch_sub(kMirrorChunk, std::memory_order_relaxed); }

// Chunks a mirror gave up (its store closed, or more spare than it keeps),
// kept for the next mirror of the process: a fresh chunk costs the kernel
// zeroing a 2 MiB page, and a store opened after another closes would pay
// that again for every chunk of its tail. Pooled chunks hold no claim on
// the process's bound; a mirror that takes one claims it as a new one.
class ChunkPool {
 public:
  uint8_t* take() {
    const std::lock_guard<std::mutex> lock(mu_);
    if (bytes_.empty()) return nullptr;
    uint8_t* p = bytes_.back();
    bytes_.pop_back();
    return p;
  }
  // Keeps `p` when there is room, else frees it.
  void give(uint8_t* p) noexcept {
    if (p == nullptr) return;
    {
      const std::lock_guard<std::mutex> lock(mu_);
      if (bytes_.size() < kMirrorPoolChunks) {
        bytes_.push_back(p);
        return;
      }
    }
    std::free(p);
  }
  size_t size() const {
    const std::lock_guard<std::mutex> lock(mu_);
    return bytes_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<uint8_t*> bytes_ = [] {
    std::vector<uint8_t*> v;
    v.reserve(kMirrorPoolChunks);
    return v;
  }();
};

ChunkPool& chunk_pool() {
  static ChunkPool* pool = new ChunkPool;  // never destroyed: mirrors may drop while the process exits
  return *pool;
}

// On a huge page where the kernel gives one: a fresh chunk is then one
// fault, not 512, on the append that first fills it.
uint8_t* new_chunk_bytes() {
  if (uint8_t* pooled = chunk_pool().take()) return pooled;
  void* p = std::aligned_alloc(kMirrorChunk, kMirrorChunk);
  if (p != nullptr) (void)::madvise(p, kMirrorChunk, MADV_HUGEPAGE);
  return static_cast<uint8_t*>(p);
}

}  // namespace

uint64_t append_mirror_process_bytes() { return g_process_bytes.load(std::memory_order_relaxed); }

uint64_t append_mirror_pooled_bytes() { return chunk_pool().size() * kMirrorChunk; }

void AppendMirror::FreeBytes::operator()(uint8_t* p) const noexcept { chunk_pool().give(p); }

struct AppendMirror::Chunk {
  explicit Chunk(Bytes b) : bytes(std::move(b)) {}
  ~Chunk() {
    if (bytes) release_process_chunk();
  }
  Chunk(const Chunk&) = delete;
  Chunk& operator=(const Chunk&) = delete;
  Bytes bytes;
};

AppendMirror::AppendMirror(uint64_t most_bytes, uint64_t process_most)
    : most_(most_bytes), process_most_(process_most) {}

AppendMirror::~AppendMirror() {
  std::lock_guard<std::mutex> lock(mu_);
  chunks_.clear();
  for (size_t i = 0; i < spare_.size(); ++i) release_process_chunk();
  spare_.clear();
}

AppendMirror::ChunkRef AppendMirror::chunk_for(uint64_t k) {
  auto it = chunks_.find(k);
  if (it != chunks_.end()) return it->second;
  Bytes bytes;
  if (!spare_.empty()) {
    bytes = std::move(spare_.back());
    spare_.pop_back();
  } else {
    if ((chunks_.size() + spare_.size() + 1) * kMirrorChunk > most_) return nullptr;
    if (!claim_process_chunk(process_most_)) return nullptr;
    bytes.reset(new_chunk_bytes());
    if (!bytes) {
      release_process_chunk();
      return nullptr;
    }
  }
  ChunkRef chunk;
  try {
    chunk = std::make_shared<Chunk>(std::move(bytes));
    chunks_.emplace(k, chunk);
  } catch (const std::bad_alloc&) {
    if (bytes) {
      release_process_chunk();
    }
    return nullptr;
  }
  return chunk;
}

void AppendMirror::cover(uint64_t from, uint64_t to) {
  // Ranges that meet or overlap the new one merge with it.
  auto it = covered_.upper_bound(from);
  if (it != covered_.begin()) {
    auto before = std::prev(it);
    if (before->second >= from) {
      from = before->first;
      to = std::max(to, before->second);
      it = covered_.erase(before);
    }
  }
  while (it != covered_.end() && it->first <= to) {
    to = std::max(to, it->second);
    it = covered_.erase(it);
  }
  covered_.emplace(from, to);
}

bool AppendMirror::chunks_for(uint64_t start, uint64_t end, std::vector<std::shared_ptr<void>>& held) {
  for (uint64_t k = start / kMirrorChunk; k * kMirrorChunk < end; ++k) {
    ChunkRef c = chunk_for(k);
    if (!c) return false;  // chunks made so far stay for the next appends
    held.push_back(std::move(c));
  }
  return true;
}

AppendMirror::Staged AppendMirror::stage(uint64_t start, const uint8_t* bytes, uint64_t len) {
  Staged s;
  s.start = start;
  s.end = start + len;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (len == 0 || s.end <= floor_) return s;
    s.epoch = epoch_;
    if (!chunks_for(start, s.end, s.held)) return s;
  }
  // Each append stages its own extent, so no one else writes these bytes.
  for (uint64_t at = start, i = 0; at < s.end; ++i) {
    const uint64_t in = at % kMirrorChunk;
    const uint64_t n = std::min(kMirrorChunk - in, s.end - at);
    std::memcpy(static_cast<Chunk*>(s.held[i].get())->bytes.get() + in, bytes + (at - start), n);
    at += n;
  }
  s.ok = true;
  return s;
}

AppendMirror::Staged AppendMirror::stage_batch(const AppendBatch& batch, uint64_t start) {
  if (batch.form == AppendBatch::Form::kRawPages) return stage(start, batch.data, batch.length);
  if (batch.stamp_runs != 0 || batch.length == 0) return Staged{};
  if (batch.rounded_length == batch.length) return stage(start, batch.data, batch.length);
  // The batch's last page holds its tail and then pads.
  const uint64_t tail_at = batch.length - batch.length % kLogPage;
  uint8_t page[kLogPage];
  std::memcpy(page, batch.data + tail_at, batch.length - tail_at);
  fill_pads(page + (batch.length - tail_at), kLogPage - (batch.length - tail_at));
  Staged s = stage(start, batch.data, tail_at);
  if (tail_at > 0 && !s.ok) return Staged{};
  Staged last = stage(start + tail_at, page, kLogPage);
  if (!last.ok) return Staged{};
  if (tail_at == 0) return last;
  // One extent, one staging: the tail page's chunk joins the rest.
  if (s.epoch != last.epoch) return Staged{};
  for (auto& c : last.held) s.held.push_back(std::move(c));
  s.end = last.end;
  return s;
}

bool AppendMirror::publish(const Staged& staged) {
  if (!staged.ok) return false;
  std::lock_guard<std::mutex> lock(mu_);
  // A trim or clear meanwhile may have dropped the chunks below its mark.
  if (staged.epoch != epoch_) return false;
  const uint64_t from = std::max(staged.start, floor_);
  if (from >= staged.end) return false;
  cover(from, staged.end);
  return true;
}

bool AppendMirror::fill(uint64_t at, uint64_t len, uint8_t* dst) const {
  if (len == 0) return true;
  const uint64_t end = at + len;
  std::vector<ChunkRef> held;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = covered_.upper_bound(at);
    if (it == covered_.begin()) return false;
    --it;
    if (it->second < end) return false;
    for (uint64_t k = at / kMirrorChunk; k * kMirrorChunk < end; ++k) {
      auto c = chunks_.find(k);
      if (c == chunks_.end()) return false;
      held.push_back(c->second);
    }
  }
  for (uint64_t p = at, i = 0; p < end; ++i) {
    const uint64_t in = p % kMirrorChunk;
    const uint64_t n = std::min(kMirrorChunk - in, end - p);
    std::memcpy(dst + (p - at), held[i]->bytes.get() + in, n);
    p += n;
  }
  return true;
}

void AppendMirror::trim_below(uint64_t below) {
  std::vector<ChunkRef> dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (below <= floor_) return;
    floor_ = below;
    for (auto it = covered_.begin(); it != covered_.end();) {
      if (it->second <= below) {
        it = covered_.erase(it);
        continue;
      }
      if (it->first < below) {
        const uint64_t to = it->second;
        covered_.erase(it);
        covered_.emplace(below, to);
      }
      break;
    }
    for (auto it = chunks_.begin(); it != chunks_.end() && (it->first + 1) * kMirrorChunk <= below;) {
      ChunkRef& c = it->second;
      if (c.use_count() == 1 && spare_.size() < kMirrorSpareChunks) {
        spare_.push_back(std::move(c->bytes));
      } else {
        dropped.push_back(std::move(c));
      }
      it = chunks_.erase(it);
    }
  }
  // Freed outside the lock (a reader may still hold one; it goes with it).
  dropped.clear();
}

void AppendMirror::clear() {
  std::vector<ChunkRef> dropped;
  std::lock_guard<std::mutex> lock(mu_);
  ++epoch_;
  covered_.clear();
  for (auto& [k, c] : chunks_) dropped.push_back(std::move(c));
  chunks_.clear();
}

uint64_t AppendMirror::held_bytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  uint64_t n = 0;
  for (const auto& [from, to] : covered_) n += to - from;
  return n;
}

uint64_t AppendMirror::chunk_bytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return (chunks_.size() + spare_.size()) * kMirrorChunk;
}

}  // namespace orvane_engine::store
