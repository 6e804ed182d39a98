#include "orvane_engine/src/image/fold_pass.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>

#include "base/src/panic.hpp"
#include "base/src/scoped_threads.hpp"
#include "orvane_engine/src/image/arith_file.hpp"
#include "orvane_engine/src/runtime/core_pin.hpp"

namespace orvane_engine::image {

namespace {

// Node slots that split a pack into `parts` reader ranges of about equal
// bytes, found in its index (slot numbers ascend with the rank; a dense
// entry of 0 is a rank without a node): parts + 1 ascending slot numbers,
// the first 1 and the last the end of the node groups.
IoResult<std::vector<uint64_t>> split_points(const ImageFile& f, uint64_t parts) {
  const uint64_t end_slot = page_floor(f.region) / 64;
  std::vector<uint64_t> cuts(parts + 1, end_slot);
  cuts[0] = std::min<uint64_t>(1, end_slot);
  if (parts == 1) return cuts;
  auto size = file_size(f.buffered.get());
  if (!size.ok()) return size.error();
  const uint64_t entry = f.sparse ? 16 : 8;
  const uint64_t entries = (size.value() > f.region ? size.value() - f.region : 0) / entry;
  std::vector<uint8_t> page(kPage);
  // The slot of the first node at or after entry `at`, or the end.
  auto node_from = [&](uint64_t at) -> IoResult<uint64_t> {
    while (at < entries) {
      const uint64_t take = std::min<uint64_t>(kPage / entry, entries - at);
      IoStatus st = pread_exact(f.buffered.get(), page.data(), take * entry, f.region + at * entry);
      if (!st.ok()) return st.error();
      for (uint64_t i = 0; i < take; ++i) {
        const uint64_t slot = load_u64(page.data() + i * entry + (f.sparse ? 8 : 0));
        if (slot != 0) return std::min(slot, end_slot);
      }
      at += take;
    }
    return end_slot;
  };
  for (uint64_t k = 1; k < parts; ++k) {
    const uint64_t target = 1 + (end_slot - 1) * k / parts;
    uint64_t lo = 0, hi = entries;  // the first entry whose node lies at or past the target
    while (lo < hi) {
      const uint64_t mid = lo + (hi - lo) / 2;
      auto slot = node_from(mid);
      if (!slot.ok()) return slot.error();
      if (slot.value() >= target) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    auto cut = node_from(lo);
    if (!cut.ok()) return cut.error();
    cuts[k] = std::max(cut.value(), cuts[k - 1]);
  }
  return cuts;
}

// A page-aligned block left unfilled: the reads write every byte handed on.
struct RawBlock {
  uint8_t* p = nullptr;
  explicit RawBlock(uint64_t n) {
    void* q = nullptr;
    if (::posix_memalign(&q, kPage, std::max<uint64_t>(n, kPage)) != 0) base::panic("posix_memalign failed");
    p = static_cast<uint8_t*>(q);
  }
  RawBlock(const RawBlock&) = delete;
  RawBlock& operator=(const RawBlock&) = delete;
  ~RawBlock() { std::free(p); }
};

constexpr uint64_t kFoldShare = 256ull << 10;

// The slots of [off, off + len) of the file that the task owns.
void hand_on(const FoldTask& t, const uint8_t* buf, uint64_t off, uint64_t len,
             const std::function<void(const uint8_t*, uint64_t)>& chunk) {
  const uint64_t lo = std::max({off / 64, t.first, uint64_t{1}});
  const uint64_t hi = std::min((off + len) / 64, t.last);
  if (lo < hi) chunk(buf + (lo * 64 - off), hi - lo);
}

IoStatus read_plain(const FoldTask& t, uint8_t* buf, uint64_t cap,
                    const std::function<void(const uint8_t*, uint64_t)>& chunk) {
  for (uint64_t off = t.from; off < t.to; off += cap) {
    const uint64_t len = std::min(cap, t.to - off);
    IoStatus st = pread_exact(t.fd, buf, len, off);
    if (!st.ok()) return st;
    hand_on(t, buf, off, len, chunk);
  }
  return {};
}

}  // namespace

struct FoldReaderKit {
  RawBlock buf;
  uint64_t cap;
  std::optional<io_conveyor::Ring> ring;
  explicit FoldReaderKit(uint64_t bytes) : buf(bytes), cap(bytes) {}
};

void FoldKitDrop::operator()(FoldReaderKit* k) const { delete k; }

IoResult<FoldPlan> plan_fold(const ImageList& list, uint64_t readers) {
  FoldPlan plan;
  plan.readers = std::max<uint64_t>(readers, 1);
  const size_t n = std::min(list.images.size(), list.paths.size());
  for (size_t i = 0; i < n; ++i) {
    const ImageFile& f = list.images[i];
    if (f.fat) {
      return IoError::msg("coloc_fold: " + list.paths[i] + " is a fat image, not a colocated pack (its slots are node records)",
                          IoError::Kind::kInvalidInput);
    }
    const uint64_t end = page_floor(f.region);
    plan.bytes_per_pass += end;
    // One reader for every 256 KiB of node groups, up to the reader count.
    const uint64_t parts = std::clamp<uint64_t>(end / kFoldShare, 1, plan.readers);
    auto cuts = split_points(f, parts);
    if (!cuts.ok()) return cuts.error();
    for (uint64_t k = 0; k < plan.readers; ++k) {
      FoldTask t;
      t.fd = f.buffered.get();
      t.edge8b = f.edge8b;
      if (k < parts) {
        t.first = cuts.value()[k];
        t.last = cuts.value()[k + 1];
        t.from = page_floor(64 * t.first);
        t.to = std::min(end, page_ceil(64 * t.last));
      }
      plan.tasks.push_back(t);
    }
  }
  plan.kits.resize(plan.readers);
  plan.tallies.resize(plan.tasks.size());
  return plan;
}

IoStatus fold_pass_agrees(const FoldPlan& plan, const ImageList& list) {
  for (size_t i = 0; i * plan.readers < plan.tasks.size(); ++i) {
    FoldTally sum;
    for (uint64_t k = 0; k < plan.readers; ++k) {
      const FoldTally& t = plan.tallies[i * plan.readers + k];
      sum.nodes += t.nodes;
      sum.edges += t.edges;
      sum.broken |= t.broken;
    }
    const ImageFile& f = list.images[i];
    if (sum.broken || sum.nodes != f.nodes || sum.edges != f.edges) {
      return IoError::msg("coloc_fold: " + list.paths[i] + " is damaged: its node groups hold " +
                              std::to_string(sum.nodes) + " nodes and " + std::to_string(sum.edges) + " edges" +
                              (sum.broken ? " out of form" : "") + " where its header says " +
                              std::to_string(f.nodes) + " and " + std::to_string(f.edges) +
                              "; build the pack again",
                          IoError::Kind::kInvalidData);
    }
  }
  return {};
}

uint64_t fold_readers(uint64_t per_reader, uint64_t shared, uint64_t budget) {
  uint64_t r = std::clamp<uint64_t>(runtime::machine_info().threads, 1, kFoldReaderCap);
  while (r > 0 && (shared > budget || per_reader > (budget - shared) / r)) --r;
  return r;
}

IoStatus read_fold_task(const FoldTask& t, FoldKit& kit, const std::function<void(const uint8_t*, uint64_t)>& chunk) {
  if (t.from >= t.to) return {};
  const uint64_t chunks = (t.to - t.from + kFoldChunk - 1) / kFoldChunk;
  if (!kit || kit->cap < std::min(kFoldDepth, chunks) * kFoldChunk) {
    kit.reset(new FoldReaderKit(std::min(kFoldDepth, chunks) * kFoldChunk));
    auto setup = io_conveyor::Ring::setup(2 * kFoldDepth, io_uring_params{});
    if (setup.ok()) kit->ring.emplace(std::move(setup).value());
  }
  const uint64_t depth = std::min(kFoldDepth, chunks);
  RawBlock& buf = kit->buf;
  if (!kit->ring) return read_plain(t, buf.p, depth * kFoldChunk, chunk);
  io_conveyor::Ring& ring = *kit->ring;

  // Chunk c lives in slot c % depth and is handed on in file order, so a
  // reader always meets a node before its destination blocks.
  std::vector<int64_t> res(depth, 0);
  std::vector<uint8_t> done(depth, 0);
  auto chunk_off = [&](uint64_t c) { return t.from + c * kFoldChunk; };
  auto chunk_len = [&](uint64_t c) { return std::min(kFoldChunk, t.to - chunk_off(c)); };
  auto queue = [&](uint64_t c) {
    io_uring_sqe* sqe = ring.get_sqe();
    if (sqe == nullptr) return false;
    sqe->opcode = IORING_OP_READ;
    sqe->fd = t.fd;
    sqe->off = chunk_off(c);
    sqe->addr = reinterpret_cast<uintptr_t>(buf.p + (c % depth) * kFoldChunk);
    sqe->len = static_cast<uint32_t>(chunk_len(c));
    sqe->user_data = c % depth;
    return true;
  };
  auto fail = [&](IoError e) -> IoStatus {
    (void)ring.drain();
    return e;
  };
  uint64_t issued = 0, handed = 0;
  while (issued < chunks && issued - handed < depth) {
    if (!queue(issued)) return fail(IoError::msg("coloc_fold: read queue full"));
    ++issued;
  }
  while (handed < chunks) {
    const int n = ring.submit(1);
    if (n == -EINTR) continue;
    if (n < 0) {
      // The kernel refused the ring: wait for what it took, then read the
      // rest in order with positioned reads.
      (void)ring.drain();
      FoldTask rest = t;
      rest.from = chunk_off(handed);
      return read_plain(rest, buf.p, depth * kFoldChunk, chunk);
    }
    for (io_uring_cqe* cqe = ring.peek_cqe(); cqe != nullptr; cqe = ring.peek_cqe()) {
      res[cqe->user_data] = cqe->res;
      done[cqe->user_data] = 1;
      ring.cqe_seen();
    }
    ring.cq_publish();
    while (handed < chunks && done[handed % depth]) {
      const uint64_t slot = handed % depth;
      done[slot] = 0;
      uint8_t* at = buf.p + slot * kFoldChunk;
      const uint64_t len = chunk_len(handed);
      if (res[slot] < 0) return fail(IoError::os(static_cast<int>(-res[slot])));
      const uint64_t got = static_cast<uint64_t>(res[slot]);
      if (got < len) {
        // Short: the rest of this chunk by positioned reads (an end of file
        // here is an error, the pack's length is its header's).
        IoStatus st = pread_exact(t.fd, at + page_floor(got), len - page_floor(got), chunk_off(handed) + page_floor(got));
        if (!st.ok()) return fail(st.error());
      }
      hand_on(t, at, chunk_off(handed), len, chunk);
      ++handed;
      if (issued < chunks) {
        if (!queue(issued)) return fail(IoError::msg("coloc_fold: read queue full"));
        ++issued;
      }
    }
  }
  return {};
}

IoStatus fold_readers_run(uint64_t readers, const std::function<IoStatus(uint64_t)>& body) {
  std::vector<IoStatus> st(readers);
  base::run_scoped_threads(readers, [&](uint64_t j) { st[j] = body(j); });
  for (const IoStatus& s : st) {
    if (!s.ok()) return s;
  }
  return {};
}

}  // namespace orvane_engine::image
