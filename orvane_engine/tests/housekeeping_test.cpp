/*
 * Exercises what happens when a log is opened: scratch files of dead processes are swept, a
 * waiting partitioned image is swapped in, and the plane's runs are held against its manifest. The
 * functions work on real files in a temporary tree, while image headers and the manifest come from
 * tables in FakeServices, as does process liveness except in one test. A test therefore sets up
 * both the file and its fact; an image missing from the table counts as invalid. Outcomes are
 * judged by the files that remain, the stderr text and the change in runtime counters.
 */
#include "orvane_engine/src/opening/housekeeping.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/tests/fake_tree.hpp"

namespace opening = orvane_engine::opening;
namespace oe = orvane_engine;
using orvane_engine::testing::FakeTree;

namespace {

// Processes, image headers and the plane manifest as tables.
struct FakeServices : opening::HousekeepingServices {
  uint32_t self = 1000;
  std::map<uint32_t, uint64_t> alive;  // pid -> start time
  std::map<std::string, opening::ArithHeaderFacts> images;
  opening::PlaneManifestRead manifest;

  std::optional<opening::ArithHeaderFacts> arith_header_check(const std::string& path) override {
    // The check reads the file: a header named here whose file is gone is
    // invalid.
    const auto it = images.find(path);
    if (it == images.end() || !std::filesystem::exists(path)) return std::nullopt;
    return it->second;
  }
  opening::PlaneManifestRead plane_manifest_read(std::string_view) override { return manifest; }
  // A pid missing from the table has no start time here and gives ESRCH in signal_zero, so both
  // probes agree that it is dead. Neither looks at self, so a test has to list 1000 as well.
  std::optional<uint64_t> pid_start_time(uint32_t pid) override {
    const auto it = alive.find(pid);
    if (it == alive.end()) return std::nullopt;
    return it->second;
  }
  int signal_zero(uint32_t pid) override { return alive.count(pid) != 0 ? 0 : ESRCH; }
  uint32_t self_pid() override { return self; }
};

struct Dir {
  FakeTree tree;
  std::string log() const { return tree.root() + "/shard.log"; }
  std::string at(const std::string& name) const { return tree.root() + "/" + name; }
  void touch(const std::string& name, const std::string& text = "x") const { tree.put("/" + name, text); }
  bool has(const std::string& name) const { return std::filesystem::exists(at(name)); }
  std::string read(const std::string& name) const {
    std::ifstream in(at(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

}  // namespace

TEST(ScratchName, Parses) {
  using K = opening::ScratchName::Kind;
  struct Case {
    const char* rest;
    K kind;
    uint32_t pid;
  };
  // A run name needs a pid, a start time and a sequence before "run": "12.34.run" is one number
  // short and "12..34.5.run" has an empty part. One more part may follow "run", two may not. In
  // "a.b.12.34.5.9.run" the pid is the first number, 12, and not the 34 that counting three back
  // would give. 4294967296 is 2^32, one past the range of a 32-bit pid. In fat names "tmp" must
  // end the name, while "img" may be followed by more parts.
  const std::vector<Case> cases = {
      {"np0.12.34.5.run", K::kRun, 12},
      {"arithnew.12.34.5.run.7", K::kRun, 12},
      {"arithnew.12.34.5.run.7.8", K::kNone, 0},
      {"a.b.12.34.5.9.run", K::kRun, 12},
      {"12..34.5.run", K::kNone, 0},
      {"4294967296.34.5.run", K::kNone, 0},
      {"12.34.5.running", K::kNone, 0},
      {"12.34.run", K::kNone, 0},
      {"fat.12.1.tmp", K::kFat, 12},
      {"fat.12.1.tmp.x", K::kNone, 0},
      {"fat.12.1.img", K::kFat, 12},
      {"fat.12.1.img.extra.more", K::kFat, 12},
      {"fat.x.1.img", K::kNone, 0},
      {"fat.4294967296.1.img", K::kNone, 0},
      {"arith", K::kNone, 0},
  };
  for (const Case& c : cases) {
    const opening::ScratchName n = opening::parse_scratch_name(c.rest);
    EXPECT_EQ(n.kind, c.kind) << c.rest;
    if (c.kind != K::kNone) {
      EXPECT_EQ(n.pid, c.pid) << c.rest;
    }
  }
  const opening::ScratchName r = opening::parse_scratch_name("np0.12.34.5.run");
  EXPECT_EQ(r.start_time, 34u);
  EXPECT_EQ(r.sequence, 5u);
}

TEST(StaleScratchSweep, RemovesOnlyWhatDeadWritersLeft) {
  Dir d;
  FakeServices svc;
  // A run file belongs to a live writer only if the pid runs and its start time equals the one in
  // the name. Pid 2000 started at 777, so a name with 776 goes and one with 777 stays.
  svc.alive = {{1000, 555}, {2000, 777}};
  d.touch("shard.log");
  const std::vector<std::string> removed = {
      "shard.log.np0.3000.1.1.run",       // a dead writer
      "shard.log.np0.2000.776.1.run",     // pid reused by another process
      "shard.log.np0.1000.554.1.run",     // this pid, another start: an earlier process
      "shard.log.fat.3000.1.tmp",         // a dead fat writer
      "shard.log.fat.3000.1.img.0",
  };
  // Pid 0 and 2147483648 are not in the alive table, so a plain lookup would call them dead; they
  // must stay because neither is a usable process number. Fat names carry no start time, so a
  // running pid alone keeps them.
  const std::vector<std::string> kept = {
      "shard.log.np0.1000.555.1.run",     // this process
      "shard.log.np0.2000.777.1.run",     // a live writer
      "shard.log.np0.0.1.1.run",          // pid 0
      "shard.log.np0.2147483648.1.1.run", // past 2^31
      "shard.log.fat.3000.1.tmp.x",       // no scratch name
      "shard.log.fat.2000.1.tmp",         // a live fat writer
      "shard.log.fat.1000.1.tmp",         // this process
      "other.log.np0.3000.1.1.run",       // another log's
      "shard.log.arith",
  };
  for (const auto& f : removed) d.touch(f);
  for (const auto& f : kept) d.touch(f);
  // The counter is shared by all tests in the process, so only its rise can be checked, and it has
  // to match the returned count.
  const uint64_t before = oe::runtime::scratch_extra.load(oe::runtime::ScratchExtra::kStaleRemoved);
  EXPECT_EQ(opening::stale_scratch_sweep(d.log(), svc), removed.size());
  EXPECT_EQ(oe::runtime::scratch_extra.load(oe::runtime::ScratchExtra::kStaleRemoved), before + removed.size());
  for (const auto& f : removed) EXPECT_FALSE(d.has(f)) << f;
  for (const auto& f : kept) EXPECT_TRUE(d.has(f)) << f;
}

TEST(StaleScratchSweep, AMissingDirectoryOrANameThatIsNotTextIsSkipped) {
  FakeServices svc;
  EXPECT_EQ(opening::stale_scratch_sweep("/nonexistent-dir-housekeeping/shard.log", svc), 0u);
  Dir d;
  const std::string bad = "sh\xff.log";
  // The byte 0xff cannot occur in UTF-8, so this log name is not text. The alive table is empty
  // and pid 3000 would count as dead, which leaves the name as the one thing that protects the
  // file.
  d.touch(bad + ".np0.3000.1.1.run");
  EXPECT_EQ(opening::stale_scratch_sweep(d.at(bad), svc), 0u);
  EXPECT_TRUE(d.has(bad + ".np0.3000.1.1.run"));
}

TEST(StaleScratchSweep, TheRealProcessProbes) {
  // Just the image and manifest calls are overridden, so self_pid, pid_start_time and signal_zero
  // run the base class's own code against the operating system.
  struct Real : opening::HousekeepingServices {
    std::optional<opening::ArithHeaderFacts> arith_header_check(const std::string&) override { return std::nullopt; }
    opening::PlaneManifestRead plane_manifest_read(std::string_view) override { return {}; }
  } real;
  const uint32_t me = static_cast<uint32_t>(::getpid());
  EXPECT_EQ(real.self_pid(), me);
  const std::optional<uint64_t> start = real.pid_start_time(me);
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(real.signal_zero(me), 0);
  Dir d;
  d.touch("shard.log.np0." + std::to_string(me) + "." + std::to_string(*start) + ".1.run");
  // Same pid, but a start time off by one: to the sweep this is another process that once had the
  // number, so this file is the single removal.
  d.touch("shard.log.np0." + std::to_string(me) + "." + std::to_string(*start + 1) + ".1.run");
  EXPECT_EQ(opening::stale_scratch_sweep(d.log(), real), 1u);
  EXPECT_TRUE(d.has("shard.log.np0." + std::to_string(me) + "." + std::to_string(*start) + ".1.run"));
}

TEST(ParithInstall, InstallsAFittingPartitionedImage) {
  Dir d;
  FakeServices svc;
  d.touch("shard.log", std::string(8192, 'l'));
  d.touch("shard.log.arith", "legacy");
  d.touch("shard.log.varith", "legacy-v");
  d.touch("shard.log.parith", "partitioned");
  d.touch("shard.log.parith.varith", "partitioned-v");
  // The facts are slot count, watermark, partition count and shard, in that order. The waiting
  // image's watermark of 8192 equals the log's length, and equal still fits.
  svc.images[d.at("shard.log.arith")] = {10, 4096, 1, 0};
  svc.images[d.at("shard.log.parith")] = {5, 8192, 2, 1};
  const uint64_t before = oe::runtime::legacy_image_extra.load(oe::runtime::LegacyImageExtra::kPartitionedInstalled);
  testing::internal::CaptureStderr();
  opening::parith_install(d.log(), svc);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[arith] " + d.log() +
                     ": the LEGACY 1-of-1 image is REPLACED by its janitor-built partitioned image (shard 1 of 2, "
                     "watermark 8192): installed at open by rename; the tail past it is replayed as on any open\n");
  // The image and its vector image are a pair from one build, so both names must show the
  // partitioned content; one moved without the other would be a mismatch.
  EXPECT_EQ(d.read("shard.log.arith"), "partitioned");
  EXPECT_EQ(d.read("shard.log.varith"), "partitioned-v");
  EXPECT_FALSE(d.has("shard.log.parith"));
  EXPECT_FALSE(d.has("shard.log.parith.varith"));
  EXPECT_EQ(oe::runtime::legacy_image_extra.load(oe::runtime::LegacyImageExtra::kPartitionedInstalled), before + 1);
}

TEST(ParithInstall, RefusalsRemoveTheWaitingFilesWithTheirReason) {
  struct Case {
    std::optional<opening::ArithHeaderFacts> live, parith;
    std::string reason;
  };
  const std::string incomplete = "the .parith is not a complete image (a kill mid-build or mid-extend)";
  // A missing fact makes that file's header check fail although the file exists. The first row
  // lacks both and still reports the incomplete .parith, so that test comes ahead of the one for a
  // live image. In the last two rows, 9000 lies past the 8192-byte log, while watermark 10 fits
  // and the partition count of 1 is what refuses it.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, incomplete},
      {std::nullopt, opening::ArithHeaderFacts{5, 10, 2, 0}, "there is no live image to replace"},
      {opening::ArithHeaderFacts{5, 10, 1, 0}, std::nullopt, incomplete},
      {opening::ArithHeaderFacts{5, 10, 4, 0}, opening::ArithHeaderFacts{5, 10, 2, 0},
       "the live image is already partitioned (4 shards)"},
      {opening::ArithHeaderFacts{0, 10, 1, 0}, opening::ArithHeaderFacts{5, 10, 2, 0},
       "the live image is empty (no legacy layout to replace)"},
      {opening::ArithHeaderFacts{5, 10, 1, 0}, opening::ArithHeaderFacts{5, 9000, 2, 0},
       "the .parith (partition of 2, watermark 9000) does not fit this log (8192 bytes)"},
      {opening::ArithHeaderFacts{5, 10, 1, 0}, opening::ArithHeaderFacts{5, 10, 1, 0},
       "the .parith (partition of 1, watermark 10) does not fit this log (8192 bytes)"},
  };
  for (const Case& c : cases) {
    Dir d;
    FakeServices svc;
    d.touch("shard.log", std::string(8192, 'l'));
    d.touch("shard.log.arith", "legacy");
    d.touch("shard.log.parith", "partitioned");
    d.touch("shard.log.parith.varith", "partitioned-v");
    if (c.live) svc.images[d.at("shard.log.arith")] = *c.live;
    if (c.parith) svc.images[d.at("shard.log.parith")] = *c.parith;
    testing::internal::CaptureStderr();
    opening::parith_install(d.log(), svc);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[arith] " + d.log() + ": a stale legacy-rebuild .parith was REMOVED (" + c.reason +
                  "); the live image is served as it is\n");
    EXPECT_FALSE(d.has("shard.log.parith"));
    EXPECT_FALSE(d.has("shard.log.parith.varith"));
    EXPECT_EQ(d.read("shard.log.arith"), "legacy");
  }
  // Nothing waiting: nothing happens.
  Dir d;
  FakeServices svc;
  testing::internal::CaptureStderr();
  opening::parith_install(d.log(), svc);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(PlaneRunSpan, DataIndexAndHeaderPages) {
  // A data page holds 128 entries, and a run has a header page and at least one data page. So 0
  // and 128 entries both give 2 pages, and 129 gives 2 + 1 = 3.
  EXPECT_EQ(opening::plane_run_span_pages(0), 2u);
  EXPECT_EQ(opening::plane_run_span_pages(128), 2u);
  EXPECT_EQ(opening::plane_run_span_pages(129), 3u);
  // The header can index 504 data pages by itself: 504 + 1 = 505. One data page more calls for an
  // index page, so the total jumps by two: 505 + 1 + 1 = 507.
  EXPECT_EQ(opening::plane_run_span_pages(128 * 504), 505u);
  EXPECT_EQ(opening::plane_run_span_pages(128 * 505), 507u);
  // 512 * 505 data pages: a level of 505 pages, then one of 1.
  EXPECT_EQ(opening::plane_run_span_pages(128ull * 512 * 505), 512u * 505 + 505 + 1 + 1);
}

namespace {

// A plane file of `pages` pages with a run header at page `at`, written
// here byte by byte.
void write_plane(const Dir& d, uint64_t pages, uint64_t at, uint64_t entries, uint64_t w2, uint64_t w3) {
  // Page 0 stays zero, since these tests pass the manifest through FakeServices and not through
  // the file.
  std::string file(pages * 4096, '\0');
  auto u64 = [&file](size_t pos, uint64_t v) {
    for (int i = 0; i < 8; ++i) file[pos + i] = static_cast<char>(v >> (8 * i));
  };
  const size_t h = at * 4096;
  file[h] = static_cast<char>(0xE0);
  file[h + 1] = 5;
  const char* magic = "2RLEVROK";  // KORVELR2 as the file shows it
  for (int i = 0; i < 8; ++i) file[h + 8 + i] = magic[i];
  u64(h + 16, entries);
  // The header repeats its own page number, then two words that the manifest's descriptor carries
  // too. The torn test changes one of them to get a mismatch.
  u64(h + 24, at);
  u64(h + 32, w2);
  u64(h + 40, w3);
  d.touch("shard.log.runs", file);
}

opening::PlaneManifestRead manifest_of(std::vector<opening::PlaneRunDescriptor> runs) {
  opening::PlaneManifestRead m;
  m.kind = opening::PlaneManifestRead::Kind::kManifest;
  m.generation = 7;
  m.runs = std::move(runs);
  return m;
}

}  // namespace

TEST(PlaneTornCheck, ASoundPlaneStays) {
  Dir d;
  FakeServices svc;
  write_plane(d, 4, 1, 100, 11, 12);
  // A run of 100 entries spans two pages, so it covers pages 1 and 2 of the 4-page file, and its
  // descriptor repeats the values in the header.
  svc.manifest = manifest_of({{1, 100, 11, 12}});
  testing::internal::CaptureStderr();
  EXPECT_TRUE(opening::plane_torn_check(d.log(), svc).ok());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(d.has("shard.log.runs"));
  svc.manifest = opening::PlaneManifestRead{};
  EXPECT_TRUE(opening::plane_torn_check(d.log(), svc).ok());
}

TEST(PlaneTornCheck, TornPlanes) {
  struct Case {
    std::vector<opening::PlaneRunDescriptor> runs;
    std::string reason;
  };
  // In the first row the second run has 200 entries, so it needs a header and two data pages, 3 to
  // 5, but the file ends after page 3. The second row says 13 where the header has 12. In the
  // third, pages 2 and 3 lie within the file, so the length check passes and the zeroed header on
  // page 2 is what gives it away.
  const std::vector<Case> cases = {
      {{{1, 100, 11, 12}, {3, 200, 0, 0}},
       "the manifest (gen 7) names a run of 3 pages at page 3 past the plane's end (16384 bytes)"},
      {{{1, 100, 11, 13}}, "the manifest (gen 7) names a run at page 1 whose header is not on the disk"},
      {{{2, 100, 11, 12}}, "the manifest (gen 7) names a run at page 2 whose header is not on the disk"},
  };
  for (const Case& c : cases) {
    // The image's slot count decides the outcome. With 9 slots both files stay and the torn ids
    // refuse; with 0 both are removed so that the log can rebuild them. The check returns ok
    // either way, so the open goes on.
    for (bool image_holds_slots : {true, false}) {
      Dir d;
      FakeServices svc;
      write_plane(d, 4, 1, 100, 11, 12);
      d.touch("shard.log.arith", "image");
      svc.images[d.at("shard.log.arith")] = {image_holds_slots ? 9u : 0u, 0, 1, 0};
      svc.manifest = manifest_of(c.runs);
      testing::internal::CaptureStderr();
      EXPECT_TRUE(opening::plane_torn_check(d.log(), svc).ok());
      const std::string err = testing::internal::GetCapturedStderr();
      if (image_holds_slots) {
        EXPECT_EQ(err, "[ID-RUN] PLANE-TORN " + d.log() + ": " + c.reason +
                           ". KEPT: the image holds 9 dense slots (a mixed store), so the ids of the torn runs "
                           "refuse by name; lever PLANE-REBUILD-FROM-LOG (mixed)\n");
        EXPECT_TRUE(d.has("shard.log.runs"));
        EXPECT_TRUE(d.has("shard.log.arith"));
      } else {
        EXPECT_EQ(err, "[ID-RUN] PLANE-TORN " + d.log() + ": " + c.reason +
                           ". The plane and the image are projections of the log: both removed; this open "
                           "rebuilds them from the durable log\n");
        EXPECT_FALSE(d.has("shard.log.runs"));
        EXPECT_FALSE(d.has("shard.log.arith"));
      }
    }
  }
}

TEST(PlaneTornCheck, MalformedManifestsAreTornOtherErrorsFailTheOpen) {
  Dir d;
  FakeServices svc;
  d.touch("shard.log.runs", "junk");
  // A malformed manifest is treated like a torn plane: its error text becomes the reason in the
  // message, and with no image slots known the plane file is removed.
  svc.manifest.kind = opening::PlaneManifestRead::Kind::kMalformed;
  svc.manifest.error = io_conveyor::IoError::msg("ID-RUN: x: page 0 is not a plane manifest");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(opening::plane_torn_check(d.log(), svc).ok());
  EXPECT_NE(testing::internal::GetCapturedStderr().find(": ID-RUN: x: page 0 is not a plane manifest. The plane"),
            std::string::npos);
  EXPECT_FALSE(d.has("shard.log.runs"));

  // A failed read says nothing about the plane's content, so removing files on it could destroy a
  // sound plane. The errno goes back to the caller instead.
  svc.manifest.kind = opening::PlaneManifestRead::Kind::kError;
  svc.manifest.error = io_conveyor::IoError::os(EIO);
  const auto st = opening::plane_torn_check(d.log(), svc);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().os_error, EIO);
}

TEST(ParithInstall, AFailedImageRenameLeavesNoMisfitVectorImage) {
  Dir d;
  FakeServices svc;
  d.touch("shard.log", std::string(8192, 'l'));
  // A live "image" that cannot be replaced by a rename: a non-empty directory.
  d.touch("shard.log.arith/keep", "x");
  d.touch("shard.log.varith", "legacy-v");
  d.touch("shard.log.parith", "partitioned");
  d.touch("shard.log.parith.varith", "partitioned-v");
  // These facts would allow an install, and the fake's existence test accepts a directory. The
  // refusal therefore comes from the rename itself, after the header checks have passed.
  svc.images[d.at("shard.log.arith")] = {10, 4096, 1, 0};
  svc.images[d.at("shard.log.parith")] = {5, 8192, 2, 1};
  testing::internal::CaptureStderr();
  opening::parith_install(d.log(), svc);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("REMOVED (the rename failed: "), std::string::npos) << err;
  EXPECT_FALSE(d.has("shard.log.parith"));
  EXPECT_FALSE(d.has("shard.log.parith.varith"));
  // The partitioned vector image moved before the failure; it does not stay
  // beside the legacy image.
  EXPECT_FALSE(d.has("shard.log.varith"));
}
