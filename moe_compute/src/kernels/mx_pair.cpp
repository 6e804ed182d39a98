/*
 * Turns a packed tensor of four-bit values and its scale tensor into bf16 rows on demand.
 * mx_pair_read finds both views, refuses a half-present or mismatched pair, and wraps them in an
 * MxPair that still points at the reader's bytes, so those bytes must outlive the operand.
 * MxPair::stage passes a row range to mxfp4_decode, which locates each row in either tensor
 * through part_row and expands it in blocks of 32 values. Refusals at reading time are returned as
 * errors, while a bad range or a row outside its bytes at decoding time panics.
 */
#include "moe_compute/src/kernels/mx_pair.hpp"

#include <cstring>

#include "base/src/panic.hpp"
#include "moe_compute/src/kernels/weight_reader.hpp"

namespace moe_compute::kernels {

namespace {

std::string n2s(uint64_t v) { return std::to_string(v); }

// Indexed by a four-bit code; each entry is the upper half of an f32, which slow_scale shifts back
// into place.
constexpr uint16_t kE2m1[16] = {0x0000, 0x3F00, 0x3F80, 0x3FC0, 0x4000, 0x4040, 0x4080, 0x40C0,
                                0x8000, 0xBF00, 0xBF80, 0xBFC0, 0xC000, 0xC040, 0xC080, 0xC0C0};

// The `len` bytes of stored row r of one part of the pair.
const uint8_t* part_row(const MxPart& p, uint64_t r, uint64_t len) {
  std::span<const uint8_t> block = p.bytes;
  uint64_t local = r;
  if (!p.runs.empty()) {
    // Finds the first run that ends after row r, which requires runs sorted by row without
    // overlap. With runs covering rows 0 to 3 and 10 to 13, row 11 lands in the second run as
    // local row 1, while row 5 also stops at the second run and is rejected because that run
    // starts later.
    size_t lo = 0, hi = p.runs.size();
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      if (p.runs[mid].first_row + p.runs[mid].rows <= r) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (lo == p.runs.size() || p.runs[lo].first_row > r) base::panic("mxfp4_decode: row " + n2s(r) + " in no run");
    block = p.runs[lo].bytes;
    local = r - p.runs[lo].first_row;
  }
  uint64_t at = 0;
  // The offset is compared with the block size before the subtraction, so the remaining length
  // cannot wrap around.
  if (__builtin_mul_overflow(local, p.stride, &at) || at > block.size() || block.size() - at < len) {
    base::panic("mxfp4_decode: row " + n2s(r) + " lies outside its " + n2s(block.size()) + " B");
  }
  return block.data() + at;
}

// Multiplies in f32 and keeps the upper 16 bits, so any lower mantissa bits are cut off and not
// rounded.
inline uint16_t slow_scale(uint16_t e2m1, float s) {
  const uint32_t bits = static_cast<uint32_t>(e2m1) << 16;
  float f;
  std::memcpy(&f, &bits, 4);
  const float prod = f * s;
  uint32_t pb;
  std::memcpy(&pb, &prod, 4);
  return static_cast<uint16_t>(pb >> 16);
}

}  // namespace

void mxfp4_decode(const MxPair& pair, uint64_t first, uint64_t end, uint8_t* out, uint64_t cap) {
  const uint64_t in_dim = pair.in_dim_;
  if (in_dim % 32 != 0) {
    base::panic("mx_row: " + n2s(in_dim / 2) + " packed B, " + n2s(in_dim / 32) + " scales, " + n2s(2 * in_dim) +
                " out B");
  }
  if (end < first || end > pair.rows_) base::panic("mxfp4_decode: rows [" + n2s(first) + ", " + n2s(end) + ")");
  uint64_t need = 0;
  if (__builtin_mul_overflow(end - first, 2 * in_dim, &need) || need > cap) {
    base::panic("mxfp4_decode: " + n2s(end - first) + " rows need more than " + n2s(cap) + " B");
  }
  const uint64_t blocks = in_dim / 32;
  for (uint64_t r = first; r < end; ++r) {
    // The two tensors may be split into different runs, so each row is looked up separately in
    // both.
    const uint8_t* packed = part_row(pair.packed_, r, in_dim / 2);
    const uint8_t* scale = part_row(pair.scale_, r, blocks);
    uint8_t* row_out = out + (r - first) * 2 * in_dim;
    for (uint64_t k = 0; k < blocks; ++k) {
      const uint8_t v = scale[k];
      uint16_t vals[32];
      const uint8_t* b = packed + 16 * k;
      // E2M1 magnitudes from 0.5 to 6 have exponent fields 126 to 129. A scale byte of 1 would
      // lower 126 to 0, a subnormal, and 253 would raise 129 to 255, an infinity or NaN, so both
      // take the multiplying path.
      if (v >= 2 && v <= 252) {
        // The scale is a power of two that keeps every E2M1 magnitude a
        // normal bf16: add it to the exponent field of each non-zero value.
        const uint16_t w = static_cast<uint16_t>((static_cast<int>(v) - 127) * 128);
        // One step of the bf16 exponent is 128, and a negative w works through 16-bit wraparound.
        // For v = 129, w is 256 and the bf16 1.0, 0x3F80, becomes 0x4080, which is 4.0. Zeros skip
        // the addition because a changed exponent would turn them into non-zero numbers.
        for (int j = 0; j < 16; ++j) {
          const uint8_t lo = b[j] & 0xF, hi = b[j] >> 4;
          vals[2 * j] = static_cast<uint16_t>(kE2m1[lo] + ((lo & 7) != 0 ? w : 0));
          vals[2 * j + 1] = static_cast<uint16_t>(kE2m1[hi] + ((hi & 7) != 0 ? w : 0));
        }
      } else {
        // Shifting a byte of 0 would give a scale of zero, so 2^-127 is written out as its
        // subnormal pattern. 255 becomes NaN, which spreads to the whole block, zeros included.
        uint32_t sbits = v == 0 ? 0x00400000u : v == 255 ? 0x7FC00000u : static_cast<uint32_t>(v) << 23;
        float s;
        std::memcpy(&s, &sbits, 4);
        for (int j = 0; j < 16; ++j) {
          vals[2 * j] = slow_scale(kE2m1[b[j] & 0xF], s);
          vals[2 * j + 1] = slow_scale(kE2m1[b[j] >> 4], s);
        }
      }
      std::memcpy(row_out + 64 * k, vals, 64);
    }
  }
}

void MxPair::stage(uint64_t first, uint64_t end, uint8_t* out, uint64_t cap) const {
  mxfp4_decode(*this, first, end, out, cap);
}

std::optional<base::Result<F32Rows>> MxPair::try_gemm(uint64_t, uint64_t, const ActRows&, uint64_t) const {
  // The direct kernel would need AVX-512 tiles, which this library has not.
  if (gemm_tile::available()) KernelCounters::instance().mx_tile_calls.fetch_add(1, std::memory_order_relaxed);
  return std::nullopt;
}

base::Result<GemmOperand> mx_pair_read(const GridCells& reader, std::string_view name) {
  const std::string n(name);
  const std::string pn = n + ".weight_packed", sn = n + ".weight_scale";
  const GridView* p = reader.find(pn);
  const GridView* s = reader.find(sn);
  // Both absent is reported as a missing tensor, while only one present is a broken pair with its
  // own error.
  if (!p && !s) return base::error("grid_missing: " + n);
  if (!s) return base::error("mx_pair: " + pn + " without " + sn + " (refused, never guessed)");
  if (!p) return base::error("mx_pair: " + sn + " without " + pn + " (refused, never guessed)");
  if (p->has_ids || s->has_ids) return base::error("mx_pair: " + n + " holds a row subset, not a matrix");
  const uint64_t in_dim = 2 * p->row_bytes;
  if (in_dim == 0 || p->row_bytes % 16 != 0) {
    return base::error("mx_shape: in_dim " + n2s(in_dim) + " is not a positive multiple of 32");
  }
  const uint64_t rows = p->rows;
  // Only flat views are measured here; the bounds of a view made of runs are checked row by row in
  // part_row.
  if (p->runs.empty() && s->runs.empty()) {
    // The last row needs only its own bytes and not a full stride: 3 rows of 48 bytes at stride 64
    // need 2 * 64 + 48 = 176. The caller tests for zero rows first, so rows_ - 1 does not wrap.
    auto fits = [](uint64_t rows_, uint64_t stride, uint64_t row_len, uint64_t len) {
      uint64_t need = 0;
      return !__builtin_mul_overflow(rows_ - 1, stride, &need) && !__builtin_add_overflow(need, row_len, &need) &&
             need <= len;
    };
    if (rows == 0 || p->stride < p->row_bytes || s->stride < in_dim / 32 ||
        !fits(rows, p->stride, p->row_bytes, p->bytes.size()) || !fits(rows, s->stride, in_dim / 32, s->bytes.size())) {
      return base::error("mx_shape: " + n2s(rows) + " rows x " + n2s(in_dim) + ": packed " + n2s(p->bytes.size()) +
                         " B at stride " + n2s(p->stride) + ", scale " + n2s(s->bytes.size()) + " B at stride " +
                         n2s(s->stride));
    }
  }
  // One scale byte covers 32 values, so a packed row of 64 bytes holds 128 values and needs 4
  // scale bytes.
  if (s->rows != p->rows || 32 * s->row_bytes != in_dim) {
    return base::error("mx_pair: " + n + ": packed [" + n2s(p->rows) + " x " + n2s(p->row_bytes) + " B] and scale [" +
                       n2s(s->rows) + " x " + n2s(s->row_bytes) + " B] disagree");
  }
  auto pair = std::make_shared<MxPair>(MxPart{p->bytes, p->runs, p->stride}, MxPart{s->bytes, s->runs, s->stride},
                                       rows, in_dim);
  return GemmOperand(std::in_place_type<StagedOperand>, StagedOperand{std::move(pair)});
}

}  // namespace moe_compute::kernels
