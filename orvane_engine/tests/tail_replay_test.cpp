#include "orvane_engine/src/opening/tail_replay.hpp"

#include <array>
#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/src/os_error.hpp"
#include "orvane_engine/tests/log_fixture.hpp"

namespace {

using namespace log_fixture;
using namespace orvane_engine::opening;
using namespace orvane_engine::store;
using Slot = std::array<uint8_t, kSlot>;

// The table as an ordered map, for comparisons.
struct Want {
  uint64_t offset;
  uint32_t generation;
  uint8_t flags;
  bool operator==(const Want&) const = default;
};
std::map<uint64_t, Want> as_map(const LiveIdMap& table) {
  std::map<uint64_t, Want> m;
  for (const auto& [id, v] : table.entries) m[id] = Want{v.offset, v.generation, v.flags};
  return m;
}

void PrintTo(const Want& w, std::ostream* os) {
  *os << "{offset " << w.offset << ", gen " << w.generation << ", flags " << int(w.flags) << "}";
}

TailReplay replayed(WalkHarness& h, uint64_t from = 0, bool grid = false, bool edges = false) {
  auto r = open_tail_replay(h.source(nullptr, grid, edges), from);
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r.ok() ? std::move(r).value() : TailReplay{};
}

// ---- grid containers, byte by byte ------------------------------------------

Slot grid_store_marker() {
  Slot c{};
  c[0] = 0xE0;
  c[1] = 12;
  le(c.data() + 8, be_text("KORVELGS"), 8);
  return c;
}
// A T_X run header: addressed (byte 1 bit 7, an id) or not (id 0).
Slot tx_run(uint64_t id, uint32_t gen, uint64_t elements, uint64_t locator, uint8_t dtype = 1, uint8_t layout = 2) {
  Slot c{};
  c[0] = 0xE0;
  c[1] = id != 0 ? 0x88 : 0x08;
  le(c.data() + 2, gen, 4);
  c[6] = dtype;
  c[7] = layout;
  le(c.data() + 8, id, 8);
  le(c.data() + 16, elements, 8);
  le(c.data() + 24, locator, 8);
  return c;
}
Slot grid_header(uint32_t runs, uint64_t header_page) {
  Slot c{};
  c[0] = 0xE0;
  c[1] = 13;
  le(c.data() + 8, runs, 4);
  le(c.data() + 16, header_page, 8);
  le(c.data() + 24, be_text("KORVELGC"), 8);
  return c;
}

// ---------------------------------------------------------------------------

TEST(TailReplay, EqualGenerationsGoToTheLaterContainer) {
  LogBytes log;
  const uint64_t a7 = log.record(7, 2);
  const uint64_t b7 = log.record(7, 2);
  const uint64_t a8 = log.record(8, 3);
  log.record(8, 2);  // lower and later: loses
  log.record(9, 1);
  log.record(9, 5);
  const uint64_t t9 = log.tombstone(9, 5);  // equal and later: the tombstone wins
  log.record(12, 4);
  log.records_to(kMiB, 1000);
  const uint64_t c12 = log.record(12, 4);  // across a chunk boundary
  log.pad_to_page();
  WalkHarness h(log);

  const TailReplay r = replayed(h);
  const std::map<uint64_t, Want> m = as_map(r.table);
  EXPECT_NE(a7, b7);
  EXPECT_EQ(m.at(7), (Want{b7, 2, kReplayRecord}));
  EXPECT_EQ(m.at(8), (Want{a8, 3, kReplayRecord}));
  EXPECT_EQ(m.at(9), (Want{t9, 5, kReplayTombstone}));
  EXPECT_EQ(m.at(12), (Want{c12, 4, kReplayRecord}));
  EXPECT_EQ(r.log_end, log.size()) << "no empty container: the end of the file";
  EXPECT_EQ(r.tombstones, 1u);
  EXPECT_EQ(r.records, c12 / kSlot + 1);
  EXPECT_TRUE(r.updated_ids_seen);

  // Kept in log order, the entries make the same table once entered.
  auto kept = open_tail_replay(h.source(nullptr, false, false), 0, {}, ReplayKeep::kInOrder);
  ASSERT_TRUE(kept.ok()) << kept.error().text();
  TailReplay& k = kept.value();
  EXPECT_TRUE(k.table.entries.empty());
  EXPECT_EQ(k.in_order.size(), r.records) << "one entry per container met";
  EXPECT_EQ(k.in_order[2].id, 8u);
  EXPECT_EQ(k.in_order[2].offset, a8);
  EXPECT_EQ(k.log_end, r.log_end);
  EXPECT_EQ(k.records, r.records);
  tail_replay_enter(k);
  EXPECT_EQ(as_map(k.table), m);

  // Entered as the walk goes with runs held as groups, into the same table,
  // whatever room it is given for scattered ids.
  for (const uint64_t room : {log.size() / kSlot, uint64_t{kMiB / kSlot}, uint64_t{0}}) {
    SCOPED_TRACE("room " + std::to_string(room));
    auto beside = open_tail_replay(h.source(nullptr, false, false), 0, {}, ReplayKeep::kRunsInTable, UINT64_MAX, room);
    ASSERT_TRUE(beside.ok()) << beside.error().text();
    EXPECT_TRUE(beside.value().in_order.empty());
    EXPECT_EQ(as_map(beside.value().table), m);
    EXPECT_EQ(beside.value().largest_entered, m.rbegin()->first);
    EXPECT_EQ(beside.value().log_end, r.log_end);
    EXPECT_EQ(beside.value().records, r.records);
  }
}

// The table made with runs holds an append's runs as group entries:
// rewrites inside and across runs, runs broken by other ids, tombstones, runs
// crossing chunks and a tail of scattered ids must still make the table each
// container entered one by one makes.
TEST(TailReplay, RunsEnteredAsGroupsMakeTheTableOfEachContainer) {
  struct Case {
    const char* name;
    void (*write)(LogBytes&);
  };
  const Case cases[] = {
      {"a fresh run across chunks", [](LogBytes& log) { log.records_to(3 * kMiB + 4096, 1); }},
      {"a run rewritten inside by a newer and an older generation",
       [](LogBytes& log) {
         log.records_to(kMiB, 1);
         for (uint64_t id = 100; id < 300; ++id) log.record(id, 2);  // newer: wins
         for (uint64_t id = 200; id < 260; ++id) log.record(id, 1);  // older: loses
         for (uint64_t id = 250; id < 270; ++id) log.record(id, 2);  // equal and later: wins
       }},
      {"runs broken by tombstones, edges and scattered ids",
       [](LogBytes& log) {
         for (uint64_t id = 1; id < 5000; ++id) {
           if (id % 97 == 0) log.tombstone(id, 1);
           else if (id % 131 == 0) log.record(1'000'000 + id * 7, 1);
           else log.record(id, 1);
           if (id % 499 == 0) log.edge(id, 1);
         }
         for (uint64_t id = 4000; id > 3000; --id) log.record(id, 3);  // a descending rewrite
         log.tombstone(4500, 1);                                      // equal and later: dead
       }},
      {"two runs meeting inside a group, then a third pattern",
       [](LogBytes& log) {
         for (uint64_t id = 1; id <= 40; ++id) log.record(id, 1);
         log.pad();
         for (uint64_t id = 41; id <= 128; ++id) log.record(id, 1);
         log.pad();
         for (uint64_t id = 10; id <= 20; ++id) log.record(id, 4);
       }},
      {"scattered ids only",
       [](LogBytes& log) {
         for (uint64_t k = 0; k < 40'000; ++k) log.record((k * 2654435761u) % 1'000'003, 1 + k % 3);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogBytes log;
    c.write(log);
    log.pad_to_page();
    WalkHarness h(log);
    const std::map<uint64_t, Want> want = as_map(replayed(h).table);
    for (const uint64_t room : {log.size() / kSlot, uint64_t{kMiB / kSlot}}) {
      auto beside = open_tail_replay(h.source(nullptr, false, false), 0, {}, ReplayKeep::kRunsInTable, UINT64_MAX, room);
      ASSERT_TRUE(beside.ok()) << beside.error().text();
      EXPECT_EQ(as_map(beside.value().table), want) << "room " << room;
      EXPECT_EQ(beside.value().table.entries.size(), want.size()) << "room " << room;
      for (const auto& [id, w] : want) {
        const LiveIdHit hit = beside.value().table.find(id);
        ASSERT_TRUE(hit) << id;
        ASSERT_EQ((Want{hit->offset, hit->generation, hit->flags}), w) << id;
      }
    }
  }
}

TEST(TailReplay, TombstonesAndEdgesAreFlagged) {
  LogBytes log;
  const uint64_t r1 = log.record(1, 1);
  const uint64_t t1 = log.tombstone(1, 2);
  const uint64_t e100 = log.edge(100, 1);
  log.edge(101, 1);
  const uint64_t et101 = log.edge_tombstone(101, 2);
  const uint64_t et102 = log.edge_tombstone(102, 1);
  const uint64_t e103 = log.put(0x2E, 0, 1, 1, 103);  // (kind & 0xF1) != 0x20, still family 2
  const uint64_t v50 = log.record(50, 1, 0x44);       // a vector RUN header
  log.record(51, 1, 0x48);                            // a cell line: passed over
  log.record(52, 1, 0x30);                            // an owned-object container
  log.record(53, 1, 0x50);
  const uint64_t s54 = log.record(54, 1, 0x40);  // a SimHash code
  const uint64_t p55 = log.record(55, 1, 0x42);  // a layout-1 vector piece
  log.record(56, 1, 0xE0);                       // T_X family in a plain store: passed over
  const uint64_t t57 = log.put(0x03, 0, 1, 1, 57);  // a family-0 tombstone kind of another number
  log.pad_to_page();
  (void)r1;

  for (const bool tracked : {true, false}) {
    SCOPED_TRACE(tracked ? "edges tracked" : "edges not tracked");
    WalkHarness h(log);
    const TailReplay r = replayed(h, 0, false, tracked);
    std::map<uint64_t, Want> want = {
        {1, {t1, 2, kReplayTombstone}}, {50, {v50, 1, kReplayRecord}}, {54, {s54, 1, kReplayRecord}},
        {55, {p55, 1, kReplayRecord}},  {57, {t57, 1, kReplayTombstone}},
    };
    if (tracked) {
      want[100] = {e100, 1, kReplayEdge};
      want[101] = {et101, 2, kReplayEdgeTombstone};
      want[102] = {et102, 1, kReplayEdgeTombstone};
      want[103] = {e103, 1, kReplayEdge};
    }
    EXPECT_EQ(as_map(r.table), want);
    EXPECT_EQ(r.tombstones, 2u) << "record tombstones only";
    EXPECT_EQ(r.records, 15u) << "every container with a generation, pads excluded";
    EXPECT_TRUE(r.holds_vector_runs);
    EXPECT_TRUE(r.updated_ids_seen);
  }
}

TEST(TailReplay, SupersedingContainersAndVectorRunsAreNoticed) {
  struct Case {
    const char* name;
    void (*build)(LogBytes&);
    bool edges;
    bool updated, vector_runs;
  };
  const std::vector<Case> cases = {
      {"first generations only", [](LogBytes& l) { l.record(1, 1), l.record(2, 1); }, true, false, false},
      {"a record of generation 2", [](LogBytes& l) { l.record(1, 2); }, true, true, false},
      {"a record tombstone", [](LogBytes& l) { l.tombstone(1, 1); }, false, true, false},
      {"an edge tombstone, edges tracked", [](LogBytes& l) { l.edge_tombstone(1, 1); }, true, true, false},
      {"an edge tombstone, edges not tracked", [](LogBytes& l) { l.edge_tombstone(1, 1); }, false, false, false},
      {"an edge of generation 2", [](LogBytes& l) { l.edge(1, 2); }, true, false, false},
      {"a vector RUN header", [](LogBytes& l) { l.record(1, 1, 0x44); }, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogBytes log;
    c.build(log);
    log.pad_to_page();
    WalkHarness h(log);
    const TailReplay r = replayed(h, 0, false, c.edges);
    EXPECT_EQ(r.updated_ids_seen, c.updated);
    EXPECT_EQ(r.holds_vector_runs, c.vector_runs);
  }
}

TEST(TailReplay, TheFirstAllZeroContainerEndsTheWrittenLog) {
  struct Case {
    const char* name;
    uint64_t zero_at;  // offset of the first empty slot
    uint64_t from;     // the watermark the replay starts at
  };
  const std::vector<Case> cases = {
      {"inside the first page", 640, 0},
      {"the first container of the second chunk", kMiB, 0},
      {"a tail whose first container is empty", 2 * kPage, 2 * kPage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogBytes log;
    log.records_to(c.zero_at, 1);
    log.zeros_to(c.zero_at + kSlot);
    log.record(900'000, 1);  // written after the end: never replayed
    log.records_to(c.zero_at + 3 * kPage, 800'000);
    WalkHarness h(log);
    const TailReplay r = replayed(h, c.from);
    EXPECT_EQ(r.log_end, c.zero_at);
    EXPECT_EQ(r.table.entries.size(), (c.zero_at - c.from) / kSlot);
    EXPECT_EQ(r.records, (c.zero_at - c.from) / kSlot);
    EXPECT_EQ(r.table.find(900'000), nullptr);
  }
}

TEST(TailReplay, ATailPastTheFileReplaysNothingAndEndsAtThePageAlignedSize) {
  LogBytes log;
  log.records_to(3 * kPage, 1);
  log.zeros_to(3 * kPage + 200);
  WalkHarness h(log);
  const TailReplay r = replayed(h, 8 * kPage);
  EXPECT_TRUE(r.table.entries.empty());
  EXPECT_EQ(r.log_end, 3 * kPage);
}

// The open's replay reads past durable_end: it is 0 while the open runs.
TEST(TailReplay, TheOpensReplayReadsPastTheDurableEndAndLiveWalksDoNot) {
  LogBytes log;
  log.records_to(2 * kPage, 1);
  WalkHarness h(log);
  EXPECT_EQ(replayed(h).table.entries.size(), 2 * kPage / kSlot);
  auto live = replay_log(h.source(), 0, UINT64_MAX, WalkBound::kDurableEnd, ReplayFilter::every_id());
  ASSERT_TRUE(live.ok());
  EXPECT_TRUE(live.value().table.entries.empty());
  EXPECT_EQ(live.value().log_end, 0u);
}

TEST(TailReplay, AGridStoreStepsOverItsRunsAcrossChunks) {
  LogBytes log;
  log.raw(grid_store_marker());
  log.pad_to_page();
  // A run whose data cross the first chunk boundary; its data containers
  // look like records and must be stepped over.
  const uint64_t run_end = kMiB + 2 * kPage;
  const uint64_t h77 = log.raw(tx_run(77, 3, (run_end - kPage - kSlot) / kSlot * 8, kPage + kSlot));
  log.records_to(run_end, 500'000);
  for (uint64_t off = kPage + kSlot; off < run_end; off += kSlot) log.at(off)[2] = 9;  // generation 9
  const uint64_t r5 = log.record(5, 1);
  log.raw(tx_run(0, 1, 8, log.size() + kSlot));  // an unaddressed run: counted, not entered
  log.record(600'000, 7);                         // its one data container
  log.pad_to_page();
  // A grid value: header page P with two run headers, data on the next page,
  // the next value at Q.
  const uint64_t page = log.size();
  const uint64_t next = page + 2 * kPage;
  log.raw(grid_header(2, next));
  const uint64_t h200 = log.raw(tx_run(200, 1, 16, page + kPage));
  const uint64_t h201 = log.raw(tx_run(201, 2, 16, page + kPage + 2 * kSlot));
  log.pad_to_page();
  log.records_to(next, 700'000);
  const uint64_t r6 = log.record(6, 1);
  log.pad_to_page();

  WalkHarness h(log);
  const TailReplay r = replayed(h, 0, /*grid=*/true);
  const std::map<uint64_t, Want> want = {
      {77, {h77, 3, kReplayRecord}},   {5, {r5, 1, kReplayRecord}},   {200, {h200, 1, kReplayRecord}},
      {201, {h201, 2, kReplayRecord}}, {6, {r6, 1, kReplayRecord}},
  };
  EXPECT_EQ(as_map(r.table), want);
  EXPECT_EQ(r.records, 6u) << "run headers and plain records, no data container";
  EXPECT_EQ(r.log_end, log.size());
}

TEST(TailReplay, ATornGridHeaderEndsTheDataAndAForeignOneFailsTheReplay) {
  struct Case {
    const char* name;
    Slot header;
    bool foreign;
    std::string text;
  };
  const uint64_t at = kPage + 2 * kSlot;
  const std::string refusal =
      " at offset " + std::to_string(at) +
      ": this release cannot judge it, so it refuses and touches nothing (never the torn boundary, never punched; "
      "ledger 71); open this store with the release that wrote it";
  const std::vector<Case> cases = {
      {"a run past the end of the log", tx_run(9, 1, 8 * 10'000, at + kSlot), false, ""},
      {"a header with its kind bit 0 set", [&] {
         Slot c = tx_run(9, 1, 8, at + kSlot);
         c[0] = 0xE1;
         return c;
       }(), false, ""},
      {"a dtype of another release", tx_run(9, 1, 8, at + kSlot, 15, 2), true,
       "grid_written_by_another_release: grid dtype 15 (this release knows dtypes 1..=14)" + refusal},
      {"a layout of another release", tx_run(9, 1, 8, at + kSlot, 6, 3), true,
       "grid_written_by_another_release: grid layout 3 for dtype 6 (this release reads layout 2, and 3 for bf16x4 / "
       "mxfp4x16 / bf16e4)" + refusal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogBytes log;
    log.raw(grid_store_marker());
    log.pad_to_page();
    log.record(1, 1);
    log.record(2, 1);
    log.raw(c.header);
    log.records_to(3 * kPage, 100);
    WalkHarness h(log);
    auto r = open_tail_replay(h.source(nullptr, true), 0);
    if (c.foreign) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.text);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r.value().log_end, at);
    EXPECT_EQ(r.value().table.entries.size(), 2u);
  }
}

TEST(TailReplay, AGridHeaderWithoutItsHeaderPageEndsTheData) {
  LogBytes log;
  log.raw(grid_store_marker());
  log.pad_to_page();
  log.record(1, 1);
  log.pad_to_page();
  const uint64_t page = log.size();
  log.raw(grid_header(1, page + 2 * kPage));
  log.raw(tx_run(200, 1, 8, page + kPage));
  log.zeros_to(page + kPage);  // slot 2 empty, not a pad: no header page
  log.records_to(page + 3 * kPage, 100);
  WalkHarness h(log);
  const TailReplay r = replayed(h, 0, true);
  EXPECT_EQ(r.log_end, page);
  EXPECT_EQ(r.table.entries.size(), 1u);
}

TEST(TailReplay, AGridLogGoesOnAtTheNextHeaderPagePastOneThatIsMissing) {
  // Four values, each a header page (one run header at slot 0, pads) and
  // one data page; the third value's header page is lost (zeros) or sealed
  // (pads), or holds a torn header.
  for (int damage = 0; damage < 3; ++damage) {
    SCOPED_TRACE(damage);
    LogBytes log;
    log.raw(grid_store_marker());
    log.pad_to_page();
    std::vector<uint64_t> heads;
    for (uint64_t v = 0; v < 4; ++v) {
      const uint64_t page = log.size();
      heads.push_back(page);
      if (v == 2 && damage == 0) {
        log.zeros_to(page + kPage);
      } else if (v == 2 && damage == 1) {
        log.pad();
      } else {
        Slot h = tx_run(100 + v, 1, 8 * 64, page + kPage);
        if (v == 2) h[0] = 0xE1;  // kind bit 0 set: torn
        log.raw(h);
      }
      log.pad_to_page();
      log.records_to(page + 2 * kPage, 1'000'000 * (v + 1));  // run data that looks like records
    }
    WalkHarness h(log);
    const TailReplay r = replayed(h, 0, true);
    const std::map<uint64_t, Want> want = {
        {100, {heads[0], 1, kReplayRecord}}, {101, {heads[1], 1, kReplayRecord}}, {103, {heads[3], 1, kReplayRecord}}};
    EXPECT_EQ(as_map(r.table), want);
    EXPECT_EQ(r.log_end, log.size());
    const std::vector<std::pair<uint64_t, uint64_t>> skipped = {{heads[2], heads[3]}};
    EXPECT_EQ(r.skipped, skipped);
  }
}

TEST(ReplayFilter, EntersOnlyPlacementForeignIds) {
  struct Case {
    uint64_t n, index;
    uint8_t mode;
    uint64_t id;
    bool admits;
  };
  const std::vector<Case> cases = {
      {1, 0, 2, 5, true},    {4, 1, 2, 5, true},     // mode 2: every id
      {1, 0, 0, 5, false},   {0, 0, 0, 5, false},    // one partition owns everything
      {4, 1, 0, 5, false},   {4, 1, 0, 6, true},     // by residue
      {4, 1, 0, 3, true},    {4, 1, 1, 3, false},    // mode bit 0: ids below 16 stay
      {4, 1, 1, 16 * 5 + 2, false},                  // (id / 16) mod n = index
      {4, 1, 1, 16 * 6 + 2, true},  {4, 1, 3, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("n " + std::to_string(c.n) + " index " + std::to_string(c.index) + " mode " +
                 std::to_string(c.mode) + " id " + std::to_string(c.id));
    EXPECT_EQ((ReplayFilter{c.n, c.index, c.mode}.admits(c.id)), c.admits);
  }
}

TEST(ForeignIdsMerge, MergesTheForeignIdsBelowTheWatermarkByPrecedence) {
  LogBytes log;
  const uint64_t a3 = log.record(3, 4);
  const uint64_t a5 = log.record(5, 1);
  const uint64_t a7 = log.record(7, 2);
  log.record(4, 9);  // owned by partition 0 of 2: not replayed
  const uint64_t t9 = log.tombstone(9, 3);
  log.edge(11, 1);  // edges are never merged
  log.pad_to_page();
  const uint64_t watermark = log.size();
  log.record(13, 1);  // above the watermark: the tail's, not the merge's
  log.pad_to_page();
  WalkHarness h(log);

  const LiveIdMap tail = [] {
    LiveIdMap t;
    t.entries[3] = {kMiB, 1, kReplayRecord};      // lower: replaced
    t.entries[5] = {kMiB + 64, 2, kReplayRecord};  // higher: kept
    t.entries[7] = {kMiB + 128, 2, kReplayRecord};  // equal and later: kept
    return t;
  }();
  LiveIdMap target = tail;
  const ReplayFilter filter{2, 0, 0};
  // At open durable_end is still 0: the merge reads the file.
  auto merged = foreign_ids_merge(h.source(nullptr, false, true), watermark, target, filter, WalkBound::kFileEnd);
  ASSERT_TRUE(merged.ok()) << merged.error().text();
  EXPECT_EQ(merged.value(), 4u);
  const std::map<uint64_t, Want> want = {
      {3, {a3, 4, kReplayRecord}},
      {5, {kMiB + 64, 2, kReplayRecord}},
      {7, {kMiB + 128, 2, kReplayRecord}},
      {9, {t9, 3, kReplayTombstone}},
  };
  EXPECT_EQ(as_map(target), want);
  (void)a5, (void)a7;

  // A live engine's merge keeps to its durable end; a failed walk leaves the
  // target as it was.
  LiveIdMap untouched = tail;
  auto nothing = foreign_ids_merge(h.source(), watermark, untouched, filter, WalkBound::kDurableEnd);
  ASSERT_TRUE(nothing.ok());
  EXPECT_EQ(nothing.value(), 0u);
  LogWalkSource broken = h.source();
  broken.pages.log_fd = -1;
  auto failed = foreign_ids_merge(broken, watermark, untouched, filter, WalkBound::kFileEnd);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), base::os_error_text(EBADF));
  EXPECT_EQ(as_map(untouched), as_map(tail));
}

TEST(LiveIds, TheLiveRecordsOfTheDurableLogAscendingAndOnce) {
  LogBytes log;
  log.record(50, 1);
  log.record(9, 1);
  log.record(3, 1);
  log.tombstone(3, 1);  // its last container is a tombstone: left out
  log.tombstone(9, 1);
  log.record(9, 2);  // written again after its tombstone
  log.record(50, 1);  // twice: once in the answer
  log.edge(7, 1);
  log.edge(60, 1);
  log.record(1ull << 63, 1);
  log.pad_to_page();
  const uint64_t durable = log.size();
  log.record(4, 1);  // past durable_end: an append still in flight
  log.pad_to_page();
  WalkHarness h(log);
  h.set_durable(durable);

  auto ids = log_live_ids(h.source(nullptr, false, true));
  ASSERT_TRUE(ids.ok()) << ids.error().text();
  const std::vector<uint64_t> want = {9, 50, 1ull << 63};
  EXPECT_EQ(ids.value(), want);

  std::vector<uint8_t> bytes(8 * want.size());
  encode_ids_le(ids.value(), bytes.data());
  const std::vector<uint8_t> want_bytes = {9, 0, 0, 0, 0, 0, 0, 0, 50, 0, 0, 0, 0, 0, 0, 0,
                                           0, 0, 0, 0, 0, 0, 0, 0x80};
  EXPECT_EQ(bytes, want_bytes);

  WalkHarness empty{LogBytes{}};
  empty.set_durable(0);
  auto none = log_live_ids(empty.source());
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none.value().empty());
}

}  // namespace
