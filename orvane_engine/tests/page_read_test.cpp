/*
 * Reads pages of a small temp file through read_pages_batch and related calls, and compares the
 * bytes with a plain pread or with the generator that wrote them. The PageFile fixture holds the
 * file, a belt and a ShardEngine, and shard() joins the last two into the view the readers take.
 * Many tests note a shared counter, read, and then check the returned handles, what stayed on the
 * belt and how far the counter moved. The durable end, belt budget, depth and descriptor steer a
 * read into the path under test. DataFileRead adds an image generation that can change mid-read,
 * and the last test moves PageMap objects between threads without a belt.
 */
#include "orvane_engine/src/io/page_read.hpp"
#include "orvane_engine/src/store/engine.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "orvane_engine/tests/fresh_dir.hpp"

namespace {

using orvane_engine::runtime::Counter;
using orvane_engine::io::DataFiles;
using orvane_engine::io::DataFilesSlot;
using orvane_engine::io::PageMap;
using orvane_engine::io::read_pages_batch;
using orvane_engine::io::ShardPages;
using orvane_engine::store::ShardEngine;
namespace runtime = orvane_engine::runtime;
using enum runtime::Snapshot;
using enum runtime::PageExtra;
using enum runtime::PredictExtra;
using enum runtime::IntegrityExtra;
namespace belt = orvane_engine::belt;
using belt::Belt;
using belt::kPageBytes;
using belt::PageRef;

constexpr uint64_t kMiB = 1ull << 20;
constexpr runtime::HashKey kKey{0x1234, 0x5679};

// The bytes of page i of the test file, written independently of the reader.
std::array<uint8_t, kPageBytes> pattern(uint64_t i) {
  std::array<uint8_t, kPageBytes> b{};
  // The multiplier is odd, so i + 1 being nonzero keeps the seed nonzero. A zero state would stay
  // zero through the xorshift steps below and fill the page with zeros.
  uint64_t s = 0x9E3779B97F4A7C15ULL * (i + 1);
  for (size_t k = 0; k < b.size(); ++k) {
    s ^= s << 13, s ^= s >> 7, s ^= s << 17;
    b[k] = static_cast<uint8_t>(s);
  }
  return b;
}

// The runtime counters are shared by the tests of the process, so a test compares against a value
// it took just before the read instead of an absolute count.
uint64_t count_delta(Counter& c, uint64_t before) { return c.load() - before; }

// A file of `pages` pages on a file system that takes O_DIRECT, the shard's
// view of it and a belt of its own.
class PageFile : public ::testing::Test {
 protected:
  static constexpr uint64_t kPages = 320;

  // A failed ASSERT here returns early; GoogleTest then skips the test body but still runs
  // TearDown, which therefore has to cope with descriptors still at -1 and an empty dir_.
  void SetUp() override {
    {
      // Page reads need io_uring; a machine that refuses it fails here.
      auto ring = orvane_engine::io::ring_pool_take(orvane_engine::io::page_ring_pool());
      ASSERT_TRUE(ring.ok()) << "no page ring: " << ring.error().text();
    }
    dir_ = test_dirs::fresh_temp_dir("page_read_test");
    path_ = (dir_ / "log").string();
    // The file is written through the page cache because the array from pattern() has no alignment
    // guarantee, which O_DIRECT could demand. The fsync puts the bytes on disk before the direct
    // descriptor reads them.
    const int w = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(w, 0);
    for (uint64_t i = 0; i < kPages; ++i) {
      const auto b = pattern(i);
      ASSERT_EQ(::write(w, b.data(), b.size()), static_cast<ssize_t>(b.size()));
    }
    ::fsync(w);
    ::close(w);
    fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    ASSERT_GE(fd_, 0) << "the temp dir must take O_DIRECT";
    // The second descriptor goes through the page cache and supplies the expected bytes,
    // independent of the ring and the belt.
    plain_fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(plain_fd_, 0);
    use_belt(64 * kMiB);
  }

  void TearDown() override {
    // The hook is global to the process, so it is cleared here even when a test stopped at a
    // failed ASSERT; otherwise it would act on later tests.
    orvane_engine::io::set_belt_handoff_wait(nullptr);
    engine_.reset();
    belt_.reset();
    ::close(fd_);
    ::close(plain_fd_);
    std::error_code ec;
    // dir_ is empty when SetUp stopped before creating it. The error_code overload keeps a failed
    // removal from throwing out of TearDown.
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  // Starts over with an empty belt and a new engine, so pages admitted earlier are gone and a
  // changed durable end is back at the file's end. The engine receives a duplicate of fd_, which
  // leaves fd_ itself for the test to use and close.
  void use_belt(uint64_t budget) {
    engine_.reset();
    belt_ = std::make_unique<Belt>(budget, kKey);
    engine_ = std::make_unique<ShardEngine>(path_, ::dup(fd_));
    // The durable end is a byte offset: 320 * 4096 = 1310720, the whole file.
    engine_->durable_end.store(kPages * kPageBytes);
  }

  // What a plain pread answers for the page (flag bits cleared).
  std::array<uint8_t, kPageBytes> pread_page(uint64_t key) const {
    // A key may carry tag bits beside the page offset. They have to be masked off here, or pread
    // would look at the wrong place.
    std::array<uint8_t, kPageBytes> b{};
    EXPECT_EQ(::pread(plain_fd_, b.data(), b.size(), static_cast<off_t>(key & ~orvane_engine::io::kPageTagBits)),
              static_cast<ssize_t>(kPageBytes));
    return b;
  }

  // A missing page ends only this helper, as ASSERT returns from the function it stands in; the
  // calling test goes on with the failure recorded.
  void expect_pages(const PageMap& map, const std::vector<uint64_t>& keys) const {
    for (uint64_t k : keys) {
      const uint8_t* got = map.page(k);
      ASSERT_NE(got, nullptr) << "page " << k;
      const auto want = pread_page(k);
      EXPECT_EQ(std::memcmp(got, want.data(), kPageBytes), 0) << "page " << k;
    }
  }

  // On an error this records a failure and returns an empty map, so a following expect_pages
  // reports missing pages. Tests that expect an error call read_pages_batch directly.
  PageMap read(const std::vector<uint64_t>& pages, uint64_t depth = 64, const std::vector<uint64_t>& proposed = {},
               uint8_t file_class = 0, bool resident_only = false) {
    auto r = read_pages_batch(shard(), fd_, file_class, pages, depth, proposed, resident_only);
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? std::move(r.value()) : PageMap{};
  }

  // The engine as the page readers see it, over the test's own belt.
  ShardPages shard() { return engine_->pages(belt_.get()); }

  bool on_belt(uint64_t page, uint8_t kind = 0) { return belt_->lookup(engine_->belt_file_key, kind, page).present(); }

  // Turns page indexes into the byte offsets the readers use as keys: index 3 becomes 12288.
  static std::vector<uint64_t> offsets(std::initializer_list<uint64_t> idx) {
    std::vector<uint64_t> v;
    for (uint64_t i : idx) v.push_back(i * kPageBytes);
    return v;
  }

  std::filesystem::path dir_;
  std::string path_;
  int fd_ = -1;
  int plain_fd_ = -1;
  // Declared before engine_, so that implicit destruction, like TearDown, drops the engine first.
  std::unique_ptr<Belt> belt_;
  std::unique_ptr<ShardEngine> engine_;
};

TEST_F(PageFile, EmptyRequestAnswersAnEmptyMapWithoutReading) {
  const uint64_t reads = runtime::snapshot.load(kDevicePageReads);
  auto r = read_pages_batch(shard(), fd_, 0, {}, 64, {}, false);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value().empty());
  EXPECT_EQ(count_delta(runtime::snapshot[kDevicePageReads], reads), 0u);
}

TEST_F(PageFile, ReadPagesAreAdmittedAndTheNextReadIsServedFromTheBelt) {
  const auto pages = offsets({3, 17, 100, 2});
  const uint64_t reads = runtime::snapshot.load(kDevicePageReads);
  {
    // The inner scope drops the first map's handles before the second read, so that read depends
    // on the belt alone to have kept the pages.
    const PageMap first = read(pages);
    expect_pages(first, pages);
    EXPECT_EQ(count_delta(runtime::snapshot[kDevicePageReads], reads), 4u);
    for (uint64_t p : pages) EXPECT_EQ(first.find(p)->tag(), PageRef::kSingle);
  }
  for (uint64_t p : pages) EXPECT_TRUE(on_belt(p)) << p;
  // Taken after the on_belt checks above, so that their lookups cannot be part of the difference
  // measured.
  const uint64_t hits = runtime::page_extra.load(kBeltBatchHits);
  const uint64_t reads2 = runtime::snapshot.load(kDevicePageReads);
  // With resident_only set, a page missing from the belt would fail the call instead of being
  // quietly read again.
  const PageMap second = read(pages, 64, {}, 0, true);
  expect_pages(second, pages);
  EXPECT_EQ(count_delta(runtime::page_extra[kBeltBatchHits], hits), 4u);
  EXPECT_EQ(count_delta(runtime::snapshot[kDevicePageReads], reads2), 0u);
}

TEST_F(PageFile, ResidentOnlyRefusesWhenOnePageIsMissing) {
  (void)read(offsets({1, 2}));
  const uint64_t reads = runtime::snapshot.load(kDevicePageReads);
  // Two of the three pages are resident, yet the call answers none: one missing page refuses the
  // whole batch before anything is submitted to the device.
  auto r = read_pages_batch(shard(), fd_, 0, offsets({1, 2, 9}), 64, {}, true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "would_read_device");
  EXPECT_EQ(r.error().kind, orvane_engine::io::IoError::Kind::kWouldBlock);
  EXPECT_EQ(count_delta(runtime::snapshot[kDevicePageReads], reads), 0u);
  EXPECT_FALSE(on_belt(9 * kPageBytes));
  // Proposed pages would touch the device too.
  EXPECT_FALSE(read_pages_batch(shard(), fd_, 0, offsets({1}), 64, offsets({40}), true).ok());
}

TEST_F(PageFile, DisarmedBeltAnswersOwnedCopiesAndReadsNothingExtra) {
  use_belt(kMiB - 1);
  const uint64_t extra = runtime::snapshot.load(kPrefetchPageReads);
  const auto pages = offsets({5, 6, 7, 200});
  // Depth 256 leaves plenty of room for read-ahead, so the zero count below comes from the belt's
  // state and not from a lack of slots.
  const PageMap map = read(pages, 256);
  expect_pages(map, pages);
  for (uint64_t p : pages) EXPECT_EQ(map.find(p)->tag(), PageRef::kOwned);
  EXPECT_EQ(count_delta(runtime::snapshot[kPrefetchPageReads], extra), 0u);
  EXPECT_EQ(belt_->counters().pages_admitted->load(), 0u);
}

TEST_F(PageFile, PagesPastTheDurableEndAreCopiedAndNotAdmitted) {
  // The end is at byte 40960. Page 9 covers 36864 to 40959 and is the last one wholly inside; page
  // 10 starts exactly at the end and counts as outside.
  engine_->durable_end.store(10 * kPageBytes);
  const auto pages = offsets({9, 10, 12});
  const PageMap map = read(pages);
  expect_pages(map, pages);
  EXPECT_EQ(map.find(9 * kPageBytes)->tag(), PageRef::kSingle);
  EXPECT_EQ(map.find(10 * kPageBytes)->tag(), PageRef::kOwned);
  EXPECT_EQ(map.find(12 * kPageBytes)->tag(), PageRef::kOwned);
  EXPECT_TRUE(on_belt(9 * kPageBytes));
  EXPECT_FALSE(on_belt(10 * kPageBytes));
  EXPECT_FALSE(on_belt(12 * kPageBytes));
  // No spatial prefetch crosses the durable end either.
  EXPECT_EQ(belt_->counters().pages_admitted->load(), 1u);
}

TEST_F(PageFile, DuplicatePagesAreReadOnceAndAnsweredOnce) {
  const uint64_t reads = runtime::snapshot.load(kDevicePageReads);
  const auto pages = offsets({3, 3, 5, 3});
  const PageMap map = read(pages);
  EXPECT_EQ(map.size(), 2u);
  expect_pages(map, pages);
  EXPECT_EQ(count_delta(runtime::snapshot[kDevicePageReads], reads), 2u);
}

TEST_F(PageFile, SpatialPrefetchAddsOnlyThePageAfterARunOfMisses) {
  std::vector<uint64_t> run;
  // Ten adjacent misses, pages 10 to 19, form one run, so exactly one page, number 20, is read
  // ahead.
  for (uint64_t i = 10; i < 20; ++i) run.push_back(i * kPageBytes);
  const uint64_t extra = runtime::snapshot.load(kPrefetchPageReads);
  const PageMap map = read(run, 256);
  expect_pages(map, run);
  EXPECT_EQ(count_delta(runtime::snapshot[kPrefetchPageReads], extra), 1u);
  EXPECT_FALSE(map.contains(20 * kPageBytes)) << "read-ahead pages are never answered";
  EXPECT_TRUE(on_belt(20 * kPageBytes));
  EXPECT_FALSE(on_belt(21 * kPageBytes));
  EXPECT_EQ(belt_->stripe_figures(belt::belt_stripe_of(engine_->belt_file_key, 0, 20 * kPageBytes)).readahead_bytes,
            kPageBytes);
  // Using the read-ahead page counts for spatial prefetch (source 0).
  EXPECT_TRUE(read({20 * kPageBytes}).contains(20 * kPageBytes));
  EXPECT_EQ(belt_->source_used(0), 1u);

  // No room: depth 1 with three misses reads them one after another, nothing
  // ahead.
  const uint64_t extra2 = runtime::snapshot.load(kPrefetchPageReads);
  const auto three = offsets({50, 60, 70});
  expect_pages(read(three, 1), three);
  EXPECT_EQ(count_delta(runtime::snapshot[kPrefetchPageReads], extra2), 0u);
  // The last page of the durable range has no page after it to read.
  const uint64_t extra3 = runtime::snapshot.load(kPrefetchPageReads);
  // Page 319 ends at the durable end, so its follower would start at 1310720, outside the range,
  // although depth 8 has room for it.
  expect_pages(read({(kPages - 1) * kPageBytes}, 8), {(kPages - 1) * kPageBytes});
  EXPECT_EQ(count_delta(runtime::snapshot[kPrefetchPageReads], extra3), 0u);
}

TEST(SpatialPrefetch, TurnsOffOnlyWhileItLoses) {
  struct Case {
    uint64_t used, wasted, min_win;
    bool allowed;
  };
  // The share is taken of used and wasted pages together: 455 of 4551 falls just short of 10 %,
  // while 456 of 4552 just passes it. The last two rows give the same answers as wastes of 4095
  // and 4096.
  const Case cases[] = {
      {0, 0, 10, true},                     // no evidence yet
      {0, 4095, 10, true},                  // under 4096 pages judged
      {0, 4096, 10, false},                 // nothing used
      {455, 4096, 10, false},               // 9.99 % used
      {456, 4096, 10, true},                // 10.02 % used
      {0, 4096, 0, true},                   // switched off by a zero percentage
      {0, (1u << 20) + 4095, 10, true},     // the low 20 bits of the waste decide
      {0, (1u << 20) + 4096, 10, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(orvane_engine::io::spatial_prefetch_allowed(c.used, c.wasted, c.min_win), c.allowed)
        << c.used << " " << c.wasted << " " << c.min_win;
  }
}

TEST_F(PageFile, ProposedPagesAreReadAheadInsteadOfTheNextPage) {
  const uint64_t proposed_before = runtime::predict_extra.load(kProposedPrefetchPages);
  (void)read(offsets({31}), 1);  // depth 1: no page ahead of it
  const auto demand = offsets({5});
  // Depth 4 with one demanded miss leaves three slots, filled in the order proposed. Pages that
  // are resident or already demanded use up no slot, so 33 still fits and 34 does not.
  const PageMap map = read(demand, 4, offsets({30, 31, 5, 32, 33, 34, kPages + 3}));
  expect_pages(map, demand);
  EXPECT_EQ(map.size(), 1u);
  // Spare = 4 - 1: 30, 32, 33 (31 is resident, 5 a miss).
  EXPECT_EQ(count_delta(runtime::predict_extra[kProposedPrefetchPages], proposed_before), 3u);
  for (uint64_t i : {30, 32, 33}) EXPECT_TRUE(on_belt(i * kPageBytes)) << i;
  EXPECT_FALSE(on_belt(34 * kPageBytes));
  EXPECT_FALSE(on_belt(6 * kPageBytes)) << "no spatial prefetch beside proposed pages";
}

TEST_F(PageFile, ShortReadFailsADemandPageButNotAReadAheadPage) {
  // With no effective durable end, reads past the end of the file reach the device, where they
  // come back short. The normal limit would keep the read-ahead case below from happening.
  engine_->durable_end.store(UINT64_MAX);
  auto r = read_pages_batch(shard(), fd_, 0, offsets({kPages + 2}), 64, {}, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "short read at page " + std::to_string((kPages + 2) * kPageBytes) + ": fewer than 4096 bytes came back");
  // At the default depth page 320 can be read ahead of this one. It lies past the file's end, and
  // its short read must neither fail the call nor put a page on the belt.
  const auto last = offsets({kPages - 1});
  expect_pages(read(last), last);
  EXPECT_FALSE(on_belt(kPages * kPageBytes));
}

TEST_F(PageFile, AFailedReadFailsTheWholeCall) {
  // Reading through a write-only descriptor fails with EBADF, errno 9, which gives a device error
  // without damaging the file.
  const int write_only = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(write_only, 0);
  const uint64_t errors = runtime::integrity_extra.load(kPageReadErrors);
  auto r = read_pages_batch(shard(), write_only, 0, offsets({1, 2, 3}), 64, {}, false);
  ::close(write_only);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "Bad file descriptor (os error 9)");
  EXPECT_GE(count_delta(runtime::integrity_extra[kPageReadErrors], errors), 1u);
  EXPECT_FALSE(on_belt(1 * kPageBytes));
  // The ring went back drained: the next read through the pool is whole.
  const auto pages = offsets({1, 2, 3});
  expect_pages(read(pages), pages);
}

TEST_F(PageFile, ShardServicesUseTheShardsBeltAndDurableEnd) {
  (void)read(offsets({0, 2}), 1);
  engine_->durable_end.store(4 * kPageBytes);
  // Eight pages are asked about, starting at page 0. Pages 0 and 2 are resident and the durable
  // end cuts off 4 to 7, so only 1 and 3 are reported as missing.
  EXPECT_EQ(orvane_engine::io::belt_lookup_batch(shard(), 0, 0, 8), offsets({1, 3}));
  // The plane page's key is its index shifted to a byte offset, with a tag bit added.
  // belt_invalidate_run below takes the bare index 5 and a count, and has to arrive at this same
  // key.
  const uint64_t plane = (5 << 12) | belt::kPlanePageBit;
  belt_->admit(engine_->belt_file_key, 1, plane, PageRef::new_single(pattern(5).data()), 0, 0, belt::kNoClass);
  ASSERT_TRUE(on_belt(plane, 1));
  orvane_engine::io::belt_invalidate_run(shard(), 5, 1);
  EXPECT_FALSE(on_belt(plane, 1));
}

TEST_F(PageFile, WalkReadersPagesCountApartOnTheBelt) {
  const auto pages = offsets({40, 41});
  // Depth 1 keeps a read-ahead page from joining the two whose bytes are counted below.
  expect_pages(read(pages, 1, {}, 1), pages);
  // Summed over the stripes the two pages fall in (one or two, by the key).
  const size_t first = belt::belt_stripe_of(engine_->belt_file_key, 0, pages[0]);
  const size_t second = belt::belt_stripe_of(engine_->belt_file_key, 0, pages[1]);
  uint64_t other = belt_->stripe_figures(first).other_bytes;
  // When both pages share a stripe, its figure already covers them; adding it twice would give
  // four pages instead of two.
  if (second != first) other += belt_->stripe_figures(second).other_bytes;
  EXPECT_EQ(other, 2 * kPageBytes);
}

// Data-file reads: which descriptor, which tag bits, and an image generation
// that moves while the read runs.
class DataFileRead : public PageFile {
 protected:
  void SetUp() override {
    PageFile::SetUp();
    if (IsSkipped()) return;
    // The descriptors opened here and for DataFiles below name the same file, so the bytes are
    // equal whichever is used and only the descriptor decides how a page is treated.
    second_fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    other_fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    auto files = std::make_shared<DataFiles>(::open(path_.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC), -1, 7);
    files->second = std::make_shared<orvane_engine::io::SecondDataFile>(path_, second_fd_, 0);
    // A copy of the number for the test cases to pass on; the descriptor itself stays with the
    // DataFiles object.
    main_fd_ = files->fd_direct;
    engine_->data_files.replace(files);
    engine_->image_generation.store(7);
  }
  void TearDown() override {
    engine_->data_files.replace(nullptr);
    ::close(other_fd_);
    PageFile::TearDown();
  }

  int main_fd_ = -1;
  int second_fd_ = -1;
  int other_fd_ = -1;
};

// The hook is a plain function and cannot capture the engine, so the test points this at the
// engine's generation before installing it.
std::atomic<uint64_t>* g_generation = nullptr;
// Raises the generation while a read is under way, as a newly installed image would. It returns an
// empty handle, so the page still has to come from the read.
PageRef move_generation(uint64_t, uint8_t, uint64_t) {
  g_generation->fetch_add(1);
  return {};
}

TEST_F(DataFileRead, AdmissionFollowsTheDescriptorAndTheGeneration) {
  struct Case {
    const char* what;
    int fd;
    bool moves;
    bool admitted;
  };
  const Case cases[] = {
      {"main file, generation steady", main_fd_, false, true},
      {"main file, generation moves mid-read", main_fd_, true, false},
      {"second file: no guard", second_fd_, true, true},
      {"another descriptor: never admitted", other_fd_, false, false},
  };
  uint64_t page = 0;
  for (const Case& c : cases) {
    // Each case gets a page of its own, two apart, so a page admitted by an earlier case cannot
    // answer a later one.
    page += 2 * kPageBytes;
    g_generation = &engine_->image_generation;
    orvane_engine::io::set_belt_handoff_wait(c.moves ? move_generation : nullptr);
    // A case with the hook leaves the generation above 7, so it is set back before each read.
    engine_->image_generation.store(7);
    const uint64_t key = page | belt::kSecondFileBit;
    auto r = read_pages_batch(shard(), c.fd, 2, std::vector<uint64_t>{key}, 1, {}, false);
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().text();
    expect_pages(r.value(), {key});
    EXPECT_EQ(r.value().find(key)->tag(), PageRef::kSingle) << c.what;
    EXPECT_EQ(on_belt(key, 1), c.admitted) << c.what;
    EXPECT_FALSE(on_belt(page, 1)) << c.what << ": the belt keeps the tag bits in its key";
  }
  // Two admissions were turned down as stale: the main file whose generation moved, and the
  // descriptor that belongs to neither data file.
  EXPECT_EQ(belt_->counters().stale_admissions->load(), 2u);
}

TEST_F(PageFile, TierPrefetchAdmitsEveryPageThroughItsWindow) {
  std::vector<uint64_t> pages;
  for (uint64_t i = 0; i < 300; ++i) pages.push_back(i * kPageBytes);
  (void)read(offsets({7}));
  const uint64_t stale = belt_->counters().stale_admissions->load();
  orvane_engine::io::tier_prefetch_admitbatch(shard(), fd_, 0, pages);
  for (uint64_t p : pages) ASSERT_TRUE(on_belt(p)) << p;
  // The read of page 7 had already admitted part of the range, yet the total is 300, so the
  // prefetch did not admit resident pages a second time.
  EXPECT_EQ(belt_->counters().pages_admitted->load(), 300u);
  // Column pages are guarded by the checkpoint generation as it is now.
  orvane_engine::io::tier_prefetch_admitbatch(shard(), fd_, belt::kKindColumn, offsets({1, 2}));
  EXPECT_TRUE(on_belt(1 * kPageBytes, belt::kKindColumn));
  EXPECT_EQ(belt_->counters().stale_admissions->load(), stale);
  const PageMap map = read(offsets({1, 299}), 64, {}, 0, true);
  expect_pages(map, offsets({1, 299}));
}

TEST_F(PageFile, ShortWalkCachesItsPagesAndRespectsBeltOnly) {
  orvane_engine::io::WalkPageCache cache;
  auto first = orvane_engine::io::belt_short_walk(cache, shard(), 12 * kPageBytes);
  ASSERT_TRUE(first.ok()) << first.error().text();
  const auto want = pread_page(12 * kPageBytes);
  ASSERT_EQ(first.value().size(), kPageBytes);
  EXPECT_EQ(std::memcmp(first.value().data(), want.data(), kPageBytes), 0);
  // Baselines for the repeated walk. An unchanged hit and miss count shows that the answer came
  // from the WalkPageCache without asking the belt.
  const uint64_t hits = belt_->counted_hits();
  const uint64_t misses = belt_->counted_misses();
  auto again = orvane_engine::io::belt_short_walk(cache, shard(), 12 * kPageBytes);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value().data(), first.value().data()) << "the same pointer, without a second lookup";
  EXPECT_EQ(belt_->counted_hits(), hits);
  EXPECT_EQ(belt_->counted_misses(), misses);

  // A new cache, so page 12 has to be found on the belt, where the first walk left it. Page 90 was
  // never read, and belt_only turns that miss into an error instead of a device read.
  orvane_engine::io::WalkPageCache belt_only;
  belt_only.belt_only = true;
  auto resident = orvane_engine::io::belt_short_walk(belt_only, shard(), 12 * kPageBytes);
  ASSERT_TRUE(resident.ok());
  EXPECT_EQ(std::memcmp(resident.value().data(), want.data(), kPageBytes), 0);
  auto missing = orvane_engine::io::belt_short_walk(belt_only, shard(), 90 * kPageBytes);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "short_walk_no_handoff: page not on the belt");
  EXPECT_EQ(missing.error().kind, orvane_engine::io::IoError::Kind::kWouldBlock);
}

TEST_F(PageFile, ConcurrentReadersAlwaysSeeTheFileBytes) {
  use_belt(2 * kMiB);  // two pages per stripe: constant eviction
  std::atomic<int> wrong{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Seeding by thread number repeats each thread's requests from run to run; the interleaving
      // of the threads still varies.
      std::mt19937_64 rng(t);
      for (int round = 0; round < 40; ++round) {
        std::vector<uint64_t> pages;
        const size_t n = 1 + rng() % 40;
        for (size_t k = 0; k < n; ++k) pages.push_back((rng() % kPages) * kPageBytes);
        auto r = read_pages_batch(shard(), fd_, 0, pages, 1 + rng() % 256, {}, false);
        if (!r.ok()) {
          ++failed;
          continue;
        }
        for (uint64_t p : pages) {
          const uint8_t* got = r.value().page(p);
          // The expected bytes come from the generator, so the check itself adds no file reads to
          // the load.
          const auto want = pattern(p / kPageBytes);
          if (got == nullptr || std::memcmp(got, want.data(), kPageBytes) != 0) ++wrong;
        }
      }
    });
  }
  // The threads use the belt and engine of the fixture, so they have to end before the counts are
  // read and TearDown frees both.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace

namespace page_nodes {

// A map of `n` owned pages, page k filled with byte (k + salt).
PageMap owned_map(uint64_t n, uint8_t salt) {
  // One buffer is refilled for each page, so the map is right only if new_owned copies the bytes.
  // The fill wraps at 256: page 300 with salt 5 holds 49.
  std::vector<uint8_t> bytes(kPageBytes);
  PageMap map;
  for (uint64_t k = 0; k < n; ++k) {
    std::fill(bytes.begin(), bytes.end(), static_cast<uint8_t>(k + salt));
    map.insert(k * kPageBytes, PageRef::new_owned(bytes.data()));
  }
  return map;
}

// Compares the first and last byte of each page with its expected fill, which tells a wrong,
// missing or replaced page without scanning all 4096 bytes.
bool holds_owned(const PageMap& map, uint64_t n, uint8_t salt) {
  if (map.size() != n) return false;
  for (uint64_t k = 0; k < n; ++k) {
    const uint8_t* p = map.page(k * kPageBytes);
    if (p == nullptr || p[0] != static_cast<uint8_t>(k + salt) || p[kPageBytes - 1] != p[0]) return false;
  }
  return true;
}

}  // namespace page_nodes

// Map nodes are kept per thread once freed: maps made on one thread and
// dropped on another, past the kept count, merged and taken apart, must
// still answer every page they hold, and threads that end with nodes kept
// or with maps still to drop must end cleanly.
TEST(PageMapNodes, MapsMadeAndDroppedOnAnyThreadAnswerEveryPage) {
  struct Case {
    uint64_t pages;
    bool drop_elsewhere;
  };
  // The sizes are chosen around this limit: keep + 7 frees slightly more nodes than a thread holds
  // on to, and 3 * keep far more.
  const uint64_t keep = orvane_engine::io::kPageNodeKeep;
  for (const Case c : {Case{0, false}, Case{1, true}, Case{64, false}, Case{64, true}, Case{keep + 7, false},
                       Case{keep + 7, true}, Case{3 * keep, true}}) {
    SCOPED_TRACE(c.pages);
    std::vector<PageMap> made(3);
    std::thread maker([&] {
      for (size_t i = 0; i < made.size(); ++i) made[i] = page_nodes::owned_map(c.pages, static_cast<uint8_t>(i));
      // Nodes freed here stay on this thread's list when it ends.
      PageMap scratch = page_nodes::owned_map(c.pages, 9);
      EXPECT_TRUE(page_nodes::holds_owned(scratch, c.pages, 9));
    });
    // Joining first makes the maps written by the maker visible here and guarantees that its
    // thread, with any nodes it kept, has ended before they are used.
    maker.join();
    for (size_t i = 0; i < made.size(); ++i) EXPECT_TRUE(page_nodes::holds_owned(made[i], c.pages, static_cast<uint8_t>(i)));
    // Runs on the main thread or on a third one, so the same steps free nodes either where the
    // process goes on or on a thread about to end.
    const auto reuse = [&] {
      made[0].clear();
      // Made again from whatever nodes this thread kept.
      made[0] = page_nodes::owned_map(c.pages, 5);
      EXPECT_TRUE(page_nodes::holds_owned(made[0], c.pages, 5));
      // Same keys: every handle of made[2] replaces made[1]'s.
      made[1].absorb(std::move(made[2]));
      EXPECT_TRUE(made[2].empty());
      // Salt 2 was made[2]'s, so the absorbed handles won for each shared key; salt 1 would mean
      // the old ones had stayed.
      EXPECT_TRUE(page_nodes::holds_owned(made[1], c.pages, 2));
      if (c.pages > 0) {
        // The handle outlives its map entry: the page is gone from made[1], while taken still
        // reads its fill, 0 + 2.
        const PageRef taken = made[1].take(0);
        ASSERT_TRUE(taken);
        EXPECT_EQ(taken.data()[0], 2);
        EXPECT_EQ(made[1].size(), c.pages - 1);
        EXPECT_EQ(made[1].page(0), nullptr);
      }
      made.clear();
    };
    if (c.drop_elsewhere) {
      std::thread dropper(reuse);
      dropper.join();
    } else {
      reuse();
    }
  }
}
