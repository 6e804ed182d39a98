// The striped stream ingest NIFs: a model's tensors streamed from a
// ModelShardsRes into the weight-graph stores this node holds, the objects
// of other nodes' disks answered as binaries and written there by
// ssi_put_remote/3, and the stream index over the written gids.
//
// Every resource is kept for the call; the engine joins all of its threads
// before the answer is built.
#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "dravik/src/resources.hpp"
#include "nif_bind/nif_bind.hpp"
#include "orvane_engine/src/ingest/stream/stream_index.hpp"
#include "orvane_engine/src/ingest/stream/stream_ingest.hpp"

namespace dravik {
namespace {

namespace ingest = orvane_engine::ingest;
using nif::Env;
using nif::Raw;
using nif::Result;
using nif::Term;

using Stores = std::vector<std::tuple<uint64_t, nif::Res<WeightGraphRes>>>;
using WirePart = std::tuple<uint32_t, std::vector<uint64_t>, nif::Bytes>;
using WireObject = std::tuple<uint64_t, uint64_t, uint64_t, std::vector<WirePart>>;

// Pairs each slot with what the resource's store hands out through get(), in the caller's order.
// The list does not hold the resources themselves; the calling NIF's stores argument does, and it
// lives until the engine call is over.
ingest::StoreList store_list(const Stores& stores) {
  ingest::StoreList out;
  out.reserve(stores.size());
  for (const auto& [slot, res] : stores) out.emplace_back(slot, res->store.get());
  return out;
}

// {Written, Remote}: the remote parts' bytes copied into new binaries.
Term stream_answer(Env env, ingest::StreamAnswer& a) {
  const Raw written = nif::encode(env, a.written);
  std::vector<Raw> remote;
  remote.reserve(a.remote.size());
  // Each object becomes {Owner, Key, Gid, Parts} and each part {Dtype, Shape, Bytes}. That is the
  // layout ssi_put_remote decodes as WireObject, so the entries can be sent to the owning node and
  // passed in there unchanged. A change on one side needs the same change on the other.
  for (ingest::PlannedObject& o : a.remote) {
    std::vector<Raw> parts;
    parts.reserve(o.parts.size());
    for (ingest::PlannedPart& p : o.parts) {
      parts.push_back(enif_make_tuple3(env.raw, nif::encode(env, p.dtype), nif::encode(env, p.shape),
                                       nif::binary_from_bytes(env, p.bytes())));
      // This must come after the copy above, which reads the part's bytes. It empties the answer
      // as it goes, hence the non-const reference. With ten parts of 1 GiB the peak is about 11
      // GiB, one part doubled at a time, instead of 20.
      p.buf = orvane_engine::io::PageBuf();  // each part's bytes are held once, not twice
    }
    remote.push_back(enif_make_tuple4(env.raw, nif::encode(env, o.owner), nif::encode(env, o.key),
                                      nif::encode(env, o.gid),
                                      enif_make_list_from_array(env.raw, parts.data(), static_cast<unsigned>(parts.size()))));
  }
  return Term(enif_make_tuple2(env.raw, written,
                               enif_make_list_from_array(env.raw, remote.data(), static_cast<unsigned>(remote.size()))));
}

// The layer is signed here, so a negative number can be passed through to the engine, while
// ssi_stream_layer takes an unsigned one.
Result<Term> ssi_stream_backbone(Env env, nif::Res<ModelShardsRes> model, Stores stores, uint64_t n_backbone,
                                 uint64_t per_layer, uint64_t n_stripes, int64_t layer,
                                 std::vector<std::tuple<std::string, std::string>> pairs) {
  std::vector<ingest::BackbonePair> list;
  list.reserve(pairs.size());
  // The name pairs were decoded for this call alone, so their strings are moved and pairs is spent
  // after the loop.
  for (auto& [name, model_name] : pairs) list.push_back(ingest::BackbonePair{std::move(name), std::move(model_name)});
  auto answer =
      ingest::ssi_stream_backbone(model->store, store_list(stores), n_backbone, per_layer, n_stripes, layer, list);
  // On failure only the engine's error is returned; the lists of written and remote objects exist
  // on success alone.
  if (!answer.ok()) return nif::error(answer.take_error());
  return stream_answer(env, answer.value());
}

// Streams one layer with the same answer form as the backbone call, so a caller can treat the
// remote objects of both alike.
Result<Term> ssi_stream_layer(Env env, nif::Res<ModelShardsRes> model, uint64_t layer, Stores stores,
                              uint64_t n_backbone, uint64_t n_experts, uint64_t n_stripes, std::string tensor_a,
                              std::string tensor_b) {
  auto answer = ingest::ssi_stream_layer(model->store, layer, store_list(stores), n_backbone, n_experts, n_stripes,
                                         tensor_a, tensor_b);
  if (!answer.ok()) return nif::error(answer.take_error());
  return stream_answer(env, answer.value());
}

// The receiving half of the stream: it rebuilds the planned objects from the remote entries of a
// stream answer and lets the engine write them into this node's stores.
Result<ingest::KeyGids> ssi_put_remote(std::vector<WireObject> objects, Stores stores, uint64_t n_stripes) {
  std::vector<ingest::PlannedObject> planned;
  planned.reserve(objects.size());
  for (const auto& [owner, key, gid, parts] : objects) {
    ingest::PlannedObject o;
    o.owner = owner;
    o.key = key;
    o.gid = gid;
    for (const auto& [dtype, shape, bytes] : parts) {
      // The part gets a buffer sized by the binary that came in, not by a size worked out from
      // shape and dtype. The copy puts the bytes into memory the engine can own; an empty part
      // skips it, since its pointer may be null.
      ingest::PlannedPart part = ingest::PlannedPart::make(shape, dtype, bytes.size());
      if (!bytes.empty()) std::memcpy(part.data(), bytes.data(), bytes.size());
      o.parts.push_back(std::move(part));
    }
    planned.push_back(std::move(o));
  }
  // The objects are moved in, so their part buffers are handed over and not copied a second time.
  return ingest::ssi_put_remote(std::move(planned), store_list(stores), n_stripes);
}

// The engine answers a bare status here, with no value to encode, so success is given as the ok
// atom.
Result<nif::Atom> ssi_build_index(Stores stores, std::vector<uint64_t> gids, uint64_t n_backbone, uint64_t per_layer,
                                  uint64_t n_stripes) {
  base::Status st = ingest::ssi_build_index(store_list(stores), gids, n_backbone, per_layer, n_stripes);
  if (!st.ok()) return nif::error(st.error());
  return nif::Atom{nif::builtin_atoms[nif::kOk]};
}

}  // namespace

// The engine joins its threads before these calls return, so each one holds its scheduler thread
// for the full transfer or build; that rules out the normal schedulers.
KORVEL_NIF(ssi_stream_backbone, nif::kDirtyIo);
KORVEL_NIF(ssi_stream_layer, nif::kDirtyIo);
KORVEL_NIF(ssi_put_remote, nif::kDirtyIo);
KORVEL_NIF(ssi_build_index, nif::kDirtyIo);

}  // namespace dravik
