// The writers' half of the close: an append holds an ActiveAppend for as long
// as it may write to the log, and the close (lifecycle/close.hpp) does not
// give the log's lock up while one is held. Every append path of the write
// room and of the rooms above enters one before it reserves anything.
//
// Thread-safety: entries and the close meet through the engine's `closed`
// and `active_appenders`, both read and written sequentially consistent.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "orvane_engine/src/store/engine.hpp"

namespace orvane_engine::write {

// "shard handle CLOSED for write (Shard.close/1): {path} was closed by its
// owner; open the path again to write"
std::string closed_for_write_text(const store::ShardEngine& engine);

// One append in progress. Entered before the append reserves anything;
// refused (nullopt) once the engine is closed.
class ActiveAppend {
 public:
  static std::optional<ActiveAppend> enter(store::ShardEngine& engine);
  ActiveAppend(ActiveAppend&& o) noexcept : engine_(std::exchange(o.engine_, nullptr)) {}
  ActiveAppend& operator=(ActiveAppend&&) = delete;
  ActiveAppend(const ActiveAppend&) = delete;
  ~ActiveAppend();

 private:
  explicit ActiveAppend(store::ShardEngine& engine) : engine_(&engine) {}
  store::ShardEngine* engine_;
};

}  // namespace orvane_engine::write
