// The engine-wide report and entry-point NIFs: no shard, no argument, the
// normal scheduler. Each reads figures that other parts of the engine own and
// fixes only where each figure stands in the answer.
#include <csignal>

#include "nif_bind/nif_bind.hpp"

namespace dravik {
namespace {

bool engine_loaded() { return true; }

// A write past a file size limit then fails with EFBIG instead of killing the
// VM. The answer is true whatever signal() said.
bool shard_ignore_sigxfsz() {
  (void)std::signal(SIGXFSZ, SIG_IGN);
  return true;
}

}  // namespace

KORVEL_NIF(engine_loaded, nif::kNormal);
KORVEL_NIF(shard_ignore_sigxfsz, nif::kNormal);

}  // namespace dravik
