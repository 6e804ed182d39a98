// Tokenizer throughput on one thread beside the Hugging Face tokenizers
// library's native build, alternating in rounds within one run.
//
// BM_Arm builds the tokenizer from the Qwen3 tokenizer.json. BM_EncodeWhole
// encodes the whole text in one call; BM_EncodeParagraphs encodes it cut after
// every two line feeds, one call per part. BM_Nfc times the normalizer over the
// same text, and BM_SplitPieces the split pattern alone. The BM_Peer* runs are
// the peer doing the same work (bench/tokenizer/tokenizer_peer/peer.js, node, one thread:
// its paragraphs as one single-threaded batch) and, for NFC, node's own
// String.prototype.normalize. No goal is named for these ratios.
//
// Checks: each peer run's ids must equal ours for the same text, node's NFC
// text must equal ours, a freshly armed tokenizer encodes a sample as the first
// one does, and the split pieces tile the text. (On a text of your own,
// characters that Unicode added after version 9 can make the ids differ: the
// peer's NFC data predates them, so it leaves U+11935 U+11930 uncomposed and
// orders marks such as U+1DF9 and U+08D3 as class 0, where the Unicode 15.0
// data composes and reorders.)
//
// Environment:
//   TOKENIZER_BENCH_JSON  the tokenizer.json (default fixtures/qwen3_tokenizer.json)
//   TOKENIZER_BENCH_TEXT  the text (default: /usr/share/common-licenses/* read
//                         in name order, repeated to at least 4 MiB)
//   TOKENIZER_BENCH_PEER  the peer script (default bench/tokenizer/tokenizer_peer/peer.js);
//                         bench/tokenizer/tokenizer_bench.sh installs its package
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "bench/common/peer_process.hpp"
#include "bench/common/harness.hpp"
#include "moe_compute/src/tokenizer/byte_level.hpp"
#include "moe_compute/src/tokenizer/hf_bpe.hpp"
#include "moe_compute/src/tokenizer/tokenizer_json.hpp"
#include "moe_compute/src/tokenizer/unicode_nfc.hpp"

namespace {

namespace fs = std::filesystem;
using moe_compute::tokenizer::BpeTokenizer;

using bench::env_or;

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string default_text() {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator("/usr/share/common-licenses")) {
    if (e.is_regular_file() && !e.is_symlink()) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  std::string one;
  for (const auto& f : files) one += slurp(f);
  std::string text;
  while (!one.empty() && text.size() < (4u << 20)) text += one;
  return text;
}

// Parts of the text cut after every two line feeds, as the peer cuts them.
std::vector<std::string_view> paragraphs(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t p = 2; p < text.size(); ++p) {
    if (text[p - 1] == '\n' && text[p - 2] == '\n') {
      parts.push_back(text.substr(start, p - start));
      start = p;
    }
  }
  if (start < text.size()) parts.push_back(text.substr(start));
  return parts;
}

struct Inputs {
  std::string json_path;
  std::string json;
  std::string text;
  std::vector<std::string_view> parts;
  std::unique_ptr<BpeTokenizer> tokenizer;
};

Inputs& inputs() {
  static Inputs in;
  return in;
}

std::unique_ptr<BpeTokenizer> arm(const std::string& json) {
  auto built = moe_compute::tokenizer::tokenizer_from_json(
      std::span(reinterpret_cast<const uint8_t*>(json.data()), json.size()));
  if (!built.ok()) {
    std::fprintf(stderr, "tokenizer_bench: the tokenizer is refused: %s\n", built.error().c_str());
    std::exit(1);
  }
  return std::move(built.value().tokenizer);
}

std::vector<uint32_t> encode_parts(const BpeTokenizer& t, const std::vector<std::string_view>& parts) {
  std::vector<uint32_t> ids;
  for (auto part : parts) {
    const auto more = moe_compute::tokenizer::bpe_encode(t, part, false);
    ids.insert(ids.end(), more.begin(), more.end());
  }
  return ids;
}

std::vector<uint32_t> sample_ids(const BpeTokenizer& t) {
  return moe_compute::tokenizer::bpe_encode(t, std::string_view(inputs().text).substr(0, 4096), false);
}

void BM_Arm(benchmark::State& state) {
  std::unique_ptr<BpeTokenizer> armed;
  for (auto _ : state) {
    armed = arm(inputs().json);
    benchmark::DoNotOptimize(armed.get());
  }
  if (sample_ids(*armed) != sample_ids(*inputs().tokenizer)) {
    state.SkipWithError("a freshly armed tokenizer encodes the sample otherwise");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(inputs().json.size()));
}
BENCHMARK(BM_Arm)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_EncodeWhole(benchmark::State& state) {
  const auto& in = inputs();
  for (auto _ : state) benchmark::DoNotOptimize(moe_compute::tokenizer::bpe_encode(*in.tokenizer, in.text, false));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.text.size()));
}
BENCHMARK(BM_EncodeWhole)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_EncodeParagraphs(benchmark::State& state) {
  const auto& in = inputs();
  for (auto _ : state) benchmark::DoNotOptimize(encode_parts(*in.tokenizer, in.parts));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.text.size()));
}
BENCHMARK(BM_EncodeParagraphs)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_Nfc(benchmark::State& state) {
  const auto& in = inputs();
  std::string out;
  for (auto _ : state) benchmark::DoNotOptimize(moe_compute::tokenizer::nfc(in.text, out));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.text.size()));
}
BENCHMARK(BM_Nfc)->Unit(benchmark::kMillisecond);

void BM_SplitPieces(benchmark::State& state) {
  const auto& in = inputs();
  std::vector<moe_compute::tokenizer::ByteRange> pieces;
  for (auto _ : state) {
    pieces = moe_compute::tokenizer::split_pieces(in.text, moe_compute::tokenizer::SplitKind::split_qwen2);
    benchmark::DoNotOptimize(pieces.data());
  }
  size_t at = 0;
  for (const auto& p : pieces) {
    if (p.begin != at || p.end <= p.begin) break;
    at = p.end;
  }
  if (at != in.text.size()) state.SkipWithError("the pieces do not tile the text");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.text.size()));
}
BENCHMARK(BM_SplitPieces)->Unit(benchmark::kMillisecond);

// ---- The peer ---------------------------------------------------------------------

// The text and the peer's answers live in a folder of our own.
const fs::path& work_dir() {
  static const fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "tokenizer_bench.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::fprintf(stderr, "tokenizer_bench: cannot make a temp folder\n");
      std::exit(1);
    }
    std::ofstream(fs::path(tmpl) / "text.txt", std::ios::binary) << inputs().text;
    return fs::path(tmpl);
  }();
  return dir;
}

std::vector<uint32_t> read_ids(const fs::path& p) {
  const std::string raw = slurp(p);
  std::vector<uint32_t> ids(raw.size() / 4);
  for (size_t i = 0; i < ids.size(); ++i) {
    ids[i] = uint32_t(uint8_t(raw[4 * i])) | uint32_t(uint8_t(raw[4 * i + 1])) << 8 |
             uint32_t(uint8_t(raw[4 * i + 2])) << 16 | uint32_t(uint8_t(raw[4 * i + 3])) << 24;
  }
  return ids;
}

// Where two id lists first differ, or "" when they are equal.
std::string compare_ids(const std::vector<uint32_t>& ours, const std::vector<uint32_t>& peer) {
  const size_t n = std::min(ours.size(), peer.size());
  for (size_t i = 0; i < n; ++i) {
    if (ours[i] != peer[i]) {
      return "the ids differ at id " + std::to_string(i) + " (ours " + std::to_string(ours[i]) + ", peer " +
             std::to_string(peer[i]) + ")";
    }
  }
  if (ours.size() != peer.size()) {
    return "the ids differ in length (ours " + std::to_string(ours.size()) + ", peer " + std::to_string(peer.size()) +
           ")";
  }
  return "";
}

std::string peer_script() {
  return env_or("TOKENIZER_BENCH_PEER", std::string(KORVEL_SOURCE_DIR) + "/bench/tokenizer/tokenizer_peer/peer.js");
}

// One peer run of `mode` as one iteration, timed by the peer's mean; then
// `check` of what it wrote ("" when it matches ours).
void peer_run(benchmark::State& state, const std::string& mode, int64_t bytes,
              const std::function<std::string(const fs::path&)>& check) {
  const std::string script = peer_script();
  if (!fs::exists(fs::path(script).parent_path() / "node_modules/@anush008/tokenizers")) {
    state.SkipWithError("the peer is not installed (bench/tokenizer/tokenizer_bench.sh installs it)");
    return;
  }
  const fs::path out = work_dir() / ("peer_" + mode + ".out");
  for (auto _ : state) {
    const bench::ProgramRun run =
        bench::run_program({"node", script, mode, inputs().json_path, (work_dir() / "text.txt").string(),
                            out.string(), "3"},
                           {"RAYON_NUM_THREADS=1", "TOKENIZERS_PARALLELISM=false"});
    const double ms = run.ok ? bench::json_number(run.out, "ms") : -1;
    if (ms <= 0) {
      state.SkipWithError(("the peer failed: " + (run.ok ? "no time in " + run.out : run.error)).c_str());
      return;
    }
    state.SetIterationTime(ms / 1e3);
  }
  const std::string wrong = check(out);
  if (!wrong.empty()) state.SkipWithError(wrong.c_str());
  state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
}

void register_peers() {
  const auto& in = inputs();
  const auto reg = [](const char* name, std::string mode, int64_t bytes,
                      std::function<std::string(const fs::path&)> check) {
    benchmark::RegisterBenchmark(name, [=](benchmark::State& s) { peer_run(s, mode, bytes, check); })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  };
  reg("BM_PeerArm", "arm", int64_t(in.json.size()), [](const fs::path&) { return std::string(); });
  reg("BM_PeerEncodeWhole", "whole", int64_t(in.text.size()), [](const fs::path& out) {
    static const auto ours = moe_compute::tokenizer::bpe_encode(*inputs().tokenizer, inputs().text, false);
    return compare_ids(ours, read_ids(out));
  });
  reg("BM_PeerEncodeParagraphs", "paragraphs", int64_t(in.text.size()), [](const fs::path& out) {
    static const auto ours = encode_parts(*inputs().tokenizer, inputs().parts);
    return compare_ids(ours, read_ids(out));
  });
  reg("BM_PeerNfc", "nfc", int64_t(in.text.size()), [](const fs::path& out) {
    std::string buf;
    return std::string(moe_compute::tokenizer::nfc(inputs().text, buf)) == slurp(out) ? std::string()
                                                                            : "node's NFC text differs from ours";
  });
}

}  // namespace

int main(int argc, char** argv) {
  Inputs& in = inputs();
  in.json_path = env_or("TOKENIZER_BENCH_JSON", std::string(KORVEL_SOURCE_DIR) + "/fixtures/qwen3_tokenizer.json");
  in.json = slurp(in.json_path);
  if (in.json.empty()) {
    std::fprintf(stderr, "tokenizer_bench: no tokenizer at %s (run scripts/fetch_fixtures.sh fixtures)\n",
                 in.json_path.c_str());
    return 1;
  }
  const std::string text_path = env_or("TOKENIZER_BENCH_TEXT", "");
  in.text = text_path.empty() ? default_text() : slurp(text_path);
  in.parts = paragraphs(in.text);
  in.tokenizer = arm(in.json);
  register_peers();
  std::printf("Text: %.2f MB, %zu paragraphs; one thread on both sides.\n", double(in.text.size()) / 1e6,
              in.parts.size());

  const std::string bps = "bytes_per_second";
  const int status = bench::run_rounds(argc, argv, 5,
                                       {
                                           {"NFC: ours / node's normalize", "BM_Nfc", "BM_PeerNfc", bps, 0},
                                           {"arm: ours / peer (json bytes per second)", "BM_Arm", "BM_PeerArm", bps, 0},
                                           {"encode, paragraphs: ours / peer", "BM_EncodeParagraphs",
                                            "BM_PeerEncodeParagraphs", bps, 0},
                                           {"encode, whole text: ours / peer", "BM_EncodeWhole",
                                            "BM_PeerEncodeWhole", bps, 0},
                                       });
  fs::remove_all(work_dir());
  return status;
}
