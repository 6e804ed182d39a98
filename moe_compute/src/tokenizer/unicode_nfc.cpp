#include "moe_compute/src/tokenizer/unicode_nfc.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "moe_compute/src/unicode/unicode_tables.hpp"

namespace moe_compute::tokenizer {
namespace {

namespace ut = unicode;

// Hangul syllables are composed and decomposed arithmetically.
constexpr char32_t kSBase = 0xAC00, kLBase = 0x1100, kVBase = 0x1161, kTBase = 0x11A7;
constexpr char32_t kLCount = 19, kVCount = 21, kTCount = 28;
constexpr char32_t kNCount = kVCount * kTCount;  // 588 syllables per L
constexpr char32_t kSCount = kLCount * kNCount;

// Runs of marks longer than this are sorted by a stable merge sort; the short
// ones that real text holds by insertion.
constexpr size_t kInsertionSortMax = 20;

struct Unit {
  char32_t cp;
  uint8_t ccc;
};

const ut::Decomposition* find_decomposition(char32_t c) {
  const auto* end = ut::kDecompositions + ut::kDecompositionCount;
  const auto* it = std::lower_bound(ut::kDecompositions, end, c,
                                    [](const ut::Decomposition& d, char32_t v) { return d.cp < v; });
  return it != end && it->cp == c ? it : nullptr;
}

// The primary composite of (a, b), or 0 when the pair does not compose.
char32_t compose_pair(char32_t a, char32_t b) {
  if (b < 0x300) return 0;  // the second of every pair, jamo included, lies above
  if (a - kLBase < kLCount && b - kVBase < kVCount) {
    return kSBase + ((a - kLBase) * kVCount + (b - kVBase)) * kTCount;
  }
  if (a - kSBase < kSCount && (a - kSBase) % kTCount == 0 && b - (kTBase + 1) < kTCount - 1) {
    return a + (b - kTBase);
  }
  const auto* end = ut::kCompositions + ut::kCompositionCount;
  const auto* it = std::lower_bound(ut::kCompositions, end, std::pair{a, b},
                                    [](const ut::Composition& c, std::pair<char32_t, char32_t> v) {
                                      return c.first != v.first ? c.first < v.first : c.second < v.second;
                                    });
  return it != end && it->first == a && it->second == b ? it->composite : 0;
}

void decompose(std::string_view text, std::vector<Unit>& buf) {
  size_t i = 0;
  while (i < text.size()) {
    const char32_t c = ut::utf8_next(text, i);
    if (c - kSBase < kSCount) {
      const char32_t s = c - kSBase;
      buf.push_back({kLBase + s / kNCount, 0});
      buf.push_back({kVBase + (s % kNCount) / kTCount, 0});
      if (s % kTCount != 0) buf.push_back({kTBase + s % kTCount, 0});
      continue;
    }
    if (c >= 0xC0) {
      if (const auto* d = find_decomposition(c)) {
        for (size_t k = 0; k < d->length; ++k) {
          const char32_t e = ut::kExpansion[d->start + k];
          buf.push_back({e, canonical_combining_class(e)});
        }
        continue;
      }
    }
    buf.push_back({c, canonical_combining_class(c)});
  }
}

void canonical_order(std::vector<Unit>& buf) {
  auto by_class = [](const Unit& a, const Unit& b) { return a.ccc < b.ccc; };
  size_t i = 0;
  while (i < buf.size()) {
    if (buf[i].ccc == 0) {
      ++i;
      continue;
    }
    size_t end = i + 1;
    while (end < buf.size() && buf[end].ccc != 0) ++end;
    if (end - i <= kInsertionSortMax) {
      for (size_t k = i + 1; k < end; ++k) {
        const Unit u = buf[k];
        size_t j = k;
        while (j > i && buf[j - 1].ccc > u.ccc) {
          buf[j] = buf[j - 1];
          --j;
        }
        buf[j] = u;
      }
    } else {
      std::stable_sort(buf.begin() + static_cast<std::ptrdiff_t>(i),
                       buf.begin() + static_cast<std::ptrdiff_t>(end), by_class);
    }
    i = end;
  }
}

// Composes in place; answers the new length.
size_t compose(std::vector<Unit>& buf) {
  constexpr size_t kNone = SIZE_MAX;
  size_t starter = kNone;
  int last_kept = -1;  // class of the last unit kept after the starter; -1: none yet
  size_t w = 0;
  for (size_t r = 0; r < buf.size(); ++r) {
    const Unit u = buf[r];
    if (starter != kNone && (last_kept < 0 || last_kept < u.ccc)) {
      if (char32_t c = compose_pair(buf[starter].cp, u.cp)) {
        buf[starter].cp = c;
        continue;
      }
    }
    buf[w++] = u;
    if (u.ccc == 0) {
      starter = w - 1;
      last_kept = -1;
    } else {
      last_kept = u.ccc;
    }
  }
  return w;
}

// Code points of the BMP from U+0300 up that NFC leaves alone wherever they
// stand: starters without a decomposition that no composition takes as its
// second (most letters of most scripts, the Han ideographs among them). Like
// the code points below U+0300, a stretch to normalize never needs to reach
// past one.
class InertSet {
 public:
  InertSet() {
    bits_.fill(~uint64_t{0});
    for (size_t k = 0; k < ut::kCombiningRangeCount; ++k) {
      const auto& r = ut::kCombiningRanges[k];
      for (char32_t c = r.first; c <= r.last; ++c) clear(c);
    }
    for (size_t k = 0; k < ut::kDecompositionCount; ++k) clear(ut::kDecompositions[k].cp);
    for (size_t k = 0; k < ut::kCompositionCount; ++k) clear(ut::kCompositions[k].second);
    for (char32_t c = kSBase; c < kSBase + kSCount; ++c) clear(c);      // syllables decompose
    for (char32_t c = kVBase; c < kVBase + kVCount; ++c) clear(c);      // V jamo follow an L
    for (char32_t c = kTBase + 1; c < kTBase + kTCount; ++c) clear(c);  // T jamo follow an LV
  }
  bool has(char32_t c) const { return c < 0x10000 && (bits_[c >> 6] >> (c & 63) & 1); }

 private:
  void clear(char32_t c) {
    if (c < 0x10000) bits_[c >> 6] &= ~(uint64_t{1} << (c & 63));
  }
  std::array<uint64_t, 0x10000 / 64> bits_;
};

const InertSet& inert_set() {
  static const InertSet set;
  return set;
}

// Whether the code point at s[i] (a byte of 0xCC or more, so U+0300 or above
// when well-formed) is inert; `end` is moved past it when it is.
bool inert_at(std::string_view text, size_t i, size_t& end) {
  size_t k = i;
  const char32_t c = ut::utf8_next(text, k);
  if (c == 0xFFFD && k - i == 1) return false;  // a malformed byte: normalized to U+FFFD
  if (!inert_set().has(c)) return false;
  end = k;
  return true;
}

}  // namespace

bool nfc_quick_check(std::string_view text) {
  // In UTF-8 every code point from U+0300 up starts with a byte of 0xCC or
  // more, and no shorter sequence holds such a byte.
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  unsigned char hi = 0;
  for (size_t i = 0; i < text.size(); ++i) hi = std::max(hi, s[i]);
  return hi < 0xCC;
}

uint8_t canonical_combining_class(char32_t c) {
  if (c < 0x300) return 0;
  const auto* end = ut::kCombiningRanges + ut::kCombiningRangeCount;
  const auto* it = std::upper_bound(ut::kCombiningRanges, end, c,
                                    [](char32_t v, const ut::CombiningRange& r) { return v < r.first; });
  if (it == ut::kCombiningRanges) return 0;
  --it;
  return c <= it->last ? it->ccc : 0;
}

std::string_view nfc(std::string_view text, std::string& out) {
  if (nfc_quick_check(text)) return text;
  // Code points below U+0300, and the inert ones above, are starters that no
  // composition takes as its second, so only the stretches from the code
  // point before any other to the next of them need work; the rest is copied.
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  out.clear();
  out.reserve(n + n / 8);
  std::vector<Unit> buf;
  size_t i = 0;
  while (i < n) {
    size_t q = i;
    for (;;) {
      while (q < n && s[q] < 0xCC) ++q;
      if (q == n || !inert_at(text, q, q)) break;
    }
    if (q == n) {
      out.append(text.substr(i));
      break;
    }
    size_t p = q;
    if (p > i) {
      --p;
      while (p > i && (s[p] & 0xC0) == 0x80) --p;
    }
    out.append(text.substr(i, p - i));
    size_t r = q;
    while (r < n) {
      size_t k = r;
      const char32_t c = ut::utf8_next(text, k);
      if (c < 0x300 || (!(c == 0xFFFD && k - r == 1) && inert_set().has(c))) break;
      r = k;
    }
    buf.clear();
    decompose(text.substr(p, r - p), buf);
    canonical_order(buf);
    const size_t kept = compose(buf);
    for (size_t k = 0; k < kept; ++k) ut::utf8_append(out, buf[k].cp);
    i = r;
  }
  return out;
}

}  // namespace moe_compute::tokenizer
