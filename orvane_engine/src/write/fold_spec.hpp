// Fold histogram specs: installing a fold on a shard, seeding its figures
// with one walk of the log, reseeding them at a checkpoint, and reading them
// out.
//
// A fold keeps, over the shard's live node and value records (family 0x1,
// the newest version of each id), their count, lane sums and per-bucket
// counts, kept current by every append (fold_batch), so that a histogram
// question is answered without a scan.
//
// Install and reseed both walk the log below the durable end without any
// fold lock while appends go on, then, holding fold_order (so that no append
// folds meanwhile), walk on from where the first walk ended up to the
// durable end as it is then, and swap the figures in. Every batch an append
// wrote before the swap is thus in the walk, and every batch folded after it
// passes over what the walk read (seeded_to). A reseed installs only for the
// spec it copied: one replaced during its walk keeps its own figures.
//
// Thread-safety: any thread; fold_order, then fold_lock, each held briefly
// (fold_order also across the short catch-up walk).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/src/result.hpp"
#include "orvane_engine/src/io/ring.hpp"
#include "orvane_engine/src/write/fold.hpp"

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::write {

// The most buckets a histogram allocates, a scan's or a fold's: 128 MiB of
// counts per array.
inline constexpr uint64_t kHistogramBucketsMax = 1ull << 24;

// The histogram of the u64 at `field` modulo n, lane 0 the value of that
// field: refused for a field above 56 or n of 0.
base::Result<store::FoldSpec> fold_hist_spec(uint64_t field, uint64_t n);
// The histogram of the u64 at byte 24 modulo 64.
store::FoldSpec fold_hist24_spec();

// Installs `spec` on the shard, seeded by a walk of the log; the error text
// of a refusal or of a failed seed leaves the installed fold as it was.
std::optional<std::string> set_fold_spec(store::ShardEngine& engine, const store::FoldSpec& spec);

// The checkpoint's reseed of the installed fold (nothing without one).
io::IoStatus fold_rebuild(store::ShardEngine& engine);

// The figures of a walk of [0, to) of the log in log order: the newest
// version of each id (a higher generation, or an equal one later) folded.
// `to` is cut at the durable end.
io::IoResult<store::FoldAcc> fold_log_walk(store::ShardEngine& engine, const store::FoldSpec& spec, uint64_t to);

// What shard_fold answers: the count, the lane 0 and lane 1 sums (low 64
// bits, signed) and per bucket {bucket, lane 0 sum, count}; nothing while
// no fold is installed.
struct FoldBucketFigures {
  uint64_t bucket = 0;
  int64_t key = 0;
  int64_t count = 0;
};
struct FoldFigures {
  int64_t count = 0;
  int64_t lane0 = 0;
  int64_t lane1 = 0;
  std::vector<FoldBucketFigures> buckets;
};
std::optional<FoldFigures> fold_figures(store::ShardEngine& engine);

// Under one fold_lock section: whether the installed fold is the histogram
// of `field` modulo n_buckets and, when it is, its n_buckets counts.
std::optional<std::vector<uint64_t>> fold_matching_counts(store::ShardEngine& engine, uint64_t field, uint64_t n_buckets);
bool fold_spec_matches(store::ShardEngine& engine, uint64_t field, uint64_t n_buckets);

}  // namespace orvane_engine::write
