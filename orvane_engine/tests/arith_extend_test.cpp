#include "orvane_engine/src/image/arith_extend.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/tests/arith_test_support.hpp"

namespace image = orvane_engine::image;
namespace runtime = orvane_engine::runtime;
using namespace arith_test;

namespace {

// A plane that is there (version 1 manifest unless told) and keeps what it
// is handed.
struct FakePlane : image::ExtendPlane {
  bool v2 = false;
  std::vector<image::PlaneBoundRecord> got;
  uint64_t watermark = 0;
  image::IoResult<std::optional<bool>> manifest_v2(const std::string&) override { return std::optional<bool>(v2); }
  image::IoStatus runs_from_store(const std::string&, std::span<const image::PlaneBoundRecord> records, uint64_t wm,
                               uint64_t, bool) override {
    got.insert(got.end(), records.begin(), records.end());
    watermark = wm;
    return {};
  }
};

// Builds the images of `log` (written at dir/log) in full.
void full_build(const TempDir& dir, uint64_t n, uint64_t shard) {
  std::string log = dir.file("log");
  std::vector<image::ArithOutput> outs;
  if (n > 1) outs.push_back({image::spill_run_path(log + ".varith", "vnew"), log + ".varith", image::ImageKind::kVector});
  outs.push_back({image::spill_run_path(log + ".arith", "arithnew"), log + ".arith", image::ImageKind::kArith});
  auto r = image::build_arith_node_store(log, outs, n, shard, 0, n > 1, nullptr);
  ASSERT_TRUE(r.ok()) << r.error().text();
}

// Whether shard `shard` of n holds an id in its own image (own) or answers it
// through the vector image (vec).
struct Route {
  bool own, vec;
};
Route route_of(uint64_t id, uint64_t n, uint64_t shard) {
  const bool own = n <= 1 || id % n == shard;
  return {own, !own && ((id >> 4) == 0 || (id >> 4) % n == shard)};
}

// Every own (and vector) id the image answers alone, without the tail.
std::map<uint64_t, Bytes64> image_answers(const LogBuilder& log, const std::string& arith, const std::string& varith,
                                          uint64_t n, uint64_t shard, bool with_vector) {
  ImageView a(arith);
  std::optional<ImageView> v;
  if (with_vector) v.emplace(varith);
  std::map<uint64_t, Bytes64> out;
  for (auto& [id, c] : model_of(log, ~0ull)) {
    (void)c;
    const Route r = route_of(id, n, shard);
    Bytes64 s{};
    if (r.own) s = a.slot(id / n);
    if (r.vec && v) s = v->slot((id >> 4) == 0 ? (id & 15) : 16 + 16 * ((id >> 4) / n) + (id & 15));
    if (s != Bytes64{}) out[id] = s;
  }
  return out;
}

// What every id answers: the live tail (log at or past the watermark) first,
// else the image slot; as the store reads after reopening on an image.
std::map<uint64_t, Bytes64> resolve_all(const LogBuilder& log, const std::string& arith, const std::string& varith,
                                        uint64_t n, uint64_t shard, bool use_vector) {
  std::map<uint64_t, Bytes64> out = image_answers(log, arith, varith, n, shard, use_vector);
  LogBuilder tail;
  const uint64_t wm = ImageView(arith).watermark();
  for (uint64_t k = 0; k < log.slots.size(); ++k) tail.add(k * 64 >= wm ? log.slots[k] : pad());
  for (auto& [id, c] : model_of(tail, ~0ull)) {
    const Route r = route_of(id, n, shard);
    if (r.own || (r.vec && use_vector)) out[id] = expected_slot(c);
  }
  return out;
}

std::map<uint64_t, Bytes64> model_answers(const LogBuilder& log, uint64_t n, uint64_t shard, bool with_vector) {
  std::map<uint64_t, Bytes64> out;
  for (auto& [id, c] : model_of(log, ~0ull)) {
    const Route r = route_of(id, n, shard);
    if (r.own || (r.vec && with_vector)) out[id] = expected_slot(c);
  }
  return out;
}

// A node-class vector container of kind 0x44.
Bytes64 cs_kind44(uint64_t id) { return make(0x44, 0, 1, id, 0x44); }

void add_random(LogBuilder& log, std::mt19937_64& rng, size_t count, uint64_t lo, uint64_t hi,
                std::map<uint64_t, uint32_t>& gens) {
  for (size_t k = 0; k < count; ++k) {
    uint64_t id = lo + rng() % (hi - lo);
    uint32_t g = ++gens[id];
    switch (rng() % 7) {
      case 0: log.add(value_stub_kind(id, g)); break;
      case 1: log.add(tombstone(id, g)); break;
      case 2: log.add(edge(id, rng() % hi)); break;
      case 3: log.add(vec(id, g)); break;
      default: log.add(node(id, g, rng())); break;
    }
    if (rng() % 50 == 0) log.close_page();
  }
  log.close_page();
}

}  // namespace

struct ExtendCase {
  const char* name;
  uint64_t n, shard;
};

// After random appends the extended image answers every id as the model,
// and exactly as a full build of the same log does.
TEST(ArithExtend, RandomTailsMatchTheModelAndAFullBuild) {
  for (const ExtendCase& c : {ExtendCase{"unpartitioned", 1, 0}, ExtendCase{"shard 1 of 3", 3, 1},
                              ExtendCase{"shard 0 of 2", 2, 0}}) {
    SCOPED_TRACE(c.name);
    ContextScope ctx;
    TempDir dir, fresh;
    std::string log_path = dir.file("log");
    std::mt19937_64 rng(c.n * 7 + c.shard);
    std::map<uint64_t, uint32_t> gens;
    LogBuilder log;
    add_random(log, rng, 3000, 0, 2000, gens);
    // The last slot that exists, owned by this shard.
    const uint64_t near_limit = (image::kDenseSlotLimit - 1) * c.n + c.shard;
    log.add(node(near_limit, 1));
    log.close_page();
    log.write(log_path, 1);
    full_build(dir, c.n, c.shard);
    FakePlane plane;

    // 1. A tail of new ids only: in place.
    add_random(log, rng, 2000, 2000, 4000, gens);
    log.write(log_path, 1);
    auto r1 = image::extend_arith_node_store(log_path + ".arith", log_path, c.n, c.shard, false, false, &plane);
    ASSERT_TRUE(r1.ok()) << r1.error().text();
    EXPECT_FALSE(r1.value().rebuilt);
    EXPECT_EQ(r1.value().watermark, log.slots.size() * 64);
    EXPECT_EQ(r1.value().commit_present, 1u);
    bool vec = c.n > 1;
    EXPECT_EQ(image_answers(log, log_path + ".arith", log_path + ".varith", c.n, c.shard, vec),
              model_answers(log, c.n, c.shard, vec));

    // The same log built in full answers the same, and counts the same.
    log.write(fresh.file("log"), 1);
    full_build(fresh, c.n, c.shard);
    EXPECT_EQ(image_answers(log, fresh.file("log.arith"), fresh.file("log.varith"), c.n, c.shard, vec),
              image_answers(log, log_path + ".arith", log_path + ".varith", c.n, c.shard, vec));
    auto committed = image::arith_commit_read(log_path + ".arith", r1.value().slot_count, r1.value().watermark);
    auto fresh_facts = image::arith_header_check(fresh.file("log.arith"));
    ASSERT_TRUE(fresh_facts);
    auto fresh_commit = image::arith_commit_read(fresh.file("log.arith"), fresh_facts->slot_count, fresh_facts->watermark);
    ASSERT_TRUE(committed.ok() && fresh_commit.ok());
    EXPECT_TRUE(committed.value().committed);
    EXPECT_EQ(committed.value().versioned, fresh_commit.value().versioned);
    EXPECT_EQ(committed.value().stub_kind, fresh_commit.value().stub_kind);

    // 2. A tail that rewrites imaged ids (the one at the limit too) and
    // writes one id past the limit twice: the arith image is rebuilt whole,
    // and the newest version of the id past the limit goes to the plane.
    add_random(log, rng, 1500, 0, 4000, gens);
    const uint64_t past_limit = image::kDenseSlotLimit * c.n + c.shard;
    log.add(node(past_limit, 1));
    log.add(node(near_limit, 2));
    uint64_t newest_past = log.offset_of_next();
    log.add(node(past_limit, 2));
    add_random(log, rng, 100, 0, 4000, gens);
    log.write(log_path, 1);
    auto r2 = image::extend_arith_node_store(log_path + ".arith", log_path, c.n, c.shard, false, false, &plane);
    ASSERT_TRUE(r2.ok()) << r2.error().text();
    EXPECT_TRUE(r2.value().rebuilt);
    LogBuilder dense = log;  // the model of the dense image leaves the id past the limit out
    for (auto& slot : dense.slots) {
      if (get64(slot.data() + 8) == past_limit && (slot[0] >> 4) == 1) slot = pad();
    }
    EXPECT_EQ(image_answers(dense, log_path + ".arith", log_path + ".varith", c.n, c.shard, vec),
              model_answers(dense, c.n, c.shard, vec));
    ASSERT_EQ(plane.got.size(), 1u);
    EXPECT_EQ(plane.got[0].id, past_limit);
    EXPECT_EQ(plane.got[0].offset, newest_past);
    EXPECT_EQ(plane.got[0].generation, 2u);
    // Nothing but the log and its images is left in the directory.
    std::vector<std::string> want{"log", "log.arith"};
    if (vec) want.push_back("log.varith");
    EXPECT_EQ(dir.names(), want);
  }
}

// A tail of several reads: appenders' batches of consecutive new ids, one
// run crossing a read's border and one broken just past it, stubs,
// tombstones, edges and vector containers between them, and a newer version,
// in the last read, of an id first written in the first. The extension folds
// runs where they were read; the image must answer as the model and as a
// full build of the same log.
TEST(ArithExtend, TailOfRunsAcrossReadsMatchesTheModelAndAFullBuild) {
  for (const ExtendCase& c : {ExtendCase{"unpartitioned", 1, 0}, ExtendCase{"shard 0 of 2", 2, 0}}) {
    SCOPED_TRACE(c.name);
    ContextScope ctx;
    TempDir dir, fresh;
    std::string log_path = dir.file("log");
    std::mt19937_64 rng(5 + c.n);
    std::map<uint64_t, uint32_t> gens;
    LogBuilder log;
    add_random(log, rng, 500, 0, 400, gens);
    log.write(log_path, 1);
    full_build(dir, c.n, c.shard);
    const uint64_t tail_start = log.offset_of_next();
    const uint64_t read_bytes = 2ull << 20;  // the pass's reads start on its multiples
    std::vector<uint64_t> fronts{1000, 200000, 400000};
    const auto batch = [&](size_t f, uint64_t count) {
      for (uint64_t k = 0; k < count; ++k) log.add(node(fronts[f]++, 1, rng()));
    };
    batch(0, 16384);
    batch(1, 5000);
    // A run that crosses the first read's border, then one broken by a gap
    // a few containers past the next.
    while (log.offset_of_next() + 64 * 40 < read_bytes) batch(2, 1);
    batch(0, 80);
    log.add(value_stub_kind(600000, 1));
    log.add(tombstone(600001, 1));
    log.add(edge(600002, 7));
    log.add(vec(600003, 1));
    log.add(cs_kind44(600004));
    while (log.offset_of_next() + 64 * 3 < 2 * read_bytes) batch(1, 1);
    batch(1, 6);
    fronts[1] += 2;
    batch(1, 500);
    log.close_page();
    batch(2, 30000);
    // The newest version of the tail's first id, in its last read.
    log.add(node(1000, 2, 99));
    batch(0, 100);
    log.close_page();
    ASSERT_GT(log.offset_of_next() - tail_start, 2 * read_bytes);
    log.write(log_path, 1);
    FakePlane plane;
    auto r = image::extend_arith_node_store(log_path + ".arith", log_path, c.n, c.shard, false, false, &plane);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_FALSE(r.value().rebuilt);
    EXPECT_EQ(r.value().watermark, log.slots.size() * 64);
    const bool vec_image = c.n > 1;
    EXPECT_EQ(image_answers(log, log_path + ".arith", log_path + ".varith", c.n, c.shard, vec_image),
              model_answers(log, c.n, c.shard, vec_image));
    log.write(fresh.file("log"), 1);
    full_build(fresh, c.n, c.shard);
    EXPECT_EQ(image_answers(log, fresh.file("log.arith"), fresh.file("log.varith"), c.n, c.shard, vec_image),
              image_answers(log, log_path + ".arith", log_path + ".varith", c.n, c.shard, vec_image));
    auto committed = image::arith_commit_read(log_path + ".arith", r.value().slot_count, r.value().watermark);
    auto facts = image::arith_header_check(fresh.file("log.arith"));
    ASSERT_TRUE(facts);
    auto fresh_commit = image::arith_commit_read(fresh.file("log.arith"), facts->slot_count, facts->watermark);
    ASSERT_TRUE(committed.ok() && fresh_commit.ok());
    EXPECT_EQ(committed.value().versioned, fresh_commit.value().versioned);
    EXPECT_EQ(committed.value().stub_kind, fresh_commit.value().stub_kind);
    EXPECT_EQ(r.value().slot_count, facts->slot_count);
    // The kind-0x44 mark and the highest id are the full build's.
    EXPECT_EQ(ImageView(log_path + ".arith").u8(1) & 0x01, ImageView(fresh.file("log.arith")).u8(1) & 0x01);
    EXPECT_EQ(ImageView(log_path + ".arith").u64(48), ImageView(fresh.file("log.arith")).u64(48));
  }
}

TEST(ArithExtend, IdsPastTheDenseLimitGoToThePlane) {
  ContextScope ctx;
  TempDir dir;
  std::string log_path = dir.file("log");
  LogBuilder log;
  log.add(node(1, 1));
  log.close_page();
  log.write(log_path);
  full_build(dir, 1, 0);
  const uint64_t past = image::kDenseSlotLimit;  // slot 4294967295: no slot holds it
  log.add(node(past, 2));
  log.add(node(image::kDenseSlotLimit - 1, 1));  // the last slot that exists
  log.add(edge(900, 1));
  log.close_page();
  log.write(log_path);

  // Without a plane the fold is refused rather than losing the id.
  auto refused = image::extend_arith_node_store(log_path + ".arith", log_path, 1, 0, false, false, nullptr);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, image::IoError::Kind::kUnsupported);

  FakePlane plane;
  plane.v2 = true;  // edges and tombstones go to the plane too
  auto r = image::extend_arith_node_store(log_path + ".arith", log_path, 1, 0, false, false, &plane);
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(plane.got.size(), 2u);
  std::map<uint64_t, image::PlaneBoundRecord> by_id;
  for (auto& rec : plane.got) by_id[rec.id] = rec;
  EXPECT_EQ(by_id.at(past).offset, 4096u);
  EXPECT_EQ(by_id.at(past).route, 0);
  EXPECT_EQ(by_id.at(900).route, 1);
  EXPECT_EQ(plane.watermark, 8192u);
  EXPECT_EQ(r.value().slot_count, image::kDenseSlotLimit);
}

// A .varith cut short of one page (a kill between its create and its
// header) is rebuilt, not a reason to fail every later extension.
TEST(ArithExtend, ShortVarithIsRebuiltWhole) {
  ContextScope ctx;
  TempDir dir;
  std::string log_path = dir.file("log");
  LogBuilder log;
  for (uint64_t id = 0; id < 200; ++id) log.add(node(id, 1));
  log.close_page();
  log.write(log_path);
  full_build(dir, 2, 0);
  ASSERT_EQ(::truncate((log_path + ".varith").c_str(), 100), 0);
  for (uint64_t id = 200; id < 300; ++id) log.add(node(id, 1));
  log.close_page();
  log.write(log_path);
  for (int round = 0; round < 2; ++round) {
    auto r = image::extend_arith_node_store(log_path + ".arith", log_path, 2, 0, false, false, nullptr);
    ASSERT_TRUE(r.ok()) << r.error().text();
    auto v = image::varith_header_check(log_path, 2, 0, r.value().watermark);
    ASSERT_TRUE(v) << "round " << round;
  }
  EXPECT_EQ(image_answers(log, log_path + ".arith", log_path + ".varith", 2, 0, true), model_answers(log, 2, 0, true));
}

TEST(ArithExtend, PartitionOfANonEmptyImageIsNeverChanged) {
  ContextScope ctx;
  TempDir dir;
  std::string log_path = dir.file("log");
  LogBuilder log;
  for (uint64_t id = 2; id < 60; id += 4) log.add(node(id, 1));  // residue 2 of 4
  log.close_page();
  log.write(log_path);
  full_build(dir, 4, 2);
  auto r = image::extend_arith_node_store(log_path + ".arith", log_path, 4, 1, false, false, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "extend_arith_node_store: " + log_path + ".arith is shard 2 of 4 by its header (its own "
                              "slots say shard 2), the engine folding it is shard 1 of 4: REFUSED, a fold never "
                              "re-partitions a non-empty image");

  // The checkpoint's step reports the refusal and builds in full.
  testing::internal::CaptureStderr();
  auto verdict = image::arith_extend_or_build(log_path, 4, 1, 0);
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(verdict.ok()) << verdict.error().text();
  EXPECT_EQ(verdict.value(), 2);
  EXPECT_EQ(err, "[arith] " + log_path + ": " + r.error().text() + "; falling back to a FULL rebuild of the image "
                 "from the log\n");
  auto facts = image::arith_header_check(log_path + ".arith");
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->shard_index, 1u);
  EXPECT_EQ(facts->watermark, 4096u);
  // Nothing new: the step now answers 0 without a build.
  auto again = image::arith_extend_or_build(log_path, 4, 1, 0);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), 0);
}

TEST(ArithExtend, StopRequestLeavesTheImageUnchanged) {
  ContextScope ctx;
  TempDir dir;
  std::string log_path = dir.file("log");
  LogBuilder log;
  log.add(node(1, 1));
  log.close_page();
  log.write(log_path);
  full_build(dir, 1, 0);
  auto before = read_file(log_path + ".arith");
  log.add(node(2, 1));
  log.close_page();
  log.write(log_path);
  std::atomic<uint8_t> stop{1};
  image::arith_build_context().stop = &stop;
  auto r = image::extend_arith_node_store(log_path + ".arith", log_path, 1, 0, false, false, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, image::IoError::Kind::kInterrupted);
  EXPECT_EQ(read_file(log_path + ".arith"), before);
}

// A kill at every publish step of an in-place extension: the image on disk
// is either the old one, whose commit record no longer matches (the store
// recounts or rebuilds), or a valid one that, with the log replayed past its
// watermark, answers every id as the model. Never a wrong answer.
TEST(ArithExtend, KillAtEachStepNeverGivesAWrongAnswer) {
  const image::ExtendStep steps[] = {image::ExtendStep::kVectorWritten, image::ExtendStep::kSlotsWritten,
                                  image::ExtendStep::kOldCommitZeroed, image::ExtendStep::kCommitWritten,
                                  image::ExtendStep::kHeaderWritten};
  // A tail that grows the image, and one that only fills empty slots of the
  // base region (its old commit record stays in place and valid).
  for (uint64_t tail_end : {600u, 399u}) {
  for (uint64_t n : {1u, 2u}) {
    for (image::ExtendStep step : steps) {
      SCOPED_TRACE("tail " + std::to_string(tail_end) + " n " + std::to_string(n) + " step " +
                   std::to_string(static_cast<int>(step)));
      ContextScope ctx;
      TempDir dir;
      std::string log_path = dir.file("log");
      LogBuilder log;
      std::mt19937_64 rng(static_cast<uint64_t>(step) + 10 * n);
      // Sparse ids leave empty slots in the base region for the tail to fill.
      for (uint64_t id = 0; id < 400; id += 3) log.add(node(id, 1));
      log.close_page();
      log.write(log_path);
      full_build(dir, n, 0);
      for (uint64_t id = 1; id < tail_end; id += 3) log.add(node(id, 1));
      log.close_page();
      log.write(log_path);

      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        static image::ExtendStep kill_at;
        kill_at = step;
        image::extend_step_hook = [](image::ExtendStep s) {
          if (s == kill_at) raise(SIGKILL);
        };
        auto r = image::extend_arith_node_store(log_path + ".arith", log_path, n, 0, false, false, nullptr);
        _exit(r.ok() ? 0 : 3);
      }
      int status = 0;
      waitpid(pid, &status, 0);
      // Killed at the step, or (a step this tail does not take) run through.
      bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
      EXPECT_TRUE(killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0));
      if (step == image::ExtendStep::kSlotsWritten) {
        EXPECT_TRUE(killed);
      }

      auto facts = image::arith_header_check(log_path + ".arith");
      ASSERT_TRUE(facts);
      auto commit = image::arith_commit_read(log_path + ".arith", facts->slot_count, facts->watermark);
      ASSERT_TRUE(commit.ok());
      bool vector_ok = n > 1 && image::varith_header_check(log_path, n, 0, facts->watermark).has_value();
      if (tail_end < 400 && n == 1 && step < image::ExtendStep::kCommitWritten) {
        // The old header's commit record is untouched until the new one is
        // written over it.
        EXPECT_TRUE(commit.value().committed);
      }
      if (commit.value().committed) {
        EXPECT_EQ(resolve_all(log, log_path + ".arith", log_path + ".varith", n, 0, vector_ok),
                  model_answers(log, n, 0, vector_ok));
      }
      // Whatever the kill left, the next extension (or the checkpoint's
      // step) brings the images to the model.
      auto verdict = image::arith_extend_or_build(log_path, n, 0, 0);
      ASSERT_TRUE(verdict.ok()) << verdict.error().text();
      EXPECT_EQ(image_answers(log, log_path + ".arith", log_path + ".varith", n, 0, n > 1),
                model_answers(log, n, 0, n > 1));
      image::extend_step_hook = nullptr;
    }
  }
  }
}

// A tail that ends inside a page while the vector image is rebuilt whole:
// both headers name the same watermark, the start of that page, so the
// vector image stays installable.
TEST(ArithExtend, PartialLastPageKeepsBothWatermarksEqual) {
  ContextScope ctx;
  TempDir dir;
  std::string log_path = dir.file("log");
  LogBuilder log;
  for (uint64_t id = 0; id < 100; ++id) log.add(node(id, 1));
  log.close_page();
  log.write(log_path);
  full_build(dir, 2, 0);
  ASSERT_EQ(::unlink((log_path + ".varith").c_str()), 0);  // header bit 3 set: rebuilt whole
  for (uint64_t id = 100; id < 110; ++id) log.add(node(id, 1));
  log.write(log_path);  // the last page is partly written
  auto r = image::extend_arith_node_store(log_path + ".arith", log_path, 2, 0, false, false, nullptr);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r.value().watermark, 8192u);
  EXPECT_TRUE(image::varith_header_check(log_path, 2, 0, r.value().watermark));
  // Without a rebuild the scan's own end stands.
  for (uint64_t id = 110; id < 112; ++id) log.add(node(id, 1));
  log.write(log_path);
  auto again = image::extend_arith_node_store(log_path + ".arith", log_path, 2, 0, false, false, nullptr);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(again.value().watermark, (128u + 12u) * 64);
  EXPECT_TRUE(image::varith_header_check(log_path, 2, 0, again.value().watermark));
  EXPECT_EQ(image_answers(log, log_path + ".arith", log_path + ".varith", 2, 0, true), model_answers(log, 2, 0, true));
}

// A grid run: its header's next page lists RUN headers, grid-cell ones among
// them. A full build cannot place them; the extension hands them to the
// plane; both skip the run's body.
TEST(ArithExtend, GridRunHeadersGoToThePlaneAndRefuseAFullBuild) {
  ContextScope ctx;
  TempDir dir;
  std::string log_path = dir.file("log");
  LogBuilder log;
  log.add(node(1, 1));
  log.close_page();
  log.write(log_path);
  full_build(dir, 1, 0);
  // Page 1: a grid run header whose run spans pages 1 and 2.
  log.add(make(0xE0, 13, 0, 0));
  while (log.slots.size() < 64 * 3) log.add(node(5, 9));  // the body: never placed
  log.add(node(2, 1));
  log.close_page();
  log.write(log_path);
  image::RunClassifier runs;
  runs.classify = [](const uint8_t* c, uint64_t, uint64_t) {
    image::RunVerdict v;
    if (c[1] == 13) {
      v.kind = image::RunVerdict::Kind::kGridRun;
      v.length = 2 * 4096;
      v.count = 1;
    }
    return v;
  };
  runs.page_headers = [](const uint8_t*, uint64_t header_offset, uint32_t, uint64_t) {
    image::ListedRunHeaders listed;
    image::ListedRunHeader h;
    h.offset = header_offset + 64;
    h.container = make(0xE0, 0x88, 3, 777);
    listed.headers.push_back(h);
    return listed;
  };
  FakePlane plane;
  auto r = image::extend_arith_node_store(log_path + ".arith", log_path, 1, 0, false, false, &plane, runs);
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(plane.got.size(), 1u);
  EXPECT_EQ(plane.got[0].id, 777u);
  EXPECT_EQ(plane.got[0].offset, 4096u + 64);
  EXPECT_EQ(ImageView(log_path + ".arith").slot(5), Bytes64{});
  EXPECT_EQ(ImageView(log_path + ".arith").slot(2), node(2, 1));
  // Versioned: node 1, the listed header and node 2 (the grid header has
  // generation 0; the body is not read).
  EXPECT_EQ(r.value().versioned, 3u);

  image::ArithOutput out{dir.file("a.tmp"), dir.file("other.arith"), image::ImageKind::kArith};
  auto refused = image::build_arith_node_store(log_path, {&out, 1}, 1, 0, 0, false, nullptr, runs);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, image::IoError::Kind::kUnsupported);
  EXPECT_EQ(refused.error().text(), "grid_run_needs_the_plane: " + log_path + ": grid run id 777 at offset 4160 cannot "
                                    "be placed by a full image build; only the live fold routes it into the id-run "
                                    "plane");
}

// The settled pending store keeps, of each slot, the version a keyed map
// replacing by the newest-wins rule keeps, in slot order, whatever order the
// versions came in.
TEST(ArithExtend, PendingSlotsSettleAsTheNewestWinsMap) {
  struct Put {
    uint64_t slot, offset;
    uint32_t gen;
  };
  struct SettleCase {
    const char* name;
    std::vector<Put> puts;
  };
  std::vector<Put> shuffled;
  std::mt19937_64 rng(11);
  for (uint64_t k = 0; k < 5000; ++k) shuffled.push_back({rng() % 700, 64 * k, static_cast<uint32_t>(rng() % 4)});
  // Four appenders' batches: each ascends, their slots interleave and repeat.
  std::vector<Put> runs;
  for (uint64_t r = 0; r < 4; ++r) {
    for (uint64_t k = 0; k < 400; ++k) {
      runs.push_back({r * 100 + 2 * k + (rng() % 2), 64 * runs.size(), static_cast<uint32_t>(rng() % 3)});
    }
  }
  // Four appenders writing their own ranges: batches of consecutive slots,
  // interleaved in the log (the store's tail of several id fronts).
  std::vector<Put> fronts, meeting, overlapping;
  for (uint64_t b = 0; b < 40; ++b) {
    for (uint64_t f = 0; f < 4; ++f) {
      for (uint64_t k = 0; k < 100; ++k) fronts.push_back({f * 10000 + b * 100 + k, 64 * fronts.size(), 1});
    }
  }
  for (const uint64_t start : {300, 200, 0, 100}) {
    for (uint64_t k = 0; k < 100; ++k) meeting.push_back({start + k, 64 * meeting.size(), 1});
  }
  for (const uint64_t start : {0, 5000, 2500}) {
    for (uint64_t k = 0; k < 5000; ++k) {
      overlapping.push_back({start + k, 64 * overlapping.size(), static_cast<uint32_t>(1 + rng() % 3)});
    }
  }
  const std::vector<SettleCase> cases = {
      {"ascending, no repeats", {{3, 0, 1}, {4, 64, 1}, {9, 128, 1}}},
      {"a lower generation later loses", {{5, 0, 2}, {5, 64, 1}}},
      {"an equal generation later wins", {{5, 0, 2}, {5, 64, 2}, {2, 128, 1}}},
      {"a higher generation later wins", {{7, 0, 1}, {1, 64, 1}, {7, 128, 3}, {7, 192, 2}}},
      {"random order and repeats", shuffled},
      {"ascending runs that overlap", runs},
      {"appenders' batches over their own id ranges", fronts},
      {"batches that meet end to start, put out of order", meeting},
      {"batches of consecutive slots that overlap", overlapping},
  };
  // Each case settles, then takes a few more versions (a put after a
  // settle) and settles again: the store must still be the model's.
  const std::vector<Put> later = {{650, 1 << 20, 3}, {3, (1 << 20) + 64, 5}, {1, (1 << 20) + 128, 1}};
  for (const SettleCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<uint64_t, Put> model;
    image::PendingSlots pending;
    const auto put = [&](const Put& p) {
      Bytes64 image = node(p.slot, p.gen, p.offset);
      pending.put(p.slot, p.offset, p.gen, image);
      auto [it, fresh] = model.try_emplace(p.slot, p);
      if (!fresh && (it->second.gen < p.gen || (it->second.gen == p.gen && it->second.offset < p.offset))) {
        it->second = p;
      }
    };
    const auto check = [&] {
      pending.settle();
      ASSERT_EQ(pending.count(), model.size());
      size_t i = 0;
      for (const auto& [slot, p] : model) {
        EXPECT_EQ(pending.slot(i), slot);
        EXPECT_EQ(get64(pending.image(i) + 16), p.offset) << "slot " << slot;
        EXPECT_EQ(get32(pending.image(i) + 2), p.gen) << "slot " << slot;
        EXPECT_TRUE(pending.contains(slot));
        ++i;
      }
      EXPECT_FALSE(pending.contains(100000));
      // Searches for slots held and not held, from the start and from a
      // later index, and entries asked out of order, answer as the model.
      std::vector<uint64_t> held;
      for (const auto& [slot, p] : model) held.push_back(slot);
      for (uint64_t v = 0; v <= held.back() + 2; v += 1 + v / 64) {
        const auto want = static_cast<size_t>(std::lower_bound(held.begin(), held.end(), v) - held.begin());
        EXPECT_EQ(pending.lower_bound(v), want) << "slot " << v;
        EXPECT_EQ(pending.lower_bound(v, held.size() / 2), std::max(want, held.size() / 2)) << "slot " << v;
      }
      for (size_t k = held.size(); k-- > 0;) {
        EXPECT_EQ(pending.slot(k), held[k]);
        EXPECT_EQ(get64(pending.image(k) + 16), model.at(held[k]).offset) << "slot " << held[k];
      }
    };
    for (const Put& p : c.puts) put(p);
    check();
    for (const Put& p : later) put(p);
    check();
  }
  // The same versions put as runs (consecutive slots at consecutive
  // offsets), their images side by side, alternately copied and kept where
  // they lie, settle as the versions put one by one.
  for (const SettleCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", put as runs");
    std::vector<Bytes64> laid;
    for (const Put& p : c.puts) laid.push_back(node(p.slot, p.gen, p.offset));
    image::PendingSlots one, runs;
    for (size_t k = 0; k < c.puts.size(); ++k) one.put(c.puts[k].slot, c.puts[k].offset, c.puts[k].gen, laid[k]);
    size_t made = 0;
    for (size_t k = 0; k < c.puts.size();) {
      size_t j = k + 1;
      while (j < c.puts.size() && c.puts[j].slot == c.puts[j - 1].slot + 1 &&
             c.puts[j].offset == c.puts[j - 1].offset + 64) {
        ++j;
      }
      const uint8_t* at = laid[k].data();
      if (made++ % 2 == 0) {
        runs.put_kept_run(c.puts[k].slot, c.puts[k].offset, at, j - k);
      } else {
        runs.put_run(c.puts[k].slot, c.puts[k].offset, at, j - k);
      }
      k = j;
    }
    const auto same = [&] {
      one.settle();
      runs.settle();
      ASSERT_EQ(runs.count(), one.count());
      for (size_t i = 0; i < one.count(); ++i) {
        ASSERT_EQ(runs.slot(i), one.slot(i)) << "entry " << i;
        ASSERT_EQ(std::memcmp(runs.image(i), one.image(i), 64), 0) << "slot " << one.slot(i);
      }
    };
    same();
    // A put after the settle lays the kept images out with the rest.
    for (const Put& p : later) {
      const Bytes64 image = node(p.slot, p.gen, p.offset);
      one.put(p.slot, p.offset, p.gen, image);
      runs.put(p.slot, p.offset, p.gen, image);
    }
    same();
  }
}

// Runs of slot bytes land in the file as plain positioned writes put them,
// whether their whole pages go with O_DIRECT or not.
TEST(ArithExtend, SlotRunsLandAsPlainWritesPutThem) {
  struct RunCase {
    const char* name;
    uint64_t offset, length;
  };
  constexpr uint64_t kFile = 300 * 4096;
  const std::vector<RunCase> cases = {
      {"a short run", 64 + 64 * 7, 64 * 10},
      {"a long run from inside page 0", 64, 64 * 5000},
      {"exactly the direct minimum of whole pages", 4096, 16 * 4096},
      {"one page short of it", 4096 + 64, 16 * 4096},
      {"unaligned at both ends", 3 * 4096 + 128, 40 * 4096 + 192},
      {"longer than the staging buffer", 64 * 9, (5ull << 20) + 64 * 3},
      {"past the end of the file", kFile - 64, 64 * 3000},
  };
  for (const bool direct : {true, false}) {
    for (const RunCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (direct ? ", direct" : ", buffered"));
      TempDir dir;
      const std::string path = dir.file("image");
      std::vector<uint8_t> want(kFile, 0xEE);
      {
        std::ofstream f(path, std::ios::binary);
        f.write(reinterpret_cast<const char*>(want.data()), static_cast<std::streamsize>(want.size()));
      }
      std::vector<uint8_t> run(c.length);
      for (uint64_t k = 0; k < run.size(); ++k) run[k] = static_cast<uint8_t>(k * 29 + (k >> 12));
      if (want.size() < c.offset + c.length) want.resize(c.offset + c.length, 0);
      std::copy(run.begin(), run.end(), want.begin() + static_cast<std::ptrdiff_t>(c.offset));

      const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      const uint64_t opens = runtime::snapshot.load(runtime::Snapshot::kDirectOpens);
      image::SlotRunWriter writer(fd, direct ? path : std::string());
      auto st = writer.write(run.data(), run.size(), c.offset);
      ::close(fd);
      ASSERT_TRUE(st.ok()) << st.error().text();
      EXPECT_EQ(read_file(path), want);
      // The whole pages of a long run went with O_DIRECT (this file system
      // takes it), those of a short one did not.
      const uint64_t first_page = (c.offset + 4095) / 4096, end_page = (c.offset + c.length) / 4096;
      const bool went_direct = direct && end_page >= first_page + 16;
      EXPECT_EQ(runtime::snapshot.load(runtime::Snapshot::kDirectOpens) - opens, went_direct ? 1u : 0u);
    }
  }
}

// A tail that fills a long stretch of fresh slots is written in place, its
// slot bytes exactly those of a full build of the same log.
TEST(ArithExtend, LongFreshTailIsWrittenAsAFullBuildWritesIt) {
  ContextScope ctx;
  TempDir dir, fresh;
  const std::string log_path = dir.file("log");
  LogBuilder log;
  for (uint64_t id = 1; id <= 3000; ++id) log.add(node(id, 1, id * 3));
  log.close_page();
  log.write(log_path, 1);
  full_build(dir, 1, 0);
  // 40,000 new ids in one stretch, a few scattered ones, and one rewrite of
  // a fresh id within the tail.
  for (uint64_t id = 3001; id <= 43000; ++id) log.add(node(id, 1, id * 5));
  for (uint64_t id = 60000; id < 61000; id += 97) log.add(node(id, 1, id));
  log.add(node(43000, 2, 7));
  log.close_page();
  log.write(log_path, 1);
  FakePlane plane;
  auto r = image::extend_arith_node_store(log_path + ".arith", log_path, 1, 0, false, false, &plane);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_FALSE(r.value().rebuilt);
  log.write(fresh.file("log"), 1);
  full_build(fresh, 1, 0);
  const std::vector<uint8_t> got = read_file(log_path + ".arith");
  const std::vector<uint8_t> built = read_file(fresh.file("log.arith"));
  const uint64_t slots_end = 64 + 64 * r.value().slot_count;
  ASSERT_GE(got.size(), slots_end);
  ASSERT_GE(built.size(), slots_end);
  EXPECT_TRUE(std::equal(got.begin() + 64, got.begin() + static_cast<std::ptrdiff_t>(slots_end), built.begin() + 64));
  EXPECT_EQ(image_answers(log, log_path + ".arith", "", 1, 0, false), model_answers(log, 1, 0, false));
}

// Re-appending imaged ids with the bytes they hold rewrites nothing, over
// touched slots near each other and far apart; one changed byte among them
// rewrites that slot, and the image is rebuilt whole.
TEST(ArithExtend, TouchedSlotsAreComparedWithWhatTheImageHolds) {
  for (const bool change_one : {false, true}) {
    SCOPED_TRACE(change_one ? "one slot changed" : "all slots the same");
    ContextScope ctx;
    TempDir dir;
    const std::string log_path = dir.file("log");
    LogBuilder log;
    for (uint64_t id = 1; id <= 20000; ++id) log.add(node(id, 1, id * 3));
    log.close_page();
    log.write(log_path, 1);
    full_build(dir, 1, 0);
    std::vector<uint64_t> again;
    for (uint64_t id = 1; id <= 2000; id += 3) again.push_back(id);
    for (uint64_t id = 10000; id <= 10100; ++id) again.push_back(id);
    again.push_back(19990);
    for (uint64_t id : again) log.add(node(id, 1, change_one && id == 10050 ? 7 : id * 3));
    log.close_page();
    log.write(log_path, 1);
    FakePlane plane;
    image::arith_rewritten_slots() = 0;
    auto r = image::extend_arith_node_store(log_path + ".arith", log_path, 1, 0, false, false, &plane);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r.value().rebuilt, change_one);
    EXPECT_EQ(image::arith_rewritten_slots(), change_one ? 1u : 0u);
    EXPECT_EQ(image_answers(log, log_path + ".arith", "", 1, 0, false), model_answers(log, 1, 0, false));
  }
}

// Slots between id ranges that an extension passed over are never written
// (the file has a hole there): a later tail into them finds them empty
// without reading them, while the written slots around them are still
// compared.
TEST(ArithExtend, SlotsNeverWrittenAreFreshAndWrittenOnesStillCompared) {
  struct Case {
    const char* name;
    uint64_t changed;  // an id that comes back changed (0: none)
  };
  for (const Case& c : {Case{"ids into the unwritten gap", 0}, Case{"and a changed written id", 1500},
                        Case{"and a changed id past the gap", 400050}}) {
    SCOPED_TRACE(c.name);
    ContextScope ctx;
    TempDir dir;
    const std::string log_path = dir.file("log");
    LogBuilder log;
    for (uint64_t id = 1; id <= 3000; ++id) log.add(node(id, 1, id * 3));
    log.close_page();
    log.write(log_path, 1);
    full_build(dir, 1, 0);
    FakePlane plane;
    // A second front far above: the extension writes its slots only.
    for (uint64_t id = 400001; id <= 403000; ++id) log.add(node(id, 1, id * 3));
    log.close_page();
    log.write(log_path, 1);
    auto first = image::extend_arith_node_store(log_path + ".arith", log_path, 1, 0, false, false, &plane);
    ASSERT_TRUE(first.ok()) << first.error().text();
    ASSERT_FALSE(first.value().rebuilt);
    {
      const int fd = ::open((log_path + ".arith").c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      const off_t hole = ::lseek(fd, 64 * 3002 + 64, SEEK_HOLE);
      ::close(fd);
      ASSERT_LT(hole, 64 * 200000) << "the slots between the two ranges are a hole in the image";
    }
    // The first front goes on into the gap; the second rewrites a few of
    // its own slots unchanged.
    for (uint64_t id = 3001; id <= 9000; ++id) log.add(node(id, 1, id * 3));
    for (uint64_t id = 400001; id <= 400100; ++id) log.add(node(id, 1, id == c.changed ? 11 : id * 3));
    log.add(node(1500, 1, c.changed == 1500 ? 11 : 1500 * 3));
    log.close_page();
    log.write(log_path, 1);
    image::arith_rewritten_slots() = 0;
    auto r = image::extend_arith_node_store(log_path + ".arith", log_path, 1, 0, false, false, &plane);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r.value().rebuilt, c.changed != 0);
    EXPECT_EQ(image::arith_rewritten_slots(), c.changed != 0 ? 1u : 0u);
    if (c.changed == 0) {
      // The pages the adoption drops from the belt: those of the new slots
      // below the old count, once each, and none of the slots rewritten
      // with the bytes they held.
      std::vector<uint64_t> pages;
      for (uint64_t id = 3001; id <= 9000; ++id) {
        const uint64_t page = (64 * id + 64) / 4096 * 4096;
        if (pages.empty() || pages.back() != page) pages.push_back(page);
      }
      EXPECT_EQ(image::arith_changed_pages(), pages);
    }
    EXPECT_EQ(image_answers(log, log_path + ".arith", "", 1, 0, false), model_answers(log, 1, 0, false));
  }
}

// A front that goes on into the hole left below a range written above it
// is taken fresh up to where that range's data begins, and compared from
// there: what it rewrites unchanged is dropped, a change is found, and the
// changed pages are those of the new slots.
TEST(ArithExtend, AFrontRunningFromAHoleIntoWrittenSlotsIsComparedWhereTheyBegin) {
  struct Case {
    const char* name;
    uint64_t last;     // the front goes on from id 3001 to here
    uint64_t changed;  // an id of the upper range that comes back changed (0: none)
  };
  const Case cases[] = {
      {"ends inside the hole", 9000, 0},
      {"runs on into the written range", 40050, 0},
      {"and changes an id there", 40050, 40030},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ContextScope ctx;
    TempDir dir;
    const std::string log_path = dir.file("log");
    LogBuilder log;
    for (uint64_t id = 1; id <= 3000; ++id) log.add(node(id, 1, id * 3));
    log.close_page();
    log.write(log_path, 1);
    full_build(dir, 1, 0);
    FakePlane plane;
    for (uint64_t id = 40001; id <= 43000; ++id) log.add(node(id, 1, id * 3));
    log.close_page();
    log.write(log_path, 1);
    ASSERT_TRUE(image::extend_arith_node_store(log_path + ".arith", log_path, 1, 0, false, false, &plane).ok());
    for (uint64_t id = 3001; id <= c.last; ++id) log.add(node(id, 1, id == c.changed ? 11 : id * 3));
    log.close_page();
    log.write(log_path, 1);
    image::arith_rewritten_slots() = 0;
    auto r = image::extend_arith_node_store(log_path + ".arith", log_path, 1, 0, false, false, &plane);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r.value().rebuilt, c.changed != 0);
    EXPECT_EQ(image::arith_rewritten_slots(), c.changed != 0 ? 1u : 0u);
    if (c.changed == 0) {
      std::vector<uint64_t> pages;
      for (uint64_t id = 3001; id <= std::min<uint64_t>(c.last, 40000); ++id) {
        const uint64_t page = (64 * id + 64) / 4096 * 4096;
        if (pages.empty() || pages.back() != page) pages.push_back(page);
      }
      EXPECT_EQ(image::arith_changed_pages(), pages);
    }
    EXPECT_EQ(image_answers(log, log_path + ".arith", "", 1, 0, false), model_answers(log, 1, 0, false));
  }
}

namespace {

// Hands the extension ahead every whole page of the log file from the page
// of the image's watermark, leaving out the page at `skip` (none when ~0).
void feed_pages(image::TailPrefold& ahead, const std::string& log_path, uint64_t skip = ~0ull) {
  auto facts = image::arith_header_check(log_path + ".arith");
  ASSERT_TRUE(facts);
  const std::vector<uint8_t> bytes = read_file(log_path);
  for (uint64_t at = facts->watermark / 4096 * 4096; at + 4096 <= bytes.size(); at += 4096) {
    if (at != skip) ahead.page(at, bytes.data() + at);
  }
}

struct FoldedExtension {
  std::vector<uint8_t> image;
  image::ExtendResult result;
  std::vector<uint64_t> plane_ids;
};

FoldedExtension extend_with(const std::string& log_path, uint64_t log_end, FakePlane& plane,
                            image::TailPrefold* ahead) {
  auto r = image::extend_arith_node_store(log_path + ".arith", log_path, 1, 0, false, false, &plane, {}, log_end, ahead);
  EXPECT_TRUE(r.ok()) << r.error().text();
  FoldedExtension out;
  out.image = read_file(log_path + ".arith");
  if (r.ok()) out.result = r.value();
  for (const auto& p : plane.got) out.plane_ids.push_back(p.id);
  std::sort(out.plane_ids.begin(), out.plane_ids.end());
  return out;
}

}  // namespace

// A tail folded ahead from the pages a caller read gives the extension the
// very image, counts and plane records its own scan gives; pages that do not
// make the scan's whole stretch leave the extension to read the tail itself.
TEST(ArithExtend, TailFoldedAheadServesAsTheExtensionsOwnScan) {
  struct Case {
    const char* name;
    bool plane_v2;
    bool rewrite_imaged;  // a rewrite of an imaged id: the image is rebuilt whole
    bool gap;             // one page is not handed over
  };
  for (const Case& c : {Case{"new ids, plane v1", false, false, false}, Case{"new ids, plane v2", true, false, false},
                        Case{"a rewrite of an imaged id", false, true, false},
                        Case{"a page left out", false, false, true}}) {
    SCOPED_TRACE(c.name);
    ContextScope ctx;
    TempDir ahead_dir, own_dir;
    std::mt19937_64 rng(41);
    std::map<uint64_t, uint32_t> gens;
    LogBuilder log;
    add_random(log, rng, 3000, 0, 2000, gens);
    log.write(ahead_dir.file("log"), 1);
    log.write(own_dir.file("log"), 1);
    full_build(ahead_dir, 1, 0);
    full_build(own_dir, 1, 0);
    add_random(log, rng, 5000, 2000, 6000, gens);
    // An append's run of new ids over several pages: folded ahead, its
    // images are copied out of the walk's pages; the extension's own scan
    // keeps them where it read them.
    for (uint64_t id = 7000; id < 7300; ++id) log.add(node(id, 1, id));
    log.add(node(image::kDenseSlotLimit + 5, 1));  // past the dense limit: the plane's
    if (c.rewrite_imaged) log.add(node(7, ++gens[7], 99));
    log.close_page();
    log.write(ahead_dir.file("log"), 1);
    log.write(own_dir.file("log"), 1);
    const uint64_t log_end = log.offset_of_next();

    FakePlane ahead_plane, own_plane;
    ahead_plane.v2 = own_plane.v2 = c.plane_v2;
    image::TailPrefold ahead(ahead_dir.file("log.arith"), ahead_dir.file("log"), 1, &ahead_plane);
    feed_pages(ahead, ahead_dir.file("log"), c.gap ? log_end - 8 * 4096 : ~0ull);
    EXPECT_FALSE(ahead.taking());  // the zero page past the log end ends it, as a gap does
    const FoldedExtension a = extend_with(ahead_dir.file("log"), log_end, ahead_plane, &ahead);
    const FoldedExtension b = extend_with(own_dir.file("log"), log_end, own_plane, nullptr);
    EXPECT_EQ(a.image, b.image);
    EXPECT_EQ(a.result.slot_count, b.result.slot_count);
    EXPECT_EQ(a.result.watermark, b.result.watermark);
    EXPECT_EQ(a.result.rebuilt, b.result.rebuilt);
    EXPECT_EQ(a.result.rebuilt, c.rewrite_imaged);
    EXPECT_EQ(a.result.versioned, b.result.versioned);
    EXPECT_EQ(a.result.stub_kind, b.result.stub_kind);
    EXPECT_EQ(a.plane_ids, b.plane_ids);  // in id order: the plane's records come in no set order
    EXPECT_FALSE(a.plane_ids.empty());
  }
}

// The folded pages are what the extension uses: a tail changed on disk after
// it was handed over does not reach the image, while pages with a gap leave
// the extension to read what the disk holds.
TEST(ArithExtend, TailFoldedAheadIsUsedOnlyWhenWhole) {
  for (const bool gap : {false, true}) {
    SCOPED_TRACE(gap ? "a page left out" : "every page");
    ContextScope ctx;
    TempDir dir, handed, on_disk;
    LogBuilder log;
    for (uint64_t id = 1; id <= 3000; ++id) log.add(node(id, 1, id));
    log.close_page();
    for (const TempDir* d : {&dir, &handed, &on_disk}) {
      log.write(d->file("log"), 1);
      full_build(*d, 1, 0);
    }
    LogBuilder first = log, second = log;
    for (uint64_t id = 3001; id <= 6000; ++id) {
      first.add(node(id, 1, id * 3));
      second.add(node(id, 1, id * 5));
    }
    first.close_page();
    second.close_page();
    const uint64_t log_end = first.offset_of_next();
    first.write(dir.file("log"), 1);
    first.write(handed.file("log"), 1);
    second.write(on_disk.file("log"), 1);
    FakePlane plane;
    image::TailPrefold ahead(dir.file("log.arith"), dir.file("log"), 1, &plane);
    feed_pages(ahead, dir.file("log"), gap ? 3000 * 64 / 4096 * 4096 + 4096 : ~0ull);
    second.write(dir.file("log"), 1);  // the tail changes after it was handed over
    FakePlane p1, p2;
    const FoldedExtension got = extend_with(dir.file("log"), log_end, plane, &ahead);
    const FoldedExtension want = extend_with((gap ? on_disk : handed).file("log"), log_end, gap ? p2 : p1, nullptr);
    EXPECT_EQ(got.image, want.image);
  }
}
