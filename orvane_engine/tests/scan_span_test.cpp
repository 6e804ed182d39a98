// The tiered span reader over a log written by the test: every byte of the
// span visited exactly once whatever is resident, what it admits to the belt,
// the page rounding of the span, and a device read that comes back short.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/scan/scan_span.hpp"
#include "orvane_engine/tests/log_fixture.hpp"

namespace {

namespace scan = orvane_engine::scan;
namespace io = orvane_engine::io;
using log_fixture::kMiB;
using log_fixture::kPage;
using log_fixture::LogBytes;
using log_fixture::WalkHarness;

LogBytes numbered_log(uint64_t pages) {
  LogBytes log;
  log.records_to(pages * kPage, 1000);
  return log;
}

// What a span showed its visitor: every byte's visit count and content.
struct Seen {
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> visits;
  std::vector<std::pair<uint64_t, uint64_t>> pieces;
  explicit Seen(uint64_t len) : bytes(len, 0), visits(len, 0) {}
  void operator()(uint64_t off, const uint8_t* b, uint64_t len) {
    pieces.emplace_back(off, len);
    for (uint64_t i = 0; i < len; ++i) {
      bytes[off + i] = b[i];
      ++visits[off + i];
    }
  }
};

// A task's visitor under a shared budget: what it saw, and the fewest units
// the budget had free at any visit.
struct Watch {
  Seen seen;
  scan::SpanBudget& budget;
  uint64_t least_free = UINT64_MAX;
  void operator()(uint64_t off, const uint8_t* b, uint64_t len) {
    least_free = std::min(least_free, budget.free_units());
    seen(off, b, len);
  }
};

struct Residency {
  const char* name;
  bool (*resident)(uint64_t page_index);
};

TEST(TieredSpan, EveryByteIsVisitedOnceWhateverIsResident) {
  const uint64_t pages = 800;  // 3.1 MiB: runs longer than one 1 MiB piece
  const LogBytes log = numbered_log(pages);
  for (const Residency& r : {Residency{"all", [](uint64_t) { return true; }},
                             Residency{"none", [](uint64_t) { return false; }},
                             Residency{"alternating", [](uint64_t i) { return i % 2 == 0; }},
                             Residency{"runs over 1 MiB", [](uint64_t i) { return (i / 300) % 2 == 1; }},
                             Residency{"first and last", [](uint64_t i) { return i == 0 || i == 799; }}}) {
    WalkHarness h(log);
    h.set_durable(log.size());
    for (uint64_t i = 0; i < pages; ++i) {
      if (r.resident(i)) h.make_resident(i * kPage);
    }
    const io::ShardPages view = h.engine().pages(&h.belt());
    Seen seen(log.size());
    ASSERT_TRUE(scan::scan_range_tiered_on_span(view, scan::span_source_log(view), 0, log.size(), {}, seen).ok())
        << r.name;
    for (uint64_t i = 0; i < log.size(); ++i) ASSERT_EQ(seen.visits[i], 1u) << r.name << " byte " << i;
    EXPECT_EQ(seen.bytes, log.bytes()) << r.name;
    for (const auto& [off, len] : seen.pieces) {
      EXPECT_EQ(off % kPage, 0u);
      EXPECT_EQ(len % kPage, 0u);
      EXPECT_LE(len, kMiB);
    }
    // The span fits half the belt: what was read is resident now.
    for (uint64_t i = 0; i < pages; ++i) EXPECT_TRUE(h.on_belt(i * kPage)) << r.name << " page " << i;
  }
}

TEST(TieredSpan, APieceCapReadsEveryByteOnceInAsManyReads) {
  const uint64_t pages = 800;  // 3.1 MiB: four pieces, three in flight uncapped
  const LogBytes log = numbered_log(pages);
  auto& placed = orvane_engine::runtime::snapshot[orvane_engine::runtime::Snapshot::kDevicePageReads];
  for (const uint64_t cap : {0u, 1u, 2u, 64u}) {
    WalkHarness h(log);
    h.set_durable(log.size());
    const io::ShardPages view = h.engine().pages(&h.belt());
    Seen seen(log.size());
    scan::SpanAdmit admit;
    admit.max_pieces = cap;
    const uint64_t before = placed.load();
    ASSERT_TRUE(scan::scan_range_tiered_on_span(view, scan::span_source_log(view), 0, log.size(), admit, seen).ok())
        << cap;
    EXPECT_EQ(placed.load() - before, 4u) << cap;
    for (uint64_t i = 0; i < log.size(); ++i) ASSERT_EQ(seen.visits[i], 1u) << cap << " byte " << i;
    EXPECT_EQ(seen.bytes, log.bytes()) << cap;
    // One piece at a time completes in the order it was asked for.
    if (cap == 1) {
      ASSERT_EQ(seen.pieces.size(), 4u);
      for (size_t k = 0; k < 4; ++k) EXPECT_EQ(seen.pieces[k].first, k * kMiB);
    }
  }
}

// Spans on several threads sharing one budget: every byte still visited once
// in as many reads as pieces of their runs of misses, a span with no unit
// free reads one piece at a time in order, a free unit is taken up, and every
// unit is back once the spans end.
TEST(TieredSpan, SpansSharingABudgetReadEveryByteOnceAndGiveItBack) {
  const uint64_t pages = 3200;  // 12.5 MiB: four spans of four pieces each
  const LogBytes log = numbered_log(pages);
  auto& placed = orvane_engine::runtime::snapshot[orvane_engine::runtime::Snapshot::kDevicePageReads];
  struct Case {
    uint64_t spans, units;
    bool holes;  // pages 300..599 of every 900 resident: several runs a span
    uint64_t limit = 0;  // max_pieces
  };
  for (const Case& c : {Case{1, 0, false}, Case{1, 3, false}, Case{4, 0, false}, Case{4, 2, false}, Case{4, 5, true},
                        Case{2, 64, true}, Case{1, 64, false, 2}, Case{4, 64, true, 3}}) {
    const std::string name = std::to_string(c.spans) + " spans, " + std::to_string(c.units) + " units" +
                             (c.holes ? ", holes" : "") + ", limit " + std::to_string(c.limit);
    WalkHarness h(log);
    h.set_durable(log.size());
    auto resident = [&](uint64_t i) { return c.holes && i % 900 >= 300 && i % 900 < 600; };
    for (uint64_t i = 0; i < pages; ++i) {
      if (resident(i)) h.make_resident(i * kPage);
    }
    const io::ShardPages view = h.engine().pages(&h.belt());
    scan::SpanBudget budget(c.units);
    const uint64_t per = pages / c.spans;
    scan::SpanAdmit admit;
    admit.budget = &budget;
    admit.max_pieces = c.limit;
    // The spans are the tasks of one scan: only the one reaching its end
    // reads ahead. A span reading ahead past its own end would put the next
    // span's first pages on the belt whenever it finished first, and that
    // span would then read them in fewer pieces than counted below.
    admit.tag = 1;
    admit.admit_figure = per * kPage;
    admit.scan_end = log.size();
    // The reads an independent count expects: each run of missing pages in
    // a span, in pieces of 1 MiB.
    uint64_t want_reads = 0;
    for (uint64_t t = 0; t < c.spans; ++t) {
      uint64_t run = 0;
      for (uint64_t i = t * per; i <= (t + 1) * per; ++i) {
        if (i < (t + 1) * per && !resident(i)) {
          ++run;
          continue;
        }
        want_reads += (run * kPage + kMiB - 1) / kMiB;
        run = 0;
      }
    }
    std::vector<Watch> watch;
    for (uint64_t t = 0; t < c.spans; ++t) watch.push_back(Watch{Seen(log.size()), budget});
    std::vector<bool> ok(c.spans, false);
    const uint64_t before = placed.load();
    {
      std::vector<std::thread> team;
      for (uint64_t t = 0; t < c.spans; ++t) {
        team.emplace_back([&, t] {
          ok[t] = scan::scan_range_tiered_on_span(view, scan::span_source_log(view), t * per * kPage,
                                                  (t + 1) * per * kPage, admit, watch[t])
                      .ok();
        });
      }
      for (std::thread& th : team) th.join();
    }
    for (uint64_t t = 0; t < c.spans; ++t) ASSERT_TRUE(ok[t]) << name << " span " << t;
    EXPECT_EQ(placed.load() - before, want_reads) << name;
    EXPECT_EQ(budget.free_units(), c.units) << name;
    for (uint64_t i = 0; i < log.size(); ++i) {
      uint32_t visits = 0;
      for (const Watch& w : watch) visits += w.seen.visits[i];
      ASSERT_EQ(visits, 1u) << name << " byte " << i;
      ASSERT_EQ(watch[(i / kPage) / per].seen.bytes[i], log.bytes()[i]) << name << " byte " << i;
    }
    if (c.units == 0) {
      for (const Watch& w : watch) {
        uint64_t last = 0;
        for (const auto& [off, len] : w.seen.pieces) {
          EXPECT_GE(off, last) << name;
          last = off + len;
        }
      }
    }
    // One span alone has more pieces to read at its first visit; no span
    // holds more units than its limit allows.
    if (c.spans == 1 && c.units > 0) {
      EXPECT_LT(watch[0].least_free, c.units) << name;
    }
    if (c.limit > 0) {
      for (const Watch& w : watch) EXPECT_LE(c.units - w.least_free, c.spans * (c.limit - 1)) << name;
    }
  }
}

TEST(TieredSpan, AFullyResidentSpanTakesNoRing) {
  const LogBytes log = numbered_log(16);
  WalkHarness h(log);
  h.set_durable(log.size());
  for (uint64_t i = 0; i < 16; ++i) h.make_resident(i * kPage);
  io::RingPool broken("broken", 64 * kMiB,
                      io::RingPoolEnv{[](uint64_t) -> io::IoResult<std::unique_ptr<io::UringRing>> {
                                        return io::IoError::msg("no ring for this test");
                                      },
                                      [] { return uint64_t{1}; }, [] { return std::chrono::milliseconds(1); }});
  const io::ShardPages view = h.engine().pages(&h.belt());
  Seen seen(log.size());
  ASSERT_TRUE(scan::scan_range_tiered_on_span(view, scan::span_source_log(view), 0, log.size(), {}, seen, &broken).ok());
  EXPECT_EQ(seen.pieces.size(), 16u);
  for (uint64_t i = 0; i < 16; ++i) EXPECT_EQ(seen.pieces[i], std::make_pair(i * kPage, kPage));
  // One page missing: the lease is needed, and its failure is the answer.
  h.belt().invalidate(h.engine().belt_file_key, 0, std::vector<uint64_t>{5 * kPage});
  Seen again(log.size());
  auto st = scan::scan_range_tiered_on_span(view, scan::span_source_log(view), 0, log.size(), {}, again, &broken);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "no ring for this test");
}

TEST(TieredSpan, TheSpanIsRoundedDownToWholePages) {
  const LogBytes log = numbered_log(8);
  WalkHarness h(log);
  h.set_durable(log.size());
  const io::ShardPages view = h.engine().pages(&h.belt());
  struct Case {
    uint64_t start, end;
    std::vector<std::pair<uint64_t, uint64_t>> want;
  };
  for (const Case& c : {Case{4100, 12287, {{4096, 4096}}}, Case{8192, 8192, {}}, Case{12288, 4096, {}},
                        Case{0, 8191, {{0, 4096}}}}) {
    Seen seen(log.size());
    const uint64_t spans = orvane_engine::runtime::op_extra[orvane_engine::runtime::OpExtra::kTieredSpans].load();
    ASSERT_TRUE(scan::scan_range_tiered_on_span(view, scan::span_source_log(view), c.start, c.end, {}, seen).ok());
    EXPECT_EQ(seen.pieces, c.want) << c.start << ".." << c.end;
    const uint64_t after = orvane_engine::runtime::op_extra[orvane_engine::runtime::OpExtra::kTieredSpans].load();
    EXPECT_EQ(after - spans, c.want.empty() ? 0u : 1u);
  }
}

TEST(TieredSpan, AdmissionFollowsTheDurableEndAndTheBeltBudget) {
  const LogBytes log = numbered_log(8);
  {
    // A log page whose end passes the durable end is not admitted; the ones before it are.
    WalkHarness h(log);
    h.set_durable(2 * kPage + 64);
    const io::ShardPages view = h.engine().pages(&h.belt());
    Seen seen(log.size());
    ASSERT_TRUE(scan::scan_range_tiered_on_span(view, scan::span_source_log(view), 0, 4 * kPage, {}, seen).ok());
    EXPECT_TRUE(h.on_belt(0));
    EXPECT_TRUE(h.on_belt(kPage));
    EXPECT_FALSE(h.on_belt(2 * kPage));
    EXPECT_FALSE(h.on_belt(3 * kPage));
  }
  {
    // A sibling figure above half the belt: nothing read is admitted, and no read-ahead.
    WalkHarness h(log, 4 * kMiB);
    h.set_durable(log.size());
    const io::ShardPages view = h.engine().pages(&h.belt());
    Seen seen(log.size());
    scan::SpanAdmit admit{1, 2 * kMiB + 1, 0, nullptr};
    ASSERT_TRUE(scan::scan_range_tiered_on_span(view, scan::span_source_log(view), 0, kPage, admit, seen).ok());
    EXPECT_FALSE(h.on_belt(0));
    EXPECT_FALSE(h.on_belt(kPage));
  }
  {
    // A disarmed belt: one run from the device, nothing admitted.
    WalkHarness h(log, 0);
    h.set_durable(log.size());
    const io::ShardPages view = h.engine().pages(&h.belt());
    Seen seen(log.size());
    ASSERT_TRUE(scan::scan_range_tiered_on_span(view, scan::span_source_log(view), 0, log.size(), {}, seen).ok());
    EXPECT_EQ(seen.pieces, (std::vector<std::pair<uint64_t, uint64_t>>{{0, log.size()}}));
    EXPECT_EQ(seen.bytes, log.bytes());
  }
}

TEST(TieredSpan, AnAdmittingSpanThatEndsItsScanReadsAhead) {
  const LogBytes log = numbered_log(12);
  struct Case {
    const char* what;
    scan::SpanAdmit admit;
    bool ahead;
  };
  for (const Case& c : {Case{"tag 0", {}, true}, Case{"the last span of its scan", {1, 4 * kPage, 4 * kPage, nullptr}, true},
                        Case{"a span before the scan's end", {1, 4 * kPage, 8 * kPage, nullptr}, false}}) {
    WalkHarness h(log);
    h.set_durable(log.size());
    const io::ShardPages view = h.engine().pages(&h.belt());
    Seen seen(log.size());
    ASSERT_TRUE(scan::scan_range_tiered_on_span(view, scan::span_source_log(view), 0, 4 * kPage, c.admit, seen).ok());
    for (uint64_t p = 4; p < 12; ++p) EXPECT_EQ(h.on_belt(p * kPage), c.ahead) << c.what << " page " << p;
  }
}

TEST(TieredSpan, AShortDeviceReadEndsTheSpan) {
  // The file holds three pages; the span asks for four.
  const LogBytes log = numbered_log(3);
  WalkHarness h(log, 0);
  h.set_durable(4 * kPage);
  const io::ShardPages view = h.engine().pages(&h.belt());
  Seen seen(4 * kPage);
  auto& shorts = orvane_engine::runtime::integrity_extra[orvane_engine::runtime::IntegrityExtra::kShortPageReads];
  const uint64_t before = shorts.load();
  auto st = scan::scan_range_tiered_on_span(view, scan::span_source_log(view), 0, 4 * kPage, {}, seen);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "short range read in scan_range_tiered_on_span");
  EXPECT_EQ(st.error().kind, io::IoError::Kind::kUnexpectedEof);
  EXPECT_EQ(shorts.load() - before, 1u);
  EXPECT_TRUE(seen.pieces.empty());
}

TEST(TieredSpan, SpansSharingARingCellLeaveItThere) {
  const LogBytes log = numbered_log(64);
  WalkHarness h(log, 0);
  h.set_durable(log.size());
  const io::ShardPages view = h.engine().pages(&h.belt());
  scan::ScanRingCell cell;
  scan::SpanAdmit admit{1, 0, log.size(), &cell};
  Seen seen(log.size());
  for (uint64_t a = 0; a < log.size(); a += 16 * kPage) {
    ASSERT_TRUE(scan::scan_range_tiered_on_span(view, scan::span_source_log(view), a, a + 16 * kPage, admit, seen).ok());
    ASSERT_TRUE(cell.ring.has_value());
  }
  EXPECT_EQ(seen.bytes, log.bytes());
}

}  // namespace

// Tasks reading spans handed out by one cursor, each task's spans through one
// call: every byte still visited once with its content, in as many reads as
// pieces of each span's runs of misses (a run never reaches past its span),
// the units all back at the end, and no task over its limit.
TEST(TieredSpan, FedSpansReadEveryByteOnceInTheirOwnPieces) {
  const uint64_t pages = 3000;  // 11.7 MiB
  const LogBytes log = numbered_log(pages);
  auto& placed = orvane_engine::runtime::snapshot[orvane_engine::runtime::Snapshot::kDevicePageReads];
  struct Case {
    uint64_t tasks, units, limit, span_pages;
    bool holes;  // pages 300..599 of every 900 resident
  };
  for (const Case& c : {Case{1, 0, 0, 700, false}, Case{1, 64, 0, 300, true}, Case{3, 5, 0, 257, true},
                        Case{4, 64, 3, 1, false}, Case{4, 64, 0, 1000, true}, Case{2, 2, 2, 3000, false}}) {
    const std::string name = std::to_string(c.tasks) + " tasks, " + std::to_string(c.units) + " units, limit " +
                             std::to_string(c.limit) + ", spans of " + std::to_string(c.span_pages) + " pages" +
                             (c.holes ? ", holes" : "");
    WalkHarness h(log);
    h.set_durable(log.size());
    auto resident = [&](uint64_t i) { return c.holes && i % 900 >= 300 && i % 900 < 600; };
    for (uint64_t i = 0; i < pages; ++i) {
      if (resident(i)) h.make_resident(i * kPage);
    }
    const io::ShardPages view = h.engine().pages(&h.belt());
    scan::SpanBudget budget(c.units);
    scan::SpanAdmit admit;
    admit.budget = &budget;
    admit.max_pieces = c.limit;
    // The independent count: each span's runs of missing pages in 1 MiB pieces.
    uint64_t want_reads = 0;
    for (uint64_t a = 0; a < pages; a += c.span_pages) {
      const uint64_t z = std::min(pages, a + c.span_pages);
      uint64_t run = 0;
      for (uint64_t i = a; i <= z; ++i) {
        if (i < z && !resident(i)) {
          ++run;
          continue;
        }
        want_reads += (run * kPage + kMiB - 1) / kMiB;
        run = 0;
      }
    }
    std::atomic<uint64_t> cursor{0};
    struct Feed final : scan::SpanFeed {
      std::atomic<uint64_t>& cursor;
      uint64_t pages, span_pages;
      Feed(std::atomic<uint64_t>& c, uint64_t p, uint64_t s) : cursor(c), pages(p), span_pages(s) {}
      bool next(uint64_t& start, uint64_t& end) override {
        const uint64_t i = cursor.fetch_add(1);
        if (i * span_pages >= pages) return false;
        start = i * span_pages * kPage;
        end = std::min(pages, (i + 1) * span_pages) * kPage;
        return true;
      }
    };
    std::vector<Watch> watch;
    for (uint64_t t = 0; t < c.tasks; ++t) watch.push_back(Watch{Seen(log.size()), budget});
    std::vector<bool> ok(c.tasks, false);
    const uint64_t before = placed.load();
    {
      std::vector<std::thread> team;
      for (uint64_t t = 0; t < c.tasks; ++t) {
        team.emplace_back([&, t] {
          Feed feed(cursor, pages, c.span_pages);
          ok[t] = scan::scan_spans_tiered_on_source(view, scan::span_source_log(view), feed, admit, watch[t]).ok();
        });
      }
      for (std::thread& th : team) th.join();
    }
    for (uint64_t t = 0; t < c.tasks; ++t) ASSERT_TRUE(ok[t]) << name << " task " << t;
    EXPECT_EQ(placed.load() - before, want_reads) << name;
    EXPECT_EQ(budget.free_units(), c.units) << name;
    for (uint64_t i = 0; i < log.size(); ++i) {
      uint32_t visits = 0;
      for (const Watch& w : watch) {
        visits += w.seen.visits[i];
        if (w.seen.visits[i] == 1) {
          ASSERT_EQ(w.seen.bytes[i], log.bytes()[i]) << name << " byte " << i;
        }
      }
      ASSERT_EQ(visits, 1u) << name << " byte " << i;
    }
    for (const Watch& w : watch) {
      for (const auto& [off, len] : w.seen.pieces) {
        // A piece lies within one span.
        EXPECT_EQ(off / (c.span_pages * kPage), (off + len - 1) / (c.span_pages * kPage)) << name << " at " << off;
      }
    }
    if (c.limit > 0) {
      for (const Watch& w : watch) {
        if (!w.seen.pieces.empty()) {
          EXPECT_LE(c.units - w.least_free, c.tasks * (c.limit - 1)) << name;
        }
      }
    }
  }
}
