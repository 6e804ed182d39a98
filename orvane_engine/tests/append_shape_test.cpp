#include "orvane_engine/src/opening/append_shape.hpp"

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvane_engine/src/store/container.hpp"

namespace {

using namespace orvane_engine;
using namespace orvane_engine::opening;
using Slot = std::array<uint8_t, 64>;

constexpr uint64_t kPage = 4096;

Slot make(uint8_t kind, uint8_t sub, uint32_t gen, uint16_t u16, uint64_t id) {
  Slot c{};
  c[0] = kind;
  c[1] = sub;
  store_le32(c.data() + 2, gen);
  c[6] = static_cast<uint8_t>(u16);
  c[7] = static_cast<uint8_t>(u16 >> 8);
  store_le64(c.data() + 8, id);
  return c;
}
Slot record(uint64_t id) { return make(0x10, 0, 1, 0, id); }
Slot pad() { return make(0, 0, 0, 1, 0); }
Slot line(uint64_t label, uint16_t ordinal, uint8_t cells) { return make(0x48, cells, 1, ordinal, label); }
// The header of a run of `dims` dims at generation 1, with `locator`.
Slot header(uint64_t id, uint32_t dims, uint64_t locator) {
  Slot c = make(0x44, 1, 1, 0, id);
  store_le32(c.data() + 16, dims);
  store_le32(c.data() + 20, static_cast<uint32_t>(vector_run_lines(dims)));
  store_le32(c.data() + 24, 1);
  c[28] = 1;
  store_le64(c.data() + 52, locator);
  return c;
}
// A CELL object's block: its header and `n` data lines.
std::vector<Slot> object_block(uint64_t id, uint64_t n) {
  Slot h = make(0x48, 4, 3, 0, id);
  store_le64(h.data() + 16, 0);
  store_le64(h.data() + 24, 2);
  store_le64(h.data() + 32, n);
  std::vector<Slot> out{h};
  for (uint64_t k = 1; k <= n; ++k) out.push_back(make(0x48, 7, 3, static_cast<uint16_t>(k), 0xABCDEF));
  return out;
}

// Feeds the containers from `base` on; answers the refused page (UINT64_MAX
// when none) and the judge's text.
std::pair<uint64_t, std::string> judged(const std::vector<Slot>& cs, uint64_t base = kPage, uint64_t from = 0) {
  AppendShapeJudge judge(from);
  for (size_t i = 0; i < cs.size(); ++i) {
    const uint8_t* c = cs[i].data();
    if (container_is_empty(c)) {
      judge.end();
      break;
    }
    if (judge.wants(c) && !judge.feed(base + 64 * i, c)) break;
  }
  return {judge.refused() ? judge.refused_page() : UINT64_MAX, judge.why()};
}

std::vector<Slot> page_of(std::vector<Slot> cs) {
  while (cs.size() % 64 != 0) cs.push_back(pad());
  return cs;
}

TEST(AppendShapeJudge, WhatAnAppendRefusesEndsTheDataAtItsPage) {
  struct Case {
    const char* name;
    std::vector<Slot> containers;
    std::string why;  // empty: an append could have written it
  };
  const std::vector<Case> cases = {
      {"a run with its header, stamped", page_of({record(1), line(9, 0, 2), header(9, 1, kPage + 64)}), ""},
      {"a run with its header, unstamped", page_of({record(1), line(9, 0, 2), header(9, 1, 0)}), ""},
      {"lines then pads inside a page", page_of({record(1), line(9, 0, 2)}),
       "RUN_TORN_AT_APPEND: the container at 4224 (vector 9): a run without its header"},
      {"lines then a record", page_of({line(9, 0, 2), record(1)}),
       "RUN_TORN_AT_APPEND: the container at 4160 (vector 9): a run without its header"},
      {"a header alone, as a relocation moves it", page_of({record(1), header(9, 1, 77 * 64)}), ""},
      {"a line whose run does not begin", page_of({record(1), line(9, 3, 7), header(9, 30, 0)}),
       "RUN_TORN_AT_APPEND: the container at 4160 (vector 9): a cell line whose run does not begin in this append "
       "(ordinal != 0, no line 0 before it)"},
      {"lines out of order", page_of({record(1), line(9, 0, 7), line(9, 2, 7)}),
       "RUN_TORN_AT_APPEND: the container at 4224 (vector 9): a cell line out of order (ordinal skipped or "
       "repeated)"},
      {"a header locating another line 0", page_of({record(1), line(9, 0, 2), header(9, 1, 77 * 64)}),
       "RUN_TORN_AT_APPEND: the container at 4224 (vector 9): the header carries a locator (only the engine "
       "stamps it)"},
      {"the grid store marker", page_of({record(1), [] {
                                           Slot m = make(0xE0, 12, 0, 0, 0);
                                           std::memcpy(m.data() + 8, "SGLEVROK", 8);
                                           return m;
                                         }()}),
       "grid_marker_refused: the container at 4160 is the grid store marker, which only a grid open writes"},
      {"a CELL object's block", page_of([] {
         std::vector<Slot> cs = object_block(5, 20);
         cs.push_back(record(2));
         return cs;
       }()),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [page, why] = judged(c.containers);
    EXPECT_EQ(why, c.why);
    EXPECT_EQ(page, c.why.empty() ? UINT64_MAX : kPage);
  }
}

TEST(AppendShapeJudge, ARunCutWhereItsWritersPagesEndIsTornNotForeign) {
  // A run whose lines fill the page to its end, the next page not its own
  // (unwritten, sealed with pads, or another writer's).
  std::vector<Slot> cs(58, record(1));
  for (uint16_t k = 0; k < 6; ++k) cs.push_back(line(9, k, 7));
  for (int k = 0; k < 64; ++k) cs.push_back(pad());
  EXPECT_EQ(judged(cs).first, UINT64_MAX);
  // A page that begins inside a run whose earlier pages are missing.
  std::vector<Slot> rest = {line(9, 4, 7), line(9, 5, 2), header(9, 70, 0), record(3)};
  EXPECT_EQ(judged(page_of(rest)).first, UINT64_MAX);
  EXPECT_EQ(judged(page_of({header(9, 1, 0), record(3)})).first, UINT64_MAX);
  // Lines running into the end of the data.
  EXPECT_EQ(judged({record(1), line(9, 0, 7), Slot{}}).first, UINT64_MAX);
}

TEST(AppendShapeJudge, OnlyWholePagesFromItsStartAreJudged) {
  const std::vector<Slot> foreign = page_of({record(1), line(9, 0, 2)});
  EXPECT_EQ(judged(foreign, kPage, kPage + 64).first, UINT64_MAX);
  EXPECT_EQ(judged(foreign, kPage, kPage).first, kPage);
  // A run opened on one page and broken on the next is refused at the page
  // of its line 0.
  std::vector<Slot> cs(60, record(1));
  for (uint16_t k = 0; k < 6; ++k) cs.push_back(line(9, k, 7));
  cs.push_back(record(2));
  EXPECT_EQ(judged(page_of(cs)).first, kPage);
}

}  // namespace
