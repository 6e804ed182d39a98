// The measured reads beside their peers, in alternating rounds
// (bench/common/harness.hpp).
//
// SHARD_READ_BENCH_MODE=warm: a store whose ids were appended after the open
// (so the live index places every one in the log) with every page in the
// warm page table. The single fetch (fetch_one, the body of shard_fetch/2)
// of random ids and read_warm_seqlock ranges of 64, 4,096 and 65,536 ids,
// each from 1, 8 and 15 threads, beside LMDB random gets of the same keys
// with the same 64-byte values and cursor walks of the same ranges from as
// many threads. Before the clock runs every container and range checksum is
// checked against LMDB's values. Goal: at least LMDB.
//
// SHARD_READ_BENCH_MODE=ring (the belt disarmed): read_pages_uring over a
// quarter, half and all of the log's pages at depth 64 beside fio
// --rw=read --bs=1M --iodepth=64 --direct=1 --ioengine=io_uring on the same
// bytes (goal 0.9), its checksum checked against a fold of the file first;
// and the random page benchmark (shard_bench_random_page_reads/4) at depth
// 256 beside fio --rw=randread --bs=4k --iodepth=256 (goal 0.85).
//
// SHARD_READ_BENCH_MODE=resident: scan_resident over a quarter, half and all
// of the log head on 1 and 15 threads (its own sweep time), beside a plain
// read sweep of a copy of the same bytes on the same threads. Goal 0.8.
//
//   SHARD_READ_BENCH_DIR  where the store goes (default /tmp); must take O_DIRECT
//   SHARD_READ_BENCH_MIB  the log in MiB (default 32 warm, 1024 ring, 4096 resident)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/common/harness.hpp"
#include "bench/common/fio_peer.hpp"
#include "bench/common/log_fixture.hpp"

#include "orvane_engine/src/io/ring.hpp"
#include "orvane_engine/src/read/fetch_one.hpp"
#include "orvane_engine/src/read/measured/pages_uring.hpp"
#include "orvane_engine/src/read/measured/random_page_bench.hpp"
#include "orvane_engine/src/read/measured/resident_reads.hpp"
#include "orvane_engine/src/read/measured/warm_reads.hpp"
#include "orvane_engine/src/lifecycle/close.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/opening/open.hpp"
#include "orvane_engine/src/write/append.hpp"

#if KORVEL_HAVE_LMDB
#include "bench/store/lmdb_peer.hpp"
#endif

namespace {

namespace opening = orvane_engine::opening;
namespace lifecycle = orvane_engine::lifecycle;
namespace store = orvane_engine::store;
constexpr const char* kProgram = "shard_read_bench";
constexpr uint64_t kMiB = 1ull << 20;

[[noreturn]] void die(const std::string& what) { bench::fixture_die(kProgram, what); }

// An unset or empty variable gives the fallback. Zero, or text left after the number such as
// "64k", ends the run through die, so a mistyped size never turns into a default.
uint64_t env_mib(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == 0) return fallback;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(v, &end, 10);
  if (*end != 0 || n == 0) die(std::string(name) + " must be a whole number of MiB, not '" + v + "'");
  return n;
}

// State shared by the setup and the benchmark bodies, which run long after the setup functions
// have returned. Outside warm mode `ids` stays 0 and `random` stays empty, so range_start and the
// point reads belong to warm mode alone.
struct Fixture {
  std::string dir, log;
  uint64_t ids = 0;  // ids 1 .. ids
  std::unique_ptr<store::ShardEngine> engine;
  std::vector<uint64_t> random;
};
Fixture g;

// The empty suffix is the log itself and the rest are the files kept beside it. Results of unlink
// are ignored, so this works on a missing store too: it clears leftovers before a build and cleans
// up at the end. A side file with a new suffix has to be added here or it stays behind.
void remove_store() {
  for (const char* s : {"", ".arith", ".varith", ".parith", ".runs", ".sb", ".reloc", ".col"}) {
    ::unlink((g.log + s).c_str());
  }
}

void open_store() {
  auto opened = opening::shard_open_body(g.log, true, std::nullopt, false);
  if (!opened.ok()) die("open: " + opened.error().text());
  g.engine = std::move(opened.value());
}

// The id sits in bytes 8 to 15 of a container. memcpy reads it without asking for any alignment of
// `c`.
uint64_t id_at(const uint8_t* c) {
  uint64_t v;
  std::memcpy(&v, c + 8, 8);
  return v;
}

// The rotation makes the result depend on order, which a plain XOR would not: from 0, folding 1
// then 2 gives 0, while 2 then 1 gives 10. So a checksum catches ids served in the wrong order as
// well as missing ones.
uint64_t fold(uint64_t h, uint64_t v) { return std::rotl(h ^ v, 1); }

using bench::on_threads;
using bench::run_checked;

// With one iteration per run, the body itself must do enough work to be worth timing. Wall time is
// used because the work may run on other threads, which the CPU time of the calling thread would
// not show.
void register_real(const std::string& name, std::function<void(benchmark::State&)> fn) {
  benchmark::RegisterBenchmark(name.c_str(), std::move(fn))->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
}

// ---- warm --------------------------------------------------------------------------

constexpr uint64_t kWarmOpsPerThread = 200000;
// range_start needs each of these to be no larger than g.ids; the largest, 65,536 ids of 64 bytes,
// fills a log of 4 MiB.
const uint64_t kRangeSizes[] = {64, 4096, 65536};

// The fold of ids [first, first + n), as every warm range read answers it.
uint64_t range_fold(uint64_t first, uint64_t n) {
  uint64_t h = 0;
  for (uint64_t id = first; id < first + n; ++id) h = fold(h, id);
  return h;
}

// Spreads the range starts by thread and step, the same way for the store and for LMDB, so both
// read the same ranges. The modulus keeps first + n within g.ids + 1. With 524,288 ids, t = 3, i =
// 5 and n = 64, the sum 547,402 modulo 524,225 is 23,177, so the range starts at id 23,178. Needs
// n <= g.ids, since the subtraction is unsigned.
uint64_t range_start(uint64_t t, uint64_t i, uint64_t n) { return 1 + (t * 7919 + i * 104729) % (g.ids - n + 1); }

void build_warm(uint64_t mib) {
  remove_store();
  // The log was just removed, so the open finds no records and all ids come in through the appends
  // below.
  open_store();
  // A container is 64 bytes, so the default 32 MiB gives 524,288 ids, appended in 128 batches of
  // 4,096.
  g.ids = mib * kMiB / 64;
  std::vector<uint8_t> batch(4096 * 64);
  for (uint64_t id = 1; id <= g.ids; id += 4096) {
    const uint64_t n = std::min<uint64_t>(4096, g.ids + 1 - id);
    for (uint64_t i = 0; i < n; ++i) bench::fill_record(batch.data() + 64 * i, id + i);
    auto r = orvane_engine::write::shard_append_body(*g.engine, batch.data(), n * 64);
    if (!r.ok()) die("append: " + r.error());
  }
  // Every page into the warm table, then every range size checked.
  auto all = orvane_engine::read::read_warm_seqlock(*g.engine, 1, g.ids + 1, 1, false);
  // The end of the range is exclusive, hence g.ids + 1 above. The count catches missing ids, and
  // the checksum catches wrong or reordered ones.
  if (!all.ok() || all.value().served != g.ids || all.value().checksum != range_fold(1, g.ids)) {
    die("the warm read of the whole store does not answer every id");
  }
  // A fixed seed gives the same ids in every run. They are drawn before any timing, so the
  // generator's cost stays out of the point reads.
  std::mt19937_64 rng(42);
  g.random.resize(1 << 20);
  for (uint64_t& id : g.random) id = 1 + rng() % g.ids;
}

// Each thread walks g.random from its own offset, 7,919 entries after the previous thread's, and
// wraps at the end. lmdb_get uses the same index formula, so both sides look up the same ids in
// the same order. The first wrong answer ends that thread's loop with a message; an empty string
// means all its reads matched.
void warm_fetch_one(benchmark::State& state, uint64_t threads) {
  run_checked(state, threads * kWarmOpsPerThread, [threads] {
    return on_threads(threads, [](uint64_t t) -> std::string {
      for (uint64_t i = 0; i < kWarmOpsPerThread; ++i) {
        const uint64_t id = g.random[(t * 7919 + i) % g.random.size()];
        const orvane_engine::read::FetchOneAnswer a = orvane_engine::read::fetch_one(*g.engine, id);
        if (a.outcome != orvane_engine::read::FetchOneAnswer::kFound || id_at(a.container.data()) != id) {
          return "fetch_one did not answer id " + std::to_string(id);
        }
      }
      return "";
    });
  });
}

void warm_ranges(benchmark::State& state, uint64_t threads, uint64_t n) {
  // Keeps the ids read per thread near kWarmOpsPerThread whatever the range size: 3,125 reads of
  // 64 ids, 48 of 4,096, and for 65,536 the quotient 3 is raised to the minimum of 4.
  const uint64_t reads = std::max<uint64_t>(kWarmOpsPerThread / n, 4);
  run_checked(state, threads * reads * n, [threads, n, reads] {
    return on_threads(threads, [n, reads](uint64_t t) -> std::string {
      for (uint64_t i = 0; i < reads; ++i) {
        const uint64_t first = range_start(t, i, n);
        auto r = orvane_engine::read::read_warm_seqlock(*g.engine, first, first + n, 1, false);
        // Only the count is tested while the clock runs. Checksums are compared beforehand, in
        // build_warm and check_against_lmdb.
        if (!r.ok() || r.value().served != n) return "read_warm_seqlock missed ids of a range";
      }
      return "";
    });
  });
}

#if KORVEL_HAVE_LMDB
// The environment and database handle are shared by all reader threads; transactions and cursors
// are opened per thread.
bench::LmdbPeer g_lmdb;

void lmdb_check(int rc, const char* what) { bench::lmdb_check(rc, what, die); }

// Filled by the same fill_record over the same ids as the store, which is what lets
// check_against_lmdb compare whole containers byte for byte.
void build_lmdb() { g_lmdb = bench::lmdb_build(g.log, 1, g.ids, bench::fill_record, die); }

void remove_lmdb() { bench::lmdb_remove(g_lmdb); }

// The checksum of a cursor walk of n keys from `first`, or none when LMDB
// did not hold them all.
std::optional<uint64_t> lmdb_walk(MDB_cursor* cur, uint64_t first, uint64_t n) {
  uint64_t key = first;
  // `k` starts out pointing at the local key. MDB_SET_RANGE moves to the first key at or after it
  // and repoints `k` and `v` into LMDB's own memory, valid while the transaction is open.
  MDB_val k{sizeof key, &key}, v{};
  if (mdb_cursor_get(cur, &k, &v, MDB_SET_RANGE) != 0) return std::nullopt;
  uint64_t h = 0;
  for (uint64_t i = 0; i < n; ++i) {
    // The positioning call already delivered the first record, so MDB_NEXT starts with the second.
    // Stepping on the last round too would pass the end when the range stops at the last id.
    if (i > 0 && mdb_cursor_get(cur, &k, &v, MDB_NEXT) != 0) return std::nullopt;
    h = fold(h, id_at(static_cast<const uint8_t*>(v.mv_data)));
  }
  return h;
}

// Every container and every range size agree with LMDB's values.
void check_against_lmdb() {
  // Runs once, before any benchmark, so the timed loops can make do with cheaper tests of the id
  // or the count.
  MDB_txn* txn = nullptr;
  lmdb_check(mdb_txn_begin(g_lmdb.env, nullptr, MDB_RDONLY, &txn), "check txn");
  MDB_cursor* cur = nullptr;
  lmdb_check(mdb_cursor_open(txn, g_lmdb.dbi, &cur), "cursor");
  // The point lookups step by 97, taking ids 1, 98, 195 and so on, which is 5,406 lookups in a
  // store of 524,288 ids. All 64 bytes are compared here.
  for (uint64_t id = 1; id <= g.ids; id += 97) {
    MDB_val k{sizeof id, &id}, v{};
    const orvane_engine::read::FetchOneAnswer a = orvane_engine::read::fetch_one(*g.engine, id);
    if (mdb_get(txn, g_lmdb.dbi, &k, &v) != 0 || a.outcome != orvane_engine::read::FetchOneAnswer::kFound ||
        std::memcmp(a.container.data(), v.mv_data, 64) != 0) {
      die("id " + std::to_string(id) + ": the store and LMDB hold different containers");
    }
  }
  for (const uint64_t n : kRangeSizes) {
    const uint64_t first = range_start(3, 5, n);
    auto r = orvane_engine::read::read_warm_seqlock(*g.engine, first, first + n, 1, false);
    // A walk that ended early returns an empty optional, which never equals one holding a value,
    // so it fails this check as well.
    if (!r.ok() || std::optional<uint64_t>(r.value().checksum) != lmdb_walk(cur, first, n)) {
      die("a range of " + std::to_string(n) + " ids: the warm read and LMDB's walk answer different checksums");
    }
  }
  mdb_cursor_close(cur);
  mdb_txn_abort(txn);
}

void lmdb_get(benchmark::State& state, uint64_t threads) {
  run_checked(state, threads * kWarmOpsPerThread, [threads] {
    return on_threads(threads, [](uint64_t t) -> std::string {
      // A read transaction in LMDB is by default tied to the thread that began it, so each thread
      // opens its own. One transaction serves the whole loop, which spreads the cost of opening it
      // over 200,000 gets.
      MDB_txn* txn = nullptr;
      if (mdb_txn_begin(g_lmdb.env, nullptr, MDB_RDONLY, &txn) != 0) return "lmdb read txn";
      for (uint64_t i = 0; i < kWarmOpsPerThread; ++i) {
        uint64_t id = g.random[(t * 7919 + i) % g.random.size()];
        MDB_val k{sizeof id, &id}, v{};
        if (mdb_get(txn, g_lmdb.dbi, &k, &v) != 0 || v.mv_size != 64 || id_at(static_cast<const uint8_t*>(v.mv_data)) != id) {
          mdb_txn_abort(txn);
          return "lmdb did not answer id " + std::to_string(id);
        }
      }
      // Nothing was written, so aborting is enough to end the transaction and free its reader
      // slot.
      mdb_txn_abort(txn);
      return "";
    });
  });
}

void lmdb_ranges(benchmark::State& state, uint64_t threads, uint64_t n) {
  const uint64_t reads = std::max<uint64_t>(kWarmOpsPerThread / n, 4);
  run_checked(state, threads * reads * n, [threads, n, reads] {
    return on_threads(threads, [n, reads](uint64_t t) -> std::string {
      MDB_txn* txn = nullptr;
      if (mdb_txn_begin(g_lmdb.env, nullptr, MDB_RDONLY, &txn) != 0) return "lmdb read txn";
      MDB_cursor* cur = nullptr;
      if (mdb_cursor_open(txn, g_lmdb.dbi, &cur) != 0) return "lmdb cursor";
      std::string wrong;
      for (uint64_t i = 0; i < reads && wrong.empty(); ++i) {
        // Same starts and same number of reads as warm_ranges, so the two item rates compare equal
        // work.
        const uint64_t first = range_start(t, i, n);
        if (!lmdb_walk(cur, first, n)) wrong = "lmdb walk from " + std::to_string(first) + " ended early";
      }
      mdb_cursor_close(cur);
      mdb_txn_abort(txn);
      return wrong;
    });
  });
}
#else
void check_against_lmdb() {}
void lmdb_get(benchmark::State& state, uint64_t) {
  // The library expects the state loop to run to its end, so the empty loop uses up the iteration
  // before the benchmark is marked unavailable.
  for (auto _ : state) {
  }
  bench::unavailable(state, "built without LMDB (liblmdb-dev; the bench script installs it)");
}
void lmdb_ranges(benchmark::State& state, uint64_t t, uint64_t) { lmdb_get(state, t); }
#endif

void warm_mode(std::vector<bench::Ratio>& ratios) {
#if KORVEL_HAVE_LMDB
  build_lmdb();
#endif
  check_against_lmdb();
  // hardware_concurrency may return 0 when the count is unknown, and a cap of 0 would leave no
  // reader threads.
  const uint64_t cores = std::max<uint64_t>(1, std::thread::hardware_concurrency());
  std::vector<uint64_t> counts;
  for (const uint64_t t : {1ull, 8ull, 15ull}) counts.push_back(std::min<uint64_t>(t, cores));
  // Capping can make neighbours equal: on 4 cores 1, 8, 15 becomes 1, 4, 4 and then 1, 4. The list
  // never decreases, so removing adjacent duplicates removes them all and no benchmark name is
  // registered twice.
  counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
  for (const uint64_t t : counts) {
    const std::string at = "/" + std::to_string(t);
    // The closures capture by value because they run from run_rounds, after this function and its
    // locals are gone.
    register_real("BM_WarmFetchOne" + at, [t](benchmark::State& s) { warm_fetch_one(s, t); });
    register_real("BM_LmdbGet" + at, [t](benchmark::State& s) { lmdb_get(s, t); });
    ratios.push_back({"warm single fetch / LMDB get, " + std::to_string(t) + " threads", "BM_WarmFetchOne" + at,
                      "BM_LmdbGet" + at, "items_per_second", 1.0});
    for (const uint64_t n : kRangeSizes) {
      const std::string sz = "/" + std::to_string(n) + at;
      register_real("BM_WarmSeqlockRange" + sz, [t, n](benchmark::State& s) { warm_ranges(s, t, n); });
      register_real("BM_LmdbCursorWalk" + sz, [t, n](benchmark::State& s) { lmdb_ranges(s, t, n); });
      ratios.push_back({"read_warm_seqlock " + std::to_string(n) + " ids / LMDB cursor walk, " + std::to_string(t) +
                            " threads",
                        "BM_WarmSeqlockRange" + sz, "BM_LmdbCursorWalk" + sz, "items_per_second", 1.0});
    }
  }
}

// ---- ring ----------------------------------------------------------------------------

std::vector<uint64_t> first_pages(uint64_t bytes) {
  // The entries are byte offsets, not page numbers: 16,384 bytes give 0, 4096, 8192 and 12288.
  std::vector<uint64_t> pages;
  for (uint64_t p = 0; p < bytes; p += 4096) pages.push_back(p);
  return pages;
}

// read_pages_uring's checksum folded from the file with plain reads.
uint64_t file_fold(uint64_t bytes) {
  const int fd = ::open(g.log.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("cannot read " + g.log);
  std::vector<uint8_t> run(256 * 4096);
  uint64_t x = 0;
  for (uint64_t at = 0; at < bytes; at += run.size()) {
    const uint64_t len = std::min<uint64_t>(run.size(), bytes - at);
    if (::pread(fd, run.data(), len, static_cast<off_t>(at)) != static_cast<ssize_t>(len)) die("short read of the log");
    // The fold restarts at 0 for each run of 256 pages and the run results are XORed together.
    // Order therefore counts inside a run but not between runs, so runs may complete in any order
    // and still give the same sum.
    uint64_t h = 0;
    for (uint64_t c = 0; c < len; c += 64) h = fold(h, id_at(run.data() + c));
    x ^= h;
  }
  ::close(fd);
  return x;
}

void ring_mode(uint64_t mib, std::vector<bench::Ratio>& ratios) {
  // A ring is borrowed from the pool just to learn how it was set up, and both fio jobs are given
  // the same two settings. The inner block ends the lease before the reads below begin.
  bool fixedbufs = false, sqpoll = false;
  {
    auto lease = orvane_engine::io::ring_pool_take(orvane_engine::io::scan_ring_pool());
    if (!lease.ok()) die("no scan ring: " + lease.error().text());
    fixedbufs = lease.value().buf_registered();
    sqpoll = lease.value().ring().sqpoll();
  }
  for (const uint64_t part : {4ull, 2ull, 1ull}) {
    const uint64_t bytes = mib * kMiB / part;
    const std::string sz = "/" + std::to_string(bytes / kMiB) + "MiB";
    const std::vector<uint64_t> pages = first_pages(bytes);
    auto sum = orvane_engine::read::read_pages_uring(*g.engine, pages, 64);
    // Checked once here, outside the clock. The timed body then only compares against this known
    // sum and need not read the file again.
    if (!sum.ok() || sum.value() != file_fold(bytes)) die("read_pages_uring and the file disagree over " + sz);
    register_real("BM_PagesUring" + sz, [pages, bytes, want = sum.value()](benchmark::State& s) {
      run_checked(s, pages.size(), [&] {
        auto r = orvane_engine::read::read_pages_uring(*g.engine, pages, 64);
        return r.ok() && r.value() == want ? std::string() : std::string("read_pages_uring answered otherwise");
      });
      s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * bytes));
    });
    bench::register_fio("BM_FioRead1M" + sz, bench::FioJob{.file = g.log, .rw = "read", .block = kMiB, .depth = 64,
                                                          .size = bytes, .fixedbufs = fixedbufs, .sqpoll = sqpoll});
    ratios.push_back({"read_pages_uring / fio read 1M qd64, " + sz.substr(1), "BM_PagesUring" + sz,
                      "BM_FioRead1M" + sz, "bytes_per_second", 0.9});

    const uint64_t want = bytes / 4096;
    register_real("BM_RandomPages" + sz, [want](benchmark::State& s) {
      run_checked(s, want, [want] {
        auto r = orvane_engine::read::bench_random_page_reads(*g.engine, want, 256, 7);
        // Accepts nine tenths of the requested pages or more: for 256 MiB, 65,536 pages are asked
        // for and at least 58,983 must be read.
        return r.ok() && r.value().pages_read * 10 >= want * 9 ? std::string()
                                                               : std::string("the random page reads fell short");
      });
    });
    bench::register_fio("BM_FioRandRead4k" + sz, bench::FioJob{.file = g.log, .rw = "randread", .block = 4096,
                                                              .depth = 256, .size = bytes, .fixedbufs = fixedbufs,
                                                              .sqpoll = sqpoll});
    ratios.push_back({"random page reads / fio randread 4k qd256, " + sz.substr(1), "BM_RandomPages" + sz,
                      "BM_FioRandRead4k" + sz, "items_per_second", 0.85});
  }
}

// ---- resident -------------------------------------------------------------------------

std::vector<uint8_t> g_copy;

// XOR of every u64 word of [lo, hi), four chains.
uint64_t plain_sweep(const uint8_t* p, uint64_t len) {
  // Four separate accumulators keep each XOR from waiting on the one before it. A remainder under
  // 32 bytes would be left out, but the callers pass whole 64-byte records, so there is none.
  uint64_t a = 0, b = 0, c = 0, d = 0;
  uint64_t i = 0;
  for (; i + 32 <= len; i += 32) {
    uint64_t w[4];
    std::memcpy(w, p + i, 32);
    a ^= w[0];
    b ^= w[1];
    c ^= w[2];
    d ^= w[3];
  }
  return a ^ b ^ c ^ d;
}

void resident_mode(uint64_t mib, std::vector<bench::Ratio>& ratios) {
  // The copy is a global because the sweeps read it after this function has returned.
  g_copy.resize(mib * kMiB);
  const int fd = ::open(g.log.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("cannot read " + g.log);
  // One pread on Linux transfers at most about 2 GiB, so the default 4,096 MiB copy needs several
  // calls; the loop advances by what each one returned.
  for (uint64_t at = 0; at < g_copy.size();) {
    const ssize_t n = ::pread(fd, g_copy.data() + at, g_copy.size() - at, static_cast<off_t>(at));
    if (n <= 0) die("short read of the log");
    at += static_cast<uint64_t>(n);
  }
  ::close(fd);
  const uint64_t cores = std::max<uint64_t>(1, std::thread::hardware_concurrency());
  for (const uint64_t part : {4ull, 2ull, 1ull}) {
    const uint64_t bytes = mib * kMiB / part;
    for (const uint64_t t : {uint64_t{1}, std::min<uint64_t>(15, cores)}) {
      const std::string at = "/" + std::to_string(bytes / kMiB) + "MiB/" + std::to_string(t);
      benchmark::RegisterBenchmark(("BM_ScanResident" + at).c_str(), [bytes, t](benchmark::State& s) {
        for (auto _ : s) {
          auto r = orvane_engine::read::scan_resident(*g.engine, bytes / 64, 1, 0x0123456789abcdefull, t);
          // The scan must report every record of the region; otherwise its time would cover less
          // work than the plain sweep's.
          if (!r.ok() || r.value().b != bytes / 64) {
            s.SkipWithError("scan_resident did not sweep the region");
            return;
          }
          // The time is the scan's own figure, turned from nanoseconds into the seconds
          // SetIterationTime takes. With UseManualTime, time spent around the scan does not count.
          s.SetIterationTime(static_cast<double>(r.value().ns) / 1e9);
        }
        s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * bytes));
      })->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("BM_PlainSweep" + at).c_str(), [bytes, t](benchmark::State& s) {
        for (auto _ : s) {
          std::vector<uint64_t> sink(t);
          // Rounds up to whole records so that t shares always cover the region. For 1 GiB on 15
          // threads a share is 1,118,482 records, and the last thread gets 14 fewer. The min calls
          // below hold each range inside the region.
          const uint64_t share = (bytes / 64 + t - 1) / t * 64;
          const auto start = std::chrono::steady_clock::now();
          (void)on_threads(t, [&](uint64_t i) {
            const uint64_t lo = std::min(bytes, i * share), hi = std::min(bytes, lo + share);
            sink[i] = plain_sweep(g_copy.data() + lo, hi - lo);
            return std::string();
          });
          const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
          // Without a visible use of the sums the compiler could drop the sweep. This comes after
          // the clock is read, so it adds no time.
          benchmark::DoNotOptimize(sink.data());
          s.SetIterationTime(secs);
        }
        s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * bytes));
      })->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
      ratios.push_back({"scan_resident / plain sweep, " + at.substr(1), "BM_ScanResident" + at, "BM_PlainSweep" + at,
                        "bytes_per_second", 0.8});
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* mode_env = std::getenv("SHARD_READ_BENCH_MODE");
  const std::string mode = mode_env != nullptr && *mode_env != 0 ? mode_env : "warm";
  if (mode != "warm" && mode != "ring" && mode != "resident") die("SHARD_READ_BENCH_MODE must be warm, ring or resident");
  // Set before the engine opens and before any ring is taken, so code that reads the variable from
  // then on sees 0.
  if (mode == "ring") ::setenv("KORVEL_FIFO_RES_BYTES", "0", 1);
  const uint64_t mib = env_mib("SHARD_READ_BENCH_MIB", mode == "warm" ? 32 : mode == "ring" ? 1024 : 4096);
  const char* base = std::getenv("SHARD_READ_BENCH_DIR");
  g.dir = base != nullptr && *base != 0 ? base : "/tmp";
  // The process id keeps runs at the same time in one folder from sharing a log.
  g.log = g.dir + "/shard_read_bench_" + std::to_string(::getpid()) + ".log";
  std::vector<bench::Ratio> ratios;
  if (mode == "warm") {
    build_warm(mib);
  } else {
    // Here the log is written as a plain file first and opened afterwards, unlike warm mode, which
    // appends through the engine. Its pages are then dropped from the page cache.
    remove_store();
    bench::write_records(kProgram, g.log, 1, mib * kMiB);
    open_store();
    bench::drop_cached(g.log);
  }
  std::printf("%s: log of %llu MiB in %s\n", mode.c_str(), static_cast<unsigned long long>(mib), g.dir.c_str());
  if (mode == "warm") warm_mode(ratios);
  if (mode == "ring") ring_mode(mib, ratios);
  // The limit is raised to the full log size, since the largest resident scan covers all of it.
  // The scans run later, inside run_rounds, and so find it already set.
  if (mode == "resident") {
    ::setenv("KORVEL_SCAN_RESIDENT_MAX_BYTES", std::to_string(mib * kMiB).c_str(), 1);
    resident_mode(mib, ratios);
  }
  // The mode functions above only register benchmarks; they run here. The engine, the LMDB peer
  // and the copied bytes must all stay alive until this returns.
  const int rc = bench::run_rounds(argc, argv, 5, ratios);
#if KORVEL_HAVE_LMDB
  if (mode == "warm") remove_lmdb();
#endif
  // The engine is let go before its files are unlinked, so it has finished with them by then.
  lifecycle::shard_engine_drop(std::move(g.engine));
  remove_store();
  return rc;
}
