// Runs gathered by their locator and bound to their headers, over logs laid
// by the test's own writer and opened by the engine.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "orvane_engine/src/store/engine_services.hpp"
#include "orvane_engine/src/lifecycle/close.hpp"
#include "orvane_engine/src/opening/open.hpp"
#include "orvane_engine/src/objects/run_page_decode.hpp"
#include "orvane_engine/src/vectors/vector_layout.hpp"
#include "orvane_engine/tests/vector_log_writer.hpp"
#include "orvane_engine/tests/engine_fixture.hpp"

namespace {

using orvane_engine::testing::open_engine;

namespace lifecycle = orvane_engine::lifecycle;
namespace vectors = orvane_engine::vectors;
namespace objects = orvane_engine::objects;
using orvane_engine::testing::TempLog;
using orvane_engine::testing::VectorLog;

std::vector<float> ramp(size_t d, float base) {
  std::vector<float> x(d);
  for (size_t i = 0; i < d; ++i) x[i] = base + 0.25f * static_cast<float>(i);
  return x;
}

TEST(VectorRunDecode, RunsOfEveryLineShapeBindAndExtract) {
  TempLog log("vec_decode");
  VectorLog w;
  struct Stored {
    uint64_t id;
    std::vector<float> x;
    VectorLog::RunAt at;
  };
  std::vector<Stored> runs;
  // d = 1 and 12 fit one line, 13 needs two, 200 spans pages.
  uint64_t id = 100;
  for (const size_t d : {1u, 12u, 13u, 27u, 200u, 200u}) {
    Stored s{id, ramp(d, static_cast<float>(id)), {}};
    s.at = w.run(id, s.x);
    runs.push_back(s);
    ++id;
  }
  w.pad_page();
  log.write(w.bytes());
  auto e = open_engine(log);
  ASSERT_TRUE(e);
  const uint64_t durable = e->durable_end.load() & ~uint64_t{4095};
  std::vector<objects::RunLinesRequest> reqs;
  for (const Stored& s : runs) reqs.push_back({s.at.line0, VectorLog::line_count(s.x.size()), s.at.header});
  // Invalid requests: no lines, an end past the limit, an end that wraps.
  reqs.push_back({runs[0].at.line0, 0, durable});
  reqs.push_back({runs[3].at.line0, VectorLog::line_count(27), runs[3].at.header - 64});
  reqs.push_back({UINT64_MAX - 63, 2, UINT64_MAX});
  std::vector<uint8_t> out = {0xEE};  // appended after what is there
  auto got = objects::vector_run_page_decode(*e, reqs, out);
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_EQ(got.value().size(), reqs.size());
  for (size_t i = 0; i < runs.size(); ++i) {
    const objects::RunLinesSpan sp = got.value()[i];
    ASSERT_TRUE(sp.present) << i;
    const uint64_t n = VectorLog::line_count(runs[i].x.size());
    EXPECT_EQ(sp.len, 64 * n);
    const std::span<const uint8_t> lines(out.data() + sp.start, sp.len);
    EXPECT_EQ(0, std::memcmp(lines.data(), w.bytes().data() + runs[i].at.line0, sp.len));
    const uint8_t* header = w.bytes().data() + runs[i].at.header;
    EXPECT_EQ(vectors::run_binds_header(header, lines), (vectors::RunBind{false, 0})) << i;
    std::vector<float> x(runs[i].x.size());
    vectors::run_extract_floats(lines, x.size(), x.data());
    EXPECT_EQ(x, runs[i].x);
  }
  EXPECT_EQ(out[0], 0xEE);
  for (size_t i = runs.size(); i < reqs.size(); ++i) EXPECT_FALSE(got.value()[i].present) << i;
  // Lines past the durable log are not read: that request alone is absent.
  std::vector<uint8_t> out2;
  const std::vector<objects::RunLinesRequest> past = {{durable - 64, 3, UINT64_MAX},
                                                      {runs[2].at.line0, 2, runs[2].at.header}};
  auto got2 = objects::vector_run_page_decode(*e, past, out2);
  ASSERT_TRUE(got2.ok()) << got2.error().text();
  EXPECT_FALSE(got2.value()[0].present);
  EXPECT_TRUE(got2.value()[1].present);
  EXPECT_EQ(got2.value()[1].start, 0u);
  EXPECT_EQ(out2.size(), 128u);
  lifecycle::shard_engine_drop(std::move(e));
}

TEST(VectorRunDecode, ResidentOnlyRefusesAPageThatWouldComeFromTheDevice) {
  TempLog log("vec_decode_res");
  VectorLog w;
  const auto at = w.run(5, ramp(30, 1.0f));
  w.pad_page();
  log.write(w.bytes());
  auto e = open_engine(log);
  ASSERT_TRUE(e);
  std::vector<uint8_t> out;
  const objects::RunLinesRequest r{at.line0, VectorLog::line_count(30), at.header};
  auto got = objects::vector_run_page_decode(*e, std::span(&r, 1), out, true);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "would_read_device");
  EXPECT_TRUE(out.empty());
  lifecycle::shard_engine_drop(std::move(e));
}

// The bind check's order: dtype and dims, the line count, then per line the
// kind, ordinal, run generation and cells used, then the label.
TEST(VectorRunDecode, BindNamesTheFirstLineThatDisagrees) {
  VectorLog w;
  const std::vector<float> x = ramp(40, 2.0f);  // 21 cells: 3 lines, the last with 7
  const auto at = w.run(9, x, 3);
  const std::vector<uint8_t> good(w.bytes().begin() + static_cast<long>(at.line0),
                                  w.bytes().begin() + static_cast<long>(at.header));
  const uint8_t* header = w.bytes().data() + at.header;
  struct Case {
    const char* name;
    size_t at;  // byte of the lines to change (SIZE_MAX: the header's)
    uint8_t value;
    vectors::RunBind want;
  };
  const Case cases[] = {
      {"good", SIZE_MAX - 1, 0, {false, 0}},
      {"line 1 kind", 64, 0x49, {true, 1}},
      {"line 2 ordinal", 128 + 6, 5, {true, 2}},
      {"line 1 run_gen", 64 + 2, 4, {true, 1}},
      {"last line cells", 128 + 1, 6, {true, 2}},
      {"label", 8, 10, {true, 0}},
      {"header dtype", SIZE_MAX, 2, {true, 0}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> lines = good;
    std::vector<uint8_t> h(header, header + 64);
    if (c.at == SIZE_MAX) h[28] = c.value;
    else if (c.at != SIZE_MAX - 1) lines[c.at] = c.value;
    EXPECT_EQ(vectors::run_binds_header(h.data(), lines), c.want) << c.name;
  }
  // The wrong length, no lines, dims that need another line count.
  EXPECT_EQ(vectors::run_binds_header(header, std::span(good.data(), 128)), (vectors::RunBind{true, 0}));
  EXPECT_EQ(vectors::run_binds_header(header, {}), (vectors::RunBind{true, 0}));
  std::vector<uint8_t> h(header, header + 64);
  h[16] = 44;  // 23 cells: 4 lines
  EXPECT_EQ(vectors::run_binds_header(h.data(), good), (vectors::RunBind{true, 0}));
  h[16] = 0;
  EXPECT_EQ(vectors::run_binds_header(h.data(), good), (vectors::RunBind{true, 0}));
}

}  // namespace
