// The pool C entry, ABI 1, through which moventa runs its parallel work on
// the process pool.
//
// run: every index from 0 to n - 1 is passed to the trampoline exactly once,
// concurrently on the pool, and the call returns when all have returned; from
// a pool worker the indices run inline in order. The trampoline must not
// unwind: a failure that escapes it anyway ends the process, since the C
// caller would take unwritten output for a finished run. query: kind 1
// answers the width for decode-sized work, every other kind the pool width;
// never 0.
//
// Thread-safety: any number of threads may call both at once.
#pragma once

#include <cstdint>

extern "C" {
void engine_pool_run_c(void* ctx, uint64_t n, void (*trampoline)(void* ctx, uint64_t index));
uint64_t engine_pool_query_c(uint32_t kind);
}
