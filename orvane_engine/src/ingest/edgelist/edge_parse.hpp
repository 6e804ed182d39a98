// Edge-list text into edges: one edge per line, a source and a destination
// id in decimal separated by blanks (space, tab, carriage return). Lines
// whose first other byte is '#' or '%' are comments; empty and blank lines
// are skipped. A line that cannot be read is counted as malformed; a line
// whose id does not fit 64 bits is kept as a sample, because a wrapped id
// would silently name another node and the caller refuses the whole ingest.
//
// parse_edge_region cuts a region of complete lines into pieces at newlines
// and parses them in parallel on the worker pool, one piece per worker at
// most and only from 64 KiB of text up; the batches come back in piece
// order, so edges keep their file order.
//
// Thread-safety: parse_edge_lines is pure; parse_edge_region runs its tasks
// on the pool and joins them before it returns.
#pragma once

#include <cstdint>
#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace orvane_engine::ingest {

// Leaves new bytes unset: a batch buffer is written before it is read, and
// zeroing megabytes a parse then overwrites costs as much as the parse. Its
// memory starts on a cache line, so each container fills one line whole.
template <class T>
struct UnsetAllocator : std::allocator<T> {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = UnsetAllocator<U>;
  };
  UnsetAllocator() = default;
  template <class U>
  UnsetAllocator(const UnsetAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{64})); }
  void deallocate(T* p, size_t) noexcept { ::operator delete(p, std::align_val_t{64}); }
  template <class U>
  bool operator==(const UnsetAllocator<U>&) const noexcept {
    return true;
  }
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};

using EdgeBytes = std::vector<uint8_t, UnsetAllocator<uint8_t>>;

struct EdgeBatch {
  EdgeBytes edges;              // 64-byte edge containers in line order; empty in a destination pass
  std::vector<uint64_t, UnsetAllocator<uint64_t>> ids;  // per edge: its source, or its destination in a destination pass
  std::optional<std::string> sample;  // the first line whose id overflowed (80 bytes at most)
  uint64_t edge_count = 0;
  uint64_t malformed = 0;
  uint64_t extra_fields = 0;
};

// Parses every line of `text` (the last line may lack its newline) into
// `out`, whose buffers are reused: a batch handed out and given back saves
// the fresh pages a new one would touch.
void parse_edge_lines_into(std::span<const uint8_t> text, bool destination_pass, EdgeBatch& out);
// The same answer line by line, each line found by its newline first and
// read by the full rules: the reference the fast walk is checked against.
void parse_edge_lines_simple_into(std::span<const uint8_t> text, bool destination_pass, EdgeBatch& out);
EdgeBatch parse_edge_lines(std::span<const uint8_t> text, bool destination_pass);

// The cut points of a region of `size` complete lines for `width` workers:
// [0, c1, ..., size], each piece ending on a newline.
std::vector<uint64_t> edge_region_cuts(std::span<const uint8_t> region, uint64_t width);

// Parses a region of complete lines, in pieces on the pool when it is large
// enough; the batches in piece order. Batches from `spares` are reused.
std::vector<EdgeBatch> parse_edge_region(std::span<const uint8_t> region, bool destination_pass, uint64_t width,
                                         std::vector<EdgeBatch>* spares = nullptr);

}  // namespace orvane_engine::ingest
