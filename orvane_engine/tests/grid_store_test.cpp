// Grid runs on open grid stores: naming and the split rule, several runs of
// one engine in one wave under a chunked header page (found by the read and
// after a reopen), a wave cut before a header page overflows with 70
// engines, the read's budget and ranges, lent memory outliving a close,
// generations at the top of the word, a wave whose writes the device
// refuses or whose commit fails, the read-ahead of a header page on its own,
// an adopted arith image brought forward by the waves, and a put of many
// waves (the next wave's rows copied while one is written) against the same
// put from files.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <chrono>
#include <cstring>
#include <thread>
#include <memory>
#include <vector>

#include "orvane_engine/src/grid/fetch_engines.hpp"
#include "orvane_engine/src/grid/grid_put.hpp"
#include "orvane_engine/src/grid/grid_read.hpp"
#include "orvane_engine/src/grid/header_read.hpp"
#include "orvane_engine/src/grid/read_ahead.hpp"
#include "orvane_engine/src/grid/run_format.hpp"
#include "orvane_engine/src/grid/run_writer.hpp"
#include "orvane_engine/src/motor/belt_motor.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/lifecycle/close.hpp"
#include "orvane_engine/src/image/arith_build.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/store/engine_services.hpp"
#include "orvane_engine/src/store/store_state.hpp"
#include "orvane_engine/src/write/crossing.hpp"
#include "orvane_engine/src/opening/open.hpp"
#include "orvane_engine/src/read/fetch_one.hpp"
#include "orvane_engine/src/write/append.hpp"
#include "orvane_engine/tests/grid_values.hpp"
#include "orvane_engine/tests/shard_log_builder.hpp"

namespace {

namespace grid = orvane_engine::grid;
namespace opening = orvane_engine::opening;
namespace lifecycle = orvane_engine::lifecycle;
namespace store = orvane_engine::store;
using orvane_engine::testing::TempLog;

struct Store {
  explicit Store(size_t n) {
    for (size_t i = 0; i < n; ++i) logs.push_back(std::make_unique<TempLog>("grid_store"));
    open();
  }
  void open() {
    engines.clear();
    for (auto& l : logs) {
      auto e = opening::shard_open_body(l->path(), false, std::nullopt, true, lifecycle::LockWait{});
      if (!e.ok()) ADD_FAILURE() << e.error().text();
      engines.push_back(std::move(e.value()));
    }
  }
  void close() {
    for (auto& e : engines) (void)lifecycle::shard_close_body(*e);
  }
  std::vector<store::ShardEngine*> list() const {
    std::vector<store::ShardEngine*> out;
    for (auto& e : engines) out.push_back(e.get());
    return out;
  }
  std::vector<std::unique_ptr<TempLog>> logs;
  std::vector<std::unique_ptr<store::ShardEngine>> engines;
};

using orvane_engine::testing::grid_value;

std::vector<uint8_t> bytes_of(uint64_t seed, size_t n) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed * 31 + i * 7);
  return b;
}

TEST(GridRuns, NamingAndSplit) {
  // v + (k + 1) * golden = 0 mod 2^64 names run 1, never 0.
  EXPECT_EQ(grid::grid_run_id(0 - 0x9E3779B97F4A7C15ull, 0), 1u);
  EXPECT_NE(grid::grid_run_id(5, 0), grid::grid_run_id(5, 1));
  EXPECT_EQ(grid::grid_run_engine(6, 0, 4), 2u);
  EXPECT_EQ(grid::grid_run_engine(6, 3, 4), 1u);
  struct Case { uint64_t rows, row_bytes, n, stripe, per_run, runs; };
  for (const Case& c : {Case{1048576, 64, 4, 16 << 20, 262144, 4}, Case{7, 1 << 20, 4, 1835008, 1, 7},
                        Case{3, 72, 4, 1 << 20, 14563, 1}}) {
    const grid::GridSplit s = grid::grid_split(c.rows, c.row_bytes, c.n);
    EXPECT_EQ(s.stripe, c.stripe);
    EXPECT_EQ(s.rows_per_run, c.per_run);
    EXPECT_EQ(s.runs, c.runs);
  }
}

TEST(GridRuns, SeveralRunsOfOneEngineInOneWaveAreAllFoundAlsoAfterAReopen) {
  Store st(4);
  // Ids 4, 8, 12 all start on engine 0: three runs in one header page.
  std::vector<std::vector<uint8_t>> data;
  std::vector<grid::GridPutValue> values;
  for (uint64_t id : {4, 8, 12, 1}) data.push_back(bytes_of(id, 3 * 72));
  for (size_t i = 0; i < 4; ++i) values.push_back(grid_value(std::vector<uint64_t>{4, 8, 12, 1}[i], 3, 72, data[i]));
  auto put = grid::grid_put(st.list(), values);
  ASSERT_TRUE(put.ok()) << put.error();
  for (const auto& o : put.value()) ASSERT_EQ(o.kind, grid::GridPutOutcome::kWritten) << o.text;
  auto check = [&] {
    std::vector<grid::GridRequest> req{{4, 0}, {8, 0}, {12, 0}, {1, 0}};
    auto r = grid::grid_read(st.list(), req, {}, 1 << 20);
    ASSERT_TRUE(r.ok());
    for (size_t i = 0; i < req.size(); ++i) {
      const auto& o = r.value().outcomes[i];
      ASSERT_EQ(o.state, grid::kRunLent) << i;
      EXPECT_EQ(grid::load_u64(o.header.data() + 16), 48u);  // 3 rows x 2 lines x 8 cells
      const grid::LentSpan s = grid::grid_lent_run(r.value(), i);
      ASSERT_EQ(s.length, 3u * 128);
      for (int row = 0; row < 3; ++row) {
        EXPECT_EQ(std::memcmp(s.address + 128 * row, data[i].data() + 72 * row, 72), 0);
        for (int z = 72; z < 128; ++z) EXPECT_EQ(s.address[128 * row + z], 0);
      }
    }
    // The three headers of engine 0 sit in slots 1..3 under a chunk.
    EXPECT_EQ(r.value().outcomes[0].header_locator % 4096, 64u);
    EXPECT_EQ(r.value().outcomes[2].header_locator % 4096, 192u);
    EXPECT_EQ(r.value().outcomes[3].header_locator % 4096, 0u);  // a lone run keeps slot 0
  };
  check();
  st.close();
  st.open();
  check();
  st.close();
}

TEST(GridRuns, SeventyEnginesCutTheWaveBeforeAHeaderPageOverflows) {
  Store st(70);
  std::vector<std::vector<uint8_t>> data;
  std::vector<grid::GridPutValue> values;
  for (uint64_t i = 0; i < 70; ++i) data.push_back(bytes_of(i, 64));
  for (uint64_t i = 0; i < 70; ++i) values.push_back(grid_value(70 * (i + 1), 1, 64, data[i]));
  auto put = grid::grid_put(st.list(), values);
  ASSERT_TRUE(put.ok());
  std::vector<grid::GridRequest> req;
  for (uint64_t i = 0; i < 70; ++i) req.push_back({70 * (i + 1), 0});
  auto r = grid::grid_read(st.list(), req, {}, UINT64_MAX);
  ASSERT_TRUE(r.ok());
  for (uint64_t i = 0; i < 70; ++i) {
    ASSERT_EQ(r.value().outcomes[i].state, grid::kRunLent) << i;
    EXPECT_EQ(std::memcmp(grid::grid_lent_run(r.value(), i).address, data[i].data(), 64), 0);
  }
  st.close();
}

TEST(GridRuns, LentBytesOutliveTheEngineAndTheBudgetIsChargedInOrder) {
  Store st(1);
  const std::vector<uint8_t> a = bytes_of(1, 1 << 20), b = bytes_of(2, 1 << 20), c = bytes_of(3, 1 << 20);
  auto put = grid::grid_put(st.list(), std::vector<grid::GridPutValue>{grid_value(1, 1, 1 << 20, a), grid_value(2, 1, 1 << 20, b),
                                                                       grid_value(3, 1, 1 << 20, c)});
  ASSERT_TRUE(put.ok());
  std::vector<grid::GridRequest> req{{1, 0}, {2, 0}, {3, 0}, {9, 0}};
  auto r = grid::grid_read(st.list(), req, {}, (5 << 20) / 2);
  ASSERT_TRUE(r.ok());
  const auto& o = r.value().outcomes;
  EXPECT_EQ(o[0].state, grid::kRunLent);
  EXPECT_EQ(o[1].state, grid::kRunLent);
  EXPECT_EQ(o[2].state, grid::kRunOverBudget);
  EXPECT_EQ(o[3].state, grid::kRunAbsent);
  st.close();
  st.engines.clear();
  EXPECT_EQ(std::memcmp(grid::grid_lent_run(r.value(), 1).address, b.data(), b.size()), 0);
}

TEST(GridRuns, AbsentValuesPresenceAndWholeCallRefusals) {
  Store st(2);
  const std::vector<uint8_t> d = bytes_of(5, 128);
  auto v = grid_value(5, 2, 64, d);
  v.presence = true;
  auto first = grid::grid_put(st.list(), std::vector<grid::GridPutValue>{v});
  auto again = grid::grid_put(st.list(), std::vector<grid::GridPutValue>{v});
  ASSERT_TRUE(first.ok() && again.ok());
  EXPECT_EQ(first.value()[0].kind, grid::GridPutOutcome::kWritten);
  EXPECT_EQ(again.value()[0].kind, grid::GridPutOutcome::kPresent);
  EXPECT_EQ(again.value()[0].run_ids, first.value()[0].run_ids);
  auto none = grid::grid_put({}, std::vector<grid::GridPutValue>{v});
  EXPECT_EQ(none.error(), "grid put: no engine");
  EXPECT_EQ(grid::grid_read({}, {}, {}, 0).error().text(), "grid read: no engine");
  st.close();
}

TEST(GridRuns, PlacementCheckAndLineSpans) {
  Store two(2);
  // Ids 2 and 4 start on engine 0 of two: one wave of two gives it a chunk of two.
  std::vector<std::vector<uint8_t>> d2{bytes_of(2, 64), bytes_of(4, 64)};
  ASSERT_TRUE(grid::grid_put(two.list(), std::vector<grid::GridPutValue>{grid_value(2, 1, 64, d2[0]), grid_value(4, 1, 64, d2[1])}).ok());
  auto found = grid::grid_header_of(*two.engines[0], grid::grid_run_id(4, 0));
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found.value().state, grid::RunLookup::kFound);
  const uint64_t at = found.value().locator;
  ASSERT_EQ(at % 4096, 128u);
  const uint64_t page = at - at % 4096;
  EXPECT_TRUE(grid::grid_header_placement_check(*two.engines[0], page + 128).ok());
  auto past = grid::grid_header_placement_check(*two.engines[0], page + 192);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().text(), "grid_header_misplaced: " + std::to_string(page + 192) +
                                     " is slot 3 of a page whose slot 0 is not a chunk carrying it");
  auto odd = grid::grid_header_placement_check(*two.engines[0], page + 8);
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error().text(), "grid_header_misplaced: " + std::to_string(page + 8) + " is not a container slot");
  const uint64_t bound = two.engines[0]->durable_end.load();
  // One line: [0, +1) is the whole run, one more is out of range.
  EXPECT_TRUE(grid::grid_header_read(found.value().header, at, 0, 1, bound).ok());
  auto over = grid::grid_header_read(found.value().header, at, 0, 2, bound);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().text(), "grid_read_out_of_range: lines [0, +2) of 1");
  auto chunk = grid::grid_header_placement_check(*two.engines[0], page);
  ASSERT_TRUE(chunk.ok());
  EXPECT_EQ(grid::grid_header_read(chunk.value(), page, 0, 1, bound).error().text(),
            "grid_read_not_a_grid_run: no well-formed grid header at " + std::to_string(page));
  // A run whose data would pass the durable end is no well-formed header.
  EXPECT_FALSE(grid::grid_header_read(found.value().header, at, 0, 1, at + 64).ok());
  two.close();
}

uint64_t arm_calls() {
  using cme = orvane_engine::runtime::CascadeMotorExtra;
  const auto& c = orvane_engine::runtime::cascade_motor_extra;
  return c.load(cme::kArmsMade) + c.load(cme::kArmsRefused);
}

TEST(GridRuns, ResolvedReadAheadWalksTheRunsOfTheInstalledEngines) {
  Store st(3);
  // Three rows of 1 MiB are three runs, one per engine.
  const std::vector<uint8_t> d = bytes_of(7, 3 << 20);
  auto put = grid::grid_put(st.list(), std::vector<grid::GridPutValue>{grid_value(7, 3, 1 << 20, d)});
  ASSERT_TRUE(put.ok());
  ASSERT_EQ(put.value()[0].run_ids.size(), 3u);
  const std::vector<uint64_t> ids{7, 99};
  uint64_t before = arm_calls();
  grid::grid_header_of_resolved(ids, 0);  // no engines installed: nothing
  EXPECT_EQ(arm_calls() - before, 0u);
  EXPECT_TRUE(grid::fetch_grid_engines().empty());
  {
    grid::FetchGridEngines outer(st.list());
    ASSERT_EQ(grid::fetch_grid_engines().size(), 3u);
    {
      // A set in another order finds run 0 of 7 on the wrong engine.
      std::vector<store::ShardEngine*> turned{st.engines[1].get(), st.engines[2].get(), st.engines[0].get()};
      grid::FetchGridEngines inner(turned);
      before = arm_calls();
      grid::grid_header_of_resolved(ids, 0);
      EXPECT_EQ(arm_calls() - before, 0u);
    }
    EXPECT_EQ(grid::fetch_grid_engines()[0], st.engines[0].get());
    before = arm_calls();
    grid::grid_header_of_resolved(ids, 0);  // runs 0..2 of 7; 99 is absent
    EXPECT_EQ(arm_calls() - before, 3u);
  }
  EXPECT_TRUE(grid::fetch_grid_engines().empty());
  st.close();
}

TEST(GridRuns, ARunWholeInOneBeltSlabIsLentFromItWithoutARead) {
  Store st(1);
  // Small enough for one arm whatever the belt's stripe budget.
  const std::vector<uint8_t> d = bytes_of(3, 64 << 10);
  ASSERT_TRUE(grid::grid_put(st.list(), std::vector<grid::GridPutValue>{grid_value(3, 1, 64 << 10, d)}).ok());
  store::ShardEngine& e = *st.engines[0];
  auto found = grid::grid_header_of(e, grid::grid_run_id(3, 0));
  ASSERT_TRUE(found.ok());
  auto span = grid::grid_header_read(found.value().header, found.value().locator, 0, (64 << 10) / 64,
                                     e.durable_end.load());
  ASSERT_TRUE(span.ok());
  const std::vector<grid::GridRequest> req{{3, 0}};
  // Not on the belt yet: a lent buffer.
  auto cold = grid::grid_read(st.list(), req, {}, UINT64_MAX);
  ASSERT_TRUE(cold.ok());
  EXPECT_FALSE(cold.value().memory[0]->from_belt());
  namespace motor = orvane_engine::motor;
  // The write and the cold read left single pages on the belt.
  (void)e.pages().belt().drop_file(e.belt_file_key);
  ASSERT_EQ(int{motor::belt_readahead_arm(e.pages(), span.value().first_page,
                                          (span.value().end_page - span.value().first_page) / 4096, 0, 0)},
            int{motor::kArmQueued});
  for (int i = 0; i < 5000 && motor::motor_count(motor::MotorCount::kOutstanding) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto warm = grid::grid_read(st.list(), req, {}, UINT64_MAX);
  ASSERT_TRUE(warm.ok());
  ASSERT_EQ(warm.value().outcomes[0].state, grid::kRunLent);
  EXPECT_TRUE(warm.value().memory[0]->from_belt());
  const grid::LentSpan s = grid::grid_lent_run(warm.value(), 0);
  ASSERT_EQ(s.length, d.size());
  EXPECT_EQ(std::memcmp(s.address, d.data(), d.size()), 0);
  // A range starting one line later is lent from the same slab.
  const std::vector<grid::GridRange> one{{1, 4}};
  auto part = grid::grid_read(st.list(), req, one, UINT64_MAX);
  ASSERT_TRUE(part.ok());
  EXPECT_TRUE(part.value().memory[0]->from_belt());
  EXPECT_EQ(std::memcmp(grid::grid_lent_run(part.value(), 0).address, d.data() + 64, 256), 0);
  st.close();
}

// The run of `id` on a store: its state, generation word and lent bytes.
struct Seen {
  uint8_t state = grid::kRunAbsent;
  uint32_t generation = 0;
  uint64_t locator = 0;
  std::vector<uint8_t> bytes;
};
Seen seen(const Store& st, uint64_t id) {
  const std::vector<grid::GridRequest> req{{id, 0}};
  auto r = grid::grid_read(st.list(), req, {}, UINT64_MAX);
  Seen out;
  if (!r.ok()) {
    ADD_FAILURE() << r.error().text();
    return out;
  }
  const grid::GridRunOutcome& o = r.value().outcomes[0];
  out.state = o.state;
  if (o.state != grid::kRunLent) return out;
  out.generation = grid::load_u32(o.header.data() + 2);
  out.locator = o.header_locator;
  const grid::LentSpan s = grid::grid_lent_run(r.value(), 0);
  out.bytes.assign(s.address, s.address + s.length);
  return out;
}

uint64_t exhausted_count() {
  return orvane_engine::runtime::aia_extra.load(orvane_engine::runtime::AiaExtra::kGenerationExhausted);
}

// A store whose record of a run was written at generation w: the header's
// word rewritten on disk while the store is closed, found by the reopen.
TEST(GridRuns, AGenerationBelowTheLastTakesTheLastAndTheLastRefusesTheNextWrite) {
  const std::vector<uint8_t> old = bytes_of(1, 256), fresh = bytes_of(2, 256), third = bytes_of(3, 256);
  struct Case {
    uint32_t stored;
    bool lands;  // the next write lands at 0xFFFFFFFF
  };
  for (const Case c : {Case{0xFFFFFFFDu, true}, Case{0xFFFFFFFEu, false}}) {
    SCOPED_TRACE(c.stored);
    Store st(1);
    ASSERT_EQ(grid::grid_put(st.list(), std::vector<grid::GridPutValue>{grid_value(3, 1, 256, old)}).value()[0].kind,
              grid::GridPutOutcome::kWritten);
    const Seen first = seen(st, 3);
    ASSERT_EQ(first.generation, 1u);
    st.close();
    {
      const int fd = ::open(st.logs[0]->path().c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::pwrite(fd, &c.stored, 4, static_cast<off_t>(first.locator + 2)), 4);
      ::close(fd);
    }
    st.open();
    ASSERT_EQ(seen(st, 3).generation, c.stored);
    const std::string refusal = "grid_put_failed: value 3 run 0: generation_exhausted: ids=[" +
                                std::to_string(grid::grid_run_id(3, 0)) +
                                "]; the record's next write generation would pass u32::MAX (the container's 4-byte "
                                "generation field); a wrap would invert highest-generation-wins; nothing written";
    auto put_refused = [&](const std::vector<uint8_t>& d, const std::vector<uint8_t>& kept, uint32_t kept_gen) {
      const uint64_t before = exhausted_count();
      auto put = grid::grid_put(st.list(), std::vector<grid::GridPutValue>{grid_value(3, 1, 256, d)});
      ASSERT_TRUE(put.ok());
      EXPECT_EQ(put.value()[0].kind, grid::GridPutOutcome::kCouldNotWrite);
      EXPECT_EQ(put.value()[0].text, refusal);
      EXPECT_EQ(exhausted_count() - before, 1u);
      const Seen now = seen(st, 3);
      EXPECT_EQ(now.generation, kept_gen);
      EXPECT_EQ(now.bytes, kept);
    };
    if (!c.lands) {
      put_refused(fresh, old, c.stored);
    } else {
      auto put = grid::grid_put(st.list(), std::vector<grid::GridPutValue>{grid_value(3, 1, 256, fresh)});
      ASSERT_TRUE(put.ok());
      ASSERT_EQ(put.value()[0].kind, grid::GridPutOutcome::kWritten) << put.value()[0].text;
      for (int round = 0; round < 2; ++round) {
        const Seen now = seen(st, 3);
        EXPECT_EQ(now.generation, 0xFFFFFFFFu);
        EXPECT_EQ(now.bytes, fresh);
        st.close();
        st.open();
      }
      put_refused(third, fresh, 0xFFFFFFFFu);
    }
    st.close();
  }
}

// The device refuses every write past the store's end (a file size limit:
// EFBIG from the kernel, SIGXFSZ ignored). The wave fails as a whole and
// leaves nothing readable, before and after a reopen; the same put then lands.
TEST(GridRuns, AWaveTheDeviceRefusesLeavesNothingReadableAndThePutLandsAgain) {
  Store st(2);
  // Value 1 is two runs of one 1 MiB row (engines 1 and 0), value 2 one run
  // on engine 0: two waves.
  const std::vector<uint8_t> a = bytes_of(1, 2 << 20), b = bytes_of(2, 64 << 10);
  const std::vector<grid::GridPutValue> values{grid_value(1, 2, 1 << 20, a), grid_value(2, 1, 64 << 10, b)};
  uint64_t limit = 0;
  for (const auto& e : st.engines) limit = std::max<uint64_t>(limit, e->durable_end.load());
  struct rlimit was {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
  void (*was_handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit capped = was;
  capped.rlim_cur = limit;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &capped), 0);
  auto failed = grid::grid_put(st.list(), values);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &was), 0);
  std::signal(SIGXFSZ, was_handler);
  ASSERT_TRUE(failed.ok()) << failed.error();
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(failed.value()[i].kind, grid::GridPutOutcome::kCouldNotWrite) << failed.value()[i].text;
    EXPECT_EQ(failed.value()[i].text.rfind("grid_put_failed: value " + std::to_string(i + 1) + " run 0: ", 0), 0u)
        << failed.value()[i].text;
    EXPECT_TRUE(failed.value()[i].run_ids.empty());
  }
  auto nothing = [&] {
    const std::vector<grid::GridRequest> req{{1, 0}, {1, 1}, {2, 0}};
    auto r = grid::grid_read(st.list(), req, {}, UINT64_MAX);
    ASSERT_TRUE(r.ok());
    for (size_t i = 0; i < req.size(); ++i) EXPECT_EQ(r.value().outcomes[i].state, grid::kRunAbsent) << i;
  };
  nothing();
  st.close();
  st.open();
  nothing();
  auto again = grid::grid_put(st.list(), values);
  ASSERT_TRUE(again.ok());
  for (const auto& o : again.value()) ASSERT_EQ(o.kind, grid::GridPutOutcome::kWritten) << o.text;
  for (int round = 0; round < 2; ++round) {
    const std::vector<grid::GridRequest> req{{1, 0}, {1, 1}, {2, 0}};
    auto r = grid::grid_read(st.list(), req, {}, UINT64_MAX);
    ASSERT_TRUE(r.ok());
    for (size_t i = 0; i < req.size(); ++i) ASSERT_EQ(r.value().outcomes[i].state, grid::kRunLent) << i;
    EXPECT_EQ(std::memcmp(grid::grid_lent_run(r.value(), 0).address, a.data(), 1 << 20), 0);
    EXPECT_EQ(std::memcmp(grid::grid_lent_run(r.value(), 1).address, a.data() + (1 << 20), 1 << 20), 0);
    EXPECT_EQ(std::memcmp(grid::grid_lent_run(r.value(), 2).address, b.data(), b.size()), 0);
    st.close();
    st.open();
  }
  st.close();
}

// Commits the seam refuses: every one from the `g_commit_fail_from`-th on
// (counted from 0 per put).
uint64_t g_commits = 0, g_commit_fail_from = 0;
std::optional<std::string> refuse_commit() {
  if (g_commits++ < g_commit_fail_from) return std::nullopt;
  return "injected commit failure";
}

// A wave whose commit fails leaves none of its runs resolvable, before or
// after a reopen, while the waves committed before it stay; the sealed
// extents leave the logs usable and the same put lands.
TEST(GridRuns, AWaveWhoseCommitFailsLeavesNothingOfItResolvable) {
  // Value 1 is two runs of one 1 MiB row (engines 1 and 0), value 2 one run
  // on engine 0: two waves. The first or the second commit fails.
  for (uint64_t fail_from : {0, 1}) {
    SCOPED_TRACE(fail_from);
    Store st(2);
    const std::vector<uint8_t> a = bytes_of(1, 2 << 20), b = bytes_of(2, 64 << 10);
    const std::vector<grid::GridPutValue> values{grid_value(1, 2, 1 << 20, a), grid_value(2, 1, 64 << 10, b)};
    g_commits = 0;
    g_commit_fail_from = fail_from;
    orvane_engine::write::set_crossing_commit_fault(&refuse_commit);
    auto failed = grid::grid_put(st.list(), values);
    orvane_engine::write::set_crossing_commit_fault(nullptr);
    ASSERT_TRUE(failed.ok()) << failed.error();
    const size_t first_failed = fail_from;
    for (size_t i = 0; i < 2; ++i) {
      const grid::GridPutOutcome& o = failed.value()[i];
      if (i < first_failed) {
        EXPECT_EQ(o.kind, grid::GridPutOutcome::kWritten) << o.text;
        continue;
      }
      EXPECT_EQ(o.kind, grid::GridPutOutcome::kCouldNotWrite) << o.text;
      EXPECT_EQ(o.text, "grid_put_failed: value " + std::to_string(i + 1) + " run 0: injected commit failure");
      EXPECT_TRUE(o.run_ids.empty());
    }
    const std::vector<grid::GridRequest> req{{1, 0}, {1, 1}, {2, 0}};
    auto states = [&](uint8_t first_value, uint8_t second_value) {
      auto r = grid::grid_read(st.list(), req, {}, UINT64_MAX);
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r.value().outcomes[0].state, first_value);
      EXPECT_EQ(r.value().outcomes[1].state, first_value);
      EXPECT_EQ(r.value().outcomes[2].state, second_value);
      if (first_value == grid::kRunLent) {
        EXPECT_EQ(std::memcmp(grid::grid_lent_run(r.value(), 0).address, a.data(), 1 << 20), 0);
        EXPECT_EQ(std::memcmp(grid::grid_lent_run(r.value(), 1).address, a.data() + (1 << 20), 1 << 20), 0);
      }
    };
    const uint8_t first_state = fail_from == 0 ? grid::kRunAbsent : grid::kRunLent;
    states(first_state, grid::kRunAbsent);
    st.close();
    st.open();
    states(first_state, grid::kRunAbsent);
    auto again = grid::grid_put(st.list(), values);
    ASSERT_TRUE(again.ok());
    for (const auto& o : again.value()) ASSERT_EQ(o.kind, grid::GridPutOutcome::kWritten) << o.text;
    for (int round = 0; round < 2; ++round) {
      states(grid::kRunLent, grid::kRunLent);
      auto r = grid::grid_read(st.list(), req, {}, UINT64_MAX);
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(std::memcmp(grid::grid_lent_run(r.value(), 2).address, b.data(), b.size()), 0);
      st.close();
      st.open();
    }
    st.close();
  }
}

// A range of a run's data leaves its header page outside the armed span.
// The header lookup reads that page onto the belt, so the read-ahead finds
// it resident and queues nothing more for it (C3 stays 0) while the span's
// page is counted under its arming outcome; the header page is on the belt
// afterwards even when the belt held nothing of the log before.
TEST(GridRuns, ReadAheadQueuesNoHeaderPageTheHeaderLookupLeftResident) {
  namespace motor = orvane_engine::motor;
  Store st(1);
  const std::vector<uint8_t> d = bytes_of(5, 64 << 10);
  ASSERT_TRUE(grid::grid_put(st.list(), std::vector<grid::GridPutValue>{grid_value(5, 1, 64 << 10, d)}).ok());
  store::ShardEngine& e = *st.engines[0];
  auto found = grid::grid_header_of(e, grid::grid_run_id(5, 0));
  ASSERT_TRUE(found.ok());
  const uint64_t header_page = found.value().locator / 4096 * 4096;
  auto resident = [&] {
    return static_cast<bool>(e.pages().belt().lookup(e.belt_file_key, orvane_engine::belt::kKindLog, header_page));
  };
  const std::vector<grid::GridRequest> req{{5, 0}};
  const std::vector<grid::GridRange> tail{{512, 16}};  // lines 512..527: the data's ninth page
  for (int i = 0; i < 5000 && motor::motor_count(motor::MotorCount::kOutstanding) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  (void)e.pages().belt().drop_file(e.belt_file_key);
  ASSERT_FALSE(resident());
  auto ahead = grid::grid_read_ahead(st.list(), req, tail);
  ASSERT_TRUE(ahead.ok()) << ahead.error().text();
  EXPECT_EQ(ahead.value().outcomes[0].code, grid::kAheadQueued);
  EXPECT_EQ(ahead.value().outcomes[0].detail, 16u);
  EXPECT_EQ(ahead.value().pages[3], 0u);
  EXPECT_EQ(ahead.value().pages[0] + ahead.value().pages[1] + ahead.value().pages[2], 1u);
  EXPECT_TRUE(resident());
  st.close();
}

}  // namespace

// A grid log with an arith image beside it (built over the fresh log, which
// the open then adopts; a full build places no grid run): waves that leave the tail
// within 64 MiB leave the image where it is; one that takes the log past it
// brings the image to the log end over a run whose first lines are zero (a
// pass reading run data as containers would end the log there), and every
// value reads back its bytes, before and after a reopen (which folds in the
// tail the last wave left).
TEST(GridRuns, AnAdoptedImageIsBroughtForwardOnceTheWavesTakeTheLogPast64MiB) {
  namespace image = orvane_engine::image;
  Store st(1);
  const std::string path = st.engines[0]->path;
  const std::vector<uint8_t> small = bytes_of(1, 3 * 72);
  st.close();
  st.engines.clear();
  {
    ASSERT_TRUE(store::plane_ensure_v2(path, 0).ok());
    store::EnginePlaneFeed feed(path, 1);
    const uint64_t end = std::filesystem::file_size(path);
    auto built = image::build_arith_node_store(path, image::full_build_outputs(path, 1), 1, 0, end, false, &feed,
                                            store::grid_log_run_classifier());
    ASSERT_TRUE(built.ok()) << built.error().text();
  }
  st.open();
  auto image_end = [&] { return st.engines[0]->store->image_end.load(); };
  auto log_end = [&] { return st.engines[0]->durable_end.load(); };
  ASSERT_TRUE(st.engines[0]->store->live.image_backed.load());
  ASSERT_EQ(image_end(), log_end());
  const uint64_t adopted = image_end();
  {
    const std::vector<grid::GridPutValue> one{grid_value(1, 3, 72, small)};
    auto put = grid::grid_put(st.list(), one);
    ASSERT_TRUE(put.ok()) << put.error();
    ASSERT_EQ(put.value()[0].kind, grid::GridPutOutcome::kWritten) << put.value()[0].text;
  }
  const std::vector<uint8_t> mid = bytes_of(2, 1 << 20);
  std::vector<uint8_t> big = bytes_of(3, 66u << 20);
  std::fill(big.begin(), big.begin() + (1 << 20), 0);
  {
    const std::vector<grid::GridPutValue> one{grid_value(2, 1, 1 << 20, mid)};
    auto put = grid::grid_put(st.list(), one);
    ASSERT_TRUE(put.ok()) << put.error();
    ASSERT_EQ(put.value()[0].kind, grid::GridPutOutcome::kWritten) << put.value()[0].text;
  }
  EXPECT_EQ(image_end(), adopted);
  EXPECT_GT(log_end(), adopted);
  {
    const std::vector<grid::GridPutValue> one{grid_value(3, 66, 1 << 20, big)};
    auto put = grid::grid_put(st.list(), one);
    ASSERT_TRUE(put.ok()) << put.error();
    ASSERT_EQ(put.value()[0].kind, grid::GridPutOutcome::kWritten) << put.value()[0].text;
  }
  EXPECT_GT(log_end(), adopted + (64u << 20));
  EXPECT_EQ(image_end(), log_end());
  // A tail left past the image at the close is folded in by the reopen.
  const std::vector<uint8_t> last = bytes_of(4, 1 << 20);
  {
    const std::vector<grid::GridPutValue> one{grid_value(4, 1, 1 << 20, last)};
    auto put = grid::grid_put(st.list(), one);
    ASSERT_TRUE(put.ok()) << put.error();
    ASSERT_EQ(put.value()[0].kind, grid::GridPutOutcome::kWritten) << put.value()[0].text;
  }
  EXPECT_LT(image_end(), log_end());

  auto check = [&] {
    const std::vector<grid::GridRequest> req{{1, 0}, {2, 0}, {3, 0}, {4, 0}};
    auto r = grid::grid_read(st.list(), req, {}, UINT64_MAX);
    ASSERT_TRUE(r.ok());
    for (size_t i = 0; i < req.size(); ++i) ASSERT_EQ(r.value().outcomes[i].state, grid::kRunLent) << i;
    const grid::LentSpan s1 = grid::grid_lent_run(r.value(), 0);
    ASSERT_EQ(s1.length, 3u * 128);
    for (int row = 0; row < 3; ++row) EXPECT_EQ(std::memcmp(s1.address + 128 * row, small.data() + 72 * row, 72), 0);
    const grid::LentSpan s2 = grid::grid_lent_run(r.value(), 1);
    ASSERT_EQ(s2.length, mid.size());
    EXPECT_EQ(std::memcmp(s2.address, mid.data(), mid.size()), 0);
    const grid::LentSpan s3 = grid::grid_lent_run(r.value(), 2);
    ASSERT_EQ(s3.length, big.size());
    EXPECT_EQ(std::memcmp(s3.address, big.data(), big.size()), 0);
    const grid::LentSpan s4 = grid::grid_lent_run(r.value(), 3);
    ASSERT_EQ(s4.length, last.size());
    EXPECT_EQ(std::memcmp(s4.address, last.data(), last.size()), 0);
  };
  check();
  st.close();
  st.open();
  EXPECT_TRUE(st.engines[0]->store->live.image_backed.load());
  EXPECT_EQ(image_end(), log_end());
  check();
  st.close();
}

// A damaged image slot of a grid store is answered from the log by a walk
// that steps over the grid runs, whose data is not containers.
TEST(GridRuns, ADamagedImageSlotOfAGridStoreIsAnsweredFromTheLogPastItsRuns) {
  namespace image = orvane_engine::image;
  using orvane_engine::testing::LogBuilder;
  Store st(1);
  const std::string path = st.engines[0]->path;
  st.close();
  st.engines.clear();
  {
    // A full build places no grid run: the image is built over the fresh
    // log, and a refresh brings it over what the puts and appends add.
    ASSERT_TRUE(store::plane_ensure_v2(path, 0).ok());
    store::EnginePlaneFeed feed(path, 1);
    const uint64_t end = std::filesystem::file_size(path);
    auto built = image::build_arith_node_store(path, image::full_build_outputs(path, 1), 1, 0, end, false, &feed,
                                            store::grid_log_run_classifier());
    ASSERT_TRUE(built.ok()) << built.error().text();
  }
  st.open();
  ASSERT_TRUE(st.engines[0]->store->live.image_backed.load());
  // The run's data holds zero lines and, further on, bytes shaped as a newer
  // record of id 7: run data read as containers would end the log early or
  // answer that record.
  std::vector<uint8_t> run = bytes_of(5, 1 << 20);
  std::fill(run.begin(), run.begin() + (64 << 10), 0);
  LogBuilder fake;
  fake.node(7, 5);
  std::copy(fake.bytes().begin(), fake.bytes().begin() + 64, run.begin() + (128 << 10));
  {
    const std::vector<grid::GridPutValue> one{grid_value(9, 1, 1 << 20, run)};
    auto put = grid::grid_put(st.list(), one);
    ASSERT_TRUE(put.ok()) << put.error();
    ASSERT_EQ(put.value()[0].kind, grid::GridPutOutcome::kWritten) << put.value()[0].text;
  }
  LogBuilder records;
  for (uint64_t id = 1; id <= 64; ++id) records.node(id, 1);
  auto appended = orvane_engine::write::shard_append_body(*st.engines[0], records.bytes().data(), records.bytes().size());
  ASSERT_TRUE(appended.ok()) << appended.error();
  {
    store::ImageAdoptEnv env = store::engine_adopt_env(*st.engines[0]);
    store::refresh_arith_image(env, /*wait=*/true, /*force=*/true);
  }
  ASSERT_EQ(st.engines[0]->store->image.image_watermark.load(), st.engines[0]->durable_end.load());
  // The slot of id 7 now holds id 8's record.
  LogBuilder other;
  other.node(8, 1);
  const int fd = ::open((path + ".arith").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, other.bytes().data(), 64, 64 * 7 + 64), 64);
  ::close(fd);
  auto& from_log = orvane_engine::runtime::image_heal_extra[orvane_engine::runtime::ImageHealExtra::kSlotsFromLog];
  const uint64_t counted = from_log.load();
  const orvane_engine::read::FetchOneAnswer got = orvane_engine::read::fetch_one(*st.engines[0], 7);
  EXPECT_GT(from_log.load(), counted) << "the damaged slot was read";
  LogBuilder want;
  want.node(7, 1);
  ASSERT_EQ(got.outcome, orvane_engine::read::FetchOneAnswer::kFound);
  EXPECT_TRUE(std::equal(got.container.begin(), got.container.end(), want.bytes().begin()));
  st.close();
}

namespace {

std::vector<uint8_t> file_bytes(const std::string& path) {
  std::vector<uint8_t> out;
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return out;
  uint8_t buf[1 << 16];
  for (ssize_t got; (got = ::read(fd, buf, sizeof buf)) > 0;) out.insert(out.end(), buf, buf + got);
  ::close(fd);
  return out;
}

// A put of many waves copies each wave's rows while the wave before it is
// written, when its sources are binaries. It answers, and leaves every log
// byte for byte, as the same put whose sources are files holding the same
// bytes (each wave then reads its sources in wave order itself): values of
// one wave each, waves of several values, a file source and a refused value
// between binaries, rows with a tail to zero, and a wave too large to copy
// ahead beside small ones.
TEST(GridRuns, APutOfManyWavesWritesWhatTheSamePutFromFilesWrites) {
  struct Spec {
    uint64_t id;
    uint32_t rows, row_bytes;
    uint8_t dtype = 10;
    bool file = false;  // a file source in both puts
  };
  struct Case {
    const char* name;
    size_t engines;
    std::vector<Spec> specs;
  };
  const std::vector<Case> table = {
      {"twelve values of 1 MiB over 4 engines", 4,
       {{1, 16, 65536}, {2, 16, 65536}, {3, 16, 65536}, {4, 16, 65536}, {5, 16, 65536}, {6, 16, 65536},
        {7, 16, 65536}, {8, 16, 65536}, {9, 16, 65536}, {10, 16, 65536}, {11, 16, 65536}, {12, 16, 65536}}},
      {"values of 4 MiB over 4 engines, single-run values between them", 4,
       {{20, 64, 65536}, {21, 2, 4096}, {22, 64, 65536}, {23, 3, 4096}, {24, 1, 64}, {25, 64, 65536}, {26, 1, 4096}}},
      {"a file source and a refused value between binaries", 4,
       {{30, 256, 16384}, {31, 48, 65536, 10, true}, {32, 256, 16384}, {33, 8, 4096, 12}, {34, 256, 16384},
        {35, 256, 16384}}},
      {"rows with tails, then a wave too large to copy ahead", 2,
       {{40, 20000, 72}, {41, 9000, 200}, {42, 1, 8}, {43, 1280, 65536}, {44, 30000, 72}, {45, 64, 4096}}},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<uint8_t>> data;
    for (const Spec& s : c.specs) data.push_back(bytes_of(s.id, uint64_t{s.rows} * s.row_bytes));
    // Every value's bytes in one file, each at a page of its own.
    TempLog source("grid_put_source");
    std::vector<uint64_t> at;
    {
      const int fd = ::open(source.path().c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
      ASSERT_GE(fd, 0);
      uint64_t end = 0;
      for (const std::vector<uint8_t>& d : data) {
        at.push_back(end);
        ASSERT_EQ(::pwrite(fd, d.data(), d.size(), static_cast<off_t>(end)), static_cast<ssize_t>(d.size()));
        end = (end + d.size() + 4095) / 4096 * 4096;
      }
      ::close(fd);
    }
    std::vector<grid::GridPutValue> binaries, files;
    for (size_t k = 0; k < c.specs.size(); ++k) {
      const Spec& s = c.specs[k];
      grid::GridPutValue v = grid_value(s.id, s.rows, s.row_bytes, data[k]);
      v.dtype = s.dtype;
      grid::GridPutValue f = v;
      f.bytes = {};
      f.customs = true;
      f.path = source.path();
      f.offset = at[k];
      f.length = data[k].size();
      binaries.push_back(s.file ? f : v);
      files.push_back(f);
    }
    Store ahead(c.engines), in_order(c.engines);
    auto a = grid::grid_put(ahead.list(), binaries);
    auto b = grid::grid_put(in_order.list(), files);
    ASSERT_TRUE(a.ok()) << a.error();
    ASSERT_TRUE(b.ok()) << b.error();
    ASSERT_EQ(a.value().size(), c.specs.size());
    ASSERT_EQ(b.value().size(), c.specs.size());
    size_t written = 0;
    for (size_t k = 0; k < c.specs.size(); ++k) {
      EXPECT_EQ(a.value()[k].kind, b.value()[k].kind) << k << ": " << a.value()[k].text;
      EXPECT_EQ(a.value()[k].run_ids, b.value()[k].run_ids) << k;
      written += a.value()[k].kind == grid::GridPutOutcome::kWritten;
    }
    EXPECT_EQ(written, c.specs.size() - (c.name[2] == 'f' ? 1 : 0));
    ahead.close();
    in_order.close();
    for (size_t e = 0; e < c.engines; ++e) {
      EXPECT_TRUE(file_bytes(ahead.logs[e]->path()) == file_bytes(in_order.logs[e]->path())) << "engine " << e;
    }
    // And every written value reads back, each row from a line boundary.
    ahead.open();
    for (size_t k = 0; k < c.specs.size(); ++k) {
      if (a.value()[k].kind != grid::GridPutOutcome::kWritten) continue;
      std::vector<grid::GridRequest> req;
      for (uint32_t r = 0; r < a.value()[k].run_ids.size(); ++r) req.push_back({c.specs[k].id, r});
      auto got = grid::grid_read(ahead.list(), req, {}, UINT64_MAX);
      ASSERT_TRUE(got.ok());
      std::vector<uint8_t> joined;
      for (size_t r = 0; r < req.size(); ++r) {
        ASSERT_EQ(got.value().outcomes[r].state, grid::kRunLent) << k << " run " << r;
        const auto lent = grid::grid_lent_run(got.value(), r);
        joined.insert(joined.end(), lent.address, lent.address + lent.length);
      }
      const uint64_t rb = c.specs[k].row_bytes, stride = (rb + 63) / 64 * 64;
      std::vector<uint8_t> lined;
      for (uint64_t r = 0; r < c.specs[k].rows; ++r) {
        lined.insert(lined.end(), data[k].begin() + static_cast<std::ptrdiff_t>(r * rb),
                     data[k].begin() + static_cast<std::ptrdiff_t>((r + 1) * rb));
        lined.resize(lined.size() + stride - rb, 0);
      }
      EXPECT_TRUE(joined == lined) << k << ": " << joined.size() << " B against " << lined.size();
    }
    ahead.close();
  }
}

}  // namespace
