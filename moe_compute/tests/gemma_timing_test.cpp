/*
 * Runs the stage timing switch through forked children, one per value of its environment variable,
 * and checks the clock helpers directly in the test process. A child reports through its exit code
 * alone.
 */
#include "moe_compute/src/gemma/gemma_timing.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "moe_compute/src/kernels/gemv.hpp"

namespace mc = moe_compute;
namespace g = moe_compute::gemma;

namespace {

// The switch is read once per process, so each case runs in a child of its
// own: 0 when the child saw `want`, and kept it after the variable changed.
int child_sees(std::optional<std::string> value, bool want) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (value) {
      setenv("KORVEL_TIMING", value->c_str(), 1);
    } else {
      unsetenv("KORVEL_TIMING");
    }
    bool ok = g::timing_on() == want;
    setenv("KORVEL_TIMING", want ? "0" : "1", 1);
    ok = ok && g::timing_on() == want;
    g::stage_add(g::kAttnNs, 5);
    g::stage_add(g::kAttnNs, 7);
    // Declarators run left to right, so the first take returns 5 + 7 = 12 and the second must find
    // 0. Both adds count even where the switch is expected off.
    const auto first = g::stages_take(), second = g::stages_take();
    ok = ok && first[g::kAttnNs] == 12 && second[g::kAttnNs] == 0 && !mc::kernels::no_avx();
    // _exit skips the exit handlers and stream buffers the child inherited from the test runner.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(GemmaTiming, OnExactlyForOneReadOnce) {
  const struct {
    std::optional<std::string> value;
    bool on;
  } cases[] = {{"1", true}, {"true", false}, {"01", false}, {" 1", false}, {"", false}, {std::nullopt, false},
               {"1\n", false}};
  for (const auto& c : cases) EXPECT_EQ(child_sees(c.value, c.on), 0) << (c.value ? *c.value : "<unset>");
}

TEST(GemmaTiming, ClockNeverRunsBackwards) {
  const uint64_t t = g::stage_clock();
  EXPECT_LT(g::elapsed_since(t), uint64_t{1} << 40);
  // A start later than now must give 0, not a wrapped unsigned difference.
  EXPECT_EQ(g::elapsed_since(~uint64_t{0}), 0u);
}

}  // namespace
