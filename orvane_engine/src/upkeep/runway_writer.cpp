/*
 * Fills a log with zeros ahead of its append cursor from a detached thread, and tells the engine
 * how far those zeros have aged. Arming picks a margin, checks that the cursor is at rest and
 * starts the thread on its own duplicate descriptor; after that the two sides meet in the shared
 * runway record and the cursor cell. In a round the thread estimates the append rate, writes
 * chunks up to a window past the cursor and queues their write times. Samples leave the queue in
 * write order once the margin has passed, which moves the aged end. A failed write ends the
 * thread.
 */
#include "orvane_engine/src/upkeep/runway_writer.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <thread>
#include <variant>

#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/runtime/monotonic_sleep.hpp"
#include "orvane_engine/src/runtime/settings.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/upkeep/runway_judge.hpp"

namespace orvane_engine::upkeep {

namespace {

using Clock = std::chrono::steady_clock;
// Free space that must remain on top of the next chunk: with 2 MiB chunks, writing pauses below
// 258 MiB available.
constexpr uint64_t kLowSpaceSlack = 256ull << 20;

std::atomic<RunwayZeroWrite> g_zero_write{&::pwrite};

void bump(size_t at, uint64_t v = 1) { runtime::counter_add(runtime::runway_extra.slot_at(at), v); }

struct Sample {
  // When the write returned, or that time less the margin for a chunk that needs no aging.
  Clock::time_point time;
  uint64_t end = 0;
  // Journal count taken just after the write; none for a pre-aged chunk or when it could not be
  // read.
  std::optional<uint64_t> probe;
};

// Everything the writer thread owns.
struct Writer {
  RunwayConfig config;
  std::string path;
  int fd = -1;
  std::shared_ptr<store::AppendCursor> cursor;
  // Origin of the chunk grid: write positions are this plus a whole number of chunks.
  uint64_t cursor_at_arm = 0;
  // A chunk ending at or below this offset counts as aged as soon as it is written.
  uint64_t preaged_end = 0;
  std::shared_ptr<store::LogRunway> runway;

  // Runs when the thread function returns, and also when the thread could not be started, so the
  // duplicate is closed on both paths.
  ~Writer() {
    if (fd >= 0) ::close(fd);
  }
};

// One whole positional write, retried on interruption; 0 or an errno.
int zero_write(int fd, const uint8_t* buf, uint64_t len, uint64_t at) {
  uint64_t done = 0;
  while (done < len) {
    // A short write resumes at the first byte not yet written, in the buffer and in the file
    // alike.
    const ssize_t n = g_zero_write.load(std::memory_order_relaxed)(fd, buf + done, len - done,
                                                                  static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // No progress and no errno would repeat forever, so it is turned into an error.
    if (n == 0) return EIO;
    done += static_cast<uint64_t>(n);
  }
  return 0;
}

// A failed statvfs counts as enough space: the write that follows then reports any real trouble.
// The product is taken in 128 bits so that large filesystems cannot wrap it.
bool space_low(const std::string& path, uint64_t chunk) {
  struct statvfs v {};
  if (::statvfs(path.c_str(), &v) != 0) return false;
  return static_cast<unsigned __int128>(v.f_frsize) * v.f_bavail < chunk + kLowSpaceSlack;
}

// Bytes to keep zeroed ahead: what arrives in the margin plus one second, with half as much again.
// At 100 MiB/s and a 15 s margin that is 100 * 16 * 1.5 = 2400 MiB, inside the default bounds. A
// rate of zero gives ahead_min. The clamp requires ahead_min <= ahead_max.
uint64_t window_bytes(double rate, const RunwayConfig& c) {
  const double margin_s = std::chrono::duration<double>(c.margin).count();
  const double w = rate * (margin_s + 1.0) * 1.5;
  uint64_t bytes = !(w > 0) ? 0 : w >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(w);
  return std::clamp(bytes, c.ahead_min, c.ahead_max);
}

void write_log_runway(std::unique_ptr<Writer> w) {
  store::LogRunway& r = *w->runway;
  const RunwayConfig& c = w->config;
  io::PageBuf zeros = io::page_buf_alloc(c.chunk_bytes);
  std::memset(zeros.addr(), 0, c.chunk_bytes);
  std::deque<Sample> queue;
  uint64_t pos = w->cursor_at_arm;
  uint64_t last_cursor = w->cursor->value.load(std::memory_order_acquire);
  double rate = 0;
  Clock::time_point rate_time = Clock::now();
  std::optional<uint64_t> probe_cache;
  // Set back past the 100 ms cache life, so the first check reads the journal instead of an empty
  // cache.
  Clock::time_point probe_time = Clock::now() - std::chrono::seconds(1);
  const auto idle_sleep = std::max<std::chrono::nanoseconds>(c.poll, std::chrono::milliseconds(50));

  while (!r.stop.load(std::memory_order_acquire)) {
    const Clock::time_point now = Clock::now();
    const uint64_t cursor = w->cursor->value.load(std::memory_order_acquire);
    const double elapsed = std::chrono::duration<double>(now - rate_time).count();
    if (elapsed >= 0.05) {
      const double sample = cursor > last_cursor ? static_cast<double>(cursor - last_cursor) / elapsed : 0.0;
      // The first non-zero sample is taken whole; later ones are smoothed, so 100 followed by a
      // sample of 200 gives 130. Quiet intervals let the rate decay instead of dropping at once.
      rate = rate == 0 ? sample : 0.7 * rate + 0.3 * sample;
      rate_time = now;
      last_cursor = cursor;
    }
    const uint64_t window = window_bytes(rate, c);
    const uint64_t target = cursor > UINT64_MAX - window ? UINT64_MAX : cursor + window;

    bool wrote = false;
    // Chunks are written whole, so the last one may end past the target by less than a chunk. The
    // stop flag is read before each chunk, which bounds a stop's delay to the write in progress.
    while (pos < target && !r.stop.load(std::memory_order_acquire)) {
      // Low space is not a failure: pos stays put, and the next round tries again after the sleep.
      if (space_low(w->path, c.chunk_bytes)) {
        bump(8);
        break;
      }
      // Announce the chunk, then look at the cursor (see runway.hpp): a
      // chunk reaching below it would cover appended bytes.
      r.zeroing_at.store(pos, std::memory_order_seq_cst);
      // The announcement has to be ordered before the cursor read. A release store alone would let
      // the load overtake it, and writer and appender could each miss the other.
      std::atomic_thread_fence(std::memory_order_seq_cst);
      const uint64_t now_cursor = w->cursor->value.load(std::memory_order_seq_cst);
      if (now_cursor > pos) {
        r.zeroing_at.store(UINT64_MAX, std::memory_order_release);
        // Rounds the cursor's distance from the arm point up to whole chunks, so a chunk it has
        // entered is passed over. Armed at 0 with 2 MiB chunks and the cursor at 5 MiB, past is 3
        // and pos becomes 6 MiB.
        const uint64_t past = (now_cursor - w->cursor_at_arm + c.chunk_bytes - 1) / c.chunk_bytes;
        pos = w->cursor_at_arm + past * c.chunk_bytes;
        r.chunks_skipped.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      const int err = zero_write(w->fd, zeros.addr(), c.chunk_bytes, pos);
      // Withdrawn before the result is looked at, so the failure path leaves no announcement
      // standing either.
      r.zeroing_at.store(UINT64_MAX, std::memory_order_release);
      if (err != 0) {
        r.failed.store(true, std::memory_order_release);
        bump(6);
        std::fprintf(stderr,
                     "[runway] zero write at %llu failed: %s; the runway stops, appenders are released (counted), no "
                     "silent pass\n",
                     static_cast<unsigned long long>(pos), std::strerror(err));
        r.exited.store(true, std::memory_order_release);
        return;
      }
      pos += c.chunk_bytes;
      r.written_end.store(pos, std::memory_order_release);
      r.chunks_written.fetch_add(1, std::memory_order_relaxed);
      r.bytes_written.fetch_add(c.chunk_bytes, std::memory_order_relaxed);
      bump(4);
      bump(5, c.chunk_bytes);
      wrote = true;
      const Clock::time_point t = Clock::now();
      // Backdating by the margin lets the sample pass the aging test in this same round. With the
      // arm at 0 and preaged_end at 5 MiB, chunks ending at 2 and 4 MiB qualify, while the one
      // ending at 6 MiB has to wait.
      if (pos <= w->preaged_end) {
        queue.push_back(Sample{t - c.margin, pos, std::nullopt});
      } else {
        queue.push_back(Sample{t, pos, journal_commit_probe(w->fd)});
      }
    }

    const Clock::time_point aged_now = Clock::now();
    std::optional<uint64_t> aged;
    // Only the front is tested, so a young chunk holds back those behind it and the aged end never
    // jumps a gap in time. A sample stamped after aged_now has age zero rather than a negative
    // one.
    while (!queue.empty() && (queue.front().time > aged_now ? Clock::duration::zero()
                                                              : aged_now - queue.front().time) >= c.margin) {
      const Sample s = queue.front();
      queue.pop_front();
      if (s.probe) {
        // One journal read serves all samples that age within 100 ms.
        if (aged_now - probe_time >= std::chrono::milliseconds(100)) {
          probe_cache = journal_commit_probe(w->fd);
          probe_time = aged_now;
        }
        // Counts a chunk whose margin passed with fewer than two commits since its write: 10 then
        // and 11 now is counted, 12 is not. This is a tally; the elapsed time alone moves the aged
        // end.
        if (probe_cache && *probe_cache < *s.probe + 2) bump(9);
      }
      aged = s.end;
    }
    if (aged) r.aged_end.store(*aged, std::memory_order_release);
    // The cursor may have moved during the writes, so the target is worked out again before any
    // sleep.
    if (wrote) continue;
    // The longer sleep is used only when nothing waits to age and appends have all but ceased;
    // otherwise the poll interval sets how promptly chunks are aged.
    runtime::sleep_monotonic(queue.empty() && rate < 1.0 ? idle_sleep : c.poll);
  }
  r.exited.store(true, std::memory_order_release);
}

}  // namespace

void set_runway_zero_write(RunwayZeroWrite write) {
  g_zero_write.store(write == nullptr ? &::pwrite : write, std::memory_order_relaxed);
}

io::IoResult<std::shared_ptr<store::LogRunway>> spawn_log_runway(const std::string& path, int locked_fd,
                                                           std::shared_ptr<store::AppendCursor> cursor,
                                                           uint64_t cursor_at_arm, uint64_t file_size,
                                                           std::chrono::nanoseconds ctime_age,
                                                           const RunwayConfig& config) {
  // With the aligned arm cursor checked below, this keeps every write position on a page boundary.
  if (config.chunk_bytes == 0 || config.chunk_bytes % 4096 != 0) {
    std::fputs("runway chunk must be a page multiple\n", stderr);
    std::abort();
  }
  if (cursor_at_arm % 4096 != 0) {
    std::fputs("the append cursor is page-aligned at arm\n", stderr);
    std::abort();
  }
  // A duplicate shares the open file description that holds the
  // single-writer lock: the lock lasts until this writer is gone too.
  const int fd = ::fcntl(locked_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return io::IoError::os(errno);
  auto w = std::make_unique<Writer>();
  w->fd = fd;
  w->config = config;
  w->path = path;
  w->cursor = std::move(cursor);
  w->cursor_at_arm = cursor_at_arm;
  // If the file changed too recently, the bound falls back to the arm cursor; every chunk ends
  // above that, so none is pre-aged.
  w->preaged_end = ctime_age >= config.margin ? file_size : cursor_at_arm;
  auto runway = std::make_shared<store::LogRunway>();
  runway->margin = config.margin;
  runway->chunk_bytes = config.chunk_bytes;
  // Both ends start at the cursor: nothing ahead of it counts as written or aged until the thread
  // says so.
  runway->written_end.store(cursor_at_arm);
  runway->aged_end.store(cursor_at_arm);
  w->runway = runway;
  try {
    std::thread t([w = std::move(w)]() mutable {
      ::pthread_setname_np(::pthread_self(), "log-runway");
      write_log_runway(std::move(w));
    });
    t.detach();
  } catch (const std::system_error& e) {
    // The lambda, and with it the writer and its descriptor, is gone.
    return io::IoError::os(e.code().value());
  }
  bump(0);
  return runway;
}

}  // namespace orvane_engine::upkeep

namespace orvane_engine::upkeep {

io::IoResult<bool> arm_log_runway(store::ShardEngine& engine) {
  if (!runtime::log_runway()) return false;
  const std::optional<uint64_t> margin_ms = runtime::log_runway_margin_ms();
  char resolved[PATH_MAX];
  const std::string canonical = ::realpath(engine.path.c_str(), resolved) != nullptr ? resolved : engine.path;
  const std::variant<uint64_t, std::string> judged = judge_commit_interval(canonical);
  RunwayConfig config;
  // An override wins even where the filesystem could not be judged.
  if (margin_ms) {
    config.margin = std::chrono::milliseconds(*margin_ms);
  } else if (const auto* why = std::get_if<std::string>(&judged)) {
    bump(7);
    std::fprintf(stderr, "[runway] COULD-NOT-JUDGE %s: %s; no runway claim for this log (counted)\n",
                 engine.path.c_str(), why->c_str());
    return false;
  } else {
    // Three commit intervals: the 5 s default gives a 15 s margin.
    config.margin = std::chrono::seconds(3 * std::get<uint64_t>(judged));
  }
  // Past 4 GiB the window's floor would pass its ceiling.
  config.ahead_min = std::min<uint64_t>(runtime::log_runway_ahead_mib(), 4096) << 20;

  // An engine that already has a runway keeps it with its first settings, and only the optional
  // wait below applies.
  std::shared_ptr<store::LogRunway> runway = engine.runway.get();
  if (!runway) {
    if (!engine.writable || !engine.lock_free_append || engine.holds_grid_runs ||
        engine.closed.load(std::memory_order_acquire)) {
      return false;
    }
    const uint64_t cursor = engine.append_cursor.load(std::memory_order_acquire);
    // Equality with the durable end shows that no append is pending; the page check guards the
    // abort in spawn_log_runway.
    if (cursor % 4096 != 0 || cursor != engine.durable_end.load(std::memory_order_acquire)) {
      return io::IoError::msg(
          "arm_log_runway: the append cursor is not at rest (arm once, right after open, before any append)",
          io::IoError::Kind::kInvalidInput);
    }
    struct stat st {};
    if (::fstat(engine.log_fd, &st) != 0) return io::IoError::os(errno);
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Wall clock, since that is what ctime is stamped with. From 9 s + 900 ns to 10 s + 100 ns is
    // 1,000,000,000 - 800 = 999,999,200 ns. A ctime in the future gives a negative age, passed on
    // as zero, so with a non-zero margin nothing is pre-aged.
    const int64_t age_ns = (static_cast<int64_t>(now.tv_sec) - st.st_ctim.tv_sec) * 1'000'000'000 +
                           (now.tv_nsec - st.st_ctim.tv_nsec);
    auto spawned = spawn_log_runway(engine.path, engine.log_fd, engine.append_cursor_cell, cursor,
                                    static_cast<uint64_t>(st.st_size), std::chrono::nanoseconds(std::max<int64_t>(age_ns, 0)),
                                    config);
    if (!spawned.ok()) return spawned.error();
    runway = engine.runway.fill(std::move(spawned.value()));
  }
  if (runtime::log_runway_wait_open()) {
    const uint64_t at = engine.append_cursor.load(std::memory_order_acquire);
    // Uses the margin of the record, which an earlier arm may have set. A 15 s margin waits at
    // most about 31 s; failure or timeout ends the wait, and the answer is still true.
    const auto until = Clock::now() + 2 * runway->margin + std::chrono::seconds(1);
    while (runway->aged_end.load(std::memory_order_acquire) <= at && !runway->failed.load(std::memory_order_acquire) &&
           Clock::now() < until) {
      runtime::sleep_monotonic(std::chrono::milliseconds(2));
    }
  }
  return true;
}

}  // namespace orvane_engine::upkeep
