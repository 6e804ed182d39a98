// Throughput of spikel's kernels.
//
//   Popcount, Hamming   64 MiB inputs, bytes per second, beside Sweep: a plain
//                       single-thread AVX2 read of the same bytes (target:
//                       the kernels reach at least 70 % of the sweep).
//   ForwardPredict,     rows x samples per second on 64-byte rows, AVX-512
//   MultiForward        form beside the portable form (target: at least 4x).
//
// The AVX-512 runs are skipped on CPUs without the subsets.
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/ratio_reporter.hpp"
#include "snn_forward/src/bits.hpp"
#include "snn_forward/src/multi.hpp"
#include "snn_forward/src/predict.hpp"

namespace {

// A multiple of 128, the step of the sweep's loop, and of 8, the step of the random fill, so
// neither leaves a tail at this size.
constexpr size_t kBig = size_t{64} << 20;

// Fills a buffer on the first request for a (which, n) pair and hands back the same one
// afterwards. The reference stays good while other buffers are added, because std::map never moves
// its nodes; BM_Hamming relies on this when it holds two at once.
const std::vector<uint8_t>& random_buffer(int which, size_t n) {
  static std::map<std::pair<int, size_t>, std::vector<uint8_t>> cache;
  auto& b = cache[{which, n}];
  if (b.empty()) {
    b.resize(n);
    // The seed depends only on the key, so every run of the program sees the same bytes. Buffers 0
    // and 1 of 64 MiB get seeds 67108864 and 67116783, and so differ; equal ones would make every
    // Hamming distance zero.
    std::mt19937_64 rng(static_cast<uint64_t>(which) * 7919 + n);
    for (size_t i = 0; i + 8 <= n; i += 8) {
      const uint64_t v = rng();
      std::memcpy(b.data() + i, &v, 8);
    }
  }
  return b;
}

// The peer: every byte loaded once with 256-bit loads and folded into four
// accumulators, the least work that still reads the bytes.
uint64_t sweep(const uint8_t* const* bufs, int n_bufs, size_t n) {
  __m256i acc[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
  // Each turn loads 128 bytes per buffer with no tail handling, so n must be a multiple of 128; 64
  // MiB takes 524288 turns.
  for (size_t i = 0; i < n; i += 128) {
    // With two buffers the reads alternate between them at the same offset, and both add into the
    // same four accumulators.
    for (int b = 0; b < n_bufs; ++b) {
      for (int k = 0; k < 4; ++k) {
        // Unaligned loads, since a std::vector<uint8_t> does not promise 32-byte alignment. The
        // 64-bit lanes may wrap, which is harmless because the sum is only a sink.
        acc[k] = _mm256_add_epi64(acc[k], _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bufs[b] + i + 32 * k)));
      }
    }
  }
  // All four accumulators must reach the result, or the compiler could drop the loads that feed
  // the unused ones.
  const __m256i s = _mm256_add_epi64(_mm256_add_epi64(acc[0], acc[1]), _mm256_add_epi64(acc[2], acc[3]));
  return static_cast<uint64_t>(_mm256_extract_epi64(s, 0) + _mm256_extract_epi64(s, 1) + _mm256_extract_epi64(s, 2) +
                               _mm256_extract_epi64(s, 3));
}

// True means the run is already marked as skipped and the caller must return before its timing
// loop. The portable form always proceeds.
bool skip_form(benchmark::State& state, snn::Form form) {
  if (form == snn::Form::avx512 && !snn::use_avx512()) {
    state.SkipWithError("CPU lacks the AVX-512 subsets");
    return true;
  }
  return false;
}

void BM_Sweep(benchmark::State& state, int n_bufs) {
  // Fetched before the loop so that the first fill is not timed; buffer 1 is made even when n_bufs
  // is 1.
  const uint8_t* bufs[2] = {random_buffer(0, kBig).data(), random_buffer(1, kBig).data()};
  for (auto _ : state) benchmark::DoNotOptimize(sweep(bufs, n_bufs, kBig));
  // Counts the bytes of all buffers read: with n_bufs = 2, 128 MiB per iteration, the same amount
  // BM_Hamming reports.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n_bufs * static_cast<int64_t>(kBig));
}
// The captured name becomes part of the run's name, "BM_Sweep/1x64MiB", which main repeats as a
// string; change both together.
BENCHMARK_CAPTURE(BM_Sweep, 1x64MiB, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Sweep, 2x64MiB, 2)->Unit(benchmark::kMillisecond);

void BM_Popcount(benchmark::State& state, snn::Form form) {
  if (skip_form(state, form)) return;
  const auto& a = random_buffer(0, kBig);
  for (auto _ : state) benchmark::DoNotOptimize(snn::popcount(a, form));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBig));
}
BENCHMARK_CAPTURE(BM_Popcount, avx512, snn::Form::avx512)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Popcount, portable, snn::Form::portable)->Unit(benchmark::kMillisecond);

void BM_Hamming(benchmark::State& state, snn::Form form) {
  if (skip_form(state, form)) return;
  const auto& a = random_buffer(0, kBig);
  const auto& b = random_buffer(1, kBig);
  for (auto _ : state) benchmark::DoNotOptimize(snn::hamming(a, b, form));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * static_cast<int64_t>(kBig));
}
BENCHMARK_CAPTURE(BM_Hamming, avx512, snn::Form::avx512)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Hamming, portable, snn::Form::portable)->Unit(benchmark::kMillisecond);

constexpr uint64_t kRowBytes = 64;

void BM_ForwardPredict(benchmark::State& state, snn::Form form) {
  if (skip_form(state, form)) return;
  const uint64_t n_samples = 1000, n_rows = 256;  // 1000 = 62 tiles of 16, one of 8
  const auto& inputs = random_buffer(2, n_samples * kRowBytes);
  const auto& weights = random_buffer(3, n_rows * kRowBytes);
  const auto& mask = random_buffer(4, kRowBytes);
  // Allocated once outside the loop, so the timing covers the prediction and not this allocation.
  std::vector<uint8_t> out(snn::forward_predict_size(n_samples, n_rows));
  for (auto _ : state) {
    snn::forward_predict(inputs, weights, mask, n_samples, n_rows, kRowBytes, out, form);
    benchmark::DoNotOptimize(out.data());
  }
  // One item is one sample scored against one row: 1000 x 256 = 256000 per iteration.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n_samples * n_rows));
}
BENCHMARK_CAPTURE(BM_ForwardPredict, avx512, snn::Form::avx512);
BENCHMARK_CAPTURE(BM_ForwardPredict, portable, snn::Form::portable);

void BM_MultiForward(benchmark::State& state, snn::Form form) {
  if (skip_form(state, form)) return;
  // The call below takes no row count, so the size of weights, 4096 x 64 bytes = 256 KiB, must
  // agree with the count used for the rate.
  const uint64_t n_rows = 4096;
  const auto& x = random_buffer(5, kRowBytes);
  const auto& weights = random_buffer(6, n_rows * kRowBytes);
  const auto& mask = random_buffer(7, kRowBytes);
  for (auto _ : state) benchmark::DoNotOptimize(snn::multi_forward(x, weights, mask, form));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n_rows));
}
BENCHMARK_CAPTURE(BM_MultiForward, avx512, snn::Form::avx512);
BENCHMARK_CAPTURE(BM_MultiForward, portable, snn::Form::portable);

}  // namespace

int main(int argc, char** argv) {
  // Takes the library's own flags out of argv, so it must precede the check for unrecognized
  // arguments.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::RatioReporter reporter;
  // The same reporter sees every run and prints the ratios below, so they can only follow this
  // call.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nratios (AVX-512 form: %s)\n", snn::use_avx512() ? "active" : "absent");
  reporter.print_rate_ratio("popcount avx512 / read sweep", "BM_Popcount/avx512", "BM_Sweep/1x64MiB", 0.70);
  reporter.print_rate_ratio("popcount portable / read sweep", "BM_Popcount/portable", "BM_Sweep/1x64MiB", 0.70);
  // Hamming is held to the two-buffer sweep, since it too reads 128 MiB per iteration.
  reporter.print_rate_ratio("hamming avx512 / read sweep", "BM_Hamming/avx512", "BM_Sweep/2x64MiB", 0.70);
  reporter.print_rate_ratio("hamming portable / read sweep", "BM_Hamming/portable", "BM_Sweep/2x64MiB", 0.70);
  reporter.print_rate_ratio("forward_predict avx512 / portable", "BM_ForwardPredict/avx512", "BM_ForwardPredict/portable",
                       4.0);
  reporter.print_rate_ratio("multi_forward avx512 / portable", "BM_MultiForward/avx512", "BM_MultiForward/portable", 4.0);
  benchmark::Shutdown();
  // The exit code is 0 whatever the ratios come to; only an unrecognized argument returns 1.
  return 0;
}
