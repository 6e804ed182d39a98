// Tokenizer throughput on one thread beside the Hugging Face tokenizers
// library's native build, in the same run.
//
// BM_Arm builds the tokenizer from the Qwen3 tokenizer.json. BM_EncodeWhole
// encodes the whole text in one call; BM_EncodeParagraphs encodes it cut after
// every two line feeds, one call per part. BM_Nfc and BM_SplitPieces time the
// normalizer and the split pattern alone over the same text.
//
// Afterwards, when the peer is installed (bench/tokenizer_bench.sh does it),
// the peer does the same work: its whole-text encode, and its paragraphs as one
// single-threaded batch. Both sides' ids must be equal; the table prints the
// times and the ratios. (On a text of your own, characters that Unicode added
// after version 9 can make the ids differ: the peer's NFC data predates them,
// so it leaves U+11935 U+11930 uncomposed and orders marks such as U+1DF9 and
// U+08D3 as class 0, where the Unicode 15.0 data composes and reorders.)
//
// Environment:
//   TOKENIZER_BENCH_JSON  the tokenizer.json (default fixtures/qwen3_tokenizer.json)
//   TOKENIZER_BENCH_TEXT  the text (default: /usr/share/common-licenses/* read
//                         in name order, repeated to at least 4 MiB)
//   TOKENIZER_BENCH_PEER  the peer script (default bench/tokenizer_peer/peer.js;
//                         "none" skips the peer)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "moe_compute/src/byte_level.hpp"
#include "moe_compute/src/hf_bpe.hpp"
#include "moe_compute/src/tokenizer_json.hpp"
#include "moe_compute/src/unicode_nfc.hpp"

namespace {

namespace fs = std::filesystem;
using moe_compute::BpeTokenizer;

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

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
  auto built = moe_compute::tokenizer_from_json(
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
    const auto more = moe_compute::bpe_encode(t, part, false);
    ids.insert(ids.end(), more.begin(), more.end());
  }
  return ids;
}

void BM_Arm(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(arm(inputs().json));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(inputs().json.size()));
}
BENCHMARK(BM_Arm)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_EncodeWhole(benchmark::State& state) {
  const auto& in = inputs();
  for (auto _ : state) benchmark::DoNotOptimize(moe_compute::bpe_encode(*in.tokenizer, in.text, false));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.text.size()));
}
BENCHMARK(BM_EncodeWhole)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_EncodeParagraphs(benchmark::State& state) {
  const auto& in = inputs();
  for (auto _ : state) benchmark::DoNotOptimize(encode_parts(*in.tokenizer, in.parts));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.text.size()));
}
BENCHMARK(BM_EncodeParagraphs)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_Nfc(benchmark::State& state) {
  const auto& in = inputs();
  std::string out;
  for (auto _ : state) benchmark::DoNotOptimize(moe_compute::nfc(in.text, out));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.text.size()));
}
BENCHMARK(BM_Nfc)->Unit(benchmark::kMillisecond);

void BM_SplitPieces(benchmark::State& state) {
  const auto& in = inputs();
  for (auto _ : state) {
    benchmark::DoNotOptimize(moe_compute::split_pieces(in.text, moe_compute::SplitKind::split_qwen2));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.text.size()));
}
BENCHMARK(BM_SplitPieces)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's real time per iteration, in milliseconds.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      // Keyed by the function's name; the unit is ms for every benchmark here.
      const std::string name = r.benchmark_name();
      ms_[name.substr(0, name.find('/'))] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double ms(const std::string& name) const {
    const auto it = ms_.find(name);
    return it == ms_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> ms_;
};

// A number after "key": in the peer's one-line JSON answer.
double json_number(const std::string& line, const std::string& key) {
  const auto at = line.find("\"" + key + "\":");
  return at == std::string::npos ? -1 : std::strtod(line.c_str() + at + key.size() + 3, nullptr);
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

// Where two id lists first differ, or "equal".
std::string compare_ids(const std::vector<uint32_t>& ours, const std::vector<uint32_t>& peer) {
  const size_t n = std::min(ours.size(), peer.size());
  for (size_t i = 0; i < n; ++i) {
    if (ours[i] != peer[i]) {
      return "DIFFER at id " + std::to_string(i) + " (ours " + std::to_string(ours[i]) + ", peer " +
             std::to_string(peer[i]) + ")";
    }
  }
  if (ours.size() != peer.size()) {
    return "DIFFER in length (ours " + std::to_string(ours.size()) + ", peer " + std::to_string(peer.size()) + ")";
  }
  return "equal (" + std::to_string(ours.size()) + " ids)";
}

// Runs the peer on the same inputs; answers false when it could not run.
bool run_peer(const Reporter& rep, const std::string& peer_script) {
  const Inputs& in = inputs();
  const fs::path dir = fs::temp_directory_path() / ("tokenizer_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    std::ofstream(dir / "text.txt", std::ios::binary) << in.text;
  }
  const std::string cmd = "RAYON_NUM_THREADS=1 TOKENIZERS_PARALLELISM=false node '" + peer_script + "' '" +
                          in.json_path + "' '" + (dir / "text.txt").string() + "' '" + dir.string() + "' 3";
  std::string line;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p)) line += buf;
    if (pclose(p) != 0) line.clear();
  }
  if (line.empty()) {
    std::printf("peer: %s failed; no comparison\n", cmd.c_str());
    fs::remove_all(dir);
    return false;
  }
  const auto whole_check = compare_ids(moe_compute::bpe_encode(*in.tokenizer, in.text, false),
                                       read_ids(dir / "ids_whole.bin"));
  const auto parts_check = compare_ids(encode_parts(*in.tokenizer, in.parts), read_ids(dir / "ids_paragraphs.bin"));
  fs::remove_all(dir);

  const double mb = double(in.text.size()) / 1e6;
  struct Row {
    const char* what;
    double ours_ms, peer_ms;
    bool rate;
    std::string check;
  };
  const Row rows[] = {
      {"arm (tokenizer.json)", rep.ms("BM_Arm"), json_number(line, "arm_ms"), false, ""},
      {"encode, whole text", rep.ms("BM_EncodeWhole"), json_number(line, "whole_ms"), true,
       whole_check},
      {"encode, paragraphs", rep.ms("BM_EncodeParagraphs"), json_number(line, "paragraphs_ms"), true,
       parts_check},
  };
  std::printf("\nText: %.2f MB, %zu paragraphs; one thread on both sides.\n", mb, in.parts.size());
  std::printf("%-22s %12s %12s %14s %14s %10s  ids\n", "", "ours ms", "peer ms", "ours MB/s", "peer MB/s",
              "peer/ours");
  for (const Row& r : rows) {
    if (r.rate) {
      std::printf("%-22s %12.1f %12.1f %14.2f %14.2f %10.2f  %s\n", r.what, r.ours_ms, r.peer_ms,
                  mb / (r.ours_ms / 1e3), mb / (r.peer_ms / 1e3), r.peer_ms / r.ours_ms, r.check.c_str());
    } else {
      std::printf("%-22s %12.1f %12.1f %14s %14s %10.2f\n", r.what, r.ours_ms, r.peer_ms, "", "",
                  r.peer_ms / r.ours_ms);
    }
  }
  return true;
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

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Reporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();

  const std::string peer = env_or("TOKENIZER_BENCH_PEER", std::string(KORVEL_SOURCE_DIR) + "/bench/tokenizer_peer/peer.js");
  if (peer == "none") return 0;
  if (!fs::exists(fs::path(peer).parent_path() / "node_modules/@anush008/tokenizers")) {
    std::printf("peer: not installed (bench/tokenizer_bench.sh installs it); no comparison\n");
    return 0;
  }
  return run_peer(rep, peer) ? 0 : 1;
}
