// The derived graph builds: a shard's own log into a fat image, several logs
// into one image with the build's report, a shard's colocated pack, and
// lists of built images opened for reading. Each entry decodes, runs the
// graph room's build and encodes.
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "dravik/src/resources.hpp"
#include "nif_bind/nif_bind.hpp"
#include "orvane_engine/src/fatnode/fat_build_seam.hpp"
#include "orvane_engine/src/graph/pack_graph.hpp"
#include "orvane_engine/src/image/fold_adjacency.hpp"
#include "orvane_engine/src/image/image_list.hpp"

namespace dravik {
namespace {

namespace graph = orvane_engine::graph;
namespace fatnode = orvane_engine::fatnode;
namespace image = orvane_engine::image;
using nif::Res;

// Tags the four-element reason that shard_build_fatnode_multi gives for a refused build. Its other
// failures carry plain text, so a caller can tell the two apart by shape.
inline nif::AtomGroup<1> fat_build_atoms{{"fat_build_allowance_refused"}};
// The position of a name is its meaning here: coloc_fold uses the index it finds to pick from its
// own tags array, so both lists must change together. atoms::coloc_fold holds the same names in
// another order and cannot stand in for this group.
inline nif::AtomGroup<5> fold_kinds{{"degree", "degree_out", "wcc", "pagerank", "triangle"}};

nif::Result<uint64_t> shard_build_fatnode(Res<ShardRes> s, std::string output, uint64_t budget) {
  auto r = fatnode::build_fatnode_stream(s->box.get(), output, budget);
  if (!r.ok()) return nif::error(r.error().text());
  return r.value();
}

using Phase = std::tuple<std::string, uint64_t>;
using Figures = std::tuple<uint64_t, uint64_t, std::vector<Phase>, uint64_t, bool, bool>;

// Answers a bare term instead of nif::Result because a refusal's reason is a tuple, not text; the
// ok and error tuples are therefore built by hand below.
nif::Term shard_build_fatnode_multi(nif::Env env, std::vector<std::string> sources, std::string output,
                                    uint64_t budget, uint64_t cap, std::vector<uint64_t> shard_ids, uint64_t tag_a,
                                    uint64_t tag_b) {
  image::FatBuildArgs args;
  args.sources = std::move(sources);
  args.output = std::move(output);
  args.budget = budget;
  args.shard_ids = std::move(shard_ids);
  args.tag_a = tag_a;
  args.tag_b = tag_b;
  auto a = fatnode::fat_build_run(args, cap);
  if (!a.result.ok()) {
    nif::Raw reason;
    // Looked at only after the build has failed. A refusal carries its own held and need figures,
    // which are handed on as numbers beside the text so that a caller need not parse them.
    if (a.refused) {
      reason = enif_make_tuple4(env.raw, fat_build_atoms[0], nif::encode(env, a.refused->held),
                                nif::encode(env, a.refused->need), nif::encode(env, a.refused->text));
    } else {
      reason = nif::encode(env, a.result.error().text());
    }
    return nif::Term(enif_make_tuple2(env.raw, nif::builtin_atoms[nif::kError], reason));
  }
  const image::FatBuildReport& r = a.result.value();
  std::vector<Phase> phases;
  // Names and times are paired by index alone, so phase_us must have an entry for each name in
  // kFatPhaseNames, in the same order.
  for (size_t i = 0; i < image::kFatPhaseNames.size(); ++i) phases.emplace_back(image::kFatPhaseNames[i], r.phase_us[i]);
  // Figures is a positional tuple with neighbouring fields of equal type: swapping duplicates with
  // peak_bytes, or the two direct flags, would still compile and give wrong answers.
  Figures figures{r.elapsed_us, r.peak_bytes, std::move(phases), r.duplicates, r.output_direct, r.spills_direct};
  std::tuple<uint64_t, uint64_t, Figures> answer{r.edges, r.n, std::move(figures)};
  return nif::Term(enif_make_tuple2(env.raw, nif::builtin_atoms[nif::kOk], nif::encode(env, std::move(answer))));
}

nif::Result<uint64_t> shard_pack_graph(Res<ShardRes> s) {
  auto r = graph::pack_graph(s->box.get());
  if (!r.ok()) return nif::error(r.error().text());
  return r.value();
}

nif::Result<Res<ColocRes>> coloc_open(std::vector<std::string> paths) {
  auto r = image::open_image_files(paths);
  if (!r.ok()) return nif::error(r.error().text());
  return nif::make_resource<ColocRes>(std::move(r).value());
}

std::tuple<uint64_t, uint64_t> coloc_stats(Res<ColocRes> c) {
  const image::ImageTotals t = image::image_list_totals(c->list);
  return {t.nodes, t.edges};
}

using FoldAnswer = std::tuple<std::tuple<uint32_t, uint64_t, uint64_t, uint64_t>, std::tuple<uint64_t, uint64_t, uint64_t>,
                              std::vector<std::tuple<uint64_t, uint64_t>>>;

// Finds the kind by its atom, folds the opened images and encodes three groups: the run's figures,
// the component and triangle figures, and the top pairs.
nif::Result<FoldAnswer> coloc_fold(Res<ColocRes> c, nif::Atom kind, double damping, uint32_t iterations,
                                   uint64_t node_bound) {
  image::FoldRequest req;
  const image::FoldKindTag tags[] = {image::FoldKindTag::kDegree, image::FoldKindTag::kDegreeOut, image::FoldKindTag::kWcc,
                                  image::FoldKindTag::kPagerank, image::FoldKindTag::kTriangle};
  // Linear search by atom identity. For pagerank k stops at 3 and tags[3] is kPagerank; an unknown
  // atom leaves k at 5, one past the end, and must be turned away before tags is indexed.
  size_t k = 0;
  while (k < 5 && !(kind == fold_kinds[k].raw)) ++k;
  if (k == 5) return nif::error("unknown reduce-kind atom");
  req.kind = tags[k];
  req.damping = damping;
  req.iterations = iterations;
  req.node_bound = node_bound;
  auto r = image::fold_adjacency(c->list, req);
  if (!r.ok()) return nif::error(r.error().text());
  const image::FoldResult& f = r.value();
  std::vector<std::tuple<uint64_t, uint64_t>> top(f.top.begin(), f.top.end());
  return FoldAnswer{{f.sweeps, f.present, f.edges_seen, f.bytes_read}, {f.components, f.largest, f.triangles},
                    std::move(top)};
}

}  // namespace

KORVEL_NIF(coloc_fold, nif::kDirtyCpu);
KORVEL_NIF(coloc_open, nif::kDirtyIo);
// Runs on a normal scheduler, unlike the other entries here, so summing the totals has to stay
// short.
KORVEL_NIF(coloc_stats, nif::kNormal);
KORVEL_NIF(shard_pack_graph, nif::kDirtyCpu);
KORVEL_NIF(shard_build_fatnode, nif::kDirtyCpu);
KORVEL_NIF(shard_build_fatnode_multi, nif::kDirtyIo);

}  // namespace dravik
