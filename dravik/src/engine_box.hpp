// EngineBox: the owning holder of one open ShardEngine inside a ShardRes.
//
// The box holds the engine from the moment an open NIF makes the resource
// until the resource's destructor (the box's own) hands it to the engine's
// teardown; nothing else empties it, so an entry that meets an empty box has
// found a programming error and panics.
//
// Thread-safety: entries read a box concurrently; only the resource's
// destructor (when no entry holds the resource any more) takes from it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "nif_bind/nif_bind.hpp"
#include "orvane_engine/src/lifecycle/engine_reaper.hpp"
#include "orvane_engine/src/store/engine.hpp"

namespace dravik {

using ShardEngine = orvane_engine::store::ShardEngine;

inline constexpr std::string_view kEmptyBoxText = "EngineBox is emptied only by its own Drop";

class EngineBox {
 public:
  EngineBox() = default;
  explicit EngineBox(std::unique_ptr<ShardEngine> engine) : engine_(std::move(engine)) {}
  EngineBox(const EngineBox&) = delete;
  EngineBox& operator=(const EngineBox&) = delete;
  // The engine goes to the reaper with the box.
  ~EngineBox() { orvane_engine::lifecycle::reaper_send(std::move(engine_)); }

  // The engine; an empty box panics.
  ShardEngine& get() const {
    if (!engine_) nif::panic(std::string(kEmptyBoxText));
    return *engine_;
  }

  bool holds() const { return static_cast<bool>(engine_); }

 private:
  std::unique_ptr<ShardEngine> engine_;
};

// The outcome of the open check without the VM: the live engine, or the path
// of a closed one.
struct BoxCheck {
  ShardEngine* live = nullptr;
  std::string closed_path;  // meaningful when live is null
};

inline BoxCheck engine_box_check(const EngineBox& box) {
  ShardEngine& e = box.get();
  if (!orvane_engine::store::engine_closed(e)) return {&e, {}};
  return {nullptr, std::string(orvane_engine::store::engine_store_path(e))};
}

}  // namespace dravik
