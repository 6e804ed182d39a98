// The Fan: the one fan-out executor of the model library, and its set-once
// installation.
//
// The library starts no thread of its own. Kernels hand the installed Fan a
// batch of jobs and block until all of them have run. The only Fan of this
// system is EnginePoolFan, which runs the jobs on the engine library's worker
// pool once the host has handed that pool over; until then every use of it
// panics with the not-installed text, so a computing NIF raises nif_panicked.
//
// Thread-safety: the installed-Fan cell is written once under a one-time
// initialiser and read without a lock afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/src/panic.hpp"

namespace moe_compute {

// A violated invariant or a call that must abort; the NIF layer raises it as
// nif_panicked.
using PanicError = base::Panic;
using base::panic;

namespace fan {

// A boxed, run-once job with no arguments and no result.
using Job = std::function<void()>;

class Fan {
 public:
  // Runs every job and returns only when all have run; re-raises on the
  // calling thread the first panic a job raised.
  virtual void run(std::vector<Job> jobs) = 0;
  // Worker threads behind the Fan.
  virtual uint64_t workers() = 0;
  // Parts a caller should split its work into: 1 = wide, 0 = decode-size.
  virtual uint64_t width(uint8_t wide_hint) = 0;

 protected:
  ~Fan() = default;
};

// Stores `f` when no Fan is installed yet; a later install does nothing.
void install(Fan& f);
bool is_installed();
// The installed Fan; panics when there is none.
Fan& installed();

extern const char* const kNoFanText;

}  // namespace fan

// The Fan over the engine library's worker pool. While no pool has been
// handed over, each operation panics with kEnginePoolNotInstalledText (run
// drops its jobs unrun first).
class EnginePoolFan final : public fan::Fan {
 public:
  void run(std::vector<fan::Job> jobs) override;
  uint64_t workers() override;
  uint64_t width(uint8_t wide_hint) override;

  // The one process-wide instance.
  static EnginePoolFan& instance();
};

extern const char* const kEnginePoolNotInstalledText;

// Installs EnginePoolFan as the Fan unless a Fan is installed already; the
// computing NIF bodies call it first.
void install_engine_pool_fan();

}  // namespace moe_compute
