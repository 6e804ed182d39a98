// Bit rows and the counting kernels under every network of spikel.
//
// Bit row: n bits in ceil(n/8) bytes, bit k is bit (k mod 8) of byte (k div 8),
// least significant bit first. Padding bits above n are never counted.
//
// Each kernel exists twice: an AVX-512 form (AVX512F ternary logic,
// AVX512_VPOPCNTDQ lane counts, AVX512VL for narrow vectors) in namespace
// snn::avx512, and a portable form for the library's AVX2 baseline in
// snn::portable. Both give the same answer for the same input. The plain
// snn:: entry points pick the form through use_avx512(); tests and benchmarks
// call the two namespaces by name to compare them in one process. Calling an
// snn::avx512 function on a CPU for which use_avx512() is false is undefined.
//
// Thread-safety: everything here is a pure function of its arguments except
// use_avx512(), which is computed once and never changes afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Marks a function compiled for the AVX-512 subsets that use_avx512() checks,
// while the rest of the library stays on the AVX2 baseline.
#define SNN_TARGET_AVX512 __attribute__((target("avx512f,avx512vpopcntdq,avx512vl")))

namespace snn {

// True when the CPU reports AVX512F, AVX512_VPOPCNTDQ and AVX512VL and the OS
// has enabled the opmask, upper-ZMM and high-ZMM register state (XCR0 bits 1,
// 2, 5, 6, 7). Computed on first use from CPUID and XGETBV; safe to call from
// any thread.
bool use_avx512() noexcept;

// Which set of kernels a composite body runs. Bodies take a Form whose default
// is active_form(), so that a test can run the portable form where the CPU
// would choose AVX-512.
enum class Form { portable, avx512 };
inline Form active_form() noexcept { return use_avx512() ? Form::avx512 : Form::portable; }

// Raw kernels over rows that the caller guarantees long enough.
namespace portable {
// Number of k < n_bits at which bit k of a equals bit k of b.
uint64_t bit_agreement(const uint8_t* a, const uint8_t* b, uint64_t n_bits) noexcept;
// 2*A - M over n bytes: A = set bits of mask & ~(x ^ w), M = set bits of mask.
int64_t masked_agreement(const uint8_t* x, const uint8_t* w, const uint8_t* mask, size_t n) noexcept;
// A alone: set bits of mask & ~(x ^ w) over n bytes.
uint64_t masked_hits(const uint8_t* x, const uint8_t* w, const uint8_t* mask, size_t n) noexcept;
uint64_t hamming_distance(const uint8_t* a, const uint8_t* b, size_t n) noexcept;
uint64_t popcount_bytes(const uint8_t* p, size_t n) noexcept;
}  // namespace portable

namespace avx512 {
uint64_t bit_agreement(const uint8_t* a, const uint8_t* b, uint64_t n_bits) noexcept;
int64_t masked_agreement(const uint8_t* x, const uint8_t* w, const uint8_t* mask, size_t n) noexcept;
uint64_t masked_hits(const uint8_t* x, const uint8_t* w, const uint8_t* mask, size_t n) noexcept;
uint64_t hamming_distance(const uint8_t* a, const uint8_t* b, size_t n) noexcept;
uint64_t popcount_bytes(const uint8_t* p, size_t n) noexcept;
}  // namespace avx512

// Dispatch on a form without a length check (inner loops of the networks).
uint64_t bit_agreement(const uint8_t* a, const uint8_t* b, uint64_t n_bits, Form form) noexcept;
int64_t masked_agreement(const uint8_t* x, const uint8_t* w, const uint8_t* mask, size_t n,
                         Form form) noexcept;
uint64_t masked_hits(const uint8_t* x, const uint8_t* w, const uint8_t* mask, size_t n, Form form) noexcept;
uint64_t popcount_bytes(const uint8_t* p, size_t n, Form form) noexcept;

// Checked kernels in the form that use_avx512() picks. A row shorter than the
// count asks for is a broken invariant of the caller: it throws
// std::runtime_error (the NIF layer raises it as nif_panicked).
uint64_t bit_agreement(std::span<const uint8_t> a, std::span<const uint8_t> b, uint64_t n_bits);
int64_t masked_agreement(std::span<const uint8_t> x, std::span<const uint8_t> w,
                         std::span<const uint8_t> mask, size_t n);
uint64_t hamming_distance(std::span<const uint8_t> a, std::span<const uint8_t> b, size_t n);
uint64_t popcount_bytes(std::span<const uint8_t> bytes) noexcept;
inline uint64_t popcount_bytes(const uint8_t* p, size_t n) noexcept {
  return popcount_bytes(p, n, active_form());
}

// --- NIF bodies -----------------------------------------------------------

// forward/3: masked_agreement over the first min(|x|, |w|, |mask|) bytes.
int64_t forward(std::span<const uint8_t> x, std::span<const uint8_t> w,
                std::span<const uint8_t> mask, Form form = active_form()) noexcept;
// hamming/2: hamming_distance over the first min(|a|, |b|) bytes.
uint64_t hamming(std::span<const uint8_t> a, std::span<const uint8_t> b,
                 Form form = active_form()) noexcept;
// popcount/1: set bits of the whole binary.
uint64_t popcount(std::span<const uint8_t> bits, Form form = active_form()) noexcept;

}  // namespace snn
