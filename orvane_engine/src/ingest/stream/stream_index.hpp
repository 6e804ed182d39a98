// The stream index: the model graph recorded in the graph file of every
// local store once a model's objects are streamed in.
//
// Per store: one model node, a head node using the store's backbone objects,
// every layer with its router (on every store, so each store's graph is
// whole), and one expert node per expert object the store owns, joined by
// contains, feeds, routes and uses edges. A store that already holds a model
// node is refused; every store is checked before any is written, so a
// refusal leaves no half-indexed store behind.
//
// Thread-safety: the stores are indexed one after another on the calling
// thread; other writers of the same stores may run at once.
#pragma once

#include <cstdint>
#include <vector>

#include "base/src/result.hpp"
#include "orvane_engine/src/ingest/stream/stream_ingest.hpp"

namespace orvane_engine::ingest {

// The model graph codes.
inline constexpr uint64_t kTagModel = 2;
inline constexpr uint64_t kTagLayer = 3;
inline constexpr uint64_t kTagExpert = 4;
inline constexpr uint64_t kTagRouter = 6;
inline constexpr uint64_t kTagHead = 9;
inline constexpr uint64_t kTagEmbed = 10;
inline constexpr uint64_t kTagTower = 11;
inline constexpr uint64_t kTagManifest = 12;
inline constexpr uint64_t kTagProvenance = 13;
inline constexpr uint64_t kTagName = 14;
inline constexpr uint64_t kRelFeeds = 1;
inline constexpr uint64_t kRelRoutes = 2;
inline constexpr uint64_t kRelUses = 3;
inline constexpr uint64_t kRelCoaccessIntra = 4;
inline constexpr uint64_t kRelCoaccessSeq = 5;
inline constexpr uint64_t kRelContains = 8;
inline constexpr uint64_t kRelFeedsBack = 9;
inline constexpr uint32_t kEdgeflagLikelihood = 2;

// Writes the graph; one "RELGRAPH shard d=..." line per store goes to
// standard error.
base::Status ssi_build_index(const StoreList& stores, const std::vector<uint64_t>& gids, uint64_t n_backbone,
                             uint64_t per_layer, uint64_t n_stripes);

}  // namespace orvane_engine::ingest
