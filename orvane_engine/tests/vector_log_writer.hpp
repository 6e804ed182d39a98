// An independent writer of stored float vectors and codes for the vector
// tests: layout-1 pieces, layout-2 runs (lines then header, with the locator
// the engine would stamp, or any the test wants), and code containers, laid
// byte by byte from the stored form, sharing no code with the readers.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "orvane_engine/tests/shard_log_builder.hpp"

namespace orvane_engine::testing {

inline void put_f32(std::vector<uint8_t>& b, size_t at, float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  put_le(b, at, u, 4);
}

// Appends containers to a byte vector, tracking the log offset they land at
// when the vector is written from offset `base`.
class VectorLog {
 public:
  // `for_append`: the bytes go through the engine's append, which refuses a
  // header that carries a locator and stamps it itself.
  explicit VectorLog(uint64_t base = 0, bool for_append = false) : base_(base), for_append_(for_append) {}

  uint64_t offset() const { return base_ + bytes_.size(); }
  std::vector<uint8_t>& bytes() { return bytes_; }

  // One container of raw fields.
  size_t container(uint8_t kind, uint8_t b1, uint32_t gen, uint16_t u16, uint64_t id) {
    const size_t at = bytes_.size();
    bytes_.resize(at + 64, 0);
    bytes_[at] = kind;
    bytes_[at + 1] = b1;
    put_le(bytes_, at + 2, gen, 4);
    put_le(bytes_, at + 6, u16, 2);
    put_le(bytes_, at + 8, id, 8);
    return at;
  }

  // Layout 1: pieces 16·v + j of `x`, 11 components each but the last, in
  // the order of `order` (default 0..P-1). `kind` may be any of the piece
  // kinds ((kind & 0xF2) == 0x42).
  void pieces(uint64_t v, const std::vector<float>& x, std::vector<size_t> order = {}, uint8_t kind = 0x42) {
    const size_t p = (x.size() + 10) / 11;
    if (order.empty()) {
      for (size_t j = 0; j < p; ++j) order.push_back(j);
    }
    for (const size_t j : order) piece(v, j, x, kind);
  }
  void piece(uint64_t v, size_t j, const std::vector<float>& x, uint8_t kind = 0x42, int count = -1) {
    const size_t first = 11 * j;
    const size_t n = count >= 0 ? static_cast<size_t>(count) : std::min<size_t>(11, x.size() - first);
    const size_t at = container(kind, static_cast<uint8_t>(n), 1, 0, 16 * v + j);
    for (size_t i = 0; i < n && i < 11 && first + i < x.size(); ++i) put_f32(bytes_, at + 16 + 4 * i, x[first + i]);
  }

  // Layout 2: the lines of `x` labelled `label` (default v), then the header
  // of v with its locator at the first line unless `locator` is given.
  struct RunAt {
    uint64_t line0;
    uint64_t header;
  };
  RunAt run(uint64_t v, const std::vector<float>& x, uint32_t run_gen = 1) {
    const uint64_t line0 = lines(v, x, run_gen);
    const uint64_t h = offset();
    header(v, static_cast<uint32_t>(x.size()), line_count(x.size()), run_gen, line0);
    return {line0, h};
  }
  static uint32_t line_count(size_t d) {
    const size_t cells = d - d / 2 + 1;
    return static_cast<uint32_t>((cells + 6) / 7);
  }
  uint64_t lines(uint64_t label, const std::vector<float>& x, uint32_t run_gen = 1) {
    const uint64_t line0 = offset();
    const size_t cells = x.size() - x.size() / 2 + 1;
    const uint32_t n = line_count(x.size());
    // The cell stream: the label, then the components in pairs.
    std::vector<uint8_t> stream(8 * cells, 0);
    put_le(stream, 0, label, 8);
    for (size_t i = 0; i < x.size(); ++i) put_f32(stream, 8 + 4 * i, x[i]);
    for (uint32_t k = 0; k < n; ++k) {
      const size_t used = k + 1 < n ? 7 : cells - 7 * (n - 1);
      const size_t at = container(0x48, static_cast<uint8_t>(used), run_gen, static_cast<uint16_t>(k), 0);
      std::memcpy(bytes_.data() + at + 8, stream.data() + 56 * k, 8 * used);
    }
    return line0;
  }
  size_t header(uint64_t v, uint32_t dims, uint32_t lines, uint32_t run_gen, uint64_t locator, uint8_t dtype = 1,
                uint32_t gen = 0) {
    const size_t at = container(0x44, 1, gen == 0 ? run_gen : gen, 0, v);
    put_le(bytes_, at + 16, dims, 4);
    put_le(bytes_, at + 20, lines, 4);
    put_le(bytes_, at + 24, run_gen, 4);
    bytes_[at + 28] = dtype;
    put_le(bytes_, at + 52, for_append_ ? 0 : locator, 8);
    return at;
  }

  // A code container of `id` with `code` at bytes 16.. (at most 44 bytes).
  void code(uint64_t id, const std::vector<uint8_t>& code, uint8_t kind = 0x40, uint32_t gen = 1) {
    const size_t at = container(kind, 0, gen, 0, id);
    std::memcpy(bytes_.data() + at + 16, code.data(), std::min<size_t>(44, code.size()));
  }

  void node(uint64_t id) {
    const size_t at = container(0x10, 0, 1, 0, id);
    std::memset(bytes_.data() + at + 16, 0xAB, 48);
  }
  void pad() { container(0, 0, 0, 1, 0); }
  void pad_page() {
    while (offset() % 4096 != 0) pad();
  }

 private:
  uint64_t base_;
  bool for_append_;
  std::vector<uint8_t> bytes_;
};

}  // namespace orvane_engine::testing
