// A NIF library built only for tests: dravik's LiveShard argument type
// through the real VM, over shard resources made here on a file of the
// test's choosing (the store's open NIFs come later).
#include <fcntl.h>

#include <memory>
#include <string>
#include <tuple>

#include "dravik/src/live_shard.hpp"
#include "dravik/src/resources.hpp"
#include "nif_bind/nif_bind.hpp"

namespace {

using dravik::LiveShard;
using dravik::ShardRes;
using nif::Res;

// A shard resource over `path`, created when missing.
Res<ShardRes> shard_res_new(std::string path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw nif::Failure::raise_atom("open_failed");
  return nif::make_resource<ShardRes>(std::make_unique<dravik::ShardEngine>(std::move(path), fd));
}

// Closes the engine the way the close NIF's first step does.
bool shard_res_close(Res<ShardRes> s) { return s->box.get().closed.exchange(true); }

// A live-shard NIF: a plain function of the live engine.
std::tuple<std::string, uint64_t> live_path(LiveShard s, uint64_t k) { return {s->path, k}; }

}  // namespace

KORVEL_NIF(shard_res_new, nif::kNormal);
KORVEL_NIF(shard_res_close, nif::kNormal);
KORVEL_NIF(live_path, nif::kNormal);

KORVEL_NIF_INIT("Elixir.Dravik.LiveShardTestNative", nullptr)
