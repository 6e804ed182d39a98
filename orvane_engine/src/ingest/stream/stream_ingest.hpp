// Striped stream ingest: the tensors of a model copied into weight-graph
// stores spread over the disks of a cluster.
//
// Every tensor (backbone) or expert slice of a stacked expert tensor (layer)
// becomes one object with a fixed ordinal (its key); its gid is key + 1 and
// stripe_of(key) names the disk that owns it. Planner threads read the
// objects' bytes through the model's descriptors; one writer thread per
// local store writes the objects whose disk this node holds; the rest come
// back as remote objects for the caller to push to their node, where
// ssi_put_remote writes them.
//
// Thread-safety: every thread is joined before a call answers. The stores
// may be written by other calls at once (their appends are serialised per
// file); the model store is only read.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/src/result.hpp"
#include "orvane_engine/src/ingest/model/model_shards.hpp"
#include "orvane_engine/src/ingest/wgraph/wgraph_store.hpp"
#include "orvane_engine/src/io/ring.hpp"

namespace orvane_engine::ingest {

// One part's bytes in page-aligned memory, zero after them to a whole page
// (at least one): the object write takes a one-part object's bodies straight
// from it.
struct PlannedPart {
  std::vector<uint64_t> shape;
  uint32_t dtype = 0;
  io::PageBuf buf;
  uint64_t len = 0;

  static PlannedPart make(std::vector<uint64_t> shape, uint32_t dtype, uint64_t len);
  std::span<const uint8_t> bytes() const noexcept { return {buf.addr(), len}; }
  uint8_t* data() noexcept { return buf.addr(); }
};

struct PlannedObject {
  std::vector<PlannedPart> parts;
  uint64_t owner = 0;  // the stripe
  uint64_t key = 0;
  uint64_t gid = 0;
};

using StoreList = std::vector<std::pair<uint64_t, WeightGraphStore*>>;
using KeyGids = std::vector<std::pair<uint64_t, uint64_t>>;

struct StreamAnswer {
  KeyGids written;                    // {key, gid answered by the store}, in store order
  std::vector<PlannedObject> remote;  // key order
};

struct BackbonePair {
  std::string name;        // the key the layer filter reads
  std::string model_name;  // the tensor in the model
};

// Whole tensors: pair k has ordinal k; with layer >= 0 only the pairs whose
// name begins with "blk.{layer}." take part.
base::Result<StreamAnswer> ssi_stream_backbone(const ModelShards& model, const StoreList& stores, uint64_t n_backbone,
                                               uint64_t per_layer, uint64_t n_stripes, int64_t layer,
                                               const std::vector<BackbonePair>& pairs);

// The experts of one layer: expert m is slice m of tensor_a and of tensor_b,
// key n_backbone + n_experts * layer + m.
base::Result<StreamAnswer> ssi_stream_layer(const ModelShards& model, uint64_t layer, const StoreList& stores,
                                            uint64_t n_backbone, uint64_t n_experts, uint64_t n_stripes,
                                            const std::string& tensor_a, const std::string& tensor_b);

// Objects that another node planned, written into this node's stores; an
// owner with no local store refuses the whole call before anything is
// written.
base::Result<KeyGids> ssi_put_remote(std::vector<PlannedObject> objects, const StoreList& stores, uint64_t n_stripes);

}  // namespace orvane_engine::ingest
