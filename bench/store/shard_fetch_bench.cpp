// Fetches by id through the fetch door and the single fetch, beside their
// peers, in alternating rounds (bench/common/harness.hpp).
//
// SHARD_FETCH_BENCH_MODE=cold (the belt disarmed): one batch of ids spread
// one per 4 KiB page of the shard's image, in random order, through
// fetch_batch (the body of shard_fetch_batch/2): pages per second, beside
// fio --rw=randread --bs=4k --iodepth=256 --direct=1 --ioengine=io_uring over
// the same image file. Goal: at least 85 % of fio.
//
// SHARD_FETCH_BENCH_MODE=warm (every page on the belt): random single
// fetches (fetch_one, the body of shard_fetch/2) and batches of 256 from one
// thread and from every core, beside LMDB random gets of the same keys and
// 64-byte values from the same number of threads (1, 4 and every core).
// Goal: at least LMDB. RocksDB point gets of the same keys, all in its block
// cache, print beside them for reference. The warm reads record their ids in
// the shard's access log, as every open shard's do; the run prints how many.
// Built without LMDB or RocksDB the warm run fails.
//
// Every fetch is checked: the container answered must carry the id asked.
//
//   SHARD_FETCH_BENCH_DIR  where the store goes (default /tmp); must take O_DIRECT
//   SHARD_FETCH_BENCH_MIB  the log in MiB (default 1024 cold, 64 warm)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/common/harness.hpp"
#include "bench/common/log_fixture.hpp"
#include "bench/common/fio_peer.hpp"

#include "orvane_engine/src/io/ring.hpp"
#include "orvane_engine/src/lifecycle/close.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/read/fetch_door.hpp"
#include "orvane_engine/src/read/fetch_one.hpp"
#include "orvane_engine/src/opening/open.hpp"

#if KORVEL_HAVE_LMDB
#include "bench/store/lmdb_peer.hpp"
#endif
#if KORVEL_HAVE_ROCKSDB
#include <rocksdb/cache.h>
#include <rocksdb/db.h>
#include <rocksdb/table.h>
#include <rocksdb/write_batch.h>
#endif

namespace {

namespace opening = orvane_engine::opening;
namespace lifecycle = orvane_engine::lifecycle;
namespace store = orvane_engine::store;

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kIdsPerImagePage = 64;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "shard_fetch_bench: %s\n", what.c_str());
  std::exit(2);
}

uint64_t env_mib(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == 0) return fallback;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(v, &end, 10);
  if (*end != 0 || n == 0) die(std::string(name) + " must be a whole number of MiB, not '" + v + "'");
  return n;
}

struct Fixture {
  std::string dir, log;
  uint64_t ids = 0;
  std::unique_ptr<store::ShardEngine> engine;
  std::vector<uint64_t> spread;  // one id per image page, shuffled
  std::vector<uint64_t> random;  // random ids for the warm reads
};
Fixture g;

void record(uint8_t* c, uint64_t id) {
  std::memset(c, static_cast<int>(id % 251), 64);
  c[0] = 0x10;
  c[1] = 0;
  const uint32_t gen = 1;
  std::memcpy(c + 2, &gen, 4);
  c[6] = c[7] = 0;
  std::memcpy(c + 8, &id, 8);
}

void remove_store() { bench::remove_store(g.log); }

// The log written by hand, then opened: the open's rebuild puts every id
// into the adopted image.
void build_fixture(uint64_t mib) {
  const char* base = std::getenv("SHARD_FETCH_BENCH_DIR");
  g.dir = base != nullptr && *base != 0 ? base : "/tmp";
  g.log = g.dir + "/shard_fetch_bench_" + std::to_string(::getpid()) + ".log";
  remove_store();
  g.ids = mib * kMiB / 64;
  const int fd = ::open(g.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) die("cannot create " + g.log + ": " + std::strerror(errno));
  std::vector<uint8_t> chunk(kMiB);
  for (uint64_t at = 0; at < g.ids; at += kMiB / 64) {
    for (uint64_t i = 0; i < kMiB / 64; ++i) record(chunk.data() + 64 * i, at + i);
    if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) die("short write");
  }
  ::fsync(fd);
  ::close(fd);
  auto opened = opening::shard_open_body(g.log, true, std::nullopt, false);
  if (!opened.ok()) die("open: " + opened.error().text());
  g.engine = std::move(opened.value());
  if (!g.engine->store || !g.engine->data_files.get()) die("the open adopted no image");
  // The image the open wrote goes to the device now, and out of the page
  // cache: a direct read of a page still being written back waits for it.
  for (const char* s : {"", ".arith"}) bench::drop_cached(g.log + s);
  std::mt19937_64 rng(42);
  for (uint64_t k = 0; k + 1 < g.ids / kIdsPerImagePage; ++k) g.spread.push_back(k * kIdsPerImagePage + 7);
  std::shuffle(g.spread.begin(), g.spread.end(), rng);
  g.random.resize(1 << 20);
  for (uint64_t& id : g.random) id = rng() % g.ids;
}

uint64_t id_at(const uint8_t* c) {
  uint64_t v;
  std::memcpy(&v, c + 8, 8);
  return v;
}

orvane_engine::read::FetchRouting one_shard_routing() {
  static store::ShardEngine* engines[1];
  static const uint32_t routes[] = {0};
  engines[0] = g.engine.get();
  return orvane_engine::read::FetchRouting{engines, 1, routes};
}

// Ids fetched through the door into `out`; the error text or "" when every
// slot carries its id.
std::string door_fetch(std::span<const uint64_t> ids, std::vector<uint8_t>& out) {
  out.assign(64 * ids.size(), 0);
  auto r = orvane_engine::read::fetch_batch(one_shard_routing(), ids, out.data(), out.size(), std::nullopt, false);
  if (!r.ok()) return r.error().text();
  for (size_t i = 0; i < ids.size(); ++i) {
    if (id_at(out.data() + 64 * i) != ids[i]) return "slot " + std::to_string(i) + " does not carry id " + std::to_string(ids[i]);
  }
  return "";
}

// ---- cold ------------------------------------------------------------------------

void BM_ColdFetchBatch(benchmark::State& state) {
  std::vector<uint8_t> out;
  for (auto _ : state) {
    const std::string wrong = door_fetch(g.spread, out);
    if (!wrong.empty()) {
      state.SkipWithError(wrong.c_str());
      return;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * g.spread.size()));
}

// ---- warm ------------------------------------------------------------------------

uint64_t all_cores() { return std::max<uint64_t>(1, std::thread::hardware_concurrency()); }

using bench::on_threads;

constexpr uint64_t kWarmOpsPerThread = 200000;

// Each round: `threads` threads, each running `body(thread)` over its
// kWarmOpsPerThread reads and answering its first complaint; a complaint
// ends the run.
template <class Body>
void warm_rounds(benchmark::State& state, uint64_t threads, Body body) {
  bench::run_checked(state, threads * kWarmOpsPerThread, [threads, &body] { return on_threads(threads, body); });
}

void warm_one(benchmark::State& state, uint64_t threads) {
  warm_rounds(state, threads, [](uint64_t t) -> std::string {
    for (uint64_t i = 0; i < kWarmOpsPerThread; ++i) {
      const uint64_t id = g.random[(t * 7919 + i) % g.random.size()];
      const orvane_engine::read::FetchOneAnswer a = orvane_engine::read::fetch_one(*g.engine, id);
      if (a.outcome != orvane_engine::read::FetchOneAnswer::kFound || id_at(a.container.data()) != id) {
        return "fetch_one did not answer id " + std::to_string(id);
      }
    }
    return "";
  });
}

void warm_batch(benchmark::State& state, uint64_t threads) {
  constexpr uint64_t kBatch = 256;
  warm_rounds(state, threads, [](uint64_t t) -> std::string {
    std::vector<uint8_t> out;
    for (uint64_t i = 0; i < kWarmOpsPerThread; i += kBatch) {
      const uint64_t at = (t * 7919 + i) % (g.random.size() - kBatch);
      const std::string w = door_fetch(std::span(g.random).subspan(at, kBatch), out);
      if (!w.empty()) return w;
    }
    return "";
  });
}

#if KORVEL_HAVE_LMDB
bench::LmdbPeer g_lmdb;

// The same keys and containers, in an LMDB environment beside the store.
void build_lmdb() { g_lmdb = bench::lmdb_build(g.log, 0, g.ids, record, die); }

void remove_lmdb() { bench::lmdb_remove(g_lmdb); }

void lmdb_get(benchmark::State& state, uint64_t threads) {
  warm_rounds(state, threads, [](uint64_t t) -> std::string {
    MDB_txn* txn = nullptr;
    if (mdb_txn_begin(g_lmdb.env, nullptr, MDB_RDONLY, &txn) != 0) return "lmdb read txn";
    for (uint64_t i = 0; i < kWarmOpsPerThread; ++i) {
      if (i % 1024 == 1023) {
        mdb_txn_reset(txn);
        if (mdb_txn_renew(txn) != 0) return "lmdb renew";
      }
      uint64_t id = g.random[(t * 7919 + i) % g.random.size()];
      MDB_val k{sizeof id, &id}, v{};
      if (mdb_get(txn, g_lmdb.dbi, &k, &v) != 0 || v.mv_size != 64 || id_at(static_cast<const uint8_t*>(v.mv_data)) != id) {
        mdb_txn_abort(txn);
        return "lmdb did not answer id " + std::to_string(id);
      }
    }
    mdb_txn_abort(txn);
    return "";
  });
}
#else
// A ratio against a peer that was never built is no figure: the run fails.
void lmdb_get(benchmark::State& state, uint64_t) {
  for (auto _ : state) {
  }
  state.SkipWithError("built without LMDB: install liblmdb-dev and build again (the bench script does both)");
}
#endif

#if KORVEL_HAVE_ROCKSDB
std::unique_ptr<rocksdb::DB> g_rocks;
std::string g_rocks_dir;

// 8-byte big-endian ids, so that the ids are in key order.
std::string rocks_key(uint64_t id) {
  std::string k(8, '\0');
  for (int b = 0; b < 8; ++b) k[static_cast<size_t>(b)] = static_cast<char>(id >> (56 - 8 * b));
  return k;
}

// The same keys and containers in a RocksDB store beside the store, set up
// as ours holds them when warm: tables of 4 KiB blocks (our image page), not
// compressed (our pages are not), flushed and compacted, and a block cache
// that holds them all, filled by one checked get of every id before the
// clock runs, as our belt is filled.
void build_rocks() {
  g_rocks_dir = g.log + ".rocks";
  rocksdb::BlockBasedTableOptions table;
  table.block_size = 4096;
  table.block_cache = rocksdb::NewLRUCache(g.ids * 128 + (64u << 20));
  rocksdb::Options options;
  options.create_if_missing = true;
  options.error_if_exists = true;
  options.compression = rocksdb::kNoCompression;
  options.bottommost_compression = rocksdb::kNoCompression;
  options.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
  rocksdb::DB* raw = nullptr;
  rocksdb::Status st = rocksdb::DB::Open(options, g_rocks_dir, &raw);
  if (!st.ok()) die("rocksdb open: " + st.ToString());
  g_rocks.reset(raw);
  uint8_t c[64];
  for (uint64_t id0 = 0; id0 < g.ids && st.ok(); id0 += 16384) {
    rocksdb::WriteBatch batch;
    for (uint64_t id = id0; id < std::min(g.ids, id0 + 16384); ++id) {
      record(c, id);
      batch.Put(rocks_key(id), rocksdb::Slice(reinterpret_cast<const char*>(c), 64));
    }
    st = g_rocks->Write(rocksdb::WriteOptions(), &batch);
  }
  if (st.ok()) st = g_rocks->Flush(rocksdb::FlushOptions());
  if (st.ok()) st = g_rocks->CompactRange(rocksdb::CompactRangeOptions(), nullptr, nullptr);
  if (!st.ok()) die("rocksdb load: " + st.ToString());
  rocksdb::PinnableSlice v;
  for (uint64_t id = 0; id < g.ids; ++id) {
    v.Reset();
    st = g_rocks->Get(rocksdb::ReadOptions(), g_rocks->DefaultColumnFamily(), rocks_key(id), &v);
    if (!st.ok() || v.size() != 64 || id_at(reinterpret_cast<const uint8_t*>(v.data())) != id) {
      die("rocksdb warm-up: id " + std::to_string(id) + " not answered");
    }
  }
}

void remove_rocks() {
  if (g_rocks != nullptr) (void)g_rocks->Close();
  g_rocks.reset();
  (void)rocksdb::DestroyDB(g_rocks_dir, rocksdb::Options());
}

void rocks_get(benchmark::State& state, uint64_t threads) {
  warm_rounds(state, threads, [](uint64_t t) -> std::string {
    rocksdb::PinnableSlice v;
    for (uint64_t i = 0; i < kWarmOpsPerThread; ++i) {
      const uint64_t id = g.random[(t * 7919 + i) % g.random.size()];
      v.Reset();
      const rocksdb::Status st = g_rocks->Get(rocksdb::ReadOptions(), g_rocks->DefaultColumnFamily(),
                                              rocks_key(id), &v);
      if (!st.ok() || v.size() != 64 || id_at(reinterpret_cast<const uint8_t*>(v.data())) != id) {
        return "rocksdb did not answer id " + std::to_string(id);
      }
    }
    return "";
  });
}
#else
void rocks_get(benchmark::State& state, uint64_t) {
  for (auto _ : state) {
  }
  state.SkipWithError("built without RocksDB: install librocksdb-dev and build again (the bench script does both)");
}
#endif

void register_ours(const std::string& name, void (*fn)(benchmark::State&, uint64_t), uint64_t threads) {
  benchmark::RegisterBenchmark(name.c_str(), [fn, threads](benchmark::State& s) { fn(s, threads); })
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
  const char* mode_env = std::getenv("SHARD_FETCH_BENCH_MODE");
  const std::string mode = mode_env != nullptr && *mode_env != 0 ? mode_env : "cold";
  if (mode != "cold" && mode != "warm") die("SHARD_FETCH_BENCH_MODE must be cold or warm");
  // Cold reads must reach the device every round: no belt.
  if (mode == "cold") ::setenv("KORVEL_FIFO_RES_BYTES", "0", 1);
  const uint64_t mib = env_mib("SHARD_FETCH_BENCH_MIB", mode == "cold" ? 1024 : 64);
  build_fixture(mib);
  std::printf("%s: log of %llu MiB (%llu ids), image %s, in %s\n", mode.c_str(), static_cast<unsigned long long>(mib),
              static_cast<unsigned long long>(g.ids), (g.log + ".arith").c_str(), g.dir.c_str());

  std::vector<bench::Ratio> ratios;
  if (mode == "cold") {
    struct stat st {};
    if (::stat((g.log + ".arith").c_str(), &st) != 0) die("no image file");
    const uint64_t image_bytes = static_cast<uint64_t>(st.st_size) & ~uint64_t{4095};
    benchmark::RegisterBenchmark("BM_ColdFetchBatch", BM_ColdFetchBatch)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    // fio reads as our scan ring does: registered buffers and a kernel
    // submission thread exactly when the ring has them.
    bool fixedbufs = false, sqpoll = false;
    {
      auto lease = orvane_engine::io::ring_pool_take(orvane_engine::io::scan_ring_pool());
      if (!lease.ok()) die("no scan ring: " + lease.error().text());
      fixedbufs = lease.value().buf_registered();
      sqpoll = lease.value().ring().sqpoll();
      std::printf("scan ring set-up flags 0x%x (%s), registered buffer %s; fio the same\n",
                  lease.value().ring().setup_flags(), sqpoll ? "SQPOLL" : "plain", fixedbufs ? "yes" : "no");
    }
    const bench::FioJob job{.file = g.log + ".arith", .rw = "randread", .block = 4096, .depth = 256,
                            .size = image_bytes, .fixedbufs = fixedbufs, .sqpoll = sqpoll};
    bench::register_fio("BM_FioRandRead4k", job);
    ratios.push_back({"cold batch fetch pages/s / fio randread 4k qd256", "BM_ColdFetchBatch", "BM_FioRandRead4k",
                      "items_per_second", 0.85});
  } else {
    // Every image page onto the belt before the clock runs.
    std::vector<uint8_t> out;
    for (size_t at = 0; at < g.spread.size(); at += 16384) {
      const size_t n = std::min<size_t>(16384, g.spread.size() - at);
      const std::string wrong = door_fetch(std::span(g.spread).subspan(at, n), out);
      if (!wrong.empty()) die("warm-up: " + wrong);
    }
#if KORVEL_HAVE_LMDB
    build_lmdb();
#endif
#if KORVEL_HAVE_ROCKSDB
    build_rocks();
#endif
    const uint64_t cores = all_cores();
    std::vector<uint64_t> widths{1};
    for (const uint64_t w : {uint64_t{4}, cores}) {
      if (w > widths.back()) widths.push_back(w);
    }
    for (const uint64_t w : widths) {
      const std::string n = std::to_string(w);
      register_ours("BM_WarmFetchOne/" + n, warm_one, w);
      register_ours("BM_WarmFetchBatch256/" + n, warm_batch, w);
      register_ours("BM_LmdbGet/" + n, lmdb_get, w);
      register_ours("BM_RocksGet/" + n, rocks_get, w);
    }
    // The warm reads record every id they serve in the shard's access log,
    // as every open shard's readers do: the figures include that cost.
    if (!g.engine->access_log.on()) die("the open left the access log off");
    std::printf("access recording on: a ring of %llu ids\n",
                static_cast<unsigned long long>(g.engine->access_log.capacity()));
    for (const char* form : {"single", "batch-256"}) {
      const std::string ours = form == std::string("single") ? "BM_WarmFetchOne/" : "BM_WarmFetchBatch256/";
      for (const uint64_t w : widths) {
        const std::string n = std::to_string(w);
        ratios.push_back({std::string("warm ") + form + " fetch (access recording on) / LMDB get, " + n +
                              (w == 1 ? " thread" : " threads"),
                          ours + n, "BM_LmdbGet/" + n, "items_per_second", 1.0});
      }
    }
    // RocksDB's point gets of the same keys, for reference.
    for (const uint64_t w : widths) {
      const std::string n = std::to_string(w);
      ratios.push_back({std::string("warm single fetch (access recording on) / RocksDB get, ") + n +
                            (w == 1 ? " thread" : " threads"),
                        "BM_WarmFetchOne/" + n, "BM_RocksGet/" + n, "items_per_second", 0});
    }
  }
  const uint64_t recorded_before = g.engine->access_log.written();
  const int rc = bench::run_rounds(argc, argv, 5, ratios);
  if (mode == "warm") {
    std::printf("access log: %llu ids recorded by the warm reads\n",
                static_cast<unsigned long long>(g.engine->access_log.written() - recorded_before));
  }
#if KORVEL_HAVE_LMDB
  if (mode == "warm") remove_lmdb();
#endif
#if KORVEL_HAVE_ROCKSDB
  if (mode == "warm") remove_rocks();
#endif
  lifecycle::shard_engine_drop(std::move(g.engine));
  remove_store();
  return rc;
}
