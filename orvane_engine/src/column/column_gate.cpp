#include "orvane_engine/src/column/column_gate.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <mutex>

#include "orvane_engine/src/image/arith_file.hpp"
#include "orvane_engine/src/image/build_frame.hpp"
#include "orvane_engine/src/image/store_identity.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/store/store_state.hpp"

namespace orvane_engine::column {

namespace {

constexpr uint64_t kPage = 4096;
constexpr uint64_t kCensusPiece = 1ull << 20;

// 64 bytes at `at`, or nothing when the read fails or comes short.
std::optional<std::array<uint8_t, 64>> read64(int fd, uint64_t at) {
  std::array<uint8_t, 64> c{};
  auto r = image::pread_some(fd, c.data(), 64, at);
  if (!r.ok() || r.value() != 64) return std::nullopt;
  return c;
}

// Folds the census records of `key` and `watermark` in [from, size) into
// the block: the highest generation wins, of equal ones the later.
io_conveyor::IoStatus census_records(int fd, uint64_t from, uint64_t size, ColumnBlock& block) {
  std::vector<uint8_t> buf;
  for (uint64_t pos = from; pos < size;) {
    const uint64_t len = std::min(kCensusPiece, size - pos);
    buf.resize(len);
    if (auto r = image::pread_exact(fd, buf.data(), len, pos); !r.ok()) return r.error();
    for (uint64_t off = 0; off + 64 <= len; off += 64) {
      const uint8_t* c = buf.data() + off;
      const uint64_t w56 = load_le64(c + 56);
      if ((c[0] & 0xF0) != 0xC0 || load_le64(c + 8) != kColumnCensusMagic || (w56 != 0 && w56 != 64)) continue;
      if (load_le32(c + 16) != block.header.key || load_le64(c + 40) != block.header.watermark) continue;
      const uint32_t gen = load_le32(c + 2);
      if (gen < block.census_generation) continue;
      block.census_generation = gen;
      block.census_state = (c[0] & 2) != 0 ? ((c[0] & 4) != 0 ? kCensusSentinel : kCensusClean) : kCensusUnknown;
    }
    // Records are whole containers from the end of the blocks: a piece is a
    // multiple of 64, so none straddles two pieces.
    pos += len;
  }
  return {};
}

// A block's verdict, kept per file version: the digest is read once for
// each build of the store (a new store is a new file), not at every scan.
struct DigestKey {
  uint64_t dev = 0, ino = 0, size = 0, mtime_ns = 0, offset = 0;
  bool operator==(const DigestKey&) const = default;
};
struct DigestVerdicts {
  std::mutex mu;
  std::deque<std::pair<DigestKey, bool>> seen;  // newest last
};
DigestVerdicts& digest_verdicts() {
  static DigestVerdicts v;
  return v;
}
constexpr size_t kDigestVerdictsKept = 256;

// Why the block's body does not match its header's digest, or nothing.
std::optional<std::string> digest_disagreement(int fd, const ColumnBlock& block) {
  if (!block.header.digest) return "carries no digest (written before blocks carried one)";
  const uint64_t b = kContainerBytes * block.region_containers;
  if (block.file_size < block.offset + b) {
    return "is cut short: the store ends " + std::to_string(block.file_size - block.offset) + " B into its " +
           std::to_string(b) + " B";
  }
  auto digest = column_block_digest(fd, block.path, block.offset, block.region_containers);
  if (!digest.ok()) return "cannot be read (" + digest.error().text() + ")";
  if (digest.value() != *block.header.digest) return "does not match its digest (damaged, or another store's)";
  return std::nullopt;
}

// Whether the chosen block's body is the one its header was written for;
// a block that is not is named on stderr once and never read.
bool digest_holds(int fd, const ColumnBlock& block) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  const DigestKey key{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                      static_cast<uint64_t>(st.st_size),
                      static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ull + static_cast<uint64_t>(st.st_mtim.tv_nsec),
                      block.offset};
  DigestVerdicts& v = digest_verdicts();
  {
    std::lock_guard lock(v.mu);
    for (const auto& [k, ok] : v.seen) {
      if (k == key) return ok;
    }
  }
  const std::optional<std::string> why = digest_disagreement(fd, block);
  if (why) {
    std::fprintf(stderr,
                 "[shard] %s: the block of column %u at %llu %s; not adopted, the live path answers until a "
                 "checkpoint builds the store again\n",
                 block.path.c_str(), block.header.key, static_cast<unsigned long long>(block.offset), why->c_str());
  }
  std::lock_guard lock(v.mu);
  v.seen.emplace_back(key, !why);
  if (v.seen.size() > kDigestVerdictsKept) v.seen.pop_front();
  return !why;
}

}  // namespace

io_conveyor::IoResult<uint64_t> column_block_digest(int fd, const std::string& store_path, uint64_t offset,
                                       uint64_t region_containers) {
  const uint64_t b = kContainerBytes * region_containers;
  std::vector<uint8_t> buf;
  uint64_t acc = image::identity_seed(image::store_identity(image::log_path_of(store_path, ".col")));
  for (uint64_t pos = 64; pos < b;) {
    const uint64_t len = std::min(kCensusPiece, b - pos);
    buf.resize(len);
    if (auto r = image::pread_exact(fd, buf.data(), len, offset + pos); !r.ok()) return r.error();
    acc += column_lines_digest((pos - 64) / 64, buf.data(), len / 64);
    pos += len;
  }
  return acc;
}

io_conveyor::IoStatus column_block_digest_stamp(int fd, const std::string& store_path, uint64_t offset,
                                                uint64_t region_containers) {
  auto digest = column_block_digest(fd, store_path, offset, region_containers);
  if (!digest.ok()) return digest.error();
  std::array<uint8_t, 64> c{};
  if (auto r = image::pread_exact(fd, c.data(), 64, offset); !r.ok()) return r.error();
  ColumnHeader h = decode_column_header(c.data());
  h.digest = digest.value();
  c = encode_column_header(h);
  return image::pwrite_all(fd, c.data(), 64, offset);
}

uint64_t ColumnBlock::extent() const {
  const uint64_t block_end = std::min(file_size, offset + kContainerBytes * region_containers);
  const uint64_t bytes = offset >= block_end ? 0 : block_end - offset;
  return bytes / kPage * kPage;
}

io_conveyor::IoResult<std::optional<ColumnBlock>> column_gate_at(const std::string& store_path, uint64_t key) {
  const int raw = ::open(store_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return std::optional<ColumnBlock>{};
  image::UniqueFd fd(raw);
  const auto first = read64(fd.get(), 0);
  if (!first || !column_header_valid(first->data())) return std::optional<ColumnBlock>{};
  const uint64_t n = load_le64(first->data() + 32);
  // A slot count no arith image can hold would make the block size wrap.
  if (n > image::kDenseSlotLimit) return std::optional<ColumnBlock>{};
  auto size = image::file_size(fd.get());
  if (!size.ok()) return size.error();
  if (size.value() < 64) return std::optional<ColumnBlock>{};

  ColumnBlock block;
  block.path = store_path;
  block.slot_count = n;
  block.region_containers = column_region_containers(n);
  block.file_size = size.value();
  const uint64_t b = kContainerBytes * block.region_containers;
  bool chosen = false;
  uint64_t end = 0;
  for (uint64_t k = 0;; ++k) {
    const auto h = read64(fd.get(), k * b);
    if (!h || !column_header_valid(h->data())) {
      end = k * b;
      break;
    }
    if (!chosen && (h->at(0) & 1) != 0 && load_le32(h->data() + 16) == key) {
      chosen = true;
      block.offset = k * b;
      block.header_bytes = *h;
      block.header = decode_column_header(h->data());
    }
    if ((k + 1) * b + 64 > block.file_size) {
      end = (k + 1) * b;
      break;
    }
  }
  if (!chosen) return std::optional<ColumnBlock>{};
  const uint8_t flags = block.header.flags;
  if ((flags & 2) != 0) {
    block.census_state = (flags & 4) != 0 ? kCensusSentinel : kCensusClean;
  } else if (block.file_size > end) {
    if (auto r = census_records(fd.get(), end, block.file_size, block); !r.ok()) return r.error();
  }
  block.usable = block.header.kind == kColumnKindBits || block.census_state == kCensusClean;
  // Every column path reads through a gate's block: a body that is not the
  // one the header speaks for (bytes damaged, cut, another build's) is
  // never read in place of the image and the log.
  if (block.usable && !digest_holds(fd.get(), block)) block.usable = false;
  return std::optional<ColumnBlock>{std::move(block)};
}

io_conveyor::IoResult<std::optional<ColumnBlock>> column_gate(store::ShardEngine& engine, uint64_t key) {
  return column_gate_at(column_store_path(engine.path), key);
}

bool column_precheck(store::ShardEngine& engine) {
  store::ShardStore& store = *engine.store;
  // Appends acknowledged but not yet applied to the index, or written past
  // the log end the image covers, are not in any column.
  if (const store::RecentWriteRing* ring = store.live.ring(); ring != nullptr && ring->published() != ring->applied()) {
    return false;
  }
  if (store::LiveIdMapRef map = store.live.live_map(); map && map->entries.size() != 0) return false;
  const uint64_t watermark = store.image.image_watermark.load(std::memory_order_acquire);
  if (engine.append_cursor.load(std::memory_order_acquire) > watermark) return false;
  if (engine.active_appenders.load(std::memory_order_acquire) != 0) return false;
  io::DataFilesRef files = io::data_files_get(engine.data_files);
  const bool runs = files && files->plane_runs && !files->plane_runs->empty();
  io::data_files_release(files);
  return !runs;
}

bool column_ready(store::ShardEngine& engine, uint64_t key) {
  store::ShardStore& store = *engine.store;
  const uint64_t watermark = store.image.image_watermark.load(std::memory_order_acquire);
  if (watermark == 0 || !store.live.image_backed.load(std::memory_order_acquire)) return false;
  if (!store.columns.table.find(key)) return false;
  auto block = column_gate(engine, key);
  if (!block.ok() || !block.value()) return false;
  return block.value()->header.watermark == watermark && block.value()->usable;
}

std::vector<std::pair<uint64_t, uint64_t>> column_range_split(uint64_t extent, uint64_t width) {
  const uint64_t w = std::max<uint64_t>(width, 1);
  const uint64_t pages = std::max<uint64_t>(1, extent / kPage);
  const uint64_t per = std::max<uint64_t>(1, (pages + w - 1) / w);
  const uint64_t g = per * kPage;
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (uint64_t start = 0; start < extent; start += g) out.emplace_back(start, std::min(start + g, extent));
  return out;
}

}  // namespace orvane_engine::column
