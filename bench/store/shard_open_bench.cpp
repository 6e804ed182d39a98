// The open of a shard log, two ways, each beside fio reading what that open
// must read, in alternating rounds (bench/common/harness.hpp):
//
//   BM_OpenImage    a log whose arith image covers all but its tail: the
//                   open attaches the image and replays the tail. Peer: fio
//                   reading the tail bytes of the log.
//   BM_OpenRebuild  the same log with no image beside it: the open runs the
//                   scan rebuild over the whole log. Peer: fio reading the
//                   whole log.
//
// fio reads with --rw=read --bs=1M --iodepth=64 --direct=1. Goal: each open
// takes at most 1.5 times its peer's time.
//
// The log is written once with plain file writes (node records of
// generation 1 numbering ids from 1, each container's payload derived from
// its id), the image made by an open of its first part, and the tail written
// after it. The image open extends the image over the tail, so each round
// puts the saved side files back first; the rebuild round removes them.
// Before every round of either side the log and its side files are dropped
// from the page cache, so both read from the device.
//
// Checks, after each open: durable_end and the append cursor at the log end,
// the record count and the highest live id those of the ids written, a
// sample of ids (across the image and the tail) reading back the bytes
// written for them, and the id past the last one unknown.
//
// Sizes: SHARD_OPEN_BENCH_MIB, the log in MiB (default 128; 1024 for the
// figure the open is judged by), SHARD_OPEN_BENCH_TAIL_MIB the tail (default
// an eighth of the log, at most 64). The files live in a fresh folder under
// $SHARD_OPEN_BENCH_DIR (default the temp dir), which must take O_DIRECT.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/common/fio_peer.hpp"
#include "bench/common/log_fixture.hpp"
#include "bench/common/harness.hpp"

#include "orvane_engine/src/store/container.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/lifecycle/close.hpp"
#include "orvane_engine/src/store/engine_services.hpp"
#include "orvane_engine/src/opening/open.hpp"
#include "orvane_engine/src/store/resolve.hpp"
#include "orvane_engine/src/store/store_state.hpp"

namespace {

namespace opening = orvane_engine::opening;
namespace lifecycle = orvane_engine::lifecycle;
namespace store = orvane_engine::store;

using bench::drop_cached;
using bench::fill_record;
constexpr uint64_t kMiB = bench::kLogMiB;
constexpr uint64_t kBytes = bench::kRecordBytes;

struct Layout {
  std::string dir;
  std::string log;    // dir/shard.log
  std::string saved;  // dir/saved: the side files of the image that stops at the tail
  uint64_t size = 0;  // bytes of the log
  uint64_t tail = 0;  // bytes past the image's watermark
  uint64_t ids() const { return size / kBytes; }
  uint64_t imaged() const { return (size - tail) / kBytes; }
};

Layout g_layout;

[[noreturn]] void die(const std::string& what) { bench::fixture_die("shard_open_bench", what); }

void write_records(const std::string& path, uint64_t first, uint64_t bytes) {
  bench::write_records("shard_open_bench", path, first, bytes);
}

uint64_t env_mib(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == 0) return fallback;
  const size_t n = std::strlen(v);
  if (n > 7 || std::strspn(v, "0123456789") != n || std::strtoull(v, nullptr, 10) == 0) {
    die(std::string(name) + " must be a whole number of MiB, not '" + v + "'");
  }
  return std::strtoull(v, nullptr, 10);
}

// The names in `dir` that begin with `prefix`.
std::vector<std::string> names_in(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) die("cannot list " + dir);
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.rfind(prefix, 0) == 0) out.push_back(name);
  }
  ::closedir(d);
  return out;
}

void copy_file(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (in < 0 || out < 0) die("cannot copy " + from + " to " + to);
  std::vector<uint8_t> buf(kMiB);
  for (ssize_t n; (n = ::read(in, buf.data(), buf.size())) > 0;) {
    if (::write(out, buf.data(), static_cast<size_t>(n)) != n) die("short write to " + to);
  }
  if (::fsync(out) != 0) die("fsync of " + to + " failed");
  ::close(in);
  ::close(out);
}

// The files an open leaves beside the log ("shard.log.arith", ...).
void remove_side_files() {
  for (const std::string& name : names_in(g_layout.dir, "shard.log.")) ::unlink((g_layout.dir + "/" + name).c_str());
}

void drop_store_cached() {
  drop_cached(g_layout.log);
  for (const std::string& name : names_in(g_layout.dir, "shard.log.")) drop_cached(g_layout.dir + "/" + name);
}

// The log with the image of its first size - tail bytes saved aside, then
// the tail.
void build_fixture() {
  const char* base = std::getenv("SHARD_OPEN_BENCH_DIR");
  std::string tmpl = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/shard_open_bench.XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) die("cannot make a folder from " + tmpl);
  g_layout.dir = tmpl;
  g_layout.log = tmpl + "/shard.log";
  g_layout.saved = tmpl + "/saved";
  if (::mkdir(g_layout.saved.c_str(), 0755) != 0) die("cannot make " + g_layout.saved);

  write_records(g_layout.log, 1, g_layout.size - g_layout.tail);
  auto opened = opening::shard_open_with_env(g_layout.log, std::nullopt);
  if (!opened.ok()) die("the open that makes the image failed: " + opened.error().text());
  const uint64_t watermark = opened.value()->store->image_end.load();
  lifecycle::shard_engine_drop(std::move(opened.value()));
  if (watermark != g_layout.size - g_layout.tail) {
    die("the image covers " + std::to_string(watermark) + " bytes, not the log's " +
        std::to_string(g_layout.size - g_layout.tail));
  }
  for (const std::string& name : names_in(g_layout.dir, "shard.log.")) {
    copy_file(g_layout.dir + "/" + name, g_layout.saved + "/" + name);
  }
  write_records(g_layout.log, g_layout.imaged() + 1, g_layout.tail);
}

void remove_fixture() {
  for (const std::string& name : names_in(g_layout.saved, "shard.log.")) {
    ::unlink((g_layout.saved + "/" + name).c_str());
  }
  ::rmdir(g_layout.saved.c_str());
  remove_side_files();
  ::unlink(g_layout.log.c_str());
  ::rmdir(g_layout.dir.c_str());
}

// What the open engine must know of the log; empty when it knows it.
std::string check_engine(store::ShardEngine& engine) {
  const Layout& l = g_layout;
  const auto num = [](uint64_t v) { return std::to_string(v); };
  if (engine.durable_end.load() != l.size || engine.append_cursor.load() != l.size) {
    return "durable_end " + num(engine.durable_end.load()) + ", cursor " + num(engine.append_cursor.load()) +
           " on a log of " + num(l.size) + " bytes";
  }
  const store::ShardStore& store = *engine.store;
  if (store.record_count.load() != l.ids()) {
    return "record count " + num(store.record_count.load()) + " of " + num(l.ids()) + " records written";
  }
  if (store.live.max_live_id.load() != l.ids()) {
    return "highest live id " + num(store.live.max_live_id.load()) + ", written up to " + num(l.ids());
  }
  const store::ResolveContext ctx = store::engine_resolve_context(engine);
  std::vector<uint64_t> sample = {1, l.imaged(), l.imaged() + 1, l.ids()};
  for (uint64_t k = 1; k < 16; ++k) sample.push_back(1 + (l.ids() - 1) * k / 16);
  for (const uint64_t id : sample) {
    const auto c = store::resolve_ids_for_read(ctx, id);
    orvane_engine::Container want{};
    fill_record(want.data(), id);
    if (!c || *c != want) return "id " + num(id) + (c ? " reads other bytes than written" : " is not found");
  }
  if (store::shard_resolve_ids(ctx, l.ids() + 1).found) return "id " + num(l.ids() + 1) + " was never written";
  return {};
}

// One open of the log as it lies, timed; the checks and the drop are not.
void timed_open(benchmark::State& state) {
  state.PauseTiming();
  drop_store_cached();
  state.ResumeTiming();
  auto opened = opening::shard_open_with_env(g_layout.log, std::nullopt);
  state.PauseTiming();
  std::string wrong = opened.ok() ? check_engine(*opened.value()) : "open failed: " + opened.error().text();
  if (opened.ok()) lifecycle::shard_engine_drop(std::move(opened.value()));
  if (!wrong.empty()) state.SkipWithError(wrong.c_str());
  state.ResumeTiming();
}

void BM_OpenImage(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    remove_side_files();
    for (const std::string& name : names_in(g_layout.saved, "shard.log.")) {
      copy_file(g_layout.saved + "/" + name, g_layout.dir + "/" + name);
    }
    state.ResumeTiming();
    timed_open(state);
  }
  state.SetBytesProcessed(static_cast<int64_t>(g_layout.tail));
}

void BM_OpenRebuild(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    remove_side_files();
    state.ResumeTiming();
    timed_open(state);
  }
  state.SetBytesProcessed(static_cast<int64_t>(g_layout.size));
}

// fio's run, with the store dropped from the page cache first (O_DIRECT
// reads pass it by, but a cached page may still be written back meanwhile).
void register_peer(const std::string& name, const bench::FioJob& job) {
  benchmark::RegisterBenchmark(name.c_str(),
                               [job](benchmark::State& state) {
                                 drop_store_cached();
                                 bench::fio_iteration(state, job);
                               })
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = env_mib("SHARD_OPEN_BENCH_MIB", 128);
  const uint64_t tail_mib = env_mib("SHARD_OPEN_BENCH_TAIL_MIB", std::clamp<uint64_t>(mib / 8, 1, 64));
  if (tail_mib >= mib) die("SHARD_OPEN_BENCH_TAIL_MIB must be less than SHARD_OPEN_BENCH_MIB");
  g_layout.size = mib * kMiB;
  g_layout.tail = tail_mib * kMiB;
  build_fixture();
  std::printf("log %llu MiB, image over the first %llu MiB, tail %llu MiB, in %s\n",
              static_cast<unsigned long long>(mib), static_cast<unsigned long long>(mib - tail_mib),
              static_cast<unsigned long long>(tail_mib), g_layout.dir.c_str());

  const bench::FioJob tail{.file = g_layout.log, .rw = "read", .block = kMiB, .depth = 64,
                           .offset = g_layout.size - g_layout.tail, .size = g_layout.tail};
  const bench::FioJob whole{.file = g_layout.log, .rw = "read", .block = kMiB, .depth = 64, .size = g_layout.size};
  benchmark::RegisterBenchmark("BM_OpenImage", BM_OpenImage)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
  register_peer("BM_FioReadTail", tail);
  benchmark::RegisterBenchmark("BM_OpenRebuild", BM_OpenRebuild)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  register_peer("BM_FioReadLog", whole);

  const std::vector<bench::Ratio> ratios = {
      {"open with image + tail / fio read of the tail", "BM_OpenImage", "BM_FioReadTail", "time", 1.5},
      {"open by scan rebuild / fio read of the log", "BM_OpenRebuild", "BM_FioReadLog", "time", 1.5},
  };
  const int rc = bench::run_rounds(argc, argv, 5, ratios);
  remove_fixture();
  return rc;
}
