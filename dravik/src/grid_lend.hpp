// The grid lend C pair handed to the model library, and the registry of
// live engine sets it checks a set address against: the address reaches it
// as a plain integer, so only a set that is alive now is ever read.
#pragma once

#include <cstdint>

namespace dravik {

struct GridEngineSet;

void grid_set_register(const GridEngineSet* set);
void grid_set_unregister(const GridEngineSet* set);

extern "C" void* grid_lend_c(uint64_t set, const void* requests, uint64_t n, uint64_t budget, uint64_t* out_ptr,
                             uint64_t* out_len, uint8_t* out_status);
extern "C" void grid_lend_release_c(void* lease);

}  // namespace dravik
