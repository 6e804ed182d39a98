#include "orvane_engine/src/io/log_pages.hpp"
#include "orvane_engine/src/store/engine.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "io_conveyor/src/lib.hpp"
#include "io_conveyor/tests/ring_spy.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"

namespace {

using namespace orvane_engine::io;
using orvane_engine::store::ShardEngine;
using io_conveyor::testing::g_ring_spy;
using io_conveyor::testing::ring_spy_sys;
namespace runtime = orvane_engine::runtime;
using enum runtime::Snapshot;
using enum runtime::PageExtra;
using enum runtime::G5LendExtra;

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;

// A temp file of `size` bytes in a pattern that differs at every byte offset
// within any 251-byte window, removed at the end.
class PatternFile {
 public:
  explicit PatternFile(uint64_t size, uint8_t salt = 0) : bytes_(size) {
    for (uint64_t i = 0; i < size; ++i) bytes_[i] = static_cast<uint8_t>((i % 251) ^ (i >> 12) ^ salt);
    char name[] = "/tmp/log_pages_test_XXXXXX";
    const int fd = ::mkstemp(name);
    EXPECT_GE(fd, 0);
    path_ = name;
    EXPECT_EQ(::write(fd, bytes_.data(), size), static_cast<ssize_t>(size));
    ::close(fd);
  }
  ~PatternFile() { ::unlink(path_.c_str()); }
  int open(int flags) const { return ::open(path_.c_str(), flags); }
  const std::string& path() const { return path_; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  uint64_t size() const { return bytes_.size(); }

 private:
  std::vector<uint8_t> bytes_;
  std::string path_;
};

// 4096-aligned zeroed memory.
struct Dst {
  explicit Dst(uint64_t n) : buf(io_conveyor::aligned_zeroed_buf(n)) {}
  io_conveyor::AlignedBuf buf;
  uint8_t* data() const { return buf.data(); }
};

RawRing plain_ring(uint32_t entries = 64) {
  auto ring = uring_setup(entries, 0, 0);
  EXPECT_TRUE(ring.ok());
  return std::move(ring).value();
}

// What a plain pread of the same range gives: the bytes the file holds there.
std::vector<uint8_t> pread_range(int fd, uint64_t offset, uint64_t len) {
  std::vector<uint8_t> out(len, 0);
  uint64_t got = 0;
  while (got < len) {
    const ssize_t n = ::pread(fd, out.data() + got, len - got, static_cast<off_t>(offset + got));
    if (n <= 0) break;
    got += static_cast<uint64_t>(n);
  }
  return out;
}

class ChunkRead : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { file_ = new PatternFile(9 * MiB + 590'000); }
  static void TearDownTestSuite() {
    delete file_;
    file_ = nullptr;
  }
  static PatternFile* file_;
};
PatternFile* ChunkRead::file_ = nullptr;

TEST_F(ChunkRead, BytesEqualAPlainPreadOfTheRange) {
  struct Case {
    const char* name;
    uint64_t offset, len;
  };
  const uint64_t size = file_->size();
  const uint64_t tail_page = size / 4096 * 4096;
  const std::vector<Case> cases = {
      {"one page", 0, 4096},
      {"an offset inside a chunk", 3 * 4096, 256 * KiB + 4096},
      {"exactly 32 chunks", 4096, 8 * MiB},
      {"32 chunks and a page: refills", 7 * 4096, 8 * MiB + 4096},
      {"the tail past the end of the file", tail_page - 256 * KiB, 512 * KiB},
      {"zero length", 4096, 0},
  };
  const int fd = file_->open(O_RDONLY | O_DIRECT);
  ASSERT_GE(fd, 0);
  const int plain = file_->open(O_RDONLY);
  RawRing ring = plain_ring();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t valid = c.offset < size ? std::min(c.len, size - c.offset) : 0;
    Dst dst(std::max<uint64_t>(c.len, 4096));
    const uint64_t reads0 = runtime::snapshot.load(kDevicePageReads);
    const uint64_t done0 = runtime::snapshot.load(kPageReadCompletions);
    IoStatus st = odirect_chunk_read(fd, ring, c.offset, c.len, dst.data(), valid);
    ASSERT_TRUE(st.ok()) << st.error().text();
    const std::vector<uint8_t> want = pread_range(plain, c.offset, c.len);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), dst.data()));
    const uint64_t chunks = (c.len + kOdirectChunk - 1) / kOdirectChunk;
    EXPECT_EQ(runtime::snapshot.load(kDevicePageReads) - reads0, chunks);
    EXPECT_EQ(runtime::snapshot.load(kPageReadCompletions) - done0, chunks);
    EXPECT_EQ(ring.in_flight(), 0u);
  }
  ::close(fd);
  ::close(plain);
}

// Page lists: single pages, runs longer than one read takes (70 pages: reads
// of 32, 32 and 6), a run of exactly one read, neighbours split by a one-page
// gap, the file's last whole page, its partial tail page and a page past its
// end. Every page that comes back whole holds what a pread of it holds; the
// tail and the page past the end are answered not whole.
TEST_F(ChunkRead, PageListsHoldWhatAPreadOfEachPageHolds) {
  const uint64_t size = file_->size();
  const uint64_t last_whole = size / 4096 * 4096 - 4096;
  std::vector<uint64_t> pages = {0, 2 * 4096};
  for (uint64_t p = 10; p < 80; ++p) pages.push_back(p * 4096);
  for (uint64_t p = 100; p < 132; ++p) pages.push_back(p * 4096);
  for (const uint64_t p : {140, 141, 143, 144}) pages.push_back(p * 4096);
  pages.push_back(last_whole - 4096);
  pages.push_back(last_whole);
  pages.push_back(last_whole + 4096);  // partial
  pages.push_back(last_whole + 8192);  // past the end
  const int fd = file_->open(O_RDONLY | O_DIRECT);
  ASSERT_GE(fd, 0);
  const int plain = file_->open(O_RDONLY);
  for (const uint64_t depth : {1, 3, 256}) {
    SCOPED_TRACE("depth " + std::to_string(depth));
    Dst dst(pages.size() * 4096);
    std::vector<uint8_t> whole;
    const uint64_t reads0 = runtime::snapshot.load(kDevicePageReads);
    IoStatus st = read_page_list(fd, 7, pages, dst.data(), depth, whole);
    ASSERT_TRUE(st.ok()) << st.error().text();
    EXPECT_EQ(runtime::snapshot.load(kDevicePageReads) - reads0, pages.size());
    ASSERT_EQ(whole.size(), pages.size());
    for (size_t i = 0; i < pages.size(); ++i) {
      const bool in_file = pages[i] + 4096 <= size;
      ASSERT_EQ(whole[i] != 0, in_file) << "page " << pages[i];
      if (!in_file) continue;
      const std::vector<uint8_t> want = pread_range(plain, pages[i], 4096);
      ASSERT_EQ(std::memcmp(dst.data() + 4096 * i, want.data(), 4096), 0) << "page " << pages[i];
    }
  }
  std::vector<uint8_t> whole{1, 1};
  ASSERT_TRUE(read_page_list(fd, 7, {}, nullptr, 8, whole).ok());
  EXPECT_TRUE(whole.empty());
  ::close(fd);
  ::close(plain);
}

// What a reader that uses each read as it lands is handed: every read once,
// after its pages' flags are set and its bytes are in place, the reads cut
// as the list's runs are (32 pages at most, a gap ends one). A read that
// fails in the middle of the list (a misaligned offset, which O_DIRECT
// refuses) stops what was not yet submitted: at depth 1 nothing after it is
// handed over, and the pages of the reads that were are those reported whole.
TEST_F(ChunkRead, EachReadOfAPageListIsHandedOverOnceAsItLands) {
  const uint64_t size = file_->size();
  const uint64_t last_whole = size / 4096 * 4096 - 4096;
  std::vector<uint64_t> pages;
  for (uint64_t p = 0; p < 70; ++p) pages.push_back(p * 4096);
  for (const uint64_t p : {90, 92, 93}) pages.push_back(p * 4096);
  pages.push_back(last_whole);
  pages.push_back(last_whole + 4096);  // partial
  const int fd = file_->open(O_RDONLY | O_DIRECT);
  ASSERT_GE(fd, 0);
  const int plain = file_->open(O_RDONLY);
  struct Seen {
    const std::vector<uint64_t>* pages;
    const std::vector<uint8_t>* whole;
    const uint8_t* dst;
    int plain;
    std::vector<std::pair<size_t, uint64_t>> reads;
    std::string wrong;
  };
  const auto note = [](void* context, size_t first, uint64_t count) {
    Seen& seen = *static_cast<Seen*>(context);
    seen.reads.emplace_back(first, count);
    for (size_t i = first; i < first + count; ++i) {
      if ((*seen.whole)[i] == 0) continue;
      if (pread_range(seen.plain, (*seen.pages)[i], 4096) !=
          std::vector<uint8_t>(seen.dst + 4096 * i, seen.dst + 4096 * (i + 1))) {
        seen.wrong = "page " + std::to_string((*seen.pages)[i]) + " handed over before its bytes";
      }
    }
  };
  const std::vector<std::pair<size_t, uint64_t>> want_reads = {{0, 32}, {32, 32}, {64, 6}, {70, 1},
                                                                {71, 2}, {73, 2}};
  for (const uint64_t depth : {1, 2, 256}) {
    SCOPED_TRACE("depth " + std::to_string(depth));
    Dst dst(pages.size() * 4096);
    std::vector<uint8_t> whole;
    Seen seen{&pages, &whole, dst.data(), plain, {}, {}};
    IoStatus st = read_page_list(fd, 7, pages, dst.data(), depth, whole, {note, &seen});
    ASSERT_TRUE(st.ok()) << st.error().text();
    EXPECT_EQ(seen.wrong, "");
    std::sort(seen.reads.begin(), seen.reads.end());
    EXPECT_EQ(seen.reads, want_reads);
    for (size_t i = 0; i < pages.size(); ++i) EXPECT_EQ(whole[i] != 0, pages[i] + 4096 <= size) << pages[i];
  }
  std::vector<uint64_t> broken = {0, 4096, 3 * 4096 + 100, 10 * 4096, 11 * 4096, 20 * 4096};
  Dst dst(broken.size() * 4096);
  std::vector<uint8_t> whole;
  Seen seen{&broken, &whole, dst.data(), plain, {}, {}};
  IoStatus st = read_page_list(fd, 7, broken, dst.data(), 1, whole, {note, &seen});
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(seen.wrong, "");
  EXPECT_EQ(seen.reads, (std::vector<std::pair<size_t, uint64_t>>{{0, 2}, {2, 1}}));
  EXPECT_EQ(whole, (std::vector<uint8_t>{1, 1, 0, 0, 0, 0}));
  ::close(fd);
  ::close(plain);
}

TEST_F(ChunkRead, ThreeChunksToleranceOfAShortThirdPastTheValidBytes) {
  // 600 KiB asked, 590,000 valid: chunks of 256, 256 and 88 KiB; the third
  // may bring as little as 65,712 bytes.
  const PatternFile small(590'000);
  const int fd = small.open(O_RDONLY | O_DIRECT);
  ASSERT_GE(fd, 0);
  RawRing ring = plain_ring();
  Dst dst(600 * KiB);
  ASSERT_TRUE(odirect_chunk_read(fd, ring, 0, 600 * KiB, dst.data(), 590'000).ok());
  EXPECT_TRUE(std::equal(small.bytes().begin(), small.bytes().end(), dst.data()));

  // Claiming one byte more than the file holds makes the third chunk short.
  IoStatus st = odirect_chunk_read(fd, ring, 0, 600 * KiB, dst.data(), 590'001);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(),
            "short O_DIRECT read: the chunk at byte 524288 returned 65712 of the 65713 bytes needed");
  EXPECT_EQ(ring.in_flight(), 0u);
  ::close(fd);
}

TEST_F(ChunkRead, AnErrorMidBatchIsAnsweredOnlyOnceNothingIsInFlight) {
  const int fd = file_->open(O_RDONLY | O_DIRECT);
  ASSERT_GE(fd, 0);
  struct Case {
    const char* name;
    int32_t res;
    std::string text;
  };
  for (const Case& c : {Case{"a failed read", -EIO, std::string(std::strerror(EIO)) + " (os error 5)"},
                        Case{"a short read", 4096,
                             "short O_DIRECT read: the chunk at byte 786432 returned 4096 of the 262144 bytes needed"}}) {
    SCOPED_TRACE(c.name);
    {
      auto setup = uring_setup(64, 0, 0, ring_spy_sys());
      ASSERT_TRUE(setup.ok());
      RawRing ring = std::move(setup).value();
      g_ring_spy.alter_tag = 3;  // the fourth chunk of 36
      g_ring_spy.alter_res = c.res;
      Dst dst(9 * MiB);
      IoStatus st = odirect_chunk_read(fd, ring, 0, 9 * MiB, dst.data(), 9 * MiB);
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().text(), c.text);
      EXPECT_EQ(ring.in_flight(), 0u) << "the caller may free dst now";
      EXPECT_EQ(ring.sq_unconsumed(), 0u);
    }
    EXPECT_TRUE(g_ring_spy.nothing_outlived_the_ring());
  }
  ::close(fd);
}

TEST_F(ChunkRead, AFullSubmissionQueueIsRefused) {
  const int fd = file_->open(O_RDONLY | O_DIRECT);
  RawRing ring = plain_ring(8);  // fewer entries than the 32 chunks asked at once
  Dst dst(8 * MiB);
  IoStatus st = odirect_chunk_read(fd, ring, 0, 8 * MiB, dst.data(), 8 * MiB);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "sq full");
  EXPECT_EQ(ring.in_flight(), 0u);
  ::close(fd);
}

// ---------------------------------------------------------------------------
// Range streams

// Ranges of the pattern file read through a stream, `ahead` of them started
// before the oldest is finished: every range's bytes, in order.
TEST_F(ChunkRead, AStreamOfRangesGivesEachRangesBytesWithSeveralInFlight) {
  struct Case {
    const char* name;
    uint64_t chunk;     // bytes per range (a multiple of 4096)
    uint32_t ahead;     // ranges started before the oldest is finished
    uint32_t window;    // reads in flight over all ranges
  };
  const uint64_t size = file_->size();
  const std::vector<Case> cases = {
      {"one page a range, one at a time", 4096, 1, 64},
      {"one page a range, three ahead", 4096, 3, 64},
      {"a range of one chunk and a page, two ahead", 256 * KiB + 4096, 2, 64},
      {"4 MiB ranges, three ahead", 4 * MiB, 3, 64},
      {"4 MiB ranges, a window of one read", 4 * MiB, 3, 1},
      {"4 MiB ranges, a window smaller than a range", 4 * MiB, 3, 5},
      {"1 MiB ranges, a window that splits ranges", 1 * MiB, 3, 6},
  };
  const int fd = file_->open(O_RDONLY | O_DIRECT);
  ASSERT_GE(fd, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawRing ring = plain_ring();
    const uint64_t ranges = (size + c.chunk - 1) / c.chunk;
    std::vector<Dst> dst;
    for (uint64_t i = 0; i < ranges; ++i) dst.emplace_back(c.chunk);
    const uint64_t reads0 = runtime::snapshot.load(kDevicePageReads);
    OdirectRangeStream stream(fd, ring, c.window);
    uint64_t started = 0, finished = 0;
    while (finished < ranges) {
      while (started < ranges && started - finished < c.ahead) {
        const uint64_t at = started * c.chunk;
        ASSERT_TRUE(stream.start(at, c.chunk, dst[started].data(), std::min(c.chunk, size - at)).ok());
        ++started;
      }
      EXPECT_EQ(stream.open_ranges(), started - finished);
      // Sometimes only a look, sometimes a wait, before the finish.
      auto ready = stream.oldest_ready(finished % 2 == 0);
      ASSERT_TRUE(ready.ok());
      ASSERT_TRUE(stream.finish_oldest().ok());
      ++finished;
    }
    EXPECT_EQ(ring.in_flight(), 0u);
    const uint64_t chunks = ranges * ((c.chunk + kOdirectChunk - 1) / kOdirectChunk);
    EXPECT_EQ(runtime::snapshot.load(kDevicePageReads) - reads0, chunks);
    std::vector<uint8_t> got;
    for (uint64_t i = 0; i < ranges; ++i) {
      const uint64_t n = std::min(c.chunk, size - i * c.chunk);
      got.insert(got.end(), dst[i].data(), dst[i].data() + n);
    }
    EXPECT_TRUE(got == file_->bytes());
  }
  ::close(fd);
}

// A read of the third range fails while the first two are in flight: they
// finish with their bytes, the third answers the read's own refusal, and the
// stream answers it again after; nothing the kernel took outlives the ring.
TEST_F(ChunkRead, AStreamAnswersAFailedReadOnlyAtItsOwnRange) {
  const int fd = file_->open(O_RDONLY | O_DIRECT);
  ASSERT_GE(fd, 0);
  struct Case {
    const char* name;
    uint64_t k;  // the chunk of the third range that fails
    int32_t res;
    std::string text;
  };
  for (const Case& c :
       {Case{"a failed first read", 0, -EIO, std::string(std::strerror(EIO)) + " (os error 5)"},
        Case{"a short last read", 11, 4096,
             "short O_DIRECT read: the chunk at byte 9175040 returned 4096 of the 262144 bytes needed"},
        Case{"a read that returns nothing", 3, 0,
             "short O_DIRECT read: the chunk at byte 7077888 returned 0 of the 262144 bytes needed"}}) {
    SCOPED_TRACE(c.name);
    Dst a(3 * MiB), b(3 * MiB), d(3 * MiB), e(3 * MiB);
    {
      RingSys sys = ring_spy_sys();
      auto setup = uring_setup(64, 0, 0, sys);
      ASSERT_TRUE(setup.ok());
      RawRing ring = std::move(setup).value();
      g_ring_spy.alter_tag = static_cast<long>(OdirectRangeStream::read_tag(2, c.k));
      g_ring_spy.alter_res = c.res;
      // Three 3 MiB ranges need 36 reads: the window holds them all.
      OdirectRangeStream stream(fd, ring, 64);
      ASSERT_TRUE(stream.start(0, 3 * MiB, a.data(), 3 * MiB).ok());
      ASSERT_TRUE(stream.start(3 * MiB, 3 * MiB, b.data(), 3 * MiB).ok());
      ASSERT_TRUE(stream.start(6 * MiB, 3 * MiB, d.data(), 3 * MiB).ok());
      ASSERT_TRUE(stream.finish_oldest().ok());
      EXPECT_TRUE(std::equal(a.data(), a.data() + 3 * MiB, file_->bytes().begin()));
      ASSERT_TRUE(stream.finish_oldest().ok());
      EXPECT_TRUE(std::equal(b.data(), b.data() + 3 * MiB, file_->bytes().begin() + 3 * MiB));
      IoStatus st = stream.finish_oldest();
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().text(), c.text);
      EXPECT_EQ(ring.in_flight(), 0u) << "the caller may free every range's memory now";
      EXPECT_EQ(stream.open_ranges(), 0u);
      IoStatus again = stream.start(9 * MiB, 3 * MiB, e.data(), 3 * MiB);
      ASSERT_FALSE(again.ok());
      EXPECT_EQ(again.error().text(), c.text);
      EXPECT_EQ(ring.in_flight(), 0u);
    }
    EXPECT_TRUE(g_ring_spy.nothing_outlived_the_ring());
  }
  ::close(fd);
}

// The tolerance of a short tail is the range's own: a range whose valid bytes
// end inside it takes what the file holds; one that claims a byte more is
// refused, after the range before it is finished whole.
TEST_F(ChunkRead, AStreamToleratesAShortTailOnlyPastARangesValidBytes) {
  const PatternFile small(4 * MiB + 590'000);
  const int fd = small.open(O_RDONLY | O_DIRECT);
  ASSERT_GE(fd, 0);
  for (const uint64_t extra : {uint64_t{0}, uint64_t{1}}) {
    SCOPED_TRACE(extra);
    RawRing ring = plain_ring();
    Dst a(4 * MiB), b(600 * KiB);
    OdirectRangeStream stream(fd, ring, 64);
    ASSERT_TRUE(stream.start(0, 4 * MiB, a.data(), 4 * MiB).ok());
    ASSERT_TRUE(stream.start(4 * MiB, 600 * KiB, b.data(), 590'000 + extra).ok());
    ASSERT_TRUE(stream.finish_oldest().ok());
    IoStatus st = stream.finish_oldest();
    if (extra == 0) {
      ASSERT_TRUE(st.ok()) << st.error().text();
      EXPECT_TRUE(std::equal(small.bytes().begin() + 4 * MiB, small.bytes().end(), b.data()));
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().text(),
                "short O_DIRECT read: the chunk at byte 4718592 returned 65712 of the 65713 bytes needed");
    }
    EXPECT_TRUE(std::equal(small.bytes().begin(), small.bytes().begin() + 4 * MiB, a.data()));
    EXPECT_EQ(ring.in_flight(), 0u);
  }
  ::close(fd);
}

// Dropped with ranges in flight, the stream waits for them; a full
// submission queue and a refused enter are the stream's errors.
TEST_F(ChunkRead, AStreamDroppedOrRefusedLeavesNothingInFlight) {
  const int fd = file_->open(O_RDONLY | O_DIRECT);
  ASSERT_GE(fd, 0);
  Dst a(4 * MiB), b(4 * MiB);
  {
    RingSys sys = ring_spy_sys();
    auto setup = uring_setup(64, 0, 0, sys);
    ASSERT_TRUE(setup.ok());
    RawRing ring = std::move(setup).value();
    {
      OdirectRangeStream stream(fd, ring, 64);
      ASSERT_TRUE(stream.start(0, 4 * MiB, a.data(), 4 * MiB).ok());
      ASSERT_TRUE(stream.start(4 * MiB, 4 * MiB, b.data(), 4 * MiB).ok());
    }
    EXPECT_EQ(ring.in_flight(), 0u);
  }
  EXPECT_TRUE(g_ring_spy.nothing_outlived_the_ring());
  {
    RawRing ring = plain_ring(8);  // fewer entries than one range's 16 reads
    OdirectRangeStream stream(fd, ring, 64);
    IoStatus st = stream.start(0, 4 * MiB, a.data(), 4 * MiB);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), "sq full");
    EXPECT_EQ(ring.in_flight(), 0u);
  }
  {
    RingSys sys = ring_spy_sys();
    auto setup = uring_setup(64, 0, 0, sys);
    ASSERT_TRUE(setup.ok());
    RawRing ring = std::move(setup).value();
    g_ring_spy.fail_enter_from = 1;  // the first range goes out, the second's enter is refused
    OdirectRangeStream stream(fd, ring, 64);
    ASSERT_TRUE(stream.start(0, 4 * MiB, a.data(), 4 * MiB).ok());
    IoStatus st = stream.start(4 * MiB, 4 * MiB, b.data(), 4 * MiB);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), std::string(std::strerror(EIO)) + " (os error 5)");
    EXPECT_EQ(ring.in_flight(), 0u);
    EXPECT_FALSE(stream.finish_oldest().ok());
  }
  ::close(fd);
}

// ---------------------------------------------------------------------------
// Waves

IoStatus exact_length(const WaveRequest& r, int32_t res) {
  if (res < 0) return IoError::os(-res);
  if (static_cast<uint32_t>(res) != r.len) return IoError::msg("short");
  return {};
}

// Requests of 1 MiB pieces (the last shorter) for `bytes` of `fd` from file
// offset 0 into [dest, dest + bytes) of the base, on `lane`.
void add_block(std::vector<WaveRequest>& out, int fd, uint64_t file_key, uint64_t bytes, uint64_t dest,
               uint32_t lane) {
  for (uint64_t p = 0; p * MiB < bytes; ++p) {
    out.push_back(WaveRequest{p * MiB, dest + p * MiB, file_key, fd,
                              static_cast<uint32_t>(std::min(MiB, bytes - p * MiB)), lane});
  }
}

TEST(Wave, LanesAreServedInTurnAndEveryRequestLands) {
  const PatternFile a(10 * MiB, 1), b(64 * KiB, 2), c(3 * MiB + 8192, 3);
  const int fa = a.open(O_RDONLY | O_DIRECT), fb = b.open(O_RDONLY | O_DIRECT), fc = c.open(O_RDONLY | O_DIRECT);
  std::vector<WaveRequest> requests;
  add_block(requests, fa, 100, a.size(), 0, 0);
  add_block(requests, fb, 101, b.size(), a.size(), 1);
  add_block(requests, fc, 102, c.size(), a.size() + b.size(), 2);
  const uint64_t total = a.size() + b.size() + c.size();

  struct Case {
    uint32_t window, lane_depth;
  };
  for (const Case k : {Case{15, 256}, Case{3, 256}, Case{1, 256}, Case{4, 1}, Case{0, 256}}) {
    SCOPED_TRACE(testing::Message() << "window " << k.window << " depth " << k.lane_depth);
    auto setup = uring_setup(256, 0, 0, ring_spy_sys());
    ASSERT_TRUE(setup.ok());
    RawRing ring = std::move(setup).value();
    Dst dst(total);
    const uint64_t disk_a = orvane_engine::runtime::disk_read_bytes[100 % 16].load();
    IoStatus st = wave_uring(ring, k.window, requests, 3, k.lane_depth, dst.data(), false, false, exact_length);
    ASSERT_TRUE(st.ok()) << st.error().text();
    EXPECT_TRUE(std::equal(a.bytes().begin(), a.bytes().end(), dst.data()));
    EXPECT_TRUE(std::equal(b.bytes().begin(), b.bytes().end(), dst.data() + a.size()));
    EXPECT_TRUE(std::equal(c.bytes().begin(), c.bytes().end(), dst.data() + a.size() + b.size()));
    EXPECT_EQ(orvane_engine::runtime::disk_read_bytes[100 % 16].load() - disk_a, a.size());

    ASSERT_EQ(g_ring_spy.submitted.size(), requests.size());
    std::vector<uint32_t> lanes;
    for (const io_uring_sqe& sqe : g_ring_spy.submitted) {
      EXPECT_EQ(sqe.opcode, IORING_OP_READ);
      lanes.push_back(requests[sqe.user_data].lane);
    }
    // Each lane's own requests go out in list order.
    for (uint32_t l = 0; l < 3; ++l) {
      uint64_t last_offset = 0;
      bool first = true;
      for (const io_uring_sqe& sqe : g_ring_spy.submitted) {
        if (requests[sqe.user_data].lane != l) continue;
        if (!first) {
          EXPECT_GT(sqe.off, last_offset);
        }
        last_offset = sqe.off;
        first = false;
      }
    }
    if (k.lane_depth == 256) {
      // Round robin: 10 of a, 1 of b, 4 of c, so a b c a c a c a c a a a a a a.
      const std::vector<uint32_t> turn = {0, 1, 2, 0, 2, 0, 2, 0, 2, 0, 0, 0, 0, 0, 0};
      EXPECT_EQ(lanes, turn);
    }
  }
  ::close(fa);
  ::close(fb);
  ::close(fc);
}

TEST(Wave, TheFirstFailedCheckStopsSubmittingAndIsAnsweredAfterTheRestLanded) {
  const PatternFile a(40 * MiB, 4);
  const int fd = a.open(O_RDONLY | O_DIRECT);
  std::vector<WaveRequest> requests;
  add_block(requests, fd, 7, a.size(), 0, 0);
  auto setup = uring_setup(256, 0, 0, ring_spy_sys());
  ASSERT_TRUE(setup.ok());
  RawRing ring = std::move(setup).value();
  Dst dst(a.size());
  int checks = 0;
  const WaveCheck fail_third = [&](const WaveRequest& r, int32_t res) -> IoStatus {
    if (++checks == 3) return IoError::msg("run window short: got 1 want " + std::to_string(r.len));
    return exact_length(r, res);
  };
  IoStatus st = wave_uring(ring, 8, requests, 1, 256, dst.data(), false, false, fail_third);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "run window short: got 1 want 1048576");
  EXPECT_EQ(ring.in_flight(), 0u);
  EXPECT_LT(g_ring_spy.submitted.size(), requests.size()) << "nothing is submitted after the first error";
  EXPECT_EQ(checks, 3) << "later completions are not judged";
  ::close(fd);
}

TEST(Wave, NothingToDoAndARefusedEnter) {
  RawRing ring = plain_ring();
  const WaveCheck never = [](const WaveRequest&, int32_t) -> IoStatus { return IoError::msg("checked"); };
  EXPECT_TRUE(wave_uring(ring, 4, {}, 3, 256, nullptr, false, false, never).ok());
  const std::vector<WaveRequest> one = {WaveRequest{0, 0, 0, 0, 4096, 0}};
  EXPECT_TRUE(wave_uring(ring, 4, one, 0, 256, nullptr, false, false, never).ok());

  const PatternFile a(8192, 5);
  const int fd = a.open(O_RDONLY);
  auto setup = uring_setup(8, 0, 0, ring_spy_sys());
  ASSERT_TRUE(setup.ok());
  RawRing refusing = std::move(setup).value();
  g_ring_spy.fail_enter_from = 0;
  Dst dst(8192);
  const std::vector<WaveRequest> two = {WaveRequest{0, 0, 0, fd, 4096, 0}, WaveRequest{4096, 4096, 0, fd, 4096, 0}};
  IoStatus st = wave_uring(refusing, 4, two, 1, 256, dst.data(), false, false, exact_length);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().os_error, EIO);
  EXPECT_EQ(refusing.in_flight(), 0u);
  ::close(fd);
}

}  // namespace

namespace {

namespace belt = orvane_engine::belt;
constexpr runtime::HashKey kBeltKey{0x0123456789ABCDEFULL, 0xFEDCBA9876543210ULL};

// Two shard logs (patterned temp files read with O_DIRECT) over a test belt.
class RunShards : public ::testing::Test {
 protected:
  static constexpr uint64_t kLogBytes = 6 * MiB;

  void SetUp() override {
    belt_ = std::make_unique<belt::Belt>(64 * MiB, kBeltKey);
    for (int i = 0; i < 2; ++i) {
      files_.push_back(std::make_unique<PatternFile>(kLogBytes, static_cast<uint8_t>(0x30 + i)));
      fds_.push_back(files_.back()->open(O_RDONLY | O_DIRECT));
      ASSERT_GE(fds_.back(), 0);
      auto shard = std::make_unique<ShardEngine>(files_.back()->path(), fds_.back());
      shard->durable_end.store(kLogBytes);
      shards_.push_back(std::move(shard));
    }
  }
  void TearDown() override {
    shards_.clear();  // closes the logs
    belt_.reset();
  }

  // The shard as the readers see it, over the test's own belt.
  ShardPages view(int shard) { return shards_[shard]->pages(belt_.get()); }
  RunSub sub(int shard, uint64_t offset) { return RunSub{view(shard), offset}; }
  bool on_belt(int shard, uint64_t page) { return belt_->lookup(shards_[shard]->belt_file_key, 0, page).present(); }
  const uint8_t* log_bytes(int shard, uint64_t offset) { return files_[shard]->bytes().data() + offset; }

  // A fresh belt and logs, for a table's next case.
  void renew() {
    TearDown();
    files_.clear();
    fds_.clear();
    SetUp();
  }
  struct Block {
    int shard;
    uint64_t page;   // first page
    uint64_t count;  // pages
  };
  // The blocks laid one after another in the destination; answers its pages.
  uint64_t lay(const std::vector<Block>& blocks, std::vector<RunSub>& subs, std::vector<RunSpan>& spans) {
    uint64_t at = 0;
    for (const Block& b : blocks) {
      subs.push_back(sub(b.shard, b.page * 4096));
      spans.push_back({at, b.count});
      at += b.count;
    }
    return at;
  }

  std::unique_ptr<belt::Belt> belt_;
  std::vector<std::unique_ptr<PatternFile>> files_;
  std::vector<int> fds_;
  std::vector<std::unique_ptr<ShardEngine>> shards_;
};

uint64_t snap(runtime::Snapshot s) { return runtime::snapshot.load(s); }

TEST_F(RunShards, LogPagesAreAnsweredAsPrivateCopies) {
  const std::vector<uint64_t> pages = {0, 4096 * 5, 4096 * 9};
  auto first = log_pages_read(view(0), fds_[0], 0, pages, 32);
  ASSERT_TRUE(first.ok()) << first.error().text();
  ASSERT_TRUE(on_belt(0, 4096 * 5)) << "the batch reader admitted what it read";

  const uint64_t copied0 = runtime::page_extra.load(kBeltPagesCopied);
  auto again = log_pages_read(view(0), fds_[0], 0, pages, 32);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(runtime::page_extra.load(kBeltPagesCopied) - copied0, pages.size()) << "all three came from the belt";
  belt_->drop_file(shards_[0]->belt_file_key);  // the copies owe the belt nothing
  for (const PageMap* map : {&first.value(), &again.value()}) {
    ASSERT_EQ(map->size(), pages.size());
    for (const uint64_t p : pages) {
      const PageRef* ref = map->find(p);
      ASSERT_NE(ref, nullptr);
      EXPECT_EQ(ref->tag(), PageRef::kOwned);
      EXPECT_EQ(std::memcmp(ref->data(), log_bytes(0, p), 4096), 0);
    }
  }
}

// A page set serves what the belt holds from the belt and reads the rest,
// which it admits; its bytes are the log's; a page past the log's end fails
// the read by name.
TEST_F(RunShards, APageSetReadsWhatTheBeltLacksAndAdmitsIt) {
  const std::vector<uint64_t> on_belt_pages = {4096 * 3, 4096 * 40};
  ASSERT_TRUE(log_pages_read(view(0), fds_[0], 0, on_belt_pages, 32).ok());
  ASSERT_TRUE(on_belt(0, 4096 * 3));
  // Repeats and any order; neighbours of belt pages, a run, singles.
  const std::vector<uint64_t> pages = {4096 * 41, 4096 * 3, 4096 * 2, 4096 * 40, 4096 * 4, 4096 * 4,
                                       4096 * 100, 4096 * 39, 4096 * 1000, 0};
  // The batch reader may have read a neighbour ahead as well.
  std::vector<uint64_t> resident;
  for (const uint64_t p : pages) {
    if (on_belt(0, p)) resident.push_back(p);
  }
  std::sort(resident.begin(), resident.end());
  resident.erase(std::unique(resident.begin(), resident.end()), resident.end());
  ASSERT_LT(resident.size(), 8u);
  LogPageSet set;
  const uint64_t copied0 = runtime::page_extra.load(kBeltPagesCopied);
  ASSERT_TRUE(set.read(view(0), pages, 128).ok());
  EXPECT_EQ(runtime::page_extra.load(kBeltPagesCopied) - copied0, resident.size());
  for (const uint64_t p : pages) {
    const uint8_t* got = set.page(p);
    ASSERT_NE(got, nullptr) << "page " << p;
    EXPECT_EQ(std::memcmp(got, log_bytes(0, p), 4096), 0) << "page " << p;
    EXPECT_TRUE(on_belt(0, p)) << "page " << p;
  }
  // Served from the belt the second time.
  const uint64_t copied1 = runtime::page_extra.load(kBeltPagesCopied);
  ASSERT_TRUE(set.read(view(0), pages, 128).ok());
  EXPECT_EQ(runtime::page_extra.load(kBeltPagesCopied) - copied1, pages.size() - 1);  // one repeat
  for (const uint64_t p : pages) EXPECT_EQ(std::memcmp(set.page(p), log_bytes(0, p), 4096), 0) << "page " << p;
  EXPECT_EQ(set.page(4096 * 5), nullptr);
  // A second read replaces the first.
  ASSERT_TRUE(set.read(view(0), std::vector<uint64_t>{4096 * 7}, 4).ok());
  EXPECT_EQ(set.page(0), nullptr);
  EXPECT_EQ(std::memcmp(set.page(4096 * 7), log_bytes(0, 4096 * 7), 4096), 0);
  // Enough pages for the admissions to be shared out over the pool: each
  // lands on the belt with the log's bytes.
  std::vector<uint64_t> many;
  for (uint64_t p = 0; p < 1300; ++p) many.push_back(4096 * (p + 200));
  ASSERT_TRUE(set.read(view(1), many, 256).ok());
  for (const uint64_t p : many) {
    const PageRef got = belt_->lookup(shards_[1]->belt_file_key, 0, p);
    ASSERT_TRUE(got.present()) << "page " << p;
    ASSERT_EQ(std::memcmp(got.data(), log_bytes(1, p), 4096), 0) << "page " << p;
  }
  IoStatus past = set.read(view(0), std::vector<uint64_t>{4096 * 8, kLogBytes}, 4);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().text(), "short read at page " + std::to_string(kLogBytes) + ": fewer than 4096 bytes came back");
}

TEST_F(RunShards, BlocksComeFromTheDeviceThenFromTheBelt) {
  // Three blocks over two shards: 2 MiB + a page, a page, and 12 pages.
  const std::vector<RunSub> subs = {sub(0, 8192), sub(1, 0), sub(1, 3 * MiB)};
  const std::vector<RunSpan> spans = {{0, 513}, {513, 1}, {514, 12}};
  const uint64_t pages = 513 + 1 + 12;
  Dst dst(pages * 4096);
  const uint64_t to_device0 = snap(kRunPagesToDevice), from_belt0 = snap(kRunPagesFromBelt);
  ASSERT_TRUE(read_run_blocks(subs, spans, dst.data(), false, nullptr).ok());
  EXPECT_EQ(std::memcmp(dst.data(), log_bytes(0, 8192), 513 * 4096), 0);
  EXPECT_EQ(std::memcmp(dst.data() + 513 * 4096, log_bytes(1, 0), 4096), 0);
  EXPECT_EQ(std::memcmp(dst.data() + 514 * 4096, log_bytes(1, 3 * MiB), 12 * 4096), 0);
  EXPECT_EQ(snap(kRunPagesToDevice) - to_device0, pages);
  EXPECT_EQ(snap(kRunPagesFromBelt) - from_belt0, 0u);
  EXPECT_TRUE(on_belt(0, 8192) && on_belt(0, 8192 + 512 * 4096) && on_belt(1, 3 * MiB + 11 * 4096));

  // Now wholly resident: served from the belt even when the device is off limits.
  Dst again(pages * 4096);
  ASSERT_TRUE(read_run_blocks(subs, spans, again.data(), true, nullptr).ok());
  EXPECT_EQ(std::memcmp(again.data(), dst.data(), pages * 4096), 0);
  EXPECT_EQ(snap(kRunPagesFromBelt) - from_belt0, pages);
}

TEST_F(RunShards, ResidentOnlyRefusesAPartlyResidentBlockAndReadsNothing) {
  const std::vector<RunSub> one = {sub(0, 0)};
  const std::vector<RunSpan> two_pages = {{0, 2}};
  Dst warm(8192);
  ASSERT_TRUE(read_run_blocks(one, std::vector<RunSpan>{{0, 1}}, warm.data(), false, nullptr).ok());
  ASSERT_TRUE(on_belt(0, 0));
  belt_->invalidate(shards_[0]->belt_file_key, 0, std::vector<uint64_t>{4096});
  Dst dst(8192);
  IoStatus st = read_run_blocks(one, two_pages, dst.data(), true, nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "would_read_device");
  EXPECT_EQ(st.error().kind, IoError::Kind::kWouldBlock);
  EXPECT_TRUE(std::all_of(dst.data(), dst.data() + 8192, [](uint8_t b) { return b == 0; }));
}

// A page a belt motor is reading is waited for, not read again: with the wait
// answering every page, a block nobody admitted is served without the device.
PageRef handed_off_page(uint64_t, uint8_t, uint64_t page) {
  std::vector<uint8_t> bytes(4096, static_cast<uint8_t>(0xA0 + page / 4096));
  return PageRef::new_owned(bytes.data());
}

TEST_F(RunShards, AMissWaitsForTheHandOffBeforeTheDevice) {
  set_belt_handoff_wait(&handed_off_page);
  Dst dst(2 * 4096);
  IoStatus st = read_run_blocks(std::vector<RunSub>{sub(0, 4 * 4096)}, std::vector<RunSpan>{{0, 2}}, dst.data(), true,
                                nullptr);
  set_belt_handoff_wait(nullptr);
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(dst.data()[0], 0xA4);
  EXPECT_EQ(dst.data()[4096 + 17], 0xA5);
  EXPECT_FALSE(on_belt(0, 4 * 4096));

  Dst again(4096);
  EXPECT_FALSE(read_run_blocks(std::vector<RunSub>{sub(0, 4 * 4096)}, std::vector<RunSpan>{{0, 1}}, again.data(), true,
                               nullptr)
                   .ok())
      << "with no wait installed the miss needs the device";
}

TEST_F(RunShards, ListsOfDifferentLengthsAndEmptyLists) {
  const std::vector<RunSub> three = {sub(0, 0), sub(0, 4096), sub(1, 0)};
  const std::vector<RunSpan> two = {{0, 1}, {1, 1}};
  Dst dst(3 * 4096);
  IoStatus st = read_run_blocks(three, two, dst.data(), false, nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "read_run_blocks: one block per sub");
  EXPECT_EQ(st.error().kind, IoError::Kind::kInvalidInput);
  EXPECT_TRUE(read_run_blocks({}, {}, dst.data(), true, nullptr).ok());
  // A block of no pages is skipped entirely, even when the device is off limits.
  EXPECT_TRUE(read_run_blocks(std::vector<RunSub>{sub(0, 0)}, std::vector<RunSpan>{{0, 0}}, dst.data(), true, nullptr)
                  .ok());
}

TEST_F(RunShards, AnUnalignedOrUndurableBlockIsNeverAdmitted) {
  // 100 bytes into the log (read buffered here; O_DIRECT would refuse the
  // offset): never looked for on the belt, read from the device, kept off it.
  const int buffered = files_[0]->open(O_RDONLY);
  RunSub odd_sub = sub(0, 100);
  odd_sub.shard.log_fd = buffered;
  Dst dst(2 * 4096);
  const std::vector<RunSub> odd = {odd_sub};
  const std::vector<RunSpan> two = {{0, 2}};
  ASSERT_TRUE(read_run_blocks(odd, two, dst.data(), false, nullptr).ok());
  EXPECT_EQ(std::memcmp(dst.data(), log_bytes(0, 100), 2 * 4096), 0);
  EXPECT_FALSE(on_belt(0, 0) || on_belt(0, 100) || on_belt(0, 4096));
  IoStatus resident = read_run_blocks(odd, two, dst.data(), true, nullptr);
  ASSERT_FALSE(resident.ok());
  EXPECT_EQ(resident.error().text(), "would_read_device");
  ::close(buffered);

  // Pages past the durable end are read but not admitted.
  shards_[1]->durable_end.store(2 * 4096);
  ASSERT_TRUE(read_run_blocks(std::vector<RunSub>{sub(1, 0)}, std::vector<RunSpan>{{0, 2}}, dst.data(), false, nullptr)
                  .ok());
  shards_[1]->durable_end.store(4096);
  Dst more(4 * 4096);
  ASSERT_TRUE(read_run_blocks(std::vector<RunSub>{sub(1, 2 * 4096)}, std::vector<RunSpan>{{0, 2}}, more.data(), false,
                              nullptr)
                  .ok());
  EXPECT_TRUE(on_belt(1, 0) && on_belt(1, 4096));
  EXPECT_FALSE(on_belt(1, 2 * 4096) || on_belt(1, 3 * 4096));
}

TEST_F(RunShards, LentMemoryIsAdmittedByReferenceAndCounted) {
  belt::RunMemory* slab = belt::run_memory_new(belt::lent_heap_buffer(4), 4, 0x99, 0);
  uint8_t* dest = slab->page_data(0);
  const std::vector<RunSub> subs = {sub(0, 4096 * 10)};
  const std::vector<RunSpan> spans = {{1, 3}};
  ASSERT_TRUE(read_run_blocks(subs, spans, dest, false, slab).ok());
  EXPECT_EQ(std::memcmp(dest + 4096, log_bytes(0, 4096 * 10), 3 * 4096), 0);
  PageRef held = belt_->lookup(shards_[0]->belt_file_key, 0, 4096 * 11);
  ASSERT_TRUE(held.present());
  EXPECT_EQ(held.tag(), PageRef::kRun);
  EXPECT_EQ(held.run(), slab);
  EXPECT_EQ(held.index(), 2u);
  held.reset();

  // Served back into lent memory from the belt: the lend figures grow.
  const uint64_t pages0 = runtime::g5_lend_extra.load(kLendBeltPages);
  const uint64_t bytes0 = runtime::g5_lend_extra.load(kLendBeltBytes);
  belt::RunMemory* other = belt::run_memory_new(belt::lent_heap_buffer(3), 3, 0x9a, 0);
  ASSERT_TRUE(read_run_blocks(subs, std::vector<RunSpan>{{0, 3}}, other->page_data(0), true, other).ok());
  EXPECT_EQ(std::memcmp(other->page_data(0), log_bytes(0, 4096 * 10), 3 * 4096), 0);
  EXPECT_EQ(runtime::g5_lend_extra.load(kLendBeltPages) - pages0, 3u);
  EXPECT_EQ(runtime::g5_lend_extra.load(kLendBeltBytes) - bytes0, 3u * 4096);
  EXPECT_EQ(shards_[0]->belt_served.pages.load(), 3u);
  EXPECT_EQ(shards_[0]->belt_served.bytes.load(), 3u * 4096);
  other->release();
  belt_.reset();  // the belt's shares of the slab go with it
  slab->release();
}

TEST_F(RunShards, TierStatisticsSeeEveryPage) {
  shards_[0]->tier.on.store(true);
  const std::vector<RunSub> subs = {sub(0, 0)};
  const std::vector<RunSpan> spans = {{0, 4}};
  Dst dst(4 * 4096);
  ASSERT_TRUE(read_run_blocks(subs, spans, dst.data(), false, nullptr).ok());
  orvane_engine::io::TierStats& s = shards_[0]->tier;
  EXPECT_EQ(s.disk_reads.load(), 4u);
  EXPECT_EQ(s.disk_pages.load(), 4u);
  EXPECT_EQ(s.table[3].load(), 3u * 4096);
  // Served from the belt: the slots already hold these offsets.
  ASSERT_TRUE(read_run_blocks(subs, spans, dst.data(), true, nullptr).ok());
  EXPECT_EQ(s.repeat_sightings.load(), 4u);
  EXPECT_EQ(s.first_sightings.load(), 0u);
  // Another page on the same slot: new to it.
  s.table[0].store(12345);
  ASSERT_TRUE(read_run_blocks(subs, std::vector<RunSpan>{{0, 1}}, dst.data(), true, nullptr).ok());
  EXPECT_EQ(s.first_sightings.load(), 1u);
  EXPECT_EQ(s.table[0].load(), 0u);
}

TEST_F(RunShards, AShortPieceFailsTheWaveAndAdmitsNothing) {
  // A block that runs past the end of the log: its last piece comes back short.
  const std::vector<RunSub> subs = {sub(0, kLogBytes - 4096)};
  const std::vector<RunSpan> spans = {{0, 2}};
  Dst dst(2 * 4096);
  IoStatus st = read_run_blocks(subs, spans, dst.data(), false, nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "run window short: got 4096 want 8192");
  EXPECT_EQ(st.error().kind, IoError::Kind::kUnexpectedEof);
  EXPECT_FALSE(on_belt(0, kLogBytes - 4096));
}

// The pages read ahead of a wave's blocks: up to min(count, 64) pages after
// each block, every log's read together once the wave is admitted, and no
// page read twice, whether another block of the wave or an earlier read put
// it on the belt.
TEST_F(RunShards, EachBlockReadsAheadAndNoPageIsReadTwice) {
  constexpr uint64_t P = 4096;
  struct Case {
    const char* what;
    std::vector<Block> blocks;
    std::vector<std::pair<int, uint64_t>> warm;   // pages on the belt before
    std::vector<std::pair<int, uint64_t>> ahead;  // pages read ahead: first page, count
    uint64_t read_ahead;                          // pages the read-ahead reads
  };
  const uint64_t last = kLogBytes / P;
  const Case cases[] = {
      {"one block", {{0, 0, 4}}, {}, {{0, 4}}, 4},
      {"neighbours in one log, the lower first", {{0, 0, 4}, {0, 4, 4}}, {}, {{0, 8}}, 4},
      {"neighbours in one log, the higher first", {{0, 4, 4}, {0, 0, 4}}, {}, {{0, 8}}, 4},
      {"one block in each log", {{0, 10, 2}, {1, 10, 3}}, {}, {{0, 12}, {1, 13}}, 5},
      {"overlapping read-aheads", {{0, 20, 8}, {0, 30, 8}}, {}, {{0, 28}, {0, 38}}, 10},
      {"a long block reads 64 ahead", {{1, 0, 100}}, {}, {{1, 100}}, 64},
      {"a block at the durable end", {{0, last - 3, 3}}, {}, {}, 0},
      {"resident pages after the block", {{0, 40, 4}}, {{0, 44}, {0, 46}}, {{0, 45}, {0, 47}, {0, 49}}, 4},
  };
  for (const Case& c : cases) {
    renew();
    for (const auto& [shard, page] : c.warm) {
      belt_->admit(shards_[shard]->belt_file_key, belt::kKindLog, page * P,
                   belt::PageRef::new_single(log_bytes(shard, page * P)), belt::kOriginDemand, 0, belt::kNoClass);
      ASSERT_TRUE(on_belt(shard, page * P)) << c.what;
    }
    std::vector<RunSub> subs;
    std::vector<RunSpan> spans;
    Dst dst(lay(c.blocks, subs, spans) * P);
    const uint64_t before = snap(kPrefetchPageReads);
    ASSERT_TRUE(read_run_blocks(subs, spans, dst.data(), false, nullptr).ok()) << c.what;
    EXPECT_EQ(snap(kPrefetchPageReads) - before, c.read_ahead) << c.what;
    for (size_t k = 0; k < c.blocks.size(); ++k) {
      const Block& b = c.blocks[k];
      EXPECT_EQ(std::memcmp(dst.data() + spans[k].page_index * P, log_bytes(b.shard, b.page * P), b.count * P), 0)
          << c.what;
      for (uint64_t j = 0; j < b.count; ++j) EXPECT_TRUE(on_belt(b.shard, (b.page + j) * P)) << c.what;
    }
    for (const auto& [shard, first] : c.ahead) EXPECT_TRUE(on_belt(shard, first * P)) << c.what << " page " << first;
  }
}


// The belt's pages of a range of a log, tag and bytes: what two ways of
// reading the same blocks must leave alike.
struct BeltPage {
  uint64_t page;
  uint32_t tag;
  bool in_block;
};

// Blocks read into run memory of their own enter the belt as the copying
// path admits them: the same pages, the same bytes, the same read-ahead and
// counters, each block's pages sharing its one run; only the memory differs.
TEST_F(RunShards, OwnRunsAdmitWhatTheCopyingPathAdmits) {
  constexpr uint64_t P = 4096;
  struct Case {
    const char* what;
    std::vector<Block> blocks;
    std::vector<std::pair<int, uint64_t>> warm;  // pages on the belt before
    uint64_t durable = kLogBytes;                // shard 1's durable end
  };
  const Case cases[] = {
      {"one block", {{0, 0, 4}}, {}},
      {"three blocks over two logs, neighbours", {{0, 8, 5}, {0, 0, 8}, {1, 3, 64}}, {}},
      {"a resident page inside a block", {{0, 10, 6}}, {{0, 12}}},
      {"a resident block beside a cold one", {{1, 0, 2}, {1, 2, 3}}, {{1, 0}, {1, 1}}},
      {"a block past the durable end", {{1, 0, 6}}, {}, 3 * P},
      {"a block too large for a stripe", {{0, 0, 65}, {1, 0, 2}}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::vector<BeltPage>> seen(2);
    std::vector<uint64_t> admitted(2), resident(2), run_pages(2), prefetched(2);
    for (int way = 0; way < 2; ++way) {
      renew();
      shards_[1]->durable_end.store(c.durable);
      for (const auto& [shard, page] : c.warm) {
        belt_->admit(shards_[shard]->belt_file_key, belt::kKindLog, page * P,
                     PageRef::new_single(log_bytes(shard, page * P)), belt::kOriginDemand, 0, belt::kNoClass);
      }
      std::vector<RunSub> subs;
      std::vector<RunSpan> spans;
      const uint64_t at = lay(c.blocks, subs, spans);
      Dst dst(at * P);
      const uint64_t prefetch0 = snap(kPrefetchPageReads);
      auto read = read_run_blocks_unadmitted(subs, spans, dst.data(), false, way == 1);
      ASSERT_TRUE(read.ok()) << c.what;
      for (size_t k = 0; k < c.blocks.size(); ++k) {
        const Block& b = c.blocks[k];
        for (uint64_t j = 0; j < b.count; ++j) {
          const uint8_t* got = read.value().page_bytes(k, j, dst.data(), spans);
          EXPECT_EQ(std::memcmp(got, log_bytes(b.shard, (b.page + j) * P), P), 0) << c.what << " block " << k;
        }
        const bool own = read.value().run(k) != nullptr;
        const bool admits = std::count(read.value().admit.begin(), read.value().admit.end(), k) != 0;
        EXPECT_EQ(own, way == 1 && admits) << c.what << " block " << k;
      }
      RunAhead ahead;
      run_blocks_admit_list(subs, spans, dst.data(), read.value(), read.value().admit, ahead);
      read.value().release();
      run_blocks_read_ahead(subs, ahead);
      prefetched[way] = snap(kPrefetchPageReads) - prefetch0;
      for (int shard = 0; shard < 2; ++shard) {
        for (uint64_t page = 0; page < 200; ++page) {
          PageRef ref = belt_->lookup(shards_[shard]->belt_file_key, belt::kKindLog, page * P);
          if (!ref) continue;
          bool in_block = false;
          for (const Block& b : c.blocks) in_block |= b.shard == shard && page >= b.page && page < b.page + b.count;
          for (const auto& [ws, wp] : c.warm) in_block &= !(ws == shard && wp == page);
          seen[way].push_back({(static_cast<uint64_t>(shard) << 32) | page, ref.tag(), in_block});
          EXPECT_EQ(std::memcmp(ref.data(), log_bytes(shard, page * P), P), 0) << c.what << " page " << page;
        }
      }
      admitted[way] = belt_->counters().pages_admitted->load();
      resident[way] = belt_->counters().resident_bytes->load();
      run_pages[way] = belt_->counters().run_pages_admitted->load();
    }
    ASSERT_EQ(seen[0].size(), seen[1].size()) << c.what;
    uint64_t block_pages = 0;
    for (size_t k = 0; k < seen[0].size(); ++k) {
      EXPECT_EQ(seen[0][k].page, seen[1][k].page) << c.what;
      // The blocks' pages are copies on the copying path, their runs' pages
      // on the other; read-ahead pages are runs on both.
      if (seen[0][k].in_block) {
        EXPECT_EQ(seen[0][k].tag, PageRef::kSingle) << c.what;
        ++block_pages;
      }
    }
    EXPECT_EQ(admitted[0], admitted[1]) << c.what;
    EXPECT_EQ(resident[0], resident[1]) << c.what;
    EXPECT_EQ(resident[1], seen[1].size() * P) << c.what << ": every page on the belt is charged once";
    EXPECT_EQ(prefetched[0], prefetched[1]) << c.what;
    EXPECT_EQ(run_pages[1] - run_pages[0], block_pages) << c.what;
    uint64_t runs = 0;
    for (const BeltPage& b : seen[1]) runs += b.tag == PageRef::kRun;
    EXPECT_EQ(run_pages[1], runs) << c.what;
    EXPECT_EQ(runs + c.warm.size(), seen[1].size()) << c.what << ": only the warm pages are single pages";
  }
}

// A block's run memory is charged page by page while its pages are on the
// belt, counts as released (pinned) once they are off it while a reader
// still holds a page, and is given back with that reader's last count.
TEST_F(RunShards, AnOwnRunIsChargedWhileOnTheBeltAndGivenBackWithItsLastHolder) {
  const std::vector<RunSub> subs = {sub(0, 4096 * 20), sub(1, 0)};
  const std::vector<RunSpan> spans = {{0, 10}, {10, 6}};
  Dst dst(16 * 4096);
  const uint64_t released0 = belt::run_memory_released_bytes();
  {
    auto read = read_run_blocks_unadmitted(subs, spans, dst.data(), false, true);
    ASSERT_TRUE(read.ok());
    ASSERT_NE(read.value().run(0), nullptr);
    ASSERT_NE(read.value().run(1), nullptr);
    EXPECT_NE(read.value().run(0), read.value().run(1));
    EXPECT_EQ(read.value().run(0)->page_count(), 10u);
    EXPECT_EQ(read.value().run(0)->first_page(), 4096u * 20);
    EXPECT_EQ(read.value().run(1)->file_key(), shards_[1]->belt_file_key);
    RunAhead none;
    run_blocks_admit_list(subs, spans, dst.data(), read.value(), read.value().admit, none);
  }  // the reader's counts go here: the belt holds the runs alone
  EXPECT_EQ(belt_->counters().resident_bytes->load(), 16u * 4096);
  EXPECT_EQ(belt_->counters().run_pages_admitted->load(), 16u);
  EXPECT_EQ(belt::run_memory_released_bytes(), released0);

  PageRef held = belt_->lookup(shards_[0]->belt_file_key, belt::kKindLog, 4096 * 23);
  ASSERT_TRUE(held.present());
  ASSERT_EQ(held.tag(), PageRef::kRun);
  EXPECT_EQ(held.index(), 3u);
  EXPECT_EQ(belt_->drop_file(shards_[0]->belt_file_key), 10u * 4096);
  EXPECT_EQ(belt_->counters().resident_bytes->load(), 6u * 4096);
  EXPECT_EQ(belt::run_memory_released_bytes(), released0 + 10 * 4096) << "off the belt, still held";
  EXPECT_EQ(belt_->pinned_bytes(), 10u * 4096);
  EXPECT_EQ(std::memcmp(held.data(), log_bytes(0, 4096 * 23), 4096), 0);
  held.reset();
  EXPECT_EQ(belt::run_memory_released_bytes(), released0);
  EXPECT_EQ(belt_->pinned_bytes(), 0u);
  EXPECT_EQ(belt_->drop_file(shards_[1]->belt_file_key), 6u * 4096);
  EXPECT_EQ(belt_->counters().resident_bytes->load(), 0u);
  EXPECT_EQ(belt::run_memory_released_bytes(), released0);
}

// The read-ahead reads each run of neighbouring pages in one request, its
// pages sharing one run memory; pages already resident split the runs.
TEST_F(RunShards, TheReadAheadReadsNeighboursInOneRequest) {
  constexpr uint64_t P = 4096;
  belt_->admit(shards_[0]->belt_file_key, belt::kKindLog, 105 * P, PageRef::new_single(log_bytes(0, 105 * P)),
               belt::kOriginDemand, 0, belt::kNoClass);
  std::vector<uint64_t> pages;
  for (uint64_t p = 100; p < 110; ++p) pages.push_back(p * P);  // 105 is resident: 100..104, 106..109
  for (uint64_t p = 300; p < 300 + kAheadRunPages + 3; ++p) pages.push_back(p * P);  // cut at the cap
  const uint64_t done0 = snap(kPageReadCompletions), prefetch0 = snap(kPrefetchPageReads);
  std::vector<uint64_t> missing;
  for (uint64_t p : pages) {
    if (!on_belt(0, p)) missing.push_back(p);
  }
  log_read_ahead_runs(view(0), missing);
  EXPECT_EQ(snap(kPageReadCompletions) - done0, 4u);
  EXPECT_EQ(snap(kPrefetchPageReads) - prefetch0, missing.size());
  const belt::RunMemory* first = nullptr;
  for (uint64_t p : pages) {
    PageRef ref = belt_->lookup(shards_[0]->belt_file_key, belt::kKindLog, p);
    ASSERT_TRUE(ref.present()) << p / P;
    EXPECT_EQ(std::memcmp(ref.data(), log_bytes(0, p), P), 0) << p / P;
    if (p == 105 * P) {
      EXPECT_EQ(ref.tag(), PageRef::kSingle);
      continue;
    }
    ASSERT_EQ(ref.tag(), PageRef::kRun) << p / P;
    if (p == 100 * P) first = ref.run();
    if (p < 105 * P) {
      EXPECT_EQ(ref.run(), first) << p / P;
    } else if (p < 110 * P) {
      EXPECT_NE(ref.run(), first) << p / P;
    }
  }
  // Past the durable end nothing enters, and a read past the log's end
  // admits only the whole pages it read.
  shards_[1]->durable_end.store(8 * P);
  log_read_ahead_runs(view(1), std::vector<uint64_t>{6 * P, 7 * P, 8 * P, 9 * P});
  EXPECT_TRUE(on_belt(1, 6 * P) && on_belt(1, 7 * P));
  EXPECT_FALSE(on_belt(1, 8 * P) || on_belt(1, 9 * P));
  shards_[1]->durable_end.store(kLogBytes + 4 * P);
  const uint64_t last = kLogBytes - P;
  log_read_ahead_runs(view(1), std::vector<uint64_t>{last, last + P, last + 2 * P});
  EXPECT_TRUE(on_belt(1, last));
  EXPECT_FALSE(on_belt(1, last + P));
}


// A block whose first pages are resident (what the read-ahead of the block
// before it leaves) takes them from the belt into its run memory and reads
// only the rest, and a wholly resident block is read where it lies on the
// belt; the copying path reads the first whole and copies the second.
TEST_F(RunShards, AnOwnRunTakesItsResidentFrontFromTheBelt) {
  constexpr uint64_t P = 4096;
  for (const bool own : {false, true}) {
    renew();
    shards_[0]->tier.on.store(true);
    for (uint64_t page : {10, 11, 12, 15}) {
      belt_->admit(shards_[0]->belt_file_key, belt::kKindLog, page * P, PageRef::new_single(log_bytes(0, page * P)),
                   belt::kOriginReadAhead, 2, belt::kNoClass);
    }
    for (uint64_t page : {20, 21}) {
      belt_->admit(shards_[1]->belt_file_key, belt::kKindLog, page * P, PageRef::new_single(log_bytes(1, page * P)),
                   belt::kOriginDemand, 0, belt::kNoClass);
    }
    const std::vector<RunSub> subs = {sub(0, 10 * P), sub(1, 0), sub(1, 20 * P)};
    const std::vector<RunSpan> spans = {{0, 8}, {8, 2}, {10, 2}};
    Dst dst(12 * P);
    const uint64_t to_device0 = snap(kRunPagesToDevice), from_belt0 = snap(kRunPagesFromBelt);
    const uint64_t disk0 = runtime::disk_read_bytes[shards_[0]->belt_file_key % runtime::kDiskSlots].load();
    auto read = read_run_blocks_unadmitted(subs, spans, dst.data(), false, own);
    ASSERT_TRUE(read.ok());
    for (uint64_t j = 0; j < 8; ++j) {
      EXPECT_EQ(std::memcmp(read.value().page_bytes(0, j, dst.data(), spans), log_bytes(0, (10 + j) * P), P), 0) << own;
    }
    for (uint64_t j = 0; j < 2; ++j) {
      EXPECT_EQ(std::memcmp(read.value().page_bytes(1, j, dst.data(), spans), log_bytes(1, j * P), P), 0) << own;
      const uint8_t* resident = read.value().page_bytes(2, j, dst.data(), spans);
      EXPECT_EQ(std::memcmp(resident, log_bytes(1, (20 + j) * P), P), 0) << own;
      PageRef on = belt_->lookup(shards_[1]->belt_file_key, belt::kKindLog, (20 + j) * P);
      EXPECT_EQ(resident == on.data(), own) << "read in place only with run memory of its own";
    }
    EXPECT_EQ(std::all_of(dst.data() + 10 * P, dst.data() + 12 * P, [](uint8_t b) { return b == 0; }), own);
    EXPECT_EQ(read.value().from_belt(0), own ? 3u : 0u);
    EXPECT_EQ(read.value().from_belt(1), 0u);
    EXPECT_EQ(snap(kRunPagesToDevice) - to_device0, own ? 7u : 10u) << own;
    EXPECT_EQ(snap(kRunPagesFromBelt) - from_belt0, own ? 5u : 2u) << own;
    EXPECT_EQ(runtime::disk_read_bytes[shards_[0]->belt_file_key % runtime::kDiskSlots].load() - disk0,
              (own ? 5u : 8u) * P)
        << own;
    RunAhead none;
    run_blocks_admit_list(subs, spans, dst.data(), read.value(), read.value().admit, none);
    EXPECT_EQ(shards_[0]->tier.disk_pages.load(), own ? 5u : 8u) << own;
    EXPECT_EQ(shards_[0]->tier.disk_reads.load(), own ? 5u : 8u) << own;
    for (uint64_t page = 10; page < 18; ++page) {
      PageRef ref = belt_->lookup(shards_[0]->belt_file_key, belt::kKindLog, page * P);
      ASSERT_TRUE(ref.present()) << page;
      EXPECT_EQ(std::memcmp(ref.data(), log_bytes(0, page * P), P), 0) << page;
      const bool warm = page <= 12 || page == 15;
      EXPECT_EQ(ref.tag(), warm || !own ? PageRef::kSingle : PageRef::kRun) << own << " page " << page;
    }
  }
}

}  // namespace
