// The janitor's rebuild of a legacy single-shard arith image into the image
// of the partition a partitioned open asked for, written to "{log}.parith"
// (and its ".varith") for the next open to install: built when missing or
// of another partition, extended once it is more than 64 MiB behind the
// log. Failures back off 1 s, then 5 s; the third in a row parks the
// rebuild until the next open.
//
// Thread-safety: the shard's janitor thread only.
#pragma once

#include <cstdint>
#include <string>

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::residency {

enum class LegacyStatus : uint8_t { kNone, kCurrent, kBackingOff, kBuilt, kExtended, kStopped, kParked, kFailed };

struct LegacyOutcome {
  LegacyStatus status = LegacyStatus::kNone;
  uint64_t pages = 0;
  int err = 0;       // the OS error of a failure, else 0
  std::string text;  // a failure's text
};

// One step when a rebuild is pending (kNone otherwise), with its counting,
// backoff, parking and the lines it prints.
LegacyOutcome legacy_rebuild_step(store::ShardEngine& engine);

// "{log}.parith" and that name with ".varith".
struct ParithPaths {
  std::string arith;
  std::string vector;
};
ParithPaths parith_path(const std::string& log_path);

}  // namespace orvane_engine::residency
