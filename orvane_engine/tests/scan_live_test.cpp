// The live scans against a model of the shard's live state: random
// workloads through the real engine (appends, rewrites of imaged ids,
// tombstones, edges, ids past the dense range, checkpoints), then every
// count, sum, histogram and search compared with what the model says, over a
// table of arguments at width 1 and at the pool width. Also the sum's 128-bit
// edge cases, the sweep's task split, and scans while appends run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/src/panic.hpp"
#include "orvane_engine/src/runtime/pool_sizing.hpp"
#include "orvane_engine/src/lifecycle/close.hpp"
#include "orvane_engine/src/write/append.hpp"
#include "orvane_engine/src/opening/open.hpp"
#include "orvane_engine/src/column/column_route.hpp"
#include "orvane_engine/src/scan/scan_cmp.hpp"
#include "orvane_engine/src/scan/scan_search.hpp"
#include "orvane_engine/src/opening/checkpoint.hpp"
#include "orvane_engine/src/store/store_state.hpp"
#include "orvane_engine/tests/cmp_model.hpp"
#include "orvane_engine/tests/shard_log_builder.hpp"

namespace {

namespace column = orvane_engine::column;
namespace scan = orvane_engine::scan;
namespace opening = orvane_engine::opening;
namespace lifecycle = orvane_engine::lifecycle;
namespace store = orvane_engine::store;
namespace io = orvane_engine::io;
using orvane_engine::testing::TempLog;
using Bytes = std::array<uint8_t, 64>;

// Writes the low `width` bytes of v, lowest first, and drops the rest, so 0x0102 at width 2
// becomes 02 01.
void put_le(uint8_t* p, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// Takes eight bytes whatever the field's size, so p needs eight readable bytes and a caller after
// a 4-byte field must mask the result.
uint64_t get_le(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// Lays out 64 bytes: kind at 0, generation at 2..5, id at 8..15, random bytes from 16 on. About
// half the containers then get a boundary value in one aligned word at 16, 24, ... 56, because
// random words would almost never equal a compare threshold. The random choices come from `rng`,
// so a seed repeats the workload, and adding or moving a draw changes those that follow.
Bytes container(uint8_t kind, uint32_t gen, uint64_t id, std::mt19937_64& rng) {
  Bytes c{};
  c[0] = kind;
  c[1] = 0;
  put_le(c.data() + 2, gen, 4);
  put_le(c.data() + 8, id, 8);
  for (int i = 16; i < 64; ++i) c[i] = static_cast<uint8_t>(rng());
  static const uint64_t kEdges[] = {0, 1, (1ull << 63) - 1, 1ull << 63, ~0ull};
  const int at = 16 + 8 * static_cast<int>(rng() % 6);
  if (rng() % 2 == 0) put_le(c.data() + at, kEdges[rng() % 5], 8);
  return c;
}

using cmp_model::passes;

// The shard as the model sees it: the newest container of each id-keyed id
// (none once deleted).
class Model {
 public:
  void put(const Bytes& c) {
    const uint64_t id = get_le(c.data() + 8);
    // The mask keeps the high nibble and the lowest bit, so 0x01 is a deletion, while 0x10, 0x11
    // and 0x12 store the container. Kinds 0x20 and 0x30 leave the map alone. Generations are not
    // compared: the last call for an id wins, so containers must come in append order with
    // generations that do not go back.
    if ((c[0] & 0xF1) == 0x01) {
      live_.erase(id);
    } else if ((c[0] >> 4) == 1) {
      live_[id] = c;
    }
  }
  uint64_t count(uint8_t op, uint64_t off, uint64_t t) const {
    uint64_t n = 0;
    for (const auto& [id, c] : live_) n += passes(op, get_le(c.data() + off), t) ? 1 : 0;
    return n;
  }
  scan::SumCmpAnswer sum(uint8_t op, uint64_t off, uint64_t t) const {
    scan::SumCmpAnswer a;
    unsigned __int128 s = 0;
    for (const auto& [id, c] : live_) {
      const uint64_t v = get_le(c.data() + off);
      if (!passes(op, v, t)) continue;
      ++a.count;
      // Signed ops (6 and up) extend the sign to 128 bits first, so ~0 adds -1; unsigned ops add
      // it as 2^64 - 1. The total is kept unsigned because its wraparound is defined, and is
      // turned signed only at the end.
      s += op >= 6 ? static_cast<unsigned __int128>(static_cast<__int128>(static_cast<int64_t>(v))) : v;
    }
    a.sum = static_cast<__int128>(s);
    return a;
  }
  std::vector<uint64_t> hist(uint64_t off, uint64_t n) const {
    std::vector<uint64_t> b(n, 0);
    for (const auto& [id, c] : live_) ++b[get_le(c.data() + off) % n];
    return b;
  }
  uint64_t live_count() const { return live_.size(); }
  bool has(uint64_t id) const { return live_.count(id) != 0; }
  std::vector<uint64_t> ids() const {
    std::vector<uint64_t> out;
    for (const auto& [id, c] : live_) out.push_back(id);
    return out;
  }

 private:
  std::map<uint64_t, Bytes> live_;
};

Bytes container_at(int fd, uint64_t offset) {
  Bytes c{};
  EXPECT_EQ(::pread(fd, c.data(), 64, static_cast<off_t>(offset)), 64) << "container at " << offset;
  return c;
}

// The slots "{log}.reloc" records as relocated away, read from the file
// itself, each record checked against the log: the old slot holds an older
// copy of the id the new slot holds (a lower generation, or the same one
// earlier in the log).
std::set<uint64_t> relocated_slots(const std::string& path, int log_fd) {
  std::set<uint64_t> out;
  const int fd = ::open((path + ".reloc").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  std::vector<uint8_t> head(64);
  EXPECT_EQ(::pread(fd, head.data(), 64, 0), 64);
  EXPECT_EQ(std::string(head.begin(), head.begin() + 8), "KRVLRELC");
  uint8_t rec[16];
  for (off_t at = 64; ::pread(fd, rec, 16, at) == 16; at += 16) {
    const uint64_t old_at = get_le(rec), new_at = get_le(rec + 8);
    EXPECT_TRUE(old_at % 64 == 0 && new_at % 64 == 0 && old_at < new_at) << old_at << " -> " << new_at;
    const Bytes was = container_at(log_fd, old_at), now = container_at(log_fd, new_at);
    EXPECT_EQ(get_le(was.data() + 8), get_le(now.data() + 8)) << old_at << " -> " << new_at;
    // The read at 2 also picks up bytes 6..9, which include the start of the id; the mask leaves
    // the four generation bytes.
    EXPECT_LE(get_le(was.data() + 2) & 0xFFFFFFFFu, get_le(now.data() + 2) & 0xFFFFFFFFu) << old_at << " -> " << new_at;
    out.insert(old_at);
  }
  ::close(fd);
  return out;
}

// The containers of the log's whole pages below the durable end that are
// not id-keyed (pads, tombstones, edges, other families), read from the file
// itself, but for the slots relocated away: what the search's raw pass
// counts, and how many carry `needle`.
scan::SearchTotals raw_log_totals(const std::string& path, uint64_t durable, uint64_t needle) {
  scan::SearchTotals t;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  const std::set<uint64_t> relocated = relocated_slots(path, fd);
  std::vector<uint8_t> page(4096);
  for (uint64_t p = 0; p + 4096 <= durable; p += 4096) {
    EXPECT_EQ(::pread(fd, page.data(), 4096, static_cast<off_t>(p)), 4096);
    for (uint64_t i = 0; i < 4096; i += 64) {
      const uint8_t* c = page.data() + i;
      // Id-keyed slots are left to the model, which counts each live id once; counting them here
      // as well would count them twice.
      if (scan::is_id_keyed(c) || relocated.count(p + i) != 0) continue;
      ++t.counted;
      // Kinds with a zero high nibble are counted but never match, so a tombstone is no hit for
      // the id it deletes.
      if ((c[0] >> 4) != 0 && get_le(c + 8) == needle) ++t.matches;
    }
  }
  ::close(fd);
  return t;
}

// Runs a real engine on a temporary log next to the model. Writes go through append, which feeds
// both the same containers; compare_all then asks the engine each question and sets the answer
// against the model, adding for searches what raw_log_totals reads from the log file.
class LiveScanOracle : public ::testing::Test {
 protected:
  // Called from SetUp, not from a constructor, so a derived fixture's override is the one that
  // runs.
  virtual std::optional<opening::Partition> partition() const { return std::nullopt; }
  void SetUp() override {
    auto opened = opening::shard_open_body(log_.path(), true, partition(), false, lifecycle::LockWait{});
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    engine_ = std::move(opened.value());
    // At least 2, so that the second width in compare_all differs from 1 even where the pool's
    // width is 1.
    width_ = std::max<uint64_t>(orvane_engine::runtime::pool_size_once().width, 2);
  }
  void TearDown() override { lifecycle::shard_engine_drop(std::move(engine_)); }

  void append(const std::vector<Bytes>& batch) {
    std::vector<uint8_t> raw;
    for (const Bytes& c : batch) raw.insert(raw.end(), c.begin(), c.end());
    // The batch goes down as one call, and the model learns of it only once that call succeeds, in
    // the same order, so a later container of the same id in the batch wins on the model's side.
    auto r = orvane_engine::write::shard_append_body(*engine_, raw.data(), raw.size());
    ASSERT_TRUE(r.ok()) << r.error();
    for (const Bytes& c : batch) model_.put(c);
  }
  void checkpoint() { ASSERT_TRUE(opening::shard_checkpoint_body(*engine_).ok()); }

  // A random round of writes: new ids, rewrites of known ids with a higher
  // generation, tombstones, edges and a few ids past the dense range.
  void workload(std::mt19937_64& rng, int batches, bool large_ids = false) {
    for (int b = 0; b < batches; ++b) {
      std::vector<Bytes> batch;
      const int n = 1 + static_cast<int>(rng() % 150);
      for (int i = 0; i < n; ++i) {
        const uint64_t roll = rng() % 100;
        // Taken from the model before this batch is appended, so it lacks ids first written in
        // this batch, while an id picked from it may be rewritten after its own tombstone within
        // one batch.
        const std::vector<uint64_t> known = model_.ids();
        // An empty model forces this branch, since the next two take a remainder by known.size().
        if (roll < 50 || known.empty()) {
          // With large_ids, rolls 0, 10, 20, 30 and 40 give an id at 2^40 or above. A small id may
          // already be live; its higher generation then makes this a rewrite.
          const uint64_t id = large_ids && roll % 10 == 0 ? (1ull << 40) + rng() % 1000 : 1 + rng() % 3000;
          batch.push_back(container(0x10 | static_cast<uint8_t>(rng() % 2), ++gen_, id, rng));
        } else if (roll < 75) {
          batch.push_back(container(0x12, ++gen_, known[rng() % known.size()], rng));
        } else if (roll < 87) {
          Bytes t = container(0x01, ++gen_, known[rng() % known.size()], rng);
          batch.push_back(t);
        } else if (roll < 95) {
          // An edge of its own id between two dense endpoints.
          Bytes e = container(0x20, 1, 100000 + edges_++, rng);
          put_le(e.data() + 16, 1 + rng() % 3000, 8);
          put_le(e.data() + 24, 1 + rng() % 3000, 8);
          batch.push_back(e);
        } else {
          // The id may equal a live one. The model ignores this container, so counts and sums must
          // too, whereas a search for that id can find it in the raw pass.
          batch.push_back(container(0x30, 1, 1 + rng() % 3000, rng));  // another family
        }
      }
      append(batch);
    }
  }

  void compare_all(const char* stage) {
    // The same values container plants, so that equality and the signed and unsigned limits are
    // really met.
    static const uint64_t kThresholds[] = {0, 1, (1ull << 63) - 1, 1ull << 63, ~0ull};
    // The header, the id, an unaligned word across the id and the body (bytes 13..20), and the
    // last whole word (56 + 8 = 64).
    static const uint64_t kOffsets[] = {0, 8, 13, 56};
    for (uint64_t width : {uint64_t{1}, width_}) {
      for (uint64_t off : kOffsets) {
        for (uint8_t op = 0; op <= 11; ++op) {
          for (uint64_t t : kThresholds) {
            auto c = column::scan_count_cmp(*engine_, off, op, t, width, 0);
            ASSERT_TRUE(c.ok()) << c.error().text();
            ASSERT_EQ(c.value(), model_.count(op, off, t))
                << stage << " width " << width << " off " << off << " op " << int(op) << " t " << t;
            auto s = column::scan_sum_cmp(*engine_, off, op, t, width, 0);
            ASSERT_TRUE(s.ok()) << s.error().text();
            const scan::SumCmpAnswer want = model_.sum(op, off, t);
            ASSERT_EQ(s.value().count, want.count) << stage;
            ASSERT_TRUE(s.value().sum == want.sum) << stage << " sum off " << off << " op " << int(op);
          }
        }
        for (uint64_t n : {uint64_t{1}, uint64_t{7}, uint64_t{64}}) {
          auto h = column::scan_histogram(*engine_, off, n, width, 0);
          ASSERT_TRUE(h.ok()) << h.error().text();
          ASSERT_EQ(h.value(), model_.hist(off, n)) << stage << " hist off " << off << " n " << n;
        }
      }
      const std::vector<uint64_t> ids = model_.ids();
      // Smallest and largest live id (ids() is ascending), an id the workloads never hand out, and
      // one that may or may not be live.
      for (uint64_t needle : {ids.empty() ? uint64_t{1} : ids.front(), ids.empty() ? uint64_t{2} : ids.back(),
                              uint64_t{0}, uint64_t{2999}}) {
        auto got = scan::scan_search(*engine_, needle, width);
        ASSERT_TRUE(got.ok()) << got.error().text();
        const uint64_t durable = engine_->durable_end.load() & ~uint64_t{4095};
        const scan::SearchTotals raw = raw_log_totals(log_.path(), durable, needle);
        // Each live id counts once however many copies the log holds; the rest comes from the raw
        // pass. Matches can therefore exceed 1 when a container of another family carries the
        // needle.
        EXPECT_EQ(got.value().counted, model_.live_count() + raw.counted) << stage << " needle " << needle;
        EXPECT_EQ(got.value().matches, (model_.has(needle) ? 1u : 0u) + raw.matches) << stage << " needle " << needle;
      }
    }
  }

  TempLog log_;
  std::unique_ptr<store::ShardEngine> engine_;
  Model model_;
  // Shared by all workload rounds and raised before use, so each rewrite or tombstone there
  // outranks what an earlier round wrote for its id.
  uint32_t gen_ = 1;
  uint64_t edges_ = 0;
  uint64_t width_ = 2;
};

TEST_F(LiveScanOracle, RandomWorkloadsAgreeWithTheModelBeforeAndAfterCheckpoints) {
  std::mt19937_64 rng(20261226);
  compare_all("empty");
  workload(rng, 40);
  compare_all("log only");
  checkpoint();
  ASSERT_GT(io::data_files_get(engine_->data_files)->slot_count, 0u) << "the checkpoint built no image";
  compare_all("after the first checkpoint");
  workload(rng, 40);
  compare_all("tail past the image");
  checkpoint();
  workload(rng, 20);
  compare_all("second checkpoint and a tail");
}

// A store of partition 0 of 2 that is given ids of both partitions: the
// foreign ones go to the image's second part or to the ID-run plane.
class PartitionedOracle : public LiveScanOracle {
 protected:
  std::optional<opening::Partition> partition() const override { return opening::Partition{2, 0}; }
};

TEST_F(PartitionedOracle, ForeignIdsAgreeWithTheModel) {
  std::mt19937_64 rng(5150);
  workload(rng, 30);
  compare_all("partitioned log");
  checkpoint();
  {
    // Foreign ids in both places the image keeps them: its second part and the plane.
    const io::DataFilesRef files = io::data_files_get(engine_->data_files);
    ASSERT_GT(files->second_slot_count, 0u);
    ASSERT_TRUE(files->plane && files->plane->plane && !files->plane->plane->runs().empty());
  }
  compare_all("partitioned image");
  workload(rng, 20);
  compare_all("partitioned tail");
  checkpoint();
  compare_all("partitioned second image");
}

// Ids past the dense range keep the store off the image: the live map holds
// every id and the overlays alone answer.
TEST_F(LiveScanOracle, StoresWithIdsPastTheDenseRangeAgreeWithTheModel) {
  std::mt19937_64 rng(99);
  workload(rng, 30, true);
  compare_all("large ids");
  checkpoint();
  workload(rng, 10, true);
  compare_all("large ids after a checkpoint");
}

// Each of three containers holds ~0 at offset 24. Unsigned, 3 * (2^64 - 1) = 2 * 2^64 + (2^64 -
// 3): high word 2, low word ~0 - 2. Signed, they add up to -3: high word -1 and the same low word.
// The second pass repeats both sums after a checkpoint.
TEST_F(LiveScanOracle, SumsCarryIntoTheHighWordAndSignedSumsGoNegative) {
  std::mt19937_64 rng(7);
  std::vector<Bytes> batch;
  for (uint64_t id : {11, 12, 13}) {
    Bytes c = container(0x10, 1, id, rng);
    put_le(c.data() + 24, ~0ull, 8);
    batch.push_back(c);
  }
  append(batch);
  for (int stage = 0; stage < 2; ++stage) {
    auto u = column::scan_sum_cmp(*engine_, 24, 4, ~0ull, 1, 0);
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(u.value().count, 3u);
    const auto us = static_cast<unsigned __int128>(u.value().sum);
    EXPECT_EQ(static_cast<int64_t>(us >> 64), 2);
    EXPECT_EQ(static_cast<uint64_t>(us), ~0ull - 2);
    auto s = column::scan_sum_cmp(*engine_, 24, 10, ~0ull, width_, 0);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s.value().count, 3u);
    EXPECT_TRUE(s.value().sum == -3);
    const auto ss = static_cast<unsigned __int128>(s.value().sum);
    EXPECT_EQ(static_cast<int64_t>(ss >> 64), -1);
    EXPECT_EQ(static_cast<uint64_t>(ss), ~0ull - 2);
    checkpoint();
  }
}

TEST_F(LiveScanOracle, RewritesAndDeletionsOfImagedIdsCountOnce) {
  std::mt19937_64 rng(3);
  std::vector<Bytes> first;
  for (uint64_t id = 1; id <= 200; ++id) first.push_back(container(0x10, 1, id, rng));
  append(first);
  checkpoint();
  // Rewritten and deleted after the image was built.
  append({container(0x10, 2, 5, rng), container(0x01, 3, 6, rng), container(0x10, 2, 5000, rng)});
  // op 1 is GE, and no unsigned id is below 0, so this counts each live container.
  auto all = column::scan_count_cmp(*engine_, 8, 1, 0, width_, 0);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all.value(), 200u);  // 200 + 5000 - 6
  // Id 6 must not be found, although the image was built with it and its tombstone carries the
  // same id.
  for (auto [needle, matches] : {std::pair<uint64_t, uint64_t>{5, 1}, {6, 0}, {5000, 1}}) {
    auto s = scan::scan_search(*engine_, needle, 1);
    ASSERT_TRUE(s.ok());
    const scan::SearchTotals raw = raw_log_totals(log_.path(), engine_->durable_end.load(), needle);
    EXPECT_EQ(s.value().matches, matches + raw.matches) << needle;
  }
}

TEST_F(LiveScanOracle, ScansWhileAppendsRunSeeEveryAcknowledgedAppend) {
  std::mt19937_64 rng(11);
  std::vector<Bytes> seed;
  for (uint64_t id = 1; id <= 500; ++id) seed.push_back(container(0x10, 1, id, rng));
  append(seed);
  checkpoint();
  std::atomic<uint64_t> acked{500};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::mt19937_64 r(12);
    for (uint64_t id = 501; id <= 2500 && !stop; ++id) {
      Bytes c = container(0x10, 1, id, r);
      auto a = orvane_engine::write::shard_append_body(*engine_, c.data(), c.size());
      if (!a.ok()) break;
      // Ids run upwards without gaps from 1, so the last acknowledged id is also the number of
      // live containers; this is what lets the scans be checked without the model.
      acked = id;
    }
  });
  for (int i = 0; i < 40; ++i) {
    // Read on both sides of the scan: appends acknowledged before it began must be in the count,
    // and those acknowledged while it ran may be.
    const uint64_t before = acked.load();
    auto n = column::scan_count_cmp(*engine_, 8, 1, 0, i % 2 == 0 ? 1 : width_, 0);
    const uint64_t after = acked.load();
    ASSERT_TRUE(n.ok()) << n.error().text();
    EXPECT_GE(n.value(), before);
    // The one append in flight may be durable, and so counted, before the
    // writer hears it was acknowledged.
    EXPECT_LE(n.value(), after + 1);
  }
  stop = true;
  writer.join();
  auto n = column::scan_count_cmp(*engine_, 8, 1, 0, width_, 0);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.value(), acked.load());
}

TEST_F(LiveScanOracle, SiblingCountsAreCheckedOnlyWhenTheImageIsSweptAndAlwaysGiveTheirCountBack) {
  std::mt19937_64 rng(21);
  // No slots yet: nothing is swept and the count is not looked at.
  EXPECT_TRUE(column::scan_count_cmp(*engine_, 8, 1, 0, 1, 65537).ok());
  std::vector<Bytes> batch;
  for (uint64_t id = 1; id <= 64; ++id) batch.push_back(container(0x10, 1, id, rng));
  append(batch);
  checkpoint();
  for (uint64_t siblings : {uint64_t{0}, uint64_t{1}, uint64_t{65536}}) {
    auto n = column::scan_count_cmp(*engine_, 8, 1, 0, 1, siblings);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(n.value(), 64u);
    EXPECT_EQ(engine_->sibling_scans_in_flight.load(), 0u);
  }
  try {
    (void)column::scan_histogram(*engine_, 8, 4, 1, 65537);
    ADD_FAILURE() << "65537 siblings were taken";
  } catch (const base::Panic& p) {
    EXPECT_STREQ(p.what(), "BELT-SPAN-ADMIT: siblings = 65537 is not a sub-shard count of one node");
  }
  // A panic must leave the counter at zero, just as a scan that returned does.
  EXPECT_EQ(engine_->sibling_scans_in_flight.load(), 0u);
}

TEST(LiveScanArguments, BucketCountsOfZeroOrBeyondTheBoundAreRefusedBeforeAnyWork) {
  EXPECT_EQ(scan::histogram_buckets_refusal(0), "n_buckets must be > 0");
  EXPECT_EQ(scan::histogram_buckets_refusal(1), "");
  EXPECT_EQ(scan::histogram_buckets_refusal(orvane_engine::write::kHistogramBucketsMax), "");
  EXPECT_NE(scan::histogram_buckets_refusal(orvane_engine::write::kHistogramBucketsMax + 1), "");
  EXPECT_NE(scan::histogram_buckets_refusal(~0ull), "");
  struct Case {
    uint64_t op, off;
    const char* want;
  };
  // Empty text means accepted. In the first row both arguments are bad and the op is the one
  // named. 256 would turn into op 0 if it were cut to eight bits before the check. Offset 57 would
  // need 57 + 8 = 65 bytes, while 56 ends exactly at 64.
  for (const Case& c :
       {Case{12, 60, "op 12 is not a compare: 0..5 = GT GE LT LE EQ NE (unsigned), 6..11 = their signed twins"},
        Case{256, 0, "op 256 is not a compare: 0..5 = GT GE LT LE EQ NE (unsigned), 6..11 = their signed twins"},
        Case{11, 57, "field_offset 57 leaves no whole u64 in a 64-byte container (0..56)"}, Case{0, 56, ""}}) {
    EXPECT_EQ(scan::cmp_argument_refusal(c.op, c.off), c.want);
  }
}

TEST(LiveScanSweep, TasksAreBoundedByPagesWidthAndQueueDepth) {
  struct Case {
    uint64_t span, width, qd, want;
  };
  // Against the first row, a width of 2 lowers the answer from 4 to 2, and a span of 32 MiB lowers
  // it to 1. An empty span or a width of 0 still gives one task, not zero.
  for (const Case& c : {Case{100ull << 20, 8, 32, 4}, Case{100ull << 20, 2, 32, 2}, Case{32ull << 20, 8, 32, 1},
                        Case{4096, 0, 32, 1}, Case{3 * 4096, 64, 1, 1}, Case{0, 4, 32, 1}}) {
    EXPECT_EQ(scan::sweep_task_count(c.span, c.width, c.qd), c.want) << c.span << " " << c.width;
  }
}

}  // namespace
