/*
 * Counts an append in and out of its engine, and words the refusal for a closed one.
 */
#include "orvane_engine/src/write/active_append.hpp"

namespace orvane_engine::write {

std::optional<ActiveAppend> ActiveAppend::enter(store::ShardEngine& engine) {
  // Counted before closed is read: a close that sets closed and then reads the count cannot miss
  // this append.
  engine.active_appenders.fetch_add(1);
  ActiveAppend held(engine);
  if (engine.closed.load()) return std::nullopt;  // `held` leaves again
  return held;
}

ActiveAppend::~ActiveAppend() {
  if (engine_ == nullptr) return;
  if (engine_->active_appenders.fetch_sub(1) == 1 && engine_->closed.load()) engine_->active_appenders.notify_all();
}

std::string closed_for_write_text(const store::ShardEngine& engine) {
  return "shard handle CLOSED for write (Shard.close/1): " + engine.path +
         " was closed by its owner; open the path again to write";
}

}  // namespace orvane_engine::write
