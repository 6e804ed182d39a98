// The compressed adjacency the triangle count walks, built by two reads of
// the images: one counting each vertex's undirected degree, one filling the
// lists. Every undirected edge {u, v} (u != v, duplicates once) is kept
// once, in the list of its lower end by (degree, id): a vertex's list holds
// only neighbours that rank above it, so no list is longer than about the
// square root of twice the edge count, and each triangle is met exactly once,
// at its lowest-ranked vertex, through its middle one. Lists are sorted by id
// and hold 32-bit ids (the fold refuses ids from 2^32 on).
//
// Thread-safety: built by the fold's reader threads; read-only afterwards.
#pragma once

#include <cstdint>
#include <vector>

#include "base/src/huge_pages.hpp"
#include "orvane_engine/src/image/fold_pass.hpp"

namespace orvane_engine::image {

// On huge pages: the count reaches the lists of far vertices at random, and
// past a few megabytes of 4 KiB pages nearly every such reach also misses
// the address cache (at 40 M edges the lists take 160 MB).
struct FoldCsr {
  base::HugeVector<uint64_t> offsets;     // n + 1: vertex v's list is [offsets[v], offsets[v + 1])
  base::HugeVector<uint32_t> neighbours;  // ascending within each list, no repeats
};

struct FoldCsrBuilt {
  FoldCsr csr;
  uint64_t bytes_counted = 0;  // the degree read's bytes (the fill's are not counted)
};

// Edges with an end at or past n are left out. Refused (with a text) when
// the lists would not fit `budget` bytes.
IoResult<FoldCsrBuilt> build_fold_csr(const FoldPlan& plan, uint64_t n, uint64_t budget);

// The triangles met at the vertices [first, end).
uint64_t triangle_count_range(const FoldCsr& csr, uint64_t first, uint64_t end);

// Every triangle, counted on `threads` threads.
uint64_t triangle_count(const FoldCsr& csr, uint64_t threads);

}  // namespace orvane_engine::image
