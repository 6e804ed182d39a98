/*
 * Notes the ids in the access log, then has one fetch fill a zeroed buffer in place; an empty list
 * returns before either step.
 */
#include "orvane_engine/src/scan/read_containers.hpp"

#include "orvane_engine/src/read/fetch_exec.hpp"
#include "orvane_engine/src/store/engine.hpp"

namespace orvane_engine::scan {

std::vector<uint8_t> read_containers_at(store::ShardEngine& engine, std::span<const uint64_t> ids) {
  std::vector<uint8_t> out(64 * ids.size(), 0);
  if (ids.empty()) return out;
  engine.access_log.note(ids);
  read::fetch_execute(engine, ids, out.data(), out.size());
  return out;
}

}  // namespace orvane_engine::scan
