#include "moe_compute/src/tokenizer/byte_level.hpp"

#include <array>

#include "moe_compute/src/unicode/unicode_tables.hpp"

namespace moe_compute::tokenizer {
namespace {

namespace ut = unicode;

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
// Split patterns. The matcher reads the segment's code points in place, each
// with one flag byte: the table's flags plus the newline bit of the patterns'
// [\r\n]. It only ever moves forward; where a pattern gives back part of a
// run, the run's scan remembers the position to give back to.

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

// One code point of the segment: its value, flags and the byte after it.
struct Cp {
  char32_t c;
  uint8_t f;
  size_t next;
};

// Positions are byte offsets; every function takes a position inside the
// segment unless it says otherwise, and answers a byte offset.
class Matcher {
 public:
  Matcher(std::string_view s, SplitKind kind)
      : s_(s),
        n_(s.size()),
        letter_(kind == SplitKind::split_qwen35 ? uint8_t(ut::kFlagLetter | ut::kFlagM) : ut::kFlagLetter) {}

  // The end of the piece that starts at p.
  size_t qwen(size_t p) const {
    const Cp a = at(p);
    if (size_t e = contraction(p)) return e;
    if (!(a.f & (kNewline | letter_ | ut::kFlagN)) && a.next < n_ && (at(a.next).f & letter_)) {
      return run(a.next, letter_);
    }
    if (a.f & letter_) return run(a.next, letter_);
    if (a.f & ut::kFlagN) return a.next;
    return punctuation_or_space(p, a, letter_);
  }

  size_t kimi(size_t p) const {
    const Cp a = at(p);
    if (a.f & ut::kFlagHan) return run(a.next, ut::kFlagHan);
    if (size_t e = kimi_word(p, a)) {
      const size_t c = contraction(e);
      return c ? c : e;
    }
    if (a.f & ut::kFlagN) {
      size_t e = a.next;
      for (int k = 1; k < 3 && e < n_; ++k) {
        const Cp b = at(e);
        if (!(b.f & ut::kFlagN)) break;
        e = b.next;
      }
      return e;
    }
    return punctuation_or_space(p, a, ut::kFlagLetter);
  }

 private:
  static constexpr uint8_t kUpperFlags = ut::kFlagLuLt | ut::kFlagLmLo | ut::kFlagM;
  static constexpr uint8_t kLowerFlags = ut::kFlagLl | ut::kFlagLmLo | ut::kFlagM;
  static bool upper(uint8_t f) { return (f & kUpperFlags) && !(f & ut::kFlagHan); }
  static bool lower(uint8_t f) { return (f & kLowerFlags) && !(f & ut::kFlagHan); }

  Cp at(size_t i) const {
    const auto b = static_cast<unsigned char>(s_[i]);
    if (b < 0x80) return {b, kAsciiFlags[b], i + 1};
    size_t next = i;
    const char32_t c = ut::utf8_next(s_, next);
    return {c, ut::class_flags(c), next};
  }

  // The end of the run from i (which may be the end) of code points that have
  // any of `mask`; with `invert`, of those that have none.
  size_t run(size_t i, uint8_t mask, bool invert = false) const {
    while (i < n_) {
      const Cp c = at(i);
      if (bool(c.f & mask) == invert) break;
      i = c.next;
    }
    return i;
  }

  template <class Pred>
  size_t run_if(size_t i, Pred pred) const {
    while (i < n_) {
      const Cp c = at(i);
      if (!pred(c.f)) break;
      i = c.next;
    }
    return i;
  }

  // The end of (?i:'s|'t|'re|'ve|'m|'ll|'d) at i (which may be the end), or 0.
  size_t contraction(size_t i) const {
    if (i + 1 >= n_ || s_[i] != '\'') return 0;
    auto fold = [](char32_t c) -> char32_t {
      if (c >= U'A' && c <= U'Z') return c + 0x20;
      return c == 0x17F ? U's' : c;  // LATIN SMALL LETTER LONG S folds to s
    };
    const Cp a = at(i + 1);
    const char32_t x = fold(a.c);
    if (x == U's' || x == U't' || x == U'm' || x == U'd') return a.next;
    if (a.next >= n_) return 0;
    const Cp b = at(a.next);
    const char32_t y = fold(b.c);
    if ((x == U'r' && y == U'e') || (x == U'v' && y == U'e') || (x == U'l' && y == U'l')) return b.next;
    return 0;
  }

  // ` ?[^\s<letter>\p{N}]+[\r\n]*`, then `\s*[\r\n]+|\s+(?!\S)|\s+`.
  size_t punctuation_or_space(size_t p, const Cp& a, uint8_t letter) const {
    const uint8_t word = uint8_t(ut::kFlagSpace | letter | ut::kFlagN);
    if (!(a.f & word)) return run(run(a.next, word, true), kNewline);
    if (a.c == U' ' && a.next < n_) {
      const Cp b = at(a.next);
      if (!(b.f & word)) return run(run(b.next, word, true), kNewline);
    }
    // White space: the run ends after its last newline when it holds one; a
    // run that does not reach the end leaves its last code point to the next
    // piece.
    size_t i = p, last = p, newline_end = 0, count = 0;
    while (i < n_) {
      const Cp c = at(i);
      if (!(c.f & ut::kFlagSpace)) break;
      if (c.f & kNewline) newline_end = c.next;
      last = i;
      i = c.next;
      ++count;
    }
    if (newline_end) return newline_end;
    if (i == n_ || count == 1) return i;
    return last;
  }

  // [Upper]*[Lower]+ from q (which may be the end): the end, or 0.
  size_t upper_star_lower_plus(size_t q) const {
    size_t i = q, lower_end = 0;
    while (i < n_) {
      const Cp c = at(i);
      if (!upper(c.f)) {
        if (lower(c.f)) return run_if(c.next, lower);
        break;
      }
      if (lower(c.f)) lower_end = c.next;
      i = c.next;
    }
    // Lower+ takes what the Upper run gives back, up to its last Lower.
    return lower_end;
  }

  // [Upper]+[Lower]* from q (which may be the end): the end, or 0.
  size_t upper_plus_lower_star(size_t q) const {
    if (q >= n_ || !upper(at(q).f)) return 0;
    return run_if(run_if(q, upper), lower);
  }

  // The two word alternatives, each with and then without the optional
  // prefix [^\r\n\p{L}\p{N}]; the end of the word, or 0.
  size_t kimi_word(size_t p, const Cp& a) const {
    const bool prefix = !(a.f & (kNewline | ut::kFlagLetter | ut::kFlagN));
    size_t e = 0;
    if (prefix && (e = upper_star_lower_plus(a.next))) return e;
    if ((e = upper_star_lower_plus(p))) return e;
    if (prefix && (e = upper_plus_lower_star(a.next))) return e;
    return upper_plus_lower_star(p);
  }

  std::string_view s_;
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
  const Matcher m(segment, kind);
  size_t p = 0;
  while (p < segment.size()) {
    const size_t e = kind == SplitKind::split_kimi ? m.kimi(p) : m.qwen(p);
    pieces.push_back({p, e});
    p = e;
  }
  return pieces;
}

}  // namespace moe_compute::tokenizer
