#include "fuzz/fuzz_support.hpp"

namespace fuzz {

namespace {

// The number of continuation bytes a lead byte takes and the range its first
// continuation byte must fall in; need < 0 for a byte that never leads.
struct Lead {
  int need;
  uint8_t lo, hi;
};

Lead lead_of(uint8_t b) {
  if (b < 0x80) return {0, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return {1, 0x80, 0xBF};
  if (b == 0xE0) return {2, 0xA0, 0xBF};
  if (b == 0xED) return {2, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {2, 0x80, 0xBF};
  if (b == 0xF0) return {3, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {3, 0x80, 0xBF};
  if (b == 0xF4) return {3, 0x80, 0x8F};
  return {-1, 0, 0};
}

// From a lead byte at i: the end of the longest prefix of a well-formed
// sequence, and whether that prefix is the whole sequence.
std::pair<size_t, bool> sequence_at(std::string_view s, size_t i) {
  const Lead l = lead_of(static_cast<uint8_t>(s[i]));
  if (l.need < 0) return {i + 1, false};
  size_t j = i + 1;
  for (int got = 0; got < l.need; ++got, ++j) {
    if (j >= s.size()) return {j, false};
    const auto c = static_cast<uint8_t>(s[j]);
    const uint8_t lo = got == 0 ? l.lo : 0x80, hi = got == 0 ? l.hi : 0xBF;
    if (c < lo || c > hi) return {j, false};
  }
  return {j, true};
}

}  // namespace

std::string shown(std::string_view bytes, size_t max) {
  std::string out;
  for (size_t i = 0; i < bytes.size() && i < max; ++i) {
    const auto c = static_cast<uint8_t>(bytes[i]);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  if (bytes.size() > max) out += "...(" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto [end, whole] = sequence_at(s, i);
    if (!whole) return false;
    i = end;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const auto [end, whole] = sequence_at(s, i);
    if (whole) {
      out.append(s.substr(i, end - i));
    } else {
      out += "\xef\xbf\xbd";
    }
    i = end;
  }
  return out;
}

}  // namespace fuzz
