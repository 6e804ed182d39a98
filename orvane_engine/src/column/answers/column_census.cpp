/*
 * Finds out, column by column, whether a live record holds the value that also marks an empty
 * slot, and appends one 64-byte record of the finding to the column store. The pass takes the
 * image watermark first, gates each registered column, sweeps the shard with a SentinelCensusKind,
 * then checks the watermark again before it writes. The kind's sweep and take-back share one test,
 * so a container taken back is judged as it was when counted. Errors and a moved shard leave the
 * pass early with the pending flag still set.
 */
#include "orvane_engine/src/column/answers/column_census.hpp"
#include "orvane_engine/src/column/answers/sentinel_census_kind.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/src/panic.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/runtime/pool_sizing.hpp"
#include "orvane_engine/src/column/column_format.hpp"
#include "orvane_engine/src/column/column_gate.hpp"
#include "orvane_engine/src/scan/scan_cmp.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/store/store_state.hpp"

namespace orvane_engine::column {

namespace {

using runtime::ColCensusExtra;

std::atomic<CensusHook> g_before_append{nullptr};

// Used by both visit_run and take_back: if the two judged a container differently, the count would
// drift from the live records.
bool counts(const uint8_t* c, uint64_t field_offset) {
  return scan::family_of(c) == 1 && scan::read_u64(c + field_offset) == kColumnEmpty;
}

uint64_t image_watermark(store::ShardEngine& engine) {
  return engine.store->image.image_watermark.load(std::memory_order_acquire);
}

// Asked both before the first scan and after each one. A watermark of 0 counts as no image.
bool image_stands(store::ShardEngine& engine, uint64_t watermark) {
  return watermark != 0 && engine.store->live.image_backed.load(std::memory_order_acquire) &&
         column_precheck(engine);
}

// One 64-byte append to the end of the store, which must exist.
io::IoStatus append_record(const std::string& path, const std::array<uint8_t, 64>& record) {
  // Without O_CREAT a removed store gives an error here and not a new file that holds nothing but
  // a census record. O_APPEND places the record at the end the file has at the moment of the
  // write, so two passes at once do not overwrite each other.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return io::IoError::os(errno);
  ssize_t n;
  do {
    n = ::write(fd, record.data(), record.size());
  } while (n < 0 && errno == EINTR);
  // Kept before close, which may set errno itself.
  const int err = errno;
  ::close(fd);
  if (n < 0) return io::IoError::os(err);
  if (static_cast<size_t>(n) != record.size()) {
    return io::IoError::msg("column census: a short write of its record to " + path, io::IoError::Kind::kWriteZero);
  }
  return {};
}

}  // namespace

// The check keeps the eight bytes read inside the 64-byte container: 56 + 8 = 64 is the last
// offset that fits.
SentinelCensusKind::SentinelCensusKind(uint64_t field_offset) : field_offset_(scan::checked_field_offset(field_offset)) {}

// A partial has the same field offset and starts at zero, so merging it adds just what its own
// task counted.
std::unique_ptr<scan::LiveKind> SentinelCensusKind::partial() const {
  return std::make_unique<SentinelCensusKind>(field_offset_);
}

// The cast is unchecked: `part` must come from partial() of this kind.
void SentinelCensusKind::merge(const scan::LiveKind& part) { count_ += static_cast<const SentinelCensusKind&>(part).count_; }

// Reads whole containers only: with len 200 the offsets are 0, 64 and 128, and the last 8 bytes
// are left out.
void SentinelCensusKind::visit_run(const uint8_t* bytes, uint64_t len) {
  for (uint64_t off = 0; off + scan::kContainer <= len; off += scan::kContainer) {
    if (counts(bytes + off, field_offset_)) ++count_;
  }
}

// Undoes the count of one container the sweep has seen. At zero it panics, since the decrement
// would wrap to 2^64 - 1 and read as a column full of sentinels.
void SentinelCensusKind::take_back(const uint8_t* c) {
  if (!counts(c, field_offset_)) return;
  if (count_ == 0) base::panic("SENTINEL-CENSUS: the overlay took back a slot the sweep never counted");
  --count_;
}

void set_census_before_append(CensusHook hook) noexcept { g_before_append.store(hook, std::memory_order_release); }

io_conveyor::IoResult<CensusAnswer> column_sentinel_census(store::ShardEngine& engine) {
  store::ColumnState& columns = engine.store->columns;
  const uint64_t watermark = image_watermark(engine);
  if (!columns.census_pending.load(std::memory_order_acquire) || !image_stands(engine, watermark)) {
    return CensusAnswer{};
  }
  const std::vector<store::ColumnEntry> entries = columns.table.entries();
  CensusAnswer answer;
  const uint64_t width = std::max<uint64_t>(runtime::pool_size_once().width, 1);
  for (const store::ColumnEntry& entry : entries) {
    // A key past 56 names no whole u64 of a container: nothing to count.
    if (entry.kind == kColumnKindBits || entry.key > kColumnKeyMax) continue;
    io_conveyor::IoResult<std::optional<ColumnBlock>> gate = column_gate(engine, entry.key);
    if (!gate.ok()) return gate.error();
    if (!gate.value().has_value()) continue;
    const ColumnBlock& block = *gate.value();
    if (block.census_state != kCensusUnknown || block.header.watermark != watermark) continue;

    SentinelCensusKind kind(entry.key);
    io_conveyor::IoResult<scan::LiveScanStats> scanned = scan::scan_live(engine, kind, scan::LiveScanOptions{width, 0});
    if (!scanned.ok()) return scanned.error();
    // Runs before the second look at the image, so a write made by the hook is noticed by the
    // check below.
    if (CensusHook hook = g_before_append.load(std::memory_order_acquire)) hook(engine);
    // The shard moved while it was counted: the count may miss a write.
    if (!image_stands(engine, watermark) || image_watermark(engine) != watermark) return answer;

    // Only zero or not zero matters; the number of records found is not stored.
    const bool sentinel = kind.count() != 0;
    // The generation is one above the block's last census, which ranks this record after it.
    const auto record = encode_census_record(entry.key, block.header.watermark, block.census_generation + 1, sentinel);
    if (io::IoStatus st = append_record(block.path, record); !st.ok()) return st.error();
    runtime::counter_bump(runtime::col_census_extra[ColCensusExtra::kRecordsWritten], 1);
    ++answer.censused;
    if (sentinel) {
      runtime::counter_bump(runtime::col_census_extra[ColCensusExtra::kSentinelColumns], 1);
      ++answer.with_sentinels;
    }
  }
  // Columns recorded before an early return keep their records, so the next pass finds their
  // census known and scans only the rest.
  columns.census_pending.store(false, std::memory_order_release);
  return answer;
}

// Returned errors are dropped by the cast to void and thrown ones by the catch; an exception that
// left this noexcept function would end the process.
void janitor_census_step(store::ShardEngine& engine) noexcept {
  if (!engine.store->columns.census_pending.load(std::memory_order_acquire)) return;
  try {
    (void)column_sentinel_census(engine);
  } catch (...) {
    // Dropped: the flag stays set and a later cycle tries again.
  }
}

}  // namespace orvane_engine::column
