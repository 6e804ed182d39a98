// A test's log opened as a running engine, and the engine dropped the way its
// owner drops it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "orvane_engine/src/opening/open.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/lifecycle/close.hpp"
#include "orvane_engine/tests/shard_log_builder.hpp"

namespace orvane_engine::testing {

// The engine over the log (lock-free appends unless asked otherwise), or null
// with the open's refusal reported as the test's failure.
inline std::unique_ptr<store::ShardEngine> open_engine(const TempLog& log, bool lock_free = true) {
  auto opened = opening::shard_open_body(log.path(), lock_free, std::nullopt, false, lifecycle::LockWait{});
  if (!opened.ok()) {
    ADD_FAILURE() << opened.error().text();
    return nullptr;
  }
  return std::move(opened.value());
}

// An engine that a test may leave at any ASSERT: it is dropped on the way out.
struct OwnedEngine {
  std::unique_ptr<store::ShardEngine> e;
  ~OwnedEngine() {
    if (e) lifecycle::shard_engine_drop(std::move(e));
  }
};

}  // namespace orvane_engine::testing
