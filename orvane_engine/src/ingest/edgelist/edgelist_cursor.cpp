#include "orvane_engine/src/ingest/edgelist/edgelist_cursor.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>
#include <utility>

#include "base/src/panic.hpp"
#include "orvane_engine/src/ingest/edgelist/edge_container.hpp"
#include "orvane_engine/src/runtime/pool_sizing.hpp"
#include "orvane_engine/src/runtime/worker_pool.hpp"

namespace orvane_engine::ingest {
namespace {

// Enough for one chunk's pieces on a wide pool.
constexpr size_t kMaxSpares = 32;

uint64_t pool_width() { return std::max<uint64_t>(runtime::pool_size_once().width, 1); }

// Below this many ids a call's bitmap is set and read back on the calling
// thread: a pool run costs more than it saves.
constexpr size_t kIdsPerPiece = 8192;

// Ascending without repeats. A batch's ids are many and mostly small, so
// an LSD radix sort over 11-bit digits, skipping the digits every id shares,
// beats a comparison sort by far; short lists take the comparison sort.
// Ids that lie close together (a window of an edge list over a node range
// a few hundred times the window) are set as bits of the range and read back
// in order: one scattered write and a scan of a word per 64 ids, no sort.
// The map is this thread's, every word zero between calls (each is cleared
// as it is read back).
bool bitmap_unique(std::vector<uint64_t>& ids, uint64_t width) {
  constexpr uint64_t kSpanPerId = 256;
  uint64_t lo = ids[0];
  uint64_t hi = ids[0];
  for (uint64_t v : ids) {
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  // The map stays under 2 MiB, whatever a call's size.
  constexpr uint64_t kMaxWords = uint64_t{1} << 18;
  const uint64_t span = hi - lo;
  if (span / kSpanPerId >= ids.size() || span / 64 >= kMaxWords) return false;
  thread_local std::vector<uint64_t> bits;
  const size_t words = static_cast<size_t>(span / 64 + 1);
  if (bits.size() < words) bits.assign(words, 0);
  uint64_t* const map = bits.data();
  // Reads back words [w0, w1) into ids from `out` on, clearing each.
  const auto read_back = [map, lo, &ids](size_t w0, size_t w1, size_t out) {
    for (size_t w = w0; w < w1; ++w) {
      uint64_t x = map[w];
      if (x == 0) continue;
      map[w] = 0;
      const uint64_t base = lo + 64 * static_cast<uint64_t>(w);
      while (x != 0) {
        ids[out++] = base + static_cast<uint64_t>(__builtin_ctzll(x));
        x &= x - 1;
      }
    }
    return out;
  };
  const size_t pieces = static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(width, 1), ids.size() / kIdsPerPiece));
  if (pieces < 2) {
    for (uint64_t v : ids) map[(v - lo) / 64] |= uint64_t{1} << ((v - lo) % 64);
    ids.resize(read_back(0, words, 0));
    return true;
  }
  // On the pool the scattered writes, then the count of each slice of the
  // map, then its read-back at the count of the slices before it. Every id
  // is read before the first is written back, so the read-back may overwrite
  // them in place.
  const auto cut = [pieces](size_t total, size_t i) { return total / pieces * i + std::min(i, total % pieces); };
  const auto on_pool = [pieces](auto&& fn) {
    runtime::Tasks tasks;
    tasks.reserve(pieces);
    for (size_t i = 0; i < pieces; ++i) tasks.emplace_back([&fn, i] { fn(i); });
    runtime::worker_pool_start();
    runtime::run_scoped_or_inline(std::move(tasks), 0, pieces);
  };
  on_pool([&](size_t i) {
    for (size_t k = cut(ids.size(), i); k < cut(ids.size(), i + 1); ++k) {
      const uint64_t d = ids[k] - lo;
      std::atomic_ref<uint64_t>(map[d / 64]).fetch_or(uint64_t{1} << (d % 64), std::memory_order_relaxed);
    }
  });
  std::vector<size_t> at(pieces + 1, 0);
  on_pool([&](size_t i) {
    size_t n = 0;
    for (size_t w = cut(words, i); w < cut(words, i + 1); ++w) n += static_cast<size_t>(__builtin_popcountll(map[w]));
    at[i + 1] = n;
  });
  for (size_t i = 0; i < pieces; ++i) at[i + 1] += at[i];
  on_pool([&](size_t i) { read_back(cut(words, i), cut(words, i + 1), at[i]); });
  ids.resize(at[pieces]);
  return true;
}

}  // namespace

void sort_unique_ids(std::vector<uint64_t>& ids, uint64_t width) {
  if (ids.size() < 256) {
    std::sort(ids.begin(), ids.end());
  } else if (bitmap_unique(ids, width)) {
    return;
  } else {
    constexpr unsigned kBits = 11;
    constexpr unsigned kDigits = (64 + kBits - 1) / kBits;
    constexpr size_t kBuckets = size_t{1} << kBits;
    // The bits where ids differ: digits outside them are skipped, and only
    // the others are counted (ids below 4 M differ in two digits of six).
    uint64_t any = 0;
    uint64_t all = ~uint64_t{0};
    for (uint64_t v : ids) {
      any |= v;
      all &= v;
    }
    const uint64_t differ = any ^ all;
    unsigned used[kDigits];
    unsigned n_used = 0;
    for (unsigned d = 0; d < kDigits; ++d) {
      if (((differ >> (d * kBits)) & (kBuckets - 1)) != 0) used[n_used++] = d;
    }
    // Every such digit's histogram in one read of the ids.
    std::vector<size_t> count(kDigits * kBuckets);
    for (uint64_t v : ids) {
      for (unsigned k = 0; k < n_used; ++k) {
        const unsigned d = used[k];
        ++count[d * kBuckets + ((v >> (d * kBits)) & (kBuckets - 1))];
      }
    }
    std::vector<uint64_t> tmp(ids.size());
    for (unsigned k = 0; k < n_used; ++k) {
      const unsigned d = used[k];
      size_t* c = count.data() + d * kBuckets;
      const unsigned shift = d * kBits;
      size_t at = 0;
      for (size_t b = 0; b < kBuckets; ++b) at += std::exchange(c[b], at);
      for (uint64_t v : ids) tmp[c[(v >> shift) & (kBuckets - 1)]++] = v;
      ids.swap(tmp);
    }
  }
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

uint64_t cursor_buffer_bytes(uint64_t request, uint64_t width) {
  const uint64_t cap = std::max<uint64_t>(width, 1) * kBufferPerWorker;
  const uint64_t size = std::min(request, cap);
  return std::max<uint64_t>((size + 4095) & ~uint64_t{4095}, 4096);
}

base::Result<std::unique_ptr<EdgelistCursor>> EdgelistCursor::open(const std::string& path, uint64_t buffer_request,
                                                                    bool destination_pass,
                                                                    std::optional<uint64_t> limit,
                                                                    const CustomsSys& sys) {
  std::unique_ptr<EdgelistCursor> c(new EdgelistCursor());
  if (is_synth_path(path)) {
    if (limit) return base::error(path + ": a byte limit has no meaning for a synthetic source");
    if (destination_pass) {
      return base::error("EdgelistCursor: a synthetic source has no destination pass (every id is a source)");
    }
    base::Result<SynthSource> s = synth_source_parse(path);
    if (!s.ok()) return base::error(s.take_error());
    c->synth_ = s.value();
    return c;
  }
  c->path_ = path;
  c->destination_pass_ = destination_pass;
  c->buffer_bytes_ = cursor_buffer_bytes(buffer_request, pool_width());
  base::Result<CustomsFd> fd = customs_open_direct(path, CustomsMode::kRead, sys);
  if (!fd.ok()) return base::error(fd.take_error());
  base::Result<uint64_t> size = customs_regular_size(fd.value().get(), path, CustomsMode::kRead, sys);
  if (!size.ok()) return base::error(size.take_error());
  base::Result<uint64_t> end = customs_range_end(fd.value().get(), path, size.value(), limit, sys);
  if (!end.ok()) return base::error(end.take_error());
  c->range_end_ = end.value();
  c->parse_ = std::make_shared<ChunkParse>();
  c->parse_->destination_pass = destination_pass;
  // Each chunk is parsed on the reader thread as soon as it is read, so the
  // parse of the next chunks overlaps this caller's use of the last batch.
  auto reader = CustomsReader::start(
      std::move(fd.value()), path, c->range_end_, c->buffer_bytes_, sys,
      [parse = c->parse_](ReadChunk& chunk) { return prepare_chunk(*parse, chunk); });
  if (!reader.ok()) return base::error(reader.take_error());
  c->reader_ = std::move(reader.value());
  return c;
}

void EdgelistCursor::close() noexcept {
  if (reader_) reader_->stop();
  queue_.clear();
  lent_.clear();
  spans_.clear();
  drop_parse_state();
  first_sample_.reset();
}

void EdgelistCursor::drop_parse_state() noexcept {
  // The reader is stopped: nothing else touches the parse's state.
  if (!parse_) return;
  std::lock_guard<std::mutex> lock(parse_->mu);
  parse_->spares.clear();
  parse_->carry.clear();
  parse_->carry.shrink_to_fit();
}

base::Result<uint64_t> EdgelistCursor::next_edges(uint64_t max_edges, std::vector<uint8_t>& edges,
                                                 std::vector<uint64_t>& ids) {
  edges.clear();
  ids.clear();
  uint64_t produced = 0;
  if (synth_) {
    produced = synth_next_edges(*synth_, max_edges, edges, ids);
  } else {
    take_back_lent();
    base::Result<uint64_t> r = next_file(max_edges, spans_, ids);
    if (!r.ok()) {
      edges.clear();
      ids.clear();
      return r;
    }
    produced = r.value();
    size_t bytes = 0;
    for (const std::span<const uint8_t>& s : spans_) bytes += s.size();
    edges.reserve(bytes);
    for (const std::span<const uint8_t>& s : spans_) edges.insert(edges.end(), s.begin(), s.end());
    spans_.clear();
    take_back_lent();
  }
  edges_.fetch_add(produced, std::memory_order_relaxed);
  sort_unique_ids(ids, pool_width());
  return produced;
}

base::Result<uint64_t> EdgelistCursor::next_edge_spans(uint64_t max_edges, std::vector<std::span<const uint8_t>>& edges,
                                                       std::vector<uint64_t>& ids, std::vector<uint8_t>& room,
                                                       bool sort_ids) {
  edges.clear();
  if (synth_) {
    base::Result<uint64_t> n = next_edges(max_edges, room, ids);
    if (n.ok() && !room.empty()) edges.emplace_back(room.data(), room.size());
    return n;
  }
  ids.clear();
  take_back_lent();
  base::Result<uint64_t> r = next_file(max_edges, edges, ids);
  if (!r.ok()) {
    edges.clear();
    ids.clear();
    return r;
  }
  edges_.fetch_add(r.value(), std::memory_order_relaxed);
  if (sort_ids) sort_unique_ids(ids, pool_width());
  return r;
}

void EdgelistCursor::take_back_lent() {
  if (lent_.empty()) return;
  if (parse_) parse_->give_spares(lent_);
  lent_.clear();
}

base::Error EdgelistCursor::fail(std::string text) {
  // Whatever went wrong, the stream cannot be trusted to go on: the reader
  // stops and every buffer is freed now, not when the handle goes.
  failed_ = true;
  if (reader_) reader_->stop();
  queue_.clear();
  lent_.clear();
  consumed_ = 0;
  drop_parse_state();
  return base::error(std::move(text));
}

void EdgelistCursor::push(EdgeBatch&& batch) {
  malformed_.fetch_add(batch.malformed, std::memory_order_relaxed);
  extra_fields_.fetch_add(batch.extra_fields, std::memory_order_relaxed);
  if (!first_sample_ && batch.sample) first_sample_ = std::move(batch.sample);
  if (batch.edge_count != 0) {
    queue_.push_back(std::move(batch));
  } else if (parse_) {
    std::vector<EdgeBatch> spare;
    spare.push_back(std::move(batch));
    parse_->give_spares(spare);
  }
}

namespace {

// What the reader thread made of one chunk: its batches in file order, then
// the refusal the chunk ends the stream with, if any, or the exception its
// parse threw (thrown again on the caller's thread).
struct PreparedChunk {
  std::vector<EdgeBatch> batches;
  std::optional<std::string> error;
  std::exception_ptr thrown;
};

}  // namespace

std::string EdgelistCursor::refused_text(const std::string& sample) {
  return "edge-list ingest REFUSED (id_overflows_u64): an id in the line " + sample +
         " does not fit u64; it would have wrapped to a different id";
}

std::string EdgelistCursor::no_newline_text(uint64_t offset) {
  return "edge-list ingest: no newline within " + std::to_string(kCarryMax) + " bytes near byte " +
         std::to_string(offset) + ": not a line-oriented edge list (a binary file, or one line?)";
}

bool EdgelistCursor::prepare_chunk(ChunkParse& p, ReadChunk& chunk) {
  auto out = std::make_shared<PreparedChunk>();
  chunk.prepared = out;
  if (p.refused) {
    // The caller fails at the chunk that was refused and reads no further.
    out->error = "edge-list ingest: a chunk after a refused one";
    return false;
  }
  try {
    std::optional<std::string> error = parse_chunk(p, chunk, out->batches);
    if (error) {
      out->error = std::move(error);
      p.refused = true;
    }
  } catch (...) {
    out->thrown = std::current_exception();
    p.refused = true;
  }
  // Its lines are parsed and its tail is in the carry: the buffer goes back
  // to the reader now, not when the caller takes the batches, so that a
  // read into it starts while the parse of the next chunk holds this
  // thread. The queue of prepared chunks still bounds how far ahead the
  // parse runs.
  return true;
}

std::optional<std::string> EdgelistCursor::parse_chunk(ChunkParse& p, const ReadChunk& chunk,
                                                       std::vector<EdgeBatch>& out) {
  const auto emit = [&p, &out](EdgeBatch&& batch) {
    if (!p.first_sample && batch.sample) p.first_sample = *batch.sample;
    out.push_back(std::move(batch));
  };
  std::vector<uint8_t>& carry = p.carry;
  const uint8_t* b = chunk.buffer.data();
  const uint64_t len = chunk.length;
  uint64_t start = 0;
  if (!carry.empty()) {
    const void* nl = std::memchr(b, '\n', len);
    if (nl == nullptr) {
      if (carry.size() + len > kCarryMax) return no_newline_text(chunk.offset);
      carry.insert(carry.end(), b, b + len);
      return std::nullopt;
    }
    const uint64_t i = static_cast<uint64_t>(static_cast<const uint8_t*>(nl) - b);
    if (carry.size() + i > kCarryMax) return no_newline_text(chunk.offset);
    carry.insert(carry.end(), b, b + i);
    emit(parse_edge_lines(carry, p.destination_pass));
    carry.clear();
    start = i + 1;
  }
  const void* last = len > start ? ::memrchr(b + start, '\n', len - start) : nullptr;
  if (last == nullptr) {
    if (carry.size() + (len - start) > kCarryMax) return no_newline_text(chunk.offset);
    carry.insert(carry.end(), b + start, b + len);
    return std::nullopt;
  }
  const uint64_t region_end = static_cast<uint64_t>(static_cast<const uint8_t*>(last) - b) + 1;
  std::vector<EdgeBatch> spares;
  {
    std::lock_guard<std::mutex> lock(p.mu);
    spares.swap(p.spares);
  }
  std::vector<EdgeBatch> batches = parse_edge_region(std::span<const uint8_t>(b + start, region_end - start),
                                                     p.destination_pass, pool_width(), &spares);
  p.give_spares(spares);
  for (EdgeBatch& batch : batches) emit(std::move(batch));
  const uint64_t tail = len - region_end;
  if (tail > kCarryMax) return no_newline_text(chunk.offset);
  carry.assign(b + region_end, b + len);
  if (p.first_sample) return refused_text(*p.first_sample);
  return std::nullopt;
}

void EdgelistCursor::ChunkParse::give_spares(std::vector<EdgeBatch>& batches) {
  std::lock_guard<std::mutex> lock(mu);
  for (EdgeBatch& b : batches) {
    if (spares.size() < kMaxSpares) spares.push_back(std::move(b));
  }
  batches.clear();
}

base::Status EdgelistCursor::take_chunk(ReadChunk& chunk) {
  struct GiveBack {
    CustomsReader* reader;
    ReadChunk& chunk;
    ~GiveBack() { reader->give_back(std::move(chunk.buffer)); }
  } give_back{reader_.get(), chunk};
  auto prepared = std::static_pointer_cast<PreparedChunk>(chunk.prepared);
  if (!prepared) base::panic("EdgelistCursor: a chunk came without its parse");
  if (prepared->thrown) std::rethrow_exception(prepared->thrown);
  for (EdgeBatch& batch : prepared->batches) push(std::move(batch));
  if (prepared->error) return base::error(*prepared->error);
  return base::ok_status();
}

base::Result<uint64_t> EdgelistCursor::next_file(uint64_t max_edges, std::vector<std::span<const uint8_t>>& spans,
                                                 std::vector<uint64_t>& ids) {
  if (failed_) return base::error(kAlreadyFailedText);
  // What a call yields is bounded by the stream, not by max_edges.
  const uint64_t expect = std::min<uint64_t>(max_edges, 65536);
  ids.reserve(expect);
  uint64_t produced = 0;
  while (true) {
    while (!queue_.empty() && produced < max_edges) {
      EdgeBatch& front = queue_.front();
      const uint64_t n = std::min(max_edges - produced, front.edge_count - consumed_);
      if (!destination_pass_) spans.emplace_back(front.edges.data() + consumed_ * kEdgeBytes, n * kEdgeBytes);
      ids.insert(ids.end(), front.ids.begin() + static_cast<ptrdiff_t>(consumed_),
                 front.ids.begin() + static_cast<ptrdiff_t>(consumed_ + n));
      consumed_ += n;
      produced += n;
      if (consumed_ == front.edge_count) {
        // The caller's spans point into it until the next call.
        lent_.push_back(std::move(front));
        queue_.pop_front();
        consumed_ = 0;
      }
    }
    if (produced >= max_edges || finished_) return produced;

    ReadChunk chunk;
    std::string error;
    switch (reader_->receive(chunk, error)) {
      case CustomsReader::Got::kError:
        return fail(std::move(error));
      case CustomsReader::Got::kChunk: {
        received_ += chunk.length;
        base::Status st = take_chunk(chunk);
        if (!st.ok()) return fail(st.error());
        break;
      }
      case CustomsReader::Got::kEnd: {
        if (reader_->stop()) return fail("customs reader: the reader thread panicked");
        if (received_ != range_end_) {
          return fail("customs reader: the stream ended at byte " + std::to_string(received_) + " of the " +
                      std::to_string(range_end_) + " byte range");
        }
        finished_ = true;
        // The reader has ended: its last carry is this thread's now.
        std::vector<uint8_t>& carry = parse_->carry;
        if (!carry.empty()) {
          push(parse_edge_lines(carry, destination_pass_));
          carry.clear();
          carry.shrink_to_fit();
        }
        if (first_sample_) return fail(refused_text(*first_sample_));
        break;
      }
    }
  }
}

}  // namespace orvane_engine::ingest
