// The narrowed timer slack lasts from the first arm to the scope's end, and
// the thread gets back exactly the slack it had.
#include <sys/prctl.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "orvane_engine/src/runtime/timer_slack.hpp"

namespace orvane_engine::runtime {
namespace {

TEST(FineTimerSlack, NarrowsWhileArmedAndGivesTheThreadItsSlackBack) {
  struct Row {
    uint64_t start_ns;
    bool arm;
    uint64_t inside_ns;
  };
  const std::vector<Row> rows = {
      {50'000, true, FineTimerSlack::kSlackNs},
      {200'000, true, FineTimerSlack::kSlackNs},
      {50'000, false, 50'000},
      {300, true, 300},  // already finer: left alone
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.start_ns);
    // A thread of its own, so that the test's thread keeps its slack.
    std::thread([&] {
      ASSERT_EQ(::prctl(PR_SET_TIMERSLACK, row.start_ns, 0, 0, 0), 0);
      {
        FineTimerSlack slack;
        if (row.arm) {
          slack.arm();
          slack.arm();
        }
        EXPECT_EQ(thread_timer_slack_ns(), row.inside_ns);
      }
      EXPECT_EQ(thread_timer_slack_ns(), row.start_ns);
    }).join();
  }
}

}  // namespace
}  // namespace orvane_engine::runtime
