// The weight-graph store below the VM: the buffered fallback and its notice
// when O_DIRECT is refused, failed and zero-length writes, the panics of a
// caller's faults, the manifest's recorded dimensions, the rebuild's stops on
// sizes read from the file, node gids used up by a failed write, and the
// table of store devices.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/src/panic.hpp"
#include "orvane_engine/src/ingest/wgraph/store_devices.hpp"
#include "orvane_engine/src/ingest/wgraph/wgraph_format.hpp"
#include "orvane_engine/src/ingest/wgraph/wgraph_store.hpp"
#include "orvane_engine/tests/fake_tree.hpp"

namespace orvane_engine::ingest {
namespace {

using testing::FakeTree;

std::unique_ptr<WeightGraphStore> open_ok(const std::string& dir, const WgraphSys& sys = {}) {
  auto s = WeightGraphStore::open(dir, sys);
  if (!s.ok()) ADD_FAILURE() << s.error();
  return s.ok() ? std::move(s).value() : nullptr;
}

std::vector<uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int refuse_direct(const char* path, int flags, mode_t mode) {
  if (flags & O_DIRECT) {
    errno = EINVAL;
    return -1;
  }
  return ::open(path, flags, mode);
}

TEST(WgraphStore, ARefusedDirectOpenFallsBackWithOneNoticePerFile) {
  FakeTree t;
  ::testing::internal::CaptureStderr();
  auto s = open_ok(t.root() + "/s", WgraphSys{refuse_direct, ::pwrite});
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->run_direct());
  for (const char* f : {"/s/wgraph.run", "/s/wgraph.graph"}) {
    const std::string line = "[korvel][wgraph] O_DIRECT unavailable on " + t.root() + f + "; buffered fallback (direct=false)\n";
    EXPECT_NE(err.find(line), std::string::npos) << err;
  }
  // The buffered store writes the same pages.
  std::vector<uint8_t> a(10, 7);
  const TensorPart p{{10}, 12, a};
  ASSERT_TRUE(s->object_write(3, {&p, 1}).ok());
  EXPECT_EQ(file_bytes(t.root() + "/s/wgraph.run").size(), 3 * kWgPage);
  EXPECT_TRUE(open_ok(t.root() + "/d")->run_direct());
}

ssize_t write_zero(int, const void*, size_t, off_t) { return 0; }
ssize_t write_enospc(int, const void*, size_t, off_t) {
  errno = ENOSPC;
  return -1;
}

TEST(WgraphStore, AFailedWriteLeavesEndAndStateAsTheyWere) {
  FakeTree t;
  for (auto [fn, want] : {std::pair{&write_zero, std::string("pwrite 0")},
                          std::pair{&write_enospc, std::string("No space left on device (os error 28)")}}) {
    const std::string dir = t.root() + "/s" + std::to_string(want.size());
    auto s = open_ok(dir, WgraphSys{io::kernel_open, fn});
    ASSERT_TRUE(s);
    std::vector<uint8_t> a(100, 1);
    const TensorPart p{{100}, 12, a};
    auto w = s->object_write(5, {&p, 1});
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error(), want);
    EXPECT_EQ(s->end(), 0u);
    EXPECT_TRUE(s->snapshot()->objects.empty());
    // A node's gid is used up by a failed append.
    const uint64_t before = s->next_gid();
    auto n = s->add_node(2);
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error(), want);
    EXPECT_EQ(s->next_gid(), before + 1);
    EXPECT_TRUE(s->snapshot()->gids.empty());
  }
}

TEST(WgraphStore, CallerFaultsPanicAndSixtyPartsFit) {
  FakeTree t;
  auto s = open_ok(t.root() + "/s");
  std::vector<uint8_t> a(3, 1);
  std::vector<TensorPart> parts(61, TensorPart{{3}, 1, a});
  EXPECT_THROW((void)s->object_write(0, {parts.data(), 1}), base::Panic);
  EXPECT_THROW((void)s->object_write(1, {parts.data(), 0}), base::Panic);
  EXPECT_THROW((void)s->object_write(1, {parts.data(), 61}), base::Panic);
  auto w = s->object_write(1, {parts.data(), 60});
  ASSERT_TRUE(w.ok());
  // 60 bodies of 3 bytes, each on its own page.
  EXPECT_EQ(s->snapshot()->objects[0].bodies_bytes, 60 * kWgPage);
  EXPECT_EQ(s->snapshot()->objects[0].entries[59].offset, 59 * kWgPage);
}

TEST(WgraphStore, EmptyPartsTakeOnePageOfZeros) {
  FakeTree t;
  auto s = open_ok(t.root() + "/s");
  const TensorPart parts[2] = {{{0}, 1, {}}, {{}, 2, {}}};
  ASSERT_TRUE(s->object_write(9, parts).ok());
  const std::vector<uint8_t> run = file_bytes(t.root() + "/s/wgraph.run");
  ASSERT_EQ(run.size(), 3 * kWgPage);
  EXPECT_TRUE(std::all_of(run.begin() + 2 * kWgPage, run.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(wg_le64(run.data() + 32), kWgPage);
}

TEST(WgraphStore, RebuildSkipsAnObjectWhoseSizesTheFileCannotHold) {
  FakeTree t;
  const std::string dir = t.root() + "/s";
  {
    auto s = open_ok(dir);
    std::vector<uint8_t> a(5000, 3), b(5000, 4);
    const TensorPart pa{{5000}, 1, a}, pb{{5000}, 1, b};
    ASSERT_TRUE(s->object_write(1, {&pa, 1}).ok());
    ASSERT_TRUE(s->object_write(2, {&pb, 1}).ok());
    ASSERT_TRUE(s->add_node(7).ok());
    ASSERT_EQ(s->scan_rebuild().value(), 2u);
    EXPECT_EQ(s->next_gid(), 4u);
  }
  const uint64_t second = 4 * kWgPage;  // the second object's header page
  auto patch = [&](uint64_t at, uint64_t value) {
    const int fd = ::open((dir + "/wgraph.run").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, &value, 8, static_cast<off_t>(at)), 8);
    ::close(fd);
  };
  // A manifest size other than one page, a part count past the manifest's
  // slots, bodies past the end of the file, bodies that wrap u64: each
  // leaves the second object out, and new objects go past the file's end,
  // never over it.
  const uint64_t good_bodies = 8192;
  for (auto [field, value, restore] :
       {std::tuple{uint64_t{40}, uint64_t{8192}, uint64_t{4096}}, std::tuple{uint64_t{24}, uint64_t{64}, uint64_t{1}},
        std::tuple{uint64_t{32}, uint64_t{3} * 4096, good_bodies}, std::tuple{uint64_t{32}, ~uint64_t{0}, good_bodies}}) {
    patch(second + field, value);
    auto s = open_ok(dir);
    EXPECT_EQ(s->snapshot()->objects.size(), 1u) << field;
    EXPECT_EQ(s->end(), second + 4 * kWgPage);
    // The node of the graph file is still known.
    EXPECT_EQ(s->snapshot()->gids.at(3).kind, GidTarget::Kind::kNode);
    patch(second + field, restore);
  }
  EXPECT_EQ(open_ok(dir)->snapshot()->objects.size(), 2u);
}

TEST(WgraphStore, RebuildKeepsAnObjectOverANodeOfTheSameGidAndReadsEdges) {
  FakeTree t;
  auto s = open_ok(t.root() + "/s");
  std::vector<uint8_t> a(10, 1);
  const TensorPart p{{10}, 1, a};
  ASSERT_TRUE(s->object_write(4, {&p, 1}).ok());
  ASSERT_TRUE(s->append_record(node_record(4, 2)).ok());
  ASSERT_TRUE(s->add_edge(4, 90, 3).ok());
  ASSERT_EQ(s->scan_rebuild().value(), 1u);
  auto snap = s->snapshot();
  EXPECT_EQ(snap->gids.at(4), (GidTarget{GidTarget::Kind::kObject, 0}));
  EXPECT_EQ(snap->adjacency.at(4), (std::vector<std::pair<uint64_t, uint64_t>>{{90, 3}}));
  EXPECT_EQ(s->next_gid(), 91u);
}

TEST(WgraphStore, ASnapshotNeverChangesUnderItsHolder) {
  FakeTree t;
  auto s = open_ok(t.root() + "/s");
  auto before = s->snapshot();
  ASSERT_TRUE(s->add_node(2).ok());
  EXPECT_TRUE(before->gids.empty());
  EXPECT_EQ(s->snapshot()->gids.size(), 1u);
}

TEST(StoreDevices, TheFirstStoreOfASlotKeepsIt) {
  FakeTree t;
  auto disk = open_ok(t.root() + "/disk");
  auto shm = open_ok("/dev/shm/ingest_wgraph_test_" + std::to_string(::getpid()));
  struct stat a {}, b {};
  ASSERT_EQ(::fstat(disk->run_fd(), &a), 0);
  ASSERT_EQ(::fstat(shm->run_fd(), &b), 0);
  ASSERT_NE(a.st_dev, b.st_dev);
  const uint64_t slot = 5;  // ids 5 and 21 share it; no other test registers there
  disk->set_store_id(slot);
  shm->set_store_id(slot + 16);
  EXPECT_EQ(shm->store_id(), slot + 16);
  EXPECT_EQ(store_devices_snapshot()[slot], static_cast<uint64_t>(a.st_dev));
  EXPECT_FALSE(store_device_register(7, 0));
  std::filesystem::remove_all("/dev/shm/ingest_wgraph_test_" + std::to_string(::getpid()));
}

}  // namespace
}  // namespace orvane_engine::ingest
