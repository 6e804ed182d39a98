// Scoped threads: n plain threads (unnamed, not pinned, not pool workers),
// all joined before the call returns, also when one of them or the spawning
// fails. A body that throws (a panic, a refused allocation) has its failure
// raised on the calling thread after the join, so the NIF frame answers it
// instead of the process ending.
#pragma once

#include <cstdint>
#include <exception>
#include <thread>
#include <vector>

namespace base {

template <class Fn>
void run_scoped_threads(uint64_t n, Fn&& body) {
  std::vector<std::exception_ptr> failures(n);
  {
    std::vector<std::jthread> threads;
    threads.reserve(n);
    for (uint64_t i = 0; i < n; ++i) {
      threads.emplace_back([&, i] {
        try {
          body(i);
        } catch (...) {
          failures[i] = std::current_exception();
        }
      });
    }
  }
  for (const std::exception_ptr& f : failures) {
    if (f) std::rethrow_exception(f);
  }
}

}  // namespace base
