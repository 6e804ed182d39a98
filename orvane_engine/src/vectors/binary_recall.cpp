/*
 * Measures how well sign-bit codes find the same neighbours as exact cosine similarity. The text
 * is parsed into vectors, which are scaled to unit length so that a dot product is their cosine,
 * then projected on pseudo-random ±1 hyperplanes to get one bit per plane. The first vectors of
 * the file serve as the queries, and each is compared with all the others in both measures. Size
 * and length checks come before the code loops, which index without bounds checks.
 */
#include "orvane_engine/src/vectors/binary_recall.hpp"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <stdexcept>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/src/file_read.hpp"
#include "base/src/utf8.hpp"
#include "orvane_engine/src/vectors/emb_table.hpp"

namespace orvane_engine::vectors {

namespace {

// Matches the UTF-8 bytes of Unicode white space at i and puts their length in len. Bytes past the
// end read as 0, so a sequence cut short does not match. A caller may step byte by byte, because
// no continuation byte (0x80 to 0xBF) can start a match.
bool unicode_space_at(std::string_view s, size_t i, size_t& len) {
  const auto b = static_cast<uint8_t>(s[i]);
  len = 1;
  if (b == ' ' || (b >= 0x09 && b <= 0x0D)) return true;
  auto at = [&](size_t j) { return j < s.size() ? static_cast<uint8_t>(s[j]) : 0; };
  if (b == 0xC2 && (at(i + 1) == 0x85 || at(i + 1) == 0xA0)) return len = 2, true;
  if (b == 0xE1 && at(i + 1) == 0x9A && at(i + 2) == 0x80) return len = 3, true;
  if (b == 0xE2 && at(i + 1) == 0x80 && ((at(i + 2) >= 0x80 && at(i + 2) <= 0x8A) || at(i + 2) == 0xA8 ||
                                         at(i + 2) == 0xA9 || at(i + 2) == 0xAF)) {
    return len = 3, true;
  }
  if (b == 0xE2 && at(i + 1) == 0x81 && at(i + 2) == 0x9F) return len = 3, true;
  if (b == 0xE3 && at(i + 1) == 0x80 && at(i + 2) == 0x80) return len = 3, true;
  return false;
}

[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("binary_recall: ") + what); }

}  // namespace

base::Result<double> binary_recall(const std::string& path, uint64_t max_lines, uint64_t queries, uint64_t k,
                                   uint64_t bits) {
  if (path.find('\0') != std::string::npos) return base::error("file name contained an unexpected NUL byte");
  auto file = base::read_file(path);
  if (!file.ok()) return base::error(path + ": " + file.error());
  const std::string& text = file.value();
  // The whole file is checked, so a bad byte beyond max_lines still fails the call.
  if (!base::utf8_valid(std::string_view(text))) return base::error("stream did not contain valid UTF-8");
  std::vector<std::vector<float>> vecs;
  size_t pos = 0;
  // max_lines bounds the lines read, including those that yield no vector.
  for (uint64_t line_no = 0; line_no < max_lines && pos < text.size(); ++line_no) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string_view line(text.data() + pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::vector<float> v;
    bool first = true;
    size_t i = 0;
    while (i < line.size()) {
      size_t sl = 0;
      if (unicode_space_at(line, i, sl)) {
        i += sl;
        continue;
      }
      size_t j = i;
      while (j < line.size() && !unicode_space_at(line, j, sl)) ++j;
      const std::string_view tok = line.substr(i, j - i);
      i = j;
      // The first token is the word the vector belongs to, not a component.
      if (first) {
        first = false;
        continue;
      }
      float f;
      if (parse_glove_f32(tok, f)) v.push_back(f);
    }
    // Drops blank lines and short ones, such as a "400000 300" header, which leaves a single
    // component.
    if (v.size() >= 8) vecs.push_back(std::move(v));
  }
  const uint64_t n = vecs.size();
  // n < k + 2, compared without wrapping for a k near 2^64.
  if (k >= n || n - k < 2) return 0.0;
  for (auto& v : vecs) {
    float s = -0.0f;
    for (const float x : v) s += x * x;
    float r = std::sqrt(s);
    // Written as a negation so that a NaN norm also takes the floor. An all-zero vector is divided
    // by 1e-9 and stays zero.
    if (!(r >= 1e-9f)) r = 1e-9f;
    for (float& x : v) x /= r;
  }
  const uint64_t d = vecs[0].size();
  // At least one bit per component up to 64: with 300 components, 16 requested bits become 64;
  // with 50 components they become 50.
  const uint64_t b = std::max<uint64_t>(bits, std::min<uint64_t>(d, 64));
  const uint64_t words = b / 64 + (b % 64 != 0 ? 1 : 0);
  // The hyperplanes and the codes must fit the machine: refused by text
  // rather than allocated past what it holds.
  const unsigned __int128 need = static_cast<unsigned __int128>(b) * d * 4 + static_cast<unsigned __int128>(n) * words * 8;
  const unsigned __int128 phys = static_cast<unsigned __int128>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGESIZE);
  if (need > phys / 2) {
    return base::error("binary_recall: " + std::to_string(b) + " bits over " + std::to_string(d) + " components of " +
                       std::to_string(n) + " vectors need more than half the machine's memory for hyperplanes and "
                       "codes: refused");
  }
  for (const auto& v : vecs) {
    if (v.size() < d) fail("a vector holds fewer components than the first");
  }
  std::vector<float> planes(static_cast<size_t>(b * d));
  // A fixed seed gives the same planes on every run, so results can be compared. The xorshift
  // state must not be zero, or it would stay zero.
  uint64_t state = 0x9E3779B97F4A7C15ull;
  for (float& e : planes) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    e = (state & 1) == 0 ? 1.0f : -1.0f;
  }
  std::vector<uint64_t> codes(static_cast<size_t>(n * words), 0);
  for (uint64_t m = 0; m < n; ++m) {
    for (uint64_t l = 0; l < b; ++l) {
      float s = 0.0f;
      const float* p = planes.data() + l * d;
      for (uint64_t i = 0; i < d; ++i) s += vecs[m][i] * p[i];
      // A projection of exactly zero sets the bit. Unused high bits of the last word stay clear in
      // every code and add nothing to a distance.
      if (s >= 0.0f) codes[m * words + l / 64] |= uint64_t{1} << (l % 64);
    }
  }
  const uint64_t nq = std::min(n, queries);
  double total = 0.0;
  std::vector<std::pair<float, uint32_t>> sims;
  std::vector<std::pair<uint32_t, uint32_t>> hams;
  for (uint64_t q = 0; q < nq; ++q) {
    sims.clear();
    hams.clear();
    for (uint64_t m = 0; m < n; ++m) {
      // A vector would otherwise be its own nearest neighbour in both lists. The n - 1 entries
      // left are at least k + 1, so the loops to k stay in range.
      if (m == q) continue;
      float s = 0.0f;
      for (uint64_t i = 0; i < d; ++i) s += vecs[q][i] * vecs[m][i];
      // NaN has no place in an ordering, and std::sort requires a consistent one.
      if (std::isnan(s)) fail("a similarity is not a number");
      uint32_t h = 0;
      for (uint64_t w = 0; w < words; ++w) h += static_cast<uint32_t>(std::popcount(codes[q * words + w] ^ codes[m * words + w]));
      sims.emplace_back(s, static_cast<uint32_t>(m));
      hams.emplace_back(h, static_cast<uint32_t>(m));
    }
    std::sort(sims.begin(), sims.end(), [](const auto& a, const auto& c) { return a.first > c.first; });
    // Pairs compare by distance, then by index, so equal distances go to the earlier vector.
    std::sort(hams.begin(), hams.end());
    std::unordered_set<uint32_t> truth;
    for (uint64_t i = 0; i < k; ++i) truth.insert(sims[i].second);
    uint64_t hits = 0;
    // With k = 10 and 7 shared neighbours, this query adds 0.7.
    for (uint64_t i = 0; i < k; ++i) hits += truth.count(hams[i].second);
    total += static_cast<double>(hits) / static_cast<double>(k);
  }
  // With queries = 0 this is 0 / 0, hence NaN.
  return total * 100.0 / static_cast<double>(nq);
}

}  // namespace orvane_engine::vectors
