/*
 * Tests how ids are answered from the sorted runs of a shard's plane: by single lookup, by gated
 * batch, and by a cursor that merges several runs in id order. The tests write runs with the
 * golden helpers or the real builder, load the manifest by the log's path, and query the snapshot
 * through a page source, usually one that counts its calls and can fail on demand. For an id held
 * by several runs the greatest gen wins, then the greatest offset, then the newest run. A failed
 * read must come out as an error, since an absent answer would pass for a missing id.
 */
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/plane/idrun_lookup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "orvane_engine/src/plane/idrun_build.hpp"
#include "orvane_engine/tests/idrun_golden.hpp"

namespace {

namespace plane = orvane_engine::plane;
namespace golden = idrun_golden;
namespace belt = orvane_engine::belt;
namespace runtime = orvane_engine::runtime;
namespace store = orvane_engine::store;
namespace io = orvane_engine::io;
using Kind = plane::PlaneError::Kind;

// A plain-file source that counts its calls and the pages asked, and can be
// told to fail or to leave pages out.
class CountingPages final : public plane::PlanePageSource {
 public:
  // The call and its pages are recorded before the failure check, so a refused read is counted
  // too. A key is a byte offset with kPlaneKeyBit set; clearing the bit and dividing by 4096 gives
  // the page number the tests work with.
  io_conveyor::IoResult<io::PageMap> read_plane_pages(int fd, std::span<const uint64_t> keys) override {
    ++calls;
    for (uint64_t k : keys) asked.push_back((k & ~plane::kPlaneKeyBit) / 4096);
    // One failing page fails the whole call with EIO, even if the other pages asked could be read.
    // UINT64_MAX means the switch is off.
    if (fail_page != UINT64_MAX) {
      for (uint64_t k : keys) {
        if ((k & ~plane::kPlaneKeyBit) / 4096 == fail_page) return io_conveyor::IoError::os(EIO);
      }
    }
    auto map = file_.read_plane_pages(fd, keys);
    // The call still succeeds and its answer merely lacks one page, so the caller has to notice
    // the gap itself.
    if (map.ok() && drop_page != UINT64_MAX) map.value().take(plane::plane_page_key(drop_page));
    return map;
  }
  void forget_pages(uint64_t first, uint64_t count) override { forgotten.push_back({first, count}); }

  int calls = 0;
  std::vector<uint64_t> asked;
  std::vector<std::pair<uint64_t, uint64_t>> forgotten;
  uint64_t fail_page = UINT64_MAX;
  uint64_t drop_page = UINT64_MAX;

 private:
  plane::FilePlanePages file_;
};

// The allowance rules the cursor relies on: a charge within the cap is
// taken, one past it refused with the allowance's text.
class TestAllowance final : public plane::PlaneAllowance {
 public:
  explicit TestAllowance(uint64_t cap) : cap_(cap) {}
  // The cap itself may be reached: with a cap of 24575 B and nothing held, 24575 B pass and 24576
  // B are refused. A refused charge leaves held unchanged.
  plane::PlaneStatus charge(uint64_t bytes, const std::string& what) override {
    if (held + bytes > cap_) {
      return plane::PlaneError::msg(Kind::kOutOfMemory, "plane_overlay_allowance_refused: " + what + " needs " +
                                                         std::to_string(bytes) + " B more; the operation holds " +
                                                         std::to_string(held) + " B of the " + std::to_string(cap_) +
                                                         " B its caller admitted for its data-dependent sets, so it "
                                                         "is refused before the bytes are allocated");
    }
    held += bytes;
    return {};
  }
  // Giving back more than is held ends at 0 instead of wrapping the unsigned counter.
  void give_back(uint64_t bytes) noexcept override { held = bytes > held ? 0 : held - bytes; }
  uint64_t held = 0;

 private:
  uint64_t cap_;
};

// Members are built in declaration order and later ones use earlier ones: log_ needs dir_, runs_
// needs log_, and shard_ takes log_ and the address of pages_. Keep that order when adding fields.
class IdrunLookup : public ::testing::Test {
 protected:
  golden::TempDir dir_{"idrun_lookup_test"};
  std::string log_ = dir_.file("shard.log");
  // Tests write the plane under this name but load it by log_, so the suffix has to match the one
  // the loader appends.
  std::string runs_ = log_ + ".runs";
  CountingPages pages_;
  plane::PlaneShard shard_{log_, 1, true, &pages_};

  // EXPECT does not stop the test, so after a failed load the caller gets a null snapshot and has
  // to be ready for it.
  plane::PlaneSnapshotRef load() {
    auto s = plane::plane_manifest_load(log_);
    EXPECT_TRUE(s.ok()) << s.error().text();
    return s.ok() ? s.value() : nullptr;
  }
};

// Ids grow by step, offsets by 64 per entry whatever the step: (100, 300, 2, 1) gives ids 100,
// 102, .. 698 with offsets 6400, 6464 and so on.
std::vector<golden::Entry> range_entries(uint64_t first, uint64_t n, uint64_t step, uint32_t gen) {
  std::vector<golden::Entry> out;
  for (uint64_t i = 0; i < n; ++i) out.push_back({first + i * step, 64 * (first + i), gen, false, 1});
  return out;
}

TEST_F(IdrunLookup, RangeEndsAreFoundAndGapsReadNothing) {
  // Two runs far apart; the second holds enough entries for an index level.
  golden::write_runs(runs_, {range_entries(100, 300, 2, 1), range_entries(1000000, 70000, 3, 1)}, golden::Manifest{});
  auto snap = load();
  ASSERT_NE(snap, nullptr);
  // 100 and 698 are the ends of the small run, 1000000 and 1209997 those of the large one. At 128
  // entries a page the large run fills 547 data pages, more than the 504 a run can have without an
  // index page; entry 64600 lies on data page 504, counted from 0.
  for (const uint64_t id : {100ull, 698ull, 1000000ull, 1000000ull + 3 * 69999, 1000000ull + 3 * 64600}) {
    auto e = plane::plane_lookup_ids(shard_, snap.get(), id);
    ASSERT_TRUE(e.ok()) << e.error().text();
    ASSERT_TRUE(e.value().has_value()) << id;
    EXPECT_EQ(e.value()->id, id);
  }
  pages_.calls = 0;
  // These ids lie just outside the runs: 99 and 700 around the first, 999999 and 1210000 around
  // the second. The ranges held in the snapshot are enough to answer them.
  for (const uint64_t id : {99ull, 700ull, 999999ull, 1000000ull + 3 * 70000}) {
    auto e = plane::plane_lookup_ids(shard_, snap.get(), id);
    ASSERT_TRUE(e.ok());
    EXPECT_FALSE(e.value().has_value()) << id;
  }
  EXPECT_EQ(pages_.calls, 0) << "ids outside every run's range read no page";
  // Inside a range but not held: header, index, data page of that run only.
  pages_.asked.clear();
  // The second run steps by 3, so 1000001 falls between 1000000 and 1000003, and only its data
  // page can show that it is not held.
  auto e = plane::plane_lookup_ids(shard_, snap.get(), 1000001);
  ASSERT_TRUE(e.ok());
  EXPECT_FALSE(e.value().has_value());
  EXPECT_EQ(pages_.asked.size(), 3u);
}

TEST_F(IdrunLookup, GreatestGenThenGreatestOffsetWins) {
  // Each run also gets an identical gen 1 entry for id - 1, so the four runs tie on 49 as well.
  auto one = [](uint64_t id, uint32_t gen, uint64_t offset, bool dead = false) {
    return std::vector<golden::Entry>{{id - 1, 0, 1, false, 0}, {id, offset, gen, dead, 0}};
  };
  // Each run beats the one before it by the next rule: gen 7 beats gen 5 although 640 is the
  // larger offset, 256 beats 128 at equal gen, and the dead copy ties with the live one and wins
  // only because it was written last.
  golden::write_runs(runs_, {one(50, 5, 640), one(50, 7, 128), one(50, 7, 256), one(50, 7, 256, true)});
  auto snap = load();
  auto e = plane::plane_lookup_ids(shard_, snap.get(), 50);
  ASSERT_TRUE(e.ok());
  ASSERT_TRUE(e.value().has_value());
  EXPECT_EQ(e.value()->gen, 7u);
  EXPECT_EQ(e.value()->offset, 256u);
  // On a full tie the first run in manifest order (the newest) stays.
  EXPECT_EQ(e.value()->dead, 1);
  auto batch = plane::plane_lookup_batch(shard_, nullptr, std::vector<uint64_t>{50});
  ASSERT_TRUE(batch.ok());
  EXPECT_FALSE(batch.value()[0].has_value()) << "without a data-file set every id is absent";
  plane::PlaneFiles files{snap, plane::DenseGate::all()};
  // Answers come back in the order asked, not in id order, and a repeated id is answered at each
  // of its positions.
  batch = plane::plane_lookup_batch(shard_, &files, std::vector<uint64_t>{50, 49, 50});
  ASSERT_TRUE(batch.ok());
  ASSERT_TRUE(batch.value()[0].has_value());
  EXPECT_EQ(*batch.value()[0], *e.value());
  EXPECT_EQ(batch.value()[1]->gen, 1u);
  EXPECT_EQ(*batch.value()[2], *e.value());
}

TEST_F(IdrunLookup, BatchAsksDenseIdsAsTheGateSays) {
  // The limit is the first id past the dense range, so with one shard it is looked up whatever the
  // gate says, while 7 and 9 lie inside the range and depend on the gate.
  const uint64_t limit = plane::dense_limit(1);
  golden::write_runs(runs_, {{{7, 64, 1, false, 0}, {9, 128, 1, false, 0}, {limit, 192, 1, false, 0}}});
  auto snap = load();
  const std::vector<uint64_t> ids{7, 9, limit};
  struct Case {
    const char* what;
    plane::DenseGate gate;
    bool dense_image;
    // Expected presence of 7, 9 and limit, in that order.
    std::vector<bool> found;
  };
  // The list admits 9 but not 7; its 3 is not asked for. In the last case the shard has no dense
  // image, so the gate does not apply and even none() hides nothing.
  const Case cases[] = {
      {"none", plane::DenseGate::none(), true, {false, false, true}},
      {"all", plane::DenseGate::all(), true, {true, true, true}},
      {"list", plane::DenseGate::list(std::make_shared<const std::vector<uint64_t>>(std::vector<uint64_t>{3, 9})), true,
       {false, true, true}},
      {"sparse store", plane::DenseGate::none(), false, {true, true, true}},
  };
  for (const Case& c : cases) {
    plane::PlaneShard s{log_, 1, c.dense_image, &pages_};
    plane::PlaneFiles files{snap, c.gate};
    pages_.calls = 0;
    auto got = plane::plane_lookup_batch(s, &files, ids);
    ASSERT_TRUE(got.ok()) << c.what;
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(got.value()[i].has_value(), c.found[i]) << c.what << " " << i;
  }
  // The shard count scales the dense range: with 2 shards `limit` is dense.
  plane::PlaneShard two{log_, 2, true, &pages_};
  plane::PlaneFiles files{snap, plane::DenseGate::none()};
  auto got = plane::plane_lookup_batch(two, &files, ids);
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got.value()[2].has_value());
}

TEST_F(IdrunLookup, BatchReadsEachRunsDataPagesInOneCall) {
  golden::write_runs(runs_, {range_entries(0, 1000, 1, 1), range_entries(5000, 1000, 1, 2)});
  auto snap = load();
  plane::PlaneFiles files{snap, plane::DenseGate::all()};
  std::vector<uint64_t> ids;
  // The loop takes 28 values of i and adds three ids for each, the last a duplicate of the first.
  // They touch all eight data pages of both runs, so reading per id or per page would take far
  // more than four calls.
  for (uint64_t i = 0; i < 1000; i += 37) ids.push_back(i), ids.push_back(5000 + i), ids.push_back(i);
  pages_.calls = 0;
  auto got = plane::plane_lookup_batch(shard_, &files, ids);
  ASSERT_TRUE(got.ok());
  for (size_t i = 0; i < ids.size(); ++i) ASSERT_TRUE(got.value()[i].has_value()) << ids[i];
  // One header read per run, then one call per run for its data pages.
  EXPECT_EQ(pages_.calls, 4);
}

TEST_F(IdrunLookup, UnreadablePagesAreErrorsNeverAbsentIds) {
  // The run has its header on page 1 and its 500 entries on data pages 2 to 5. At 128 entries a
  // page, page 3 holds ids 138 to 265, so 210 needs it and 10 does not.
  golden::write_runs(runs_, {range_entries(10, 500, 1, 1)});
  auto snap = load();
  plane::PlaneFiles files{snap, plane::DenseGate::all()};
  pages_.fail_page = 3;  // the second data page
  auto one = plane::plane_lookup_ids(shard_, snap.get(), 10 + 200);
  ASSERT_FALSE(one.ok());
  EXPECT_EQ(one.error().kind, Kind::kOs);
  // Id 10 lies on page 2, which can be read, yet the batch fails as a whole instead of giving a
  // partial answer.
  auto batch = plane::plane_lookup_batch(shard_, &files, std::vector<uint64_t>{10, 210});
  ASSERT_FALSE(batch.ok());
  pages_.fail_page = UINT64_MAX;
  // Now the read succeeds but its answer lacks page 3. That has to be reported as an unexpected
  // end, not taken to mean that the id is not held.
  pages_.drop_page = 3;
  one = plane::plane_lookup_ids(shard_, snap.get(), 210);
  ASSERT_FALSE(one.ok());
  EXPECT_EQ(one.error().kind, Kind::kUnexpectedEof);
  EXPECT_EQ(one.error().text(), "ID-RUN: page 3 of the plane was not served");
  batch = plane::plane_lookup_batch(shard_, &files, std::vector<uint64_t>{210});
  ASSERT_FALSE(batch.ok());
  EXPECT_EQ(batch.error().text(), "ID-RUN: data page 3 was not served");
  pages_.drop_page = UINT64_MAX;

  try {
    // The refusal must throw, so that a caller cannot go on and treat the id as absent. Its text
    // carries the log, the id and the error of the lookup that failed.
    plane::plane_read_refusal(shard_, 210, one.error());
    FAIL() << "the refusal returned";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "ID-RUN: " + log_ +
                                         ": the plane cannot be read for id 210 (ID-RUN: page 3 of the plane was not "
                                         "served): refusing to answer it absent");
  }
}

TEST_F(IdrunLookup, TornHeaderIsRefused) {
  golden::Manifest m = golden::write_runs(runs_, {range_entries(10, 50, 1, 1)});
  // The manifest names a run one page further than the header lies.
  m.runs[0].page = 2;
  // The run's pages stay where they belong, header on page 1 and data on page 2, while the
  // manifest points at page 2. The manifest itself still loads; the mismatch shows only when a
  // lookup reads page 2. Id 20 lies inside the run's range of 10 to 59, so the range check cannot
  // settle it first.
  golden::write_plane(runs_, golden::manifest_page(m), golden::run_pages(1, range_entries(10, 50, 1, 1), 0).pages);
  auto snap = load();
  plane::PlaneFiles files{snap, plane::DenseGate::all()};
  auto one = plane::plane_lookup_ids(shard_, snap.get(), 20);
  ASSERT_FALSE(one.ok());
  EXPECT_EQ(one.error().kind, Kind::kInvalidData);
  EXPECT_EQ(one.error().text(), "ID-RUN: no run header at page 2");
  auto batch = plane::plane_lookup_batch(shard_, &files, std::vector<uint64_t>{20});
  ASSERT_FALSE(batch.ok());
  EXPECT_EQ(batch.error().text(), "ID-RUN: no run header at page 2");
}

// ---- Cursor --------------------------------------------------------------------

std::vector<plane::PlaneEntry> drain(plane::RunMergeCursor& c) {
  std::vector<plane::PlaneEntry> out;
  for (;;) {
    auto next = plane::run_merge_next(c);
    EXPECT_TRUE(next.ok()) << next.error().text();
    // An error has to end the loop as well: EXPECT only records it, and the value of a failed step
    // must not be read.
    if (!next.ok() || !next.value()) return out;
    out.push_back(*next.value());
  }
}

TEST_F(IdrunLookup, CursorYieldsEachIdOnceWithItsWinner) {
  std::vector<golden::Entry> a, b, c;
  // The runs overlap on purpose. Id 10 is in all three: a has gen 1, b has gen 2 at offset 704, c
  // has gen 2 at offset 1, so b's dead entry wins. Id 20 is in a and c, and c wins by gen although
  // its offset is 1 against 1280.
  for (uint64_t id = 0; id < 2000; id += 2) a.push_back({id, id * 64, 1, false, 0});
  for (uint64_t id = 1; id < 2000; id += 3) b.push_back({id, id * 64 + 64, 2, id % 5 == 0, 1});
  for (uint64_t id = 0; id < 600; id += 5) c.push_back({id, 1, 2, false, 0});
  golden::write_runs(runs_, {a, b, c});
  auto snap = load();
  std::map<uint64_t, plane::PlaneEntry> want;
  // Manifest order is c, b, a (newest first); on ties the earlier run wins.
  for (const auto* run : {&c, &b, &a}) {
    for (const auto& e : *run) {
      plane::PlaneEntry pe{e.id, e.offset, e.gen, static_cast<uint8_t>(e.dead), static_cast<uint8_t>(e.source)};
      auto it = want.find(e.id);
      if (it == want.end() || plane::entry_beats(pe, it->second)) want[e.id] = pe;
    }
  }
  TestAllowance allowance(8 << 20);
  auto cursor = plane::idrun_overlay_collect(shard_, snap, snap->runs(), &allowance);
  ASSERT_TRUE(cursor.ok()) << cursor.error().text();
  // The charge depends on the number of runs, not on their entries, and is taken in full when the
  // cursor is built.
  EXPECT_EQ(allowance.held, 3 * plane::kCursorBytesPerRun);
  const auto got = drain(cursor.value());
  ASSERT_EQ(got.size(), want.size());
  size_t i = 0;
  // The map iterates in ascending id order, so this loop checks the cursor's order too, and the
  // equal sizes rule out an id given twice.
  for (const auto& [id, e] : want) EXPECT_EQ(got[i++], e) << id;
  plane::run_merge_drop(cursor.value());
  EXPECT_EQ(allowance.held, 0u);
}

TEST_F(IdrunLookup, CursorChargesBeforeItReadsAndGivesBack) {
  golden::write_runs(runs_, {range_entries(1, 10, 1, 1), range_entries(100, 10, 1, 1)});
  auto snap = load();
  {
    // Under a cap of 0 a charge of even one byte is refused, so success shows that a cursor over
    // no runs costs nothing.
    TestAllowance none(0);
    pages_.calls = 0;
    auto empty = plane::idrun_overlay_collect(shard_, snap, {}, &none);
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty.value().charged(), 0u);
    auto end = plane::run_merge_next(empty.value());
    ASSERT_TRUE(end.ok());
    EXPECT_FALSE(end.value().has_value());
    EXPECT_EQ(pages_.calls, 0);
  }
  // One byte short of the 24576 B that two runs need. The call count, last reset before the empty
  // cursor, is still 0 after the refusal, so the charge comes ahead of the first page read.
  TestAllowance small(2 * plane::kCursorBytesPerRun - 1);
  small.held = 0;
  auto refused = plane::idrun_overlay_collect(shard_, snap, snap->runs(), &small);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, Kind::kOutOfMemory);
  EXPECT_EQ(refused.error().text(), "plane_overlay_allowance_refused: ID-RUN: the merged pass over 2 runs of " + log_ +
                                        " needs 24576 B more; the operation holds 0 B of the 24575 B its caller "
                                        "admitted for its data-dependent sets, so it is refused before the bytes are "
                                        "allocated");
  EXPECT_EQ(pages_.calls, 0);
  // A read error gives the charge back.
  TestAllowance enough(1 << 20);
  // The page after a run's header is its first data page. Building the cursor already reads it, so
  // the error comes out of the collect call, after the charge was taken.
  pages_.fail_page = snap->runs()[1].page + 1;
  auto failed = plane::idrun_overlay_collect(shard_, snap, snap->runs(), &enough);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(enough.held, 0u);
  pages_.fail_page = UINT64_MAX;
  // Moving a cursor moves its charge; dropping it gives the charge back once.
  {
    auto c = plane::idrun_overlay_collect(shard_, snap, snap->runs(), &enough);
    ASSERT_TRUE(c.ok());
    // Both the moved-from cursor and the new one are destroyed at the end of this block, and only
    // the new one may still own the charge.
    plane::RunMergeCursor moved = std::move(c).value();
    EXPECT_EQ(enough.held, 2 * plane::kCursorBytesPerRun);
  }
  EXPECT_EQ(enough.held, 0u);
}

TEST_F(IdrunLookup, CursorRefusesABrokenDataPage) {
  auto entries = range_entries(1, 700, 1, 1);
  golden::Run run = golden::run_pages(1, entries, 0);
  // Data pages 2..7; the cursor loads 2..5, then 6..7. The first id of page
  // 7 drops below the last id of page 6.
  golden::put_le(&run.pages[7][0], 3, 8);
  golden::Manifest m;
  m.runs = {run.desc};
  m.next_page = 1 + run.page_count;
  golden::write_plane(runs_, golden::manifest_page(m), run.pages);
  auto snap = load();
  // The first four data pages are sound, so building the cursor succeeds and the break turns up in
  // a later step.
  auto c = plane::idrun_overlay_collect(shard_, snap, snap->runs(), nullptr);
  ASSERT_TRUE(c.ok());
  plane::PlaneError error;
  // Which step reports the error is left open; it only has to come before the cursor says it has
  // ended.
  for (;;) {
    auto next = plane::run_merge_next(c.value());
    if (!next.ok()) {
      error = next.error();
      break;
    }
    ASSERT_TRUE(next.value().has_value()) << "the cursor ended without noticing";
  }
  EXPECT_EQ(error.kind, Kind::kInvalidData);
  EXPECT_EQ(error.text(), "ID-RUN: " + log_ + ": the run at page 1 holds id 3 after 640 (a broken data page)");
}

// ---- Random builds against a model ---------------------------------------------------

TEST_F(IdrunLookup, RandomBuildsAnswerLikeAMap) {
  // The fixed seed gives the same number sequence each time, so a failing case can be repeated.
  std::mt19937_64 rng(20261226);
  std::map<uint64_t, plane::PlaneEntry> model;
  const uint64_t limit = plane::dense_limit(1);
  // Ids from a few clusters: small dense ones, ones past the dense limit,
  // and the top of the u64 range.
  auto random_id = [&]() -> uint64_t {
    switch (rng() % 3) {
      case 0:
        return rng() % 5000;
      case 1:
        return limit + rng() % 200000;
      default:
        // The range includes UINT64_MAX itself, which has to work as an ordinary id.
        return UINT64_MAX - rng() % 3000;
    }
  };
  for (int round = 0; round < 9; ++round) {
    // Round 4 writes 70000 entries, more than the 504 * 128 = 64512 that fit without an index
    // page, so the model also covers a run with an index level.
    const size_t n = round == 4 ? 70000 : 1 + rng() % 3000;
    std::map<uint64_t, plane::PlaneEntry> batch;
    // Counting the map's size instead of the draws gives n distinct ids. A repeated draw replaces
    // the earlier entry, so no build is given an id twice.
    while (batch.size() < n) {
      const uint64_t id = round == 4 ? limit + 1000000 + rng() % 400000 : random_id();
      // With only four gens, runs that share an id often tie on gen, which leaves the choice to
      // the offset.
      batch[id] = {id, 64 * (rng() % 100000), static_cast<uint32_t>(rng() % 4), static_cast<uint8_t>(rng() % 2), 0};
    }
    std::vector<plane::PlaneEntry> entries;
    for (const auto& [id, e] : batch) entries.push_back(e);
    // The builder is handed its entries in random order and has to sort them itself.
    std::shuffle(entries.begin(), entries.end(), rng);
    auto wrote = plane::plane_runs_from_store(log_, entries, 64 * (round + 1), 0, false, 0);
    ASSERT_TRUE(wrote.ok()) << wrote.error().text();
    // Newer runs come first in the manifest, so a full tie keeps the newer
    // entry: the model does the same.
    for (const auto& [id, e] : batch) {
      auto it = model.find(id);
      if (it == model.end() || !plane::entry_beats(it->second, e)) model[id] = e;
    }
  }
  auto snap = load();
  // One run per build: none was merged away or dropped, so the lookups really choose among nine
  // runs.
  ASSERT_EQ(snap->runs().size(), 9u);

  std::vector<uint64_t> probe;
  for (const auto& [id, e] : model) {
    if (rng() % 7 == 0) probe.push_back(id);
  }
  // On top of about one in seven held ids come 2000 random ones, which may be held, absent or
  // repeated.
  for (int i = 0; i < 2000; ++i) probe.push_back(random_id());
  std::shuffle(probe.begin(), probe.end(), rng);
  plane::PlaneFiles files{snap, plane::DenseGate::all()};
  auto batch = plane::plane_lookup_batch(shard_, &files, probe);
  ASSERT_TRUE(batch.ok()) << batch.error().text();
  for (size_t i = 0; i < probe.size(); ++i) {
    const auto it = model.find(probe[i]);
    const std::optional<plane::PlaneEntry> want =
        it == model.end() ? std::nullopt : std::optional<plane::PlaneEntry>(it->second);
    ASSERT_EQ(batch.value()[i], want) << probe[i];
    // Single lookups read every page from the device: a sample of them.
    if (i % 16 == 0) {
      auto one = plane::plane_lookup_ids(shard_, snap.get(), probe[i]);
      ASSERT_TRUE(one.ok());
      ASSERT_EQ(one.value(), want) << probe[i];
    }
  }

  auto cursor = plane::idrun_overlay_collect(shard_, snap, snap->runs(), nullptr);
  ASSERT_TRUE(cursor.ok());
  // The cursor has to agree with the model as well, in ascending id order and with one entry per
  // id.
  const auto walked = drain(cursor.value());
  ASSERT_EQ(walked.size(), model.size());
  size_t i = 0;
  for (const auto& [id, e] : model) {
    ASSERT_EQ(walked[i], e) << id;
    ++i;
  }
}

TEST_F(IdrunLookup, ConcurrentReadersShareOneSnapshot) {
  golden::write_runs(runs_, {range_entries(0, 3000, 2, 1), range_entries(1, 3000, 2, 2)});
  auto snap = load();
  plane::FilePlanePages source;  // keeps no state between calls
  // The fixture's counting source changes its counters on each call without a lock, so four
  // threads must not share it; this plain one they can.
  plane::PlaneShard s{log_, 1, false, &source};
  // With a dense image this gate would hide these small ids. The shard above was built without
  // one, so they are all looked up.
  plane::PlaneFiles files{snap, plane::DenseGate::none()};
  // Readers count mismatches here, and the main thread checks the sum once they have all been
  // joined.
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      std::vector<uint64_t> ids;
      // Reader t asks for t, t + 4, t + 8 and so on, so the four together cover 0 to 5999. Even
      // ids come from the gen 1 run, odd ones from the gen 2 run.
      for (uint64_t id = t; id < 6000; id += 4) ids.push_back(id);
      for (int round = 0; round < 3; ++round) {
        auto got = plane::plane_lookup_batch(s, &files, ids);
        if (!got.ok()) {
          ++wrong;
          continue;
        }
        for (size_t i = 0; i < ids.size(); ++i) {
          const auto& e = got.value()[i];
          if (!e || e->id != ids[i] || e->gen != (ids[i] % 2 == 0 ? 1u : 2u)) ++wrong;
        }
        auto cursor = plane::idrun_overlay_collect(s, snap, snap->runs(), nullptr);
        // Serves as both the next id due and the count of entries taken. A cursor that stops
        // early, by error or by ending, leaves it short of 6000 and is caught after the loop.
        uint64_t expect = 0;
        for (;;) {
          auto next = plane::run_merge_next(cursor.value());
          if (!next.ok() || !next.value()) break;
          if (next.value()->id != expect++) ++wrong;
        }
        if (expect != 6000) ++wrong;
      }
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);
}

// ---- Through the shard's batched reader and the belt ---------------------------------

TEST_F(IdrunLookup, ShardReaderServesPlanePagesAndForgetsThem) {
  // 300 entries take a header on page 1 and data pages 2 to 4, the four pages that the forget call
  // names further down.
  golden::write_runs(runs_, {range_entries(10, 300, 1, 4)});
  auto snap = load();
  belt::Belt belt(64ull << 20, runtime::HashKey{7, 9});
  store::ShardEngine engine(log_, ::open(log_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  const io::ShardPages pages = engine.pages(&belt);
  // The belt files pages under the engine's own key, so admitting and looking up by hand must use
  // the same one.
  const uint64_t key = engine.belt_file_key;
  plane::ShardPlanePages source(pages);
  plane::PlaneShard s{log_, 1, true, &source};
  auto e = plane::plane_lookup_ids(s, snap.get(), 200);
  ASSERT_TRUE(e.ok()) << e.error().text();
  ASSERT_TRUE(e.value().has_value());
  EXPECT_EQ(e.value()->gen, 4u);
  // A resident copy of a run's page leaves the belt with the run.
  const golden::Page header = golden::run_pages(1, range_entries(10, 300, 1, 4), 0).pages.at(1);
  // The header is admitted by hand, so the test does not depend on what the lookup left in the
  // belt. The presence check that follows shows that the later miss comes from forget_pages.
  belt.admit(key, belt::kKindImage, plane::plane_page_key(1), belt::PageRef::new_single(header.data()),
             belt::kOriginDemand, 0, belt::kNoClass, nullptr, 0);
  EXPECT_TRUE(belt::belt_lookup_at(belt, key, belt::kKindImage, plane::plane_page_key(1)).present());
  source.forget_pages(1, 4);
  EXPECT_FALSE(belt::belt_lookup_at(belt, key, belt::kKindImage, plane::plane_page_key(1)).present());
}

}  // namespace
