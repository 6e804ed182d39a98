// The customs reader thread from its consumer's side: the chunks of a range
// at every seam of the chunk size and the page, with consumers that give
// buffers back at once or keep one while taking the next (so the reader
// reads ahead into whatever is free), and a failed or short read injected
// into a later chunk while earlier ones are still being read.
#include "orvane_engine/src/ingest/customs/customs_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "io_conveyor/tests/ring_spy.hpp"
#include "orvane_engine/src/io/log_pages.hpp"

namespace orvane_engine::ingest {
namespace {

using io_conveyor::testing::g_ring_spy;
using io_conveyor::testing::ring_spy_sys;

constexpr uint64_t kChunk = 64 * 1024;  // a quarter of one device read

class ReaderFile {
 public:
  explicit ReaderFile(uint64_t size) : bytes_(size) {
    for (uint64_t i = 0; i < size; ++i) bytes_[i] = static_cast<uint8_t>((i % 251) ^ (i >> 12) ^ (i >> 20));
    path_ = testing::TempDir() + "customs_reader_" + std::to_string(::getpid()) + "_" + std::to_string(size);
    std::ofstream(path_, std::ios::binary).write(reinterpret_cast<const char*>(bytes_.data()),
                                                 static_cast<std::streamsize>(size));
  }
  ~ReaderFile() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  std::string path_;
};

std::unique_ptr<CustomsReader> start(const ReaderFile& f, uint64_t range_end, uint64_t chunk,
                                     const CustomsSys& sys = kernel_customs_sys()) {
  auto fd = customs_open_direct(f.path(), CustomsMode::kRead, sys);
  EXPECT_TRUE(fd.ok());
  auto r = CustomsReader::start(std::move(fd.value()), f.path(), range_end, chunk, sys);
  EXPECT_TRUE(r.ok());
  return std::move(r.value());
}

struct Received {
  std::vector<uint8_t> bytes;
  std::vector<ReadChunk> shapes;  // offset and length of each chunk (no buffer)
  CustomsReader::Got last = CustomsReader::Got::kEnd;
  std::string error;
};

// Every message of a reader. `keep` buffers are held back (given back only
// once that many more chunks arrived), so the reader has that many fewer.
Received receive_all(CustomsReader& r, uint64_t keep) {
  Received out;
  std::deque<io_conveyor::AlignedBuf> held;
  while (true) {
    ReadChunk c;
    out.last = r.receive(c, out.error);
    if (out.last != CustomsReader::Got::kChunk) break;
    out.bytes.insert(out.bytes.end(), c.buffer.data(), c.buffer.data() + c.length);
    out.shapes.push_back(ReadChunk{{}, c.length, c.offset, nullptr});
    held.push_back(std::move(c.buffer));
    while (held.size() > keep) {
      r.give_back(std::move(held.front()));
      held.pop_front();
    }
  }
  for (auto& b : held) r.give_back(std::move(b));
  return out;
}

TEST(CustomsReaderStream, EveryChunkAtEverySeamWithEveryConsumer) {
  struct Case {
    uint64_t size;       // the file's bytes
    uint64_t range_end;  // the bytes read
  };
  const std::vector<Case> cases = {
      {1, 1},
      {4095, 4095},
      {4096, 4096},
      {4097, 4097},
      {kChunk - 1, kChunk - 1},
      {kChunk, kChunk},
      {kChunk + 1, kChunk + 1},
      {3 * kChunk, 3 * kChunk},
      {3 * kChunk + 4096, 3 * kChunk + 4096},
      {4 * kChunk - 1, 4 * kChunk - 1},
      {17 * kChunk + 5000, 17 * kChunk + 5000},
      {17 * kChunk + 5000, 9 * kChunk + 1},  // a range that ends before the file does
      {17 * kChunk + 5000, 9 * kChunk},
  };
  for (const Case& c : cases) {
    const ReaderFile f(c.size);
    for (const uint64_t chunk : {uint64_t{4096}, kChunk, 5 * kChunk}) {
      for (const uint64_t keep : {uint64_t{0}, uint64_t{1}, uint64_t{2}}) {
        SCOPED_TRACE("size " + std::to_string(c.size) + ", range " + std::to_string(c.range_end) + ", chunk " +
                     std::to_string(chunk) + ", keep " + std::to_string(keep));
        std::unique_ptr<CustomsReader> r = start(f, c.range_end, chunk);
        const Received got = receive_all(*r, keep);
        EXPECT_EQ(got.last, CustomsReader::Got::kEnd) << got.error;
        ASSERT_EQ(got.bytes.size(), c.range_end);
        EXPECT_TRUE(std::equal(got.bytes.begin(), got.bytes.end(), f.bytes().begin()));
        uint64_t at = 0;
        for (const ReadChunk& s : got.shapes) {
          EXPECT_EQ(s.offset, at);
          EXPECT_EQ(s.length, std::min(chunk, c.range_end - at));
          at += s.length;
        }
        EXPECT_FALSE(r->stop());
        EXPECT_EQ(r->live_buffers(), 0u);
      }
    }
  }
}

// A preparation on the reader thread sees each chunk in file order; one
// that is done with the buffer hands over only what it made, and the reader
// reads on into the buffer at once.
TEST(CustomsReaderStream, APreparationSeesEveryChunkInOrderAndMayKeepNoBuffer) {
  const ReaderFile f(9 * kChunk + 777);
  for (const bool release : {false, true}) {
    SCOPED_TRACE(release);
    auto fd = customs_open_direct(f.path(), CustomsMode::kRead);
    ASSERT_TRUE(fd.ok());
    uint64_t expect_offset = 0;  // the reader thread's alone
    auto r = CustomsReader::start(std::move(fd.value()), f.path(), 9 * kChunk + 777, kChunk, kernel_customs_sys(),
                                  [&expect_offset, release](ReadChunk& c) {
                                    auto copy = std::make_shared<std::vector<uint8_t>>(c.buffer.data(),
                                                                                      c.buffer.data() + c.length);
                                    if (c.offset != expect_offset) copy->clear();
                                    expect_offset += c.length;
                                    c.prepared = copy;
                                    return release;
                                  });
    ASSERT_TRUE(r.ok());
    std::vector<uint8_t> got;
    // With every buffer given straight back, holding chunks stalls nothing.
    std::vector<ReadChunk> held;
    while (true) {
      ReadChunk c;
      std::string error;
      const CustomsReader::Got g = r.value()->receive(c, error);
      if (g != CustomsReader::Got::kChunk) {
        EXPECT_EQ(g, CustomsReader::Got::kEnd) << error;
        break;
      }
      EXPECT_EQ(c.buffer.data() == nullptr, release);
      const auto& bytes = *std::static_pointer_cast<std::vector<uint8_t>>(c.prepared);
      ASSERT_EQ(bytes.size(), c.length);
      got.insert(got.end(), bytes.begin(), bytes.end());
      if (release) {
        held.push_back(std::move(c));
      } else {
        r.value()->give_back(std::move(c.buffer));
      }
    }
    EXPECT_TRUE(got == f.bytes());
    EXPECT_EQ(held.size(), release ? 10u : 0u);
    EXPECT_FALSE(r.value()->stop());
    EXPECT_EQ(r.value()->live_buffers(), 0u);
  }
}

// 12 chunks of 1 MiB, four device reads each; a read of chunk 5 fails or
// comes back short. Every chunk before it arrives whole, then the refusal,
// and nothing the kernel took outlives the reader's ring.
TEST(CustomsReaderStream, AnInjectedFailureComesAfterEveryChunkBeforeIt) {
  constexpr uint64_t kMiB = 1 << 20;
  const ReaderFile f(12 * kMiB);
  struct Case {
    const char* name;
    uint64_t k;  // the device read of chunk 5 that is altered
    int32_t res;
    std::string text;
  };
  static io_conveyor::RingSys ring;
  static CustomsSys sys = kernel_customs_sys();
  sys.ring = &ring;
  for (const Case& c : {Case{"a failed read", 2, -EIO, std::string(std::strerror(EIO)) + " (os error 5)"},
                        Case{"a short read", 3, 100,
                             "short O_DIRECT read: the chunk at byte 6029312 returned 100 of the 262144 bytes needed"},
                        Case{"an empty read", 0, 0,
                             "short O_DIRECT read: the chunk at byte 5242880 returned 0 of the 262144 bytes needed"}}) {
    for (const uint64_t keep : {uint64_t{0}, uint64_t{2}}) {
      SCOPED_TRACE(std::string(c.name) + ", keep " + std::to_string(keep));
      ring = ring_spy_sys();
      g_ring_spy.alter_tag = static_cast<long>(io::OdirectRangeStream::read_tag(5, c.k));
      g_ring_spy.alter_res = c.res;
      std::unique_ptr<CustomsReader> r = start(f, 12 * kMiB, kMiB, sys);
      const Received got = receive_all(*r, keep);
      ASSERT_EQ(got.last, CustomsReader::Got::kError);
      EXPECT_EQ(got.error, c.text);
      ASSERT_EQ(got.bytes.size(), 5 * kMiB);
      EXPECT_TRUE(std::equal(got.bytes.begin(), got.bytes.end(), f.bytes().begin()));
      EXPECT_FALSE(r->stop());
      EXPECT_EQ(r->live_buffers(), 0u);
      EXPECT_TRUE(g_ring_spy.altered);
      EXPECT_TRUE(g_ring_spy.nothing_outlived_the_ring());
    }
  }
}

// A consumer that stops while reads are in flight: the reader waits for
// them before it frees the buffers they write into.
TEST(CustomsReaderStream, StoppingWithReadsInFlightWaitsForThem) {
  constexpr uint64_t kMiB = 1 << 20;
  const ReaderFile f(24 * kMiB);
  static io_conveyor::RingSys ring;
  static CustomsSys sys = kernel_customs_sys();
  sys.ring = &ring;
  for (const uint64_t taken : {uint64_t{0}, uint64_t{1}, uint64_t{4}}) {
    SCOPED_TRACE(taken);
    ring = ring_spy_sys();
    std::unique_ptr<CustomsReader> r = start(f, 24 * kMiB, 4 * kMiB, sys);
    for (uint64_t i = 0; i < taken; ++i) {
      ReadChunk c;
      std::string error;
      ASSERT_EQ(r->receive(c, error), CustomsReader::Got::kChunk);
      EXPECT_TRUE(std::equal(c.buffer.data(), c.buffer.data() + c.length, f.bytes().begin() + c.offset));
      r->give_back(std::move(c.buffer));
    }
    EXPECT_FALSE(r->stop());
    EXPECT_EQ(r->live_buffers(), 0u);
    EXPECT_TRUE(g_ring_spy.nothing_outlived_the_ring());
  }
}

}  // namespace
}  // namespace orvane_engine::ingest
