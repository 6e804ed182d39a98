// Test support for the arith image tests: a log writer and an image reader
// written from the file layout alone (they share no code with the builds),
// and a std::map model of what an image must answer.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "orvane_engine/src/image/arith_build.hpp"

namespace arith_test {

// Resets this thread's build context around a test.
struct ContextScope {
  ContextScope() { orvane_engine::image::arith_build_context() = {}; }
  ~ContextScope() { orvane_engine::image::arith_build_context() = {}; }
};

using Bytes64 = std::array<uint8_t, 64>;

inline void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint64_t get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline uint32_t get32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

inline Bytes64 make(uint8_t kind, uint8_t sub, uint32_t gen, uint64_t id, uint64_t payload = 0) {
  Bytes64 c{};
  c[0] = kind;
  c[1] = sub;
  put32(c.data() + 2, gen);
  c[6] = 1;
  put64(c.data() + 8, id);
  put64(c.data() + 16, payload);
  return c;
}
inline Bytes64 node(uint64_t id, uint32_t gen, uint64_t payload = 0) { return make(0x10, 0, gen, id, payload); }
inline Bytes64 value_stub_kind(uint64_t id, uint32_t gen) { return make(0x01, 0, gen, id, 0x5555); }
inline Bytes64 tombstone(uint64_t id, uint32_t gen) { return make(0x01, 1, gen, id); }
inline Bytes64 edge(uint64_t id, uint64_t src) { return make(0x20, 0, 1, id, src); }
inline Bytes64 vec(uint64_t id, uint32_t gen) { return make(0x42, 0, gen, id, 0x77); }
// A pad the log store writes at a page's tail: kind 0, generation 0, u16 1.
inline Bytes64 pad() { return make(0x00, 0, 0, 0); }

// A log: containers appended one by one; pages are filled with pads when
// closed, as the store does at the end of an append.
struct LogBuilder {
  std::vector<Bytes64> slots;
  void add(const Bytes64& c) { slots.push_back(c); }
  void close_page() {
    while (slots.size() % 64 != 0) slots.push_back(pad());
  }
  uint64_t offset_of_next() const { return slots.size() * 64; }
  void write(const std::string& path, uint64_t zero_pages = 0) const {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    for (const auto& c : slots) f.write(reinterpret_cast<const char*>(c.data()), 64);
    uint64_t rem = (slots.size() * 64) % 4096;
    std::vector<char> zeros(4096 * zero_pages + (rem ? 4096 - rem : 0), 0);
    f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
  }
};

inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// The image as its bytes say, read where asked (images may be sparse and
// far larger than their written pages).
struct ImageView {
  std::string path;
  uint64_t file_size = 0;
  explicit ImageView(std::string p) : path(std::move(p)) {
    std::error_code ec;
    file_size = std::filesystem::file_size(path, ec);
  }
  uint64_t size() const { return file_size; }
  std::vector<uint8_t> read(uint64_t off, uint64_t len) const {
    std::vector<uint8_t> out(len, 0);
    std::ifstream f(path, std::ios::binary);
    f.seekg(static_cast<std::streamoff>(off));
    f.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(len));
    return out;
  }
  uint8_t u8(uint64_t off) const { return off < file_size ? read(off, 1)[0] : 0; }
  uint64_t u64(uint64_t off) const { return off + 8 <= file_size ? get64(read(off, 8).data()) : 0; }
  uint64_t slot_count() const { return u64(16); }
  uint64_t watermark() const { return u64(24); }
  // Slot s, or zeros past the file.
  Bytes64 slot(uint64_t s) const {
    Bytes64 out{};
    uint64_t off = 64 + 64 * s;
    if (off + 64 <= file_size) {
      auto b = read(off, 64);
      std::memcpy(out.data(), b.data(), 64);
    }
    return out;
  }
};

inline bool node_class(const Bytes64& c) {
  uint8_t fam = c[0] >> 4;
  if (fam == 1) return true;
  if (fam == 4) return c[0] != 0x48;
  if (fam == 0xE) return (c[1] & 0x80) && (c[1] & 0x7C) != 8;
  return false;
}
inline bool stub_kind(const Bytes64& c) { return (c[0] >> 4) == 0 && (c[0] & 0xF1) == 1 && !(c[1] & 1); }

// What a slot must hold for a winning container.
inline Bytes64 expected_slot(const Bytes64& c) {
  if (node_class(c)) return c;
  Bytes64 s{};
  s[0] = 1;
  uint32_t g = get32(c.data() + 2);
  put32(s.data() + 2, g == 0 ? 1 : g);
  s[6] = 1;
  put64(s.data() + 8, get64(c.data() + 8));
  return s;
}

// The newest placed container per id below `watermark`.
inline std::map<uint64_t, Bytes64> model_of(const LogBuilder& log, uint64_t watermark) {
  std::map<uint64_t, std::pair<std::pair<uint32_t, uint64_t>, Bytes64>> best;
  for (uint64_t k = 0; k < log.slots.size() && k * 64 < watermark; ++k) {
    const Bytes64& c = log.slots[k];
    if (!node_class(c) && !stub_kind(c)) continue;
    uint64_t id = get64(c.data() + 8);
    std::pair<uint32_t, uint64_t> rank{get32(c.data() + 2), k * 64};
    auto it = best.find(id);
    if (it == best.end() || rank > it->second.first) best[id] = {rank, c};
  }
  std::map<uint64_t, Bytes64> out;
  for (auto& [id, v] : best) out[id] = v.second;
  return out;
}

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/arith_test.XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string file(const std::string& name) const { return (path / name).string(); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(path)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

}  // namespace arith_test
