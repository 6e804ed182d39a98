/*
 * Builds or extends the arith and vector images of one partition beside the log, at most one
 * attempt per call, and turns the result into a status for the caller. legacy_rebuild_step takes
 * the request from engine.pending_partition_rebuild, keeps the failure count and the backoff time
 * there, and leaves the file work to attempt. A step that succeeds leaves the request set, so
 * later steps look again and extend the image once it has fallen behind. The third failure in a
 * row clears the request; a build that was told to stop does not count as a failure.
 */
#include "orvane_engine/src/residency/legacy_rebuild.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <vector>

#include "orvane_engine/src/image/arith_build.hpp"
#include "orvane_engine/src/image/arith_extend.hpp"
#include "orvane_engine/src/store/engine_services.hpp"
#include "orvane_engine/src/image/arith_file.hpp"
#include "orvane_engine/src/image/build_frame.hpp"
#include "orvane_engine/src/image/log_pass.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/lifecycle/janitor.hpp"
#include "orvane_engine/src/store/store_state.hpp"

namespace orvane_engine::residency {

namespace {


constexpr uint64_t kUnit = 4096;
constexpr uint64_t kBehind = 64ull << 20;

uint64_t steady_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

uint64_t file_size_or_zero(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Rounds up: 4097 bytes are 2 pages, 0 bytes are 0.
uint64_t pages_of(uint64_t bytes) { return (bytes + kUnit - 1) / kUnit; }

// Lifts c to v unless it already holds as much. A failed exchange reloads cur, so the loop ends
// once v is stored or another thread has put in a value at least as high.
void raise_max(runtime::Counter& c, uint64_t v) {
  uint64_t cur = c.load(std::memory_order_relaxed);
  while (cur < v && !c.compare_exchange_weak(cur, v)) {
  }
}

bool plane_is_v2(store::ShardEngine& engine) {
  io::DataFilesRef files = io::data_files_get(engine.data_files);
  return files && files->plane && files->plane->plane && files->plane->plane->manifest.version2;
}

// Goes through legacy_rebuild_step like other failures, so a store that stays v2 is refused three
// times and then parked.
io::IoError v2_refusal(const store::ShardEngine& engine) {
  return io::IoError::msg("LEGACY-PART-V2: " + engine.path +
                              ": a legacy partition rebuild of a v2 store would write its plane outside the extend "
                              "lock: refused",
                          io::IoError::Kind::kUnsupported);
}

// The image builds poll the janitor's stop word while they run.
struct BuildStopScope {
  // Replaces the context's stop word only when the janitor has a slot; the destructor puts the
  // previous one back on every way out of attempt, exceptions included.
  BuildStopScope() : ctx(image::arith_build_context()), previous(ctx.stop) {
    if (const std::atomic<uint8_t>* stop = store::janitor_build_stop_slot()) ctx.stop = stop;
  }
  ~BuildStopScope() { ctx.stop = previous; }
  BuildStopScope(const BuildStopScope&) = delete;
  BuildStopScope& operator=(const BuildStopScope&) = delete;
  // Must stay declared before previous: members are initialised in declaration order, and previous
  // is read through ctx.
  image::ArithBuildContext& ctx;
  const std::atomic<uint8_t>* previous;
};

io::IoResult<LegacyOutcome> attempt(store::ShardEngine& engine) {
  const uint64_t n = engine.pending_partition_rebuild.n_shards;
  const uint64_t k = engine.pending_partition_rebuild.shard_index;
  const ParithPaths p = parith_path(engine.path);
  // Rounded down to whole pages: a durable end of 10000 counts as 8192.
  const uint64_t durable = engine.durable_end.load(std::memory_order_acquire) / kUnit * kUnit;
  const BuildStopScope stop_scope;
  std::optional<image::ArithHeaderFacts> facts = image::arith_header_check(p.arith);
  if (facts) {
    facts->fd.reset();
    if (plane_is_v2(engine)) return v2_refusal(engine);
    if (facts->n_shards == n && facts->shard_index == k) {
      // An image whose watermark is past the durable end counts as 0 behind instead of wrapping.
      // Exactly 64 MiB behind is still current; one page more extends it.
      if ((durable > facts->watermark ? durable - facts->watermark : 0) <= kBehind) {
        return LegacyOutcome{LegacyStatus::kCurrent, 0, 0, {}};
      }
      const uint64_t before = file_size_or_zero(p.arith) + file_size_or_zero(p.vector);
      auto ext = image::extend_arith_node_store(p.arith, engine.path, n, k, false, false, nullptr,
                                                store::engine_run_classifier(engine), durable);
      if (!ext.ok()) return ext.error();
      const uint64_t after = file_size_or_zero(p.arith) + file_size_or_zero(p.vector);
      return LegacyOutcome{LegacyStatus::kExtended, pages_of(after > before ? after - before : 0), 0, {}};
    }
  }
  // Reached without a usable header or with the image of another partition; in the first case the
  // check above has not run.
  if (plane_is_v2(engine)) return v2_refusal(engine);
  if (n <= 1) {
    return io::IoError::msg("a legacy image is rebuilt only into a partition of more than one shard",
                            io::IoError::Kind::kInvalidInput);
  }
  // The build's end is the lower of the durable end and the file size, both in whole pages:
  // durable 8192 and a file of 20000 bytes (16384 rounded) end at 8192. A durable end below one
  // page has been rounded to 0, and the file size is used alone.
  const uint64_t size = file_size_or_zero(engine.path) / kUnit * kUnit;
  const uint64_t end = durable != 0 ? std::min(durable, size) : size;
  const std::vector<image::ArithOutput> outputs = {
      {image::spill_run_path(p.vector, "vnew"), p.vector, image::ImageKind::kVector},
      {image::spill_run_path(p.arith, "arithnew"), p.arith, image::ImageKind::kArith}};
  auto built = image::build_arith_node_store(engine.path, outputs, n, k, end, true, nullptr,
                                             store::engine_run_classifier(engine));
  if (!built.ok()) return built.error();
  return LegacyOutcome{LegacyStatus::kBuilt, pages_of(file_size_or_zero(p.arith) + file_size_or_zero(p.vector)), 0,
                       {}};
}

}  // namespace

ParithPaths parith_path(const std::string& log_path) {
  const std::string a = log_path + ".parith";
  return {a, a + ".varith"};
}

LegacyOutcome legacy_rebuild_step(store::ShardEngine& engine) {
  auto& pending = engine.pending_partition_rebuild;
  if (!pending.requested.load(std::memory_order_acquire)) return {};
  const uint64_t now = steady_ns();
  if (now < pending.backoff_until_ns) return LegacyOutcome{LegacyStatus::kBackingOff, 0, 0, {}};
  const auto t0 = std::chrono::steady_clock::now();
  // Holds an error from the start because the result has no value yet; attempt's answer or the
  // text of a caught exception replaces it.
  io::IoResult<LegacyOutcome> step = io::IoError::msg("legacy-image rebuild step panicked");
  try {
    step = attempt(engine);
  } catch (const std::exception& e) {
    step = io::IoError::msg(e.what());
  }
  if (step.ok()) {
    LegacyOutcome out = step.value();
    // A kCurrent answer resets the count too, so only failures with no successful step between
    // them add up to parking.
    pending.failures = 0;
    if (out.status == LegacyStatus::kBuilt || out.status == LegacyStatus::kExtended) {
      const uint64_t ms = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
      runtime::counter_bump(runtime::legacy_image_extra.slot_at(2), out.pages);
      raise_max(runtime::legacy_image_extra.slot_at(3), ms);
      raise_max(runtime::legacy_image_extra.slot_at(4), out.pages);
      const std::string line = "[arith] " + engine.path + ": legacy-image rebuild step: " +
                               (out.status == LegacyStatus::kBuilt ? "BUILT" : "EXTENDED by") + " " +
                               std::to_string(out.pages) + " pages of shard " + std::to_string(pending.shard_index) +
                               " of " + std::to_string(pending.n_shards) + " in " + std::to_string(ms) + " ms to " +
                               parith_path(engine.path).arith + " (the next open installs it)\n";
      std::fputs(line.c_str(), stderr);
    }
    return out;
  }
  const io::IoError& e = step.error();
  // Both the kind and the stop text must match: an interrupted error without that text is counted
  // as a failure below.
  if (e.kind == io::IoError::Kind::kInterrupted && e.text().find(image::kStopText) != std::string::npos) {
    return LegacyOutcome{LegacyStatus::kStopped, 0, 0, {}};
  }
  LegacyOutcome out;
  out.text = e.text();
  const uint64_t failures = ++pending.failures;
  if (failures <= 2) {
    // Measured from the step's start, not from the moment it failed, so a long attempt uses up
    // part or all of its own wait.
    pending.backoff_until_ns = now + (failures == 1 ? 1'000'000'000ull : 5'000'000'000ull);
    out.status = LegacyStatus::kFailed;
    out.err = e.kind == io::IoError::Kind::kOs ? e.os_error : 0;
    const std::string line = "[janitor] " + engine.path + ": legacy-image rebuild FAILED (errno " +
                             std::to_string(out.err) + "): " + out.text + "; retried after the backoff\n";
    std::fputs(line.c_str(), stderr);
    return out;
  }
  // Later steps return kNone at the acquire load of this flag. The local failures keeps the count
  // for the message after the pending one is zeroed.
  pending.requested.store(false, std::memory_order_release);
  pending.failures = 0;
  runtime::counter_bump(runtime::legacy_image_extra.slot_at(6), 1);
  out.status = LegacyStatus::kParked;
  const std::string parked = "[arith] " + engine.path + ": legacy-image rebuild PARKED after " +
                             std::to_string(failures) + " consecutive failures (last: " + out.text +
                             "); the legacy image keeps serving, the next open re-detects\n";
  std::fputs(parked.c_str(), stderr);
  const std::string line = "[janitor] " + engine.path + ": legacy-image rebuild PARKED: " + out.text + "\n";
  std::fputs(line.c_str(), stderr);
  return out;
}

}  // namespace orvane_engine::residency
