#include "orvane_engine/src/image/arith_extend.hpp"

#include "orvane_engine/src/image/store_identity.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "orvane_engine/src/runtime/core_pin.hpp"
#include "orvane_engine/src/io/file_io.hpp"
#include "orvane_engine/src/io/page_read.hpp"

namespace orvane_engine::image {

namespace {

// Where the file has never been written (a hole reads as zeros), asked of
// the file system for offsets in ascending order: the slots between the id
// ranges of several appenders are left unwritten by the extension that
// passes them, and the next extension need not read them back to find them
// empty. A file system that cannot tell answers "all data".
class HoleCursor {
 public:
  explicit HoleCursor(int fd) : fd_(fd) {}
  // Where the hole ends (the next data, ~0 when none) after in_hole said
  // true, and where the data ends (~0 when unknown) after it said false.
  uint64_t hole_end() const { return data_at_; }
  uint64_t data_end() const { return data_end_; }
  // REQUIRES: asked with non-decreasing offsets.
  bool in_hole(uint64_t off) {
    if (off < data_at_) return true;
    if (off < data_end_) return false;
    const off_t d = ::lseek(fd_, static_cast<off_t>(off), SEEK_DATA);
    if (d < 0) {
      // ENXIO: no data at or past off (the rest of the file is a hole).
      if (errno == ENXIO) {
        data_at_ = data_end_ = ~uint64_t{0};
        return true;
      }
      data_at_ = off;
      data_end_ = ~uint64_t{0};
      return false;
    }
    data_at_ = static_cast<uint64_t>(d);
    const off_t h = ::lseek(fd_, d, SEEK_HOLE);
    data_end_ = h < 0 ? ~uint64_t{0} : static_cast<uint64_t>(h);
    return off < data_at_;
  }

 private:
  int fd_;
  uint64_t data_at_ = 0;   // the next data at or past the last offset asked
  uint64_t data_end_ = 0;  // where that data ends
};

}  // namespace

IoResult<uint64_t> arith_slot_compare(SlotBuilder& b, int fd, bool guard) {
  b.pending.settle();
  PendingSlots& p = b.pending;
  // The base-region slots that received a container are the settled store's
  // first entries, ascending and once each: entry k is walked as itself,
  // with no list of them made and no search back into the store.
  const size_t below = p.lower_bound(b.base_count);
  const auto fresh = [&b](uint64_t s) {
    const uint64_t page = page_floor(slot_offset(s));
    if (b.fresh_pages.empty() || b.fresh_pages.back() != page) b.fresh_pages.push_back(page);
  };
  auto size = file_size(fd);
  if (!size.ok()) return size.error();
  // A slot whose commit record would lie past the file's end is not compared.
  const auto in_file = [&](uint64_t s) { return size.value() >= 64 * s + 128; };
  const uint64_t file_slots = size.value() < 128 ? 0 : (size.value() - 128) / 64 + 1;  // in_file(s): s below it
  // The pages are read in windows: one read covers a page and the pages of
  // the touched slots that follow it closely, instead of a read per page.
  // Made at the first read (a tail past the base count reads none).
  AlignedBuf window;
  uint64_t window_at = 0, window_got = 0, window_len = 0;
  uint64_t rewrites = 0;
  HoleCursor holes(fd);
  for (size_t k = 0; k < below;) {
    const uint64_t s = p.slot(k);
    if (!in_file(s)) {
      ++k;
      continue;
    }
    const uint64_t at = page_floor(slot_offset(s));
    if (holes.in_hole(at)) {
      // Never written: every slot up to the next data reads as zeros, fresh.
      // Several appenders' fronts each go on into such a hole, a million
      // slots of a tail at once: taken a stretch of consecutive slots and a
      // page at a time. The slots whose page lies before the hole's end are
      // those below `limit`.
      const uint64_t hole_end = holes.hole_end();
      const uint64_t limit =
          std::min(hole_end >= ~uint64_t{0} - kPage ? ~uint64_t{0} : (page_ceil(hole_end) - 64) / 64, file_slots);
      while (k < below) {
        const uint64_t t = p.slot(k);
        if (t >= limit) break;
        const size_t end = k + static_cast<size_t>(std::min<uint64_t>({p.consecutive_from(k), below - k, limit - t}));
        // Entries k.. hold slots t..: a page's slots end at the slot whose
        // offset is the next page.
        for (size_t i = k; i < end;) {
          const uint64_t page = page_floor(slot_offset(t + (i - k)));
          const size_t page_end = std::min<size_t>(end, k + static_cast<size_t>((page + kPage - 64) / 64 - t));
          bool written = false;
          for (size_t j = i; j < page_end; ++j) written |= !p.dropped(j);
          if (written) fresh(t + (i - k));
          i = page_end;
        }
        k = end;
      }
      continue;
    }
    if (window_len == 0 || at < window_at || at >= window_at + window_len) {
      // Never past the data this page lies in: the pages after it up to the
      // next data are a hole, and reading one would only fill the cache
      // with zeros (an appender's front continues from a page its last
      // batch ended inside of).
      const uint64_t data_end = holes.data_end();
      uint64_t last = at;
      for (size_t j = k + 1; j < below; ++j) {
        const uint64_t t = p.slot(j);
        if (!in_file(t)) break;
        const uint64_t q = page_floor(slot_offset(t));
        if (q >= data_end || q - last > kCompareGap || q + kPage - at > kCompareWindow) break;
        last = q;
      }
      if (window.size() == 0) window = AlignedBuf(kCompareWindow);
      window_len = last + kPage - at;
      window_at = at;
      window_got = 0;
      while (window_got < window_len) {
        auto got = pread_some(fd, window.data() + window_got, window_len - window_got, at + window_got);
        if (!got.ok()) return got.error();
        if (got.value() == 0) break;
        window_got += got.value();
      }
    }
    if (window_got < slot_offset(s) - window_at + 64) {
      return IoError::msg("failed to fill whole buffer", IoError::Kind::kUnexpectedEof);
    }
    const uint8_t* x = window.data() + (slot_offset(s) - window_at);
    if (p.dropped(k)) {
      ++k;
      continue;
    }
    const uint8_t* img = p.image(k);
    if (container_is_zero(x)) {
      fresh(s);
    } else if (std::memcmp(x, img, 64) == 0) {
      p.drop(k);
    } else {
      ++rewrites;
      if (guard) {
        if (container_generation(img) < container_generation(x)) {
          p.drop(k);
        } else {
          fresh(s);
          b.overwritten_digest += slot_digest_of(s, x);
        }
      }
    }
    ++k;
  }
  return rewrites;
}

SlotRunWriter::SlotRunWriter(int fd, std::string direct_path) : fd_(fd), direct_path_(std::move(direct_path)) {}

IoStatus SlotRunWriter::write(const uint8_t* src, uint64_t len, uint64_t off) {
  const uint64_t first_page = page_ceil(off);
  const uint64_t end_page = page_floor(off + len);
  if (direct_path_.empty() || end_page < first_page + kSlotRunDirectMin || !direct_ready()) {
    return pwrite_all(fd_, src, len, off);
  }
  if (auto st = pwrite_all(fd_, src, first_page - off, off); !st.ok()) return st;
  for (uint64_t at = first_page; at < end_page;) {
    const uint64_t n = std::min<uint64_t>(kSlotRunStage, end_page - at);
    std::memcpy(stage_.data(), src + (at - off), n);
    if (direct_.valid()) {
      auto st = pwrite_all(direct_.get(), stage_.data(), n, at);
      if (st.ok()) {
        at += n;
        continue;
      }
      // A file system that takes the open but not the write: the rest goes
      // through the page cache, where the same bytes land.
      if (st.error().kind != IoError::Kind::kOs || st.error().os_error != EINVAL) return st;
      direct_.reset();
    }
    if (auto st = pwrite_all(fd_, stage_.data(), n, at); !st.ok()) return st;
    at += n;
  }
  return pwrite_all(fd_, src + (end_page - off), off + len - end_page, end_page);
}

bool SlotRunWriter::direct_ready() {
  if (!tried_) {
    tried_ = true;
    const int raw = io::open_direct_counted(direct_path_.c_str(), O_WRONLY, 0);
    if (raw >= 0) {
      direct_ = UniqueFd(raw);
      stage_ = AlignedBuf(kSlotRunStage);
    }
  }
  return direct_.valid();
}

namespace {

// The next pending entry from k on that is not dropped (p.count() when none).
size_t next_kept(const PendingSlots& p, size_t k) {
  while (k < p.count() && p.dropped(k)) ++k;
  return k;
}

}  // namespace

IoResult<uint64_t> arith_slots_write(SlotBuilder& b, int fd, const std::string& direct_path, bool coalesce) {
  // The settled store holds the slots ascending, and their images side by
  // side wherever they were put in slot order, so a run of consecutive slots
  // whose images lie side by side is written straight from it.
  b.pending.settle();
  const PendingSlots& p = b.pending;
  SlotRunWriter writer(fd, direct_path);
  // Ids spread over the whole range leave runs of one slot, a page apart or
  // less: a write per run is then a system call per 64 bytes. Where the
  // pending slots fill at least an eighth of a window of pages, the window's
  // bytes are read, the slots patched in, and the window written at once;
  // the file ends with the bytes the writes per run would leave (a hole past
  // its end reads as the zeros it would hold).
  std::vector<uint8_t> window(coalesce && direct_path.empty() ? kSlotWindow : 0);
  for (size_t k = 0; k < p.count();) {
    if (p.dropped(k)) {
      ++k;
      continue;
    }
    if (window.size() != 0) {
      const uint64_t from = page_floor(slot_offset(p.slot(k)));
      size_t last = k;
      uint64_t kept = 0;
      for (size_t j = k; j < p.count() && slot_offset(p.slot(j)) + 64 <= from + kSlotWindow; j = next_kept(p, j + 1)) {
        last = j;
        ++kept;
      }
      const uint64_t to = page_ceil(slot_offset(p.slot(last)) + 64);
      if (kept > 1 && kept * 64 * 8 >= to - from) {
        auto got = pread_some(fd, window.data(), to - from, from);
        if (!got.ok()) return got.error();
        // pread_some answers one read: what it left, read on, up to the end.
        uint64_t have = got.value();
        while (have < to - from) {
          auto more = pread_some(fd, window.data() + have, to - from - have, from + have);
          if (!more.ok()) return more.error();
          if (more.value() == 0) break;
          have += more.value();
        }
        std::memset(window.data() + have, 0, to - from - have);
        for (size_t j = k; j <= last; j = next_kept(p, j + 1)) {
          std::memcpy(window.data() + (slot_offset(p.slot(j)) - from), p.image(j), 64);
        }
        if (auto st = pwrite_all(fd, window.data(), to - from, from); !st.ok()) return st.error();
        k = next_kept(p, last + 1);
        continue;
      }
    }
    const uint64_t first = p.slot(k);
    const uint8_t* image = p.image(k);
    size_t j = k + 1;
    while (j < p.count() && !p.dropped(j) && p.slot(j) == first + (j - k) && p.image(j) == image + 64 * (j - k)) {
      ++j;
    }
    auto st = writer.write(image, 64 * (j - k), slot_offset(first));
    if (!st.ok()) return st.error();
    k = j;
  }
  uint64_t c1 = b.new_count();
  auto st = grow_to(fd, page_ceil(std::max<uint64_t>(64 * c1 + 64, kPage)));
  if (!st.ok()) return st.error();
  return c1;
}

void changed_pages_note(std::span<const uint64_t> pages, uint64_t tag) {
  auto& list = arith_changed_pages();
  list.reserve(list.size() + pages.size());
  for (const uint64_t p : pages) list.push_back(p | tag);
}

IoStatus image_header_write(int fd, const std::array<uint8_t, 64>& header) {
  auto st = grow_to(fd, kPage);
  if (!st.ok()) return st;
  auto page = read_page0(fd);
  if (!page.ok()) return page.error();
  std::memcpy(page.value().data(), header.data(), 64);
  return pwrite_all(fd, page.value().data(), kPage, 0);
}

uint64_t SlotBuilder::digest_change() {
  pending.settle();
  uint64_t kept = 0;
  for (size_t k = 0; k < pending.count(); ++k) {
    if (!pending.dropped(k)) kept += slot_digest_of(pending.slot(k), pending.image(k));
  }
  return kept - overwritten_digest;
}

IoStatus arith_commit_write(int fd, uint64_t slot_count, uint64_t versioned, uint64_t stub_kind, uint64_t watermark,
                            std::optional<uint64_t> slot_digest, std::optional<uint64_t> identity) {
  auto st = grow_to(fd, page_ceil(64 * slot_count + 128));
  if (!st.ok()) return st;
  auto rec = encode_commit_record({versioned, stub_kind, watermark, slot_digest});
  commit_identity_stamp(rec, identity);
  return pwrite_all(fd, rec.data(), 64, slot_offset(slot_count));
}

}  // namespace orvane_engine::image
