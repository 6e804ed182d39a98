// tp_owner/4, the owner of an index under a tensor-parallel cut, and
// taxi_pack/2, lines of comma-separated integers packed into containers.
#include <cstdint>
#include <optional>
#include <tuple>
#include <vector>

#include "nif_bind/nif_bind.hpp"
#include "orvane_engine/src/ingest/line_pack.hpp"
#include "orvane_engine/src/ingest/owner_index.hpp"

namespace dravik {
namespace {

namespace ingest = orvane_engine::ingest;

std::optional<uint64_t> tp_owner(uint64_t i, uint64_t n, uint64_t p, uint64_t r) { return ingest::tp_owner(i, n, p, r); }

nif::Result<std::tuple<uint64_t, std::vector<uint8_t>>> taxi_pack(nif::Bytes text, uint64_t base_id) {
  ingest::LinePack packed = ingest::line_pack(text, base_id);
  return std::tuple{packed.consumed, std::move(packed.records)};
}

}  // namespace

KORVEL_NIF(tp_owner, nif::kNormal);
KORVEL_NIF(taxi_pack, nif::kDirtyCpu);

}  // namespace dravik
