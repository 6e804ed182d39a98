// The atoms of dravik, in the groups they are made in.
//
// No atom is made at load: each group is made together, in the order listed,
// on the first use of any of its atoms (nif::AtomGroup), and is fixed for the
// life of the library afterwards. An atom listed in two groups is the same VM
// atom; the groups only decide when it is made. The layer's own group
// (nif_panicked, nil, ok, error, true, false, ...) is nif::builtin_atoms.
#pragma once

#include "nif_bind/nif_bind.hpp"

namespace dravik::atoms {

// shard_close/1 (error), shard_fetch/2 (both).
inline nif::AtomGroup<2> fetch{{"error", "deleted"}};
enum Fetch : size_t { kFetchError, kFetchDeleted };
// shard_fetch/2: an id the shard holds whose page could not be read.
inline nif::AtomGroup<1> fetch_unreadable{{"could_not_read"}};

// The owned-grid put, read, read-ahead and fold NIFs.
inline nif::AtomGroup<16> grid{{"binary", "customs", "written", "present", "refused", "could_not_read_source",
                                "could_not_write", "absent", "deleted", "could_not_read", "run_broken", "too_large",
                                "over_budget", "not_a_grid_run", "range_outside_run", "not_a_column"}};

// shard_close/1 (already_closed) and the open-engine check (shard_closed).
inline nif::AtomGroup<2> closed{{"already_closed", "shard_closed"}};
enum Closed : size_t { kAlreadyClosed, kShardClosed };

// The bulk edge-list ingest NIFs.
inline nif::AtomGroup<2> ingest{{"malformed", "extra_fields"}};

// The head and geometry maps of the model-file NIFs.
inline nif::AtomGroup<9> model_maps{{"name", "dtype", "dims", "bytes", "code", "rows", "row_bytes", "path", "at"}};
enum ModelMaps : size_t { kName, kDtype, kDims, kBytes, kCode, kRows, kRowBytes, kPath, kAt };

// model_graph_codes/0, in the order of its map.
inline nif::AtomGroup<18> model_graph_codes{
    {"tag_model", "tag_layer", "tag_head", "tag_embed", "tag_tower", "tag_manifest", "tag_provenance", "tag_name",
     "tag_expert", "rel_feeds", "rel_uses", "rel_contains", "rel_feeds_back", "rel_routes", "rel_coaccess_seq",
     "rel_coaccess_intra", "edgeflag_likelihood", "run_max_bytes"}};

// edgelist_next/1.
inline nif::AtomGroup<1> edgelist{{"done"}};

// shard_fat_image_states/2.
inline nif::AtomGroup<4> fat_image_states{{"fresh", "stale", "invalid", "retired"}};

// shard_partition_walk_local/7 and its continuation.
inline nif::AtomGroup<3> walk_local{{"big", "cold", "dirty_mode"}};

// shard_build_fatnode_multi/7.
inline nif::AtomGroup<1> fat_build{{"fat_build_allowance_refused"}};

// model_export_geom/2.
inline nif::AtomGroup<8> export_geom{{"name", "code", "dims", "rows", "row_bytes", "bytes", "path", "at"}};

// model_ingest_heads/1.
inline nif::AtomGroup<4> ingest_heads{{"name", "dtype", "dims", "bytes"}};

// model_graph_codes/0.
inline nif::AtomGroup<18> graph_codes{{"tag_model", "tag_layer", "tag_head", "tag_embed", "tag_tower", "tag_manifest",
                                       "tag_provenance", "tag_name", "tag_expert", "rel_feeds", "rel_uses",
                                       "rel_contains", "rel_feeds_back", "rel_routes", "rel_coaccess_seq",
                                       "rel_coaccess_intra", "edgeflag_likelihood", "run_max_bytes"}};

// shard_append_multi/1, shard_append_multi_guarded/2.
inline nif::AtomGroup<4> append_multi{{"append_multi_partial", "landed", "refused", "unknown"}};

// shard_out_edges/5, shard_out_edges_overlay/8.
inline nif::AtomGroup<3> out_edges{{"edges", "page", "could_not_read"}};

// shard_out_edges_overlay/8.
inline nif::AtomGroup<3> overlay{{"overlaid", "over_cap", "invalid"}};

// coloc_fold/5.
inline nif::AtomGroup<5> coloc_fold{{"wcc", "triangle", "pagerank", "degree", "degree_out"}};

}  // namespace dravik::atoms
