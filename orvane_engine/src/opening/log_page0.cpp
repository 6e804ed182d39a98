/*
 * Classifies a log by its first 64 bytes and, for a grid open, stamps the marker page on a blank
 * one. grid_marker_check_or_stamp acts on the answer of read_log_page0, and the page it writes is
 * one that is_grid_marker accepts, so the next open passes without a write.
 */
#include "orvane_engine/src/opening/log_page0.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "orvane_engine/src/io/file_io.hpp"

namespace orvane_engine::opening {

namespace {

constexpr uint64_t kPage = 4096;

bool all_zero(std::span<const uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

}  // namespace

bool is_grid_marker(std::span<const uint8_t> c) {
  if (c.size() < 64) return false;
  uint64_t magic = 0;
  std::memcpy(&magic, c.data() + 8, 8);
  return (c[0] & 0xF0) == 0xE0 && c[1] == kGridMarkerSubtype && c[2] == 0 && c[3] == 0 && c[4] == 0 && c[5] == 0 &&
         magic == kGridMarkerMagic;
}

void grid_marker_page(std::span<uint8_t> page) {
  std::fill(page.begin(), page.end(), uint8_t{0});
  page[0] = kGridMarkerKind;
  page[1] = kGridMarkerSubtype;
  const uint64_t magic = kGridMarkerMagic;
  // Copied in host byte order, as is_grid_marker loads it; a little-endian host puts 0x53, the
  // constant's low byte, at byte 8.
  std::memcpy(page.data() + 8, &magic, 8);
  // Containers 1..63 are pads: u16 1 at byte 6.
  for (uint64_t off = 64; off + 64 <= page.size(); off += 64) page[off + 6] = 1;
}

io::IoResult<Page0> read_log_page0(int fd) {
  auto size = io::file_size(fd);
  if (!size.ok()) return size.error();
  // A new, empty log is answered here, since pread_exact would report its early end of file as an
  // error.
  if (size.value() < kPage) return Page0::kBlank;
  io::PageBuf buf = io::page_buf_alloc(kPage);
  if (auto r = pread_exact(fd, buf.addr(), kPage, 0); !r.ok()) return r.error();
  const std::span<const uint8_t> c0(buf.addr(), 64);
  if (all_zero(c0)) return Page0::kBlank;
  return is_grid_marker(c0) ? Page0::kGridMarker : Page0::kOther;
}

io::IoStatus grid_marker_check_or_stamp(int fd, const std::string& path) {
  auto page0 = read_log_page0(fd);
  if (!page0.ok()) return page0.error();
  if (page0.value() == Page0::kGridMarker) return {};
  if (page0.value() == Page0::kOther) {
    return io::IoError::msg("grid_log_unmarked: " + path +
                            " is a non-empty log without the grid store marker at offset 0 (an ordinary store, or a "
                            "grid store written before PATCH D): refused, never converted, never opened plain");
  }
  // kBlank also covers a longer log whose first container is zero, so page 1 is looked at before
  // the stamp. Below 8192 bytes there is no whole page 1 to read.
  auto size = io::file_size(fd);
  if (!size.ok()) return size.error();
  io::PageBuf buf = io::page_buf_alloc(kPage);
  if (size.value() >= 2 * kPage) {
    if (auto r = pread_exact(fd, buf.addr(), kPage, kPage); !r.ok()) return r.error();
    if (!all_zero({buf.addr(), 64})) {
      return io::IoError::msg("grid_log_page0_lost: " + path +
                              ": page 0 is all-zero but the log holds data after it (a lost or punched marker): "
                              "refused, never re-stamped over data");
    }
  }
  // The buffer may still hold page 1; grid_marker_page zeroes it first, so none of that reaches
  // page 0.
  grid_marker_page({buf.addr(), kPage});
  return io::pwrite_all(fd, buf.addr(), kPage, 0);
}

}  // namespace orvane_engine::opening
