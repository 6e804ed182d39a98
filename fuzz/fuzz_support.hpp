// What every harness uses: the check that turns a broken property into a
// finding, and reference forms of UTF-8 written apart from the libraries so
// that a harness never checks code against itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

// A property that does not hold: libFuzzer keeps the input as a crash and the
// message says which property broke.
#define FUZZ_CHECK(cond, what)                                                                    \
  do {                                                                                            \
    if (!(cond)) fuzz::fail(#cond, std::string(what), __FILE__, __LINE__);                        \
  } while (0)

namespace fuzz {

[[noreturn]] inline void fail(const char* cond, const std::string& what, const char* file, int line) {
  std::fprintf(stderr, "\nfuzz property broken at %s:%d: %s\n  %s\n", file, line, cond, what.c_str());
  std::fflush(stderr);
  std::abort();
}

inline std::string_view as_text(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

inline std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A short printable form of bytes for messages: \xNN for all but printable ASCII.
std::string shown(std::string_view bytes, size_t max = 200);

// Well-formed UTF-8 (the Unicode standard's table of well-formed byte
// sequences: no overlong forms, no surrogates, nothing past U+10FFFF).
bool valid_utf8(std::string_view s);

// The bytes as UTF-8 with every maximal ill-formed subpart replaced by one
// U+FFFD (the substitution the Unicode standard recommends).
std::string lossy_utf8(std::string_view s);

// Little-endian words read from fuzz input.
inline uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace fuzz
