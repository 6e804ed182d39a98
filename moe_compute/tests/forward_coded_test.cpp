// Coded weights in a forward step: a bf16e4 frame writer of the format's own
// rules (written here: row-major units of 128 columns, a 16-entry exponent
// table, patches for the other exponents), frames given as one run or as a
// list of runs decode to the very bits of the plain weights, and the step
// terms' bf16e4 refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "moe_compute/src/forward/begin.hpp"
#include "moe_compute/src/forward/finish.hpp"
#include "moe_compute/src/forward/session.hpp"
#include "moe_compute/src/kernels/grid.hpp"
#include "moe_compute/tests/forward_model_fixture.hpp"
#include "moe_compute/tests/thread_fan.hpp"

namespace mc = moe_compute;
namespace fw = moe_compute::forward;
using fwd_test::Model;

namespace {

// One version-1 frame of rows x cols bf16 values (little-endian bytes).
std::vector<uint8_t> e4_frame(const std::vector<uint8_t>& bf16, uint64_t rows, uint64_t cols) {
  std::vector<uint8_t> table;
  // Values are joined from two bytes, low byte first, and the shift binds tighter than the or.
  auto value = [&](uint64_t r, uint64_t c) { return static_cast<uint16_t>(bf16[2 * (r * cols + c)] | bf16[2 * (r * cols + c) + 1] << 8); };
  // The table takes the first 16 distinct exponents in row order, not the most frequent ones.
  // Whatever turns up later must be patched.
  for (uint64_t i = 0; i < rows * cols && table.size() < 16; ++i) {
    // Bits 7 to 14 are the exponent, and the mask removes the sign that the shift leaves in bit 8.
    const uint8_t e = (value(i / cols, i % cols) >> 7) & 0xff;
    if (std::find(table.begin(), table.end(), e) == table.end()) table.push_back(e);
  }
  while (table.size() < 16) table.push_back(0);
  // Units per row, rounded up: 32 columns take 1 unit, 129 take 2. A row never shares a unit with
  // the next.
  const uint64_t U = (cols + 127) / 128;
  std::vector<uint64_t> patches;
  // A unit is 128 bytes of sign and mantissa followed by 64 bytes of table codes, two per byte. It
  // starts zeroed because the codes are or-ed in and unused columns stay 0.
  std::vector<uint8_t> units(rows * U * 192, 0);
  for (uint64_t r = 0; r < rows; ++r) {
    for (uint64_t c = 0; c < cols; ++c) {
      const uint16_t v = value(r, c);
      const uint8_t e = (v >> 7) & 0xff;
      auto it = std::find(table.begin(), table.end(), e);
      // An exponent missing from the table gets code 0, which is only a filler: the patch carries
      // the real one.
      const uint8_t code = it == table.end() ? 0 : static_cast<uint8_t>(it - table.begin());
      // A patch packs the row from bit 0, the column from bit 24 and the exponent in the top 8
      // bits. A row of 2^24 or more would run into the column.
      if (it == table.end()) patches.push_back(r | (c << 24) | (uint64_t{e} << 56));
      uint8_t* unit = units.data() + (r * U + c / 128) * 192;
      const uint64_t j = c % 128;
      // The sign goes to bit 7 above the 7 mantissa bits. For -1.5, 0xbfc0, the byte is 0xc0 and
      // the exponent 127 goes through the table.
      unit[j] = static_cast<uint8_t>(((v >> 15) << 7) | (v & 0x7f));
      // Columns j and j + 64 share a code byte, the lower column in the low nibble: column 70 is
      // the high half of the byte that column 6 uses.
      if (j < 64) {
        unit[128 + j] = static_cast<uint8_t>(unit[128 + j] | code);
      } else {
        unit[128 + j - 64] = static_cast<uint8_t>(unit[128 + j - 64] | code << 4);
      }
    }
  }
  // The head is 64 bytes: the table at 0, the patch count at 16, columns at 24, rows at 28 and the
  // version at 32. The rest stays zero.
  std::vector<uint8_t> out(64, 0);
  std::copy(table.begin(), table.end(), out.begin());
  const uint64_t pc = patches.size();
  const uint32_t c32 = static_cast<uint32_t>(cols), r32 = static_cast<uint32_t>(rows);
  std::memcpy(out.data() + 16, &pc, 8);
  std::memcpy(out.data() + 24, &c32, 4);
  std::memcpy(out.data() + 28, &r32, 4);
  out[32] = 1;
  out.insert(out.end(), units.begin(), units.end());
  // Patches are padded to whole 64-byte lines of eight: 9 patches take 128 bytes, and none take no
  // space at all.
  std::vector<uint8_t> pl((pc + 7) / 8 * 64, 0);
  if (pc != 0) std::memcpy(pl.data(), patches.data(), pc * 8);
  out.insert(out.end(), pl.begin(), pl.end());
  return out;
}

// The tensor shapes in model() must agree with this config: 4 heads of 8 give the 32 rows of
// q_proj, and 2 key-value heads give the 16 of k_proj and v_proj. The embeddings are tied, so no
// separate output weight is added.
const char* kQwen3 = R"({"model_type":"qwen3","hidden_act":"silu","hidden_size":32,"num_hidden_layers":1,
 "num_attention_heads":4,"num_key_value_heads":2,"head_dim":8,"rms_norm_eps":1e-6,"rope_theta":10000,
 "intermediate_size":48,"vocab_size":64,"tie_word_embeddings":true})";

Model model() {
  Model m(9);
  const std::string p = "model.layers.0.";
  m.add("model.embed_tokens.weight", 64, 32, 1.0);
  m.add("model.norm.weight", 1, 32, 0.2, 1.0);
  m.add(p + "input_layernorm.weight", 1, 32, 0.2, 1.0);
  m.add(p + "post_attention_layernorm.weight", 1, 32, 0.2, 1.0);
  m.add(p + "self_attn.q_norm.weight", 1, 8, 0.2, 1.0);
  m.add(p + "self_attn.k_norm.weight", 1, 8, 0.2, 1.0);
  m.add(p + "self_attn.q_proj.weight", 32, 32, 0.3);
  m.add(p + "self_attn.k_proj.weight", 16, 32, 0.3);
  m.add(p + "self_attn.v_proj.weight", 16, 32, 0.3);
  m.add(p + "self_attn.o_proj.weight", 32, 32, 0.3);
  m.add(p + "mlp.gate_proj.weight", 48, 32, 0.3);
  m.add(p + "mlp.up_proj.weight", 48, 32, 1e-3);  // small values: exponents past the 16 of the table
  m.add(p + "mlp.down_proj.weight", 32, 48, 0.3);
  return m;
}

std::vector<float> logits(const std::vector<mc::kernels::GridView>& views) {
  // Static, because the installed fan is process-wide and must still exist on the second call of
  // this function.
  static moe_compute_test::ThreadFan fan(3);
  mc::kernels::fan::install(fan);
  auto spec = mc::spec::model_spec_read(kQwen3, std::nullopt, std::nullopt, std::nullopt);
  auto checked = mc::kernels::grid_views_check(views);
  EXPECT_TRUE(checked.ok()) << checked.error();
  // gtest's ASSERT macros need a void function, so failures here are recorded and an empty list is
  // returned.
  if (!checked.ok()) return {};
  mc::kernels::GridCells reader(checked.value());
  auto b = fw::session_begin(fan, std::make_shared<const mc::spec::FwdSpec>(std::move(spec.value())), {{5, 9, 33}}, reader, 0, 1);
  EXPECT_TRUE(b.ok()) << b.error();
  // The steps share the state made by session_begin: the stage loop has to advance it before
  // finish_pick reads logits from it.
  auto loop = fw::fwd_run_stage_loop(fan, b.value().state, 0, reader);
  EXPECT_TRUE(loop.ok()) << (loop.ok() ? "" : loop.error());
  fw::Pick p;
  p.kind = fw::Pick::Kind::Logits;
  // All 64 vocabulary ids are picked, so the comparison covers the whole output row.
  for (uint32_t i = 0; i < 64; ++i) p.ids.push_back(i);
  auto f = fw::finish_pick(fan, b.value().state, reader, p);
  EXPECT_TRUE(f.ok()) << (f.ok() ? "" : f.error());
  return f.ok() ? f.value().floats : std::vector<float>{};
}

mc::kernels::GridView coded(const std::string& name, const std::vector<uint8_t>& frame, uint64_t rows, uint64_t cols) {
  mc::kernels::GridView v;
  v.name = name;
  v.bytes = frame;
  v.rows = rows;
  // The row size is that of the plain values, 2 bytes each, whatever the coded frame's length: 64
  // for 32 columns.
  v.row_bytes = v.stride = 2 * cols;
  v.form = mc::kernels::ElemForm::Bf16e4;
  return v;
}

}  // namespace

TEST(ForwardCoded, Bf16e4WeightsDecodeToThePlainBits) {
  const Model m = model();
  const std::vector<float> plain = logits(m.views());
  ASSERT_EQ(plain.size(), 64u);
  const std::string p = "model.layers.0.";
  const std::string up = p + "mlp.up_proj.weight", gate = p + "mlp.gate_proj.weight";
  // One whole frame for up_proj (with patches), two runs of 20 and 28 rows
  // for gate_proj.
  const auto f_up = e4_frame(m[up].bytes, 48, 32);
  // A plain row is 64 bytes, so the cut falls between rows 19 and 20. Each part is coded as a
  // frame of its own, with its own table and with patch rows counted from 0.
  const std::vector<uint8_t> g0(m[gate].bytes.begin(), m[gate].bytes.begin() + 20 * 64),
      g1(m[gate].bytes.begin() + 20 * 64, m[gate].bytes.end());
  const auto f_g0 = e4_frame(g0, 20, 32), f_g1 = e4_frame(g1, 28, 32);
  auto views = m.views({up, gate});
  views.push_back(coded(up, f_up, 48, 32));
  auto runs = mc::kernels::grid_runs_join(gate, {f_g0, f_g1}, 64, true);
  ASSERT_TRUE(runs.ok()) << runs.error();
  // This value has no bytes of its own; its 48 rows come from the joined runs of 20 and 28.
  mc::kernels::GridView g = coded(gate, {}, 48, 32);
  g.runs = std::move(runs).value();
  views.push_back(std::move(g));
  // The comparison is exact, without a tolerance, because the coding loses no bits: any difference
  // means a weight decoded wrongly.
  EXPECT_EQ(logits(views), plain);

  // The step terms' coded refusals.
  mc::kernels::GridView ids = coded(up, f_up, 48, 32);
  ids.has_ids = true;
  // There are as many ids as rows, so the count gives no cause for refusal; having ids at all
  // does.
  ids.ids.resize(48);
  EXPECT_EQ(mc::kernels::grid_views_check({ids}).error(),
            "grid_coded: " + up + ": a bf16e4 value is read whole (its rows are coded per run), never as an id subset");
  EXPECT_EQ(mc::kernels::grid_views_check({coded(up, f_up, 47, 32)}).error(),
            "grid_e4_frame: " + up + ": run 0 frame says 48 x 32 in " + std::to_string(f_up.size()) +
                " B; the read gave 47 rows of 32 values in " + std::to_string(f_up.size()) + " B");
  mc::kernels::GridView odd = coded(up, f_up, 48, 32);
  // An odd 61 bytes cannot hold whole 2-byte values, and the shape is refused before the frame is
  // compared with it.
  odd.row_bytes = 61;
  EXPECT_EQ(mc::kernels::grid_views_check({odd}).error(), "grid_shape: " + up + ": a bf16e4 value of rows 48 row_bytes 61");
  EXPECT_EQ(mc::kernels::grid_views_check({coded(up, f_up, 48, 31)}).error(),
            "grid_e4_frame: " + up + ": run 0 frame says 48 x 32 in " + std::to_string(f_up.size()) +
                " B; the read gave 48 rows of 31 values in " + std::to_string(f_up.size()) + " B");
  // The cut keeps the 64-byte head and 36 bytes of the first unit. Only the start of the error is
  // compared, as its tail is not pinned here.
  std::vector<uint8_t> torn(f_up.begin(), f_up.begin() + 100);
  EXPECT_EQ(mc::kernels::grid_views_check({coded(up, torn, 48, 32)}).error().rfind("grid_e4_frame: " + up + ": run 0: bf16e4_run_short", 0), 0u);
  // Both frames are sound by themselves; only their sum, 20 + 28 = 48, disagrees with the 47 rows
  // claimed.
  mc::kernels::GridView sum = coded(gate, {}, 47, 32);
  sum.runs = mc::kernels::grid_runs_join(gate, {f_g0, f_g1}, 64, true).value();
  EXPECT_EQ(mc::kernels::grid_views_check({sum}).error(), "grid_runs: " + gate + ": the coded runs hold 48 rows, the value 47");
}
