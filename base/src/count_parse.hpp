// Counts and the trimming around them, as settings and the kernel's files
// write them.
//
// A "count" is an unsigned 64-bit decimal: at most one leading '+', then one
// or more ASCII digits and nothing else. Empty text, a lone sign, any other
// character or a value of 2^64 or more is malformed. Each character is looked
// at once, so any length of text is cheap.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace base {

// One or more ASCII digits and nothing else (no sign), within 64 bits.
std::optional<uint64_t> parse_digits(std::string_view text) noexcept;

// A count, or nullopt when malformed.
std::optional<uint64_t> parse_count(std::string_view text) noexcept;

// Space, \t, \n, \v, \f or \r.
constexpr bool is_ascii_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// `text` without ASCII white space at either end: enough for the kernel's
// files, which are ASCII.
std::string_view trim_ascii_space(std::string_view text) noexcept;

// `text` without the Unicode white space (the White_Space property) at either
// end. Expects valid UTF-8.
std::string_view trim_unicode_space(std::string_view text) noexcept;

// A count with Unicode white space trimmed at both ends first.
std::optional<uint64_t> parse_count_trimmed(std::string_view text) noexcept;

}  // namespace base
