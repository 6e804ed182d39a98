/*
 * Rebuilds the live index's map of relocated slots when a store opens. reloc_state_at_open takes
 * the snapshot if read_snapshot accepts it, reads the log records after the part it covers, drops
 * those that fail record_good, and has reloc_sample_check compare old and new containers. After
 * that it tidies the files and replaces the map in one step. A damaged header or a sample mismatch
 * removes the log and the snapshot and returns success with the map untouched, while a failed log
 * read returns an error.
 */
#include "orvane_engine/src/graph/reloc_open.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "orvane_engine/src/fatnode/fat_format.hpp"
#include "orvane_engine/src/io/file_io.hpp"
#include "orvane_engine/src/io/log_pages.hpp"
#include "orvane_engine/src/store/live_index.hpp"
#include "orvane_engine/src/store/store_state.hpp"

namespace orvane_engine::graph {

namespace {

constexpr uint64_t kPiece = 1ull << 20;
constexpr char kLogMagic[] = "KRVLRELC";
constexpr char kSnapMagic[] = "KRVLRIMG";

// A file opened O_DIRECT when it can be, else buffered; fd -1 when absent.
struct OpenFile {
  int fd = -1;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

// False means the file is absent, true that f.fd is open. When the direct open fails for another
// reason than absence, a buffered open is tried before an error is returned.
io::IoResult<bool> open_direct_or_buffered(const std::string& path, OpenFile& f) {
  f.fd = io::open_direct_counted(path.c_str(), O_RDONLY, 0666);
  if (f.fd >= 0) return true;
  if (errno == ENOENT) return false;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd >= 0) return true;
  if (errno == ENOENT) return false;
  return io::IoError::os(errno);
}

// The bytes of [from rounded down to a page, size) of an open file, read in
// 1 MiB positional reads into an aligned buffer; `skipped` is how many bytes
// before `from` the answer leaves out.
io::IoResult<std::vector<uint8_t>> read_from(const std::string& path, int fd, uint64_t size, uint64_t from) {
  std::vector<uint8_t> out;
  io::PageBuf buf = io::page_buf_alloc(kPiece);
  uint64_t at = fatnode::page_floor(from);
  while (at < size) {
    // Whole-page requests suit O_DIRECT: for a 5000-byte file the ask is 8192 and the read returns
    // 5000. A short read that stops before size is refused below, so the offset is still
    // page-aligned whenever the loop goes round again.
    const uint64_t ask = std::min(kPiece, fatnode::page_ceil_sat(size - at));
    const ssize_t got = ::pread(fd, buf.addr(), ask, static_cast<off_t>(at));
    if (got < 0) {
      if (errno == EINTR) continue;
      return io::IoError::os(errno);
    }
    if (got == 0) break;
    const uint64_t n = static_cast<uint64_t>(got);
    if (n < ask && at + n < size) {
      return io::IoError::msg("stream_projection: " + path + ": a short read of " + std::to_string(n) + " B at " +
                                  std::to_string(at) + ", before the end " + std::to_string(size),
                              io::IoError::Kind::kUnexpectedEof);
    }
    // keep drops bytes past size, and skip drops the lead-in before from: with from 96, reading
    // starts at 0 and the first 96 bytes are left out.
    const uint64_t keep = std::min(n, size - at);
    const uint64_t skip = at < from ? std::min(keep, from - at) : 0;
    out.insert(out.end(), buf.addr() + skip, buf.addr() + keep);
    at += n;
  }
  return out;
}

// Both offsets must be 64-byte aligned, the move must go forward, and the new slot's 64 bytes must
// end within e. The end saturates, since a new_offset of 2^64 - 64 would otherwise wrap to 0 and
// pass.
bool record_good(const RelocRecord& r, uint64_t e) {
  const uint64_t end = r.new_offset > UINT64_MAX - 64 ? UINT64_MAX : r.new_offset + 64;
  return r.old_offset % 64 == 0 && r.new_offset % 64 == 0 && r.old_offset < r.new_offset && end <= e;
}

// A container the relocations may move.
bool record_container(const uint8_t* c) {
  const uint8_t b = c[0], hi = b >> 4;
  switch (hi) {
    case 0x1:
    case 0x2:
      return true;
    case 0x3:
      return (b & 0x04) != 0;
    case 0x4:
      return b != 0x48;
    case 0x0:
      return (b & 0x01) != 0;
    case 0xE:
      return (c[1] & 0x80) != 0 && (c[1] & 0x7C) != 8;
    default:
      return false;
  }
}

struct Snapshot {
  uint64_t covered = 0;
  std::vector<std::pair<uint64_t, uint64_t>> pages;
  std::vector<RelocRecord> samples;
};

// The snapshot when it checks out against the relocation log and E.
std::optional<Snapshot> read_snapshot(const std::string& snap_path, const std::string& log_path, uint64_t e) {
  OpenFile f;
  auto opened = open_direct_or_buffered(snap_path, f);
  if (!opened.ok() || !opened.value()) return std::nullopt;
  auto size = io::file_size(f.fd);
  if (!size.ok() || size.value() < fatnode::kPage) return std::nullopt;
  auto bytes = read_from(snap_path, f.fd, size.value(), 0);
  if (!bytes.ok() || bytes.value().size() < fatnode::kPage) return std::nullopt;
  const uint8_t* b = bytes.value().data();
  if (std::memcmp(b, kSnapMagic, 8) != 0 || load_le64(b + 8) != 1) return std::nullopt;
  Snapshot s;
  s.covered = load_le64(b + 16);
  // The snapshot must cover the 64-byte log header and at least one 16-byte record, or last would
  // wrap. A covered of 96 makes last 1, the record at bytes 80 to 95.
  if (s.covered < 64 + 16 || (s.covered - 64) % 16 != 0) return std::nullopt;
  if (load_le64(b + 40) > e) return std::nullopt;
  // The record the snapshot ends at must still be the log's.
  const uint64_t last = (s.covered - 64) / 16 - 1;
  OpenFile lf;
  auto lo = open_direct_or_buffered(log_path, lf);
  if (!lo.ok() || !lo.value()) return std::nullopt;
  auto lsize = io::file_size(lf.fd);
  if (!lsize.ok() || lsize.value() < 64 || last >= (lsize.value() - 64) / 16) return std::nullopt;
  auto rec = read_from(log_path, lf.fd, std::min(lsize.value(), 64 + 16 * (last + 1)), 64 + 16 * last);
  if (!rec.ok() || rec.value().size() < 16) return std::nullopt;
  // The snapshot carries a copy of the last record it covers. If the log holds other bytes there,
  // the two no longer belong together and the snapshot is not used.
  if (load_le64(rec.value().data()) != load_le64(b + 24) || load_le64(rec.value().data() + 8) != load_le64(b + 32)) {
    return std::nullopt;
  }
  const uint64_t records = load_le64(b + 48);
  const uint64_t bit_total = load_le64(b + 56);
  const uint64_t nsamples = std::min<uint64_t>(load_le64(b + 64), 8);
  for (uint64_t i = 0; i < nsamples; ++i) s.samples.push_back({load_le64(b + 72 + 16 * i), load_le64(b + 80 + 16 * i)});
  const uint64_t avail = (bytes.value().size() - fatnode::kPage) / 16;
  if (records > avail) return std::nullopt;
  uint64_t bits = 0, prev = 0;
  for (uint64_t i = 0; i < records; ++i) {
    const uint8_t* r = b + fatnode::kPage + 16 * i;
    const uint64_t page = load_le64(r), mask = load_le64(r + 8);
    // Strictly ascending pages rule out duplicates, so the set bits can be totalled against the
    // stored count afterwards.
    if (page >= e || page % fatnode::kPage != 0 || mask == 0 || (i > 0 && page <= prev)) return std::nullopt;
    prev = page;
    bits += static_cast<uint64_t>(std::popcount(mask));
    s.pages.emplace_back(page, mask);
  }
  if (bits != bit_total) return std::nullopt;
  return s;
}

void remove_quietly(const std::string& path) { (void)::unlink(path.c_str()); }

}  // namespace

// Up to 8 records are all taken; beyond that, 8 evenly spread indexes including the first and
// last. For n = 100 they are 0, 14, 28, 42, 56, 70, 84 and 99.
std::vector<uint64_t> reloc_sample_indices(uint64_t n) {
  std::vector<uint64_t> out;
  if (n <= 8) {
    for (uint64_t i = 0; i < n; ++i) out.push_back(i);
  } else {
    for (uint64_t k = 0; k < 8; ++k) out.push_back(k * (n - 1) / 7);
  }
  return out;
}

// A failed read is returned as an error and not as kMismatch, because the caller deletes the
// relocation files on a mismatch.
io::IoResult<SampleVerdict> reloc_sample_check(store::ShardEngine& engine, std::span<const RelocRecord> records) {
  const std::vector<uint64_t> idx = reloc_sample_indices(records.size());
  std::vector<uint64_t> pages;
  for (uint64_t i : idx) {
    pages.push_back(fatnode::page_floor(records[i].old_offset));
    pages.push_back(fatnode::page_floor(records[i].new_offset));
  }
  std::sort(pages.begin(), pages.end());
  pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
  auto got = io::log_pages_read(engine.pages(), engine.log_fd, 0, pages, 64);
  if (!got.ok()) return got.error();
  for (uint64_t i : idx) {
    const RelocRecord& r = records[i];
    const uint8_t* po = got.value().page(fatnode::page_floor(r.old_offset));
    const uint8_t* pn = got.value().page(fatnode::page_floor(r.new_offset));
    if (po == nullptr || pn == nullptr) {
      // A page the read did not answer says nothing about the relocation.
      std::fprintf(stderr, "[reloc] %s: the sample check could not read the log page of record %llu; the relocation "
                           "files are kept as they are\n",
                   engine.path.c_str(), static_cast<unsigned long long>(i));
      return io::IoError::msg("reloc sample check: log page missing from batch");
    }
    const uint8_t* co = po + (r.old_offset - fatnode::page_floor(r.old_offset));
    const uint8_t* cn = pn + (r.new_offset - fatnode::page_floor(r.new_offset));
    if (!record_container(co) || !record_container(cn) || load_le64(co + 8) != load_le64(cn + 8) ||
        load_le32(cn + 2) < load_le32(co + 2)) {
      return SampleVerdict::kMismatch;
    }
  }
  return SampleVerdict::kMatch;
}

io::IoStatus reloc_state_at_open(store::ShardEngine& engine) {
  if (!engine.store) return {};
  const std::string log_path = engine.path + ".reloc";
  const std::string snap_path = engine.path + ".img.reloc";
  const std::string cmp_path = engine.path + ".cmp.reloc";
  const uint64_t e = engine.append_cursor.load(std::memory_order_acquire);

  std::optional<Snapshot> snap = read_snapshot(snap_path, log_path, e);
  // Removal is only noted here. The unlink waits until the samples have been checked, so an error
  // return before then leaves the files in place.
  const bool remove_snapshot = !snap;
  const uint64_t covered = snap ? snap->covered : 0;

  OpenFile lf;
  auto opened = open_direct_or_buffered(log_path, lf);
  if (!opened.ok()) return opened.error();
  if (!opened.value()) {
    remove_quietly(snap_path);
    return {};
  }
  auto size = io::file_size(lf.fd);
  if (!size.ok()) return size.error();
  auto bytes = read_from(log_path, lf.fd, size.value(), covered);
  if (!bytes.ok()) return bytes.error();
  const std::vector<uint8_t>& b = bytes.value();
  bool bad_header = false;
  size_t start = 0;
  // Without a snapshot the bytes begin at the header, which must be checked and skipped. With one
  // they begin at a record boundary past it, so start stays 0.
  if (covered == 0) {
    if (b.size() < 64 || std::memcmp(b.data(), kLogMagic, 8) != 0 || load_le64(b.data() + 8) != 1) bad_header = true;
    start = 64;
  }
  if (bad_header) {
    remove_quietly(log_path);
    remove_quietly(snap_path);
    return {};
  }
  std::vector<RelocRecord> kept;
  uint64_t bad = 0;
  const size_t body = b.size() - start;
  const bool torn = body % 16 != 0;
  // The file length up to the last whole record. With covered 96 and a 120-byte log, body is 24
  // and the length is 96 + 0 + 16 = 112.
  const uint64_t good_len = covered + start + body / 16 * 16;
  for (size_t at = start; at + 16 <= b.size(); at += 16) {
    const RelocRecord r{load_le64(b.data() + at), load_le64(b.data() + at + 8)};
    if (record_good(r, e)) {
      kept.push_back(r);
    } else {
      ++bad;
    }
  }
  // Counting the torn tail makes the rewrite below run even when every whole record is good.
  if (torn) ++bad;

  // Records covered by the snapshot are not reread, so its stored samples are checked in their
  // place.
  for (const std::vector<RelocRecord>* set : {&kept, snap ? &snap->samples : nullptr}) {
    if (set == nullptr || set->empty()) continue;
    auto verdict = reloc_sample_check(engine, *set);
    if (!verdict.ok()) return verdict.error();
    if (verdict.value() == SampleVerdict::kMismatch) {
      remove_quietly(log_path);
      remove_quietly(snap_path);
      return {};
    }
  }
  if (remove_snapshot) remove_quietly(snap_path);

  // The snapshot refers to log offsets, so a log that has one is only cut back to its last whole
  // record. Bad whole records stay in the file and are just left out of the map.
  if (covered > 0 && torn) {
    const int w = ::open(log_path.c_str(), O_WRONLY | O_CLOEXEC);
    if (w >= 0) {
      while (::ftruncate(w, static_cast<off_t>(good_len)) != 0 && errno == EINTR) {
      }
      ::close(w);
    }
  } else if (covered == 0 && bad > 0) {
    // With no snapshot in use, records may change position: the log is rebuilt from the kept ones
    // under another name and renamed over the old. If the write or rename fails the old log stays,
    // and the map below is the same either way.
    std::vector<uint8_t> out(64 + 16 * kept.size(), 0);
    std::memcpy(out.data(), kLogMagic, 8);
    store_le64(out.data() + 8, 1);
    for (size_t i = 0; i < kept.size(); ++i) {
      store_le64(out.data() + 64 + 16 * i, kept[i].old_offset);
      store_le64(out.data() + 72 + 16 * i, kept[i].new_offset);
    }
    const int w = ::open(cmp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (w >= 0) {
      const bool written = io::pwrite_all(w, out.data(), out.size(), 0).ok();
      ::close(w);
      if (!written || ::rename(cmp_path.c_str(), log_path.c_str()) != 0) remove_quietly(cmp_path);
    }
  }

  auto map = std::make_shared<store::LiveSnapshot>();
  if (snap) {
    for (const auto& [page, mask] : snap->pages) map->masks[page] = mask;
  }
  // Sets one bit per 64-byte slot of the old page, on top of the snapshot's bits. Old offset 8320
  // sets bit 2 of page 8192: 8320 >> 6 is 130, and 130 & 63 is 2.
  for (const RelocRecord& r : kept)
    map->masks[fatnode::page_floor(r.old_offset)] |= uint64_t{1} << ((r.old_offset >> 6) & 63);
  engine.store->live.replace_snapshot(std::move(map));
  return {};
}

}  // namespace orvane_engine::graph
