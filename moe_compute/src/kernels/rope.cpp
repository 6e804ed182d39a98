/*
 * Settles the frequency divisors in rope_proportional_check, turns them and one position into
 * cosines and sines in rope_table, and rotates a vector by that table in rope_apply_halves. Table
 * and vector share one layout: pair i sits at i and at half + i, so a vector with its pairs side
 * by side must be reordered before it is rotated.
 */
#include "moe_compute/src/kernels/rope.hpp"

#include <cmath>

#include "base/src/panic.hpp"
#include "moe_compute/src/kernels/weight_reader.hpp"

namespace moe_compute::kernels {

namespace {
std::string n2s(uint64_t v) { return std::to_string(v); }
}  // namespace

base::Result<std::optional<std::vector<float>>> rope_proportional_check(const WeightReader& reader,
                                                                        const RopeSettings& rope) {
  using Answer = std::optional<std::vector<float>>;
  if (rope.kind == kRopeProportional && rope.factors_name) {
    return base::error("fwd_invalid: a rope with both a freq_factors tensor and a proportional schedule");
  }
  if (rope.factors_name) {
    auto f = small_tensor_f32(reader, *rope.factors_name, rope.dims / 2);
    if (!f.ok()) return base::error(f.take_error());
    return Answer(std::move(f).value());
  }
  if (rope.kind == kRopeProportional) {
    if (rope.rotated % 2 != 0 || rope.rotated > rope.dims) {
      return base::error("fwd_invalid: proportional rope rotates " + n2s(rope.rotated) + " of " + n2s(rope.dims) +
                         " dims");
    }
    // A divisor of 1e30 makes the angle practically zero, so those pairs stay as they are. With
    // dims 8 and rotated 4 the divisors are {1, 1, 1e30, 1e30}.
    std::vector<float> f(rope.dims / 2, 1e30f);
    for (uint64_t i = 0; i < rope.rotated / 2; ++i) f[i] = 1.0f;
    return Answer(std::move(f));
  }
  return Answer();
}

void rope_table(uint64_t pos, uint64_t dims, const std::optional<std::vector<float>>& factors, std::span<float> out,
                float theta) {
  if (dims < 2) return;
  const uint64_t half = dims / 2;
  if (out.size() < dims) base::panic("rope_table: a table of " + n2s(out.size()) + " floats for " + n2s(dims) + " dims");
  if (factors && factors->size() < half) {
    base::panic("rope_table: " + n2s(factors->size()) + " factors for " + n2s(half) + " pairs");
  }
  const float fdims = static_cast<float>(dims), fpos = static_cast<float>(pos);
  for (uint64_t i = 0; i < half; ++i) {
    // Frequencies start at 1 and fall by powers of theta: dims 4 and theta 10000 give 1 and 0.01,
    // so position 3 without factors has angles 3 and 0.03.
    const float f = powf(theta, (static_cast<float>(i) * -2.0f) / fdims);
    const float angle = factors ? f / (*factors)[i] * fpos : f * fpos;
    out[i] = cosf(angle);
    out[half + i] = sinf(angle);
  }
}

void rope_apply_halves(std::span<float> vec, uint64_t n, std::span<const float> table, bool interleaved,
                       std::vector<float>& scratch) {
  const uint64_t c = table.size() / 2;
  if (vec.size() < 2 * c || (interleaved && vec.size() < n)) {
    base::panic("rope_apply_halves: a vector of " + n2s(vec.size()) + " floats for " + n2s(2 * c) + " rotated, " +
                n2s(n) + " de-interleaved");
  }
  if (interleaved) {
    // The copy is needed because the writes below would overwrite values still to be read. With n
    // = 4, {a, b, c, d} becomes {a, c, b, d}.
    scratch.assign(vec.begin(), vec.begin() + static_cast<std::ptrdiff_t>(n));
    for (uint64_t i = 0; i < n / 2; ++i) {
      vec[i] = scratch[2 * i];
      vec[n / 2 + i] = scratch[2 * i + 1];
    }
  }
  for (uint64_t i = 0; i < c; ++i) {
    // Both values are read before either is written, since each result needs both.
    const float x0 = vec[i], x1 = vec[c + i];
    const float cs = table[i], sn = table[c + i];
    vec[i] = cs * x0 - sn * x1;
    vec[c + i] = cs * x1 + sn * x0;
  }
}

}  // namespace moe_compute::kernels
