// The ID-run plane's merge of 8 level-0 runs into one level-1 run beside
// RocksDB's compaction of 8 level-0 files of the same keys and values, and
// fio writing and reading the same bytes. Each round builds its inputs
// afresh (not timed) and times only the merge or the compaction; both
// outputs are checked against the sorted, deduplicated input before a time
// counts.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/common/log_fixture.hpp"
#include "bench/common/fio_peer.hpp"
#include "bench/common/harness.hpp"
#include "orvane_engine/src/plane/idrun_build.hpp"
#include "orvane_engine/src/plane/idrun_lookup.hpp"
#include "orvane_engine/src/residency/plane_merge.hpp"
#include "orvane_engine/src/store/engine.hpp"

#if KORVEL_HAVE_ROCKSDB
#include <rocksdb/db.h>
#include <rocksdb/options.h>
#include <rocksdb/table.h>
#include <rocksdb/write_batch.h>
#endif

namespace {

namespace store = orvane_engine::store;
namespace residency = orvane_engine::residency;
namespace plane = orvane_engine::plane;
// The ratio labels in main spell this count out as "8 runs", so a change here must be made there
// too.
constexpr int kRuns = 8;

std::string bench_dir() { return bench::bench_dir("RESIDENCY_BENCH_DIR"); }

// Entries per run, as a comma list. An unset or empty variable gives the three defaults, and a
// part that does not start with a number makes stoll throw.
std::vector<int64_t> sizes() {
  const char* v = std::getenv("RESIDENCY_BENCH_ENTRIES");
  std::vector<int64_t> out;
  std::stringstream in(v != nullptr && *v != 0 ? v : "131072,524288,1048576");
  for (std::string part; std::getline(in, part, ',');) out.push_back(std::stoll(part));
  return out;
}

// Eight runs of n entries: random ids, a third of each run's ids drawn from
// a pool shared by all runs, so that they appear in several runs. Each run
// sorted, distinct within itself; the winner of an id is its entry of the
// highest generation (the run index).
struct Input {
  std::vector<std::vector<plane::PlaneEntry>> runs;
  std::vector<plane::PlaneEntry> winners;  // sorted by id
};

// The seed depends on n alone, so a given size yields the same entries in each process and results
// can be compared between runs.
Input make_input(uint64_t n) {
  std::mt19937_64 rng(n * 7919);
  std::vector<uint64_t> shared(n / 3 + 1);
  // The shift binds before the OR, so ids are odd, never zero and below 2^56: a draw of 0x1234
  // becomes 0x12, then 0x13.
  for (uint64_t& s : shared) s = rng() >> 8 | 1;
  Input in;
  std::vector<plane::PlaneEntry> all;
  for (int r = 0; r < kRuns; ++r) {
    std::vector<plane::PlaneEntry> run;
    run.reserve(n);
    for (uint64_t k = 0; k < n; ++k) {
      // With n = 131072, 43691 of the draws come from a pool of 43691 ids, with replacement, so
      // one run can draw the same id twice.
      const uint64_t id = k % 3 == 0 ? shared[(rng() % shared.size())] : (rng() >> 8 | 1);
      run.push_back(plane::PlaneEntry{id, (rng() % (1ull << 40)) * 64, static_cast<uint32_t>(r + 1), 0, 1});
    }
    std::sort(run.begin(), run.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    // unique drops only neighbours, hence the sort before it. A run may end up shorter than n,
    // which is why input_entries adds up real sizes.
    run.erase(std::unique(run.begin(), run.end(), [](const auto& a, const auto& b) { return a.id == b.id; }), run.end());
    all.insert(all.end(), run.begin(), run.end());
    in.runs.push_back(std::move(run));
  }
  // Stability keeps equal ids in run order: an id present in runs 2 and 5 arrives with generation
  // 3, then 6, and entry_beats decides whether the later one replaces the earlier.
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  for (const plane::PlaneEntry& e : all) {
    if (!in.winners.empty() && in.winners.back().id == e.id) {
      if (plane::entry_beats(e, in.winners.back())) in.winners.back() = e;
    } else {
      in.winners.push_back(e);
    }
  }
  return in;
}

const Input& input_of(uint64_t n) {
  // Entries are held by pointer so that references already returned stay valid when the vector
  // grows. Both benchmarks get the same Input for a size, built on first use and outside the timed
  // sections.
  static std::vector<std::pair<uint64_t, std::unique_ptr<Input>>> cache;
  for (auto& [k, v] : cache) {
    if (k == n) return *v;
  }
  cache.emplace_back(n, std::make_unique<Input>(make_input(n)));
  return *cache.back().second;
}

uint64_t input_entries(const Input& in) {
  uint64_t t = 0;
  for (const auto& r : in.runs) t += r.size();
  return t;
}

// Writes the runs under one log name, loads their manifest, merges them, then walks the result
// next to the expected winners. Only the plane_merge call lies between the two clock reads.
void BM_PlaneMerge(benchmark::State& state) {
  const Input& in = input_of(static_cast<uint64_t>(state.range(0)));
  const std::string log = bench_dir() + "/residency_bench_" + std::to_string(::getpid()) + ".log";
  for (auto _ : state) {
    ::unlink((log + ".runs").c_str());
    for (const auto& r : in.runs) {
      if (!plane::plane_runs_from_store(log, r, 1ull << 50, ~uint64_t{0} >> 1, false, 0).ok()) {
        state.SkipWithError("plane write");
        return;
      }
    }
    auto snap = plane::plane_manifest_load(log);
    store::ShardEngine engine(log, -1);
    const auto t0 = std::chrono::steady_clock::now();
    auto merged = residency::plane_merge(engine, snap.value(), snap.value());
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The order matters: the result must be ok and non-null before its runs can be counted.
    if (!merged.ok() || !merged.value() || merged.value()->runs().size() != 1) {
      state.SkipWithError("the merge did not make one run");
      return;
    }
    // The output against the sorted, deduplicated input.
    plane::FilePlanePages pages;
    const plane::PlaneShard sh{log, 1, true, &pages};
    auto c = plane::idrun_overlay_collect(sh, merged.value(), merged.value()->runs(), nullptr);
    size_t i = 0;
    for (;; ++i) {
      auto e = plane::run_merge_next(c.value());
      // A read error ends the loop just as the end of the run does. If it strikes before the last
      // winner, i stays short and the count check after the loop reports it.
      if (!e.ok() || !e.value()) break;
      // The bound is tested first: it guards the index and also catches surplus entries.
      if (i >= in.winners.size() || !(*e.value() == in.winners[i])) {
        state.SkipWithError("the merged run is not the winners of the input");
        return;
      }
    }
    if (i != in.winners.size()) {
      state.SkipWithError("the merged run lost entries");
      return;
    }
    state.SetIterationTime(s);
  }
  ::unlink((log + ".runs").c_str());
  // Counts the entries fed in, duplicates included, at 32 bytes each. BM_RocksCompact uses the
  // same formula, so the two rates share a basis.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * input_entries(in)));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input_entries(in) * 32));
}

#if KORVEL_HAVE_ROCKSDB
void BM_RocksCompact(benchmark::State& state) {
  const Input& in = input_of(static_cast<uint64_t>(state.range(0)));
  const std::string dir = bench_dir() + "/residency_bench_rocks_" + std::to_string(::getpid());
  for (auto _ : state) {
    rocksdb::Options options;
    options.create_if_missing = true;
    options.compression = rocksdb::kNoCompression;
    // Together with the huge level-0 triggers, this keeps the flushed files at level 0, without
    // write stalls, until the timed CompactRange.
    options.disable_auto_compactions = true;
    options.level0_file_num_compaction_trigger = 1 << 20;
    options.level0_slowdown_writes_trigger = 1 << 20;
    options.level0_stop_writes_trigger = 1 << 20;
    options.use_direct_reads = true;
    options.use_direct_io_for_flush_and_compaction = true;
    // One job and one subcompaction keep the compaction from being split over several threads.
    options.max_background_jobs = 1;
    options.max_subcompactions = 1;
    // The largest default run, 1048576 entries of 32 bytes, is 32 MiB of keys and values, so it
    // fits in one memtable and each explicit flush writes one file.
    options.write_buffer_size = 1ull << 30;
    rocksdb::BlockBasedTableOptions table;  // no filter policy: no bloom filters
    options.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
    rocksdb::DestroyDB(dir, options);
    rocksdb::DB* raw = nullptr;
    if (!rocksdb::DB::Open(options, dir, &raw).ok()) {
      bench::unavailable(state, "rocksdb open (direct I/O refused?)");
      return;
    }
    std::unique_ptr<rocksdb::DB> db(raw);
    rocksdb::WriteOptions wo;
    wo.disableWAL = true;
    for (const auto& r : in.runs) {
      rocksdb::WriteBatch b;
      for (const plane::PlaneEntry& e : r) {
        char key[8], value[24];
        // The default comparator compares bytes from the left. Little-endian keys would put 256
        // (00 01) before 255 (ff 00), and the walk against the sorted winners would fail.
        for (int k = 0; k < 8; ++k) key[k] = static_cast<char>(e.id >> (56 - 8 * k));  // big-endian: id order
        std::memcpy(value, &e.offset, 8);
        std::memcpy(value + 8, &e.gen, 4);
        // Offset 8, generation 4 and zeros 12 fill the 24-byte value; with the 8-byte key that
        // makes the 32 bytes per entry used in the rates.
        std::memset(value + 12, 0, 12);
        // Runs are written in rising generation, so for a repeated id RocksDB's newest write is
        // also the entry of the highest generation.
        b.Put(rocksdb::Slice(key, 8), rocksdb::Slice(value, 24));
      }
      db->Write(wo, &b);
      // Flush waits by default, so the file is complete before the next run starts and before the
      // clock does.
      db->Flush(rocksdb::FlushOptions());
    }
    const auto t0 = std::chrono::steady_clock::now();
    rocksdb::CompactRangeOptions cro;
    cro.max_subcompactions = 1;
    // Null bounds cover the whole key range, and the call returns once the compaction is done.
    db->CompactRange(cro, nullptr, nullptr);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(rocksdb::ReadOptions()));
    size_t i = 0;
    for (it->SeekToFirst(); it->Valid(); it->Next(), ++i) {
      uint64_t id = 0;
      // The cast stops a byte of 0x80 or more from being sign-extended over the bits already
      // gathered.
      for (int k = 0; k < 8; ++k) id = id << 8 | static_cast<uint8_t>(it->key()[k]);
      uint64_t offset = 0;
      std::memcpy(&offset, it->value().data(), 8);
      if (i >= in.winners.size() || id != in.winners[i].id || offset != in.winners[i].offset) {
        state.SkipWithError("rocksdb's compaction is not the winners of the input");
        return;
      }
    }
    if (i != in.winners.size()) {
      state.SkipWithError("rocksdb lost keys");
      return;
    }
    state.SetIterationTime(s);
    // The iterator must go before its database, and the database must be closed before DestroyDB
    // removes its files.
    it.reset();
    db.reset();
    rocksdb::DestroyDB(dir, options);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * input_entries(in)));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input_entries(in) * 32));
}
#else
// Keeps main's registration and ratio list the same in both builds.
void BM_RocksCompact(benchmark::State& state) { bench::unavailable(state, "built without RocksDB"); }
#endif

}  // namespace

int main(int argc, char** argv) {
  std::vector<bench::Ratio> ratios;
  std::vector<bench::FioJob> peers;
  const std::string fio_file = bench_dir() + "/residency_bench_fio_" + std::to_string(::getpid()) + ".bin";
  for (const int64_t n : sizes()) {
    const std::string k = std::to_string(n);
    // Arg appends "/n" to the name, giving "BM_PlaneMerge/131072", the form the ratios below refer
    // to. Manual time makes the reported time the one passed to SetIterationTime.
    benchmark::RegisterBenchmark("BM_PlaneMerge", BM_PlaneMerge)
        ->Arg(n)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_RocksCompact", BM_RocksCompact)
        ->Arg(n)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    // Rounds the input bytes up to whole MiB: 131072 entries give exactly 32 MiB and stay so,
    // while 1000 entries give 256000 bytes and become 1 MiB.
    const uint64_t bytes = (static_cast<uint64_t>(n) * kRuns * 32 + (1 << 20) - 1) >> 20 << 20;
    bench::FioJob write{.file = fio_file + "." + k, .rw = "write", .block = 1 << 20, .depth = 1, .size = bytes,
                        .fresh_file = true};
    bench::FioJob read{.file = fio_file + "." + k, .rw = "read", .block = 1 << 20, .depth = 8, .size = bytes};
    bench::register_fio("BM_FioWrite/" + k, write);
    bench::register_fio("BM_FioRead/" + k, read);
    // The read job names the same file, so listing the write job is enough for the cleanup.
    peers.push_back(write);
    ratios.push_back({k + " entries x 8 runs, plane merge / fio write of the same bytes", "BM_PlaneMerge/" + k,
                      "BM_FioWrite/" + k, "bytes_per_second", 0});
    ratios.push_back({k + " entries x 8 runs, plane merge / fio read of the same bytes", "BM_PlaneMerge/" + k,
                      "BM_FioRead/" + k, "bytes_per_second", 0});
  }
  for (const int64_t n : sizes()) {
    const std::string k = std::to_string(n);
    ratios.push_back({k + " entries x 8 runs, plane merge / RocksDB compaction", "BM_PlaneMerge/" + k,
                      "BM_RocksCompact/" + k, "items_per_second", 1.0});
  }
  const int rc = bench::run_rounds(argc, argv, 3, ratios);
  // Deleted only after the last round, since the read jobs use these files in the rounds.
  for (const bench::FioJob& job : peers) {
    for (const std::string& f : bench::fio_files(job)) ::unlink(f.c_str());
  }
  return rc;
}
