// The buffered slot write a window at a time leaves the image file as the
// write per run of slots does: the same bytes, the same length, the same
// slot count, over dense, sparse, consecutive and dropped slots, slots at
// every window seam and slots past the file's end.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "orvane_engine/src/image/arith_extend.hpp"
#include "orvane_engine/src/image/arith_file.hpp"
#include "orvane_engine/tests/fresh_dir.hpp"

namespace orvane_engine::image {
namespace {

// Uses EXPECT because gtest's ASSERT macros need a function that returns void; after a failed
// check it still returns a buffer.
std::vector<uint8_t> read_all(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  const auto size = static_cast<size_t>(std::filesystem::file_size(path));
  std::vector<uint8_t> out(size);
  EXPECT_EQ(::pread(fd, out.data(), size, 0), static_cast<ssize_t>(size));
  ::close(fd);
  return out;
}

// O_TRUNC makes the file exactly `bytes` long even when the path exists. A failed ASSERT leaves
// only this helper, not the test that called it.
void write_all(const std::string& path, const std::vector<uint8_t>& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// The builder of `slots` (ascending), each image naming its slot; `drop`
// marks every drop-th settled entry dropped (0: none).
void fill(SlotBuilder& b, const std::vector<uint64_t>& slots, size_t drop) {
  for (uint64_t s : slots) {
    std::array<uint8_t, 64> img{};
    // The first byte moves by 31 per slot: slot 1 starts with 32, slot 2 with 63. Neighbouring
    // slots therefore never share an image, and a swapped or shifted slot shows in the comparison.
    for (size_t i = 0; i < 64; ++i) img[i] = static_cast<uint8_t>(s * 31 + i + 1);
    b.pending.put(s, 64 * s, 1, img);
    b.non_empty = true;
    b.highest_slot = std::max(b.highest_slot, s);
  }
  // drop() takes positions among the settled entries, so settling has to come first. With drop 3
  // the entries 0, 3, 6 and so on go, the first one included.
  b.pending.settle();
  if (drop != 0) {
    for (size_t k = 0; k < b.pending.count(); k += drop) b.pending.drop(k);
  }
}

struct Case {
  const char* name;
  std::vector<uint64_t> slots;
  size_t drop;
  uint64_t file_bytes;  // what the file holds before the write
};

std::vector<Case> cases() {
  // A fixed seed gives the same slot sets on each run with the same library.
  std::mt19937_64 rng(17);
  std::vector<Case> out;
  // Keeps each slot below `range` with probability `share`; the set hands them back ascending, as
  // fill() expects.
  const auto pick = [&](uint64_t range, double share) {
    std::set<uint64_t> s;
    for (uint64_t i = 0; i < range; ++i) {
      if (std::uniform_real_distribution<double>(0, 1)(rng) < share) s.insert(i);
    }
    return std::vector<uint64_t>(s.begin(), s.end());
  };
  const uint64_t per_window = kSlotWindow / 64;
  out.push_back({"dense, spread over several windows", pick(5 * per_window, 0.85), 0, 2 * kSlotWindow});
  out.push_back({"dense with every third dropped", pick(3 * per_window, 0.9), 3, 3 * kSlotWindow});
  out.push_back({"sparse: one slot in 40", pick(4 * per_window, 0.025), 0, kSlotWindow});
  out.push_back({"an eighth dense, either side of the rule", pick(4 * per_window, 0.125), 0, kSlotWindow});
  std::vector<uint64_t> seams;
  for (uint64_t w = 1; w < 5; ++w) {
    for (uint64_t d : {uint64_t{0}, uint64_t{1}, uint64_t{2}}) {
      // The two pushes give the six slots around seam w: the last three of the window before it
      // and the first three of the window after it.
      seams.push_back(w * per_window - 1 - d);
      seams.push_back(w * per_window - d + 2);
    }
  }
  std::sort(seams.begin(), seams.end());
  seams.erase(std::unique(seams.begin(), seams.end()), seams.end());
  // The extra 100 bytes are one slot and 36 bytes, so the old file ends in the middle of a slot.
  out.push_back({"slots at window seams", seams, 0, 2 * kSlotWindow + 100});
  std::vector<uint64_t> run;
  for (uint64_t s = 1000; s < 1000 + 3 * per_window; ++s) run.push_back(s);
  out.push_back({"one long run", run, 0, 4096});
  out.push_back({"dense past the end of an empty file", pick(2 * per_window, 0.7), 5, 0});
  out.push_back({"one slot", {77}, 0, 8192});
  return out;
}

TEST(SlotWrite, AWindowAtATimeLeavesTheBytesOfAWritePerRun) {
  const std::filesystem::path dir = test_dirs::fresh_temp_dir("slot_write_test");
  std::mt19937_64 rng(5);
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> before(c.file_bytes);
    // Random old bytes make the gaps count: a mode that changed bytes between slots would differ
    // from a mode that left them alone.
    for (uint8_t& v : before) v = static_cast<uint8_t>(rng());
    std::vector<std::vector<uint8_t>> after;
    std::vector<uint64_t> counts;
    for (bool coalesce : {false, true}) {
      const std::string path = (dir / (std::string("img_") + (coalesce ? "w" : "r"))).string();
      // Both modes start from the same bytes and an equally filled builder, so any difference
      // afterwards comes from `coalesce` alone. Entry 0 of `after` and `counts` is the write per
      // run, entry 1 the write by window.
      write_all(path, before);
      SlotBuilder b(0, 0);
      fill(b, c.slots, c.drop);
      const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      auto got = arith_slots_write(b, fd, std::string(), coalesce);
      ::close(fd);
      ASSERT_TRUE(got.ok()) << got.error().text();
      counts.push_back(got.value());
      after.push_back(read_all(path));
    }
    EXPECT_EQ(counts[0], counts[1]);
    ASSERT_EQ(after[0].size(), after[1].size());
    // Comparing inside EXPECT_TRUE keeps a failure from printing both images byte by byte.
    EXPECT_TRUE(after[0] == after[1]);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace orvane_engine::image
