// NIF entries of spikel (Elixir.OrvaneCore.Snn.Native): decode the terms, call
// one body of snn_forward, encode the answer. The library keeps no state, has
// no resource types and answers no {error, _}: a wrong argument raises
// badarg, an aborted body raises nif_panicked.
#include "nif_bind/nif_bind.hpp"
#include "snn_forward/src/bits.hpp"

namespace {

using nif::Bytes;

bool avx512_active() { return snn::use_avx512(); }
int64_t forward(Bytes x, Bytes w, Bytes mask) { return snn::forward(x, w, mask); }
uint64_t hamming(Bytes a, Bytes b) { return snn::hamming(a, b); }
uint64_t popcount(Bytes bits) { return snn::popcount(bits); }

}  // namespace

KORVEL_NIF(avx512_active, nif::kNormal);
KORVEL_NIF(forward, nif::kDirtyCpu);
KORVEL_NIF(hamming, nif::kDirtyCpu);
KORVEL_NIF(popcount, nif::kNormal);

KORVEL_NIF_INIT("Elixir.OrvaneCore.Snn.Native", nullptr)
