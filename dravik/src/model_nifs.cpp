// The model-file NIFs: a model directory of safetensors files opened as a
// store (ms_open/1), which file holds which tensor, the header facts and the
// export geometry of tensors, exact byte ranges of a file, and the codes of
// the weight graph's nodes and edges.
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "dravik/src/atoms.hpp"
#include "dravik/src/resources.hpp"
#include "nif_bind/nif_bind.hpp"
#include "orvane_engine/src/ingest/huge_advice.hpp"
#include "orvane_engine/src/ingest/model/customs_read_at.hpp"
#include "orvane_engine/src/ingest/model/model_shards.hpp"
#include "orvane_engine/src/ingest/stream/stream_index.hpp"

namespace dravik {
namespace {

namespace ingest = orvane_engine::ingest;
using nif::Env;
using nif::Raw;
using nif::Result;
using nif::Term;

// Pairs keys[i] with values[i]. The count comes from `keys` alone, so `values` must hold at least
// as many terms. The VM refuses repeated keys, and the keys used here come from fixed atom tables,
// so a refusal points to a wrong table and not to bad input: hence a panic, not an error answer.
Raw make_map(Env env, std::span<Raw> keys, std::span<Raw> values) {
  Raw m;
  if (!enif_make_map_from_arrays(env.raw, keys.data(), values.data(), keys.size(), &m)) {
    nif::panic("a map with repeated keys");
  }
  return m;
}

Raw text(Env env, const std::string& s) { return nif::binary_from_text(env, s); }

// The opened store is moved into the resource, so it lives as long as some holder of that resource
// does. A failed open makes no resource and answers the engine's text.
Result<nif::Res<ModelShardsRes>> ms_open(std::string path) {
  Result<ingest::ModelShards> store = ingest::ms_open_store(path);
  if (!store.ok()) return nif::error(store.take_error());
  return nif::make_resource<ModelShardsRes>(std::move(store).value());
}

Result<std::vector<std::tuple<std::string, std::string>>> model_tensor_files(std::string path) {
  auto pairs = ingest::model_tensor_files(path);
  if (!pairs.ok()) return nif::error(pairs.take_error());
  std::vector<std::tuple<std::string, std::string>> out;
  out.reserve(pairs.value().size());
  for (auto& [name, file] : pairs.value()) out.emplace_back(std::move(name), std::move(file));
  return out;
}

Result<Term> model_ingest_heads(Env env, std::string path) {
  auto heads = ingest::model_ingest_heads(path);
  if (!heads.ok()) return nif::error(heads.take_error());
  std::vector<Raw> maps;
  maps.reserve(heads.value().size());
  for (const ingest::TensorEntry& t : heads.value()) {
    std::array<Raw, 4> keys{atoms::model_maps[atoms::kName], atoms::model_maps[atoms::kDtype],
                                  atoms::model_maps[atoms::kDims], atoms::model_maps[atoms::kBytes]};
    // Each value stands at the place of its key above. The size is end minus begin: 128 and 640
    // give 512 bytes.
    std::array<Raw, 4> values{text(env, t.name), text(env, t.dtype), nif::encode(env, t.shape),
                                    nif::encode(env, t.end - t.begin)};
    maps.push_back(make_map(env, keys, values));
  }
  return Term(enif_make_list_from_array(env.raw, maps.data(), static_cast<unsigned>(maps.size())));
}

Result<Term> model_export_geom(Env env, std::string path, std::vector<std::string> names) {
  auto geoms = ingest::model_export_geom(path, names);
  if (!geoms.ok()) return nif::error(geoms.take_error());
  std::vector<Raw> maps;
  maps.reserve(geoms.value().size());
  for (const ingest::ExportGeom& g : geoms.value()) {
    std::array<Raw, 8> keys{};
    for (size_t k = 0; k < keys.size(); ++k) {
      // The inner array lists the key names in the order of `values` below. The two are matched by
      // position only, so a field added or moved in one must be added or moved in the other.
      keys[k] = atoms::model_maps[std::array<size_t, 8>{atoms::kName, atoms::kCode, atoms::kDims, atoms::kRows,
                                                        atoms::kRowBytes, atoms::kBytes, atoms::kPath, atoms::kAt}[k]];
    }
    std::array<Raw, 8> values{text(env, g.name),         nif::encode(env, g.code),      nif::encode(env, g.dims),
                                    nif::encode(env, g.rows),  nif::encode(env, g.row_bytes), nif::encode(env, g.bytes),
                                    text(env, g.path),         nif::encode(env, g.at)};
    maps.push_back(make_map(env, keys, values));
  }
  return Term(enif_make_list_from_array(env.raw, maps.data(), static_cast<unsigned>(maps.size())));
}

// The bytes land straight in the answer's binary: it is allocated one page
// over the read's span, and the answer is the sub-binary of the asked bytes
// at its first page boundary.
Result<Term> model_export_read_at(Env env, std::string path, uint64_t offset, uint64_t length) {
  // These outlive the callback: the memory behind `bin` is still being used after the callback has
  // returned, and `lead` is needed again to cut the answer.
  std::optional<nif::Binary> bin;
  uint64_t lead = 0;
  bool refused = false;
  auto got = ingest::customs_read_at(path, offset, length, [&](uint64_t bytes) -> uint8_t* {
    // The 4095 spare bytes cover the largest possible `lead`, so `bytes` bytes still fit after the
    // first page boundary wherever the allocation starts.
    std::optional<nif::Binary> made = nif::Binary::try_alloc(bytes + 4095);
    if (made) bin.emplace(std::move(*made));
    if (!bin) {
      refused = true;
      return nullptr;
    }
    // An address 16 past a page boundary gives 4096 - 16 = 4080 bytes to skip. An address on a
    // boundary gives 4096, which the outer modulo turns into 0.
    lead = (4096 - reinterpret_cast<uintptr_t>(bin->data()) % 4096) % 4096;
    ingest::advise_huge_fill(bin->data(), bytes + 4095);
    return bin->data() + lead;
  });
  // Tested before `got`, so a failed allocation is answered under its own text, whatever the read
  // made of the null pointer.
  if (refused) return nif::error("model_export_read_at: alloc");
  if (!got.ok()) return nif::error(got.take_error());
  const Raw whole = bin->into_term(env);
  // With a lead of 4080 and an offset of 100 the answer starts at byte 4180 of the whole binary.
  // The sub-binary copies nothing and keeps the whole binary alive.
  return Term(enif_make_sub_binary(env.raw, whole, lead + got.value().offset, got.value().length));
}

Term model_graph_codes(Env env) {
  // kValues[k] is answered under the atom at place k of atoms::model_graph_codes, so both tables
  // must keep the same order and length.
  static constexpr std::array<uint64_t, 18> kValues{
      ingest::kTagModel,        ingest::kTagLayer,         ingest::kTagHead,        ingest::kTagEmbed,
      ingest::kTagTower,        ingest::kTagManifest,      ingest::kTagProvenance,  ingest::kTagName,
      ingest::kTagExpert,       ingest::kRelFeeds,         ingest::kRelUses,        ingest::kRelContains,
      ingest::kRelFeedsBack,    ingest::kRelRoutes,        ingest::kRelCoaccessSeq, ingest::kRelCoaccessIntra,
      ingest::kEdgeflagLikelihood, ingest::kRunMaxBytes};
  std::array<Raw, 18> keys{}, values{};
  for (size_t k = 0; k < keys.size(); ++k) {
    keys[k] = atoms::model_graph_codes[k];
    values[k] = nif::encode(env, kValues[k]);
  }
  return Term(make_map(env, keys, values));
}

}  // namespace

KORVEL_NIF(ms_open, nif::kDirtyIo);
KORVEL_NIF(model_tensor_files, nif::kDirtyIo);
KORVEL_NIF(model_ingest_heads, nif::kDirtyIo);
KORVEL_NIF(model_export_geom, nif::kDirtyIo);
KORVEL_NIF(model_export_read_at, nif::kDirtyIo);
// Only builds a small fixed map and touches no file, so it may stay on a normal scheduler, unlike
// the entries above.
KORVEL_NIF(model_graph_codes, nif::kNormal);

}  // namespace dravik
