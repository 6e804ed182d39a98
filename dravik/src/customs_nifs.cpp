// The customs NIFs: the size of a file, a byte range read into a binary, the
// cut of a range into line-aligned pieces, and the landing of a file chunk
// by chunk. Every byte goes through O_DIRECT.
#include <string>
#include <tuple>
#include <vector>

#include "nif_bind/nif_bind.hpp"
#include "orvane_engine/src/ingest/customs/customs_files.hpp"
#include "orvane_engine/src/ingest/customs/customs_line_ranges.hpp"
#include "orvane_engine/src/runtime/pool_sizing.hpp"

namespace dravik {
namespace {

namespace ingest = orvane_engine::ingest;

nif::Result<uint64_t> customs_size(std::string path) { return ingest::customs_size_of(path); }

nif::Result<nif::Term> customs_read_range(nif::Env env, std::string path, uint64_t from, uint64_t to) {
  auto read = ingest::customs_range_read(path, from, to);
  if (!read.ok()) return nif::error(read.take_error());
  return nif::binary_from_bytes(env, ingest::customs_range_slice(read.value()));
}

nif::Result<std::vector<std::tuple<uint64_t, uint64_t>>> customs_line_ranges(std::string path, uint64_t start,
                                                                             uint64_t chunk_bytes, uint64_t line_bound,
                                                                             uint64_t byte_limit) {
  const uint64_t width = std::max<uint64_t>(orvane_engine::runtime::pool_size_once().width, 1);
  auto pieces = ingest::customs_line_ranges(path, start, chunk_bytes, line_bound, byte_limit, width);
  if (!pieces.ok()) return nif::error(pieces.take_error());
  std::vector<std::tuple<uint64_t, uint64_t>> out;
  out.reserve(pieces.value().size());
  for (const auto& [a, b] : pieces.value()) out.emplace_back(a, b);
  return out;
}

nif::Result<uint64_t> customs_write_range(std::string path, uint64_t offset, nif::Bytes chunk, uint64_t landing_size) {
  return ingest::customs_write_range(path, offset, chunk, landing_size);
}

}  // namespace

KORVEL_NIF(customs_size, nif::kDirtyIo);
KORVEL_NIF(customs_read_range, nif::kDirtyIo);
KORVEL_NIF(customs_line_ranges, nif::kDirtyIo);
KORVEL_NIF(customs_write_range, nif::kDirtyIo);

}  // namespace dravik
