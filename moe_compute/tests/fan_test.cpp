#include "moe_compute/src/fan.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mc = moe_compute;

namespace {

struct CountingFan final : mc::fan::Fan {
  void run(std::vector<mc::fan::Job> jobs) override {
    for (auto& j : jobs) j();
  }
  uint64_t workers() override { return 3; }
  uint64_t width(uint8_t wide) override { return wide ? 3 : 1; }
};

template <class F>
std::string panic_text(F&& f) {
  try {
    f();
  } catch (const mc::PanicError& e) {
    return e.what();
  }
  return "<no panic>";
}

// The cell is process-wide and set once, so the whole life of it is one test.
TEST(Fan, InstalledOnceAndEnginePoolFanPanicsWithoutAPool) {
  ASSERT_FALSE(mc::fan::is_installed());
  EXPECT_EQ(panic_text([] { mc::fan::installed(); }),
            "moe_compute::fan: no Fan installed (the host must call moe_compute::fan::install at start)");

  mc::install_engine_pool_fan();
  ASSERT_TRUE(mc::fan::is_installed());
  EXPECT_EQ(&mc::fan::installed(), &mc::EnginePoolFan::instance());

  // A later install, of another Fan or again, leaves the first one.
  CountingFan other;
  mc::fan::install(other);
  mc::install_engine_pool_fan();
  EXPECT_EQ(&mc::fan::installed(), &mc::EnginePoolFan::instance());

  // No engine pool has been handed over: every operation panics, and run
  // drops its jobs unrun.
  const std::string not_installed = mc::kEnginePoolNotInstalledText;
  EXPECT_EQ(not_installed.rfind("engine_pool_not_installed: ", 0), 0u);
  bool ran = false;
  std::vector<mc::fan::Job> jobs;
  jobs.emplace_back([&ran] { ran = true; });
  EXPECT_EQ(panic_text([&] { mc::fan::installed().run(std::move(jobs)); }), not_installed);
  EXPECT_FALSE(ran);
  EXPECT_EQ(panic_text([] { mc::fan::installed().workers(); }), not_installed);
  EXPECT_EQ(panic_text([] { mc::fan::installed().width(1); }), not_installed);
}

}  // namespace
