#include "orvane_engine/src/runtime/pool_entry.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "orvane_engine/src/runtime/pool_sizing.hpp"
#include "orvane_engine/src/runtime/worker_pool.hpp"

namespace {

namespace runtime = orvane_engine::runtime;

// The process pool, or nullptr when it cannot start; the refusal goes to
// standard error once.
const runtime::PoolHandle* process_pool_for_c() {
  const auto& p = runtime::process_pool_checked();
  if (p.is_ok()) return &p.value();
  static std::once_flag told;
  std::call_once(told, [&p] { std::fprintf(stderr, "engine_pool_run_c: %s\n", p.refusal().c_str()); });
  return nullptr;
}

}  // namespace

extern "C" void engine_pool_run_c(void* ctx, uint64_t n, void (*trampoline)(void* ctx, uint64_t index)) {
  if (n == 0) return;
  try {
    const runtime::PoolHandle* pool = process_pool_for_c();
    // The pool cannot start (its refusal went to standard error): every
    // index runs on the caller, in order.
    if (pool == nullptr) {
      for (uint64_t i = 0; i < n; ++i) trampoline(ctx, i);
      return;
    }
    // The indices run as n boxed tasks would, without boxing them.
    pool->run_indexed(ctx, n, trampoline);
  } catch (const std::exception& e) {
    // Nothing can cross back into C: the caller would take unwritten output
    // for a finished run.
    std::fprintf(stderr, "engine_pool_run_c: %s; aborting, a failure cannot cross the C entry\n", e.what());
    std::abort();
  }
}

extern "C" uint64_t engine_pool_query_c(uint32_t kind) {
  const auto& size = runtime::pool_size_checked();
  const auto& primaries = runtime::primary_width_checked();
  // A refused size leaves one worker's width: the run entry then runs on the caller.
  if (!size.is_ok() || !primaries.is_ok()) return 1;
  const uint64_t width = std::max<uint64_t>(1, size.value().width);
  if (kind == 1) return std::max<uint64_t>(1, std::min(primaries.value(), width));
  return width;
}
