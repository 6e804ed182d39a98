/*
 * Builds logs in memory, hands them to a WalkHarness with a chosen durable watermark, and compares
 * what read_log_range answers over whole pages with slices worked out by hand. A slice runs on
 * across pages until one ends in pads; there it is cut after the last record, and the next slice
 * starts at the following page. The watermark has to be set before the read, since a range past it
 * is refused. The other tests pin the refusal texts and the passing on of a read error.
 */
#include "orvane_engine/src/store/log_read.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvane_engine/tests/log_fixture.hpp"

namespace {

using namespace log_fixture;
using namespace orvane_engine::store;

// A slice as the test expects it: its log offset and its length.
struct Cut {
  uint64_t offset, len;
  bool operator==(const Cut&) const = default;
};
void PrintTo(const Cut& c, std::ostream* os) { *os << "[" << c.offset << ", +" << c.len << ")"; }

// Comparing whole vectors of these checks the number and order of the slices along with their
// bounds.
std::vector<Cut> cuts(const LogSlices& s) {
  std::vector<Cut> out;
  for (const LogSlice& x : s.slices) out.push_back(Cut{x.offset, x.len});
  return out;
}

// Page 0: full of records. Page 1: 10 records, then pads. Page 2: full of
// records but a pad in its middle. Page 3: pads only. Page 4: 3 records and
// pads. Page 5: records, its last container empty (not a pad).
LogBytes six_pages() {
  LogBytes log;
  log.records_to(kPage, 1);
  for (int i = 0; i < 10; ++i) log.record(100 + i, 1);
  log.pad_to_page();
  log.records_to(2 * kPage + 20 * kSlot, 200);
  log.pad();
  log.records_to(3 * kPage, 300);
  // The log already stands at 3 * kPage here, so it is the loop below that guarantees page 3 is
  // pads up to 4 * kPage.
  log.pad_to_page();
  while (log.size() < 4 * kPage) log.pad();
  for (int i = 0; i < 3; ++i) log.record(400 + i, 1);
  log.pad_to_page();
  // Stops one slot short of the page end and leaves that slot zero. Page 5 thus ends in something
  // empty that is no pad, and the slice over it keeps its full length.
  log.records_to(6 * kPage - kSlot, 500);
  log.zeros_to(6 * kPage);
  return log;
}

TEST(ReadLogRange, SlicesEndAtPagesThatCloseWithPads) {
  const LogBytes log = six_pages();
  WalkHarness h(log);
  h.set_durable(log.size());
  struct Case {
    const char* name;
    uint64_t offset, length;
    std::vector<Cut> want;
  };
  // In the first row page 0 has no pads at its end, so its slice runs on into page 1 and stops
  // after the 10 records there: kPage + 10 * kSlot.
  const std::vector<Case> cases = {
      {"two pages, the second ending in pads", 0, 2 * kPage, {{0, kPage + 10 * kSlot}}},
      {"a page of records alone runs to the range's end", 0, kPage, {{0, kPage}}},
      {"a slice over a page that does not close and one that does",
       kPage,
       4 * kPage,
       {{kPage, 10 * kSlot}, {2 * kPage, kPage}, {4 * kPage, 3 * kSlot}}},
      {"a pad inside a page does not cut it", 2 * kPage, kPage, {{2 * kPage, kPage}}},
      {"a page of pads only is an empty slice", 3 * kPage, kPage, {{3 * kPage, 0}}},
      {"the last slice is not trimmed", 4 * kPage, 2 * kPage, {{4 * kPage, 3 * kSlot}, {5 * kPage, kPage}}},
      {"a zero length", 2 * kPage, 0, {}},
      {"a zero length at the durable end", 6 * kPage, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_log_range(h.engine().pages(&h.belt()), c.offset, c.length);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(cuts(r.value()), c.want);
    for (const LogSlice& s : r.value().slices) {
      const auto bytes = r.value().slice_bytes(s);
      EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), log.bytes().begin() + static_cast<long>(s.offset)));
    }
  }
}

TEST(ReadLogRange, TwoPagesFromTheSecondMakeOneSliceOrTwo) {
  // Only the second page ends in pads: one slice; both do: two.
  for (const bool both : {false, true}) {
    SCOPED_TRACE(both ? "both pages end in pads" : "only the second");
    LogBytes log;
    log.records_to(kPage, 1);
    // With `both`, the records stop two slots short, which leaves room for the pads that close
    // this page.
    log.records_to(2 * kPage - (both ? 2 * kSlot : 0), 100);
    log.pad_to_page();
    log.records_to(2 * kPage + 5 * kSlot, 200);
    log.pad_to_page();
    WalkHarness h(log);
    h.set_durable(log.size());
    auto r = read_log_range(h.engine().pages(&h.belt()), kPage, 2 * kPage);
    ASSERT_TRUE(r.ok()) << r.error().text();
    const std::vector<Cut> want = both ? std::vector<Cut>{{kPage, kPage - 2 * kSlot}, {2 * kPage, 5 * kSlot}}
                                       : std::vector<Cut>{{kPage, kPage + 5 * kSlot}};
    EXPECT_EQ(cuts(r.value()), want);
  }
}

TEST(ReadLogRange, RefusesWhatIsNotWholeDurablePages) {
  const LogBytes log = six_pages();
  WalkHarness h(log);
  h.set_durable(2 * kPage);
  struct Case {
    const char* name;
    uint64_t offset, length;
    std::string text;
  };
  // The overflow row starts at 2^64 - 4096, which is a whole page. Adding 8192 wraps to 4096, a
  // value below the watermark, so only a separate overflow check can refuse it.
  const std::vector<Case> cases = {
      {"an offset inside a page", 100, kPage, "read_log_range: offset and length must be whole pages"},
      {"a length of part of a page", 0, 100, "read_log_range: offset and length must be whole pages"},
      {"overflow", UINT64_MAX - (kPage - 1), 2 * kPage, "read_log_range: offset + length overflows"},
      {"past the durable end", kPage, 2 * kPage, "read_log_range: [4096, 12288) is past the durable watermark 8192"},
      {"a zero length past it", 3 * kPage, 0, "read_log_range: [12288, 12288) is past the durable watermark 8192"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_log_range(h.engine().pages(&h.belt()), c.offset, c.length);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_EQ(r.error().kind, orvane_engine::io::IoError::Kind::kInvalidInput);
  }
}

TEST(ReadLogRange, ThePageReadersErrorPassesThrough) {
  LogBytes log;
  log.records_to(kPage, 1);
  WalkHarness h(log);
  h.set_durable(3 * kPage);  // claims more than the file holds
  auto r = read_log_range(h.engine().pages(&h.belt()), 0, 3 * kPage);
  ASSERT_FALSE(r.ok());
  // The range passes the watermark check, so the failure has to come from reading the file, which
  // holds one page of the three.
  EXPECT_NE(r.error().text().find("short read at page"), std::string::npos) << r.error().text();
}

}  // namespace
