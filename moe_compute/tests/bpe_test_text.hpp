// Texts and small checks the BPE tokenizer tests share: hand-made tiktoken
// vocabularies, the real fixture files, one-key edits of a text and the
// refusal or tokenizer a build answers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "moe_compute/src/tokenizer/hf_bpe.hpp"

namespace bpe_test {

namespace mc = moe_compute;

inline std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string fixture(const char* name) {
  const std::string path = std::string(KORVEL_SOURCE_DIR) + "/fixtures/" + name;
  std::string text = read_file(path);
  if (text.empty()) ADD_FAILURE() << path << " is missing: run scripts/fetch_fixtures.sh fixtures";
  return text;
}

// An independent base64 writer for hand-made tiktoken texts.
inline std::string b64(std::string_view bytes) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int k = 3; k >= 0; --k) out += abc[(v >> (6 * k)) & 63];
  }
  if (bytes.size() - i == 1) {
    const uint32_t v = uint8_t(bytes[i]) << 16;
    out += abc[v >> 18], out += abc[(v >> 12) & 63], out += "==";
  } else if (bytes.size() - i == 2) {
    const uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += abc[v >> 18], out += abc[(v >> 12) & 63], out += abc[(v >> 6) & 63], out += '=';
  }
  return out;
}

// The 256 single-byte tokens at ranks 0 to 255, then `extra` tokens.
inline std::string tiktoken_text(const std::vector<std::string>& extra = {}) {
  std::string text;
  for (int b = 0; b < 256; ++b) text += b64(std::string(1, char(b))) + " " + std::to_string(b) + "\n";
  for (size_t i = 0; i < extra.size(); ++i) text += b64(extra[i]) + " " + std::to_string(256 + i) + "\n";
  return text;
}

inline std::string refusal(mc::json::Fallible<mc::tokenizer::BuiltTokenizer> r) { return r.ok() ? "<accepted>" : r.error(); }

inline std::string decode(const mc::tokenizer::BpeTokenizer& t, const std::vector<uint32_t>& ids) {
  std::string out;
  for (uint32_t id : ids) mc::tokenizer::bpe_piece_bytes(t, id, out);
  return out;
}

inline mc::tokenizer::BuiltTokenizer build_ok(mc::json::Fallible<mc::tokenizer::BuiltTokenizer> r) {
  EXPECT_TRUE(r.ok()) << r.error();
  if (!r.ok()) return {};
  return std::move(r.value());
}

// Replaces the first `from` (which must occur) by `to`.
inline std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

}  // namespace bpe_test
