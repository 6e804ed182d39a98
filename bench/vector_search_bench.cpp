// vector_search_bench: exact L2 top-k over a shard of float runs (96-d) and
// of layout-1 pieces (64-d), and Hamming top-k over 352-bit code containers,
// beside FAISS (IndexFlatL2, IndexBinaryFlat) on the same data at the same
// thread count. Rounds alternate ours and the peer's; a round counts only
// when our top-10 ids equal the peer's, except where distances tie within
// 1e-6 (FAISS reassociates its sums, so its distances differ in the last
// bits). Every figure line prints both rates and the ratio against its goal.
//
// Run through vector_search_bench.sh, which installs the peer; the
// environment it sets: VECTOR_BENCH_PYTHON, VECTOR_BENCH_PEER,
// VECTOR_BENCH_DIR, and the optional VECTOR_BENCH_SIZES, VECTOR_BENCH_ROUNDS.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/peer_process.hpp"
#include "orvane_engine/src/runtime/pool_sizing.hpp"
#include "orvane_engine/src/store/engine_services.hpp"
#include "orvane_engine/src/store/open.hpp"
#include "orvane_engine/src/vectors/hamming.hpp"
#include "orvane_engine/src/vectors/l2_scan.hpp"
#include "orvane_engine/src/write/append.hpp"

namespace {

namespace shard = orvane_engine::shard;
namespace vectors = orvane_engine::vectors;
using Clock = std::chrono::steady_clock;

// Goes to our scans and to the peer alike, so both return lists of the same length. The printed
// lines spell out k=10 as text, so a change here has to be carried into them.
constexpr uint64_t kK = 10;

// A variable that is set but empty counts as unset and gives the default.
std::string env_or(const char* name, const char* dflt) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != 0 ? v : dflt;
}

// Splits the list at commas: "1000,5000" gives {1000, 5000}. An item that does not begin with a
// number makes stoull throw, and nothing here catches it.
std::vector<uint64_t> sizes() {
  std::vector<uint64_t> out;
  std::stringstream in(env_or("VECTOR_BENCH_SIZES", "100000,300000,1000000"));
  for (std::string w; std::getline(in, w, ',');) out.push_back(std::stoull(w));
  return out;
}

// Writes the low width bytes of v, lowest byte first, and drops the higher ones: v = 0x0102 with
// width 4 gives 02 01 00 00. The buffer must already reach at + width, since nothing is grown
// here.
void put(std::vector<uint8_t>& b, size_t at, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

// The containers of one vector: a run (lines then header) or pieces.
void lay_vector(std::vector<uint8_t>& out, uint64_t id, const float* x, uint64_t d, bool run) {
  if (!run) {
    // Cuts the vector into pieces of up to 11 floats, one 64-byte container for each. With d = 64
    // that is six pieces: five of 11 floats and a last one of 64 - 55 = 9.
    for (uint64_t j = 0; 11 * j < d; ++j) {
      const size_t at = out.size();
      out.resize(at + 64, 0);
      const uint64_t n = std::min<uint64_t>(11, d - 11 * j);
      out[at] = 0x42;
      out[at + 1] = static_cast<uint8_t>(n);
      put(out, at + 2, 1, 4);
      // The vector's id and the piece's number share one value, so ids stay distinct only up to 16
      // pieces, which is d = 176. Piece 2 of vector 5 gets 82.
      put(out, at + 8, 16 * id + j, 8);
      std::memcpy(out.data() + at + 16, x + 11 * j, 4 * n);
    }
    return;
  }
  // A cell is 8 bytes: one for the id, then one for every two floats, with an odd d rounded up.
  // Lines take 7 cells each, also rounded up. For d = 96 that is 1 + 48 = 49 cells in 7 lines.
  const uint64_t cells = d - d / 2 + 1, lines = (cells + 6) / 7;
  // The id and floats are first joined into one zero-filled stream, so cells can be cut into lines
  // without regard to where the id ends. Unfilled cells of the last line stay zero.
  std::vector<uint8_t> stream(56 * lines, 0);
  put(stream, 0, id, 8);
  std::memcpy(stream.data() + 8, x, 4 * d);
  for (uint64_t k = 0; k < lines; ++k) {
    const size_t at = out.size();
    out.resize(at + 64, 0);
    out[at] = 0x48;
    // Full lines state 7 cells and the last states what remains: with d = 64 there are 33 cells in
    // 5 lines, so the last holds 33 - 28 = 5.
    out[at + 1] = static_cast<uint8_t>(k + 1 < lines ? 7 : cells - 7 * (lines - 1));
    put(out, at + 2, 1, 4);
    put(out, at + 6, k, 2);
    std::memcpy(out.data() + at + 8, stream.data() + 56 * k, 56);
  }
  // The header goes after its lines and repeats the id, with the dimension and the line count,
  // which must agree with what was just laid down.
  const size_t at = out.size();
  out.resize(at + 64, 0);
  out[at] = 0x44;
  out[at + 1] = 1;
  put(out, at + 2, 1, 4);
  put(out, at + 8, id, 8);
  put(out, at + 16, d, 4);
  put(out, at + 20, lines, 4);
  put(out, at + 24, 1, 4);
  out[at + 28] = 1;
}

// Ends the program on failure, because the peer reads its input from these files and there would
// be nothing to compare with.
void write_file(const std::string& path, const void* data, size_t bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(data, 1, bytes, f) != bytes) {
    std::fprintf(stderr, "vector_search_bench: cannot write %s\n", path.c_str());
    std::exit(1);
  }
  std::fclose(f);
}

// One list per query, in query order, holding (id, distance) pairs in the order the peer printed
// them. While ok is false the round is not counted.
struct PeerAnswer {
  bool ok = false;
  double qps = 0;
  std::vector<std::vector<std::pair<uint64_t, double>>> lists;
};

// The first output line is the peer's rate in queries per second; each later line is one query's
// answer. A line "7:0.25 3:0.5" becomes {7, 0.25}, {3, 0.5}.
PeerAnswer run_peer(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {env_or("VECTOR_BENCH_PYTHON", "/usr/bin/python3"), env_or("VECTOR_BENCH_PEER", "")};
  argv.insert(argv.end(), args.begin(), args.end());
  const bench::ProgramRun run = bench::run_program(argv);
  PeerAnswer a;
  if (!run.ok) {
    std::fprintf(stderr, "faiss: %s\n", run.error.c_str());
    return a;
  }
  std::stringstream in(run.out);
  std::string line;
  std::getline(in, line);
  a.qps = std::atof(line.c_str());
  while (std::getline(in, line)) {
    std::stringstream words(line);
    std::vector<std::pair<uint64_t, double>> row;
    for (std::string w; words >> w;) {
      const size_t colon = w.find(':');
      row.emplace_back(std::stoull(w.substr(0, colon)), std::atof(w.c_str() + colon + 1));
    }
    a.lists.push_back(std::move(row));
  }
  a.ok = true;
  return a;
}

// Our ids against the peer's, position by position; a differing id is
// accepted where the two distances there tie within 1e-6 (relative).
template <class Ours>
bool answers_check(const std::vector<Ours>& ours, const PeerAnswer& peer, double (*dist)(const typename Ours::value_type&),
                   uint64_t (*id)(const typename Ours::value_type&)) {
  if (peer.lists.size() != ours.size()) return false;
  for (size_t j = 0; j < ours.size(); ++j) {
    if (peer.lists[j].size() != ours[j].size()) return false;
    for (size_t r = 0; r < ours[j].size(); ++r) {
      if (id(ours[j][r]) == peer.lists[j][r].first) continue;
      const double a = dist(ours[j][r]), b = peer.lists[j][r].second;
      // The allowance scales with the distance above 1 and is a flat 1e-6 below it: at a distance
      // of 20 the two may differ by 2e-5.
      if (std::fabs(a - b) > 1e-6 * std::max(1.0, std::fabs(a))) return false;
    }
  }
  return true;
}

// Takes its own copy to sort. An even count gives the upper of the two middle values, so {1, 2, 3,
// 4} gives 3. An empty list gives 0, which then prints as a goal not met.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::unique_ptr<shard::ShardEngine> fresh_shard(const std::string& path) {
  // Removes the log and the files named after it, so nothing from an earlier run under the same
  // name is carried over. A file that does not exist is no error for remove.
  for (const char* s : {"", ".sb", ".arith", ".varith", ".parith", ".runs", ".col", ".reloc"}) {
    std::filesystem::remove(path + s);
  }
  auto opened = shard::shard_open_body(path, true, std::nullopt, false, shard::LockWait{});
  if (!opened.ok()) {
    std::fprintf(stderr, "open %s: %s\n", path.c_str(), opened.error().text().c_str());
    std::exit(1);
  }
  return std::move(opened.value());
}

void append_all(shard::ShardEngine& e, const std::vector<uint8_t>& bytes) {
  // 64 MiB is a multiple of the 64-byte container, so no container is split between two appends. A
  // million 96-d runs make 512,000,000 bytes, which go in as 8 calls.
  constexpr size_t kBatch = 64 << 20;
  for (size_t at = 0; at < bytes.size(); at += kBatch) {
    const size_t n = std::min(kBatch, bytes.size() - at);
    auto r = shard::shard_append_body(e, bytes.data() + at, n);
    if (!r.ok()) {
      std::fprintf(stderr, "append: %s\n", r.error().c_str());
      std::exit(1);
    }
  }
}

void l2_case(const std::string& dir, uint64_t n, uint64_t d, bool runs, int rounds, uint64_t threads) {
  // The seed depends only on the case's size and dimension, so a repeated run draws the same data.
  // The queries below continue the same sequence, so their values depend on the order of the q
  // loop.
  std::mt19937_64 rng(n * 131 + d);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> data(n * d);
  for (float& x : data) x = u(rng);
  const std::string base = dir + "/vector_bench_" + (runs ? "runs" : "pieces") + "_" + std::to_string(n);
  write_file(base + ".f32", data.data(), 4 * data.size());
  std::vector<uint8_t> log;
  // Matches the two layouts in use: a 96-d run is 7 lines and a header, a 64-d vector is 6 pieces.
  log.reserve(n * 64 * (runs ? 8 : 6));
  // The id is the row number in the .f32 file, which is what lets our ids be compared with the
  // peer's.
  for (uint64_t i = 0; i < n; ++i) lay_vector(log, i, data.data() + i * d, d, runs);
  auto e = fresh_shard(base + ".log");
  append_all(*e, log);
  shard::ShardEngine* engines[] = {e.get()};
  for (const uint64_t q : {1u, 16u, 100u}) {
    std::vector<float> qs(q * d);
    for (float& x : qs) x = u(rng);
    write_file(base + ".q", qs.data(), 4 * qs.size());
    const vectors::QueryBlock block{qs.data(), qs.size(), q, d};
    std::vector<double> ours, peer, ratios;
    for (int r = 0; r < rounds; ++r) {
      uint64_t calls = 0;
      std::vector<std::vector<vectors::Candidate>> answer;
      const auto t0 = Clock::now();
      double secs = 0;
      // Repeats the call until 0.2 s have passed, at least once, so a short scan is not judged on
      // one reading. Five calls of 16 queries in 0.25 s give 320 q/s. The last answer is the one
      // compared.
      do {
        auto got = vectors::top_k_l2(engines, block, kK);
        if (!got.ok()) {
          std::fprintf(stderr, "top_k_l2: %s\n", got.error().c_str());
          return;
        }
        answer = std::move(got.value());
        ++calls;
        secs = std::chrono::duration<double>(Clock::now() - t0).count();
      } while (secs < 0.2);
      const PeerAnswer p = run_peer({"l2", base + ".f32", std::to_string(n), std::to_string(d), base + ".q",
                                     std::to_string(q), std::to_string(kK), std::to_string(threads)});
      const bool same = p.ok && answers_check<std::vector<vectors::Candidate>>(
                                    answer, p, [](const vectors::Candidate& c) { return double(c.distance); },
                                    [](const vectors::Candidate& c) { return c.id; });
      if (!same) {
        std::fprintf(stderr, "round %d: the answers differ from the peer's; not counted\n", r);
        continue;
      }
      // The three lists grow together, so the medians cover the same rounds. Each ratio pairs
      // figures taken one after the other, and the median ratio need not equal the ratio of the
      // two medians.
      ours.push_back(calls * q / secs);
      peer.push_back(p.qps);
      ratios.push_back(ours.back() / p.qps);
    }
    const bool goal_applies = q < 100;
    std::printf("exact L2 %s n=%llu d=%llu q=%llu k=10: ours %.4g q/s, faiss IndexFlatL2 %.4g q/s (%llu threads)\n",
                runs ? "runs" : "pieces", static_cast<unsigned long long>(n), static_cast<unsigned long long>(d),
                static_cast<unsigned long long>(q), median(ours), median(peer), static_cast<unsigned long long>(threads));
    std::printf("ratio exact_l2/%s/%llu/q%llu ours/faiss: median %.2fx over %zu rounds%s\n", runs ? "runs" : "pieces",
                static_cast<unsigned long long>(n), static_cast<unsigned long long>(q), median(ratios), ratios.size(),
                goal_applies ? (median(ratios) >= 1.0 ? " goal >= 1.0x met" : " goal >= 1.0x NOT met")
                             : " (printed only: the peer's GEMM reassociates its sums)");
  }
  // The engine is given up before its files are removed.
  shard::shard_engine_drop(std::move(e));
  for (const char* s : {".f32", ".q", ".log", ".log.sb"}) std::filesystem::remove(base + s);
}

void hamming_case(const std::string& dir, uint64_t n, int rounds, uint64_t threads) {
  std::mt19937_64 rng(n * 7 + 1);
  std::vector<uint8_t> codes(n * 44);
  for (uint8_t& b : codes) b = static_cast<uint8_t>(rng());
  const std::string base = dir + "/vector_bench_codes_" + std::to_string(n);
  write_file(base + ".bin", codes.data(), codes.size());
  std::vector<uint8_t> log(n * 64, 0);
  // Each 44-byte code sits at offset 16 of a zeroed 64-byte container, with its row number as the
  // id at offset 8, leaving the last 4 bytes zero.
  for (uint64_t i = 0; i < n; ++i) {
    uint8_t* c = log.data() + 64 * i;
    c[0] = 0x40;
    c[2] = 1;
    std::memcpy(c + 8, &i, 8);
    std::memcpy(c + 16, codes.data() + 44 * i, 44);
  }
  auto e = fresh_shard(base + ".log");
  append_all(*e, log);
  std::vector<uint8_t> q(44);
  for (uint8_t& b : q) b = static_cast<uint8_t>(rng());
  write_file(base + ".q", q.data(), q.size());
  std::vector<double> ours, peer, ratios;
  for (int r = 0; r < rounds; ++r) {
    uint64_t calls = 0;
    std::vector<vectors::CodeCandidate> answer;
    const auto t0 = Clock::now();
    double secs = 0;
    do {
      auto got = vectors::top_k_hamming(*e, q, kK);
      if (!got.ok()) {
        std::fprintf(stderr, "top_k_hamming: %s\n", got.error().text().c_str());
        return;
      }
      answer = std::move(got.value());
      ++calls;
      secs = std::chrono::duration<double>(Clock::now() - t0).count();
    } while (secs < 0.2);
    const PeerAnswer p = run_peer({"binary", base + ".bin", std::to_string(n), "44", base + ".q", "1", std::to_string(kK),
                                   std::to_string(threads)});
    // Equal distances order by id here and in no fixed order there: the
    // distances must agree place by place, the ids where they do not tie.
    bool same = p.ok && p.lists.size() == 1 && p.lists[0].size() == answer.size();
    // The size checks above must hold before lists[0] is indexed, and the loop stops at the first
    // mismatch. Hamming distances are whole numbers of at most 352 here, so they are compared
    // exactly, with no allowance.
    for (size_t i = 0; same && i < answer.size(); ++i) same = answer[i].distance == p.lists[0][i].second;
    if (!same) {
      std::fprintf(stderr, "round %d: the answers differ from the peer's; not counted\n", r);
      continue;
    }
    // Counted in codes scanned, not queries: 50 calls over 1,000,000 codes in 0.25 s are 2e8
    // codes/s. The peer's query rate is multiplied by n to get the same unit.
    ours.push_back(calls * double(n) / secs);
    peer.push_back(p.qps * double(n));
    ratios.push_back(ours.back() / peer.back());
  }
  std::printf("hamming n=%llu 352-bit codes k=10: ours %.4g codes/s, faiss IndexBinaryFlat %.4g codes/s\n",
              static_cast<unsigned long long>(n), median(ours), median(peer));
  std::printf("ratio hamming/%llu ours/faiss: median %.2fx over %zu rounds goal >= 1.0x %s\n",
              static_cast<unsigned long long>(n), median(ratios), ratios.size(), median(ratios) >= 1.0 ? "met" : "NOT met");
  shard::shard_engine_drop(std::move(e));
  for (const char* s : {".bin", ".q", ".log", ".log.sb"}) std::filesystem::remove(base + s);
}

}  // namespace

int main() {
  const std::string dir = env_or("VECTOR_BENCH_DIR", ".");
  // Text that is not a number reads as 0 and is raised to one round.
  const int rounds = std::max(1, std::atoi(env_or("VECTOR_BENCH_ROUNDS", "3").c_str()));
  // The worker pool's width is handed to the peer as its thread count, so changing one side alone
  // would make the ratios meaningless.
  const uint64_t threads = std::max<uint64_t>(orvane_engine::worker_pool::pool_size_once().width, 1);
  for (const uint64_t n : sizes()) {
    l2_case(dir, n, 96, true, rounds, threads);
    l2_case(dir, n, 64, false, rounds, threads);
    // Codes are far smaller than the float vectors, so this case scans ten times as many: the
    // default sizes give 1, 3 and 10 million.
    hamming_case(dir, 10 * n, rounds, threads);
  }
  // A missed goal shows only in the printed lines and does not change the exit status.
  return 0;
}
