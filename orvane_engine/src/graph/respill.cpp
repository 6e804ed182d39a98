/*
 * Rebuilds the adjacency heads from the image and extends them with edges found in the log.
 * recover_fat starts from the state in the superblock, checks the image header and the file's
 * tail, and scans the extents into one ChainRecord per rank. Complete chains become heads, which
 * respill reads back, merges with the new edges and writes out as fresh chains at the committed
 * end. The tail has to be judged and cut before that append, and the heads stay private until it
 * has succeeded. The engine gets heads and state next, and the superblock comes last.
 */
#include "orvane_engine/src/graph/respill.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "orvane_engine/src/fatnode/fat_format.hpp"
#include "orvane_engine/src/fatnode/fat_view.hpp"
#include "orvane_engine/src/io/file_io.hpp"
#include "orvane_engine/src/store/store_state.hpp"
#include "orvane_engine/src/store/superblock.hpp"

namespace orvane_engine::graph {

namespace {

// Callers of read_range step through a piece slot by slot, so this must stay a multiple of the
// slot size or an extent would be split between two pieces.
constexpr uint64_t kPiece = 1ull << 20;
constexpr uint64_t kW1 = fatnode::magic_of("KORVELW1");
constexpr uint64_t kW2 = fatnode::magic_of("KORVELW2");
constexpr uint64_t kW3 = fatnode::magic_of("KORVELW3");

io::IoError invalid(std::string text) { return io::IoError::msg(std::move(text), io::IoError::Kind::kInvalidData); }

// Closes on scope exit, which covers the many early error returns. It must not be copied, since
// both copies would close the same descriptor.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool is_extent(const uint8_t* c) { return (c[0] >> 4) == 0x8; }
// Matches exactly the filler slot respill writes: byte 6 is 1 and the rest zero. A slot of 64 zero
// bytes is therefore not a pad.
bool is_pad(const uint8_t* c) {
  for (int i = 0; i < 64; ++i) {
    if (c[i] != (i == 6 ? 1 : 0)) return false;
  }
  return true;
}

// [from, to) of the file in pieces of at most 1 MiB; `fn(offset, bytes, len)`.
template <class Fn>
io::IoStatus read_range(int fd, uint64_t from, uint64_t to, Fn&& fn) {
  std::vector<uint8_t> buf;
  for (uint64_t at = from; at < to;) {
    const uint64_t len = std::min(kPiece, to - at);
    buf.resize(len);
    if (auto r = io::pread_exact(fd, buf.data(), len, at); !r.ok()) return r.error();
    fn(at, buf.data(), len);
    at += len;
  }
  return {};
}

// The three values are stored under one lock, so a reader that takes the same mutex gets a
// matching set.
void set_state(store::ShardEngine& engine, const AdjHeadState& s) {
  std::lock_guard lock(engine.store->side_mutex);
  engine.store->side_values[0] = s.covered;
  engine.store->side_values[1] = s.committed;
  engine.store->side_values[2] = s.ranks;
}

void install_heads(store::ShardEngine& engine, std::shared_ptr<AdjHeads> heads) {
  fatnode::GraphSlots& slots = fatnode::graph_slots(engine);
  // Declared outside the locked block so that, if this was the last reference, the old heads are
  // freed after the lock is released.
  std::shared_ptr<AdjHeads> old;
  {
    std::unique_lock lock(slots.heads_lock);
    old = std::move(slots.heads);
    slots.heads = std::move(heads);
  }
}

// The regions of the image where adj_head extents live: the overflow region
// of the image as built and what follows the image (respilled chains).
std::vector<std::pair<uint64_t, uint64_t>> extent_regions(int fd, uint64_t overflow_at, uint64_t committed) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  // An overflow offset that cannot be right yields no regions, so the scan finds no chains.
  if (overflow_at < fatnode::kPage || overflow_at >= committed || overflow_at % fatnode::kSlot != 0) return out;
  // The watermark trailer ends the image as built: the last slot of the
  // first page after the overflow region that carries one.
  std::vector<uint8_t> slot(64);
  for (uint64_t p = fatnode::page_floor(overflow_at); p + fatnode::kPage <= committed; p += fatnode::kPage) {
    if (!io::pread_exact(fd, slot.data(), 64, p + 4032).ok()) break;
    const uint64_t magic = load_le64(slot.data() + 8), at56 = load_le64(slot.data() + 56);
    const uint64_t h = load_le64(slot.data() + 40);
    // The trailer names the end of the overflow region, which has to be page-aligned and lie
    // between its start and this page. With 4096-byte pages, overflow_at 8192, a trailer in page
    // 20480 naming 16384 and committed 32768 give [8192, 16384) and [24576, 32768).
    if ((slot[0] >> 4) == 0x6 && (magic == kW1 || magic == kW2 || magic == kW3) && (at56 == 0 || at56 == 64) &&
        h % fatnode::kPage == 0 && h >= overflow_at && h <= p) {
      out.emplace_back(overflow_at, h);
      if (p + fatnode::kPage < committed) out.emplace_back(p + fatnode::kPage, committed);
      return out;
    }
  }
  // Without a recognised trailer everything from the overflow offset to the committed end is
  // scanned.
  out.emplace_back(overflow_at, committed);
  return out;
}

// Scan state of one rank's chain: next is the offset where the following extent must turn up, 0
// once the chain has ended. broken sticks until an extent of a higher generation replaces the
// record.
struct ChainRecord {
  uint64_t first = 0, next = 0, count = 0;
  uint32_t gen = 0;
  bool broken = false;
};

std::string refused_replay(uint64_t m, uint64_t t, uint64_t ids, uint64_t deleted, std::optional<uint64_t> tombs) {
  return "fat_respill_refused: the replay range [" + std::to_string(m) + ", " + std::to_string(t) + ") holds " +
         std::to_string(ids) + " tombstoned ids and " + std::to_string(deleted) +
         " deleted edges, and the log's node tombstone count is " +
         (tombs ? "Some(" + std::to_string(*tombs) + ")" : std::string("None")) +
         " (only Some(0) is replayable): edge_live_local needs the log's TombSet to judge these edges, so the image "
         "is dropped and the log answers";
}

}  // namespace

// The returned reference keeps the heads alive for the caller even if install_heads swaps them out
// meanwhile.
std::shared_ptr<AdjHeads> adj_heads(store::ShardEngine& engine) {
  fatnode::GraphSlots& slots = fatnode::graph_slots(engine);
  std::shared_lock lock(slots.heads_lock);
  return slots.heads;
}

// Chains are built in memory and written in one go; heads is changed after the write, so an error
// leaves it as it was.
io::IoResult<AdjHeadState> respill(store::ShardEngine& engine, AdjHeadState st, std::vector<uint64_t>& heads,
                                   uint64_t log_end) {
  const uint64_t m = st.covered, b = st.committed, n = st.ranks;
  if (n == 0 || m >= log_end) return st;
  // Both ends round down to whole slots: covered 100 and log_end 1000 read [64, 960) with 64-byte
  // slots. A partial last slot is read again next time, because the next start rounds down too.
  const uint64_t from = m / fatnode::kSlot * fatnode::kSlot, to = log_end / fatnode::kSlot * fatnode::kSlot;
  std::unordered_set<uint64_t> tombstoned;
  uint64_t deleted = 0;
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  {
    io::PageBuf buf = io::page_buf_alloc(kPiece);
    for (uint64_t at = fatnode::page_floor(from); at < to;) {
      const uint64_t ask = std::min(kPiece, fatnode::page_ceil_sat(to - at));
      ssize_t got = ::pread(engine.log_fd, buf.addr(), ask, static_cast<off_t>(at));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return io::IoError::os(errno);
      // The request is rounded up to whole pages and may return bytes past the range, which are
      // left out here.
      const uint64_t have = std::min<uint64_t>(static_cast<uint64_t>(got), to - at);
      if (have == 0) return io::IoError::msg("failed to fill whole buffer", io::IoError::Kind::kUnexpectedEof);
      for (uint64_t k = 0; k + fatnode::kSlot <= have; k += fatnode::kSlot) {
        const uint64_t off = at + k;
        // Reading starts at a page boundary, so the first page can hold slots from before the
        // range.
        if (off < from) continue;
        const uint8_t* c = buf.addr() + k;
        if ((c[0] & 0xF1) == 0x01) {
          tombstoned.insert(load_le64(c + 8));
        } else if ((c[0] >> 4) == 0x2) {
          // The mask ignores bits 1 to 3 of the first byte: 0x26 counts as a live edge, 0x21 as a
          // deleted one.
          if ((c[0] & 0xF1) != 0x20) {
            ++deleted;
          } else {
            const uint64_t s = load_le64(c + 16), d = load_le64(c + 24);
            if (s < n && d < n) pairs.emplace_back(static_cast<uint32_t>(s), static_cast<uint32_t>(d));
          }
        }
      }
      at += have;
    }
  }
  // The count is used just when it is flagged exact; otherwise it is unknown, which refuses the
  // replay even if the range holds no tombstones.
  const std::optional<uint64_t> tombs = engine.store->counts_exact.load(std::memory_order_acquire)
                                            ? std::optional<uint64_t>(engine.store->tombstone_count.load())
                                            : std::nullopt;
  if (!tombs || *tombs != 0 || !tombstoned.empty() || deleted != 0) {
    return invalid(refused_replay(m, log_end, tombstoned.size(), deleted, tombs));
  }
  // No edge to add: the covered offset moves on and the image is not touched.
  if (pairs.empty()) return AdjHeadState{log_end, b, n};
  // Groups the edges by source; stability keeps each source's destinations in log order.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  Fd image;
  const std::string path = engine.path + ".fat";
  image.fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (image.fd < 0) return io::IoError::os(errno);
  std::vector<uint8_t> out;
  std::vector<std::pair<uint32_t, uint64_t>> new_heads;
  uint8_t ext[64];
  for (size_t i = 0; i < pairs.size();) {
    const uint32_t s = pairs[i].first;
    std::vector<uint32_t> dests;
    uint32_t g = 0;
    bool had_chain = false;
    // The old chain is read in full because the new one replaces it and must repeat its
    // destinations.
    uint64_t r = s < heads.size() ? heads[s] : 0;
    for (uint64_t read = 0; r != 0;) {
      if (r >= b || r % fatnode::kSlot != 0) return invalid("respill: adj_head chain left the committed image");
      if (auto st2 = io::pread_exact(image.fd, ext, 64, r); !st2.ok()) return st2.error();
      if (!is_extent(ext) || load_le32(ext + 8) != s) return invalid("respill: adj_head chain hit a torn or foreign extent");
      had_chain = true;
      g = std::max(g, load_le32(ext + 2));
      // Ten entries of 4 bytes from byte 20 end at byte 60, so the cap keeps a damaged count
      // inside the 64-byte extent.
      const uint32_t count = std::min<uint32_t>(ext[6] | ext[7] << 8, 10);
      for (uint32_t k = 0; k < count; ++k) dests.push_back(load_le32(ext + 20 + 4 * k));
      r = load_le64(ext + 12);
      // Bounds the walk, which would not end on a chain that links back to itself.
      if (++read == (uint64_t{1} << 32) + 1) return invalid("respill: chain too long");
    }
    // Takes all pairs of this source and so moves the outer loop to the next one.
    for (; i < pairs.size() && pairs[i].first == s; ++i) dests.push_back(pairs[i].second);
    if (dests.size() >= 2) {
      std::vector<uint32_t> sorted = dests;
      std::sort(sorted.begin(), sorted.end());
      // Checked on a sorted copy, as the chain keeps its order. A chain of 5, 7 and a replayed
      // edge to 7 is refused.
      if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
        return invalid("fat_respill_refused: src " + std::to_string(s) +
                       " names one dst rank twice across its chain and the replay range [" + std::to_string(m) + ", " +
                       std::to_string(log_end) +
                       "): a same-id copy cannot be told from a parallel edge without the rel the chain does not keep "
                       "(EDGE-ONE-ID-ONE-LIVE), so the image is dropped and the log answers");
      }
    }
    // One above the highest generation in the old chain, so the scan in recover_fat prefers the
    // new chain while the old extents are still in the file.
    const uint32_t gen = !had_chain ? 1 : g == UINT32_MAX ? UINT32_MAX : g + 1;
    const uint64_t head = b + out.size();
    // Ten destinations an extent: 23 make three extents of 10, 10 and 3, each linking to the slot
    // 64 bytes on and the last to 0.
    for (size_t k = 0; k < dests.size(); k += 10) {
      const size_t take = std::min<size_t>(10, dests.size() - k);
      const uint64_t here = b + out.size();
      out.resize(out.size() + 64, 0);
      uint8_t* c = out.data() + out.size() - 64;
      c[0] = 0x80;
      store_le32(c + 2, gen);
      c[6] = static_cast<uint8_t>(take);
      store_le32(c + 8, s);
      store_le64(c + 12, k + 10 < dests.size() ? here + 64 : 0);
      for (size_t j = 0; j < take; ++j) store_le32(c + 20 + 4 * j, dests[k + j]);
    }
    new_heads.emplace_back(s, head);
  }
  // Fills the last page with pads: three extents take 192 bytes, so 61 pads bring the append to
  // 4096.
  while (out.size() % fatnode::kPage != 0) {
    out.resize(out.size() + 64, 0);
    out[out.size() - 64 + 6] = 1;
  }
  // The write lands past the committed end. If the state is never recorded, the next recover_fat
  // finds these extents and pads as a tail and cuts them.
  if (auto w = io::pwrite_all(image.fd, out.data(), out.size(), b); !w.ok()) return w.error();
  for (const auto& [s, head] : new_heads) {
    if (s < heads.size()) heads[s] = head;
  }
  return AdjHeadState{log_end, b + out.size(), n};
}

io::IoStatus recover_fat(store::ShardEngine& engine, uint64_t log_end) {
  // Drops installed heads on failure, so readers do not go on with those of an earlier run.
  auto fail = [&](io::IoError e) -> io::IoStatus {
    install_heads(engine, nullptr);
    return e;
  };
  if (!engine.store) return {};
  if (engine.holds_grid_runs) return fail(invalid(fatnode::grid_store_walker_refused_text("recover_fat")));
  const std::optional<store::Superblock> sb = store::superblock_read(engine.path);
  // Without a superblock the state is all zeros, which makes the image unusable below.
  const AdjHeadState read = sb ? AdjHeadState{sb->respill_watermark, sb->fat_image_length, sb->coloc_watermark_n}
                               : AdjHeadState{};
  const std::string path = engine.path + ".fat";
  bool usable = false;
  uint64_t overflow_at = 0;
  {
    Fd f;
    f.fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (f.fd < 0 && errno != ENOENT) return fail(io::IoError::os(errno));
    if (f.fd >= 0) {
      auto size = io::file_size(f.fd);
      if (!size.ok()) return fail(size.error());
      const uint64_t len = size.value(), c = read.committed;
      // The committed length must be whole slots and fit in the file; a file shorter than that is
      // not used.
      if (c % fatnode::kSlot == 0 && c != 0 && c <= len && c >= 64) {
        uint8_t h[64];
        if (auto r = io::pread_exact(f.fd, h, 64, 0); !r.ok()) return fail(r.error());
        bool magic_ok = false;
        const fatnode::FatHeader hd = fatnode::fat_header_decode(h, magic_ok);
        usable = hd.is_image() && magic_ok && hd.complete();
        overflow_at = hd.overflow_at;
        // Past the committed end only a respill's torn tail may stand: its
        // extents and pads. Anything else is an image of its own, kept whole.
        if (usable && len > c) {
          // Whole slots are judged; a partial one at the end is cut unread. With committed 8192
          // and length 8300, the slot at 8192 is checked and all 108 bytes go.
          bool torn_tail = true;
          auto st =
              read_range(f.fd, c, len / fatnode::kSlot * fatnode::kSlot, [&](uint64_t, const uint8_t* p, uint64_t n) {
                for (uint64_t k = 0; k + fatnode::kSlot <= n && torn_tail; k += fatnode::kSlot)
                  torn_tail = is_extent(p + k) || is_pad(p + k);
              });
          if (!st.ok()) return fail(st.error());
          if (!torn_tail) {
            usable = false;
          } else {
            int r = 0;
            while ((r = ::ftruncate(f.fd, static_cast<off_t>(c))) != 0 && errno == EINTR) {
            }
            if (r != 0) return fail(io::IoError::os(errno));
          }
        }
      }
    }
  }
  // Not an error: the engine runs without heads and the superblock's state is still published.
  if (!usable || read.ranks == 0) {
    install_heads(engine, nullptr);
    set_state(engine, read);
    return {};
  }
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return fail(io::IoError::os(errno));
  std::map<uint32_t, ChainRecord> records;
  const uint64_t committed = read.committed, ranks = read.ranks;
  for (const auto& [lo, hi] : extent_regions(f.fd, overflow_at, committed)) {
    auto st = read_range(f.fd, lo, hi, [&](uint64_t at, const uint8_t* p, uint64_t n) {
      for (uint64_t k = 0; k + fatnode::kSlot <= n; k += fatnode::kSlot) {
        const uint8_t* c = p + k;
        const uint64_t o = at + k;
        if (!is_extent(c)) continue;
        const uint32_t r = load_le32(c + 8);
        if (r >= ranks) continue;
        const uint64_t next = load_le64(c + 12);
        // Links must point forward, because the scan goes by rising offset and could not meet an
        // earlier extent again.
        const bool linked = next == 0 || (o < next && next < committed && next % fatnode::kSlot == 0);
        const uint32_t g = load_le32(c + 2);
        auto it = records.find(r);
        // A higher generation starts the record over, and extents of a lower one are ignored.
        if (it == records.end() || g > it->second.gen) {
          records[r] = ChainRecord{o, next, 1, g, !linked};
        } else if (g == it->second.gen && !it->second.broken) {
          ChainRecord& rec = it->second;
          // Extents at 8192 linking to 8256, and at 8256 linking to 0, give first 8192 and count
          // 2. One of the same generation at any other offset breaks the chain.
          if (o == rec.next) {
            rec.next = next;
            rec.count += 1;
            rec.broken = !linked || rec.count > (uint64_t{1} << 32);
          } else {
            rec.broken = true;
          }
        }
      }
    });
    if (!st.ok()) return fail(st.error());
  }
  auto heads = std::make_shared<AdjHeads>();
  heads->heads.assign(ranks, 0);
  heads->ranks = ranks;
  heads->committed = committed;
  for (const auto& [r, rec] : records) {
    // A link still open after the scan means an extent was not found, so the rank's head stays 0.
    if (!rec.broken && rec.next == 0) heads->heads[r] = rec.first;
  }
  AdjHeadState state = read;
  // respill edits these heads before they are installed, so no reader sees them half updated.
  if (read.covered < log_end) {
    uint8_t free = 0;
    heads->writer.compare_exchange_strong(free, 1);
    auto r = respill(engine, read, heads->heads, log_end);
    heads->writer.store(0);
    if (!r.ok()) return fail(r.error());
    state = r.value();
    heads->committed = state.committed;
  }
  install_heads(engine, heads);
  set_state(engine, state);
  if (!(state == read)) {
    // Read again so that the other fields are written back as they stand; the rank count is held
    // to the durable watermark.
    if (std::optional<store::Superblock> again = store::superblock_read(engine.path)) {
      again->respill_watermark = state.covered;
      again->fat_image_length = state.committed;
      again->coloc_watermark_n = std::min(again->durable_watermark, state.ranks);
      if (auto w = store::superblock_write(engine.path, *again); !w.ok()) return fail(w.error());
    }
  }
  return {};
}

}  // namespace orvane_engine::graph
