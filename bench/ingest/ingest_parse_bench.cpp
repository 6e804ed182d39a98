// The edge-list parse where load does not blur it: one core's parse of an
// edge list held in memory, beside one core counting the same bytes'
// newlines with memchr (what reading the bytes once costs) and beside the
// line-by-line reference parse; then the edge-list cursor over the file
// (O_DIRECT reads, the parse on the pool), with the bytes the device read
// for it from /proc/self/io. Every parse must give the reference's edges.
//
// Usage: ingest_parse_bench LIST [rounds] [--memory-only | --walk | --simple]
//        ingest_parse_bench TEXT [rounds] --glove | --glove-strtof
//        ingest_parse_bench LIST [rounds] --reader
//   --memory-only skips the cursor; --walk and --simple run only that parse,
//   for instruction counts (perf stat -e instructions:u, or valgrind
//   --tool=callgrind ingest_parse_bench LIST 1 --walk). --glove runs only the
//   embeddings load's parse of one share (a GloVe-style TEXT in memory, on
//   one core) and --glove-strtof the plain C reader's (strtof from each
//   space), for the same counts; both print the components they read.
//   --reader runs only the cursor's reader over the file (4 MiB chunks, each
//   given back at once), against fio at the same block size and depth 3.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "bench/common/harness.hpp"
#include "orvane_engine/src/ingest/customs/customs_reader.hpp"
#include "orvane_engine/src/ingest/edgelist/edge_parse.hpp"
#include "orvane_engine/src/ingest/edgelist/edgelist_cursor.hpp"
#include "orvane_engine/src/vectors/glove_lines.hpp"

namespace {

namespace ingest = orvane_engine::ingest;

double seconds_of(const std::chrono::steady_clock::time_point& t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

uint64_t device_read_bytes() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t v = 0;
  while (io >> key >> v) {
    if (key == "read_bytes:") return v;
  }
  return 0;
}

uint64_t checksum(const ingest::EdgeBatch& b) {
  uint64_t h = b.edge_count * 0x9E3779B97F4A7C15ull;
  for (uint64_t id : b.ids) h = (h ^ id) * 0x100000001B3ull;
  for (size_t i = 0; i + 64 <= b.edges.size(); i += 64) {
    uint64_t dst = 0;
    std::memcpy(&dst, b.edges.data() + i + 24, 8);
    h = (h ^ dst) * 0x100000001B3ull;
  }
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: ingest_parse_bench LIST [rounds] [--memory-only]\n");
    return 2;
  }
  const std::string path = argv[1];
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const std::string mode = argc > 3 ? argv[3] : "";
  const bool memory_only = !mode.empty();
  if (mode == "--reader") {
    // The cursor's reader alone, each chunk given back as it comes: the
    // rate the reads reach with no parse behind them.
    std::vector<double> secs;
    uint64_t total = 0;
    for (int r = 0; r < rounds; ++r) {
      auto fd = ingest::customs_open_direct(path, ingest::CustomsMode::kRead);
      if (!fd.ok()) {
        std::fprintf(stderr, "ingest_parse_bench: %s\n", fd.error().c_str());
        return 1;
      }
      auto size = ingest::customs_regular_size(fd.value().get(), path, ingest::CustomsMode::kRead);
      if (!size.ok()) return 1;
      const uint64_t before = device_read_bytes();
      const auto t = std::chrono::steady_clock::now();
      auto reader = ingest::CustomsReader::start(std::move(fd.value()), path, size.value(), 4u << 20);
      if (!reader.ok()) return 1;
      total = 0;
      ingest::ReadChunk chunk;
      std::string error;
      while (reader.value()->receive(chunk, error) == ingest::CustomsReader::Got::kChunk) {
        total += chunk.length;
        reader.value()->give_back(std::move(chunk.buffer));
      }
      secs.push_back(seconds_of(t));
      if (!error.empty() || total != size.value()) {
        std::fprintf(stderr, "ingest_parse_bench: the reader stopped at byte %llu: %s\n",
                     static_cast<unsigned long long>(total), error.c_str());
        return 1;
      }
      std::printf("  round %d: %.0f MB/s, %.1f MB from the device\n", r + 1, static_cast<double>(total) / 1e6 / secs.back(),
                  static_cast<double>(device_read_bytes() - before) / 1e6);
    }
    const bench::Spread x = bench::spread(secs);
    const double mb = static_cast<double>(total) / 1e6;
    std::printf("--reader: %.1f MB, 4 MiB chunks: %.0f MB/s [%.0f .. %.0f]; %s\n", mb, mb / x.median, mb / x.max,
                mb / x.min, bench::load_average().c_str());
    return 0;
  }
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  const double mb = static_cast<double>(text.size()) / 1e6;

  if (mode == "--glove" || mode == "--glove-strtof") {
    uint64_t comps = 0;
    double sum = 0;
    for (int r = 0; r < rounds; ++r) {
      if (mode == "--glove") {
        orvane_engine::vectors::GloveLines out;
        orvane_engine::vectors::glove_lines_parse(text, 0, text.size(), 8, out);
        comps = out.comps.size();
        for (float f : out.comps) sum += f;
        continue;
      }
      comps = 0;
      for (const char* p = text.c_str(); *p != '\0';) {
        const char* nl = std::strchr(p, '\n');
        const char* sp = std::strchr(p, ' ');
        const char* end = nl != nullptr ? nl : p + std::strlen(p);
        for (const char* at = sp; at != nullptr && at < end;) {
          char* after;
          const float f = std::strtof(at, &after);
          if (after == at) break;
          sum += f;
          ++comps;
          at = after;
        }
        p = nl != nullptr ? nl + 1 : end;
      }
    }
    std::printf("%s: %llu components (sum %.3f), %zu bytes\n", mode.c_str(), static_cast<unsigned long long>(comps), sum,
                text.size());
    return 0;
  }
  ingest::EdgeBatch reference;
  if (mode == "--walk" || mode == "--simple") {
    // One parse, nothing else: its instructions are the program's, less the
    // file's read.
    ingest::EdgeBatch b;
    for (int r = 0; r < rounds; ++r) {
      if (mode == "--walk") {
        ingest::parse_edge_lines_into(bytes, false, b);
      } else {
        ingest::parse_edge_lines_simple_into(bytes, false, b);
      }
    }
    std::printf("%s: %llu edges, %zu bytes\n", mode.c_str(), static_cast<unsigned long long>(b.edge_count), text.size());
    return 0;
  }
  ingest::parse_edge_lines_simple_into(bytes, false, reference);
  const uint64_t want = checksum(reference);
  std::printf("%s: %.1f MB, %llu edges; %s\n", path.c_str(), mb, static_cast<unsigned long long>(reference.edge_count),
              bench::load_average().c_str());

  std::vector<double> walk, simple, count, cursor, walk_ratio, simple_ratio, cursor_ratio;
  ingest::EdgeBatch b;
  int wrong = 0;
  for (int r = 0; r < rounds; ++r) {
    auto t = std::chrono::steady_clock::now();
    uint64_t lines = 0;
    for (const uint8_t* p = bytes.data(), *end = p + bytes.size();
         (p = static_cast<const uint8_t*>(std::memchr(p, '\n', static_cast<size_t>(end - p)))) != nullptr; ++p) {
      ++lines;
    }
    count.push_back(seconds_of(t));
    t = std::chrono::steady_clock::now();
    ingest::parse_edge_lines_into(bytes, false, b);
    walk.push_back(seconds_of(t));
    if (checksum(b) != want) ++wrong;
    t = std::chrono::steady_clock::now();
    ingest::parse_edge_lines_simple_into(bytes, false, b);
    simple.push_back(seconds_of(t));
    walk_ratio.push_back(count.back() / walk.back());
    simple_ratio.push_back(count.back() / simple.back());
    if (lines == 0 && !bytes.empty()) ++wrong;
    if (memory_only) continue;
    const uint64_t before = device_read_bytes();
    t = std::chrono::steady_clock::now();
    auto c = ingest::EdgelistCursor::open(path, 4u << 20, false, std::nullopt);
    if (!c.ok()) {
      std::fprintf(stderr, "ingest_parse_bench: %s\n", c.error().c_str());
      return 1;
    }
    std::vector<std::span<const uint8_t>> spans;
    std::vector<uint64_t> ids;
    std::vector<uint8_t> room;
    uint64_t edges = 0;
    while (true) {
      base::Result<uint64_t> n = c.value()->next_edge_spans(65536, spans, ids, room);
      if (!n.ok()) {
        std::fprintf(stderr, "ingest_parse_bench: %s\n", n.error().c_str());
        return 1;
      }
      if (n.value() == 0) break;
      edges += n.value();
    }
    cursor.push_back(seconds_of(t));
    cursor_ratio.push_back(count.back() / cursor.back());
    if (edges != reference.edge_count) ++wrong;
    std::printf("  round %d: the cursor's reads took %.1f MB from the device\n", r + 1,
                static_cast<double>(device_read_bytes() - before) / 1e6);
  }
  const auto rate = [mb](const std::vector<double>& s) {
    const bench::Spread x = bench::spread(s);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%.0f MB/s [%.0f .. %.0f]", mb / x.median, mb / x.max, mb / x.min);
    return std::string(buf);
  };
  std::printf("  one core: newline count %s, one-walk parse %s, line-by-line parse %s\n", rate(count).c_str(),
              rate(walk).c_str(), rate(simple).c_str());
  if (!memory_only) std::printf("  cursor over the file (pool, O_DIRECT) %s\n", rate(cursor).c_str());
  std::printf("  %s\n", bench::load_average().c_str());
  if (wrong != 0) {
    std::printf("ingest_parse_bench: %d answers differ from the reference parse\n", wrong);
    return 1;
  }
  bench::goal_line("one-walk parse on one core / newline count (no goal)", walk_ratio, 0);
  bench::goal_line("line-by-line parse on one core / newline count (no goal)", simple_ratio, 0);
  if (!memory_only) bench::goal_line("cursor on the pool / newline count on one core (no goal)", cursor_ratio, 0);
  return 0;
}
