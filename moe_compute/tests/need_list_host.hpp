// A host that keeps to the need lists: every layer step of a pass gets all
// the model's tensors, every experts step only the tensors its need list
// names, each as exactly the rows the list asks for (a list naming rows the
// tensor does not have, or a tensor the model lacks, fails the pass).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "moe_compute/src/forward/begin.hpp"
#include "moe_compute/src/forward/finish.hpp"
#include "moe_compute/src/forward/mixer.hpp"
#include "moe_compute/src/forward/session.hpp"
#include "moe_compute/src/forward/mlp_half.hpp"
#include "moe_compute/src/kernels/grid.hpp"
#include "moe_compute/tests/forward_model_fixture.hpp"

namespace fwd_test {

// The views of exactly what `need` names, each checked to be the rows the
// list asks for; "" or what is wrong with the list.
inline std::string need_list_views(const Model& m, const std::vector<moe_compute::forward::NeedEntry>& need,
                                   std::vector<moe_compute::kernels::GridView>& out) {
  std::vector<std::string> names, skip;
  for (const moe_compute::forward::NeedEntry& e : need) {
    // An MXFP4 matrix is held as its packed values and their scales.
    const bool mx = !m.has(e.name) && m.has(e.name + ".weight_packed");
    if (!m.has(e.name) && !mx) return "the need list names " + e.name + ", which the model lacks";
    const uint64_t rows = m[mx ? e.name + ".weight_packed" : e.name].rows;
    if (e.runs.size() != 1 || e.runs[0].first != 0 || e.runs[0].second != rows) {
      return "the need list asks for other rows of " + e.name + " than its " + std::to_string(rows);
    }
    if (mx) {
      names.push_back(e.name + ".weight_packed");
      names.push_back(e.name + ".weight_scale");
    } else {
      names.push_back(e.name);
    }
  }
  for (const std::string& n : m.names()) {
    if (std::find(names.begin(), names.end(), n) == names.end()) skip.push_back(n);
  }
  auto only = moe_compute::kernels::grid_views_check(m.views(skip));
  if (!only.ok()) return only.error();
  out = std::move(only.value());
  return "";
}

// Runs layers [0, count) of the begun session; answers "" or the first
// failure, and counts the experts steps in `experts_steps`.
inline std::string run_layers_on_need_lists(moe_compute::kernels::fan::Fan& fan, moe_compute::forward::SessionState& s,
                                            const Model& m, uint64_t count, int& experts_steps) {
  namespace mc = moe_compute;
  namespace fw = moe_compute::forward;
  auto all = mc::kernels::grid_views_check(m.views());
  if (!all.ok()) return all.error();
  mc::kernels::GridCells every(all.value());
  for (uint64_t l = 0; l < count; ++l) {
    auto a = fw::layer_mixer_step(fan, s, l, every);
    if (!a.ok()) return "layer " + std::to_string(l) + ": " + a.error();
    while (a.value().tag == fw::StepAnswer::Tag::Need) {
      std::vector<mc::kernels::GridView> only;
      if (std::string e = need_list_views(m, a.value().need, only); !e.empty()) return e;
      mc::kernels::GridCells listed(only);
      ++experts_steps;
      a = fw::fwd_experts_step(fan, s, l, listed);
      if (!a.ok()) return "experts of layer " + std::to_string(l) + ": " + a.error();
    }
    if (!a.value().is_done()) return "layer " + std::to_string(l) + " answered an exchange";
  }
  return "";
}

// The pass over `text` as the need-list host runs it ends in the same rows,
// bit for bit, as the run loop over every tensor; "" or what differs.
inline std::string need_list_host_matches(moe_compute::kernels::fan::Fan& fan, std::shared_ptr<const moe_compute::spec::FwdSpec> spec,
                                          const Model& m, const std::vector<uint32_t>& text) {
  namespace mc = moe_compute;
  namespace fw = moe_compute::forward;
  auto all = mc::kernels::grid_views_check(m.views());
  if (!all.ok()) return all.error();
  mc::kernels::GridCells every(all.value());
  auto a = fw::session_begin(fan, spec, {text}, every, 0, 1);
  auto b = fw::session_begin(fan, spec, {text}, every, 0, 1);
  if (!a.ok() || !b.ok()) return "begin: " + (a.ok() ? b.error() : a.error());
  auto loop = fw::fwd_run_stage_loop(fan, a.value().state, 0, every);
  if (!loop.ok() || !loop.value().all_done) return "the run loop over every tensor did not finish";
  int experts = 0;
  const std::string e = run_layers_on_need_lists(fan, b.value().state, m, spec->layers.size(), experts);
  if (!e.empty()) return e;
  if (experts == 0) return "no experts step ran";
  if (a.value().state.stream_rows != b.value().state.stream_rows) return "the rows differ";
  return "";
}

// The plain host: every stage of the pass over all of `reader`, then the
// logits of ids [0, vocab); empty, with the failure reported, when a step
// fails.
inline std::vector<float> logits_pass(moe_compute::kernels::fan::Fan& fan, moe_compute::forward::SessionState& s,
                                      const moe_compute::kernels::WeightReader& reader, uint32_t vocab) {
  namespace fw = moe_compute::forward;
  auto loop = fw::fwd_run_stage_loop(fan, s, 0, reader);
  EXPECT_TRUE(loop.ok()) << (loop.ok() ? "" : loop.error());
  if (!loop.ok()) return {};
  EXPECT_TRUE(loop.value().all_done);
  fw::Pick pick;
  pick.kind = fw::Pick::Kind::Logits;
  for (uint32_t i = 0; i < vocab; ++i) pick.ids.push_back(i);
  auto f = fw::finish_pick(fan, s, reader, pick);
  EXPECT_TRUE(f.ok()) << (f.ok() ? "" : f.error());
  return f.ok() ? f.value().floats : std::vector<float>{};
}

}  // namespace fwd_test
