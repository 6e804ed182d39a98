// Terms shared by the owned-object and owned-fetch NIFs: the live engines of
// a handle list and the packed u32 columns.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dravik/src/live_shard.hpp"
#include "dravik/src/resources.hpp"
#include "nif_bind/nif_bind.hpp"

namespace dravik {

using Shards = std::vector<nif::Res<ShardRes>>;

// The engines of the list, in order; a closed one raises {shard_closed, Path}.
inline std::vector<ShardEngine*> live_engines(nif::Env env, const Shards& shards) {
  std::vector<ShardEngine*> engines;
  for (const nif::Res<ShardRes>& s : shards) engines.push_back(&engine_box_live(env, s->box));
  return engines;
}

// One value per whole 4-byte group, little-endian; a shorter tail is ignored.
inline std::vector<uint32_t> u32s_from_binary(nif::Bytes b) {
  std::vector<uint32_t> out(b.size() / 4);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = uint32_t{b[4 * i]} | uint32_t{b[4 * i + 1]} << 8 | uint32_t{b[4 * i + 2]} << 16 |
             uint32_t{b[4 * i + 3]} << 24;
  }
  return out;
}

// 4 little-endian bytes per value; "<label>: binary alloc" when refused.
inline nif::Result<nif::Term> binary_from_u32s(nif::Env env, const std::vector<uint32_t>& v, std::string_view label) {
  auto b = nif::Binary::try_alloc(v.size() * 4);
  if (!b) return nif::error(std::string(label) + ": binary alloc");
  for (size_t i = 0; i < v.size(); ++i) {
    for (int k = 0; k < 4; ++k) b->data()[4 * i + k] = static_cast<uint8_t>(v[i] >> (8 * k));
  }
  return b->into_term(env);
}

}  // namespace dravik
