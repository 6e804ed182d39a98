// EngineBox: the owning holder of one open shard engine inside a ShardRes.
//
// The box holds the engine from the moment an open NIF makes the resource
// until the resource's destructor takes it out; nothing else empties it, so
// an entry that meets an empty box has found a programming error and panics.
// The engine type stays opaque here: the box keeps it behind a deleter that
// its maker supplies (the hand-off to the engine's teardown), and the open
// check reads it through two functions found next to the engine type:
//
//   bool engine_closed(const Engine&);            // the closed flag
//   std::string_view engine_store_path(const Engine&);  // the path kept from the open
//
// Thread-safety: entries read a box concurrently; only the resource's
// destructor (when no entry holds the resource any more) takes from it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "dravik/src/atoms.hpp"
#include "nif_bind/nif_bind.hpp"

namespace dravik {

inline constexpr std::string_view kEmptyBoxText = "EngineBox is emptied only by its own Drop";

template <class Engine>
class EngineBox {
 public:
  using Handoff = void (*)(Engine*);
  using Owned = std::unique_ptr<Engine, Handoff>;

  EngineBox() : engine_(nullptr, &no_engine) {}
  explicit EngineBox(Owned engine) : engine_(std::move(engine)) {}
  EngineBox(const EngineBox&) = delete;
  EngineBox& operator=(const EngineBox&) = delete;

  // The engine; an empty box panics.
  Engine& get() const {
    if (!engine_) nif::panic(std::string(kEmptyBoxText));
    return *engine_;
  }

  bool holds() const { return static_cast<bool>(engine_); }

  // Only the resource's destructor calls this.
  Owned take() { return std::exchange(engine_, Owned(nullptr, &no_engine)); }

 private:
  static void no_engine(Engine*) {}
  Owned engine_;
};

// The outcome of the open check without the VM: the live engine, or the path
// of a closed one.
template <class Engine>
struct BoxCheck {
  Engine* live = nullptr;
  std::string closed_path;  // meaningful when live is null
};

template <class Engine>
BoxCheck<Engine> engine_box_check(const EngineBox<Engine>& box) {
  Engine& e = box.get();
  if (!engine_closed(e)) return {&e, {}};
  return {nullptr, std::string(engine_store_path(e))};
}

// The open check of the NIFs that refuse a closed engine: the live engine, or
// the exception {shard_closed, <<Path>>} raised instead of an answer.
template <class Engine>
Engine& engine_box_live(nif::Env env, const EngineBox<Engine>& box) {
  BoxCheck<Engine> c = engine_box_check(box);
  if (c.live != nullptr) return *c.live;
  nif::Term path = nif::binary_from_bytes(
      env, {reinterpret_cast<const uint8_t*>(c.closed_path.data()), c.closed_path.size()});
  throw nif::Failure::raise_term(enif_make_tuple2(env.raw, atoms::closed[atoms::kShardClosed], path));
}

}  // namespace dravik
