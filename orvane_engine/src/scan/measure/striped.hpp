// Striped scans: one scan over a list of shards at once, one scoped thread
// per shard (a stripe), each pinned to engine CPU k mod the CPU count and
// running its shard's scan as a single task, folded into one answer.
//
// Every stripe answers into its own slot in list order. A stripe that
// panics answers "scan thread panicked"; every started stripe is joined
// before anything is combined, so one failing stripe never cuts the others
// short, and the first error in list order is the answer. A stripe thread
// that cannot be started makes the call panic, but only after every stripe
// already started has been joined.
//
// Folding: the checksum combines by exclusive-or and adds counts; the
// search and the region scan add (the region adds its checksum words); the
// histogram adds bucket by bucket. Every addition wraps modulo 2^64. An
// empty list answers zeros.
//
// Thread-safety: the calling thread blocks until every stripe has ended;
// stripes share only the process-wide services they use. One engine may
// appear twice; it is then scanned twice, concurrently.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "orvane_engine/src/io/ring.hpp"

namespace orvane_engine::belt {
class Belt;
}

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::scan {

inline constexpr const char* kStripePanickedText = "scan thread panicked";

// A pair answer of one stripe or of the whole call.
struct StripePair {
  uint64_t a = 0;
  uint64_t b = 0;
  bool operator==(const StripePair&) const = default;
};

// Starts a stripe's thread running `body`; false when it cannot be started.
// The default starts a std::thread; tests put in one that refuses.
using StripeStarter = bool (*)(std::function<void()> body, std::optional<std::thread>& out);
void set_stripe_starter(StripeStarter starter) noexcept;

// Runs step(engine, k) for every stripe k on its own thread and answers the
// slots in list order.
template <class T>
std::vector<io::IoResult<T>> run_stripes(const std::vector<store::ShardEngine*>& engines,
                                         const std::function<io::IoResult<T>(store::ShardEngine&, uint64_t)>& step);

// The search of one stripe: the image search as one task when the store
// allows it, else every container of the log's whole pages below the
// durable end counted (relocated slots skipped), those whose id is the
// needle matched.
io::IoResult<StripePair> striped_search_step(store::ShardEngine& engine, uint64_t k, uint64_t needle);

io::IoResult<StripePair> striped_scan_checksum(const std::vector<store::ShardEngine*>& engines);
io::IoResult<StripePair> striped_scan_search(const std::vector<store::ShardEngine*>& engines, uint64_t needle);
// `belt` replaces the process belt (benchmarks).
io::IoResult<StripePair> striped_scan_region(const std::vector<store::ShardEngine*>& engines, uint64_t queue_depth,
                                             belt::Belt* belt = nullptr);

// The per-shard value histogram the striped form runs with one task.
using ValueHistogramStep = io::IoResult<std::vector<uint64_t>> (*)(store::ShardEngine& engine, uint64_t value_offset,
                                                                   uint64_t n_buckets, uint64_t cores);
io::IoResult<std::vector<uint64_t>> striped_scan_value_histogram(const std::vector<store::ShardEngine*>& engines,
                                                                 uint64_t value_offset, uint64_t n_buckets,
                                                                 ValueHistogramStep step);

}  // namespace orvane_engine::scan
