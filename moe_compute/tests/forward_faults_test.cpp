// Faults a forward session answers instead of reading past a buffer: weights
// of inconsistent lengths are step errors that poison the session; a panic
// inside a step (a failed allocation among them) marks the state lock, later
// steps answer the lock's text, and close still closes.
#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "moe_compute/src/forward/session.hpp"
#include "moe_compute/src/spec/fwd_names.hpp"
#include "moe_compute/tests/forward_model_fixture.hpp"
#include "moe_compute/tests/thread_fan.hpp"

namespace mc = moe_compute;
namespace fw = moe_compute::forward;
using fwd_test::Model;

namespace {

// A Fan whose batches fail to allocate.
class NoMemoryFan final : public mc::kernels::fan::Fan {
 public:
  // Throws before any job runs, so the calling step is left by an exception rather than by an
  // error value.
  void run(std::vector<mc::kernels::fan::Job>) override { throw std::bad_alloc(); }
  uint64_t workers() override { return 2; }
  uint64_t width(uint8_t) override { return 2; }
};

// Reads a one-layer dense config, then puts a mixture of experts in place of layer 0's dense
// block. The sizes must agree with model(): 4 experts give the gate 4 rows, and an expert width of
// 8 gives gate_up_proj 2 * 8 = 16 rows and down_proj 8 columns.
std::shared_ptr<const mc::spec::FwdSpec> spec_with_moe() {
  auto s = mc::spec::model_spec_read(R"({"model_type":"qwen3","hidden_act":"silu","hidden_size":16,"num_hidden_layers":1,
   "num_attention_heads":2,"num_key_value_heads":1,"head_dim":8,"rms_norm_eps":1e-6,"rope_theta":10000,
   "intermediate_size":16,"vocab_size":8,"tie_word_embeddings":true})",
                               std::nullopt, std::nullopt, std::nullopt);
  EXPECT_TRUE(s.ok());
  mc::spec::FwdSpec spec = std::move(s.value());
  mc::spec::MoeSpec m;
  m.hidden = 16;
  m.experts = 4;
  m.top_k = 2;
  m.expert_intermediate = 8;
  m.act = mc::spec::ActSettings{1, 0, 0};
  m.router_raw_input = true;
  m.names = mc::spec::mistral_moe_names("model.layers.0.", false);
  spec.layers[0].mlp = m;
  return std::make_shared<const mc::spec::FwdSpec>(std::move(spec));
}

// The model, with `bad` replaced by a tensor of the given shape.
Model model(const std::string& bad = "", uint64_t rows = 0, uint64_t cols = 0) {
  Model m(3);
  // Swaps only the shape; name, scale and centre stay, so the session meets a weight of the wrong
  // length and not a missing one.
  auto add = [&](const std::string& n, uint64_t r, uint64_t c, double s, double center = 0) {
    if (n == bad) {
      m.add(n, rows, cols, s, center);
    } else {
      m.add(n, r, c, s, center);
    }
  };
  const std::string p = "model.layers.0.";
  add("model.embed_tokens.weight", 8, 16, 1.0);
  add(p + "input_layernorm.weight", 1, 16, 0.1, 1.0);
  add(p + "self_attn.q_proj.weight", 16, 16, 0.3);
  add(p + "self_attn.k_proj.weight", 8, 16, 0.3);
  add(p + "self_attn.v_proj.weight", 8, 16, 0.3);
  add(p + "self_attn.o_proj.weight", 16, 16, 0.3);
  add(p + "self_attn.q_norm.weight", 1, 8, 0.1, 1.0);
  add(p + "self_attn.k_norm.weight", 1, 8, 0.1, 1.0);
  add(p + "post_attention_layernorm.weight", 1, 16, 0.1, 1.0);
  add(p + "mlp.gate.weight", 4, 16, 0.5);
  for (uint64_t e = 0; e < 4; ++e) {
    add(mc::kernels::expert_name(p + "mlp.experts.gate_up_proj", e), 16, 16, 0.3);
    add(mc::kernels::expert_name(p + "mlp.experts.down_proj", e), 16, 8, 0.3);
  }
  add("model.norm.weight", 1, 16, 0.1, 1.0);
  return m;
}

}  // namespace

TEST(ForwardFaults, WeightsOfInconsistentLengthsAreStepErrorsThatPoison) {
  static moe_compute_test::ThreadFan fan(2);
  mc::kernels::fan::install(fan);
  const auto spec = spec_with_moe();
  const std::string p = "model.layers.0.";
  struct Case {
    std::string tensor;
    uint64_t rows, cols;
    std::string starts;
  };
  // Each replacement is one row or one column short. The norm of 1 x 15 accounts for the expected
  // 30 B: 15 values at 2 bytes each, where the hidden size calls for 16.
  const std::vector<Case> cases = {
      {p + "post_attention_layernorm.weight", 1, 15, "small_shape: " + p + "post_attention_layernorm.weight holds 30 B"},
      {p + "mlp.gate.weight", 3, 16, p + "mlp.gate.weight: "},
      {mc::kernels::expert_name(p + "mlp.experts.gate_up_proj", 0), 15, 16, "expert"},
      {mc::kernels::expert_name(p + "mlp.experts.gate_up_proj", 1), 15, 16, "expert"},
      {p + "self_attn.o_proj.weight", 16, 15, p + "self_attn.o_proj.weight: "},
  };
  for (const Case& c : cases) {
    const Model m = model(c.tensor, c.rows, c.cols);
    fw::FwdSession s(spec, 1, 0, 1);
    // The ids stay inside the vocabulary of 8 and the embedding keeps its shape, so begin has to
    // succeed and the error must come from the layer.
    ASSERT_TRUE(fw::step_begin(fan, s, {{1, 2, 3, 4, 5, 6, 7, 0}}, m.views()).ok()) << c.tensor;
    auto a = fw::step_layer(fan, s, 0, m.views());
    // A layer step can stop at Need and leave the expert work to a second call. Whichever of the
    // two calls meets the short weight has to return the error.
    if (a.ok() && a.value().tag == fw::StepAnswer::Tag::Need) a = fw::step_experts(fan, s, 0, m.views());
    ASSERT_FALSE(a.ok()) << c.tensor;
    EXPECT_EQ(a.error().rfind(c.starts, 0), 0u) << a.error();
    // The weights are still short, yet the answer must now be the fixed poison text and not the
    // shape message again.
    auto next = fw::step_layer(fan, s, 0, m.views());
    ASSERT_FALSE(next.ok());
    EXPECT_EQ(next.error(), std::string(fw::kPoisonedText));
  }
}

TEST(ForwardFaults, APanicMarksTheLockAndCloseStillCloses) {
  static moe_compute_test::ThreadFan fan(2);
  mc::kernels::fan::install(fan);
  const auto spec = spec_with_moe();
  const Model m = model();
  fw::FwdSession s(spec, 1, 0, 1);
  ASSERT_TRUE(fw::step_begin(fan, s, {{1, 2}}, m.views()).ok());
  NoMemoryFan broke;
  // The exception has to reach the caller as it is; the step does not turn it into an error
  // answer.
  EXPECT_THROW((void)fw::step_layer(broke, s, 0, m.views()), std::bad_alloc);
  // This call has a working fan and complete weights, so the earlier throw is the only reason left
  // for it to fail.
  auto after = fw::step_layer(fan, s, 0, m.views());
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error(), "fwd: the session was poisoned by an earlier panic");
  EXPECT_TRUE(fw::session_timing(s).empty());
  // The first close reports that it closed something, even after the throw; the second finds
  // nothing to close and the state is gone.
  EXPECT_TRUE(fw::session_close(s));
  EXPECT_FALSE(fw::session_close(s));
  EXPECT_FALSE(s.state.has_value());
}
