// Owned objects beside their peers, in alternating rounds
// (bench/common/harness.hpp).
//
// Puts over 4 shards, one call per 256 objects: objects of 4 KiB (items per
// second) beside RocksDB WriteBatches of the same keys and values with the
// WAL on and no sync, the same crash promise as an acknowledged put (goal
// 1.5x); objects of 16 MiB (bytes per second) beside fio writing the same
// bytes sequentially with O_DIRECT, 4 jobs (goal 0.8x). Every object is read
// back and compared, untimed, before a round's figure counts.
//
// Gets of cold objects of 1 MiB (stores reopened before each round), 64 a
// call in a random order, beside fio --rw=randread --bs=1M --iodepth=64
// --direct=1 over a file of the same bytes (goal 0.6x: the format's pages
// are 1.45 times the object's bytes); the device bytes read per object byte
// are printed beside, with each call's CPU time and minor page faults.
//
// Gets of resident objects of 1,000 bytes through the resident first attempt
// (the plan fetch and the read with resident-only set, as the normal
// scheduler runs them), from 1 and 8 threads, beside LMDB getting the same
// keys in one read transaction (goal 1.0x); p50 and p99 per call beside.
//
//   OBJECTS_BENCH_DIR  where the stores go (default /tmp); must take O_DIRECT
//   OBJECTS_BENCH_ONLY put4k, put16m, cold or resident: only that family of
//                      rows (and only its stores made), for quick alternating
//                      comparisons and profiles
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/common/log_fixture.hpp"
#include "bench/common/fio_peer.hpp"
#include "bench/common/harness.hpp"
#include "bench/common/process_io.hpp"
#include "orvane_engine/src/belt/heap.hpp"
#include "orvane_engine/src/belt/lent_buffer.hpp"
#include "orvane_engine/src/objects/get.hpp"
#include "orvane_engine/src/objects/put.hpp"
#include "orvane_engine/src/objects/read_plan.hpp"
#include "orvane_engine/src/lifecycle/close.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/opening/open.hpp"
#include "orvane_engine/src/runtime/pool_sizing.hpp"

#if KORVEL_HAVE_ROCKSDB
#include <rocksdb/db.h>
#include <rocksdb/write_batch.h>
#endif
#if KORVEL_HAVE_LMDB
#include <lmdb.h>
#endif

namespace {

namespace opening = orvane_engine::opening;
namespace lifecycle = orvane_engine::lifecycle;
namespace store = orvane_engine::store;
namespace objects = orvane_engine::objects;

constexpr int kShards = 4;
constexpr size_t kPerCall = 256;

std::string bench_dir() { return bench::bench_dir("OBJECTS_BENCH_DIR"); }

std::string fresh_path(const std::string& tag, int i) {
  return bench_dir() + "/objects_bench_" + tag + "_" + std::to_string(::getpid()) + "_" + std::to_string(i) + ".log";
}

using bench::remove_store;

struct Stores {
  std::vector<std::string> paths;
  std::vector<std::unique_ptr<store::ShardEngine>> engines;
  std::vector<store::ShardEngine*> list;
  std::vector<uint32_t> routes;

  explicit Stores(const std::string& tag) {
    for (int i = 0; i < kShards; ++i) {
      paths.push_back(fresh_path(tag, i));
      remove_store(paths.back());
      auto opened = opening::shard_open_body(paths.back(), true, std::nullopt, false, lifecycle::LockWait{});
      if (!opened.ok()) std::abort();
      engines.push_back(std::move(opened.value()));
      list.push_back(engines.back().get());
      routes.push_back(static_cast<uint32_t>(i));
    }
  }
  ~Stores() {
    for (auto& e : engines) lifecycle::shard_engine_drop(std::move(e));
    for (const std::string& p : paths) remove_store(p);
  }
  // Closes every engine and opens its log again: nothing of the logs is on
  // the belt or in a warm table after it (the logs take O_DIRECT, so the page
  // cache holds none of them either).
  void reopen() {
    for (size_t i = 0; i < engines.size(); ++i) {
      (void)lifecycle::shard_close_body(*engines[i]);
      lifecycle::shard_engine_drop(std::move(engines[i]));
      auto opened = opening::shard_open_body(paths[i], true, std::nullopt, false, lifecycle::LockWait{});
      if (!opened.ok()) std::abort();
      engines[i] = std::move(opened.value());
      list[i] = engines[i].get();
    }
  }
  objects::ObjectRouting routing() const { return {list, kShards, routes}; }
};

// Object id's bytes: a pattern every reader can check without a copy.
void fill(uint64_t id, std::string& v) {
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<char>((id * 131 + i * 7) & 0xFF);
}

// Reads every object back and compares; false when one differs.
bool read_back(const Stores& s, uint64_t n, uint64_t len) {
  std::string want(len, 0);
  const uint64_t per = std::max<uint64_t>(1, std::min<uint64_t>(kPerCall, (256ull << 20) / len));
  for (uint64_t first = 0; first < n; first += per) {
    std::vector<uint64_t> ids;
    for (uint64_t id = first; id < std::min(n, first + per); ++id) ids.push_back(id + 1);
    auto plan = objects::objects_plan_fetch(s.routing(), ids, ~0ull, false);
    if (!plan.ok()) return false;
    std::vector<uint8_t> out(plan.value().total);
    auto kept = objects::owned_objects_get(s.routing(), plan.value(), out.data(), out.size(), false);
    if (!kept.ok() || kept.value() != ids.size() * len) return false;
    for (size_t k = 0; k < ids.size(); ++k) {
      fill(ids[k], want);
      if (std::memcmp(out.data() + k * len, want.data(), len) != 0) return false;
    }
  }
  return true;
}

void BM_Put(benchmark::State& state) {
  const uint64_t n = static_cast<uint64_t>(state.range(0)), len = static_cast<uint64_t>(state.range(1));
  for (auto _ : state) {
    Stores s("put");
    std::vector<std::string> bytes(std::min<uint64_t>(n, kPerCall), std::string(len, 0));
    // The stores' first write marks each superblock dirty, durably: once
    // per open, as RocksDB makes its log in its open, so before the clock.
    {
      const std::string first(64, 1);
      objects::ObjectPutItem it;
      it.id = n + 1;
      it.len = first.size();
      it.part = {reinterpret_cast<const uint8_t*>(first.data()), first.size()};
      it.head_inline = 20;
      for (int k = 0; k < kShards; ++k, ++it.id) {
        if (!objects::owned_objects_put(s.routing(), std::span(&it, 1), false).ok()) {
          state.SkipWithError("the first put failed");
          return;
        }
      }
    }
    double seconds = 0;
    for (uint64_t first = 0; first < n; first += kPerCall) {
      std::vector<objects::ObjectPutItem> items;
      for (uint64_t id = first; id < std::min(n, first + kPerCall); ++id) {
        std::string& b = bytes[id - first];
        fill(id + 1, b);
        objects::ObjectPutItem it;
        it.id = id + 1;
        it.len = len;
        it.part = {reinterpret_cast<const uint8_t*>(b.data()), b.size()};
        it.head_inline = std::min<uint64_t>(len, 20);
        items.push_back(it);
      }
      const auto t0 = std::chrono::steady_clock::now();
      auto put = objects::owned_objects_put(s.routing(), items, false);
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (!put.ok()) {
        state.SkipWithError(put.error().c_str());
        return;
      }
    }
    state.SetIterationTime(seconds);
    if (!read_back(s, n, len)) {
      state.SkipWithError("an object read back differs");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n * len));
}

#if KORVEL_HAVE_ROCKSDB
void BM_RocksPut(benchmark::State& state) {
  const uint64_t n = static_cast<uint64_t>(state.range(0)), len = static_cast<uint64_t>(state.range(1));
  for (auto _ : state) {
    const std::string dir = bench_dir() + "/objects_bench_rocks_" + std::to_string(::getpid());
    rocksdb::Options options;
    options.create_if_missing = true;
    rocksdb::DB* raw = nullptr;
    if (!rocksdb::DB::Open(options, dir, &raw).ok()) {
      bench::unavailable(state, "rocksdb open");
      return;
    }
    std::unique_ptr<rocksdb::DB> db(raw);
    std::string v(len, 0);
    rocksdb::WriteOptions wo;  // the WAL on, no sync
    const auto t0 = std::chrono::steady_clock::now();
    for (uint64_t first = 0; first < n; first += kPerCall) {
      rocksdb::WriteBatch b;
      for (uint64_t id = first + 1; id <= std::min(n, first + kPerCall); ++id) {
        fill(id, v);
        b.Put(rocksdb::Slice(reinterpret_cast<const char*>(&id), 8), v);
      }
      db->Write(wo, &b);
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    std::string got;
    for (uint64_t id = 1; id <= n; ++id) {
      fill(id, v);
      if (!db->Get(rocksdb::ReadOptions(), rocksdb::Slice(reinterpret_cast<const char*>(&id), 8), &got).ok() ||
          got != v) {
        state.SkipWithError("rocksdb lost a value");
        return;
      }
    }
    db.reset();
    rocksdb::DestroyDB(dir, options);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n * len));
}
#else
void BM_RocksPut(benchmark::State& state) { bench::unavailable(state, "built without RocksDB"); }
#endif

// Per-call latencies of one thread: p50 and p99 in microseconds.
struct Latencies {
  std::vector<double> us;
  void add(std::chrono::steady_clock::time_point t0) {
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  void report(benchmark::State& state) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = benchmark::Counter(us[us.size() / 2], benchmark::Counter::kAvgThreads);
    state.counters["p99_us"] =
        benchmark::Counter(us[std::min(us.size() - 1, us.size() * 99 / 100)], benchmark::Counter::kAvgThreads);
  }
};

constexpr uint64_t kGetBytes = 1000;
constexpr uint64_t kGetObjects = 256;

// The stores of the get: 256 objects of 1,000 B, read once so their pages
// are on the belt.
Stores& get_stores() {
  static Stores* s = [] {
    auto* st = new Stores("get");
    std::vector<std::string> bytes(kGetObjects, std::string(kGetBytes, 0));
    std::vector<objects::ObjectPutItem> items;
    for (uint64_t id = 1; id <= kGetObjects; ++id) {
      fill(id, bytes[id - 1]);
      objects::ObjectPutItem it;
      it.id = id;
      it.len = kGetBytes;
      it.part = {reinterpret_cast<const uint8_t*>(bytes[id - 1].data()), kGetBytes};
      it.head_inline = 20;
      items.push_back(it);
    }
    if (!objects::owned_objects_put(st->routing(), items, false).ok() || !read_back(*st, kGetObjects, kGetBytes)) {
      std::abort();
    }
    // Made once and kept for every round; its logs go when the run ends.
    std::atexit([] { delete &get_stores(); });
    return st;
  }();
  return *s;
}

void BM_ResidentGet(benchmark::State& state) {
  const uint64_t n = static_cast<uint64_t>(state.range(0));
  Stores& s = get_stores();
  std::vector<uint64_t> ids;
  for (uint64_t id = 1; id <= n; ++id) ids.push_back(id);
  std::vector<uint8_t> out;
  Latencies lat;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto plan = objects::objects_plan_fetch(s.routing(), ids, ~0ull, true);
    if (!plan.ok()) {
      state.SkipWithError(("plan: " + plan.error().text()).c_str());
      return;
    }
    out.resize(plan.value().total);
    auto kept = objects::owned_objects_get(s.routing(), plan.value(), out.data(), out.size(), true);
    if (!kept.ok() || kept.value() != n * kGetBytes) {
      state.SkipWithError("a resident get failed");
      return;
    }
    lat.add(t0);
  }
  lat.report(state);
  std::string want(kGetBytes, 0);
  fill(n, want);
  if (std::memcmp(out.data() + (n - 1) * kGetBytes, want.data(), kGetBytes) != 0) state.SkipWithError("wrong bytes");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

#if KORVEL_HAVE_LMDB
struct Lmdb {
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  bool ok = false;
};

// The same 256 keys and values in one LMDB store, made once.
Lmdb& lmdb() {
  static Lmdb* l = [] {
    auto* db = new Lmdb;
    const std::string dir = bench_dir() + "/objects_bench_lmdb_" + std::to_string(::getpid());
    ::mkdir(dir.c_str(), 0755);
    mdb_env_create(&db->env);
    mdb_env_set_mapsize(db->env, 64ull << 20);
    mdb_env_set_maxreaders(db->env, 256);
    if (mdb_env_open(db->env, dir.c_str(), MDB_NOSYNC, 0644) != 0) return db;
    MDB_txn* txn = nullptr;
    mdb_txn_begin(db->env, nullptr, 0, &txn);
    mdb_dbi_open(txn, nullptr, 0, &db->dbi);
    std::string v(kGetBytes, 0);
    for (uint64_t id = 1; id <= kGetObjects; ++id) {
      fill(id, v);
      MDB_val k{8, &id}, d{v.size(), v.data()};
      mdb_put(txn, db->dbi, &k, &d, 0);
    }
    db->ok = mdb_txn_commit(txn) == 0;
    std::atexit([] {
      const std::string d = bench_dir() + "/objects_bench_lmdb_" + std::to_string(::getpid());
      for (const char* f : {"/data.mdb", "/lock.mdb"}) ::unlink((d + f).c_str());
      ::rmdir(d.c_str());
    });
    return db;
  }();
  return *l;
}

void BM_LmdbGet(benchmark::State& state) {
  const uint64_t n = static_cast<uint64_t>(state.range(0));
  Lmdb& db = lmdb();
  if (!db.ok) {
    bench::unavailable(state, "lmdb open");
    return;
  }
  std::vector<uint8_t> out(n * kGetBytes);
  Latencies lat;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    MDB_txn* txn = nullptr;
    mdb_txn_begin(db.env, nullptr, MDB_RDONLY, &txn);
    for (uint64_t id = 1; id <= n; ++id) {
      MDB_val k{8, &id}, d;
      if (mdb_get(txn, db.dbi, &k, &d) != 0) {
        state.SkipWithError("lmdb lost a key");
        break;
      }
      std::memcpy(out.data() + (id - 1) * kGetBytes, d.mv_data, d.mv_size);
    }
    mdb_txn_abort(txn);
    lat.add(t0);
  }
  lat.report(state);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
#else
void BM_LmdbGet(benchmark::State& state) { bench::unavailable(state, "built without LMDB"); }
#endif

constexpr uint64_t kColdBytes = 1 << 20;
constexpr uint64_t kColdObjects = 256;
constexpr uint64_t kColdPerCall = 64;  // fio's reads in flight

// The stores of the cold get: 256 objects of 1 MiB, put once.
Stores& cold_stores() {
  static Stores* s = [] {
    auto* st = new Stores("cold");
    std::vector<std::string> bytes(kColdPerCall, std::string(kColdBytes, 0));
    for (uint64_t first = 0; first < kColdObjects; first += kColdPerCall) {
      std::vector<objects::ObjectPutItem> items;
      for (uint64_t k = 0; k < kColdPerCall; ++k) {
        fill(first + k + 1, bytes[k]);
        objects::ObjectPutItem it;
        it.id = first + k + 1;
        it.len = kColdBytes;
        it.part = {reinterpret_cast<const uint8_t*>(bytes[k].data()), kColdBytes};
        it.head_inline = 20;
        items.push_back(it);
      }
      if (!objects::owned_objects_put(st->routing(), items, false).ok()) std::abort();
    }
    if (!read_back(*st, kColdObjects, kColdBytes)) std::abort();
    std::atexit([] { delete &cold_stores(); });
    return st;
  }();
  return *s;
}

// The process's CPU seconds (user and system, every thread) and minor page
// faults so far: what the cold get costs beside the device, which load
// distorts less than its wall time.
std::pair<double, double> process_cpu_and_faults() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  const auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return {secs(u.ru_utime) + secs(u.ru_stime), static_cast<double>(u.ru_minflt)};
}

// Gets of n objects of 1 MiB in a random order, 64 a call, from stores just
// reopened: every page comes from the device. Each object is compared with
// its bytes, untimed.
void BM_ColdGet(benchmark::State& state) {
  const uint64_t n = static_cast<uint64_t>(state.range(0));
  Stores& s = cold_stores();
  std::vector<uint64_t> ids;
  for (uint64_t id = 1; id <= n; ++id) ids.push_back(id);
  uint64_t seed = 88172645463325252ull;
  std::string want(kColdBytes, 0);
  std::vector<uint8_t> out;
  for (auto _ : state) {
    s.reopen();
    for (size_t i = ids.size(); i > 1; --i) {
      seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
      std::swap(ids[i - 1], ids[seed % i]);
    }
    double seconds = 0, cpu = 0, faults = 0;
    uint64_t pages = 0, device = 0;
    const uint64_t hits0 = orvane_engine::belt::lent_pool().figures().pool_hits;
    for (uint64_t first = 0; first < n; first += kColdPerCall) {
      const std::span<const uint64_t> call(ids.data() + first, std::min(kColdPerCall, n - first));
      const uint64_t read0 = bench::process_io_bytes().first;
      const auto [cpu0, faults0] = process_cpu_and_faults();
      const auto t0 = std::chrono::steady_clock::now();
      auto plan = objects::objects_plan_fetch(s.routing(), call, ~0ull, false);
      if (!plan.ok()) {
        state.SkipWithError(("plan: " + plan.error().text()).c_str());
        return;
      }
      out.resize(plan.value().total);
      auto kept = objects::owned_objects_get(s.routing(), plan.value(), out.data(), out.size(), false);
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      const auto [cpu1, faults1] = process_cpu_and_faults();
      cpu += cpu1 - cpu0;
      faults += faults1 - faults0;
      device += bench::process_io_bytes().first - read0;
      if (!kept.ok() || kept.value() != call.size() * kColdBytes) {
        state.SkipWithError("a cold get failed");
        return;
      }
      pages += plan.value().pages_read;
      for (size_t k = 0; k < call.size(); ++k) {
        fill(call[k], want);
        if (std::memcmp(out.data() + k * kColdBytes, want.data(), kColdBytes) != 0) {
          state.SkipWithError("an object read back differs");
          return;
        }
      }
    }
    if (pages < n * kColdBytes / 4096) {
      state.SkipWithError("the get read fewer pages than its objects hold: not cold");
      return;
    }
    state.SetIterationTime(seconds);
    // Device bytes the timed calls read per object byte: the format's pages
    // (about 1.45) and the blocks' read-ahead; fio reads 1.0.
    state.counters["device_per_byte"] = static_cast<double>(device) / static_cast<double>(n * kColdBytes);
    const double calls = static_cast<double>((n + kColdPerCall - 1) / kColdPerCall);
    state.counters["cpu_ms_per_call"] = cpu * 1e3 / calls;
    state.counters["faults_per_call"] = faults / calls;
    // Run memory the lent pool answered from memory given back (a hit)
    // rather than fresh, and what it has lent out after the round: memory
    // the belt still holds for closed stores shows here as a rising figure.
    const auto pool = orvane_engine::belt::lent_pool().figures();
    state.counters["pool_hits_per_call"] = static_cast<double>(pool.pool_hits - hits0) / calls;
    state.counters["pool_in_use_mib"] = static_cast<double>(pool.in_use) / double(1 << 20);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n * kColdBytes));
}

}  // namespace

int main(int argc, char** argv) {
  // The malloc tuning the library applies at load: without it the belt's
  // page copies grow and trim the heap on every call, which the VM never
  // sees.
  if (const auto& size = orvane_engine::runtime::pool_size_checked(); size.is_ok()) {
    orvane_engine::belt::heap_tuning_init(size.value().width);
  }
  const char* only_env = std::getenv("OBJECTS_BENCH_ONLY");
  const std::string only = only_env == nullptr ? "" : only_env;
  const auto family = [&](const char* name) { return only.empty() || only == name; };
  std::vector<bench::Ratio> ratios;
  std::vector<bench::FioJob> peers;
  const std::string fio_file = bench_dir() + "/objects_bench_fio_" + std::to_string(::getpid()) + ".bin";
  for (const int64_t n : {2500, 5000, 10000}) {
    if (!family("put4k")) break;
    const std::string k = std::to_string(n) + "/4096";
    benchmark::RegisterBenchmark("BM_Put", BM_Put)
        ->Args({n, 4096})->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_RocksPut", BM_RocksPut)
        ->Args({n, 4096})->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    ratios.push_back({std::to_string(n) + " objects of 4 KiB / RocksDB write batches (WAL, no sync)", "BM_Put/" + k,
                      "BM_RocksPut/" + k, "items_per_second", 1.5});
  }
  for (const int64_t n : {4, 8, 16}) {
    if (!family("put16m")) break;
    const std::string k = std::to_string(n) + "/16777216";
    benchmark::RegisterBenchmark("BM_Put", BM_Put)
        ->Args({n, 16 << 20})->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    bench::FioJob fio{.file = fio_file, .rw = "write", .block = 1 << 20, .depth = 4,
                      .size = static_cast<uint64_t>(n) * (16 << 20) / kShards, .fresh_file = true, .jobs = kShards};
    bench::register_fio("BM_FioWrite/" + std::to_string(n), fio);
    peers.push_back(fio);
    ratios.push_back({std::to_string(n) + " objects of 16 MiB / fio sequential O_DIRECT writes, 4 jobs",
                      "BM_Put/" + k, "BM_FioWrite/" + std::to_string(n), "bytes_per_second", 0.8});
  }
  if (family("cold")) cold_stores();
  const std::string fio_read_file = bench_dir() + "/objects_bench_fio_read_" + std::to_string(::getpid()) + ".bin";
  for (const int64_t n : {64, 128, 256}) {
    if (!family("cold")) break;
    benchmark::RegisterBenchmark("BM_ColdGet", BM_ColdGet)
        ->Arg(n)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    bench::FioJob fio{.file = fio_read_file, .rw = "randread", .block = kColdBytes, .depth = kColdPerCall,
                      .size = static_cast<uint64_t>(n) * kColdBytes};
    bench::register_fio("BM_FioRandRead/" + std::to_string(n), fio);
    peers.push_back(fio);
    ratios.push_back({std::to_string(n) + " cold objects of 1 MiB, 64 a call / fio randread 1 MiB, depth 64",
                      "BM_ColdGet/" + std::to_string(n), "BM_FioRandRead/" + std::to_string(n), "bytes_per_second",
                      0.6});
  }
  if (family("resident")) get_stores();  // made before any thread of a get benchmark runs
  for (const int threads : {1, 8}) {
    if (!family("resident")) break;
    for (const int64_t n : {64, 128, 256}) {
      // Real time: a rate over the CPU time that every thread adds up would
      // stay at one thread's figure however well the threads scale.
      benchmark::RegisterBenchmark("BM_ResidentGet", BM_ResidentGet)
          ->Arg(n)->MinTime(0.2)->Threads(threads)->UseRealTime();
      benchmark::RegisterBenchmark("BM_LmdbGet", BM_LmdbGet)->Arg(n)->MinTime(0.2)->Threads(threads)->UseRealTime();
      const std::string k = std::to_string(n) + "/threads:" + std::to_string(threads);
      ratios.push_back({std::to_string(n) + " resident objects of 1,000 B, " + std::to_string(threads) +
                            " threads / LMDB gets in one read transaction",
                        "BM_ResidentGet/" + k, "BM_LmdbGet/" + k, "items_per_second", 1.0});
    }
  }
  // The cold gets' device bytes, and the resident gets' per-call latencies
  // ours beside LMDB's: the median over the rounds of each round's p50 and
  // p99, with their min..max.
  const auto latencies = [&](const bench::RoundsReporter& rep) {
    if (family("cold")) {
      // One line a size: each counter's median [min .. max] over the rounds.
      const auto cold_lines = [&](const char* title, std::initializer_list<std::pair<const char*, const char*>> counters) {
        std::printf("%s", title);
        for (const int64_t n : {64, 128, 256}) {
          std::string line = "  " + std::to_string(n) + " objects:";
          const char* sep = " ";
          bool whole = true;
          for (const auto& [counter, form] : counters) {
            const std::vector<double>* r = rep.rounds("BM_ColdGet/" + std::to_string(n), counter);
            if (r == nullptr || r->empty()) {
              whole = false;
              break;
            }
            const bench::Spread sp = bench::spread(*r);
            char text[96];
            std::snprintf(text, sizeof text, form, sp.median, sp.min, sp.max);
            line.append(sep).append(text);
            sep = ", ";
          }
          if (whole) std::printf("%s\n", line.c_str());
        }
      };
      cold_lines("\ncold get device bytes read per object byte (median of the rounds [min .. max]; fio 1.00)\n",
                 {{"device_per_byte", "%.3f [%.3f .. %.3f]"}});
      cold_lines("cold get CPU time (every thread) and minor page faults per call of 64 objects (median [min .. max])\n",
                 {{"cpu_ms_per_call", "%.1f ms [%.1f .. %.1f]"}, {"faults_per_call", "%.0f faults [%.0f .. %.0f]"}});
      cold_lines("cold get lent pool hits per call and run memory lent out after a round (median [min .. max])\n",
                 {{"pool_hits_per_call", "%.0f hits [%.0f .. %.0f]"}, {"pool_in_use_mib", "%.0f MiB [%.0f .. %.0f]"}});
    }
    if (!family("resident")) return;
    std::printf("\nresident get latency per call, ours / LMDB (median of the rounds [min .. max])\n");
    for (const int threads : {1, 8}) {
      for (const int64_t n : {64, 128, 256}) {
        const std::string k = std::to_string(n) + "/threads:" + std::to_string(threads);
        std::string line = "  " + std::to_string(n) + " ids, " + std::to_string(threads) + " threads:";
        for (const char* figure : {"p50_us", "p99_us"}) {
          line += std::string("  ") + figure;
          for (const std::string& side : {"BM_ResidentGet/" + k, "BM_LmdbGet/" + k}) {
            const std::vector<double>* r = rep.rounds(side, figure);
            char buf[96];
            if (r == nullptr || r->empty()) {
              std::snprintf(buf, sizeof buf, " n/a");
            } else {
              const bench::Spread sp = bench::spread(*r);
              std::snprintf(buf, sizeof buf, " %.2f [%.2f .. %.2f]", sp.median, sp.min, sp.max);
            }
            line += buf;
            if (side[3] == 'R') line += " /";
          }
        }
        std::printf("%s\n", line.c_str());
      }
    }
  };
  const int rc = bench::run_rounds(argc, argv, 3, ratios, latencies);
  for (const bench::FioJob& job : peers) {
    for (const std::string& f : bench::fio_files(job)) ::unlink(f.c_str());
  }
  return rc;
}
