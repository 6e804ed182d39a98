// The byte level of the byte-level tokenizers: the alphabet in which their
// vocabularies write bytes as characters, and the three split patterns that
// cut a text into the pieces BPE merges within.
//
// No regex engine: each pattern has its own matcher that yields exactly the
// pieces of the pattern's leftmost-first, backtracking match, class tests by
// the Unicode 15.0 tables of unicode_tables.
//
// Thread-safety: constant data only; any number of calls at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace moe_compute::tokenizer {

// ---------------------------------------------------------------------------
// byte_level_alphabet: bytes 0x21..0x7E, 0xA1..0xAC and 0xAE..0xFF stand for
// the character of the same code; the other 68 bytes, in increasing order, for
// U+0100..U+0143.

char32_t byte_level_char(uint8_t byte);

// The byte that alphabet character c stands for, or none when c is not one.
std::optional<uint8_t> byte_level_byte(char32_t c);

// Appends the alphabet text (UTF-8) of bytes to out.
void byte_level_encode(std::string_view bytes, std::string& out);

// Appends the bytes that the alphabet text stands for to out. When text holds
// a character outside the alphabet (or is not UTF-8), appends nothing and
// answers false.
bool byte_level_decode(std::string_view text, std::string& out);

// ---------------------------------------------------------------------------
// Split patterns.

enum class SplitKind : uint8_t {
  split_qwen2,   // "the Qwen2 / Qwen3 pattern"
  split_qwen35,  // "the Qwen3.5 pattern"
  split_kimi,    // the tiktoken split named "kimi"
};

// The regex text of each pattern, as tokenizer.json names it.
inline constexpr std::string_view kSplitQwen2Regex =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
inline constexpr std::string_view kSplitQwen35Regex =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?[\p{L}\p{M}]+|\p{N}| ?[^\s\p{L}\p{M}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
inline constexpr std::string_view kSplitKimiRegex =
    R"([\p{Han}]+|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}&&[^\p{Han}]]*[\p{Ll}\p{Lm}\p{Lo}\p{M}&&[^\p{Han}]]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}&&[^\p{Han}]]+[\p{Ll}\p{Lm}\p{Lo}\p{M}&&[^\p{Han}]]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

std::string_view split_regex_text(SplitKind kind);

// The pattern whose regex text is exactly `regex` (byte for byte), if any.
std::optional<SplitKind> split_kind_of_regex(std::string_view regex);

// One piece of a segment: bytes [begin, end).
struct ByteRange {
  size_t begin;
  size_t end;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// Cuts segment (UTF-8) into the pieces of pattern `kind`, in order; they tile
// the segment. Bytes that are not well-formed UTF-8 read as U+FFFD, one byte
// each. An empty segment has no piece.
std::vector<ByteRange> split_pieces(std::string_view segment, SplitKind kind);

}  // namespace moe_compute::tokenizer
