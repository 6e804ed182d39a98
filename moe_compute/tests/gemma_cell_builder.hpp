// A writer of CELL reads for the tests and the benchmark, written from the
// read's trailer layout alone: the data binary of 64-byte containers (a
// line's 56 data bytes at container bytes 8..63) and the index words
// (version, object count, then per object {state, detail, head offset, cells,
// blocks}, nine words per cell and one {label, data lines before} pair per
// block, the block's data starting one container after its label).
//
// Two kinds of objects: real ones carry the bytes they are given; pooled
// ones map their lines onto one shared pool of random bf16 lines, so that a
// tensor of the full model geometry costs index words, not gigabytes. The
// builder answers every logical value from its own mapping, so a reference
// computation never goes through the reader under test.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <span>
#include <stdexcept>
#include <vector>

namespace gemma_test {

inline constexpr uint64_t kLine = 64, kPayload = 56;
inline uint64_t lines_of(uint64_t row_bytes) { return (row_bytes + kPayload - 1) / kPayload; }

inline uint16_t bf16_of(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  u += 0x7FFF + ((u >> 16) & 1);  // round to nearest even
  return static_cast<uint16_t>(u >> 16);
}
inline float bf16_value(uint16_t h) {
  const uint32_t u = static_cast<uint32_t>(h) << 16;
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

// The data is the builder's, borrowed: the builder must outlive the read.
struct CellRead {
  std::span<const uint8_t> data;
  std::vector<uint64_t> map;
  std::vector<uint64_t> items;
  std::vector<uint8_t> map_bytes() const {
    std::vector<uint8_t> b(map.size() * 8);
    if (!b.empty()) std::memcpy(b.data(), map.data(), b.size());
    return b;
  }
  std::vector<uint8_t> item_bytes() const {
    std::vector<uint8_t> b(items.size() * 8);
    if (!b.empty()) std::memcpy(b.data(), items.data(), b.size());
    return b;
  }
};

// One cell (tensor) of an object.
struct Sub {
  uint32_t type = 2;
  uint64_t rows = 0, row_bytes = 0;
  std::vector<uint64_t> dims;   // rank = size, at most 4
  std::vector<uint8_t> bytes;   // real objects: rows * row_bytes
};

class CellBuilder {
 public:
  // A pool of `pool_lines` lines of random bf16 in [-scale, scale).
  CellBuilder(uint64_t pool_lines, uint64_t seed, float scale) : pool_lines_(pool_lines) {
    data_.assign((1 + pool_lines) * kLine, 0);
    data_[0] = 0x12;  // the shared head of the pooled objects
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<float> u(-scale, scale);
    for (uint64_t l = 0; l < pool_lines; ++l) {
      uint8_t* c = data_.data() + (1 + l) * kLine;
      c[0] = 0x48;
      c[1] = 7;
      for (int j = 0; j < 28; ++j) {
        const uint16_t h = bf16_of(u(rng));
        c[8 + 2 * j] = static_cast<uint8_t>(h);
        c[9 + 2 * j] = static_cast<uint8_t>(h >> 8);
      }
    }
  }

  // A real object: its head, one manifest, one geometry container, the
  // block header (label 3) and the data lines of every cell in order.
  void add_object(uint64_t item, std::vector<Sub> subs) {
    Obj o;
    o.pooled = false;
    o.run_base = data_.size();
    uint64_t lines = 0;
    for (const Sub& s : subs) lines += s.rows * lines_of(s.row_bytes);
    data_.resize(data_.size() + (4 + lines) * kLine, 0);
    uint8_t* head = data_.data() + o.run_base;
    head[0] = 0x12;
    head[3 * kLine] = 0x48;
    head[3 * kLine + 1] = 4;
    uint64_t line = 0;
    for (const Sub& s : subs) {
      if (s.bytes.size() != s.rows * s.row_bytes) throw std::logic_error("sub bytes");
      for (uint64_t r = 0; r < s.rows; ++r) {
        for (uint64_t b = 0; b < s.row_bytes; b += kPayload) {
          uint8_t* c = data_.data() + o.run_base + (4 + line + b / kPayload) * kLine;
          c[0] = 0x48;
          c[1] = 7;
          std::memcpy(c + 8, s.bytes.data() + r * s.row_bytes + b, std::min(kPayload, s.row_bytes - b));
        }
        line += lines_of(s.row_bytes);
      }
    }
    o.blocks = {{3, 0}};
    o.subs = std::move(subs);
    objects_[item] = std::move(o);
  }

  // A pooled object: its lines in blocks of half the pool, block b starting
  // at pool line (shift + 7b) mod (half the pool + 1).
  void add_pooled(uint64_t item, std::vector<Sub> subs, uint64_t shift) {
    Obj o;
    o.pooled = true;
    o.run_base = 0;
    uint64_t lines = 0;
    for (const Sub& s : subs) lines += s.rows * lines_of(s.row_bytes);
    const uint64_t half = pool_lines_ / 2;
    for (uint64_t b = 0; b * half < lines; ++b) o.blocks.push_back({(shift + 7 * b) % (half + 1), b * half});
    o.subs = std::move(subs);
    objects_[item] = std::move(o);
  }

  // Byte `at` of row r of sub s of an item, from the builder's own layout.
  uint8_t byte_at(uint64_t item, uint64_t s, uint64_t r, uint64_t at) const {
    const Obj& o = objects_.at(item);
    uint64_t first = 0;
    for (uint64_t i = 0; i < s; ++i) first += o.subs[i].rows * lines_of(o.subs[i].row_bytes);
    const uint64_t line = first + r * lines_of(o.subs[s].row_bytes) + at / kPayload;
    if (!o.pooled) return data_[o.run_base + (4 + line) * kLine + 8 + at % kPayload];
    const uint64_t half = pool_lines_ / 2, b = line / half;
    const uint64_t pool = o.blocks[b].first + (line - o.blocks[b].second);
    return data_[(1 + pool) * kLine + 8 + at % kPayload];
  }
  // Value c of a bf16 row.
  float bf16_at(uint64_t item, uint64_t s, uint64_t r, uint64_t c) const {
    return bf16_value(static_cast<uint16_t>(byte_at(item, s, r, 2 * c) | byte_at(item, s, r, 2 * c + 1) << 8));
  }
  // Values [0, n) of a bf16 row, line by line through the builder's layout.
  std::vector<float> bf16_row(uint64_t item, uint64_t s, uint64_t r, uint64_t n) const {
    const Obj& o = objects_.at(item);
    uint64_t first = 0;
    for (uint64_t i = 0; i < s; ++i) first += o.subs[i].rows * lines_of(o.subs[i].row_bytes);
    const uint64_t line0 = first + r * lines_of(o.subs[s].row_bytes);
    std::vector<float> v(n);
    for (uint64_t c0 = 0; c0 < n; c0 += 28) {
      const uint64_t line = line0 + c0 / 28;
      const uint8_t* p = nullptr;
      if (!o.pooled) {
        p = data_.data() + o.run_base + (4 + line) * kLine + 8;
      } else {
        const uint64_t half = pool_lines_ / 2, b = line / half;
        p = data_.data() + (1 + o.blocks[b].first + (line - o.blocks[b].second)) * kLine + 8;
      }
      for (uint64_t c = c0; c < std::min(n, c0 + 28); ++c) {
        v[c] = bf16_value(static_cast<uint16_t>(p[2 * (c - c0)] | p[2 * (c - c0) + 1] << 8));
      }
    }
    return v;
  }

  // The read of the given items (all items when empty), ascending.
  CellRead build(std::vector<uint64_t> only = {}) const {
    CellRead out;
    out.data = data_;
    out.map = {1, 0};
    std::sort(only.begin(), only.end());
    for (const auto& [item, o] : objects_) {
      if (!only.empty() && !std::binary_search(only.begin(), only.end(), item)) continue;
      out.items.push_back(item);
      ++out.map[1];
      out.map.insert(out.map.end(), {1, 0, o.run_base, o.subs.size(), o.blocks.size()});
      uint64_t line = 0;
      for (const Sub& s : o.subs) {
        std::vector<uint64_t> d(4, 0);
        std::copy(s.dims.begin(), s.dims.end(), d.begin());
        out.map.insert(out.map.end(), {s.type, s.rows, s.row_bytes, line, s.dims.size(), d[0], d[1], d[2], d[3]});
        line += s.rows * lines_of(s.row_bytes);
      }
      for (auto [label, before] : o.blocks) out.map.insert(out.map.end(), {label, before});
    }
    return out;
  }

  uint64_t pool_lines() const { return pool_lines_; }

 private:
  struct Obj {
    bool pooled = false;
    uint64_t run_base = 0;
    std::vector<Sub> subs;
    std::vector<std::pair<uint64_t, uint64_t>> blocks;  // {label, data lines before}
  };
  uint64_t pool_lines_;
  std::vector<uint8_t> data_;
  std::map<uint64_t, Obj> objects_;
};

// Helpers for real cells.
inline Sub f32_sub(const std::vector<float>& v) {
  Sub s;
  s.type = 3;
  s.rows = 1;
  s.row_bytes = v.size() * 4;
  s.dims = {v.size()};
  s.bytes.resize(s.row_bytes);
  if (!v.empty()) std::memcpy(s.bytes.data(), v.data(), s.row_bytes);
  return s;
}
inline Sub bf16_sub(uint64_t rows, uint64_t cols, const std::vector<float>& v) {
  Sub s;
  s.type = 2;
  s.rows = rows;
  s.row_bytes = cols * 2;
  s.dims = rows == 1 ? std::vector<uint64_t>{cols} : std::vector<uint64_t>{rows, cols};
  s.bytes.resize(rows * cols * 2);
  for (uint64_t i = 0; i < rows * cols; ++i) {
    const uint16_t h = bf16_of(v[i]);
    s.bytes[2 * i] = static_cast<uint8_t>(h);
    s.bytes[2 * i + 1] = static_cast<uint8_t>(h >> 8);
  }
  return s;
}
inline Sub pooled_sub(uint64_t rows, uint64_t cols) {
  Sub s;
  s.type = 2;
  s.rows = rows;
  s.row_bytes = cols * 2;
  s.dims = {rows, cols};
  return s;
}

}  // namespace gemma_test
