// The whole-I/O network: two layers of binary majority units over bit rows.
//
// Hidden unit i fires when strictly more than half of the n_in bits of the
// input agree with W1 row i; output unit j fires when strictly more than half
// of the firing hidden units carry a 1 in W2 row j. Weights are read in place
// (VM binaries or loaded sidecar images alike) and never copied.
//
//   inputs   n_samples rows of ceil(n_in/8) bytes
//   W1       n_hidden rows of ceil(n_in/8) bytes
//   W2       n_out rows of ceil(n_hidden/8) bytes
//   targets  n_samples rows of ceil(n_out/8) bytes
//   output   n_samples rows of ceil(n_out/8) bytes
//
// Buffers shorter than their shapes give the all-zero output; longer ones are
// read only up to their shapes. Pure functions; safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "snn_forward/src/bits.hpp"

namespace snn {

// Byte counts of one call. Built only by whole_io_shape().
struct WholeIoShape {
  uint64_t n_samples, n_in, n_hidden, n_out;
  uint64_t in_row, hid_row, out_row;
  uint64_t inputs_bytes;  // n_samples * in_row
  uint64_t w1_bytes;      // n_hidden * in_row
  uint64_t w2_bytes;      // n_out * hid_row
  uint64_t out_bytes;     // n_samples * out_row, also the targets' shape
  uint64_t total_bits;    // n_samples * n_out
};

// nullopt (badarg) when one of the products above exceeds 64 bits.
std::optional<WholeIoShape> whole_io_shape(uint64_t n_samples, uint64_t n_in, uint64_t n_hidden, uint64_t n_out) noexcept;

// Size of the whole_io_forward/7 answer (n_samples * ceil(n_out/8)): nullopt
// for badarg; throws "capacity overflow" beyond 2^63 - 1 bytes.
std::optional<uint64_t> whole_io_forward_size(uint64_t n_samples, uint64_t n_in, uint64_t n_hidden, uint64_t n_out);

// whole_io_forward/7 and whole_io_forward_mmap/7 (with the file images as W1
// and W2): writes every byte of `out`, which must be exactly
// whole_io_forward_size() bytes (otherwise, or for sizes that size function
// refuses, throws std::runtime_error).
void whole_io_net_forward(std::span<const uint8_t> inputs, std::span<const uint8_t> w1, std::span<const uint8_t> w2,
                          uint64_t n_samples, uint64_t n_in, uint64_t n_hidden, uint64_t n_out, std::span<uint8_t> out,
                          Form form = active_form());

// whole_io_bit_fitness/8 and whole_io_bit_fitness_mmap/8: (agreeing output
// bits, n_samples * n_out); nullopt (badarg) when a product exceeds 64 bits.
std::optional<std::pair<uint64_t, uint64_t>> whole_io_fitness(std::span<const uint8_t> inputs,
                                                              std::span<const uint8_t> targets,
                                                              std::span<const uint8_t> w1, std::span<const uint8_t> w2,
                                                              uint64_t n_samples, uint64_t n_in, uint64_t n_hidden,
                                                              uint64_t n_out, Form form = active_form());

// One layer for one sample; `h` is ceil(n_hidden/8) bytes, `o` ceil(n_out/8)
// bytes, both written whole with zero padding bits. The caller guarantees the
// row and weight lengths.
void whole_io_hidden_layer(const uint8_t* x, const uint8_t* w1, uint64_t n_in, uint64_t n_hidden, uint8_t* h,
                           Form form = active_form()) noexcept;
void whole_io_output_layer(const uint8_t* h, const uint8_t* w2, uint64_t n_hidden, uint64_t n_out,
                           uint8_t* o) noexcept;

}  // namespace snn
