#include "orvane_engine/src/store/engine.hpp"

#include <unistd.h>

#include <utility>

#include "orvane_engine/src/belt/belt.hpp"
#include "orvane_engine/src/motor/belt_motor.hpp"
#include "orvane_engine/src/runtime/settings.hpp"
#include "orvane_engine/src/store/store_state.hpp"

namespace orvane_engine::store {

namespace {

// Identities start at 1, so that 0 never names an engine.
std::atomic<uint64_t> g_next_engine_id{1};
std::atomic<uint64_t> g_next_belt_file_key{0};

}  // namespace

ShardEngine::ShardEngine(std::string store_path, int log_descriptor)
    : id(g_next_engine_id.fetch_add(1, std::memory_order_relaxed)),
      path(std::move(store_path)),
      log_fd(log_descriptor),
      belt_file_key(g_next_belt_file_key.fetch_add(1, std::memory_order_relaxed)),
      append_cursor_cell(std::make_shared<AppendCursor>()),
      append_cursor(append_cursor_cell->value),
      tier(runtime::tier_stats()),
      readahead_backlog(std::make_shared<motor::FollowOnQueue>()) {}

ShardEngine::~ShardEngine() {
  // Never detached: the janitor holds the engine by reference.
  janitor_stop(*this);
  image_refresher.stop();
  live_applier.stop();
  if (log_fd >= 0) (void)::close(log_fd);
  // The key is never drawn again, so nothing can hit these pages any more.
  belt::belt_forget_file(belt_file_key);
}

io::ShardPages ShardEngine::pages(belt::Belt* belt) {
  return io::ShardPages{
      .engine_id = id,
      .belt_file_key = belt_file_key,
      .log_fd = log_fd,
      .durable_end = durable_end,
      .image_generation = image_generation,
      .checkpoint_generation = checkpoint_generation,
      .data_files = data_files,
      .tier = tier,
      .belt_served = belt_served,
      .belt_override = belt,
  };
}

}  // namespace orvane_engine::store
