#include "orvane_engine/src/ingest/edgelist/edge_parse.hpp"

#include <cstring>
#include <string_view>

#include "base/src/panic.hpp"
#include "base/src/utf8.hpp"
#include "orvane_engine/src/ingest/edgelist/edge_container.hpp"
#include "orvane_engine/src/runtime/worker_pool.hpp"

namespace orvane_engine::ingest {
namespace {

inline constexpr uint64_t kParallelFrom = 65536;
inline constexpr size_t kSampleBytes = 80;

inline bool is_sep(uint8_t c) { return c == ' ' || c == '\t' || c == '\r'; }

enum class Field : uint8_t { kNumber, kOverflow, kMalformed };

// Reads [p, end) up to the next separator as a field.
inline Field read_field(const uint8_t*& p, const uint8_t* end, uint64_t& value) {
  uint64_t v = 0;
  Field f = Field::kNumber;
  const uint8_t* s = p;
  while (p < end && !is_sep(*p)) {
    const uint8_t d = static_cast<uint8_t>(*p - '0');
    if (d > 9) {
      f = Field::kMalformed;
    } else if (f == Field::kNumber && (__builtin_mul_overflow(v, uint64_t{10}, &v) || __builtin_add_overflow(v, uint64_t{d}, &v))) {
      f = Field::kOverflow;
    }
    ++p;
  }
  if (p == s) f = Field::kMalformed;
  value = v;
  return f;
}

inline void skip_seps(const uint8_t*& p, const uint8_t* end) {
  while (p < end && is_sep(*p)) ++p;
}

void take_sample(EdgeBatch& b, const uint8_t* line, const uint8_t* end) {
  if (b.sample) return;
  const size_t n = std::min<size_t>(static_cast<size_t>(end - line), kSampleBytes);
  b.sample = base::utf8_lossy(std::string_view(reinterpret_cast<const char*>(line), n));
}

}  // namespace

EdgeBatch parse_edge_lines(std::span<const uint8_t> text, bool destination_pass) {
  EdgeBatch b;
  parse_edge_lines_into(text, destination_pass, b);
  return b;
}

void parse_edge_lines_into(std::span<const uint8_t> text, bool destination_pass, EdgeBatch& b) {
  b.ids.clear();
  b.sample.reset();
  b.edge_count = b.malformed = b.extra_fields = 0;
  const uint8_t* p = text.data();
  const uint8_t* const stop = p + text.size();
  // One container per line at most: sized once, cut to what was written.
  uint64_t lines = 1;
  for (const uint8_t* q = p; (q = static_cast<const uint8_t*>(std::memchr(q, '\n', static_cast<size_t>(stop - q)))) != nullptr; ++q) {
    ++lines;
  }
  // Only the bytes written are read: no need to clear a reused buffer.
  if (!destination_pass && b.edges.size() < lines * kEdgeBytes) b.edges.resize(lines * kEdgeBytes);
  b.ids.reserve(lines);
  uint8_t* out = b.edges.data();
  while (p < stop) {
    const uint8_t* line = p;
    const uint8_t* nl = static_cast<const uint8_t*>(std::memchr(p, '\n', static_cast<size_t>(stop - p)));
    const uint8_t* end = nl != nullptr ? nl : stop;
    p = nl != nullptr ? nl + 1 : stop;

    const uint8_t* q = line;
    skip_seps(q, end);
    if (q == end || *q == '#' || *q == '%') continue;
    uint64_t src = 0;
    uint64_t dst = 0;
    const Field fs = read_field(q, end, src);
    if (fs == Field::kOverflow) {
      take_sample(b, line, end);
      continue;
    }
    skip_seps(q, end);
    if (q == end) {
      ++b.malformed;
      continue;
    }
    const Field fd = read_field(q, end, dst);
    if (fd == Field::kOverflow) {
      take_sample(b, line, end);
      continue;
    }
    if (fs == Field::kMalformed || fd == Field::kMalformed) {
      ++b.malformed;
      continue;
    }
    skip_seps(q, end);
    if (q < end) ++b.extra_fields;
    b.ids.push_back(destination_pass ? dst : src);
    if (!destination_pass) {
      write_edge_container(out, src, dst, 0);
      out += kEdgeBytes;
    }
    ++b.edge_count;
  }
  b.edges.resize(destination_pass ? 0 : b.edge_count * kEdgeBytes);
}

std::vector<uint64_t> edge_region_cuts(std::span<const uint8_t> region, uint64_t width) {
  const uint64_t size = region.size();
  const uint64_t parts = std::min<uint64_t>(size / kParallelFrom + 1, std::max<uint64_t>(width, 1));
  std::vector<uint64_t> cuts{0};
  if (parts >= 2) {
    const uint64_t step = size / parts;
    for (uint64_t k = 1; k < parts; ++k) {
      const uint64_t from = k * step;
      const void* nl = std::memchr(region.data() + from, '\n', size - from);
      const uint64_t cut = nl != nullptr ? static_cast<uint64_t>(static_cast<const uint8_t*>(nl) - region.data()) + 1 : size;
      if (cut < size && cut > cuts.back()) cuts.push_back(cut);
    }
  }
  cuts.push_back(size);
  return cuts;
}

std::vector<EdgeBatch> parse_edge_region(std::span<const uint8_t> region, bool destination_pass, uint64_t width,
                                         std::vector<EdgeBatch>* spares) {
  std::vector<EdgeBatch> out;
  if (region.empty()) return out;
  const std::vector<uint64_t> cuts = edge_region_cuts(region, width);
  const size_t pieces = cuts.size() - 1;
  out.resize(pieces);
  for (size_t i = 0; spares != nullptr && i < pieces && !spares->empty(); ++i) {
    out[i] = std::move(spares->back());
    spares->pop_back();
  }
  if (pieces == 1) {
    parse_edge_lines_into(region, destination_pass, out[0]);
    return out;
  }
  std::vector<uint8_t> ran(pieces, 0);
  worker_pool::Tasks tasks;
  tasks.reserve(pieces);
  for (size_t i = 0; i < pieces; ++i) {
    tasks.emplace_back([&out, &ran, &cuts, region, destination_pass, i] {
      parse_edge_lines_into(region.subspan(cuts[i], cuts[i + 1] - cuts[i]), destination_pass, out[i]);
      ran[i] = 1;
    });
  }
  worker_pool::worker_pool_start();
  worker_pool::run_scoped_or_inline(std::move(tasks), 0, pieces);
  for (uint8_t r : ran) {
    if (r == 0) base::panic("every parse task ran");
  }
  return out;
}

}  // namespace orvane_engine::ingest
