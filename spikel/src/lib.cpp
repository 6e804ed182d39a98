// NIF entries of spikel (Elixir.OrvaneCore.Snn.Native): decode the terms, call
// one body of snn_forward, encode the answer. The library keeps no state, has
// no resource types and answers no {error, _}: a wrong argument raises
// badarg, an aborted body raises nif_panicked, and a weight sidecar that
// cannot be read raises {sidecar_error, Text}.
//
// Bodies that answer a binary write straight into the VM binary: the size
// comes first (refused sizes are badarg), then the allocation (a refused one
// panics), then the kernel.
#include <optional>
#include <string>

#include "nif_bind/nif_bind.hpp"
#include "snn_forward/src/bits.hpp"
#include "snn_forward/src/encode.hpp"
#include "snn_forward/src/multi.hpp"
#include "snn_forward/src/mutate.hpp"
#include "snn_forward/src/predict.hpp"
#include "snn_forward/src/recurrent.hpp"
#include "snn_forward/src/saops.hpp"
#include "snn_forward/src/sizes.hpp"
#include "snn_forward/src/whole_io.hpp"
#include "spikel/src/mmap.hpp"

namespace {

using nif::Binary;
using nif::Bytes;
using nif::Env;
using Counts = std::pair<uint64_t, uint64_t>;

// load_sidecars reaches this tag by position, as sidecar_atoms[0]; a second atom would have to go
// after it and raise the template count.
nif::AtomGroup<1> sidecar_atoms{{"sidecar_error"}};

// Unwraps the optional that the snn size and fitness calls answer. An empty one raises badarg by
// exception, so callers can nest the call inside an argument list and read the value without a
// test of their own.
template <class T>
T or_badarg(std::optional<T> v) {
  if (!v) throw nif::Failure::bad_arg();
  return *v;
}

// A binary of `size` bytes filled by `fill(span)`.
template <class F>
Binary filled(uint64_t size, F&& fill) {
  // The size is taken as given here, so a caller must have it judged before the call. `fill` runs
  // to its end before the binary is returned, which is why the lambdas below may capture their
  // arguments and locals by reference.
  Binary out = Binary::alloc(size);
  fill(out.span());
  return out;
}

// Samples past the inputs are refused (badarg), before any size is judged.
void samples_from(Bytes inputs, uint64_t n_samples, uint64_t sample_bytes) {
  if (!snn::samples_within(inputs.size(), n_samples, sample_bytes)) throw nif::Failure::bad_arg();
}

// An encoder width past the bound is refused (badarg).
uint64_t encoder_size(uint64_t n_bits) {
  // snn::encoder_size answers a plain number with no empty case, so a width past the bound has to
  // be stopped before that call. A width equal to kEncoderBitsMax is still accepted.
  if (n_bits > snn::kEncoderBitsMax) throw nif::Failure::bad_arg();
  return snn::encoder_size(n_bits);
}

// Both files are always loaded; the first that fails is raised.
struct Sidecars {
  spikel::SidecarLoad w1, w2;
};
Sidecars load_sidecars(Env env, const std::string& w1_path, const std::string& w2_path) {
  // Members of a braced list are initialised from left to right, so w1 is read before w2, and both
  // loads have ended before either is judged.
  Sidecars s{spikel::sidecar_load(w1_path), spikel::sidecar_load(w2_path)};
  // The same order decides the error: when both files fail, the text for w1 is raised and the one
  // for w2 is dropped. The callers use image() without asking ok() again, so both loads must be
  // checked here.
  for (const spikel::SidecarLoad* l : {&s.w1, &s.w2}) {
    if (!l->ok()) nif::raise_tagged(env, sidecar_atoms[0], l->error().text);
  }
  return s;
}

// --- counting kernels
bool avx512_active() { return snn::use_avx512(); }
int64_t forward(Bytes x, Bytes w, Bytes mask) { return snn::forward(x, w, mask); }
uint64_t hamming(Bytes a, Bytes b) { return snn::hamming(a, b); }
// About 0.7 ms of counting: more leaves the normal scheduler.
constexpr uint64_t kPopcountBytesOnNormal = uint64_t{4} << 20;
uint64_t popcount(Bytes bits) {
  // The test is on the length alone and comes before any counting. Exactly 4 MiB (4,194,304 bytes)
  // is still counted where the call started; one byte more moves it.
  if (bits.size() > kPopcountBytesOnNormal) nif::run_dirty(nif::kDirtyCpu);
  return snn::popcount(bits);
}

// --- whole-I/O network
Binary whole_io_forward(Bytes inputs, Bytes w1, Bytes w2, uint64_t n_samples, uint64_t n_in, uint64_t n_hidden,
                        uint64_t n_out) {
  // One sample is one input row, so the inputs are held against n_samples rows of
  // row_bytes_of(n_in) bytes.
  samples_from(inputs, n_samples, snn::row_bytes_of(n_in));
  uint64_t size = or_badarg(snn::whole_io_forward_size(n_samples, n_in, n_hidden, n_out));
  return filled(size, [&](std::span<uint8_t> out) {
    snn::whole_io_net_forward(inputs, w1, w2, n_samples, n_in, n_hidden, n_out, out);
  });
}

Counts whole_io_bit_fitness(Bytes inputs, Bytes targets, Bytes w1, Bytes w2, uint64_t n_samples, uint64_t n_in,
                            uint64_t n_hidden, uint64_t n_out) {
  // No binary is allocated for a fitness call. The kernel judges the arguments itself, and its
  // empty answer becomes badarg.
  return or_badarg(snn::whole_io_fitness(inputs, targets, w1, w2, n_samples, n_in, n_hidden, n_out));
}

Binary whole_io_forward_mmap(Env env, Bytes inputs, std::string w1_path, std::string w2_path, uint64_t n_samples,
                             uint64_t n_in, uint64_t n_hidden, uint64_t n_out) {
  // Arguments are judged before the files are touched: a call with both a wrong shape and a
  // missing sidecar raises badarg, not sidecar_error, and costs no disk read.
  samples_from(inputs, n_samples, snn::row_bytes_of(n_in));
  uint64_t size = or_badarg(snn::whole_io_forward_size(n_samples, n_in, n_hidden, n_out));
  Sidecars s = load_sidecars(env, w1_path, w2_path);
  // The weights passed on are spans into the images that `s` owns, so `s` has to stay alive until
  // the kernel has returned.
  return filled(size, [&](std::span<uint8_t> out) {
    snn::whole_io_net_forward(inputs, s.w1.image().bytes(), s.w2.image().bytes(), n_samples, n_in, n_hidden, n_out,
                              out);
  });
}

Counts whole_io_bit_fitness_mmap(Env env, Bytes inputs, Bytes targets, std::string w1_path, std::string w2_path,
                                 uint64_t n_samples, uint64_t n_in, uint64_t n_hidden, uint64_t n_out) {
  // Only the refusal matters and the value is dropped. Without this line a wrong shape would be
  // noticed only after both weight files had been read.
  or_badarg(snn::whole_io_shape(n_samples, n_in, n_hidden, n_out));
  Sidecars s = load_sidecars(env, w1_path, w2_path);
  // This second check covers what the kernel can judge only once it holds the inputs, the targets
  // and the loaded weights.
  return or_badarg(snn::whole_io_fitness(inputs, targets, s.w1.image().bytes(), s.w2.image().bytes(), n_samples, n_in,
                                         n_hidden, n_out));
}

// --- encoders
Binary encode(Bytes text, uint64_t n_bits) {
  // The argument encoder_size(n_bits) is evaluated before `filled` is entered, so a refused width
  // raises badarg with nothing allocated. The length of the text has no part in the output size.
  return filled(encoder_size(n_bits), [&](std::span<uint8_t> out) { snn::encode(text, n_bits, out); });
}
Binary event_pack(Bytes events, uint64_t stride, uint64_t n_bits) {
  // n_bits alone fixes the output size; the events and the stride can change only the contents.
  return filled(encoder_size(n_bits),
                [&](std::span<uint8_t> out) { snn::event_pack(events, stride, n_bits, out); });
}
Binary ingest_pack(Bytes bytes, uint64_t n_bits) {
  return filled(encoder_size(n_bits), [&](std::span<uint8_t> out) { snn::ingest_pack(bytes, n_bits, out); });
}

// --- mutation and crossover
Binary flip_bits(Bytes bits, uint32_t rate, uint64_t seed) {
  // The result is as long as the input, so an empty binary gives an empty binary.
  return filled(bits.size(), [&](std::span<uint8_t> out) { snn::flip_bits(bits, rate, seed, out); });
}
Binary blend(Bytes a, Bytes b, uint64_t seed) {
  return filled(snn::blend_size(a, b), [&](std::span<uint8_t> out) { snn::blend(a, b, seed, out); });
}

// --- multi-row agreement and nearest-row prediction
std::vector<int64_t> multi_forward(Bytes x, Bytes weights, Bytes mask) { return snn::multi_forward(x, weights, mask); }

Binary forward_predict(Bytes inputs, Bytes weights, Bytes mask, uint64_t n_samples, uint64_t n_rows,
                       uint64_t row_bytes) {
  samples_from(inputs, n_samples, row_bytes);
  // This size is a plain number that depends on samples and rows, not on row_bytes; the only
  // refusal made in this body is the one for the inputs.
  return filled(snn::forward_predict_size(n_samples, n_rows), [&](std::span<uint8_t> out) {
    snn::forward_predict(inputs, weights, mask, n_samples, n_rows, row_bytes, out);
  });
}

// --- recurrent networks
Binary recurrent_predict(Bytes inputs, Bytes hidden_w, Bytes output_w, uint64_t n_samples, uint64_t n_in,
                         uint64_t n_hidden, uint64_t n_out, uint64_t steps) {
  samples_from(inputs, n_samples, snn::row_bytes_of(n_in));
  // `steps` is not part of the size: running the network longer changes the answer's bits, not its
  // length.
  uint64_t size = or_badarg(snn::recurrent_predict_size(n_samples, n_in, n_hidden, n_out));
  return filled(size, [&](std::span<uint8_t> out) {
    snn::recurrent_predict(inputs, hidden_w, output_w, n_samples, n_in, n_hidden, n_out, steps, out);
  });
}

Counts recurrent_fitness(Bytes inputs, Bytes targets, Bytes hidden_w, Bytes output_w, uint64_t n_samples,
                         uint64_t n_in, uint64_t n_hidden, uint64_t n_out, uint64_t steps) {
  return or_badarg(
      snn::recurrent_fitness(inputs, targets, hidden_w, output_w, n_samples, n_in, n_hidden, n_out, steps));
}

Binary recurrent_seq_predict(Bytes inputs, Bytes hidden_w, Bytes output_w, uint64_t n_samples, uint64_t seq_len,
                             uint64_t n_in, uint64_t n_hidden, uint64_t n_out, bool carry_state) {
  // A sample is a whole sequence here: with seq_len 3 and rows of 8 bytes it takes 24 bytes. An
  // empty product is badarg. With no samples there is nothing for the inputs to cover, so the
  // product is not formed, and the shape is left to the size call below.
  if (n_samples != 0) samples_from(inputs, n_samples, or_badarg(snn::mul_exact({seq_len, snn::row_bytes_of(n_in)})));
  uint64_t size = or_badarg(snn::recurrent_seq_predict_size(n_samples, seq_len, n_in, n_hidden, n_out));
  return filled(size, [&](std::span<uint8_t> out) {
    snn::recurrent_seq_predict(inputs, hidden_w, output_w, n_samples, seq_len, n_in, n_hidden, n_out, carry_state,
                               out);
  });
}

Counts recurrent_seq_fitness(Bytes inputs, Bytes targets, Bytes hidden_w, Bytes output_w, uint64_t n_samples,
                             uint64_t seq_len, uint64_t n_in, uint64_t n_hidden, uint64_t n_out, bool carry_state) {
  return or_badarg(snn::recurrent_seq_fitness(inputs, targets, hidden_w, output_w, n_samples, seq_len, n_in, n_hidden,
                                              n_out, carry_state));
}

// --- saops workload
int64_t saops_run(Bytes x, Bytes w, Bytes mask, int64_t reps) { return snn::saops_run(x, w, mask, reps); }
int64_t saops_bench(Bytes x_rows, Bytes w_rows, Bytes mask, uint64_t n_x, uint64_t n_w, uint64_t row_bytes,
                    uint64_t reps) {
  return snn::saops_bench(x_rows, w_rows, mask, n_x, n_w, row_bytes, reps);
}

}  // namespace

KORVEL_NIF(avx512_active, nif::kNormal);
KORVEL_NIF(forward, nif::kDirtyCpu);
KORVEL_NIF(hamming, nif::kDirtyCpu);
// Registered as normal so that short binaries are counted without a change of scheduler; the body
// moves the long ones itself.
KORVEL_NIF(popcount, nif::kNormal);
KORVEL_NIF(whole_io_forward, nif::kDirtyCpu);
KORVEL_NIF(whole_io_bit_fitness, nif::kDirtyCpu);
KORVEL_NIF(whole_io_forward_mmap, nif::kDirtyCpu);
KORVEL_NIF(whole_io_bit_fitness_mmap, nif::kDirtyCpu);
KORVEL_NIF(encode, nif::kDirtyCpu);
KORVEL_NIF(event_pack, nif::kDirtyCpu);
KORVEL_NIF(ingest_pack, nif::kDirtyCpu);
KORVEL_NIF(flip_bits, nif::kDirtyCpu);
KORVEL_NIF(blend, nif::kDirtyCpu);
KORVEL_NIF(multi_forward, nif::kDirtyCpu);
KORVEL_NIF(forward_predict, nif::kDirtyCpu);
KORVEL_NIF(recurrent_predict, nif::kDirtyCpu);
KORVEL_NIF(recurrent_fitness, nif::kDirtyCpu);
KORVEL_NIF(recurrent_seq_predict, nif::kDirtyCpu);
KORVEL_NIF(recurrent_seq_fitness, nif::kDirtyCpu);
KORVEL_NIF(saops_run, nif::kDirtyCpu);
KORVEL_NIF(saops_bench, nif::kDirtyCpu);

// The Erlang VM loads a NIF library only into the module it is named for, so this text must equal
// the Elixir module's full atom, including the "Elixir." prefix.
KORVEL_NIF_INIT("Elixir.OrvaneCore.Snn.Native", nullptr)
