// Open-time housekeeping: before a shard log is opened for service the open
// clears away what earlier runs left beside it, in this order:
//   1. stale_scratch_sweep: scratch files of image builds whose writer
//      process is gone;
//   2. parith_install: a partitioned image that a janitor built to replace a
//      legacy single-shard image, installed by rename or removed;
//   3. plane_torn_check: an ID-run plane whose manifest names runs that are
//      not on the disk, removed together with an empty image.
// They touch only files beside the log, never the log itself. Only the plane
// check can fail the open.
//
// The services of other parts (the arith image header check, the plane
// manifest reader) and the process probes come through HousekeepingServices,
// so that a test can stand in for them.
//
// Thread-safety: run by the open on its own thread; nothing is shared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "io_conveyor/src/ring.hpp"

namespace orvane_engine::opening {

// What the open reads of an arith image header (arith_header_check): valid
// headers only.
struct ArithHeaderFacts {
  uint64_t slot_count = 0;
  uint64_t watermark = 0;
  uint64_t n_shards = 1;
  uint64_t shard_index = 0;
};

struct PlaneRunDescriptor {
  uint64_t first_page = 0;
  uint64_t entries = 0;
  uint64_t word2 = 0;  // the descriptor's third u64, repeated at 32 of the run header
  uint64_t word3 = 0;  // the fourth, at 40
};

// The answer of plane_manifest_read.
struct PlaneManifestRead {
  enum class Kind : uint8_t { kAbsent, kManifest, kMalformed, kError };
  Kind kind = Kind::kAbsent;
  uint64_t generation = 0;
  std::vector<PlaneRunDescriptor> runs;
  io_conveyor::IoError error;  // kMalformed and kError
};

class HousekeepingServices {
 public:
  virtual ~HousekeepingServices() = default;
  // arith_header_check: the facts of a valid, complete header at `arith_path`.
  virtual std::optional<ArithHeaderFacts> arith_header_check(const std::string& arith_path) = 0;
  // plane_manifest_read of "{log_path}.runs".
  virtual PlaneManifestRead plane_manifest_read(std::string_view log_path) = 0;
  // pid_start_time: field 22 of /proc/<pid>/stat, or none.
  virtual std::optional<uint64_t> pid_start_time(uint32_t pid);
  // kill(pid, 0): 0, or the errno of the refusal.
  virtual int signal_zero(uint32_t pid);
  virtual uint32_t self_pid();
};

// The parsed form of a scratch file name (the part after "{log name}.").
struct ScratchName {
  enum class Kind : uint8_t { kNone, kRun, kFat };
  Kind kind = Kind::kNone;
  uint32_t pid = 0;
  uint64_t start_time = 0;  // kRun
  uint64_t sequence = 0;    // kRun
};
ScratchName parse_scratch_name(std::string_view rest);

// Never fails; answers the number of files removed (also added to
// scratch_extra[0]).
uint64_t stale_scratch_sweep(const std::string& log_path, HousekeepingServices& svc);
// Never fails.
void parith_install(const std::string& log_path, HousekeepingServices& svc);
// An error fails the open.
io_conveyor::IoStatus plane_torn_check(const std::string& log_path, HousekeepingServices& svc);

// The pages a run of `entries` entries spans in the plane: its data pages
// (128 entries each, at least 1), its index levels (512 to a page) while a
// level has more than 504 pages, and its header page.
uint64_t plane_run_span_pages(uint64_t entries);

// The three, in order; the plane check's error is the answer.
io_conveyor::IoStatus open_housekeeping(const std::string& log_path, HousekeepingServices& svc);

// The open's housekeeping over the real files and processes.
class StoreHousekeeping final : public HousekeepingServices {
 public:
  std::optional<ArithHeaderFacts> arith_header_check(const std::string& arith_path) override;
  PlaneManifestRead plane_manifest_read(std::string_view log_path) override;
};

}  // namespace orvane_engine::opening
