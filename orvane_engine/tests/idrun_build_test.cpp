/*
 * Checks how id runs are written into a log's plane file and how that plane is then used: batch
 * commits, the sink that turns log containers into runs, the merges a flush starts, the lost-plane
 * check and the dense gate. The sink keeps the newest entry per id and writes a run when its
 * threshold is reached; finish writes the rest and commits the final watermark. Results are mostly
 * read back from disk, and golden helpers write reference files and ready-made planes. Fakes for
 * page reads, merging and installing count calls, inject a read error or record what they were
 * given.
 */
#include "orvane_engine/src/plane/idrun_build.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "orvane_engine/tests/idrun_golden.hpp"

namespace {

namespace plane = orvane_engine::plane;
namespace golden = idrun_golden;
namespace io = orvane_engine::io;
namespace runtime = orvane_engine::runtime;
using Kind = plane::PlaneError::Kind;

// Forwards reads to the real file source, counts them, and can fail one chosen page. A single bad
// key fails the whole request before the file is read.
class CountingPages final : public plane::PlanePageSource {
 public:
  io_conveyor::IoResult<io::PageMap> read_plane_pages(int fd, std::span<const uint64_t> keys) override {
    calls += 1;
    for (uint64_t k : keys) {
      // A key is a byte offset that may have kPlaneKeyBit set. Clearing the bit and dividing by
      // 4096 gives the page number, so offset 8192 is page 2.
      if ((k & ~plane::kPlaneKeyBit) / 4096 == fail_page) return io_conveyor::IoError::os(EIO);
    }
    return file_.read_plane_pages(fd, keys);
  }
  void forget_pages(uint64_t first, uint64_t count) override { forgotten.push_back({first, count}); }
  int calls = 0;
  // No offset divided by 4096 can reach this value, so no read fails until a test picks a page.
  uint64_t fail_page = UINT64_MAX;
  std::vector<std::pair<uint64_t, uint64_t>> forgotten;

 private:
  plane::FilePlanePages file_;
};

class IdrunBuild : public ::testing::Test {
 protected:
  // Members are built in the order written and lean on earlier ones: log_ on dir_, runs_ on log_,
  // and shard_ on log_ and the address of pages_. Reordering them would use members before they
  // are built.
  golden::TempDir dir_{"idrun_build_test"};
  std::string log_ = dir_.file("shard.log");
  std::string runs_ = log_ + ".runs";
  CountingPages pages_;
  plane::PlaneShard shard_{log_, 1, true, &pages_};

  // Loads from disk at each call, so it shows what was really committed. ASSERT macros need a void
  // function, so a failure is noted with EXPECT and a default manifest is returned.
  plane::PlaneManifest committed() {
    auto s = plane::plane_manifest_load(log_);
    EXPECT_TRUE(s.ok() && s.value()) << (s.ok() ? "no plane" : s.error().text());
    return s.ok() && s.value() ? s.value()->manifest : plane::PlaneManifest{};
  }
  std::optional<plane::PlaneEntry> lookup(uint64_t id) {
    auto s = plane::plane_manifest_load(log_);
    auto e = plane::plane_lookup_ids(shard_, s.value().get(), id);
    EXPECT_TRUE(e.ok());
    return e.ok() ? e.value() : std::nullopt;
  }
};

// A 64-byte container: kind, generation and id where the log puts them.
std::array<uint8_t, 64> container(uint8_t kind, uint32_t gen, uint64_t id) {
  // The generation fills bytes 2 to 5 and the id bytes 8 to 15, both little-endian. The log offset
  // is not part of the container, which is why visit takes it as a separate argument.
  std::array<uint8_t, 64> c{};
  c[0] = kind;
  golden::put_le(&c[2], gen, 4);
  golden::put_le(&c[8], id, 8);
  return c;
}

TEST_F(IdrunBuild, FirstBatchCreatesAVersionTwoPlaneWithItsRunAtPageOne) {
  // The ids come as 30, 10, 20 and must land in the file as 10, 20, 30, so the call has to sort
  // them.
  const std::vector<plane::PlaneEntry> batch{{30, 640, 2, 0, 0}, {10, 64, 1, 1, 0}, {20, 128, 3, 0, 1}};
  auto wrote = plane::plane_runs_from_store(log_, batch, 4096, 30, true, 8192);
  ASSERT_TRUE(wrote.ok()) << wrote.error().text();
  // Three entries need a header page and one data page. The manifest on page 0 is not counted; the
  // run fills pages 1 and 2, which makes 3 the next free page.
  EXPECT_EQ(wrote.value(), 2u * 4096);
  // The file holds exactly what the independent writer lays out.
  golden::Manifest g;
  g.gen = 1;
  g.watermark = 4096;
  g.max_id = 30;
  g.edge_wm = 8192;
  g.dense_ids = true;
  const auto want =
      golden::write_runs(dir_.file("want.runs"),
                         {{{10, 64, 1, true, 0}, {20, 128, 3, false, 1}, {30, 640, 2, false, 0}}}, g);
  EXPECT_EQ(golden::file_bytes(runs_), golden::file_bytes(dir_.file("want.runs")));
  EXPECT_EQ(want.next_page, 3u);
}

TEST_F(IdrunBuild, NewRunGoesFirstAndFieldsOnlyGrow) {
  ASSERT_TRUE(plane::plane_runs_from_store(log_, std::vector<plane::PlaneEntry>{{5, 0, 1, 0, 0}}, 8192, 900, true, 0).ok());
  // The watermark, largest id and dense flag are all lower than in the first call: 4096 after
  // 8192, 100 after 900, false after true. The commit must keep the higher ones, because the first
  // run is still in the plane and they describe it too.
  ASSERT_TRUE(plane::plane_runs_from_store(log_, std::vector<plane::PlaneEntry>{{7, 64, 1, 0, 0}}, 4096, 100, false, 0).ok());
  const plane::PlaneManifest m = committed();
  ASSERT_EQ(m.runs.size(), 2u);
  EXPECT_EQ(m.runs[0], (plane::RunDescriptor{3, 1, 0, 7, 7}));
  EXPECT_EQ(m.runs[1], (plane::RunDescriptor{1, 1, 0, 5, 5}));
  EXPECT_EQ(m.next_page, 5u);
  EXPECT_EQ(m.watermark, 8192u);
  EXPECT_EQ(m.max_id, 900u);
  EXPECT_TRUE(m.dense_ids);
  EXPECT_EQ(m.gen, 2u);
  EXPECT_TRUE(m.edges_done);
}

TEST_F(IdrunBuild, DuplicateIdsAreRefusedAndNothingIsCommitted) {
  ASSERT_TRUE(plane::plane_runs_from_store(log_, std::vector<plane::PlaneEntry>{{5, 0, 1, 0, 0}}, 64, 0, false, 0).ok());
  const plane::PlaneManifest before = committed();
  // Sorted, the ids are 8, 9, 9, and the error names the equal pair. Checked in the order given,
  // the first complaint would have been 8 after 9.
  auto refused = plane::plane_runs_from_store(
      log_, std::vector<plane::PlaneEntry>{{9, 0, 1, 0, 0}, {8, 0, 1, 0, 0}, {9, 64, 2, 0, 0}}, 128, 0, false, 0);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, Kind::kInvalidInput);
  EXPECT_EQ(refused.error().text(), "ID-RUN: entries must be strictly increasing by id (9 after 9)");
  EXPECT_EQ(committed(), before);
}

TEST_F(IdrunBuild, VersionOnePlanesStayVersionOne) {
  golden::Manifest g;
  g.version = 1;
  g.edges_done = true;
  golden::write_plane(runs_, golden::manifest_page(g), {});
  // The call asks for dense ids, yet the flag must read back as false while the plane is version
  // 1, and adding a run must not raise the version.
  ASSERT_TRUE(plane::plane_runs_from_store(log_, std::vector<plane::PlaneEntry>{{5, 0, 1, 0, 0}}, 64, 77, true, 0).ok());
  const auto bytes = golden::file_bytes(runs_);
  // The magic is a little-endian word at byte 8 of page 0, so its letters stand backwards in the
  // file.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data() + 8), 8), "2PLEVROK");
  const plane::PlaneManifest m = committed();
  EXPECT_FALSE(m.version2);
  EXPECT_FALSE(m.dense_ids);
  EXPECT_EQ(m.runs.size(), 1u);
}

// ---- The full-build sink -------------------------------------------------------------

TEST_F(IdrunBuild, SinkKeepsEachIdsNewestContainer) {
  plane::PlaneBuildSink sink(shard_, 1000);
  // gen 3 then gen 2: the gen-3 entry stays.
  ASSERT_TRUE(sink.visit(container(0x10, 3, 1), 0).ok());
  ASSERT_TRUE(sink.visit(container(0x10, 2, 1), 64).ok());
  // Equal gens: the higher offset stays, whatever the order.
  ASSERT_TRUE(sink.visit(container(0x10, 4, 2), 512).ok());
  ASSERT_TRUE(sink.visit(container(0x10, 4, 2), 128).ok());
  // A kind below 0x10 deletes.
  ASSERT_TRUE(sink.visit(container(0x10, 1, 3), 192).ok());
  ASSERT_TRUE(sink.visit(container(0x01, 2, 3), 256).ok());
  // The watermark is the end of the container visited last, 256 + 64 = 320. It is not the highest
  // end seen, since the earlier visit at offset 512 would give 576.
  EXPECT_EQ(sink.watermark(), 320u);
  EXPECT_EQ(sink.held_entries(), 3u);
  EXPECT_TRUE(sink.dense_seen());
  ASSERT_TRUE(sink.finish(0).ok());
  EXPECT_EQ(*lookup(1), (plane::PlaneEntry{1, 0, 3, 0, 1}));
  EXPECT_EQ(*lookup(2), (plane::PlaneEntry{2, 512, 4, 0, 1}));
  // A deletion is kept as an entry with its mark set to 1. If it were dropped, an older entry for
  // the same id in another run could show through.
  EXPECT_EQ(*lookup(3), (plane::PlaneEntry{3, 256, 2, 1, 1}));
  const plane::PlaneManifest m = committed();
  EXPECT_EQ(m.watermark, 320u);
  EXPECT_TRUE(m.dense_ids);
  EXPECT_EQ(m.max_id, 3u);
}

TEST_F(IdrunBuild, SinkFlushesAtItsThresholdAndForgetsNewRunPages) {
  const uint64_t flushes = runtime::edge_index_extra.load(runtime::EdgeIndexExtra::kPlaneFlushes);
  const uint64_t flushed = runtime::edge_index_extra.load(runtime::EdgeIndexExtra::kPlaneEntriesFlushed);
  plane::PlaneBuildSink sink(shard_, 100);
  const uint64_t far = plane::dense_limit(1) + 5;
  // With a threshold of 100, the 100th and 200th visits each write a run and 50 entries stay for
  // finish to write. The ids start past the dense limit, so dense_seen has to remain false.
  for (uint64_t i = 0; i < 250; ++i) ASSERT_TRUE(sink.visit(container(0x10, 1, far + i), 64 * i).ok());
  EXPECT_EQ(sink.held_entries(), 50u);
  EXPECT_FALSE(sink.dense_seen());
  ASSERT_TRUE(sink.finish(1 << 20).ok());
  const plane::PlaneManifest m = committed();
  ASSERT_EQ(m.runs.size(), 3u);
  EXPECT_EQ(m.runs[0].entries, 50u);
  EXPECT_EQ(m.watermark, 1u << 20);
  EXPECT_FALSE(m.dense_ids);
  EXPECT_EQ(runtime::edge_index_extra.load(runtime::EdgeIndexExtra::kPlaneFlushes) - flushes, 3u);
  EXPECT_EQ(runtime::edge_index_extra.load(runtime::EdgeIndexExtra::kPlaneEntriesFlushed) - flushed, 250u);
  // This counter keeps a maximum that another test in the process may have raised already, so it
  // gets a lower bound and not a difference.
  EXPECT_GE(runtime::edge_index_extra.load(runtime::EdgeIndexExtra::kPlaneLargestMap), 100u);
  // Each flush forgot exactly the pages of its own new run.
  ASSERT_EQ(pages_.forgotten.size(), 3u);
  // A run of up to 100 entries fits a header and one data page, so the three runs start at pages
  // 1, 3 and 5.
  EXPECT_EQ(pages_.forgotten[0], std::make_pair(uint64_t{1}, uint64_t{2}));
  EXPECT_EQ(pages_.forgotten[1], std::make_pair(uint64_t{3}, uint64_t{2}));
  EXPECT_EQ(pages_.forgotten[2], std::make_pair(uint64_t{5}, uint64_t{2}));
}

TEST_F(IdrunBuild, EmptyFinishStillAdvancesTheWatermark) {
  // An empty sink has no run to write, so finish can only update a manifest that already exists.
  // Here 4096 is the edge watermark, not the watermark that finish moves.
  ASSERT_TRUE(plane::plane_create(log_, 4096).ok());
  plane::PlaneBuildSink sink(shard_, 10);
  ASSERT_TRUE(sink.finish(8192).ok());
  EXPECT_EQ(committed().watermark, 8192u);
  EXPECT_EQ(committed().gen, 1u);
  ASSERT_TRUE(sink.finish(4096).ok());
  EXPECT_EQ(committed().gen, 1u) << "a lower watermark commits nothing";
  EXPECT_EQ(committed().edge_wm, 4096u);
}

TEST_F(IdrunBuild, CompleteBuildCommitsEdgesDone) {
  ASSERT_TRUE(plane::plane_create(log_, 4096).ok());
  plane::PlaneBuildSink sink(shard_, 10);
  // Has to be set before finish, whose commit records it: the edge watermark falls from 4096 to 0
  // and edges_done becomes true. Without it, as in the test above, the edge watermark stays.
  sink.set_edges_complete(true);
  ASSERT_TRUE(sink.visit(container(0x20, 1, 5), 0).ok());
  ASSERT_TRUE(sink.finish(64).ok());
  EXPECT_EQ(committed().edge_wm, 0u);
  EXPECT_TRUE(committed().edges_done);
}

TEST_F(IdrunBuild, PlaneGoneUnderABuildIsNamed) {
  ASSERT_TRUE(plane::plane_create(log_, 0).ok());
  ASSERT_EQ(::unlink(runs_.c_str()), 0);
  // With no entries held, finish has just the manifest to update and must report that it is gone.
  // A sink that holds entries differs: the earlier tests flush beside a log without a plane, and
  // that creates one.
  plane::PlaneBuildSink sink(shard_, 10);
  auto st = sink.finish(64);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, Kind::kNotFound);
  EXPECT_EQ(st.error().text(), "ID-RUN: " + log_ + ": the plane vanished under a full build");
}

// A merge service that records its calls and merges `merges_left` times.
class FakeMerges final : public plane::PlaneMergeService {
 public:
  bool merge_due(const plane::PlaneSnapshot& snap) override {
    calls.push_back("due:" + std::to_string(snap.runs().size()));
    return due;
  }
  plane::PlaneStatus orphan_punch() override {
    calls.push_back("orphans");
    return {};
  }
  plane::PlaneStatus retired_release() override {
    calls.push_back("release");
    return {};
  }
  // Records whether the sink passed the planned snapshot as its own hold or an older one it was
  // given. The empty reference means that nothing was merged, which ends the sink's loop.
  plane::PlaneResult<plane::PlaneSnapshotRef> merge(const plane::PlaneSnapshotRef& planned,
                                              const plane::PlaneSnapshotRef& hold) override {
    calls.push_back(std::string("merge:") + (hold == planned ? "self" : "held"));
    if (merges_left == 0) return plane::PlaneSnapshotRef{};
    --merges_left;
    return planned;
  }
  bool due = true;
  int merges_left = 1;
  std::vector<std::string> calls;
};

TEST_F(IdrunBuild, FlushRunsTheMergesThatAreDue) {
  FakeMerges merges;
  {
    // The second visit reaches the threshold and flushes. The first round merges, the second gets
    // an empty reference and stops. merge_due is asked once, after the new run is committed, while
    // both cleanup calls run again ahead of each merge.
    plane::PlaneBuildSink sink(shard_, 2, &merges);
    ASSERT_TRUE(sink.visit(container(0x10, 1, 1), 0).ok());
    ASSERT_TRUE(sink.visit(container(0x10, 1, 2), 64).ok());
  }
  EXPECT_EQ(merges.calls, (std::vector<std::string>{"due:1", "orphans", "release", "merge:self", "orphans",
                                                    "release", "merge:self"}));
  merges.calls.clear();
  merges.due = false;
  auto held = plane::plane_manifest_load(log_);
  // The held snapshot was loaded before this flush added a run, so it differs from the planned one
  // and the merge is recorded as held. A threshold of 1 flushes at each visit.
  plane::PlaneBuildSink sink(shard_, 1, &merges, held.value());
  ASSERT_TRUE(sink.visit(container(0x10, 1, 3), 128).ok());
  EXPECT_EQ(merges.calls, (std::vector<std::string>{"due:2"}));
  merges.due = true;
  merges.calls.clear();
  ASSERT_TRUE(sink.visit(container(0x10, 1, 4), 192).ok());
  EXPECT_EQ(merges.calls, (std::vector<std::string>{"due:3", "orphans", "release", "merge:held"}));
}

// ---- Plane-lost check ----------------------------------------------------------------

std::string write_image(const std::string& path, uint8_t byte1, uint64_t tail, size_t size) {
  std::vector<uint8_t> bytes(size, 0);
  bytes[0] = 0x90;
  bytes[1] = byte1;
  golden::put_magic(&bytes[8], "KORVELA1");
  // The refusal message has to repeat this watermark, which shows that it is read from byte 24 of
  // the image.
  golden::put_le(&bytes[24], 123456, 8);
  golden::put_le(&bytes[56], tail, 8);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  return path;
}

TEST_F(IdrunBuild, PlaneLostRefusesOnlyImagesCommittedBesideAPlane) {
  struct Case {
    const char* what;
    uint8_t byte1;
    uint64_t tail;
    size_t size;
    bool refused;
  };
  // The refusal hangs on bit 0x04 of byte 1, which is set in 0x04 and 0x06 but clear in 0x02. The
  // 128-byte image is much shorter than a page, so the check must cope with a short file. With a
  // tail word of 32 the bytes are not taken for a header, and the flag in them does not count.
  const Case cases[] = {
      {"beside a plane", 0x04, 0, 8192, true},
      {"beside a plane, a small image", 0x06, 64, 128, true},
      {"no plane flag", 0x02, 0, 8192, false},
      {"not a header (tail word)", 0x04, 32, 8192, false},
  };
  for (const Case& c : cases) {
    const std::string image = write_image(log_ + ".arith", c.byte1, c.tail, c.size);
    const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    auto got = plane::plane_lost_check(log_, fd);
    ::close(fd);
    if (c.refused) {
      ASSERT_FALSE(got.ok()) << c.what;
      EXPECT_EQ(got.error().kind, Kind::kInvalidData);
      EXPECT_EQ(got.error().text(),
                "ID-RUN PLANE-LOST: " + log_ + ": its image (watermark 123456) was committed beside an id-run plane "
                "and " + runs_ + " is missing: REFUSED (the plane's ids would read absent). Restore the plane beside "
                "the log (it is derived from the log, but no rebuild of a lost plane is built yet: lever "
                "PLANE-REBUILD-FROM-LOG)");
    } else {
      ASSERT_TRUE(got.ok()) << c.what;
      // An accepted image without a plane gives ok with a null snapshot, so a caller must test the
      // pointer as well as the status.
      EXPECT_EQ(got.value(), nullptr) << c.what;
    }
  }
  // With the plane there, its snapshot is the answer.
  ASSERT_TRUE(plane::plane_create(log_, 0).ok());
  const int fd = ::open((log_ + ".arith").c_str(), O_RDONLY | O_CLOEXEC);
  auto got = plane::plane_lost_check(log_, fd);
  ::close(fd);
  ASSERT_TRUE(got.ok());
  ASSERT_NE(got.value(), nullptr);
}

// ---- Dense gate -------------------------------------------------------------------------

class CapturingInstaller final : public plane::PlaneFilesInstaller {
 public:
  void install(plane::PlaneFiles f, plane::PlaneInstallFlags fl) override {
    files = std::move(f);
    flags = fl;
    ++installs;
  }
  plane::PlaneFiles files;
  plane::PlaneInstallFlags flags;
  int installs = 0;
};

std::vector<golden::Entry> ids_entries(std::vector<uint64_t> ids) {
  std::vector<golden::Entry> out;
  for (uint64_t id : ids) out.push_back({id, id * 64, 1, false, 0});
  return out;
}

std::vector<uint64_t> iota_ids(uint64_t from, uint64_t n) {
  std::vector<uint64_t> out;
  for (uint64_t i = 0; i < n; ++i) out.push_back(from + i);
  return out;
}

TEST_F(IdrunBuild, DenseGateListsUpTo64DenseIds) {
  const uint64_t limit = plane::dense_limit(1);
  struct Case {
    const char* what;
    std::vector<std::vector<uint64_t>> runs;
    plane::DenseGate::Mode mode;
    size_t listed;
  };
  std::vector<uint64_t> sixty_four_and_far = iota_ids(0, 64);
  sixty_four_and_far.push_back(limit);
  sixty_four_and_far.push_back(limit + 9);
  std::vector<uint64_t> fortyish = iota_ids(0, 40);
  std::vector<uint64_t> overlap = iota_ids(15, 25);  // 15..39, also in the other run: 65 counted
  // Entries are counted, not distinct ids. 40 + 25 = 65 is over 64, so the gate stops listing
  // although just 40 ids differ; 40 + 24 = 64 is still listed, and dropping repeats leaves 40. In
  // the first row the id equal to the dense limit is already a far one and does not count.
  const Case cases[] = {
      {"64 in one run, far ids ignored", {sixty_four_and_far}, plane::DenseGate::Mode::kList, 64},
      {"65 over two runs", {fortyish, overlap}, plane::DenseGate::Mode::kAll, 0},
      {"64 over two runs with repeats", {iota_ids(0, 40), iota_ids(16, 24)}, plane::DenseGate::Mode::kList, 40},
      {"only far ids", {iota_ids(limit, 300)}, plane::DenseGate::Mode::kNone, 0},
  };
  for (const Case& c : cases) {
    std::vector<std::vector<golden::Entry>> runs;
    for (const auto& r : c.runs) runs.push_back(ids_entries(r));
    golden::Manifest m;
    m.dense_ids = true;
    golden::write_runs(runs_, runs, m);
    auto snap = plane::plane_manifest_load(log_);
    CapturingInstaller installer;
    pages_.calls = 0;
    plane::plane_dense_gate(shard_, plane::PlaneFiles{snap.value(), {}}, installer);
    ASSERT_EQ(installer.installs, 1);
    EXPECT_EQ(installer.files.gate.mode(), c.mode) << c.what;
    if (c.mode == plane::DenseGate::Mode::kList) {
      ASSERT_NE(installer.files.gate.ids(), nullptr);
      EXPECT_EQ(installer.files.gate.ids()->size(), c.listed) << c.what;
      EXPECT_TRUE(std::is_sorted(installer.files.gate.ids()->begin(), installer.files.gate.ids()->end()));
    }
    EXPECT_TRUE(installer.flags.plane_v2);
    EXPECT_EQ(installer.flags.gate_present, c.mode != plane::DenseGate::Mode::kNone) << c.what;
    if (std::string(c.what) == "only far ids") {
      EXPECT_EQ(pages_.calls, 0) << "a far run is skipped unread";
    }
  }
}

TEST_F(IdrunBuild, DenseGateWithoutDenseIdsReadsNothing) {
  golden::Manifest m;
  // Ids 1, 2 and 3 are dense, but the gate goes by the manifest's flag and does not look into the
  // run. A flag wrongly left false would hide them from the gate.
  m.dense_ids = false;
  golden::write_runs(runs_, {ids_entries({1, 2, 3})}, m);
  auto snap = plane::plane_manifest_load(log_);
  pages_.calls = 0;
  EXPECT_EQ(plane::plane_dense_gate_compute(shard_, snap.value().get()).mode(), plane::DenseGate::Mode::kNone);
  EXPECT_EQ(pages_.calls, 0);
  EXPECT_EQ(plane::plane_dense_gate_compute(shard_, nullptr).mode(), plane::DenseGate::Mode::kNone);
  // With the third field false the answer is kAll even without a snapshot, so this setting is
  // judged before the missing plane is.
  plane::PlaneShard sparse{log_, 1, false, &pages_};
  EXPECT_EQ(plane::plane_dense_gate_compute(sparse, nullptr).mode(), plane::DenseGate::Mode::kAll);
}

TEST_F(IdrunBuild, DenseGateFallsBackToAllOnAnUnreadablePage) {
  golden::Manifest m;
  m.dense_ids = true;
  golden::write_runs(runs_, {ids_entries({1, 2, 3})}, m);
  auto snap = plane::plane_manifest_load(log_);
  // Page 1 is the run's header and page 2 its one data page, so the failure strikes while the ids
  // are being collected.
  pages_.fail_page = 2;
  const uint64_t fallbacks = plane::plane_counts.dense_gate_fallbacks.load();
  ::testing::internal::CaptureStderr();
  const plane::DenseGate gate = plane::plane_dense_gate_compute(shard_, snap.value().get());
  const std::string err = ::testing::internal::GetCapturedStderr();
  // After a failed read the dense ids in the plane are unknown. Asking the plane for each of them
  // costs extra lookups, while a partial list or an empty gate could miss ids that it holds.
  EXPECT_EQ(gate.mode(), plane::DenseGate::Mode::kAll);
  EXPECT_EQ(err, "[idrun] " + log_ + ": the dense gate could not read plane page 2: Input/output error (os error 5); "
                 "every dense id asks the plane\n");
  EXPECT_EQ(plane::plane_counts.dense_gate_fallbacks.load() - fallbacks, 1u);
}

}  // namespace
