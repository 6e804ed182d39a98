/*
 * Reads byte ranges of regular files and lands files chunk by chunk, with O_DIRECT on both paths.
 * A read clips the range to the file, widens it to whole pages, asks the caller's function for
 * memory and answers where the wanted bytes lie in it; customs_range_read wraps this with a buffer
 * of its own, which customs_range_slice then views. A write checks its arguments, opens the file,
 * compares its length with the chunk's offset, writes whole pages and trims the file when the
 * chunk reaches the landing size. The file's own length is the only progress kept between chunks,
 * so they must arrive in order.
 */
#include "orvane_engine/src/ingest/customs/customs_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/src/panic.hpp"
#include "orvane_engine/src/io/log_pages.hpp"
#include "orvane_engine/src/io/ring.hpp"
#include "orvane_engine/src/write/direct_append.hpp"

namespace orvane_engine::ingest {
namespace {

inline constexpr uint64_t kPage = 4096;
inline constexpr uint64_t kMaxRunBuffer = 1ull << 20;

// Rounds up to a multiple of 4096: 1 gives 4096, 4096 stays, 0 stays 0. The value must leave room
// for the added 4095, or the sum wraps.
uint64_t page_up(uint64_t x) { return (x + kPage - 1) & ~(kPage - 1); }

std::string write_refused(const std::string& path, const std::string& inner) {
  return "customs write " + path + ": " + inner;
}

}  // namespace

base::Result<uint64_t> customs_size_of(const std::string& path) {
  // stat takes a C string and would stop at the NUL, answering for a shorter path.
  if (path.find('\0') != std::string::npos) {
    return base::error("customs read " + path + ": a path holding a NUL byte names no file");
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::error("customs read " + path + ": " + customs_os_text(errno));
  if (!S_ISREG(st.st_mode)) return base::error("customs read " + path + ": not a regular file");
  return static_cast<uint64_t>(st.st_size);
}

base::Result<CustomsSpan> customs_range_read_into(const std::string& path, uint64_t from, uint64_t to,
                                                  const CustomsDest& dest, const CustomsSys& sys) {
  const std::string range = "[" + std::to_string(from) + ", " + std::to_string(to) + ")";
  if (to < from) return base::error("customs read " + path + ": the range " + range + " is reversed");
  // The subtraction cannot wrap, since reversed ranges were refused just above.
  if (to - from > kCustomsCallBound) {
    return base::error("customs read " + path + ": the range " + range + " is " + std::to_string(to - from) +
                       " bytes, over the " + std::to_string(kCustomsCallBound) +
                       " byte bound of one call: ask for it in chunks");
  }
  base::Result<CustomsFd> fd = customs_open_direct(path, CustomsMode::kRead, sys);
  if (!fd.ok()) return base::error(fd.take_error());
  base::Result<uint64_t> size = customs_regular_size(fd.value().get(), path, CustomsMode::kRead, sys);
  if (!size.ok()) return base::error(size.take_error());
  const uint64_t end = std::min(size.value(), to);
  // An empty range, or one starting at or past the file's end, answers here, before a ring is set
  // up or dest is asked for memory.
  if (from >= end) return CustomsSpan{};
  io::IoResult<io::RawRing> ring = io::uring_setup(64, 0, 0, *sys.ring);
  if (!ring.ok()) {
    return base::error("customs read " + path + ": io_uring unavailable (" + ring.error().text() +
                       "): refused, never a buffered fallback");
  }
  // Widens the range to page bounds for O_DIRECT. For from 5000 and end 9000, astart is 4096 and
  // alen is 12288 - 4096 = 8192; the answered span is offset 904, length 4000.
  const uint64_t astart = from & ~(kPage - 1);
  const uint64_t alen = page_up(end) - astart;
  uint8_t* into = dest(alen);
  if (into == nullptr) return base::error("customs read " + path + ": no memory for " + std::to_string(alen) + " bytes");
  // The last argument counts the bytes up to end, which can be fewer than alen because a file that
  // ends inside a page cannot fill it: 4904 of 8192 for the range 5000 to 9000.
  io::IoStatus st = io::odirect_chunk_read(fd.value().get(), ring.value(), astart, alen, into, end - astart);
  if (!st.ok()) return base::error(st.error().text());
  return CustomsSpan{from - astart, end - from};
}

base::Result<CustomsRead> customs_range_read(const std::string& path, uint64_t from, uint64_t to,
                                             const CustomsSys& sys) {
  CustomsRead read;
  base::Result<CustomsSpan> span = customs_range_read_into(
      path, from, to,
      [&read](uint64_t bytes) {
        // The buffer is kept in read, so it outlives the call. For an empty range this function is
        // not run, and the zero length makes customs_range_slice answer an empty span.
        read.buffer = io_conveyor::AlignedBuf(bytes);
        return read.buffer.data();
      },
      sys);
  if (!span.ok()) return base::error(span.take_error());
  read.offset = span.value().offset;
  read.length = span.value().length;
  return read;
}

std::span<const uint8_t> customs_range_slice(const CustomsRead& read) {
  if (read.length == 0) return {};
  // Length is compared with what remains after offset rather than by adding the two, as a sum
  // could wrap and pass the test.
  if (read.offset > read.buffer.size() || read.length > read.buffer.size() - read.offset) {
    base::panic("customs_range_slice: the slice passes its buffer");
  }
  return {read.buffer.data() + read.offset, read.length};
}

base::Result<uint64_t> customs_write_range(const std::string& path, uint64_t offset, std::span<const uint8_t> chunk,
                                           uint64_t landing_size, const CustomsSys& sys) {
  const uint64_t len = chunk.size();
  if (len == 0) return base::error(write_refused(path, "an empty chunk is refused (nothing to land)"));
  if (len > kCustomsCallBound) {
    return base::error(write_refused(path, "a chunk of " + std::to_string(len) + " bytes is over the " +
                                               std::to_string(kCustomsCallBound) +
                                               " byte bound of one call: send it in chunks"));
  }
  if (offset % kPage != 0) {
    return base::error(write_refused(path, "the chunk starts at byte " + std::to_string(offset) +
                                               ", not on a page boundary (4096): a landing is written in whole pages"));
  }
  uint64_t end = 0;
  // The end is computed with an overflow check because the comparisons below rely on it; a wrapped
  // end could look as if it fitted the landing.
  if (__builtin_add_overflow(offset, len, &end)) return base::error(write_refused(path, "the chunk's end overflows"));
  if (end > landing_size) {
    return base::error(write_refused(path, "the chunk [" + std::to_string(offset) + ", " + std::to_string(end) +
                                               ") runs past the landing's " + std::to_string(landing_size) + " bytes"));
  }
  // A chunk of 5000 bytes in a landing of 10000 is refused, since the next one would have to start
  // at 5000, off a page boundary. Chunks of 8192 and then 1808 bytes are accepted.
  if (end < landing_size && len % kPage != 0) {
    return base::error(write_refused(path, "a chunk that does not end the landing must be whole pages (" +
                                               std::to_string(len) + " bytes is not a multiple of 4096)"));
  }
  // Opening for write creates a missing file, so the argument checks come first: a chunk they
  // refuse leaves no new file behind.
  base::Result<CustomsFd> fd = customs_open_direct(path, CustomsMode::kWrite, sys);
  if (!fd.ok()) return base::error(fd.take_error());
  base::Result<uint64_t> current = customs_regular_size(fd.value().get(), path, CustomsMode::kWrite, sys);
  if (!current.ok()) return base::error(current.take_error());
  // With 4096 bytes landed, offset 4096 appends, offset 0 overwrites and offset 8192 is refused.
  if (current.value() < offset) {
    return base::error(write_refused(path, "would_leave_a_hole: the chunk starts at byte " + std::to_string(offset) +
                                               ", past the " + std::to_string(current.value()) +
                                               " bytes already landed (chunks land in order; a resend at or below "
                                               "the landed size overwrites)"));
  }
  // The buffer is the chunk rounded up to pages, capped at 1 MiB: 5000 bytes take 8192, and 10 MiB
  // go through a 1 MiB window.
  const uint64_t window = std::min(std::max(page_up(len), kPage), kMaxRunBuffer);
  write::DirectRun run(window);
  const int raw = fd.value().get();
  if (io::IoStatus st = write::direct_run_append(run, raw, offset, chunk.data(), len); !st.ok()) {
    return base::error(st.error().text());
  }
  // What the append left in the buffer is written here as whole pages, because O_DIRECT takes no
  // partial ones. A last chunk of 1808 bytes thus writes 4096, and the file is briefly longer than
  // the landing.
  if (run.filled != 0) {
    if (io::IoStatus st = write::direct_run_finish(run, raw, page_up(run.filled)); !st.ok()) {
      return base::error(st.error().text());
    }
  }
  // Cuts off the page padding: a landing of 10000 bytes stands at 12288 before this and at 10000
  // after. It also shortens a file that was already longer than landing_size.
  if (end == landing_size) {
    int r;
    do {
      r = ::ftruncate(raw, static_cast<off_t>(landing_size));
    } while (r != 0 && errno == EINTR);
    if (r != 0) return base::error(customs_os_text(errno));
  }
  return len;
}

}  // namespace orvane_engine::ingest
