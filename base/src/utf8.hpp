// UTF-8 well-formedness: no overlong forms, no surrogates, nothing above
// U+10FFFF, no truncated sequence. The checker reports where the text stops
// being UTF-8, with the texts the model library answers; the decoder reads a
// text already known to be UTF-8.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace base {

// Where a byte string stops being UTF-8. error_len is the length of the
// invalid sequence (1 to 3), or 0 when the bytes end inside a sequence.
struct Utf8Fault {
  size_t valid_up_to;
  unsigned error_len;
};

// nullopt when `bytes` is UTF-8, else its first fault. The maximal valid
// prefix of a broken sequence counts as one invalid sequence.
std::optional<Utf8Fault> utf8_check(std::span<const uint8_t> bytes) noexcept;

inline bool utf8_valid(std::span<const uint8_t> bytes) noexcept { return !utf8_check(bytes).has_value(); }
inline bool utf8_valid(std::string_view text) noexcept {
  return utf8_valid({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

// The bytes read as UTF-8, each invalid sequence replaced by U+FFFD (an
// incomplete sequence at the end is one replacement for all its bytes).
std::string utf8_lossy(std::string_view bytes);

// "invalid utf-8 sequence of N bytes from index I" or
// "incomplete utf-8 byte sequence from index I".
std::string utf8_fault_text(const Utf8Fault& f);

// The code point whose lead byte is at `text[i]`; answers its length. The
// lead byte alone tells the length, so the text must be UTF-8 (a sequence cut
// by the end of `text` is read as far as it goes).
size_t utf8_decode_at(std::string_view text, size_t i, uint32_t* cp) noexcept;

}  // namespace base
