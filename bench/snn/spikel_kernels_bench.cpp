// Throughput of spikel's kernels.
//
//   Popcount, Hamming   64 MiB inputs on one thread, bytes per second, beside
//                       Sweep: the fastest plain read of the same bytes on one
//                       thread, as Hamming reads them (the buffers side by
//                       side), with eight independent accumulators; in 512-,
//                       256- and 64-bit loads, since which is fastest depends
//                       on the CPU, and each round's floor is the fastest of
//                       the three in that round. Goal: the kernels reach at
//                       least 70 % of the sweep.
//   ForwardPredict,     rows x samples per second on 64-byte rows, AVX-512
//   MultiForward        form beside the portable form (goal: at least 4x).
//
// Checks: every answer equals the one a plain scalar loop here gives for the
// same input (popcounts and scores by std::popcount over 64-bit words, the
// predicted rows by the tie rule written out again), and the sweep's sum
// equals a scalar sum of the same words. The AVX-512 forms are unavailable on
// CPUs without the subsets.
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/common/harness.hpp"
#include "snn_forward/src/bits.hpp"
#include "snn_forward/src/multi.hpp"
#include "snn_forward/src/predict.hpp"

namespace {

constexpr size_t kBig = size_t{64} << 20;
constexpr uint64_t kRowBytes = 64;

const std::vector<uint8_t>& random_buffer(int which, size_t n) {
  static std::map<std::pair<int, size_t>, std::vector<uint8_t>> cache;
  auto& b = cache[{which, n}];
  if (b.empty()) {
    b.resize(n);
    std::mt19937_64 rng(static_cast<uint64_t>(which) * 7919 + n);
    for (size_t i = 0; i + 8 <= n; i += 8) {
      const uint64_t v = rng();
      std::memcpy(b.data() + i, &v, 8);
    }
  }
  return b;
}

uint64_t word(const uint8_t* p, size_t i) {
  uint64_t v;
  std::memcpy(&v, p + 8 * i, 8);
  return v;
}

// ---- The plain scalar answers ----------------------------------------------------

uint64_t scalar_sum(const uint8_t* p, size_t n) {
  uint64_t s = 0;
  for (size_t i = 0; i < n / 8; ++i) s += word(p, i);
  return s;
}
uint64_t scalar_popcount(const uint8_t* p, size_t n) {
  uint64_t s = 0;
  for (size_t i = 0; i < n / 8; ++i) s += static_cast<uint64_t>(std::popcount(word(p, i)));
  return s;
}
uint64_t scalar_hamming(const uint8_t* a, const uint8_t* b, size_t n) {
  uint64_t s = 0;
  for (size_t i = 0; i < n / 8; ++i) s += static_cast<uint64_t>(std::popcount(word(a, i) ^ word(b, i)));
  return s;
}
// 2 x |mask & ~(x ^ w)| - |mask| over one row of whole words.
int64_t scalar_score(const uint8_t* x, const uint8_t* w, const uint8_t* mask, size_t n) {
  int64_t hits = 0, m = 0;
  for (size_t i = 0; i < n / 8; ++i) {
    hits += std::popcount(word(mask, i) & ~(word(x, i) ^ word(w, i)));
    m += std::popcount(word(mask, i));
  }
  return 2 * hits - m;
}
// The best-scoring row of one sample; among equal scores the largest
// SplitMix64 key of (FNV-1a-64 of the sample) XOR row, then the lowest row.
uint8_t scalar_pick(const uint8_t* sample, const uint8_t* weights, const uint8_t* mask, uint64_t n_rows) {
  std::vector<int64_t> scores(n_rows);
  int64_t best = INT64_MIN;
  for (uint64_t r = 0; r < n_rows; ++r) {
    scores[r] = scalar_score(sample, weights + r * kRowBytes, mask, kRowBytes);
    best = std::max(best, scores[r]);
  }
  uint64_t h = 0xcbf29ce484222325ull;
  for (uint64_t i = 0; i < kRowBytes; ++i) h = (h ^ sample[i]) * 0x100000001b3ull;
  const auto key = [h](uint64_t r) {
    uint64_t z = (h ^ r) + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  };
  uint64_t pick = UINT64_MAX, pick_key = 0;
  for (uint64_t r = 0; r < n_rows; ++r) {
    if (scores[r] == best && (pick == UINT64_MAX || key(r) > pick_key)) pick = r, pick_key = key(r);
  }
  return static_cast<uint8_t>(pick);
}

// ---- The read sweep -------------------------------------------------------------

// Every byte of the buffers loaded once, side by side, into eight independent
// accumulators held in registers (the buffer count is a template argument, so
// every loop unrolls): no dependency chain longer than one add per eight
// loads, so the loads alone set the pace.
template <int kBufs>
__attribute__((target("avx512f"))) uint64_t sweep_avx512(const uint8_t* const* bufs, size_t n) {
  constexpr int kPer = 8 / kBufs;
  __m512i acc[8];
  for (auto& a : acc) a = _mm512_setzero_si512();
  for (size_t i = 0; i < n; i += 64 * kPer) {
    for (int b = 0; b < kBufs; ++b) {
      for (int k = 0; k < kPer; ++k) {
        acc[b * kPer + k] = _mm512_add_epi64(acc[b * kPer + k], _mm512_loadu_si512(bufs[b] + i + 64 * k));
      }
    }
  }
  for (int k = 1; k < 8; ++k) acc[0] = _mm512_add_epi64(acc[0], acc[k]);
  alignas(64) uint64_t lanes[8];
  _mm512_store_si512(lanes, acc[0]);
  uint64_t sum = 0;
  for (uint64_t v : lanes) sum += v;
  return sum;
}

template <int kBufs>
uint64_t sweep_avx2(const uint8_t* const* bufs, size_t n) {
  constexpr int kPer = 8 / kBufs;
  __m256i acc[8];
  for (auto& a : acc) a = _mm256_setzero_si256();
  for (size_t i = 0; i < n; i += 32 * kPer) {
    for (int b = 0; b < kBufs; ++b) {
      for (int k = 0; k < kPer; ++k) {
        acc[b * kPer + k] = _mm256_add_epi64(
            acc[b * kPer + k], _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bufs[b] + i + 32 * k)));
      }
    }
  }
  for (int k = 1; k < 8; ++k) acc[0] = _mm256_add_epi64(acc[0], acc[k]);
  alignas(32) uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc[0]);
  return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

template <int kBufs>
uint64_t sweep_u64(const uint8_t* const* bufs, size_t n) {
  constexpr int kPer = 8 / kBufs;
  uint64_t acc[8] = {};
  for (size_t i = 0; i < n; i += 8 * kPer) {
    for (int b = 0; b < kBufs; ++b) {
      for (int k = 0; k < kPer; ++k) acc[b * kPer + k] += word(bufs[b] + i, k);
    }
  }
  uint64_t sum = 0;
  for (uint64_t v : acc) sum += v;
  return sum;
}

// ---- The benchmarks --------------------------------------------------------------

bool lacks_form(benchmark::State& state, snn::Form form) {
  if (form == snn::Form::avx512 && !snn::use_avx512()) {
    bench::unavailable(state, "the CPU lacks the AVX-512 subsets");
    return true;
  }
  return false;
}

void check(benchmark::State& state, bool same, const char* what) {
  if (!same) state.SkipWithError((std::string(what) + " differs from the scalar answer").c_str());
}

template <int n_bufs, uint64_t (*kSweep)(const uint8_t* const*, size_t)>
void BM_Sweep(benchmark::State& state) {
  if (kSweep == sweep_avx512<n_bufs> && !__builtin_cpu_supports("avx512f")) {
    bench::unavailable(state, "the CPU lacks AVX512F");
    return;
  }
  const uint8_t* bufs[2] = {random_buffer(0, kBig).data(), random_buffer(1, kBig).data()};
  uint64_t sum = 0;
  for (auto _ : state) {
    sum = kSweep(bufs, kBig);
    benchmark::DoNotOptimize(sum);
  }
  uint64_t want = 0;
  for (int b = 0; b < n_bufs; ++b) want += scalar_sum(bufs[b], kBig);
  check(state, sum == want, "the sweep's sum");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n_bufs * static_cast<int64_t>(kBig));
}
BENCHMARK(BM_Sweep<1, sweep_avx512<1>>)->Name("BM_Sweep/1x64MiB/avx512")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sweep<1, sweep_avx2<1>>)->Name("BM_Sweep/1x64MiB/avx2")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sweep<1, sweep_u64<1>>)->Name("BM_Sweep/1x64MiB/u64")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sweep<2, sweep_avx512<2>>)->Name("BM_Sweep/2x64MiB/avx512")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sweep<2, sweep_avx2<2>>)->Name("BM_Sweep/2x64MiB/avx2")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sweep<2, sweep_u64<2>>)->Name("BM_Sweep/2x64MiB/u64")->Unit(benchmark::kMillisecond);

void BM_Popcount(benchmark::State& state, snn::Form form) {
  if (lacks_form(state, form)) return;
  const auto& a = random_buffer(0, kBig);
  uint64_t got = 0;
  for (auto _ : state) {
    got = snn::popcount(a, form);
    benchmark::DoNotOptimize(got);
  }
  check(state, got == scalar_popcount(a.data(), kBig), "popcount");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBig));
}
BENCHMARK_CAPTURE(BM_Popcount, avx512, snn::Form::avx512)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Popcount, portable, snn::Form::portable)->Unit(benchmark::kMillisecond);

void BM_Hamming(benchmark::State& state, snn::Form form) {
  if (lacks_form(state, form)) return;
  const auto& a = random_buffer(0, kBig);
  const auto& b = random_buffer(1, kBig);
  uint64_t got = 0;
  for (auto _ : state) {
    got = snn::hamming(a, b, form);
    benchmark::DoNotOptimize(got);
  }
  check(state, got == scalar_hamming(a.data(), b.data(), kBig), "hamming");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * static_cast<int64_t>(kBig));
}
BENCHMARK_CAPTURE(BM_Hamming, avx512, snn::Form::avx512)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Hamming, portable, snn::Form::portable)->Unit(benchmark::kMillisecond);

void BM_ForwardPredict(benchmark::State& state, snn::Form form) {
  if (lacks_form(state, form)) return;
  const uint64_t n_samples = 1000, n_rows = 256;  // 1000 = 62 tiles of 16, one of 8
  const auto& inputs = random_buffer(2, n_samples * kRowBytes);
  const auto& weights = random_buffer(3, n_rows * kRowBytes);
  const auto& mask = random_buffer(4, kRowBytes);
  std::vector<uint8_t> out(snn::forward_predict_size(n_samples, n_rows));
  for (auto _ : state) {
    snn::forward_predict(inputs, weights, mask, n_samples, n_rows, kRowBytes, out, form);
    benchmark::DoNotOptimize(out.data());
  }
  bool same = true;
  for (uint64_t i = 0; i < n_samples && same; ++i) {
    same = out[i] == scalar_pick(inputs.data() + i * kRowBytes, weights.data(), mask.data(), n_rows);
  }
  check(state, same, "a predicted row");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n_samples * n_rows));
}
BENCHMARK_CAPTURE(BM_ForwardPredict, avx512, snn::Form::avx512);
BENCHMARK_CAPTURE(BM_ForwardPredict, portable, snn::Form::portable);

void BM_MultiForward(benchmark::State& state, snn::Form form) {
  if (lacks_form(state, form)) return;
  const uint64_t n_rows = 4096;
  const auto& x = random_buffer(5, kRowBytes);
  const auto& weights = random_buffer(6, n_rows * kRowBytes);
  const auto& mask = random_buffer(7, kRowBytes);
  std::vector<int64_t> scores;
  for (auto _ : state) {
    scores = snn::multi_forward(x, weights, mask, form);
    benchmark::DoNotOptimize(scores.data());
  }
  bool same = scores.size() == n_rows;
  for (uint64_t r = 0; r < n_rows && same; ++r) {
    same = scores[r] == scalar_score(x.data(), weights.data() + r * kRowBytes, mask.data(), kRowBytes);
  }
  check(state, same, "a row's score");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n_rows));
}
BENCHMARK_CAPTURE(BM_MultiForward, avx512, snn::Form::avx512);
BENCHMARK_CAPTURE(BM_MultiForward, portable, snn::Form::portable);

}  // namespace

int main(int argc, char** argv) {
  const std::string bps = "bytes_per_second", ips = "items_per_second";
  const std::string sweep1 = "BM_Sweep/1x64MiB/avx512|BM_Sweep/1x64MiB/avx2|BM_Sweep/1x64MiB/u64";
  const std::string sweep2 = "BM_Sweep/2x64MiB/avx512|BM_Sweep/2x64MiB/avx2|BM_Sweep/2x64MiB/u64";
  return bench::run_rounds(
      argc, argv, 5,
      {
          {"popcount portable / read sweep", "BM_Popcount/portable", sweep1, bps, 0.70},
          {"hamming portable / read sweep", "BM_Hamming/portable", sweep2, bps, 0.70},
          {"forward_predict avx512 / portable", "BM_ForwardPredict/avx512", "BM_ForwardPredict/portable", ips, 4.0},
          {"multi_forward avx512 / portable", "BM_MultiForward/avx512", "BM_MultiForward/portable", ips, 4.0},
          {"hamming avx512 / read sweep", "BM_Hamming/avx512", sweep2, bps, 0.70},
          {"popcount avx512 / read sweep", "BM_Popcount/avx512", sweep1, bps, 0.70},
      });
}
