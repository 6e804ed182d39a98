#include "snn_forward/src/encode.hpp"

#include <algorithm>

#include "base/src/panic.hpp"
#include "snn_forward/src/hash.hpp"

namespace snn {

namespace {

// The zeroed answer and the one rule by which every feature lands in it.
class FeatureBits {
 public:
  FeatureBits(uint64_t n_bits, std::span<uint8_t> out) : n_bits_(n_bits), out_(out) {
    if (out.size() != encoder_size(n_bits)) base::panic("encoder: output of the wrong size");
    std::fill(out.begin(), out.end(), 0);
  }

  bool empty() const noexcept { return out_.empty(); }

  void set(uint64_t h) noexcept {
    const uint64_t k = h % n_bits_;
    // Bits at or above 8 * (n_bits div 8) have no byte in the answer.
    if (k / 8 < out_.size()) out_[k / 8] |= static_cast<uint8_t>(1u << (k % 8));
  }

 private:
  uint64_t n_bits_;
  std::span<uint8_t> out_;
};

uint64_t hash3(uint8_t a, uint8_t b, uint8_t c) noexcept {
  return fnv1a64_step(fnv1a64_step(fnv1a64_step(kFnvOffset, a), b), c);
}

uint8_t fold_ascii(uint8_t c) noexcept { return c >= 0x41 && c <= 0x5A ? static_cast<uint8_t>(c + 0x20) : c; }

}  // namespace

void encode(std::span<const uint8_t> text, uint64_t n_bits, std::span<uint8_t> out) {
  FeatureBits bits(n_bits, out);
  if (bits.empty()) return;
  const size_t len = text.size();
  if (len == 0) {
    bits.set(fnv1a64_step(fnv1a64_step(kFnvOffset, ' '), ' '));
    return;
  }
  // Byte i of the padded text " " + folded text + " ", made on the fly.
  auto padded = [&](size_t i) -> uint8_t { return i == 0 || i == len + 1 ? ' ' : fold_ascii(text[i - 1]); };
  for (size_t p = 0; p < len; ++p) bits.set(hash3(padded(p), padded(p + 1), padded(p + 2)));
}

void event_pack(std::span<const uint8_t> events, uint64_t stride, uint64_t n_bits, std::span<uint8_t> out) {
  FeatureBits bits(n_bits, out);
  if (bits.empty() || stride < 5 || events.size() < stride) return;
  for (uint64_t o = 0; events.size() - o >= stride; o += stride) bits.set(fnv1a64(events.data() + o, 5));
}

void ingest_pack(std::span<const uint8_t> bytes, uint64_t n_bits, std::span<uint8_t> out) {
  FeatureBits bits(n_bits, out);
  if (bits.empty()) return;
  for (size_t j = 0; j < bytes.size(); ++j) {
    bits.set(hash3(static_cast<uint8_t>(j), static_cast<uint8_t>(j >> 8), bytes[j]));
  }
}

}  // namespace snn
