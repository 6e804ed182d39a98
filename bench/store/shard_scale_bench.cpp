// The store as its log grows: one appender of 1 MiB batches writing a fresh
// log of each size, then the open of that log, in alternating rounds
// (bench/common/harness.hpp), beside fio appending the same bytes the way
// the appender writes them (one job, 1 MiB writes at depth 1 extending a
// fresh file, registered buffers, O_DIRECT).
//
//   BM_ScaleAppend/<MiB>  appends <MiB> MiB of node records with sequential
//                         ids to a fresh store through shard_append_body in
//                         lock-free mode (the image refreshes as it goes);
//                         a filler thread makes the batches ahead, so the
//                         clock sees appends only. A checkpoint brings the
//                         image to the log's end, the store is closed and
//                         kept for the open, and a tail of the same size
//                         at every log size (SHARD_SCALE_BENCH_TAIL_MIB,
//                         default 64) is written past the image with plain
//                         file writes, as a process killed before its close
//                         leaves it.
//   BM_FioAppend/<MiB>    fio appending <MiB> MiB.
//   BM_FioReadTail/<MiB>  fio reading that tail of the store's log (1 MiB
//                         reads at depth 64, O_DIRECT).
//   BM_ScaleOpen/<MiB>    the open of the store with its files dropped from
//                         the page cache first; replayed_mib is the tail the
//                         open replayed, replay_ms its replay, attach_ms the
//                         image attach with the refresh over the tail,
//                         header_ms the open up to and with the image check. The
//                         store is removed afterwards.
//
// The curve is each size's figure beside the smallest size's: the append
// throughput should not fall as the log grows (goal: the largest size at
// least 0.9 of the smallest, the goal line last), and the open time, with
// the same tail at every size, should stay where it is; each open is also
// judged beside fio reading its tail (goal: at most 1.5 times its time).
//
// Checks: after the appends durable_end and the append cursor equal the bytes
// written and ids at the start, middle and end resolve to where they were
// appended (or to their image slot); after the open durable_end is the log's
// size with its tail, and the same ids and the tail's last resolve to where
// they lie.
//
// Sizes: SHARD_SCALE_BENCH_MIB, a comma list of log sizes in MiB (default
// 256,1024,4096; 1024,4096,16384 on a quiet machine with the disk and the
// time for it: the largest should pass what the page cache holds in half of
// memory). The files live in $SHARD_SCALE_BENCH_DIR (default the temp dir),
// which must take O_DIRECT.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/common/fio_peer.hpp"
#include "bench/common/log_fixture.hpp"
#include "bench/common/process_io.hpp"
#include "bench/common/harness.hpp"

#include "orvane_engine/src/opening/open.hpp"
#include "orvane_engine/src/lifecycle/close.hpp"
#include "orvane_engine/src/opening/checkpoint.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/store/engine_services.hpp"
#include "orvane_engine/src/store/resolve.hpp"
#include "orvane_engine/src/store/store_state.hpp"
#include "orvane_engine/src/write/append.hpp"
#include "orvane_engine/src/store/write_ring.hpp"

namespace {

namespace opening = orvane_engine::opening;
namespace lifecycle = orvane_engine::lifecycle;
namespace store = orvane_engine::store;

constexpr uint64_t kBatch = 1ull << 20;
constexpr uint64_t kPerBatch = kBatch / bench::kRecordBytes;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "shard_scale_bench: %s\n", why.c_str());
  std::exit(2);
}

std::string bench_dir() { return bench::bench_dir("SHARD_SCALE_BENCH_DIR"); }

uint64_t tail_bytes() {
  const char* v = std::getenv("SHARD_SCALE_BENCH_TAIL_MIB");
  if (v == nullptr || *v == 0) return 64ull << 20;
  const size_t n = std::strlen(v);
  if (n > 7 || std::strspn(v, "0123456789") != n || std::strtoull(v, nullptr, 10) == 0) {
    die(std::string("SHARD_SCALE_BENCH_TAIL_MIB must be a whole number of MiB, not '") + v + "'");
  }
  return std::strtoull(v, nullptr, 10) << 20;
}

std::string store_path(uint64_t mib) {
  return bench_dir() + "/shard_scale_bench_" + std::to_string(::getpid()) + "_" + std::to_string(mib) + ".log";
}

const char* const kStoreSuffixes[] = {"", ".arith", ".varith", ".runs", ".sb", ".img.reloc", ".reloc"};

using bench::remove_store;

// The sizes of SHARD_SCALE_BENCH_MIB, ascending.
std::vector<uint64_t> sizes_mib() {
  const char* v = std::getenv("SHARD_SCALE_BENCH_MIB");
  const std::string list = v != nullptr && *v != 0 ? v : "256,1024,4096";
  std::vector<uint64_t> out;
  size_t at = 0;
  while (at <= list.size()) {
    const size_t comma = std::min(list.find(',', at), list.size());
    const std::string word = list.substr(at, comma - at);
    if (word.empty() || word.size() > 7 || std::strspn(word.c_str(), "0123456789") != word.size() ||
        std::strtoull(word.c_str(), nullptr, 10) == 0) {
      die("SHARD_SCALE_BENCH_MIB must be a comma list of whole numbers of MiB, not '" + list + "'");
    }
    out.push_back(std::strtoull(word.c_str(), nullptr, 10));
    at = comma + 1;
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Batches made ahead of the appender, a few at a time.
class BatchFiller {
 public:
  explicit BatchFiller(uint64_t batches) : batches_(batches), thread_([this] { run(); }) {}
  ~BatchFiller() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  BatchFiller(const BatchFiller&) = delete;
  BatchFiller& operator=(const BatchFiller&) = delete;

  // The next batch in order; give it back with done() once appended.
  std::vector<uint8_t> next() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !ready_.empty(); });
    std::vector<uint8_t> b = std::move(ready_.front());
    ready_.pop_front();
    cv_.notify_all();
    return b;
  }
  void done(std::vector<uint8_t> b) {
    std::lock_guard lock(mu_);
    spare_.push_back(std::move(b));
    cv_.notify_all();
  }

 private:
  static constexpr size_t kAhead = 8;
  void run() {
    for (uint64_t k = 0; k < batches_; ++k) {
      std::vector<uint8_t> b;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || ready_.size() < kAhead; });
        if (stop_) return;
        if (!spare_.empty()) {
          b = std::move(spare_.back());
          spare_.pop_back();
        }
      }
      b.resize(kBatch);
      for (uint64_t i = 0; i < kPerBatch; ++i) {
        bench::fill_record(b.data() + bench::kRecordBytes * i, 1 + k * kPerBatch + i);
      }
      std::lock_guard lock(mu_);
      ready_.push_back(std::move(b));
      cv_.notify_all();
    }
  }

  const uint64_t batches_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> ready_;
  std::vector<std::vector<uint8_t>> spare_;
  bool stop_ = false;
  std::thread thread_;
};

// Where the ids of the first, middle and last batch resolve must be where
// they were appended (batch k at k MiB) or their image slot; empty when so.
std::string ids_misplaced(store::ShardEngine& engine, uint64_t batches) {
  const store::ResolveContext ctx = store::engine_resolve_context(engine);
  for (const uint64_t k : {uint64_t{0}, batches / 2, batches - 1}) {
    for (const uint64_t i : {uint64_t{0}, kPerBatch - 1}) {
      const uint64_t id = 1 + k * kPerBatch + i;
      const uint64_t at = k * kBatch + i * bench::kRecordBytes;
      const store::Resolved r = store::shard_resolve_ids(ctx, id);
      if (!r.found || (r.offset != at && r.offset != 64 * id + 64)) {
        return "id " + std::to_string(id) + " does not resolve where it was appended";
      }
    }
  }
  return {};
}

void BM_ScaleAppend(benchmark::State& state) {
  const uint64_t mib = static_cast<uint64_t>(state.range(0));
  const uint64_t batches = mib * (1ull << 20) / kBatch;
  const std::string path = store_path(mib);
  using orvane_engine::runtime::LiveFoldExtra;
  const auto& folds = orvane_engine::runtime::live_fold_extra;
  const uint64_t refreshes0 = folds.load(LiveFoldExtra::kRefreshes);
  uint64_t device_read = 0, device_written = 0;
  for (auto _ : state) {
    state.PauseTiming();
    remove_store(path);
    auto opened = opening::shard_open_body(path, true, std::nullopt, false);
    if (!opened.ok()) {
      state.SkipWithError(opened.error().text().c_str());
      break;
    }
    store::ShardEngine& engine = *opened.value();
    std::string wrong;
    {
      BatchFiller filler(batches);
      const auto io0 = bench::process_io_bytes();
      state.ResumeTiming();
      for (uint64_t k = 0; k < batches && wrong.empty(); ++k) {
        std::vector<uint8_t> b = filler.next();
        auto at = orvane_engine::write::shard_append_body(engine, b.data(), b.size());
        if (!at.ok()) wrong = "an append was refused: " + at.error();
        else if (at.value() != k * kBatch) wrong = "batch " + std::to_string(k) + " landed at " + std::to_string(at.value());
        filler.done(std::move(b));
      }
      state.PauseTiming();
      const auto io1 = bench::process_io_bytes();
      device_read += io1.first - io0.first;
      device_written += io1.second - io0.second;
    }
    const uint64_t total = batches * kBatch;
    if (wrong.empty() && (engine.durable_end.load() != total || engine.append_cursor.load() != total)) {
      wrong = "durable_end " + std::to_string(engine.durable_end.load()) + " after " + std::to_string(total) + " bytes";
    }
    if (wrong.empty()) wrong = ids_misplaced(engine, batches);
    // The image brought to the log's end, so that the open's tail is the
    // one written below and nothing the refresher had not reached yet.
    if (wrong.empty()) {
      if (auto r = opening::shard_checkpoint_body(engine); !r.ok()) wrong = "checkpoint: " + r.error().text();
    }
    lifecycle::shard_engine_drop(std::move(opened.value()));
    if (wrong.empty()) bench::write_records("shard_scale_bench", path, 1 + batches * kPerBatch, tail_bytes());
    if (!wrong.empty()) {
      remove_store(path);
      state.SkipWithError(wrong.c_str());
      break;
    }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * batches * kBatch));
  state.counters["refreshes"] = static_cast<double>(folds.load(LiveFoldExtra::kRefreshes) - refreshes0);
  // This process's storage traffic while it appended, per appended byte,
  // beside what the store must move.
  const double appended = std::max<double>(1.0, static_cast<double>(state.iterations() * batches * kBatch));
  state.counters["dev_read_per_byte"] = static_cast<double>(device_read) / appended;
  state.counters["dev_write_per_byte"] = static_cast<double>(device_written) / appended;
  state.counters["dev_bound_per_byte"] = bench::kAppendDeviceBytesBound;
}

void BM_ScaleOpen(benchmark::State& state) {
  const uint64_t mib = static_cast<uint64_t>(state.range(0));
  const uint64_t batches = mib * (1ull << 20) / kBatch;
  const std::string path = store_path(mib);
  using orvane_engine::runtime::OpenExtra;
  const auto& opens = orvane_engine::runtime::open_extra;
  uint64_t replayed = 0, replay_ns = 0, attach_ns = 0, header_ns = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (::access(path.c_str(), F_OK) != 0) {
      state.SkipWithError("no store to open: BM_ScaleAppend of the same size runs first in each round");
      break;
    }
    for (const char* suffix : kStoreSuffixes) bench::drop_cached(path + suffix);
    const uint64_t replayed0 = opens.load(OpenExtra::kBytesReplayed);
    const uint64_t replay_ns0 = opens.load(OpenExtra::kTailReplayNs);
    const uint64_t attach_ns0 = opens.load(OpenExtra::kImageAttachNs);
    const uint64_t header_ns0 = opens.load(OpenExtra::kImageHeaderNs);
    state.ResumeTiming();
    auto opened = opening::shard_open_body(path, true, std::nullopt, false);
    state.PauseTiming();
    if (!opened.ok()) {
      remove_store(path);
      state.SkipWithError(opened.error().text().c_str());
      break;
    }
    replayed += opens.load(OpenExtra::kBytesReplayed) - replayed0;
    replay_ns += opens.load(OpenExtra::kTailReplayNs) - replay_ns0;
    attach_ns += opens.load(OpenExtra::kImageAttachNs) - attach_ns0;
    header_ns += opens.load(OpenExtra::kImageHeaderNs) - header_ns0;
    store::ShardEngine& engine = *opened.value();
    std::string wrong;
    const uint64_t end = batches * kBatch + tail_bytes();
    if (engine.durable_end.load() != end) {
      wrong = "durable_end " + std::to_string(engine.durable_end.load()) + " after the open of a log of " +
              std::to_string(end) + " bytes";
    }
    if (wrong.empty()) wrong = ids_misplaced(engine, batches);
    if (wrong.empty()) {
      const uint64_t last = end / bench::kRecordBytes;
      const store::Resolved r = store::shard_resolve_ids(store::engine_resolve_context(engine), last);
      if (!r.found || (r.offset != end - bench::kRecordBytes && r.offset != 64 * last + 64)) {
        wrong = "the tail's last id " + std::to_string(last) + " does not resolve where it lies";
      }
    }
    lifecycle::shard_engine_drop(std::move(opened.value()));
    remove_store(path);
    if (!wrong.empty()) {
      state.SkipWithError(wrong.c_str());
      break;
    }
    state.ResumeTiming();
  }
  // Per open: the tail replayed, the time of its replay, that of the image
  // attach with the refresh over the tail and the open up to the image check.
  const double n = static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  state.counters["replayed_mib"] = static_cast<double>(replayed) / n / (1 << 20);
  state.counters["replay_ms"] = static_cast<double>(replay_ns) / n / 1e6;
  state.counters["attach_ms"] = static_cast<double>(attach_ns) / n / 1e6;
  state.counters["header_ms"] = static_cast<double>(header_ns) / n / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<uint64_t> sizes = sizes_mib();
  const std::string fio_file = bench_dir() + "/shard_scale_bench_fio_" + std::to_string(::getpid()) + ".bin";
  std::vector<bench::Ratio> ratios, curve;
  for (const uint64_t mib : sizes) {
    const std::string m = std::to_string(mib);
    const auto a = static_cast<int64_t>(mib);
    benchmark::RegisterBenchmark(("BM_ScaleAppend/" + m).c_str(), BM_ScaleAppend)
        ->Arg(a)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    bench::register_fio("BM_FioAppend/" + m, bench::FioJob{.file = fio_file,
                                                           .rw = "write",
                                                           .block = kBatch,
                                                           .depth = 1,
                                                           .size = mib << 20,
                                                           .fixedbufs = true,
                                                           .fresh_file = true});
    bench::register_fio("BM_FioReadTail/" + m, bench::FioJob{.file = store_path(mib),
                                                             .rw = "read",
                                                             .block = kBatch,
                                                             .depth = 64,
                                                             .offset = mib << 20,
                                                             .size = tail_bytes()});
    benchmark::RegisterBenchmark(("BM_ScaleOpen/" + m).c_str(), BM_ScaleOpen)
        ->Arg(a)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    // Names registered with an argument carry it once more: BM_ScaleAppend/256/256.
    const std::string ours = "BM_ScaleAppend/" + m + "/" + m;
    ratios.push_back({m + " MiB log, 1 appender / fio appending", ours, "BM_FioAppend/" + m, "bytes_per_second", 0});
    ratios.push_back({"open of a " + m + " MiB log + tail / fio reading the tail", "BM_ScaleOpen/" + m + "/" + m,
                      "BM_FioReadTail/" + m, "time", 1.5});
    if (mib == sizes.front()) continue;
    const std::string f = std::to_string(sizes.front());
    ratios.push_back({"open of a " + m + " MiB log / of a " + f + " MiB log", "BM_ScaleOpen/" + m + "/" + m,
                      "BM_ScaleOpen/" + f + "/" + f, "time", 0});
    curve.push_back({"append throughput at " + m + " MiB / at " + f + " MiB", ours, "BM_ScaleAppend/" + f + "/" + f,
                     "bytes_per_second", mib == sizes.back() ? 0.9 : 0});
  }
  // The curve's last point carries the goal: the program's last line.
  ratios.insert(ratios.end(), curve.begin(), curve.end());
  const int rc = bench::run_rounds(argc, argv, 3, ratios);
  ::unlink(fio_file.c_str());
  for (const uint64_t mib : sizes) remove_store(store_path(mib));
  return rc;
}
