// Test-side writer of chunks and reference builders of ids and records, kept
// apart from the fold's own code so the tests do not check it against itself.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foldra/src/fold.hpp"
#include "base/src/sha256.hpp"

namespace foldra::testing {

inline std::string le64(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

inline std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

// fold_id from a framed message built as one string.
inline uint64_t ref_id(std::string_view tag, std::initializer_list<std::string_view> parts) {
  std::string msg = le32(static_cast<uint32_t>(tag.size())) + std::string(tag);
  for (std::string_view p : parts) msg += le32(static_cast<uint32_t>(p.size())) + std::string(p);
  const auto d = sha256({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()});
  uint64_t id = 0;
  for (int i = 0; i < 8; ++i) id |= uint64_t{d[i]} << (8 * i);
  return id == 0 ? 1 : id;
}

inline uint64_t ref_chunk_id(uint64_t value_id, uint64_t k) {
  return ref_id("VC", {le64(value_id), le64(k)});
}

// Writes a chunk field by field and remembers which refusal each byte range
// would give when the chunk ends inside it.
class ChunkWriter {
 public:
  ChunkWriter& u8(uint8_t v) { return put(std::string(1, static_cast<char>(v)), "eof:u8"); }
  ChunkWriter& u32(uint32_t v) { return put(le32(v), "eof:u32"); }
  ChunkWriter& i64(int64_t v) { return put(le64(static_cast<uint64_t>(v)), "eof:i64"); }
  ChunkWriter& str(std::string_view s) {
    u32(static_cast<uint32_t>(s.size()));
    return put(std::string(s), "eof:bytes");
  }
  ChunkWriter& raw(std::string_view s) { return put(std::string(s), "trailing"); }

  // Cells: null, present (flag 1) or present with another flag byte.
  ChunkWriter& null_cell() { return u8(0); }
  ChunkWriter& cell(std::string_view v, uint8_t flag = 1) { return u8(flag).str(v); }

  const std::string& bytes() const { return bytes_; }
  std::span<const uint8_t> span() const {
    return {reinterpret_cast<const uint8_t*>(bytes_.data()), bytes_.size()};
  }

  // The refusal a chunk cut to its first len bytes must answer.
  std::string_view refusal_at(size_t len) const {
    for (const Field& f : fields_) {
      if (f.end > len) return f.refusal;
    }
    return {};
  }

 private:
  struct Field {
    size_t end;
    std::string_view refusal;
  };
  ChunkWriter& put(const std::string& b, std::string_view refusal) {
    bytes_ += b;
    if (!b.empty()) fields_.push_back({bytes_.size(), refusal});
    return *this;
  }

  std::string bytes_;
  std::vector<Field> fields_;
};

inline std::span<const uint8_t> as_span(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A node record laid out byte by byte.
inline std::string node_record(uint64_t id, uint64_t code, uint64_t length, std::string_view text,
                               uint64_t next) {
  std::string r(64, '\0');
  r[0] = 0x10;
  r[2] = 1;  // generation
  r[6] = 1;
  r.replace(8, 8, le64(id));
  r.replace(16, 8, le64(code));
  r.replace(24, 8, le64(length));
  r.replace(32, text.size(), text);
  r.replace(52, 8, le64(next));
  return r;
}

inline std::string edge_record(uint64_t source, uint64_t destination, uint64_t relation) {
  std::string r(64, '\0');
  r[0] = 0x20;
  r[2] = 1;
  r[6] = 1;
  r.replace(8, 8, le64(edge_id(source, destination, relation)));
  r.replace(16, 8, le64(source));
  r.replace(24, 8, le64(destination));
  r.replace(32, 8, le64(relation));
  return r;
}

}  // namespace foldra::testing
