// Appends to a fresh shard log through shard_append_body in lock-free mode:
// batches of 64 KiB, 1 MiB and 8 MiB of node records, from 1, 4 and 16
// appender threads (1 MiB batches also from 2 and 8: the scaling curve, each
// count never slower than the one before), 256 MiB per round. Beside them fio (io_uring, direct,
// sequential writes, 256 MiB in the same directory), twice:
//   - configured as the appenders write: one job per appender, each writing
//     its share in the appenders' pieces (1 MiB, or a smaller batch whole)
//     at the depth one appender keeps in flight (its batch's pieces, within
//     the write ring's largest depth), from registered buffers as the write
//     ring's are, each write extending a file that starts empty, as every
//     append extends the log. Where ours share one log, fio's jobs write a
//     file each. Goals: one appender of 1 MiB batches reaches at least 80 %
//     of this fio's bandwidth, 4 and 16 appenders at least 65 %.
//   - one job at depth 16 rewriting one file in writes of the batch size,
//     for reference: from the second round on its blocks are allocated
//     already, and on ext4 an overwrite runs about twice as fast as an
//     extending write.
//
// Checks: after each round durable_end equals the append cursor and the
// bytes written, a sample of the ids resolves to where it was appended (or
// to its image slot), a plain read of the log at each thread's first and
// middle batch gives back the batch's bytes, and the engine never had more
// writes in flight than its fio is given.
//
// Beside the bandwidth each run reports the arith image refreshes that ran
// while it appended, on an append thread or handed to the engine's
// refresher (counter refreshes), and the milliseconds those spent extending
// the image, adopting it and pruning the live index (refresh_ms), from the
// live_fold_extra counters;
// the time in the extent writes (write_ms) and in the durability waits
// (wait_ms), the time appends waited for the image-build mutex
// (refresh_wait_ms), the most writes the engine had in flight at once
// (peak_in_flight), the share of writes queued with three or more others in
// flight (queued_deep), and the MiB the process read from and wrote to
// storage while the appenders ran (dev_read_mib, dev_write_mib), and the
// same per appended byte beside the bound the store must move
// (dev_read_per_byte, dev_write_per_byte, dev_bound_per_byte: the log's
// write and the image slot's copy; no read).
//
// Beside them LMDB appending the same records one write transaction per
// 1 MiB batch, sequential ids and random ids (BM_LmdbAppend), and ours
// appending the same random ids (BM_ShardAppendRandomIds); RocksDB appending
// them one WriteBatch per batch (BM_RocksAppend); and the resident bytes per
// live-indexed container beside its budget (BM_LiveIndexBytes).
//
// The files live in $SHARD_APPEND_BENCH_DIR when set, else the temp dir.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#if KORVEL_HAVE_LMDB
#include <lmdb.h>
#endif
#if KORVEL_HAVE_ROCKSDB
#include <rocksdb/db.h>
#include <rocksdb/write_batch.h>
#endif

#include "bench/common/fio_peer.hpp"
#include "bench/common/log_fixture.hpp"
#include "bench/common/peer_process.hpp"
#include "bench/common/process_io.hpp"
#include "bench/common/harness.hpp"

#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/lifecycle/close.hpp"
#include "orvane_engine/src/write/append.hpp"
#include "orvane_engine/src/store/engine_services.hpp"
#include "orvane_engine/src/opening/open.hpp"
#include "orvane_engine/src/store/resolve.hpp"
#include "orvane_engine/src/store/store_state.hpp"
#include "orvane_engine/src/store/write_ring.hpp"
#include "orvane_engine/src/store/append_mirror.hpp"

namespace {

namespace opening = orvane_engine::opening;
namespace lifecycle = orvane_engine::lifecycle;
namespace store = orvane_engine::store;

constexpr uint64_t kRoundBytes = 256ull << 20;
constexpr double kDeviceBytesBound = bench::kAppendDeviceBytesBound;
constexpr int64_t kBatches[] = {64 << 10, 1 << 20, 8 << 20};
constexpr int64_t kAppenders[] = {1, 4, 16};
// The scaling curve of 1 MiB batches takes these too: more appenders are
// never slower than fewer.
constexpr int64_t kCurveAppenders[] = {1, 2, 4, 8, 16};

std::string bench_dir() { return bench::bench_dir("SHARD_APPEND_BENCH_DIR"); }

using bench::remove_store;

// The records of a round: 4M (2^22) of them. Record k gets id k + 1, or
// with random ids 1 + (k * an odd constant mod 2^22): every id once, in an
// order that jumps across the whole range.
constexpr uint64_t kRoundRecords = kRoundBytes / 64;
static_assert((kRoundRecords & (kRoundRecords - 1)) == 0);
uint64_t id_of(uint64_t k, bool random) { return 1 + (random ? (k * 0x9E3779B1ull) & (kRoundRecords - 1) : k); }

// Node records k = first, first + 1, ... of the round.
void fill_records(std::vector<uint8_t>& buf, uint64_t first, bool random) {
  for (uint64_t i = 0; i < buf.size() / bench::kRecordBytes; ++i) {
    bench::fill_record(buf.data() + 64 * i, id_of(first + i, random));
  }
}

// The writes one case keeps in flight: each appender has its batch's 1 MiB
// pieces in flight at once, up to the write ring's largest depth.
uint32_t writes_in_flight(uint64_t batch, uint64_t appenders) {
  const uint64_t pieces = (batch + store::kWringSlotBytes - 1) / store::kWringSlotBytes;
  return static_cast<uint32_t>(std::min<uint64_t>(appenders * pieces, store::kWringMaxQd));
}

// What a plain read of the log, past the engine, finds at each thread's
// first and middle batch: empty when it is the batch's bytes.
std::string read_back_differs(const std::string& path, const std::vector<std::vector<std::vector<uint8_t>>>& batches,
                              const std::vector<std::vector<uint64_t>>& starts) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "cannot open " + path + " to read it back";
  std::string wrong;
  std::vector<uint8_t> got;
  for (size_t t = 0; t < batches.size() && wrong.empty(); ++t) {
    for (const size_t b : {size_t{0}, batches[t].size() / 2}) {
      const std::vector<uint8_t>& want = batches[t][b];
      got.assign(want.size(), 0);
      const ssize_t n = ::pread(fd, got.data(), got.size(), static_cast<off_t>(starts[t][b]));
      if (n != static_cast<ssize_t>(got.size()) || got != want) {
        wrong = "the log at " + std::to_string(starts[t][b]) + " does not hold batch " + std::to_string(b) +
                " of thread " + std::to_string(t);
        break;
      }
    }
  }
  ::close(fd);
  return wrong;
}

using bench::process_io_bytes;

void shard_append_round(benchmark::State& state, bool random);
void BM_ShardAppend(benchmark::State& state) { shard_append_round(state, false); }
void BM_ShardAppendRandomIds(benchmark::State& state) { shard_append_round(state, true); }

void shard_append_round(benchmark::State& state, bool random) {
  const uint64_t batch = static_cast<uint64_t>(state.range(0));
  const uint64_t appenders = static_cast<uint64_t>(state.range(1));
  const uint64_t per_thread = kRoundBytes / appenders / batch;
  const std::string path = bench_dir() + "/shard_append_bench_" + std::to_string(::getpid()) + ".log";
  uint64_t written = 0;
  uint64_t peak_in_flight = 0;
  using orvane_engine::runtime::LiveFoldExtra;
  const auto& fold_counters = orvane_engine::runtime::live_fold_extra;
  const auto refresh_ns = [&] {
    return fold_counters.load(LiveFoldExtra::kExtendNanos) + fold_counters.load(LiveFoldExtra::kAdoptNanos) +
           fold_counters.load(LiveFoldExtra::kPruneNanos);
  };
  using orvane_engine::runtime::WriteExtra;
  const auto& write_counters = orvane_engine::runtime::write_extra;
  const auto write_ns = [&] {
    return write_counters.load(WriteExtra::kRingWriteNs) + write_counters.load(WriteExtra::kSyncWriteNs);
  };
  const uint64_t refreshes0 = fold_counters.load(LiveFoldExtra::kRefreshes);
  const uint64_t refresh_ns0 = refresh_ns();
  const uint64_t write_ns0 = write_ns();
  const uint64_t wait_ns0 = write_counters.load(WriteExtra::kDurableWaitNs);
  const uint64_t mutex_wait_ns0 = fold_counters.load(LiveFoldExtra::kWaitNanos);
  const uint64_t prune_ns0 = fold_counters.load(LiveFoldExtra::kPruneNanos);
  (void)orvane_engine::runtime::write_window_take();  // the queue depths of this case's writes only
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
    // Each thread's batches, made before the clock runs.
    std::vector<std::vector<std::vector<uint8_t>>> batches(appenders);
    for (uint64_t t = 0; t < appenders; ++t) {
      for (uint64_t b = 0; b < per_thread; ++b) {
        std::vector<uint8_t> buf(batch);
        fill_records(buf, (t * per_thread + b) * (batch / 64), random);
        batches[t].push_back(std::move(buf));
      }
    }
    std::atomic<bool> failed{false};
    std::vector<std::vector<uint64_t>> starts(appenders);
    const auto io0 = process_io_bytes();
    state.ResumeTiming();
    std::vector<std::thread> threads;
    for (uint64_t t = 0; t < appenders; ++t) {
      threads.emplace_back([&, t] {
        for (const auto& buf : batches[t]) {
          auto at = orvane_engine::write::shard_append_body(engine, buf.data(), buf.size());
          if (!at.ok()) {
            failed.store(true);
            return;
          }
          starts[t].push_back(at.value());
        }
      });
    }
    for (auto& th : threads) th.join();
    state.PauseTiming();
    const auto io1 = process_io_bytes();
    device_read += io1.first - io0.first;
    device_written += io1.second - io0.second;
    const uint64_t total = appenders * per_thread * batch;
    std::string wrong;
    if (failed.load()) wrong = "an append was refused";
    if (wrong.empty() && (engine.durable_end.load() != total || engine.append_cursor.load() != total)) {
      wrong = "durable_end " + std::to_string(engine.durable_end.load()) + " after " + std::to_string(total) + " bytes";
    }
    if (wrong.empty()) {
      const store::ResolveContext ctx = store::engine_resolve_context(engine);
      for (uint64_t t = 0; t < appenders && wrong.empty(); ++t) {
        const uint64_t b = per_thread / 2;
        const uint64_t id = id_of((t * per_thread + b) * (batch / 64), random);
        const store::Resolved r = store::shard_resolve_ids(ctx, id);
        if (!r.found || (r.offset != starts[t][b] && r.offset != 64 * id + 64)) {
          wrong = "id " + std::to_string(id) + " does not resolve where it was appended";
        }
      }
    }
    if (wrong.empty()) wrong = read_back_differs(path, batches, starts);
    peak_in_flight = std::max<uint64_t>(peak_in_flight, engine.store->write->peak_writes_in_flight.load());
    // fio is given the depth the appenders are taken to keep in flight.
    if (wrong.empty() && peak_in_flight > writes_in_flight(batch, appenders)) {
      wrong = std::to_string(peak_in_flight) + " writes in flight, fio is given " +
              std::to_string(writes_in_flight(batch, appenders));
    }
    lifecycle::shard_engine_drop(std::move(opened.value()));
    remove_store(path);
    written += total;
    if (!wrong.empty()) {
      // A skipped run must not restart its timer: the library checks that.
      state.SkipWithError(wrong.c_str());
      break;
    }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(written));
  state.counters["refreshes"] = static_cast<double>(fold_counters.load(LiveFoldExtra::kRefreshes) - refreshes0);
  state.counters["refresh_ms"] = static_cast<double>(refresh_ns() - refresh_ns0) / 1e6;
  state.counters["prune_ms"] = static_cast<double>(fold_counters.load(LiveFoldExtra::kPruneNanos) - prune_ns0) / 1e6;
  state.counters["refresh_wait_ms"] =
      static_cast<double>(fold_counters.load(LiveFoldExtra::kWaitNanos) - mutex_wait_ns0) / 1e6;
  state.counters["peak_in_flight"] = static_cast<double>(peak_in_flight);
  // Writes queued with three or more others in flight: with more appenders
  // than the write ring's depth, the ring is kept full.
  {
    const auto depths = orvane_engine::runtime::write_window_take();
    uint64_t queued = 0;
    for (size_t b = 1; b < 8; ++b) queued += depths[b];
    uint64_t deep = 0;
    for (size_t b = 3; b < 8; ++b) deep += depths[b];
    state.counters["queued_deep"] = queued != 0 ? static_cast<double>(deep) / static_cast<double>(queued) : 0.0;
  }
  state.counters["write_ms"] = static_cast<double>(write_ns() - write_ns0) / 1e6;
  state.counters["wait_ms"] =
      static_cast<double>(write_counters.load(WriteExtra::kDurableWaitNs) - wait_ns0) / 1e6;
  // This process's storage traffic while the appenders ran: its reads are
  // the image refresh reading the tail back.
  state.counters["dev_read_mib"] = static_cast<double>(device_read) / (1 << 20);
  state.counters["dev_write_mib"] = static_cast<double>(device_written) / (1 << 20);
  // The same per appended byte, beside what the store must move: the log's
  // byte and its image slot's copy, and no read.
  const double appended = written != 0 ? static_cast<double>(written) : 1.0;
  state.counters["dev_read_per_byte"] = static_cast<double>(device_read) / appended;
  state.counters["dev_write_per_byte"] = static_cast<double>(device_written) / appended;
  state.counters["dev_bound_per_byte"] = kDeviceBytesBound;
}
BENCHMARK(BM_ShardAppend)
    ->ArgsProduct({{kBatches[0], kBatches[1], kBatches[2]}, {kAppenders[0], kAppenders[1], kAppenders[2]}})
    ->Args({kBatches[1], kCurveAppenders[1]})
    ->Args({kBatches[1], kCurveAppenders[3]})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ShardAppendRandomIds)->Args({1 << 20, 1})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();


// Resident bytes per live-indexed container, measured in a fresh process of
// this program (--live-index-bytes=DIR) so that no memory an earlier round
// freed and the allocator kept is counted as reused: a fresh store takes
// batches of sequential ids until the recent-write ring has been written
// through once (its slots are a fixed cost of the engine, as are the write
// buffers and threads that start with the first append), then more up to
// 64 MiB in all, not past the refresh mark, so that every container stays in
// the live index; the catch-up is run to the end and the growth of the
// resident set is divided by the entries the live map gained. Checked: it
// gained one per container, and a sample resolves to its offset.
constexpr uint64_t kLiveBatches = 64;
constexpr double kLiveBytesBudget = 48;

uint64_t resident_bytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long long size = 0, resident = 0;
  const int got = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  return got == 2 ? resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

// The child's side: prints "bytes_per_container <b>" or "error <why>".
int live_index_bytes_child(const std::string& dir) {
  const std::string path = dir + "/shard_append_bench_mem_" + std::to_string(::getpid()) + ".log";
  remove_store(path);
  auto opened = opening::shard_open_body(path, true, std::nullopt, false);
  if (!opened.ok()) {
    std::printf("error %s\n", opened.error().text().c_str());
    return 0;
  }
  store::ShardEngine& engine = *opened.value();
  std::vector<uint8_t> buf(1 << 20);
  constexpr uint64_t kPerBatch = (1 << 20) / 64;
  std::string wrong;
  uint64_t first_start = 0;
  const auto append = [&](uint64_t first) {
    fill_records(buf, first, false);
    auto at = orvane_engine::write::shard_append_body(engine, buf.data(), buf.size());
    if (!at.ok()) wrong = "an append was refused: " + at.error();
    return at.ok() ? at.value() : 0;
  };
  (void)append(0);
  const store::RecentWriteRing* ring = engine.store->live.ring();
  const uint64_t warm = std::clamp<uint64_t>(ring != nullptr ? ring->ring_size() / kPerBatch : 1, 1, kLiveBatches / 2);
  for (uint64_t b = 1; b < warm && wrong.empty(); ++b) (void)append(b * kPerBatch);
  engine.store->live.catch_up();
  const uint64_t rss0 = resident_bytes();
  const uint64_t mirror0 = store::append_mirror_process_bytes();
  const uint64_t entries0 = engine.store->live.live_map()->entries.size();
  for (uint64_t b = warm; b < kLiveBatches && wrong.empty(); ++b) {
    const uint64_t at = append(b * kPerBatch);
    if (b == warm) first_start = at;
  }
  engine.store->live.catch_up();
  const uint64_t rss1 = resident_bytes();
  // The copy of the tail the image refresh folds is held beside the live
  // index, not by it: bounded on its own and told apart here.
  const uint64_t mirror = store::append_mirror_process_bytes() - mirror0;
  const uint64_t entries = engine.store->live.live_map()->entries.size() - entries0;
  const uint64_t containers = (kLiveBatches - warm) * kPerBatch;
  if (wrong.empty() && entries != containers) {
    wrong = std::to_string(entries) + " live entries after " + std::to_string(containers) + " containers";
  }
  if (wrong.empty()) {
    const store::Resolved r =
        store::shard_resolve_ids(store::engine_resolve_context(engine), id_of(warm * kPerBatch + 7, false));
    if (!r.found || r.offset != first_start + 7 * 64) wrong = "a live-indexed id does not resolve where it was appended";
  }
  if (wrong.empty() && (rss0 == 0 || rss1 == 0)) wrong = "no resident size in /proc/self/statm";
  lifecycle::shard_engine_drop(std::move(opened.value()));
  remove_store(path);
  if (!wrong.empty()) {
    std::printf("error %s\n", wrong.c_str());
  } else {
    const uint64_t grown = rss1 > rss0 ? rss1 - rss0 : 0;
    std::printf("bytes_per_container %.3f containers %llu tail_copy_mib %.1f\n",
                static_cast<double>(grown > mirror ? grown - mirror : 0) / static_cast<double>(entries),
                static_cast<unsigned long long>(entries), static_cast<double>(mirror) / (1 << 20));
  }
  return 0;
}

std::vector<double> live_bytes_rounds;
uint64_t live_indexed = 0;

void BM_LiveIndexBytes(benchmark::State& state) {
  for (auto _ : state) {
    const bench::ProgramRun run = bench::run_program({"/proc/self/exe", "--live-index-bytes=" + bench_dir()});
    double b = 0;
    unsigned long long n = 0;
    if (!run.ok) {
      state.SkipWithError(("the memory child: " + run.error).c_str());
      break;
    }
    if (std::sscanf(run.out.c_str(), "bytes_per_container %lf containers %llu", &b, &n) != 2) {
      state.SkipWithError(("the memory child: " + run.out).c_str());
      break;
    }
    live_bytes_rounds.push_back(b);
    live_indexed = n;
    state.counters["bytes_per_container"] = b;
    double tail_mib = 0;
    if (const char* at = std::strstr(run.out.c_str(), "tail_copy_mib "); at != nullptr) tail_mib = std::atof(at + 14);
    state.counters["tail_copy_mib"] = tail_mib;
  }
}
BENCHMARK(BM_LiveIndexBytes)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

#if KORVEL_HAVE_LMDB
// LMDB as a user who must keep what a killed process wrote would append:
// MDB_NOSYNC | MDB_WRITEMAP (the map is the file, so a killed process loses
// nothing the kernel holds), one write transaction per 1 MiB batch of
// 16,384 records, 8-byte ids and the records' 56 bytes after the id as
// values; sequential ids with MDB_APPEND, random ids without. Bytes counted
// are record bytes (64 per record). Random ids write an eighth of a round:
// LMDB takes tens of seconds for a whole one.
void lmdb_check(int rc, const char* what, benchmark::State& state, bool& failed) {
  if (rc != 0 && !failed) {
    failed = true;
    state.SkipWithError((std::string("lmdb ") + what + ": " + mdb_strerror(rc)).c_str());
  }
}

void BM_LmdbAppend(benchmark::State& state) {
  const bool random = state.range(0) != 0;
  const uint64_t records = random ? kRoundRecords / 8 : kRoundRecords;
  constexpr uint64_t kPerTxn = (1 << 20) / 64;
  const std::string dir = bench_dir() + "/shard_append_bench_lmdb_" + std::to_string(::getpid());
  uint64_t written = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ::mkdir(dir.c_str(), 0755);
    MDB_env* env = nullptr;
    bool failed = false;
    lmdb_check(mdb_env_create(&env), "create", state, failed);
    lmdb_check(mdb_env_set_mapsize(env, records * 256 + (256ull << 20)), "mapsize", state, failed);
    lmdb_check(mdb_env_open(env, dir.c_str(), MDB_NOSYNC | MDB_WRITEMAP | MDB_NOTLS, 0644), "open", state, failed);
    MDB_dbi dbi = 0;
    std::vector<uint8_t> rec(64);
    state.ResumeTiming();
    for (uint64_t k0 = 0; k0 < records && !failed; k0 += kPerTxn) {
      MDB_txn* txn = nullptr;
      lmdb_check(mdb_txn_begin(env, nullptr, 0, &txn), "begin", state, failed);
      if (failed) break;
      if (k0 == 0) lmdb_check(mdb_dbi_open(txn, nullptr, MDB_INTEGERKEY, &dbi), "dbi", state, failed);
      for (uint64_t k = k0; k < k0 + kPerTxn && !failed; ++k) {
        uint64_t id = id_of(k, random);
        bench::fill_record(rec.data(), id);
        MDB_val key{8, &id}, val{56, rec.data() + 8};
        lmdb_check(mdb_put(txn, dbi, &key, &val, random ? 0 : MDB_APPEND), "put", state, failed);
      }
      if (failed) {
        mdb_txn_abort(txn);
        break;
      }
      lmdb_check(mdb_txn_commit(txn), "commit", state, failed);
    }
    state.PauseTiming();
    // Checked: the entry count, and one record read back byte for byte.
    if (!failed) {
      MDB_txn* txn = nullptr;
      MDB_stat st{};
      lmdb_check(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn), "read txn", state, failed);
      if (!failed) {
        lmdb_check(mdb_stat(txn, dbi, &st), "stat", state, failed);
        uint64_t id = id_of(records / 2, random);
        MDB_val key{8, &id}, val{};
        lmdb_check(mdb_get(txn, dbi, &key, &val), "get", state, failed);
        bench::fill_record(rec.data(), id);
        if (!failed && (st.ms_entries != records || val.mv_size != 56 ||
                        std::memcmp(val.mv_data, rec.data() + 8, 56) != 0)) {
          failed = true;
          state.SkipWithError("lmdb does not hold what was appended");
        }
        mdb_txn_abort(txn);
      }
    }
    mdb_env_close(env);
    for (const char* f : {"/data.mdb", "/lock.mdb"}) ::unlink((dir + f).c_str());
    ::rmdir(dir.c_str());
    written += records * 64;
    if (failed) break;
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(written));
}
#else
// A ratio against a peer that was never built is no figure: the run fails.
void BM_LmdbAppend(benchmark::State& state) {
  for (auto _ : state) {
  }
  state.SkipWithError("built without LMDB: install liblmdb-dev and build again");
}
#endif
BENCHMARK(BM_LmdbAppend)->ArgName("random")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();


#if KORVEL_HAVE_ROCKSDB
// RocksDB as a user who must keep what a killed process wrote would append:
// the write-ahead log on and not synced (a killed process loses nothing the
// kernel holds), one WriteBatch per 1 MiB batch of 16,384 records, 8-byte
// big-endian ids (so that sequential ids are in key order) and the records'
// 56 bytes after the id as values. A sixteenth of a round, sequential or
// random ids: it takes tens of seconds for a whole one. Checked: the keys
// counted by a scan, and one record read back byte for byte.
void BM_RocksAppend(benchmark::State& state) {
  const bool random = state.range(0) != 0;
  const uint64_t records = kRoundRecords / 16;
  constexpr uint64_t kPerBatch = (1 << 20) / 64;
  const std::string dir = bench_dir() + "/shard_append_bench_rocks_" + std::to_string(::getpid());
  const auto key_of = [](uint64_t id) {
    std::string k(8, '\0');
    for (int b = 0; b < 8; ++b) k[static_cast<size_t>(b)] = static_cast<char>(id >> (56 - 8 * b));
    return k;
  };
  uint64_t written = 0;
  for (auto _ : state) {
    state.PauseTiming();
    rocksdb::Options options;
    options.create_if_missing = true;
    options.error_if_exists = true;
    rocksdb::DB* raw = nullptr;
    rocksdb::Status st = rocksdb::DB::Open(options, dir, &raw);
    if (!st.ok()) {
      state.SkipWithError(("rocksdb open: " + st.ToString()).c_str());
      break;
    }
    std::unique_ptr<rocksdb::DB> db(raw);
    rocksdb::WriteOptions wo;
    wo.sync = false;
    wo.disableWAL = false;
    std::vector<uint8_t> rec(64);
    state.ResumeTiming();
    for (uint64_t k0 = 0; k0 < records && st.ok(); k0 += kPerBatch) {
      rocksdb::WriteBatch batch;
      for (uint64_t k = k0; k < k0 + kPerBatch; ++k) {
        const uint64_t id = id_of(k, random);
        bench::fill_record(rec.data(), id);
        batch.Put(key_of(id), rocksdb::Slice(reinterpret_cast<const char*>(rec.data()) + 8, 56));
      }
      st = db->Write(wo, &batch);
    }
    state.PauseTiming();
    std::string wrong = st.ok() ? "" : "rocksdb write: " + st.ToString();
    if (wrong.empty()) {
      uint64_t n = 0;
      std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(rocksdb::ReadOptions()));
      for (it->SeekToFirst(); it->Valid(); it->Next()) ++n;
      const uint64_t id = id_of(records / 2, random);
      std::string got;
      bench::fill_record(rec.data(), id);
      if (n != records || !db->Get(rocksdb::ReadOptions(), key_of(id), &got).ok() || got.size() != 56 ||
          std::memcmp(got.data(), rec.data() + 8, 56) != 0) {
        wrong = "rocksdb does not hold what was appended";
      }
    }
    st = db->Close();
    db.reset();
    (void)rocksdb::DestroyDB(dir, options);
    written += records * 64;
    if (!wrong.empty()) {
      state.SkipWithError(wrong.c_str());
      break;
    }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(written));
}
#else
void BM_RocksAppend(benchmark::State& state) {
  for (auto _ : state) {
  }
  state.SkipWithError("built without RocksDB: install librocksdb-dev and build again");
}
#endif
BENCHMARK(BM_RocksAppend)->ArgName("random")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strncmp(argv[1], "--live-index-bytes=", 19) == 0) return live_index_bytes_child(argv[1] + 19);
  std::vector<bench::Ratio> ratios, goals;
  std::vector<bench::FioJob> peers;
  const std::string fio_file = bench_dir() + "/shard_append_bench_fio_" + std::to_string(::getpid()) + ".bin";
  for (const int64_t batch : kBatches) {
    const std::string b = std::to_string(batch);
    // fio rewriting one file at depth 16, for reference: its blocks are
    // allocated after the first round, which no append's are.
    bench::FioJob deep{.file = fio_file, .rw = "write", .block = static_cast<uint64_t>(batch), .depth = 16,
                       .size = kRoundBytes};
    bench::register_fio("BM_FioWrite/" + b, deep);
    for (const int64_t n : kAppenders) {
      const std::string ours = "BM_ShardAppend/" + b + "/" + std::to_string(n);
      ratios.push_back({b + " B batches, " + std::to_string(n) + " appenders / fio write depth 16, rewriting", ours,
                        "BM_FioWrite/" + b, "bytes_per_second", 0});
    }
    std::vector<int64_t> counts(std::begin(kAppenders), std::end(kAppenders));
    if (batch == kBatches[1]) counts.assign(std::begin(kCurveAppenders), std::end(kCurveAppenders));
    for (const int64_t n : counts) {
      const auto writers = static_cast<uint32_t>(n);
      const uint32_t d = std::max<uint32_t>(writes_in_flight(static_cast<uint64_t>(batch), writers) / writers, 1);
      const std::string peer = "BM_FioAppend/" + b + "/jobs:" + std::to_string(n) + "/depth:" + std::to_string(d);
      // fio as the appenders write: a job per appender with its share, its
      // pieces (a smaller batch whole) and its writes in flight, from
      // buffers registered with the ring as the write ring's are, each
      // write extending a file that starts empty.
      bench::FioJob as_ours{.file = fio_file,
                            .rw = "write",
                            .block = std::min<uint64_t>(static_cast<uint64_t>(batch), store::kWringSlotBytes),
                            .depth = d,
                            .size = kRoundBytes / writers,
                            .fixedbufs = true,
                            .fresh_file = true,
                            .jobs = writers};
      bench::register_fio(peer, as_ours);
      peers.push_back(as_ours);
      const std::string ours = "BM_ShardAppend/" + b + "/" + std::to_string(n);
      // One appender of 1 MiB batches at 0.80 of fio, 4 and 16 at 0.65.
      const bool goal = batch == (1 << 20) && n == 1;
      const double at_least = batch != (1 << 20) ? 0 : n == 1 ? 0.8 : (n == 4 || n == 16) ? 0.65 : 0;
      (goal ? goals : ratios)
          .push_back({b + " B batches, " + std::to_string(n) + " appenders / fio appending, " + std::to_string(n) +
                          " jobs at depth " + std::to_string(d),
                      ours, peer, "bytes_per_second", at_least});
    }
  }
  // The curve: each count of appenders of 1 MiB batches beside the count
  // before it, never slower.
  for (size_t i = 1; i < std::size(kCurveAppenders); ++i) {
    const std::string more = std::to_string(kCurveAppenders[i]), fewer = std::to_string(kCurveAppenders[i - 1]);
    ratios.push_back({"1 MiB batches, " + more + " appenders / " + fewer + (fewer == "1" ? " appender" : " appenders"),
                      "BM_ShardAppend/1048576/" + more,
                      "BM_ShardAppend/1048576/" + fewer, "bytes_per_second", 1.0});
  }
  ratios.push_back({"1 MiB batches, 1 appender / LMDB appending sequential ids", "BM_ShardAppend/1048576/1",
                    "BM_LmdbAppend/random:0", "bytes_per_second", 1.0});
  ratios.push_back({"1 MiB batches of random ids, 1 appender / LMDB appending random ids",
                    "BM_ShardAppendRandomIds/1048576/1", "BM_LmdbAppend/random:1", "bytes_per_second", 1.0});
  ratios.push_back({"1 MiB batches, 1 appender / RocksDB appending sequential ids", "BM_ShardAppend/1048576/1",
                    "BM_RocksAppend/random:0", "bytes_per_second", 1.0});
  ratios.push_back({"1 MiB batches of random ids, 1 appender / RocksDB appending random ids",
                    "BM_ShardAppendRandomIds/1048576/1", "BM_RocksAppend/random:1", "bytes_per_second", 1.0});
  // The ratio with the goal is the program's last line.
  ratios.insert(ratios.end(), goals.begin(), goals.end());
  // The memory figure beside the append figures, against its budget.
  const int rc = bench::run_rounds(argc, argv, 3, ratios, [](const bench::RoundsReporter&) {
    if (live_bytes_rounds.empty()) return;
    std::vector<double> per_budget;
    for (const double b : live_bytes_rounds) per_budget.push_back(b / kLiveBytesBudget);
    const bench::Spread s = bench::spread(live_bytes_rounds);
    std::printf("\nresident bytes per live-indexed container (%llu containers): %.1f [%.1f .. %.1f], budget %.0f\n",
                static_cast<unsigned long long>(live_indexed), s.median, s.min, s.max, kLiveBytesBudget);
    bench::goal_line("live index bytes / budget", per_budget, 1.0, /*at_most=*/true);
  });
  ::unlink(fio_file.c_str());
  for (const bench::FioJob& job : peers) {
    for (const std::string& f : bench::fio_files(job)) ::unlink(f.c_str());
  }
  return rc;
}
