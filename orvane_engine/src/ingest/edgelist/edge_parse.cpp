#include "orvane_engine/src/ingest/edgelist/edge_parse.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "base/src/edge_id.hpp"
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

namespace {

// Where a piece's edges go: containers and ids straight into the batch's
// buffers, sized at the start for every edge the text can hold (a reused
// batch already is; only the bytes written are read, so nothing is cleared).
class EdgeOut {
 public:
  // `stream`: whole containers go to memory with streaming stores, past the
  // cache (they are read next by another copy, long after): a store that
  // fills a line whole needs no read of the line first.
  EdgeOut(EdgeBatch& b, bool destination_pass, uint64_t text_bytes, bool stream)
      : b_(b), destination_pass_(destination_pass) {
    if (!destination_pass_) {
      // An edge line takes four bytes at least ("1 2" and its newline; the
      // last line three): room for that many edges is room for every edge
      // of the text, so the buffer never grows (and never copies) mid-parse.
      // Its pages are touched only as edges land in them.
      // (Cleared first: an old answer is never copied into a larger buffer.)
      b_.edges.clear();
      b_.edges.resize(std::max<uint64_t>(((text_bytes + 1) / 4 + 1) * kEdgeBytes, b_.edges.capacity()));
      at_ = b_.edges.data();
      end_ = at_ + b_.edges.size() / kEdgeBytes * kEdgeBytes;
      stream_ = stream && reinterpret_cast<uintptr_t>(at_) % 64 == 0;
    }
    // The same bound for the ids: written through a pointer, never grown.
    b_.ids.clear();
    b_.ids.resize(std::max<uint64_t>((text_bytes + 1) / 4 + 1, b_.ids.capacity()));
    id_at_ = b_.ids.data();
    id_end_ = id_at_ + b_.ids.size();
  }
  [[gnu::always_inline]] void edge(uint64_t src, uint64_t dst) {
    if (id_at_ == id_end_) grow_ids();
    *id_at_++ = destination_pass_ ? dst : src;
    if (!destination_pass_) {
      if (at_ == end_) grow();
      if (stream_) {
        stream_edge(at_, src, dst);
      } else {
        write_edge_container(at_, src, dst, 0);
      }
      at_ += kEdgeBytes;
    }
    ++b_.edge_count;
  }
  void finish() {
    // Streaming stores are ordered by nothing else: fenced before the batch
    // is handed to another thread.
    if (stream_) _mm_sfence();
    b_.edges.resize(destination_pass_ ? 0 : b_.edge_count * kEdgeBytes);
    b_.ids.resize(b_.edge_count);
  }

 private:
  // write_edge_container's bytes for relation 0, as two streamed halves.
  static void stream_edge(uint8_t* out, uint64_t src, uint64_t dst) noexcept {
    // Kind 0x20, subtype 0, generation 1, then the u16 1.
    constexpr uint64_t kHead = 0x20 | (uint64_t{1} << 16) | (uint64_t{1} << 48);
    const __m256i lo = _mm256_set_epi64x(static_cast<int64_t>(dst), static_cast<int64_t>(src),
                                         static_cast<int64_t>(base::edge_id(src, dst, 0)), static_cast<int64_t>(kHead));
    _mm256_stream_si256(reinterpret_cast<__m256i*>(out), lo);
    _mm256_stream_si256(reinterpret_cast<__m256i*>(out + 32), _mm256_setzero_si256());
  }
  void grow_ids() {
    const size_t used = static_cast<size_t>(id_at_ - b_.ids.data());
    b_.ids.resize(std::max<size_t>(2 * b_.ids.size(), used + 64));
    id_at_ = b_.ids.data() + used;
    id_end_ = b_.ids.data() + b_.ids.size();
  }
  void grow() {
    if (stream_) _mm_sfence();
    const size_t used = static_cast<size_t>(at_ - b_.edges.data());
    b_.edges.resize(std::max<size_t>(2 * b_.edges.size(), used + 64 * kEdgeBytes));
    at_ = b_.edges.data() + used;
    end_ = b_.edges.data() + b_.edges.size() / kEdgeBytes * kEdgeBytes;
    stream_ = stream_ && reinterpret_cast<uintptr_t>(b_.edges.data()) % 64 == 0;
  }
  EdgeBatch& b_;
  bool destination_pass_;
  bool stream_ = false;
  uint64_t* id_at_ = nullptr;
  uint64_t* id_end_ = nullptr;
  uint8_t* at_ = nullptr;
  uint8_t* end_ = nullptr;
};

// One line [line, end) (no newline in it) by the full rules.
void take_line(const uint8_t* line, const uint8_t* end, EdgeBatch& b, EdgeOut& out) {
  const uint8_t* q = line;
  skip_seps(q, end);
  if (q == end || *q == '#' || *q == '%') return;
  uint64_t src = 0;
  uint64_t dst = 0;
  const Field fs = read_field(q, end, src);
  if (fs == Field::kOverflow) {
    take_sample(b, line, end);
    return;
  }
  skip_seps(q, end);
  if (q == end) {
    ++b.malformed;
    return;
  }
  const Field fd = read_field(q, end, dst);
  if (fd == Field::kOverflow) {
    take_sample(b, line, end);
    return;
  }
  if (fs == Field::kMalformed || fd == Field::kMalformed) {
    ++b.malformed;
    return;
  }
  skip_seps(q, end);
  if (q < end) ++b.extra_fields;
  out.edge(src, dst);
}

void reset(EdgeBatch& b) {
  b.ids.clear();
  b.sample.reset();
  b.edge_count = b.malformed = b.extra_fields = 0;
}

// The value of eight digits, the first in the lowest byte (bytes of value 0
// in front stand for leading zeros): three multiplies instead of eight
// steps.
inline uint64_t eight_digits(uint64_t x) noexcept {
  x = ((x & 0x0F0F0F0F0F0F0F0Full) * 2561) >> 8;
  x = ((x & 0x00FF00FF00FF00FFull) * 6553601) >> 16;
  return ((x & 0x0000FFFF0000FFFFull) * 42949672960001ull) >> 32;
}

// A byte of the answer is nonzero where the byte of `x` is not a digit. A
// carry of the addition leaves only a non-digit byte, so it can spoil only
// the bytes after the first non-digit, which are not looked at.
inline uint64_t non_digits(uint64_t x) noexcept {
  constexpr uint64_t kHigh = 0xF0F0F0F0F0F0F0F0ull;
  constexpr uint64_t kZeros = 0x3030303030303030ull;
  return ((x & kHigh) ^ kZeros) | (((x + 0x0606060606060606ull) & kHigh) ^ kZeros);
}

inline constexpr uint64_t kPow10[9] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// Up to 19 digits can never overflow u64; a longer run of digits, or any
// byte but a digit, leaves the line to the full rules. Eight bytes are
// looked at together while eight remain before `stop`.
inline const uint8_t* short_number(const uint8_t* p, const uint8_t* stop, uint64_t& value) {
  const uint8_t* const first = p;
  uint64_t v = 0;
  while (stop - p >= 8) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    const uint64_t m = non_digits(x);
    const uint64_t len = m == 0 ? 8 : static_cast<uint64_t>(__builtin_ctzll(m)) / 8;
    const uint64_t take = std::min<uint64_t>(len, 19 - static_cast<uint64_t>(p - first));
    if (take == 0) break;
    v = v * kPow10[take] + eight_digits(x << (8 * (8 - take)));
    p += take;
    if (take < 8) {
      value = v;
      return p;
    }
  }
  const uint8_t* const limit = stop - first > 19 ? first + 19 : stop;
  while (p < limit) {
    const uint8_t d = static_cast<uint8_t>(*p - '0');
    if (d > 9) break;
    v = v * 10 + d;
    ++p;
  }
  value = v;
  return p;
}

}  // namespace

void parse_edge_lines_simple_into(std::span<const uint8_t> text, bool destination_pass, EdgeBatch& b) {
  reset(b);
  EdgeOut out(b, destination_pass, text.size(), false);
  const uint8_t* p = text.data();
  const uint8_t* const stop = p + text.size();
  while (p < stop) {
    const uint8_t* line = p;
    const uint8_t* nl = static_cast<const uint8_t*>(std::memchr(p, '\n', static_cast<size_t>(stop - p)));
    const uint8_t* end = nl != nullptr ? nl : stop;
    p = nl != nullptr ? nl + 1 : stop;
    take_line(line, end, b, out);
  }
  out.finish();
}

void parse_edge_lines_into(std::span<const uint8_t> text, bool destination_pass, EdgeBatch& b) {
  reset(b);
  EdgeOut out(b, destination_pass, text.size(), true);
  const uint8_t* p = text.data();
  const uint8_t* const stop = p + text.size();
  // One forward walk over the bytes: the usual line, two short numbers
  // between blanks, is read as it is met, with no search for its newline
  // first; any other line (a comment, a blank line, a long or odd field)
  // is found whole and read by the full rules.
  while (p < stop) {
    const uint8_t* const line = p;
    const uint8_t* q = p;
    uint64_t src = 0;
    uint64_t dst = 0;
    while (q < stop && is_sep(*q)) ++q;
    const uint8_t* f = q;
    q = short_number(q, stop, src);
    if (q != f && q < stop && is_sep(*q)) {
      do ++q;
      while (q < stop && is_sep(*q));
      f = q;
      q = short_number(q, stop, dst);
      if (q != f) {
        if (q == stop || *q == '\n') {
          out.edge(src, dst);
          p = q == stop ? stop : q + 1;
          continue;
        }
        if (is_sep(*q)) {
          do ++q;
          while (q < stop && is_sep(*q));
          if (q == stop || *q == '\n') {
            out.edge(src, dst);
            p = q == stop ? stop : q + 1;
            continue;
          }
          // Both ids read and a third field follows: an edge whatever the
          // rest of the line holds.
          const uint8_t* nl = static_cast<const uint8_t*>(std::memchr(q, '\n', static_cast<size_t>(stop - q)));
          ++b.extra_fields;
          out.edge(src, dst);
          p = nl != nullptr ? nl + 1 : stop;
          continue;
        }
      }
    }
    const uint8_t* nl = static_cast<const uint8_t*>(std::memchr(line, '\n', static_cast<size_t>(stop - line)));
    const uint8_t* end = nl != nullptr ? nl : stop;
    p = nl != nullptr ? nl + 1 : stop;
    take_line(line, end, b, out);
  }
  out.finish();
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
  runtime::Tasks tasks;
  tasks.reserve(pieces);
  for (size_t i = 0; i < pieces; ++i) {
    tasks.emplace_back([&out, &ran, &cuts, region, destination_pass, i] {
      parse_edge_lines_into(region.subspan(cuts[i], cuts[i + 1] - cuts[i]), destination_pass, out[i]);
      ran[i] = 1;
    });
  }
  runtime::worker_pool_start();
  runtime::run_scoped_or_inline(std::move(tasks), 0, pieces);
  for (uint8_t r : ran) {
    if (r == 0) base::panic("every parse task ran");
  }
  return out;
}

}  // namespace orvane_engine::ingest
