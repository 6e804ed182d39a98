// Normal-scheduler entries whose work grows with an argument: a call whose
// argument is short runs on the spot, a longer one moves to a dirty CPU
// scheduler with its arguments as they came, so that no caller can hold a
// normal scheduler for as long as it likes.
#pragma once

#include <erl_nif.h>

#include <array>
#include <cstddef>
#include <vector>

#include "nif_bind/nif_bind.hpp"

namespace moventa {

// List cells, or binary bytes, a normal-scheduler call takes on the spot.
inline constexpr size_t kOnTheSpotCells = 4096;
inline constexpr size_t kOnTheSpotBytes = size_t{64} << 10;

// Whether `t` is a list of more than `n` cells; walks at most n + 1 of them.
inline bool list_longer_than(ErlNifEnv* env, nif::Raw t, size_t n) {
  nif::Raw head, tail = t;
  for (size_t k = 0; k <= n; ++k) {
    if (!enif_get_list_cell(env, tail, &head, &tail)) return false;
  }
  return true;
}

// Whether `t` is a binary of more than `n` bytes.
inline bool binary_longer_than(ErlNifEnv* env, nif::Raw t, size_t n) {
  ErlNifBinary b;
  return enif_inspect_binary(env, t, &b) && b.size > n;
}

// Body run here (decoded, guarded and answered as its own entry) when
// `long_input` is false, else rescheduled onto a dirty CPU scheduler under
// `name`.
template <auto Body, size_t N>
nif::Continuation on_the_spot_or_dirty(nif::Env env, const char* name, bool long_input,
                                       const std::array<nif::Raw, N>& args) {
  if (!long_input) return nif::Continuation::done(nif::entry<Body>(env.raw, static_cast<int>(N), args.data()));
  return nif::Continuation::again(
      nif::reschedule<Body>(name, nif::kDirtyCpu, std::vector<nif::Raw>(args.begin(), args.end())));
}

}  // namespace moventa
