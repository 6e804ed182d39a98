// The table of C entry points that the engine library publishes in its own
// image, and that the model library looks up there before it calls anything.
//
// The engine hands its entries to the model library as plain integers through
// Erlang, so any caller could pass other integers. An address inside the
// engine's code is not enough: a jump to the middle of a function, or to
// another function of the same library, crashes the VM. The model library
// therefore finds this one table in the engine library's loaded data (by its
// two magic words, its version and its own address stored in it, in data
// the dynamic linker seals read-only) and takes an integer only when it
// equals an entry the table holds. Another NIF library built with the link's
// NIFs publishes a table of its own; only its link table is ever taken.
//
// Plain data and constants; both libraries compile against this one header.
#pragma once

#include <cstdint>

#include "base/src/tp_abi.hpp"

namespace base::engine_entries {

// Two words no other data holds by chance; the table is found by them.
inline constexpr uint64_t kMagic0 = 0x5dc1'7a4e'90b3'26f8ull;
inline constexpr uint64_t kMagic1 = 0xe3a9'0c51'b7d4'6e2bull;
inline constexpr uint64_t kVersion = 1;

using PoolRun = void (*)(void* ctx, uint64_t n, void (*trampoline)(void* ctx, uint64_t index));
using PoolQuery = uint64_t (*)(uint32_t kind);
using GridLend = void* (*)(uint64_t set, const void* requests, uint64_t n, uint64_t budget, uint64_t* out_ptr,
                           uint64_t* out_len, uint8_t* out_status);
using GridRelease = void (*)(void* lease);

// The table. `self` is the table's own address: a copy of these words
// elsewhere (a stack, a heap block) is not the table. A null entry is one
// this build does not publish.
struct EngineEntries {
  uint64_t magic0;
  uint64_t magic1;
  uint64_t version;
  const EngineEntries* self;
  PoolRun pool_run;
  PoolQuery pool_query;
  GridLend grid_lend;
  GridRelease grid_release;
  const tp_abi::TpEntry* tp_table;
};

}  // namespace base::engine_entries
