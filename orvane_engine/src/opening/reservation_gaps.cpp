/*
 * Finds runs of all-zero containers in a log and overwrites them with pads, so that they no longer
 * read as the log's end. The two scanning entry points read the log in pieces into one buffer and
 * pass each piece to zero_gaps_in, with `open_from` carrying an unfinished zero run from one piece
 * to the next. Gaps are gathered first and written afterwards, since the sealing step refills the
 * same buffer with pads. Padding the rest of a partly filled page needs no scan and goes straight
 * to seal_gap.
 */
#include "orvane_engine/src/opening/reservation_gaps.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "orvane_engine/src/io/file_io.hpp"
#include "orvane_engine/src/store/superblock.hpp"
#include "orvane_engine/src/store/container.hpp"

namespace orvane_engine::opening {

namespace {

constexpr uint64_t kPage = kPageBytes;
constexpr uint64_t kPiece = 1ull << 20;
constexpr uint64_t kNone = UINT64_MAX;

using Gaps = std::vector<std::pair<uint64_t, uint64_t>>;

// The start of the next stretch holding data at or past `pos` (holes read
// as zeros, so they are stepped over unread); `end` when none does.
uint64_t next_data(int fd, uint64_t pos, uint64_t end) {
  const off_t d = ::lseek(fd, static_cast<off_t>(pos), SEEK_DATA);
  if (d < 0) return errno == ENXIO ? end : pos;  // a file system without SEEK_DATA is read whole
  // Rounding down keeps the caller on page boundaries: data found at 9000 gives 8192, and the
  // zeros from 8192 on are read with the rest of that page. With a page-aligned `pos` the answer
  // cannot fall below `pos`.
  return std::min(end, static_cast<uint64_t>(d) / kPage * kPage);
}

// Pads over [start, end) of the log: the partial pages at its ends are read
// and written back, the whole pages between them written as pads.
io::IoStatus seal_gap(int fd, uint64_t start, uint64_t end, io::PageBuf& page, io::PageBuf& pads) {
  for (uint64_t p = start / kPage * kPage; p < end;) {
    const uint64_t lo = std::max(start, p), hi = std::min(end, p + kPage);
    if (lo == p && hi == p + kPage) {
      // At least one page is left here, so `len` is never zero and the loop moves on. It is capped
      // at kPiece because `pads` holds no more than that.
      const uint64_t len = std::min(kPiece, (end - p) / kPage * kPage);
      if (auto r = io::pwrite_all(fd, pads.addr(), len, p); !r.ok()) return r;
      p += len;
      continue;
    }
    if (auto r = io::pread_exact(fd, page.addr(), kPage, p); !r.ok()) return r;
    // Containers outside [lo, hi) go back as they were read, so data sharing the page survives.
    // `start` and `end` must lie on container boundaries, or pads would be laid across
    // neighbouring containers.
    for (uint64_t at = lo; at < hi; at += kContainerBytes) write_pad(page.addr() + (at - p));
    if (auto r = io::pwrite_all(fd, page.addr(), kPage, p); !r.ok()) return r;
    p += kPage;
  }
  return {};
}

// Pads over every gap; `buf` (kPiece bytes, its contents no longer needed)
// becomes the run of pads whole pages are written from. The bytes sealed.
io::IoResult<uint64_t> seal_gaps(int fd, const Gaps& gaps, io::PageBuf& buf) {
  io::PageBuf page = io::page_buf_alloc(kPage);
  for (uint64_t at = 0; at < kPiece; at += kContainerBytes) write_pad(buf.addr() + at);
  uint64_t sealed = 0;
  for (const auto& [s, e] : gaps) {
    if (auto r = seal_gap(fd, s, e, page, buf); !r.ok()) return r.error();
    sealed += e - s;
  }
  return sealed;
}

}  // namespace

Gaps zero_gaps_in(const uint8_t* bytes, uint64_t len, uint64_t base, uint64_t& open_from) {
  Gaps gaps;
  for (uint64_t off = 0; off + kContainerBytes <= len; off += kContainerBytes) {
    if (container_is_empty(bytes + off)) {
      // Later zero containers leave `open_from` alone, so it keeps the run's first offset even
      // when that lies in an earlier piece.
      if (open_from == kNone) open_from = base + off;
    } else if (open_from != kNone) {
      gaps.push_back({open_from, base + off});
      open_from = kNone;
    }
  }
  return gaps;
}

io::IoResult<uint64_t> reservation_gaps_seal(int log_fd, std::string_view log_path) {
  return reservation_gaps_seal(log_fd, log_path, store::superblock_read(log_path), 0);
}

io::IoResult<uint64_t> reservation_gaps_seal(int log_fd, std::string_view log_path, const std::optional<store::Superblock>& sb,
                                             uint64_t from) {
  if (!sb || sb->dirty == 0) return uint64_t{0};
  io::IoResult<uint64_t> size = io::file_size(log_fd);
  if (!size.ok()) return size.error();
  // A partial last page is left out of the scan: a size of 10000 gives an end of 8192.
  const uint64_t end = size.value() / kPage * kPage;
  // Below the watermark every reservation had been written or sealed when
  // the checkpoint was taken.
  uint64_t pos = std::max(sb->durable_watermark, from) / kPage * kPage;
  io::PageBuf buf = io::page_buf_alloc(kPiece);
  Gaps gaps;
  uint64_t open_from = kNone;
  while (pos < end) {
    const uint64_t data = next_data(log_fd, pos, end);
    // A skipped hole is never handed to zero_gaps_in, so its run has to be opened here; a run
    // already open simply continues through it.
    if (data > pos && open_from == kNone) open_from = pos;
    pos = data;
    // A run still open here has no data after it and is dropped, which leaves the torn tail
    // unsealed.
    if (pos >= end) break;
    const uint64_t len = std::min(kPiece, end - pos);
    if (auto r = io::pread_exact(log_fd, buf.addr(), len, pos); !r.ok()) return r.error();
    for (const auto& g : zero_gaps_in(buf.addr(), len, pos, open_from)) gaps.push_back(g);
    pos += len;
  }
  if (gaps.empty()) return uint64_t{0};

  const io::IoResult<uint64_t> sealing = seal_gaps(log_fd, gaps, buf);
  if (!sealing.ok()) return sealing;
  const uint64_t sealed = sealing.value();
  std::fprintf(stderr,
               "[shard] %.*s: %llu zero bytes in %zu gaps lay before written data past %llu (reservations unfinished "
               "when its writer died, from %llu on); sealed with pads, the data past them is kept\n",
               static_cast<int>(log_path.size()), log_path.data(), static_cast<unsigned long long>(sealed), gaps.size(),
               static_cast<unsigned long long>(sb->durable_watermark),
               static_cast<unsigned long long>(gaps.front().first));
  return sealed;
}

io::IoResult<uint64_t> zero_containers_seal(int log_fd, uint64_t from, uint64_t to) {
  io::PageBuf buf = io::page_buf_alloc(kPiece);
  Gaps gaps;
  uint64_t open_from = kNone;
  for (uint64_t pos = from / kPage * kPage; pos < to;) {
    const uint64_t len = std::min(kPiece, (to - pos + kPage - 1) / kPage * kPage);
    if (auto r = io::pread_exact(log_fd, buf.addr(), len, pos); !r.ok()) return r.error();
    // Reads cover whole pages, so these trim the scan to the range. For [5120, 10240), `pos` is
    // 4096 and `len` 8192; `skip` is 1024 and `keep` 6144, which scans exactly 5120 to 10240.
    const uint64_t skip = std::max(from, pos) - pos, keep = std::min(to, pos + len) - pos;
    for (const auto& g : zero_gaps_in(buf.addr() + skip, keep - skip, pos + skip, open_from)) gaps.push_back(g);
    pos += len;
  }
  // Unlike the scan of a dirty tail, a run reaching `to` is closed and sealed, because the caller
  // vouches for data there.
  if (open_from != kNone) gaps.push_back({open_from, to});
  if (gaps.empty()) return uint64_t{0};
  return seal_gaps(log_fd, gaps, buf);
}

io::IoResult<uint64_t> torn_page_seal(int log_fd, std::string_view log_path, uint64_t log_end, uint8_t* padded) {
  if (log_end % kPage == 0) return log_end;
  const uint64_t page_at = log_end / kPage * kPage;
  io::PageBuf page = io::page_buf_alloc(kPage);
  io::PageBuf pads = io::page_buf_alloc(kPage);
  // With `log_end` inside the page, seal_gap takes its partial-page path alone, so `pads` is never
  // read and needs no filling. A `log_end` of 10240 pads 10240 to 12288, and 12288 is answered.
  if (auto r = seal_gap(log_fd, log_end, page_at + kPage, page, pads); !r.ok()) return r.error();
  if (padded != nullptr) std::copy(page.addr(), page.addr() + kPage, padded);
  std::fprintf(stderr,
               "[shard] %.*s: the written data ends at %llu, inside the page at %llu; the rest of that page is "
               "sealed with pads and the log goes on at %llu\n",
               static_cast<int>(log_path.size()), log_path.data(), static_cast<unsigned long long>(log_end),
               static_cast<unsigned long long>(page_at), static_cast<unsigned long long>(page_at + kPage));
  return page_at + kPage;
}

}  // namespace orvane_engine::opening
