// The store's validated writes beside their peers, in alternating rounds:
//
//   multi-slice appends: 4 shards in one directory, calls of four 1 MiB
//   slices (one per shard) through append_multi, beside our own plain
//   shard_append_body of the same bytes from 4 appender threads (one per
//   shard), and fio (4 jobs, io_uring, --direct=1, 1 MiB blocks at depth 1,
//   each extending a file of its own) as the device's limit. Once on stores
//   without vector runs (validation is a flag test there; goal >= 0.9 of the
//   plain append) and once on stores holding a vector run, where every
//   slice's record ids are checked against RUN headers (goal >= 0.6). Each append figure
//   carries this process's device bytes read and written per appended byte.
//
//   tombstones: N ids written since the last checkpoint, tombstoned in calls
//   of 16,384, beside RocksDB deleting the same 8-byte keys in WriteBatches of
//   16,384 (WAL on, no sync); goal >= 1.0. And the same ids once a checkpoint
//   has put them in the image, beside RocksDB Get + Delete, without a goal.
//
// Checks before a round counts: the landed bytes of every shard read back
// past the engine (a plain pread of the log at the slice's start) equal the
// slice; tombstoned ids fetch as deleted (a sample of every call).
//
// Sizes: STORE_WRITES_BENCH_MIB, a comma list of MiB per shard for the
// appends (default 16,64,256); tombstones take 2^18, 2^20 and 2^22 ids.
// Files go to $STORE_WRITES_BENCH_DIR (it must take O_DIRECT).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/common/fio_peer.hpp"
#include "bench/common/log_fixture.hpp"
#include "bench/common/harness.hpp"
#include "bench/common/process_io.hpp"
#include "orvane_engine/src/read/fetch_exec.hpp"
#include "orvane_engine/src/store/container.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/lifecycle/close.hpp"
#include "orvane_engine/src/objects/put_journal.hpp"
#include "orvane_engine/src/store/engine_services.hpp"
#include "orvane_engine/src/opening/open.hpp"
#include "orvane_engine/src/opening/checkpoint.hpp"
#include "orvane_engine/src/store/resolve.hpp"
#include "orvane_engine/src/write/append.hpp"
#include "orvane_engine/src/write/append_multi.hpp"
#include "orvane_engine/src/write/tombstone.hpp"

#if KORVEL_HAVE_ROCKSDB
#include <rocksdb/db.h>
#include <rocksdb/write_batch.h>
#endif

namespace {

namespace opening = orvane_engine::opening;
namespace lifecycle = orvane_engine::lifecycle;
namespace store = orvane_engine::store;

constexpr uint64_t kSlice = uint64_t{1} << 20;
constexpr int kShards = 4;
constexpr uint64_t kTombCall = 16384;

std::string bench_dir() {
  const char* d = std::getenv("STORE_WRITES_BENCH_DIR");
  return d != nullptr && *d != 0 ? d : "/tmp";
}

std::vector<int64_t> sizes_mib() {
  const char* v = std::getenv("STORE_WRITES_BENCH_MIB");
  std::vector<int64_t> out;
  std::stringstream in(v != nullptr && *v != 0 ? v : "16,64,256");
  for (std::string part; std::getline(in, part, ',');) out.push_back(std::stoll(part));
  return out;
}

std::string fresh_path(const std::string& tag, int i) {
  return bench_dir() + "/store_writes_" + tag + "_" + std::to_string(::getpid()) + "_" + std::to_string(i) + ".log";
}

// Every file of the store, also those a list of suffixes would miss (the
// id and relocation files were left behind, tens of MiB a round).
using bench::remove_store;

// One 1 MiB slice of node records with ids from `first`.
std::vector<uint8_t> slice_of(uint64_t first) {
  std::vector<uint8_t> b(kSlice, 0);
  for (uint64_t i = 0; i < kSlice / 64; ++i) {
    uint8_t* c = b.data() + 64 * i;
    c[0] = 0x10;
    orvane_engine::store_le32(c + 2, 1);
    orvane_engine::store_le64(c + 8, first + i);
    std::memset(c + 16, static_cast<int>((first + i) % 251), 48);
  }
  return b;
}

// A vector run of one dim (one line, one header) at `label`: the store then
// holds vector runs and validation fetches every record id of a batch.
std::vector<uint8_t> one_run(uint64_t label) {
  std::vector<uint8_t> b(128, 0);
  b[0] = 0x48;
  b[1] = 2;
  orvane_engine::store_le32(b.data() + 2, 1);
  orvane_engine::store_le64(b.data() + 8, label);
  uint8_t* h = b.data() + 64;
  h[0] = 0x44;
  h[1] = 1;
  orvane_engine::store_le32(h + 2, 1);
  orvane_engine::store_le64(h + 8, label);
  orvane_engine::store_le32(h + 16, 1);
  orvane_engine::store_le32(h + 20, 1);
  orvane_engine::store_le32(h + 24, 1);
  h[28] = 1;
  return b;
}

struct Stores {
  std::vector<std::string> paths;
  std::vector<std::unique_ptr<store::ShardEngine>> engines;

  Stores(const std::string& tag, bool vectors) {
    for (int i = 0; i < kShards; ++i) {
      paths.push_back(fresh_path(tag, i));
      remove_store(paths.back());
      auto opened = opening::shard_open_body(paths.back(), true, std::nullopt, false, lifecycle::LockWait{});
      if (!opened.ok()) std::abort();
      engines.push_back(std::move(opened.value()));
      if (vectors) {
        const std::vector<uint8_t> run = one_run(uint64_t{1} << 50);
        if (!orvane_engine::write::shard_append_body(*engines.back(), run.data(), run.size()).ok()) std::abort();
      }
    }
  }
  ~Stores() {
    for (auto& e : engines) lifecycle::shard_engine_drop(std::move(e));
    for (const std::string& p : paths) remove_store(p);
  }
};

// Whatever earlier benchmarks left for the kernel to write back (fio's
// files, the last round's stores, RocksDB's tables) is written out before a
// timed part starts, so that it is not billed to whichever side happens to
// run next: both sides start from the same quiet device.
void settle_device() {
  const int fd = ::open(bench_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::syncfs(fd);
  ::close(fd);
}

bool log_holds(const std::string& path, uint64_t at, const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> got(bytes.size());
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const bool ok = fd >= 0 && ::pread(fd, got.data(), got.size(), static_cast<off_t>(at)) == static_cast<ssize_t>(got.size());
  if (fd >= 0) ::close(fd);
  return ok && got == bytes;
}

// Every shard gets `mib` 1 MiB slices; multi: calls of four slices, else
// one appender thread per shard. Each slice's bytes are checked in the log.
void BM_Append(benchmark::State& state, bool multi, bool vectors) {
  const uint64_t calls = static_cast<uint64_t>(state.range(0));
  for (auto _ : state) {
    Stores s(multi ? "multi" : "plain", vectors);
    std::vector<std::vector<uint8_t>> slices;
    for (int i = 0; i < kShards; ++i) slices.push_back(slice_of(uint64_t{1} + static_cast<uint64_t>(i) * (1u << 30)));
    std::vector<uint64_t> first_at(kShards, UINT64_MAX);
    settle_device();
    const auto io0 = bench::process_io_bytes();
    const auto t0 = std::chrono::steady_clock::now();
    if (multi) {
      std::vector<orvane_engine::write::AppendSlice> call;
      for (int i = 0; i < kShards; ++i) call.push_back({s.engines[i].get(), slices[i].data(), kSlice});
      for (uint64_t k = 0; k < calls; ++k) {
        const orvane_engine::write::AppendMultiResult r = orvane_engine::write::append_multi(call, nullptr);
        if (!r.ok()) {
          state.SkipWithError(r.error().display().c_str());
          return;
        }
        if (k == 0) {
          for (int i = 0; i < kShards; ++i) first_at[i] = r.value().extents[i].start;
        }
      }
    } else {
      std::vector<std::thread> threads;
      std::atomic<bool> failed{false};
      for (int i = 0; i < kShards; ++i) {
        threads.emplace_back([&, i] {
          for (uint64_t k = 0; k < calls; ++k) {
            auto at = orvane_engine::write::shard_append_body(*s.engines[i], slices[i].data(), kSlice);
            if (!at.ok()) failed = true;
            if (k == 0 && at.ok()) first_at[i] = at.value();
          }
        });
      }
      for (auto& t : threads) t.join();
      if (failed) {
        state.SkipWithError("an append failed");
        return;
      }
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(secs);
    // The validation's reads show here: on a store holding vector runs each
    // record id's current container may have to be read.
    const auto io1 = bench::process_io_bytes();
    const double appended = static_cast<double>(calls * kSlice * kShards);
    state.counters["dev_read_per_byte"] = static_cast<double>(io1.first - io0.first) / appended;
    state.counters["dev_write_per_byte"] = static_cast<double>(io1.second - io0.second) / appended;
    for (int i = 0; i < kShards; ++i) {
      if (!log_holds(s.paths[i], first_at[i], slices[i])) {
        state.SkipWithError("a landed slice does not read back from the log");
        return;
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * calls * kSlice * kShards));
}

// N records appended (no checkpoint, or one when `image`), then tombstoned
// in calls of 16,384; a sample of every call must fetch as deleted.
void BM_Tombstone(benchmark::State& state, bool image) {
  const uint64_t n = static_cast<uint64_t>(state.range(0));
  for (auto _ : state) {
    const std::string path = fresh_path(image ? "tomb_img" : "tomb", 0);
    remove_store(path);
    auto opened = opening::shard_open_body(path, true, std::nullopt, false, lifecycle::LockWait{});
    if (!opened.ok()) std::abort();
    auto e = std::move(opened.value());
    for (uint64_t first = 1; first <= n; first += kSlice / 64) {
      const std::vector<uint8_t> b = slice_of(first);
      const uint64_t len = std::min<uint64_t>(kSlice, (n - first + 1) * 64);
      if (!orvane_engine::write::shard_append_body(*e, b.data(), len).ok()) std::abort();
    }
    if (image && !opening::shard_checkpoint_body(*e).ok()) std::abort();
    std::vector<uint64_t> ids(kTombCall);
    const auto io0 = bench::process_io_bytes();
    const auto t0 = std::chrono::steady_clock::now();
    for (uint64_t first = 1; first <= n; first += kTombCall) {
      const uint64_t m = std::min<uint64_t>(kTombCall, n - first + 1);
      for (uint64_t i = 0; i < m; ++i) ids[i] = first + i;
      auto w = orvane_engine::write::tombstone_append(*e, std::span(ids.data(), m), false);
      if (!w.ok() || w.value() != m) {
        state.SkipWithError(w.ok() ? "fewer tombstones than ids" : w.error().c_str());
        return;
      }
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(secs);
    // The device bytes this process moved while the tombstones were
    // written, per byte of tombstones: the call's own image pages, the log,
    // and whatever refresh the tail set off.
    const auto io1 = bench::process_io_bytes();
    const double tomb_bytes = static_cast<double>(n * 64);
    state.counters["dev_read_per_byte"] = static_cast<double>(io1.first - io0.first) / tomb_bytes;
    state.counters["dev_write_per_byte"] = static_cast<double>(io1.second - io0.second) / tomb_bytes;
    const store::ResolveContext ctx = store::engine_resolve_context(*e);
    for (uint64_t id = 1; id <= n; id += 4099) {
      if (!store::id_is_dead(ctx, id)) {
        state.SkipWithError("a tombstoned id does not read as deleted");
        return;
      }
    }
    lifecycle::shard_engine_drop(std::move(e));
    remove_store(path);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

#if KORVEL_HAVE_ROCKSDB
// The same keys (8 bytes, little-endian ids) put with 48-byte values, then
// deleted in WriteBatches of 16,384 (or, `get`, read and deleted one by one).
void BM_RocksDelete(benchmark::State& state, bool get) {
  const uint64_t n = static_cast<uint64_t>(state.range(0));
  for (auto _ : state) {
    const std::string dir = bench_dir() + "/store_writes_rocks_" + std::to_string(::getpid());
    rocksdb::Options options;
    options.create_if_missing = true;
    rocksdb::DB* raw = nullptr;
    if (!rocksdb::DB::Open(options, dir, &raw).ok()) {
      bench::unavailable(state, "rocksdb open");
      return;
    }
    std::unique_ptr<rocksdb::DB> db(raw);
    const std::string value(48, 'v');
    for (uint64_t first = 1; first <= n; first += kTombCall) {
      rocksdb::WriteBatch b;
      for (uint64_t id = first; id < first + kTombCall && id <= n; ++id) b.Put(rocksdb::Slice(reinterpret_cast<const char*>(&id), 8), value);
      db->Write(rocksdb::WriteOptions(), &b);
    }
    if (get) db->Flush(rocksdb::FlushOptions());
    const auto t0 = std::chrono::steady_clock::now();
    std::string got;
    for (uint64_t first = 1; first <= n; first += kTombCall) {
      rocksdb::WriteBatch b;
      for (uint64_t id = first; id < first + kTombCall && id <= n; ++id) {
        const rocksdb::Slice key(reinterpret_cast<const char*>(&id), 8);
        if (get && !db->Get(rocksdb::ReadOptions(), key, &got).ok()) {
          state.SkipWithError("rocksdb lost a key");
          return;
        }
        b.Delete(key);
      }
      db->Write(rocksdb::WriteOptions(), &b);
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    const uint64_t probe = n / 2 + 1;
    if (!db->Get(rocksdb::ReadOptions(), rocksdb::Slice(reinterpret_cast<const char*>(&probe), 8), &got).IsNotFound()) {
      state.SkipWithError("rocksdb kept a deleted key");
      return;
    }
    db.reset();
    rocksdb::DestroyDB(dir, options);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
#else
void BM_RocksDelete(benchmark::State& state, bool) { bench::unavailable(state, "built without RocksDB"); }
#endif

}  // namespace

int main(int argc, char** argv) {
  // As the loaded library does: the multi-slice appends then keep their
  // all-or-nothing journal, whose writes are part of what a call costs.
  orvane_engine::objects::put_journal_install();
  std::vector<bench::Ratio> ratios;
  std::vector<bench::FioJob> peers;
  const std::string fio_file = bench_dir() + "/store_writes_bench_fio_" + std::to_string(::getpid()) + ".bin";
  for (const int64_t mib : sizes_mib()) {
    const std::string m = std::to_string(mib);
    for (const bool vectors : {false, true}) {
      const std::string v = vectors ? "vector_runs" : "records";
      benchmark::RegisterBenchmark(("BM_MultiAppend/" + v).c_str(), BM_Append, true, vectors)
          ->Arg(mib)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("BM_PlainAppend/" + v).c_str(), BM_Append, false, vectors)
          ->Arg(mib)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    }
    bench::FioJob fio{.file = fio_file,
                      .rw = "write",
                      .block = kSlice,
                      .depth = 1,
                      .size = static_cast<uint64_t>(mib) * kSlice,
                      .fresh_file = true,
                      .jobs = kShards};
    bench::register_fio("BM_FioAppend/" + m, fio);
    peers.push_back(fio);
    ratios.push_back({m + " MiB per shard, multi-slice / fio 4 jobs", "BM_MultiAppend/records/" + m ,
                      "BM_FioAppend/" + m, "bytes_per_second", 0});
    ratios.push_back({m + " MiB per shard, plain appends / fio 4 jobs", "BM_PlainAppend/records/" + m ,
                      "BM_FioAppend/" + m, "bytes_per_second", 0});
  }
  for (const int64_t n : {int64_t{1} << 18, int64_t{1} << 20, int64_t{1} << 22}) {
    for (const bool image : {false, true}) {
      benchmark::RegisterBenchmark(image ? "BM_Tombstone/image" : "BM_Tombstone/log", BM_Tombstone, image)
          ->Arg(n)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(image ? "BM_RocksGetDelete" : "BM_RocksDelete", BM_RocksDelete, image)
          ->Arg(n)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    }
    const std::string k = std::to_string(n);
    ratios.push_back({k + " ids from the image / RocksDB Get+Delete", "BM_Tombstone/image/" + k ,
                      "BM_RocksGetDelete/" + k , "items_per_second", 0});
    ratios.push_back({k + " ids since the checkpoint / RocksDB WriteBatch deletes", "BM_Tombstone/log/" + k ,
                      "BM_RocksDelete/" + k , "items_per_second", 1.0});
  }
  // The goals of the appends come last.
  for (const int64_t mib : sizes_mib()) {
    const std::string m = std::to_string(mib);
    ratios.push_back({m + " MiB per shard, validated multi-slice / plain appends, records",
                      "BM_MultiAppend/records/" + m , "BM_PlainAppend/records/" + m ,
                      "bytes_per_second", 0.9});
    ratios.push_back({m + " MiB per shard, validated multi-slice / plain appends, a store holding vector runs",
                      "BM_MultiAppend/vector_runs/" + m ,
                      "BM_PlainAppend/records/" + m , "bytes_per_second", 0.6});
  }
  const int rc = bench::run_rounds(argc, argv, 3, ratios);
  for (const bench::FioJob& job : peers) {
    for (const std::string& f : bench::fio_files(job)) ::unlink(f.c_str());
  }
  return rc;
}
