/*
 * Computes counts, 128-bit sums and modulo histograms from column blocks mapped into memory. A
 * route judges whether the shard's column may answer, then a block function has run_block open and
 * map the store, split the block into ranges and run a visitor over each on the worker pool, and
 * merges the partials. Results have three outcomes throughout: an error, nothing (use the live
 * path) or a value, and a value of zero is a real answer. Visitors walk 64-byte lines whose first
 * word carries the kind and whose other seven are values or empty slots. Calls share the shard's
 * mapping cache and miss counter, and one process-wide open hook.
 */
#include "orvane_engine/src/column/column_scan.hpp"

#include <fcntl.h>
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

#include "base/src/panic.hpp"
#include "orvane_engine/src/image/build_frame.hpp"
#include "orvane_engine/src/runtime/pool_sizing.hpp"
#include "orvane_engine/src/runtime/settings.hpp"
#include "orvane_engine/src/store/column_map.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/store/store_state.hpp"
#include "orvane_engine/src/runtime/worker_pool.hpp"

namespace orvane_engine::column {

namespace {

// Ranges are cut to multiples of this, so a visitor is handed whole pages and no 64-byte line is
// split between two tasks.
constexpr uint64_t kPage = 4096;
// The pieces a range hands its visitor.
constexpr uint64_t kVisitPiece = 1ull << 20;

using u128 = unsigned __int128;

// Process-wide, so a replacement affects the readers of every shard. The release store in the
// setter pairs with the acquire load in store_open; null selects the kernel's open.
std::atomic<io::OpenFn> g_store_open{nullptr};

int store_open(const char* path) {
  const io::OpenFn f = g_store_open.load(std::memory_order_acquire);
  return (f != nullptr ? f : io::kernel_open)(path, O_RDONLY | O_CLOEXEC, 0);
}

// The op is a template argument, so the choice is made at compile time and costs nothing per
// value. Ops 10 and 11 share the unsigned tests because equality does not depend on sign. An op
// outside 0..11 passes nothing.
template <uint8_t Op>
inline bool cmp_fixed(uint64_t v, uint64_t t) noexcept {
  const auto sv = static_cast<int64_t>(v), st = static_cast<int64_t>(t);
  if constexpr (Op == 0) return v > t;
  if constexpr (Op == 1) return v >= t;
  if constexpr (Op == 2) return v < t;
  if constexpr (Op == 3) return v <= t;
  if constexpr (Op == 4 || Op == 10) return v == t;
  if constexpr (Op == 5 || Op == 11) return v != t;
  if constexpr (Op == 6) return sv > st;
  if constexpr (Op == 7) return sv >= st;
  if constexpr (Op == 8) return sv < st;
  if constexpr (Op == 9) return sv <= st;
  return false;
}

// Calls f(std::integral_constant<uint8_t, op>) for op 0..11.
template <class F>
inline auto with_op(uint8_t op, F&& f) {
  // Turns the runtime op into a type once per piece, so the loops inside f are compiled for one
  // comparison. An unknown op becomes 255, which the comparison templates answer with false.
  switch (op) {
    case 0: return f(std::integral_constant<uint8_t, 0>{});
    case 1: return f(std::integral_constant<uint8_t, 1>{});
    case 2: return f(std::integral_constant<uint8_t, 2>{});
    case 3: return f(std::integral_constant<uint8_t, 3>{});
    case 4: return f(std::integral_constant<uint8_t, 4>{});
    case 5: return f(std::integral_constant<uint8_t, 5>{});
    case 6: return f(std::integral_constant<uint8_t, 6>{});
    case 7: return f(std::integral_constant<uint8_t, 7>{});
    case 8: return f(std::integral_constant<uint8_t, 8>{});
    case 9: return f(std::integral_constant<uint8_t, 9>{});
    case 10: return f(std::integral_constant<uint8_t, 10>{});
    case 11: return f(std::integral_constant<uint8_t, 11>{});
    default: return f(std::integral_constant<uint8_t, 255>{});
  }
}

// Only the high four bits of the first byte decide; the low four may hold anything. The visitors
// skip a line of another kind whole.
inline bool is_line(const uint8_t* c) noexcept { return (c[0] & 0xF0) == kColumnLineKind; }

// A stored word: little-endian, as the machine reads it.
inline uint64_t word_at(const uint8_t* p) noexcept {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// The seven words of a line, each handed to f.
template <class F>
inline void each_word(const uint8_t* c, F&& f) noexcept {
  // Starts at 1 because word 0 holds the kind and must not be taken for a value.
  for (size_t k = 1; k < 8; ++k) f(word_at(c + 8 * k));
}

// Runs one task per range of the block's extent: visit(partial, bytes, len)
// over every piece read of range i into partials[i]. Nothing when the store
// is gone at open; no ranges for an extent of 0 (nothing opened).
template <class Partial, class Visit>
io_conveyor::IoResult<std::optional<std::vector<Partial>>> run_block(const ColumnBlock& block, uint64_t width,
                                                        store::ColumnMapCache* maps, const Partial& init, Visit visit) {
  using Out = std::optional<std::vector<Partial>>;
  const uint64_t extent = block.extent();
  // An engaged, empty list: the caller merges no partials and answers zero. Returning nothing here
  // would send the scan to the live path instead.
  if (extent == 0) return Out{std::vector<Partial>{}};
  // Read in place from the page cache: the store is written buffered at
  // the checkpoint and is small beside the image.
  const int raw = store_open(block.path.c_str());
  if (raw < 0) {
    // A missing store is not an error but a reason to use the live path, and the cached mapping is
    // dropped with it. Other open failures go back as errors and leave the cache alone.
    if (errno == ENOENT) {
      if (maps != nullptr) maps->forget();
      return Out{};
    }
    return io_conveyor::IoError::os(errno);
  }
  image::UniqueFd fd(raw);
  auto mapped = maps != nullptr ? maps->get(fd.get()) : store::column_map(fd.get());
  if (!mapped.ok()) return mapped.error();
  const store::ColumnMappingRef map = std::move(mapped.value());
  // A mapping stays valid after its descriptor is closed, so the descriptor need not be held while
  // the tasks run. The local map reference is what they read through.
  fd.reset();
  // A store that grew after the gate looked is read as far as it was mapped.
  const auto ranges = column_range_split(std::min(extent, map->len > block.offset ? map->len - block.offset : 0),
                                         width);
  // Sized in full before any task starts, so the elements do not move while tasks hold references
  // to them. Each task writes only its own slot, which is why no lock is needed.
  std::vector<Partial> partials(ranges.size(), init);
  // A plain bool array gives each task its own byte to write. std::vector<bool> packs flags into
  // shared words, and neighbouring tasks would race on them. The trailing parentheses start the
  // flags as false.
  std::unique_ptr<bool[]> ran(new bool[ranges.size()]());
  runtime::Tasks tasks;
  tasks.reserve(ranges.size());
  for (size_t i = 0; i < ranges.size(); ++i) {
    tasks.emplace_back([&, i] {
      // Both ends round down the same way, so where one range ends at the offset the next begins,
      // no page is skipped or read twice. A partial page at the end is left out: with the block at
      // 8192 and a range of 0 to 10000, the end 18192 rounds to 16384 and two pages are read.
      const uint64_t from = (block.offset + ranges[i].first) / kPage * kPage;
      const uint64_t to = (block.offset + ranges[i].second) / kPage * kPage;
      for (uint64_t pos = from; pos < to; pos += kVisitPiece) {
        visit(partials[i], map->addr + pos, std::min(kVisitPiece, to - pos));
      }
      ran[i] = true;
    });
  }
  runtime::worker_pool_start();
  // The tasks capture this frame by reference, so they must all have finished before the partials
  // are read or the function returns.
  runtime::run_scoped_or_inline(std::move(tasks), 0, 0);
  for (size_t i = 0; i < ranges.size(); ++i) {
    // A range that did not run would leave its partial at the initial value and make the merged
    // answer too small without any sign of it.
    if (!ran[i]) base::panic("the gate ran every column range");
  }
  return Out{std::move(partials)};
}

uint64_t pool_width() { return runtime::pool_size_once().width; }

// A usable block of values built from the image at `watermark`. The words
// of a bit column are bits of many records, never one record's value, so
// the value answers pass it over.
bool value_block_of_image(const ColumnBlock& block, uint64_t watermark) {
  // The watermark must match exactly: a block from an older or a newer image is refused alike.
  return block.usable && block.header.kind != kColumnKindBits && block.header.watermark == watermark;
}

// The block of a ready column, judged as every column path judges it.
enum class Judged { kBlock, kNotReady, kMiss };
// The block is set only with kBlock, so the verdict must be checked before it is dereferenced.
struct Judgement {
  Judged verdict = Judged::kNotReady;
  std::optional<ColumnBlock> block;
};

// The column half's common start: ready, fresh, a usable block of the
// current image. An error of the gate is the answer.
io_conveyor::IoResult<Judgement> judge(store::ShardEngine& engine, uint64_t key) {
  // The range test comes first, so column_ready is not asked about a key beyond the maximum.
  // Either failure counts as not ready, not as a miss.
  if (key > kColumnKeyMax || !column_ready(engine, key)) return Judgement{};
  if (!column_precheck(engine)) return Judgement{Judged::kMiss, {}};
  auto gate = column_gate(engine, key);
  if (!gate.ok()) return gate.error();
  std::optional<ColumnBlock>& block = gate.value();
  // Read after the gate has returned its block, so a block that no longer matches the image's
  // current watermark is turned down on the next line.
  const uint64_t watermark = engine.store->image.image_watermark.load(std::memory_order_acquire);
  if (!block || !value_block_of_image(*block, watermark)) return Judgement{Judged::kMiss, {}};
  return Judgement{Judged::kBlock, std::move(block)};
}

void count_miss(store::ShardEngine& engine) { engine.store->columns.miss_count.fetch_add(1, std::memory_order_acq_rel); }

// The route's answer from a judged block: a store gone at open is a miss.
template <class T>
io_conveyor::IoResult<std::optional<T>> routed(store::ShardEngine& engine, io_conveyor::IoResult<Judgement> j,
                                  const std::function<io_conveyor::IoResult<std::optional<T>>(const ColumnBlock&)>& read) {
  if (!j.ok()) return j.error();
  if (j.value().verdict == Judged::kNotReady) return std::optional<T>{};
  if (j.value().verdict == Judged::kMiss) {
    count_miss(engine);
    return std::optional<T>{};
  }
  // Reached only for kBlock. The read can still come back with nothing if the store vanished since
  // the gate, and that counts as one miss; an error counts none.
  auto answer = read(*j.value().block);
  if (answer.ok() && !answer.value()) count_miss(engine);
  return answer;
}

}  // namespace

BucketMethod bucket_method(uint64_t n, bool magic) noexcept {
  BucketMethod m;
  m.n = n;
  if (!magic) return m;
  // Covers n = 1 too: the mask is 0 and every value lands in bucket 0.
  if (std::has_single_bit(n)) {
    m.form = BucketMethod::Form::kMask;
    m.mask = n - 1;
    return m;
  }
  // s is the floor of log2(n). As n is not a power of two here, 2^s < n < 2^(s+1), so 2^(64+s) / n
  // lies between 2^63 and 2^64 and q fits in 64 bits.
  const unsigned s = static_cast<unsigned>(std::bit_width(n) - 1);
  const u128 top = u128{1} << (64 + s);
  const auto q = static_cast<uint64_t>(top / n);
  // The remainder of top / n. The low 64 bits of top are zero, so the wrapping 0 - q * n gives it
  // exactly.
  const uint64_t r = static_cast<uint64_t>(0) - q * n;
  const uint64_t e = (u128{r} * 2 >= n) ? 1 : 0;
  m.form = BucketMethod::Form::kReciprocal;
  // The true multiplier, floor(2^(65+s) / n) + 1, needs 65 bits; the top bit wraps away here and
  // bucket_of puts it back. For n = 10: s = 3, r = 8, e = 1, and the stored value is
  // 0x999999999999999A.
  m.multiplier = 2 * q + 1 + e;
  m.shift = s;
  return m;
}

uint64_t bucket_of(const BucketMethod& m, uint64_t v) noexcept {
  switch (m.form) {
    case BucketMethod::Form::kMask:
      return v & m.mask;
    case BucketMethod::Form::kReciprocal: {
      const auto h = static_cast<uint64_t>((u128{v} * m.multiplier) >> 64);
      // Half of v + h, computed without the carry that v + h could lose; adding v stands in for
      // the multiplier's dropped top bit. For v = 27, n = 10: h = 16, t = 5 + 16 = 21, 21 >> 3 =
      // 2, and 27 - 20 leaves bucket 7.
      const uint64_t t = ((v - h) >> 1) + h;
      return v - (t >> m.shift) * m.n;
    }
    case BucketMethod::Form::kRemainder:
      break;
  }
  return v % m.n;
}

std::optional<std::string> column_hist_buckets_refusal(uint64_t n_buckets) {
  if (n_buckets == 0) return std::string("n_buckets must be > 0");
  if (n_buckets > kColumnHistMaxBuckets) {
    return "n_buckets " + std::to_string(n_buckets) + " is above the limit of " +
           std::to_string(kColumnHistMaxBuckets) + " buckets";
  }
  return std::nullopt;
}

namespace {

// The lanes of a line that hold values: all but the first (the kind word).
inline __m256i lanes_first() { return _mm256_setr_epi64x(0, -1, -1, -1); }

// Lanes of `v` passing Op against `t`, both already biased for unsigned ops.
template <uint8_t Op>
inline __m256i pass_lanes(__m256i v, __m256i t) {
  // AVX2 offers only signed greater-than and equality for 64-bit lanes. The other tests swap the
  // operands or invert the result: v >= t is computed as not (t > v).
  const __m256i ones = _mm256_set1_epi64x(-1);
  if constexpr (Op == 0 || Op == 6) return _mm256_cmpgt_epi64(v, t);
  if constexpr (Op == 1 || Op == 7) return _mm256_xor_si256(_mm256_cmpgt_epi64(t, v), ones);
  if constexpr (Op == 2 || Op == 8) return _mm256_cmpgt_epi64(t, v);
  if constexpr (Op == 3 || Op == 9) return _mm256_xor_si256(_mm256_cmpgt_epi64(v, t), ones);
  if constexpr (Op == 4 || Op == 10) return _mm256_cmpeq_epi64(v, t);
  if constexpr (Op == 5 || Op == 11) return _mm256_xor_si256(_mm256_cmpeq_epi64(v, t), ones);
  return _mm256_setzero_si256();
}

template <uint8_t Op>
uint64_t count_lines(uint64_t threshold, const uint8_t* bytes, uint64_t len) noexcept {
  // Flipping the sign bit of both sides makes the signed compare follow unsigned order. With v =
  // 2^63 and t = 1, the raw lanes would say v is smaller; flipped, v becomes 0 and t becomes
  // INT64_MIN + 1, so v > t passes.
  constexpr bool kUnsigned = Op <= 5;
  const __m256i bias = _mm256_set1_epi64x(kUnsigned ? INT64_MIN : 0);
  const __m256i t = _mm256_xor_si256(_mm256_set1_epi64x(static_cast<int64_t>(threshold)), bias);
  const __m256i empty = _mm256_set1_epi64x(-1);
  const __m256i first = lanes_first();
  uint64_t count = 0;
  for (uint64_t off = 0; off + 64 <= len; off += 64) {
    const uint8_t* c = bytes + off;
    if (!is_line(c)) continue;
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + 32));
    // Emptiness is tested on the raw words, before the bias changes them. The mask also clears
    // lane 0, or the kind word could be counted as a value.
    const __m256i keep_lo = _mm256_andnot_si256(_mm256_cmpeq_epi64(lo, empty), first);
    const __m256i keep_hi = _mm256_xor_si256(_mm256_cmpeq_epi64(hi, empty), empty);
    const __m256i p_lo = _mm256_and_si256(pass_lanes<Op>(_mm256_xor_si256(lo, bias), t), keep_lo);
    const __m256i p_hi = _mm256_and_si256(pass_lanes<Op>(_mm256_xor_si256(hi, bias), t), keep_hi);
    // One bit per word: the low half gives bits 0..3, the high half bits 4..7. If words 2 and 5
    // pass, m is 4 | 32 = 36 and two are counted.
    const int m = _mm256_movemask_pd(_mm256_castsi256_pd(p_lo)) | _mm256_movemask_pd(_mm256_castsi256_pd(p_hi)) << 4;
    count += static_cast<unsigned>(__builtin_popcount(static_cast<unsigned>(m)));
  }
  return count;
}

}  // namespace

uint64_t column_count_visit(uint8_t op, uint64_t threshold, const uint8_t* bytes, uint64_t len) noexcept {
  return with_op(op, [&](auto o) -> uint64_t { return count_lines<decltype(o)::value>(threshold, bytes, len); });
}

// Adds to acc and does not reset it, so one accumulator can take many pieces. The piece is summed
// in locals and folded in once at the end.
void column_sum_visit(uint8_t op, uint64_t threshold, const uint8_t* bytes, uint64_t len, ColumnSum& acc) noexcept {
  with_op(op, [&](auto o) {
    constexpr uint8_t kOp = decltype(o)::value;
    constexpr bool kSigned = kOp >= 6 && kOp <= 11;
    uint64_t count = 0;
    u128 sum = 0;
    for (uint64_t off = 0; off + 64 <= len; off += 64) {
      const uint8_t* c = bytes + off;
      if (!is_line(c)) continue;
      each_word(c, [&](uint64_t v) {
        // The empty word is dropped before the comparison. It has the same bits as a signed -1, so
        // such a word adds to neither the count nor the sum under signed ops.
        if (v == kColumnEmpty || !cmp_fixed<kOp>(v, threshold)) return;
        ++count;
        if constexpr (kSigned) {
          // Sign-extends to 128 bits before adding, so a stored -5 lowers the total by 5.
          // Zero-extended, it would add 2^64 - 5.
          sum += static_cast<u128>(static_cast<__int128>(static_cast<int64_t>(v)));
        } else {
          sum += v;
        }
      });
    }
    // Both words are joined so that a carry out of low reaches high. The sum wraps modulo 2^128,
    // which is also correct two's complement addition for signed totals.
    const u128 total = ((u128{acc.high} << 64) | acc.low) + sum;
    acc.count += count;
    acc.high = static_cast<uint64_t>(total >> 64);
    acc.low = static_cast<uint64_t>(total);
  });
}

// counts must have room for m.n entries, as a bucket can be any index below that. Counts are added
// to what is already there.
void column_hist_visit(const BucketMethod& m, uint64_t* counts, const uint8_t* bytes, uint64_t len) noexcept {
  for (uint64_t off = 0; off + 64 <= len; off += 64) {
    const uint8_t* c = bytes + off;
    if (!is_line(c)) continue;
    each_word(c, [&](uint64_t v) {
      if (v != kColumnEmpty) ++counts[bucket_of(m, v)];
    });
  }
}

io_conveyor::IoResult<std::optional<uint64_t>> column_block_count(const ColumnBlock& block, uint8_t op, uint64_t threshold,
                                                     uint64_t width, store::ColumnMapCache* maps) {
  auto parts = run_block<uint64_t>(block, width, maps, 0, [&](uint64_t& p, const uint8_t* b, uint64_t len) {
    p += column_count_visit(op, threshold, b, len);
  });
  if (!parts.ok()) return parts.error();
  // Passes on that the store was gone, which must stay distinct from a total of 0.
  if (!parts.value()) return std::optional<uint64_t>{};
  uint64_t total = 0;
  for (uint64_t p : *parts.value()) total += p;
  return std::optional<uint64_t>{total};
}

io_conveyor::IoResult<std::optional<ColumnSum>> column_block_sum(const ColumnBlock& block, uint8_t op, uint64_t threshold,
                                                    uint64_t width, store::ColumnMapCache* maps) {
  auto parts = run_block<ColumnSum>(block, width, maps, ColumnSum{}, [&](ColumnSum& p, const uint8_t* b, uint64_t len) {
    column_sum_visit(op, threshold, b, len, p);
  });
  if (!parts.ok()) return parts.error();
  if (!parts.value()) return std::optional<ColumnSum>{};
  ColumnSum total;
  for (const ColumnSum& p : *parts.value()) {
    // Merged as whole 128-bit numbers; adding the high and low words separately would lose the
    // carry between them.
    const u128 t = ((u128{total.high} << 64) | total.low) + ((u128{p.high} << 64) | p.low);
    total = ColumnSum{total.count + p.count, static_cast<uint64_t>(t >> 64), static_cast<uint64_t>(t)};
  }
  return std::optional<ColumnSum>{total};
}

io_conveyor::IoResult<std::optional<std::vector<uint64_t>>> column_block_hist(const ColumnBlock& block, uint64_t n_buckets,
                                                                 bool magic, uint64_t width, store::ColumnMapCache* maps) {
  const BucketMethod m = bucket_method(n_buckets, magic);
  using Counts = std::vector<uint64_t>;
  auto parts = run_block<Counts>(block, width, maps, Counts{}, [&](Counts& p, const uint8_t* b, uint64_t len) {
    // Each partial starts empty and is allocated by its own task on the first piece, so a range
    // without whole pages allocates nothing and the merge loop skips it.
    if (p.empty()) p.assign(n_buckets, 0);
    column_hist_visit(m, p.data(), b, len);
  });
  if (!parts.ok()) return parts.error();
  if (!parts.value()) return std::optional<Counts>{};
  // Built at full size whatever the partials hold, so an empty block answers n_buckets zeros and
  // not an empty vector.
  Counts total(n_buckets, 0);
  for (const Counts& p : *parts.value()) {
    for (size_t i = 0; i < p.size(); ++i) total[i] += p[i];
  }
  return std::optional<Counts>{std::move(total)};
}

io_conveyor::IoResult<std::optional<std::vector<uint64_t>>> column_backed_hist(store::ShardEngine& engine, uint64_t key,
                                                                  uint64_t n_buckets) {
  using Out = std::optional<std::vector<uint64_t>>;
  if (key > kColumnKeyMax || !column_precheck(engine)) return Out{};
  auto gate = column_gate(engine, key);
  if (!gate.ok()) return gate.error();
  const std::optional<ColumnBlock>& block = gate.value();
  // A block of another image than the current one misses what changed since.
  const uint64_t watermark = engine.store->image.image_watermark.load(std::memory_order_acquire);
  // A watermark of 0 gives nothing even when the block carries 0 as well.
  if (!block || watermark == 0 || !value_block_of_image(*block, watermark)) return Out{};
  return column_block_hist(*block, n_buckets, runtime::colhist_magic(), pool_width(), &engine.store->columns.maps);
}

io_conveyor::IoResult<std::optional<uint64_t>> column_count_route(store::ShardEngine& engine, uint64_t field_offset, uint8_t op,
                                                     uint64_t threshold) {
  // Such an op passes no value, so letting it through would return a count of 0 as if it were an
  // answer.
  if (op > 11) return std::optional<uint64_t>{};
  return routed<uint64_t>(engine, judge(engine, field_offset), [&](const ColumnBlock& b) {
    return column_block_count(b, op, threshold, pool_width(), &engine.store->columns.maps);
  });
}

io_conveyor::IoResult<std::optional<ColumnSum>> column_sum_route(store::ShardEngine& engine, uint64_t field_offset, uint8_t op,
                                                    uint64_t threshold) {
  if (op > 11) return std::optional<ColumnSum>{};
  return routed<ColumnSum>(engine, judge(engine, field_offset), [&](const ColumnBlock& b) {
    return column_block_sum(b, op, threshold, pool_width(), &engine.store->columns.maps);
  });
}

io_conveyor::IoResult<std::optional<std::vector<uint64_t>>> column_hist_route(store::ShardEngine& engine, uint64_t field_offset,
                                                                 uint64_t n_buckets) {
  using Out = std::optional<std::vector<uint64_t>>;
  // Readiness is settled here because column_backed_hist does not check it. From this point on,
  // each return of nothing counts one miss.
  if (field_offset > kColumnKeyMax || !column_ready(engine, field_offset)) return Out{};
  // More buckets than a column histogram allocates for: the live path counts.
  if (column_hist_buckets_refusal(n_buckets)) {
    count_miss(engine);
    return Out{};
  }
  auto answer = column_backed_hist(engine, field_offset, n_buckets);
  // column_backed_hist counts no miss itself, so one raise here covers every reason it may have
  // had for giving nothing.
  if (answer.ok() && !answer.value()) count_miss(engine);
  return answer;
}

void set_column_store_open(io::OpenFn open) noexcept { g_store_open.store(open, std::memory_order_release); }

uint64_t column_miss_count(const store::ShardEngine& engine) {
  return engine.store->columns.miss_count.load(std::memory_order_acquire);
}

}  // namespace orvane_engine::column
