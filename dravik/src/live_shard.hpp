// LiveShard: the ShardRes argument of the NIFs that refuse a closed engine.
//
// Its decoder takes the resource as any ShardRes argument is taken and then,
// once every argument of the call has its shape, checks the engine: a closed
// one raises {shard_closed, <<Path>>} instead of running the body. A NIF that
// takes a LiveShard is a plain function of it; the check cannot be left out.
#pragma once

#include "dravik/src/atoms.hpp"
#include "dravik/src/resources.hpp"
#include "nif_bind/nif_bind.hpp"

namespace dravik {

// The live engine of `box`, or the exception {shard_closed, <<Path>>} raised
// instead of an answer; an empty box panics.
inline ShardEngine& engine_box_live(nif::Env env, const EngineBox& box) {
  BoxCheck c = engine_box_check(box);
  if (c.live == nullptr) nif::raise_tagged(env, atoms::closed[atoms::kShardClosed], c.closed_path);
  return *c.live;
}

class LiveShard {
 public:
  LiveShard() = default;

  ShardEngine& engine() const { return res_->box.get(); }
  ShardEngine* operator->() const { return &engine(); }
  // The resource, held for the call (a body that keeps it keeps a copy).
  const nif::Res<ShardRes>& res() const { return res_; }

 private:
  friend struct nif::Decoder<LiveShard>;
  nif::Res<ShardRes> res_;
};

}  // namespace dravik

template <>
struct nif::Decoder<dravik::LiveShard> {
  static bool decode(ErlNifEnv* env, Raw t, dravik::LiveShard& out) {
    return Decoder<Res<dravik::ShardRes>>::decode(env, t, out.res_);
  }
  static void check(Env env, const dravik::LiveShard& s) { (void)dravik::engine_box_live(env, s.res_->box); }
};
