// The stream build (fed pages by a walk of its caller) against the two-pass
// build over the same log: the same files, byte for byte, while the slots
// arrive in order; no files at all once it gives up.
#include "orvane_engine/src/image/arith_build.hpp"

#include <gtest/gtest.h>

#include "orvane_engine/tests/arith_test_support.hpp"

namespace image = orvane_engine::image;
using namespace arith_test;

namespace {

// The vector output comes first and exists just when n is above 1; with n of 1 the list holds the
// arith output alone. Each entry pairs a temporary name with the final name that the comparison
// later reads through rename_to.
std::vector<image::ArithOutput> outputs_in(const TempDir& dir, const std::string& tag, uint64_t n) {
  std::vector<image::ArithOutput> out;
  if (n > 1) out.push_back({dir.file(tag + ".varith.tmp"), dir.file(tag + ".varith"), image::ImageKind::kVector});
  out.push_back({dir.file(tag + ".arith.tmp"), dir.file(tag + ".arith"), image::ImageKind::kArith});
  return out;
}

// Feeds the whole pages of the log file before the first page holding an
// all-zero container, as the open's walk does; answers the end fed.
uint64_t feed(image::ArithStreamBuild& build, const std::string& log) {
  const std::vector<uint8_t> bytes = read_file(log);
  // The bound admits whole pages only. A log of 10000 bytes gives pages at 0 and 4096; the 1808
  // bytes from 8192 on are not fed.
  uint64_t off = 0;
  for (; off + 4096 <= bytes.size(); off += 4096) {
    bool zero = false;
    for (uint64_t c = off; c < off + 4096 && !zero; c += 64) {
      zero = std::all_of(bytes.begin() + static_cast<long>(c), bytes.begin() + static_cast<long>(c + 64),
                         [](uint8_t b) { return b == 0; });
    }
    // One all-zero 64-byte container holds back its entire page, including the records before it,
    // so the answer is always a multiple of 4096, and 0 when the first page is held back.
    if (zero) break;
    build.page(off, bytes.data() + off);
  }
  return off;
}

struct Case {
  const char* name;
  uint64_t n, shard;
  std::function<LogBuilder()> log;
  bool stays_live;
};

LogBuilder ascending(uint64_t first, uint64_t count, uint64_t step) {
  LogBuilder log;
  // The seed depends on the arguments alone, so a case yields the same record kinds and page
  // breaks on each run.
  std::mt19937_64 rng(first * 31 + count);
  for (uint64_t k = 0; k < count; ++k) {
    const uint64_t id = first + k * step;
    switch (rng() % 10) {
      case 0: log.add(value_stub_kind(id, 1)); break;
      case 1: log.add(tombstone(id, 2)); break;
      case 2: log.add(edge(id, rng())); break;
      case 3: log.add(vec(id, 1)); break;
      default: log.add(node(id, 1, rng())); break;
    }
    if (rng() % 50 == 0) log.close_page();
  }
  return log;  // the last page left partly written
}

}  // namespace

TEST(ArithStreamBuild, SameFilesAsTheTwoPassBuildOrNone) {
  const std::vector<Case> cases = {
      {"ids in order", 1, 0, [] { return ascending(1, 9000, 1); }, true},
      {"ids in order with gaps of whole pages", 1, 0, [] { return ascending(3, 700, 997); }, true},
      {"a partition with a vector region", 2, 1, [] { return ascending(0, 6000, 1); }, true},
      {"an empty log", 1, 0, [] { return LogBuilder{}; }, true},
      {"one partly written page", 1, 0, [] { return ascending(1, 10, 1); }, true},
      {"an id written again",
       1,
       0,
       [] {
         LogBuilder log = ascending(1, 300, 1);
         // Id 5 is already among 1 to 300. Closing the page lets the walk reach the repeat: left
         // in the partly written last page, it would never be fed and the build would stay live.
         // The record after it opens that last page.
         log.add(node(5, 2, 9));
         log.close_page();
         log.add(node(400, 1, 9));
         return log;
       },
       false},
      {"ids out of order",
       1,
       0,
       [] {
         LogBuilder log = ascending(500, 300, 1);
         log.close_page();
         log.add(node(7, 1, 1));
         log.close_page();
         log.add(node(9000, 1, 1));
         return log;
       },
       false},
      {"an id past the dense limit",
       1,
       0,
       [] {
         LogBuilder log = ascending(1, 100, 1);
         // This id is 2^32 - 1 and sits in a closed page, so it is fed. The next one, 2^32, falls
         // in the partly written page where the walk stops.
         log.add(node(4294967295ull, 1, 1));
         log.close_page();
         log.add(node(4294967296ull, 1, 1));
         return log;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ContextScope scope;
    TempDir dir;
    const std::string log = dir.file("shard.log");
    c.log().write(log, 1);

    const auto streamed = outputs_in(dir, "s", c.n);
    uint64_t end = 0;
    {
      image::ArithStreamBuild build(log, streamed, c.n, c.shard, c.n > 1);
      ASSERT_TRUE(build.live());
      end = feed(build, log);
      ASSERT_EQ(build.live(), c.stays_live);
      if (!build.live()) {
        // Checked while the build is still in scope, so the files must be gone once it gives up,
        // not merely after its destructor runs.
        EXPECT_EQ(dir.names(), std::vector<std::string>{"shard.log"}) << "a build that gave up leaves no files";
        continue;
      }
      auto r = build.finish(nullptr);
      ASSERT_TRUE(r.ok()) << r.error().text();
    }
    const auto built = outputs_in(dir, "b", c.n);
    image::arith_build_context() = image::ArithBuildContext{};
    // The two-pass build gets the end the walk reached, so both cover the same pages. If the walk
    // fed nothing, 1 is passed in place of 0.
    auto r = image::build_arith_node_store(log, built, c.n, c.shard, end == 0 ? 1 : end, c.n > 1, nullptr);
    ASSERT_TRUE(r.ok()) << r.error().text();
    for (size_t k = 0; k < built.size(); ++k) {
      const auto a = read_file(*streamed[k].rename_to);
      const auto b = read_file(*built[k].rename_to);
      // Two empty reads would compare equal, so content is required first.
      EXPECT_FALSE(a.empty());
      EXPECT_TRUE(a == b) << *streamed[k].rename_to << " differs from " << *built[k].rename_to;
    }
    // The full listing also proves that no .tmp name outlives either build.
    std::vector<std::string> want = {"b.arith", "s.arith", "shard.log"};
    if (c.n > 1) want = {"b.arith", "b.varith", "s.arith", "s.varith", "shard.log"};
    EXPECT_EQ(dir.names(), want);
  }
}

TEST(ArithStreamBuild, ContextNotAtItsDefaultsIsNotStreamed) {
  ContextScope scope;
  TempDir dir;
  // Set before the constructor runs, because the refusal is expected at construction, with no page
  // fed.
  image::arith_build_context().over_limit_mode = image::kOverLimitSkip;
  image::ArithStreamBuild build(dir.file("shard.log"), outputs_in(dir, "s", 1), 1, 0, false);
  EXPECT_FALSE(build.live());
}
