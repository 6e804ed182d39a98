#include "moe_compute/src/byte_level.hpp"

#include <array>

#include "moe_compute/src/unicode_tables.hpp"

namespace moe_compute {
namespace {

namespace ut = unicode_tables;

static_assert(kSplitQwen2Regex.size() == 110);
static_assert(kSplitQwen35Regex.size() == 122);
static_assert(kSplitKimiRegex.size() == 332);

// ---------------------------------------------------------------------------
// Alphabet.

constexpr bool stands_for_itself(unsigned b) {
  return (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE);
}

constexpr std::array<char32_t, 256> kByteChar = [] {
  std::array<char32_t, 256> t{};
  char32_t next = 0x100;
  for (unsigned b = 0; b < 256; ++b) t[b] = stands_for_itself(b) ? b : next++;
  return t;
}();
static_assert(kByteChar[0x00] == 0x100 && kByteChar[0x20] == 0x120 && kByteChar[0x7F] == 0x121 &&
              kByteChar[0xA0] == 0x142 && kByteChar[0xAD] == 0x143);

// Characters U+0000..U+0143 back to bytes; -1 where no byte maps.
constexpr std::array<int16_t, 0x144> kCharByte = [] {
  std::array<int16_t, 0x144> t{};
  for (auto& v : t) v = -1;
  for (unsigned b = 0; b < 256; ++b) t[kByteChar[b]] = static_cast<int16_t>(b);
  return t;
}();

// ---------------------------------------------------------------------------
// Split patterns. Matching runs over one flag byte per code point: the table
// flags plus the newline bit of the pattern's [\r\n].

constexpr uint8_t kNewline = 0x80;
static_assert((ut::kFlagLetter | ut::kFlagM | ut::kFlagN | ut::kFlagHan | ut::kFlagSpace) < kNewline);

constexpr std::array<uint8_t, 128> kAsciiFlags = [] {
  std::array<uint8_t, 128> t{};
  for (unsigned c = 'a'; c <= 'z'; ++c) t[c] = ut::kFlagLl;
  for (unsigned c = 'A'; c <= 'Z'; ++c) t[c] = ut::kFlagLuLt;
  for (unsigned c = '0'; c <= '9'; ++c) t[c] = ut::kFlagN;
  for (unsigned c = 0x09; c <= 0x0D; ++c) t[c] = ut::kFlagSpace;
  t[' '] = ut::kFlagSpace;
  t['\n'] |= kNewline;
  t['\r'] |= kNewline;
  return t;
}();

struct Text {
  std::vector<char32_t> cp;
  std::vector<uint8_t> flags;
  std::vector<size_t> offset;  // byte offset of each code point, and the segment's size at the end
};

void decode(std::string_view segment, Text& t) {
  t.cp.reserve(segment.size());
  t.flags.reserve(segment.size());
  t.offset.reserve(segment.size() + 1);
  size_t i = 0;
  while (i < segment.size()) {
    t.offset.push_back(i);
    const char32_t c = ut::utf8_next(segment, i);
    t.cp.push_back(c);
    t.flags.push_back(c < 0x80 ? kAsciiFlags[c] : ut::class_flags(c));
  }
  t.offset.push_back(segment.size());
}

// The matcher of one segment. Positions are code point indexes.
class Matcher {
 public:
  Matcher(const Text& t, SplitKind kind)
      : cp_(t.cp.data()),
        f_(t.flags.data()),
        n_(t.cp.size()),
        letter_(kind == SplitKind::split_qwen35 ? uint8_t(ut::kFlagLetter | ut::kFlagM) : ut::kFlagLetter) {}

  // The end of the piece that starts at p (< n).
  size_t qwen(size_t p) const {
    if (size_t k = contraction(p)) return p + k;
    const uint8_t f = f_[p];
    if (!(f & (kNewline | letter_ | ut::kFlagN)) && p + 1 < n_ && (f_[p + 1] & letter_)) {
      return run(p + 1, letter_);
    }
    if (f & letter_) return run(p, letter_);
    if (f & ut::kFlagN) return p + 1;
    return punctuation_or_space(p, letter_);
  }

  size_t kimi(size_t p) const {
    const uint8_t f = f_[p];
    if (f & ut::kFlagHan) return run(p, ut::kFlagHan);
    if (size_t e = kimi_word(p)) return e + contraction(e);
    if (f & ut::kFlagN) {
      size_t e = p + 1;
      while (e < n_ && e < p + 3 && (f_[e] & ut::kFlagN)) ++e;
      return e;
    }
    return punctuation_or_space(p, ut::kFlagLetter);
  }

 private:
  static constexpr uint8_t kUpperFlags = ut::kFlagLuLt | ut::kFlagLmLo | ut::kFlagM;
  static constexpr uint8_t kLowerFlags = ut::kFlagLl | ut::kFlagLmLo | ut::kFlagM;

  bool upper(size_t i) const { return (f_[i] & kUpperFlags) && !(f_[i] & ut::kFlagHan); }
  bool lower(size_t i) const { return (f_[i] & kLowerFlags) && !(f_[i] & ut::kFlagHan); }

  // The end of the run of code points from i that have any of `mask`.
  size_t run(size_t i, uint8_t mask) const {
    while (i < n_ && (f_[i] & mask)) ++i;
    return i;
  }

  // The length of (?i:'s|'t|'re|'ve|'m|'ll|'d) at i, or 0.
  size_t contraction(size_t i) const {
    if (i + 1 >= n_ || cp_[i] != U'\'') return 0;
    auto fold = [](char32_t c) -> char32_t {
      if (c >= U'A' && c <= U'Z') return c + 0x20;
      return c == 0x17F ? U's' : c;  // LATIN SMALL LETTER LONG S folds to s
    };
    const char32_t a = fold(cp_[i + 1]);
    if (a == U's' || a == U't' || a == U'm' || a == U'd') return 2;
    if (i + 2 >= n_) return 0;
    const char32_t b = fold(cp_[i + 2]);
    if ((a == U'r' && b == U'e') || (a == U'v' && b == U'e') || (a == U'l' && b == U'l')) return 3;
    return 0;
  }

  // ` ?[^\s<letter>\p{N}]+[\r\n]*`, then `\s*[\r\n]+|\s+(?!\S)|\s+`.
  size_t punctuation_or_space(size_t p, uint8_t letter) const {
    const uint8_t word = uint8_t(ut::kFlagSpace | letter | ut::kFlagN);
    size_t q = p;
    if (cp_[p] == U' ' && p + 1 < n_ && !(f_[p + 1] & word)) q = p + 1;
    if (!(f_[q] & word)) {
      size_t e = q;
      while (e < n_ && !(f_[e] & word)) ++e;
      return run(e, kNewline);
    }
    // White space: the run ends after its last newline when it holds one; a
    // run that does not reach the end leaves its last code point to the next
    // piece.
    const size_t e = run(p, ut::kFlagSpace);
    for (size_t k = e; k > p; --k) {
      if (f_[k - 1] & kNewline) return k;
    }
    if (e == n_ || e - p == 1) return e;
    return e - 1;
  }

  // [Upper]*[Lower]+ from q: the end, or 0 when it does not match.
  size_t upper_star_lower_plus(size_t q) const {
    size_t e = q;
    while (e < n_ && upper(e)) ++e;
    if (e < n_ && lower(e)) {
      while (e < n_ && lower(e)) ++e;
      return e;
    }
    // Give back into the Upper run until Lower+ can take one code point.
    for (size_t k = e; k > q; --k) {
      if (lower(k - 1)) return k;
    }
    return 0;
  }

  // [Upper]+[Lower]* from q: the end, or 0.
  size_t upper_plus_lower_star(size_t q) const {
    if (q >= n_ || !upper(q)) return 0;
    size_t e = q;
    while (e < n_ && upper(e)) ++e;
    while (e < n_ && lower(e)) ++e;
    return e;
  }

  // The two word alternatives, each with and then without the optional
  // prefix [^\r\n\p{L}\p{N}]; the end of the word, or 0.
  size_t kimi_word(size_t p) const {
    const bool prefix = !(f_[p] & (kNewline | ut::kFlagLetter | ut::kFlagN));
    size_t e = 0;
    if (prefix && (e = upper_star_lower_plus(p + 1))) return e;
    if ((e = upper_star_lower_plus(p))) return e;
    if (prefix && (e = upper_plus_lower_star(p + 1))) return e;
    return upper_plus_lower_star(p);
  }

  const char32_t* cp_;
  const uint8_t* f_;
  size_t n_;
  uint8_t letter_;
};

}  // namespace

char32_t byte_level_char(uint8_t byte) { return kByteChar[byte]; }

std::optional<uint8_t> byte_level_byte(char32_t c) {
  if (c >= kCharByte.size() || kCharByte[c] < 0) return std::nullopt;
  return static_cast<uint8_t>(kCharByte[c]);
}

void byte_level_encode(std::string_view bytes, std::string& out) {
  out.reserve(out.size() + 2 * bytes.size());
  for (unsigned char b : bytes) ut::utf8_append(out, kByteChar[b]);
}

bool byte_level_decode(std::string_view text, std::string& out) {
  const size_t mark = out.size();
  size_t i = 0;
  while (i < text.size()) {
    // A malformed byte reads as U+FFFD, which is outside the alphabet.
    const auto b = byte_level_byte(ut::utf8_next(text, i));
    if (!b) {
      out.resize(mark);
      return false;
    }
    out.push_back(static_cast<char>(*b));
  }
  return true;
}

std::string_view split_regex_text(SplitKind kind) {
  switch (kind) {
    case SplitKind::split_qwen2:
      return kSplitQwen2Regex;
    case SplitKind::split_qwen35:
      return kSplitQwen35Regex;
    case SplitKind::split_kimi:
      return kSplitKimiRegex;
  }
  return {};
}

std::optional<SplitKind> split_kind_of_regex(std::string_view regex) {
  for (SplitKind k : {SplitKind::split_qwen2, SplitKind::split_qwen35, SplitKind::split_kimi}) {
    if (regex == split_regex_text(k)) return k;
  }
  return std::nullopt;
}

std::vector<ByteRange> split_pieces(std::string_view segment, SplitKind kind) {
  std::vector<ByteRange> pieces;
  if (segment.empty()) return pieces;
  Text t;
  decode(segment, t);
  const Matcher m(t, kind);
  const size_t n = t.cp.size();
  size_t p = 0;
  while (p < n) {
    const size_t e = kind == SplitKind::split_kimi ? m.kimi(p) : m.qwen(p);
    pieces.push_back({t.offset[p], t.offset[e]});
    p = e;
  }
  return pieces;
}

}  // namespace moe_compute
