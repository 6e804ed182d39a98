#include "orvane_engine/src/image/log_pass.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "orvane_engine/tests/arith_test_support.hpp"

namespace image = orvane_engine::image;
using namespace arith_test;

namespace {

// Notes every container offset it is handed; may ask for a stop at one.
struct Recorder : image::PassVisitor {
  std::vector<uint64_t> seen;
  std::atomic<uint8_t>* stop = nullptr;
  uint64_t stop_at = ~0ull;
  image::IoStatus container(uint64_t offset, const uint8_t*) override {
    seen.push_back(offset);
    if (stop != nullptr && offset == stop_at) stop->store(1);
    return {};
  }
  image::IoStatus grid_cell_header(uint64_t, const uint8_t*) override { return {}; }
};

// A run header (kind 0xE0) whose payload u64 is the bytes it skips.
Bytes64 run_header(uint64_t id, uint64_t length) { return make(0xE0, 0, 1, id, length); }

}  // namespace

// A pass reads the same containers whether it reads its next window ahead or
// not: straight through several windows, over run skips that land in the
// same window, in the window read ahead or past it, and up to a stop that a
// visitor asks for mid-pass.
TEST(LogPass, ReadAheadHandsOnWhatPlainReadsHandOn) {
  struct PassCase {
    const char* name;
    std::vector<std::pair<uint64_t, uint64_t>> skips;  // (container index, bytes skipped)
    uint64_t stop_index;                               // ~0: no stop
  };
  constexpr uint64_t kContainers = (5ull << 20) / 64 + 100;  // past two whole windows
  const std::vector<PassCase> cases = {
      {"straight through", {}, ~0ull},
      {"a skip inside the window", {{100, 64 * 50}}, ~0ull},
      {"a skip into the window read ahead", {{32000, 1ull << 20}}, ~0ull},
      {"a skip past the window read ahead", {{1000, 4ull << 20}}, ~0ull},
      {"a stop asked for in the second window", {}, 40000},
  };
  for (const PassCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    LogBuilder log;
    for (uint64_t k = 0; k < kContainers; ++k) {
      uint64_t skip = 0;
      for (const auto& [at, bytes] : c.skips) {
        if (at == k) skip = bytes;
      }
      log.add(skip != 0 ? run_header(k + 1, skip) : node(k + 1, 1));
    }
    log.close_page();
    log.write(dir.file("log"), 1);
    image::RunClassifier runs;
    runs.classify = [](const uint8_t* h, uint64_t, uint64_t) {
      image::RunVerdict v;
      v.kind = image::RunVerdict::Kind::kRun;
      v.length = get64(h + 16);
      return v;
    };
    std::vector<std::vector<uint64_t>> seen;
    std::vector<std::string> ends;
    for (const auto ahead : {image::PassReadAhead::kNone, image::PassReadAhead::kThreads, image::PassReadAhead::kRing}) {
      std::atomic<uint8_t> stop{0};
      Recorder rec;
      rec.stop = &stop;
      rec.stop_at = c.stop_index == ~0ull ? ~0ull : 64 * c.stop_index;
      auto r = image::log_pass(dir.file("log"), 0, 0, runs, rec, &stop, ahead);
      ends.push_back(r.ok() ? "end " + std::to_string(r.value().end) + ", " +
                                  std::to_string(r.value().counts.versioned) + " versioned"
                            : r.error().text());
      seen.push_back(rec.seen);
    }
    for (size_t m = 1; m < ends.size(); ++m) {
      EXPECT_EQ(ends[0], ends[m]) << m;
      EXPECT_EQ(seen[0], seen[m]) << m;
      if (c.stop_index != ~0ull) {
        EXPECT_EQ(ends[m], image::kStopText) << m;
      }
      EXPECT_FALSE(seen[m].empty()) << m;
    }
  }
}

namespace {

// Holds the bytes of [from, to) of a file as read at its making, answering
// only asks that lie wholly inside, and counts what it answered.
struct HeldBytes : image::LogBytesSource {
  std::vector<uint8_t> bytes;
  uint64_t from = 0;
  mutable std::atomic<uint64_t> answered{0};
  mutable std::atomic<uint64_t> asked{0};
  bool fill(uint64_t at, uint64_t len, uint8_t* dst) const override {
    asked.fetch_add(1);
    if (at < from || at + len > from + bytes.size()) return false;
    std::memcpy(dst, bytes.data() + (at - from), len);
    answered.fetch_add(1);
    return true;
  }
};

}  // namespace

// A pass that finds some of the log's windows in memory hands on what a
// pass reading them all from the file hands on, whichever way it reads
// ahead, and only passes over that very file ask the memory.
TEST(LogPass, WindowsHeldInMemoryHandOnWhatTheFileHolds) {
  constexpr uint64_t kContainers = (7ull << 20) / 64 + 300;
  TempDir dir;
  LogBuilder log;
  for (uint64_t k = 0; k < kContainers; ++k) log.add(k == 5000 ? run_header(k + 1, 64 * 40) : node(k + 1, 1 + k % 3));
  log.close_page();
  log.write(dir.file("log"), 1);
  const std::string path = dir.file("log");
  std::vector<uint8_t> whole;
  {
    FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::fseek(f, 0, SEEK_END);
    whole.resize(static_cast<size_t>(std::ftell(f)));
    std::fseek(f, 0, SEEK_SET);
    ASSERT_EQ(std::fread(whole.data(), 1, whole.size(), f), whole.size());
    std::fclose(f);
  }
  image::RunClassifier runs;
  runs.classify = [](const uint8_t* h, uint64_t, uint64_t) {
    image::RunVerdict v;
    v.kind = image::RunVerdict::Kind::kRun;
    v.length = get64(h + 16);
    return v;
  };
  auto pass = [&](image::PassReadAhead ahead, uint64_t start) {
    Recorder rec;
    auto r = image::log_pass(path, start, 0, runs, rec, nullptr, ahead);
    std::string end = r.ok() ? "end " + std::to_string(r.value().end) + ", " +
                                   std::to_string(r.value().counts.versioned) + " versioned"
                             : r.error().text();
    return std::make_pair(end, rec.seen);
  };
  // Held: nothing, the middle (window seams fall inside and at its edges),
  // everything.
  const std::vector<std::pair<uint64_t, uint64_t>> held = {
      {0, 0}, {(1ull << 20) + 8192, 4ull << 20}, {0, whole.size()}};
  for (const uint64_t start : {uint64_t{0}, uint64_t{12288}}) {
    const auto plain = pass(image::PassReadAhead::kNone, start);
    for (const auto& [from, len] : held) {
      for (const auto ahead : {image::PassReadAhead::kNone, image::PassReadAhead::kThreads, image::PassReadAhead::kRing}) {
        SCOPED_TRACE("start " + std::to_string(start) + ", held from " + std::to_string(from) + " for " +
                     std::to_string(len) + ", read ahead " + std::to_string(static_cast<int>(ahead)));
        HeldBytes source;
        source.from = from;
        source.bytes.assign(whole.begin() + static_cast<long>(from), whole.begin() + static_cast<long>(from + len));
        const std::string other = dir.file("another");
        {
          image::LogSourceScope elsewhere(&source, other);
          EXPECT_EQ(pass(ahead, start), plain);
          EXPECT_EQ(source.asked.load(), 0u);
        }
        image::LogSourceScope scope(&source, path);
        EXPECT_EQ(pass(ahead, start), plain);
        EXPECT_GT(source.asked.load(), 0u);
        if (len == whole.size()) {
          EXPECT_EQ(source.answered.load(), source.asked.load());
        }
        if (len == 0) {
          EXPECT_EQ(source.answered.load(), 0u);
        } else {
          EXPECT_GT(source.answered.load(), 0u);
        }
      }
    }
  }
  // Outside any scope the memory is not asked.
  HeldBytes unused;
  { image::LogSourceScope scope(&unused, path); }
  EXPECT_EQ(pass(image::PassReadAhead::kThreads, 0), pass(image::PassReadAhead::kNone, 0));
  EXPECT_EQ(unused.asked.load(), 0u);
}
