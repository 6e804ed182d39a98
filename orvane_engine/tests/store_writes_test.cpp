// The write half of the store on open engines: crossings (reservation order,
// offsets, refusals, commit, abort and drop, also on serialised engines,
// reopened after), the even parts of a spread, the multi-slice append under
// an injected write fault and a panicking phase task, and the run rules.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/runtime/worker_pool.hpp"
#include "orvane_engine/src/store/container.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/lifecycle/close.hpp"
#include "orvane_engine/src/store/engine_services.hpp"
#include "orvane_engine/src/opening/open.hpp"
#include "orvane_engine/src/store/resolve.hpp"
#include "orvane_engine/src/store/store_state.hpp"
#include "orvane_engine/src/write/append.hpp"
#include "orvane_engine/src/write/append_multi.hpp"
#include "orvane_engine/src/write/append_validate.hpp"
#include "orvane_engine/src/write/crossing.hpp"
#include "orvane_engine/src/write/row_claims.hpp"
#include "orvane_engine/tests/shard_log_builder.hpp"
#include "orvane_engine/tests/engine_fixture.hpp"

namespace {

using orvane_engine::testing::open_engine;

namespace lifecycle = orvane_engine::lifecycle;
namespace store = orvane_engine::store;
using orvane_engine::testing::TempLog;

// One 64-byte container of kind 0x10: generation in bytes 2 to 5, id in bytes 8 to 15, both
// little-endian, and the id's low byte as filler in the rest. Id 300 (0x012C) gives 0x2C, 0x01 at
// bytes 8 and 9 and 0x2C from byte 16 on. The tests rely on distinct ids to tell which container
// lies where.
std::vector<uint8_t> record(uint64_t id, uint32_t gen) {
  std::vector<uint8_t> c(64, static_cast<uint8_t>(id));
  c[0] = 0x10;
  c[1] = 0;
  for (int i = 0; i < 4; ++i) c[2 + i] = static_cast<uint8_t>(gen >> (8 * i));
  c[6] = c[7] = 0;
  for (int i = 0; i < 8; ++i) c[8 + i] = static_cast<uint8_t>(id >> (8 * i));
  return c;
}

// Asks the engine's own lookup, so it shows what a reader would find rather than what the file
// holds. An absent id comes back as nullopt, which keeps it apart from a container at offset 0.
std::optional<uint64_t> resolve(store::ShardEngine& e, uint64_t id) {
  const store::Resolved r = store::shard_resolve_ids(store::engine_resolve_context(e), id);
  if (!r.found) return std::nullopt;
  return r.offset;
}

// Reads the log through a descriptor of its own, past any state the engine keeps. The 0xEE fill
// stays where a read falls short, so missing bytes can't pass for zeros or pads.
std::vector<uint8_t> file_bytes(const TempLog& log, uint64_t at, uint64_t len) {
  std::vector<uint8_t> out(len, 0xEE);
  const int fd = ::open(log.path().c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::pread(fd, out.data(), len, static_cast<off_t>(at)), static_cast<ssize_t>(len));
  ::close(fd);
  return out;
}

// A pad is 64 zero bytes except for a 1 in byte 6. An empty input answers false, so a check over
// no bytes can't succeed by accident. The length must be a multiple of 64, since each step
// compares a whole container.
bool all_pads(const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> pad(64, 0);
  pad[6] = 1;
  for (size_t at = 0; at < bytes.size(); at += 64) {
    if (std::memcmp(bytes.data() + at, pad.data(), 64) != 0) return false;
  }
  return !bytes.empty();
}

// 64 records of 64 bytes fill one 4096-byte page exactly, with the ids `id` to `id + 63`. Pages
// asked for with ids at least 64 apart share no id.
std::vector<uint8_t> page_of(uint64_t id) {
  std::vector<uint8_t> page;
  for (int i = 0; i < 64; ++i) {
    const std::vector<uint8_t> r = record(id + static_cast<uint64_t>(i), 1);
    page.insert(page.end(), r.begin(), r.end());
  }
  return page;
}

// Looks up a failed extent by its exact start, under the lock that guards the map. 0 means that
// none is noted there, which works because the codes the tests expect are all non-zero.
uint32_t failed_code(store::ShardEngine& e, uint64_t start) {
  store::LogWriteState& st = *e.store->write;
  const base::MutexGuard lock(st.failed_extents_lock);
  auto it = st.failed_extents.find(start);
  return it == st.failed_extents.end() ? 0 : it->second.code;
}

TEST(Crossing, ItemsOfOneEngineLieBackToBackAndEnginesAreReservedInIdentityOrder) {
  TempLog la, lb;
  auto a = open_engine(la, true);
  auto b = open_engine(lb, true);
  // Which engine has the lower id isn't fixed by the order of opening, so the test sorts the two
  // itself and later picks the log file by the same comparison.
  store::ShardEngine* lo = a->id < b->id ? a.get() : b.get();
  store::ShardEngine* hi = lo == a.get() ? b.get() : a.get();
  // Items given high engine first: the low one is still reserved first.
  const std::vector<orvane_engine::write::AnchoredItem> items = {{hi, 4096}, {lo, 4096}, {lo, 8192}};
  auto c = orvane_engine::write::anchored_write(items);
  ASSERT_TRUE(c.ok()) << c.error();
  // Offsets come back in the order of the items, extents in the order of engine ids. The high
  // engine's item gets 0; the low engine's two items get 0 and 4096 and share one extent that ends
  // at 4096 + 8192 = 12288.
  EXPECT_EQ(c.value().item_offsets, (std::vector<uint64_t>{0, 0, 4096}));
  ASSERT_EQ(c.value().extents.size(), 2u);
  EXPECT_EQ(c.value().extents[0].engine, lo);
  EXPECT_EQ(c.value().extents[0].end, 12288u);
  EXPECT_EQ(c.value().extents[1].engine, hi);

  // The pages go out with O_DIRECT: from a page-aligned buffer.
  std::unique_ptr<uint8_t, decltype(&std::free)> data(static_cast<uint8_t*>(std::aligned_alloc(4096, 8192)), &std::free);
  std::memcpy(data.get(), page_of(100).data(), 4096);
  std::memcpy(data.get() + 4096, page_of(200).data(), 4096);
  // Only the first two items are targeted, one page each, and they take the gathered pages in item
  // order. The high engine therefore gets the records from 100 on and the low engine those from
  // 200 on, although the low engine was reserved first.
  const auto targets = orvane_engine::write::crossing_targets(c.value(), items, 0, 2);
  const auto wrote = orvane_engine::write::write_even_parts(targets, 2, data.get());
  ASSERT_TRUE(wrote.ok()) << wrote.error();
  ASSERT_TRUE(orvane_engine::write::crossing_commit(std::move(c.value())).ok());
  EXPECT_EQ(hi->durable_end.load(), 4096u);
  EXPECT_EQ(file_bytes(hi == a.get() ? la : lb, 0, 4096), page_of(100));
  EXPECT_EQ(file_bytes(lo == a.get() ? la : lb, 0, 4096), page_of(200));

  const std::vector<orvane_engine::write::AnchoredItem> odd = {{lo, 100}};
  auto refused = orvane_engine::write::anchored_write(odd);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "anchored_reserve: 100 B is no page-multiple region");
  // The refusal comes before anything is reserved: the cursor still stands at the 12288 the first
  // crossing left.
  EXPECT_EQ(lo->append_cursor.load(), 12288u);
  lifecycle::shard_engine_drop(std::move(a));
  lifecycle::shard_engine_drop(std::move(b));
}

TEST(Crossing, EvenPartsCutTheGatheredPagesInOrder) {
  // 10 pages over 3 parts are 3 each with 1 left over, and the leftover goes to the front: 4, 3,
  // 3, starting at pages 0, 4 and 7. Each part starts where the one before ends.
  const std::vector<orvane_engine::write::PageRun> parts = orvane_engine::write::even_parts(3, 10);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].first_page, 0u);
  EXPECT_EQ(parts[0].pages, 4u);
  EXPECT_EQ(parts[1].first_page, 4u);
  EXPECT_EQ(parts[1].pages, 3u);
  EXPECT_EQ(parts[2].first_page, 7u);
  EXPECT_EQ(parts[2].pages, 3u);
  // Asking for zero parts gives an empty list, whatever the page count.
  EXPECT_TRUE(orvane_engine::write::even_parts(0, 10).empty());
  const std::vector<orvane_engine::write::TargetPair> two(2);
  const std::vector<orvane_engine::write::PageRun> one(1);
  // Two targets against one page run is refused on the counts alone; the data pointer is null, so
  // it must not be read before that check.
  auto mismatch = orvane_engine::write::write_run_blocks(two, one, nullptr);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error(), "write_run_blocks: one block per sub");
}

TEST(Crossing, AbortAndDropSealLockFreeExtentsWithTheirCodes) {
  TempLog log;
  auto e = open_engine(log, true);
  const std::vector<orvane_engine::write::AnchoredItem> item = {{e.get(), 8192}};
  struct Case {
    const char* name;
    std::optional<orvane_engine::io::IoError> error;  // none: dropped
    uint32_t code;
  };
  // An OS error keeps its own number (ENOSPC is 28 on Linux), an error with only a message is
  // recorded as 5, and a crossing that is neither committed nor aborted is recorded as 125.
  const Case cases[] = {
      {"enospc", orvane_engine::io::IoError::os(ENOSPC), 28},
      {"message", orvane_engine::io::IoError::msg("no number"), 5},
      {"dropped", std::nullopt, 125},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = orvane_engine::write::anchored_write(item);
    ASSERT_TRUE(c.ok());
    // The start has to be read before the crossing is moved away; it is the key under which the
    // failed extent is looked up afterwards.
    const uint64_t start = c.value().extents[0].start;
    if (k.error) {
      const auto back = orvane_engine::write::crossing_abort(std::move(c.value()), *k.error);
      EXPECT_EQ(back.text(), k.error->text());
    } else {
      { orvane_engine::write::Crossing dropped = std::move(c.value()); }
    }
    // On a lock-free engine the given-up extent stays reserved and is noted as failed. The three
    // rounds therefore take the extents at 0, 8192 and 16384 instead of reusing one.
    EXPECT_EQ(failed_code(*e, start), k.code);
  }
  // The next append seals them and becomes durable past them.
  const auto r = record(5, 1);
  auto at = orvane_engine::write::shard_append_body(*e, r.data(), r.size());
  ASSERT_TRUE(at.ok()) << at.error();
  // Three extents of 8192 bytes lie below, so the record lands at 24576. Its 64 bytes occupy a
  // whole page, which puts the durable end at 28672.
  EXPECT_EQ(at.value(), 3 * 8192u);
  EXPECT_EQ(e->durable_end.load(), 3 * 8192u + 4096);
  EXPECT_TRUE(all_pads(file_bytes(log, 0, 3 * 8192)));
  lifecycle::shard_engine_drop(std::move(e));
}

// A serialised engine's aborted or dropped extent is sealed with pads while
// its mutex is held, so the appends after it survive a reopen.
TEST(Crossing, AbortedAndDroppedExtentsOfASerialisedStoreLeaveNoHoleBelowLaterAppends) {
  TempLog log;
  std::vector<uint64_t> acked;
  {
    auto e = open_engine(log, false);
    const auto r1 = record(1, 1);
    ASSERT_TRUE(orvane_engine::write::shard_append_body(*e, r1.data(), r1.size()).ok());
    const std::vector<orvane_engine::write::AnchoredItem> item = {{e.get(), 8192}};
    {
      // The first extent is aborted explicitly; the second, in the next block, is given up by its
      // crossing going out of scope. Both ways must seal it.
      auto c = orvane_engine::write::anchored_write(item);
      ASSERT_TRUE(c.ok());
      (void)orvane_engine::write::crossing_abort(std::move(c.value()), orvane_engine::io::IoError::os(EIO));
    }
    {
      auto c = orvane_engine::write::anchored_write(item);
      ASSERT_TRUE(c.ok());
    }
    for (uint64_t id = 2; id < 6; ++id) {
      const auto r = record(id, 1);
      auto at = orvane_engine::write::shard_append_body(*e, r.data(), r.size());
      ASSERT_TRUE(at.ok()) << at.error();
      acked.push_back(at.value());
    }
    // Record 1 took the page at 0 and the two given-up extents take 16384 bytes after it, so the
    // next append lands at 20480. The following ones step by a page, up to 32768.
    EXPECT_EQ(acked[0], 4096u + 2 * 8192u);
    EXPECT_TRUE(all_pads(file_bytes(log, 4096, 2 * 8192)));
    lifecycle::shard_engine_drop(std::move(e));
  }
  auto again = open_engine(log, false);
  // The reopened engine has to find the records on both sides of the two padded extents, at the
  // offsets acknowledged before the close.
  EXPECT_EQ(resolve(*again, 1), std::optional<uint64_t>(0));
  for (uint64_t id = 2; id < 6; ++id) EXPECT_EQ(resolve(*again, id), std::optional<uint64_t>(acked[id - 2])) << id;
  EXPECT_EQ(again->durable_end.load(), acked.back() + 4096);
  lifecycle::shard_engine_drop(std::move(again));
}

// ---- multi-slice appends ------------------------------------------------------

int g_fail_fd = -1;
int g_fail_left = 0;

// Fails as pwrite does, with -1 and errno set, and writes nothing. Other descriptors, and this one
// once the count is used up, go through to the real call, so work after the fault succeeds without
// the table being swapped back.
ssize_t failing_pwrite(int fd, const void* buf, size_t count, off_t offset) {
  if (fd == g_fail_fd && g_fail_left > 0) {
    --g_fail_left;
    errno = EIO;
    return -1;
  }
  return ::pwrite(fd, buf, count, offset);
}

// Answers as a kernel without io_uring would.
int refuse_setup(unsigned, io_uring_params*) {
  errno = ENOSYS;
  return -1;
}

// A call's slices go out as one wave of writes where every engine writes
// through the kernel, else one by one through each engine's write path:
// both lay the logs out byte for byte alike. Slices of one container, of a
// page and one more, past a 1 MiB piece, two slices on one log, and calls
// smaller than the one before (the buffer a thread keeps is padded anew).
TEST(AppendMulti, TheWaveOfSlicesLaysTheLogsOutAsSliceBySliceWritesDo) {
  // Each pair is a log (0 or 1) and a number of 64-byte records. 64 records fill a page and 16384
  // fill 1 MiB, so 65 spills one container into a second page and 16384 + 3 goes three past a 1
  // MiB piece.
  const std::vector<std::vector<std::pair<int, uint64_t>>> calls = {
      {{0, 1}, {1, 65}},
      {{0, 16384 + 3}, {1, 2}, {0, 64}},
      {{1, 1}, {0, 1}},
      {{0, 63}, {1, 16384 * 2 + 1}},
      {{1, 5}, {0, 7}},
  };
  std::vector<std::vector<uint8_t>> logs[2];
  for (int mode = 0; mode < 2; ++mode) {
    TempLog la, lb;
    // Declared before the engines because in mode 1 they point at it and must be gone before it
    // is.
    store::LogWriteSys sys = store::kernel_log_write_sys();  // a copy: not the kernel's own
    auto a = open_engine(la, true);
    auto b = open_engine(lb, true);
    if (mode == 1) {
      a->store->write->sys = &sys;
      b->store->write->sys = &sys;
    }
    // Ids start at 1 again in each mode and run on over all calls, so both modes append identical
    // bytes and no id is written twice within a mode.
    uint64_t id = 1;
    for (const auto& call : calls) {
      std::vector<std::vector<uint8_t>> data;
      for (const auto& [log, count] : call) {
        std::vector<uint8_t> v;
        for (uint64_t k = 0; k < count; ++k) {
          const std::vector<uint8_t> r = record(id++, 1);
          v.insert(v.end(), r.begin(), r.end());
        }
        data.push_back(std::move(v));
      }
      std::vector<orvane_engine::write::AppendSlice> slices;
      // The slices only point into `data`, so they are built once all its buffers are in place,
      // and `data` has to live until append_multi returns.
      for (size_t k = 0; k < call.size(); ++k) {
        slices.push_back({call[k].first == 0 ? a.get() : b.get(), data[k].data(), data[k].size()});
      }
      const orvane_engine::write::AppendMultiResult r = orvane_engine::write::append_multi(slices, nullptr);
      ASSERT_TRUE(r.ok()) << r.error().display();
    }
    // Checks that the appended ids can be looked up in each mode; two logs that were alike but
    // lacked records would otherwise pass.
    for (uint64_t k = 1; k < id; ++k) ASSERT_TRUE(resolve(*a, k) || resolve(*b, k)) << "id " << k << " mode " << mode;
    logs[mode].push_back(file_bytes(la, 0, a->durable_end.load()));
    logs[mode].push_back(file_bytes(lb, 0, b->durable_end.load()));
    lifecycle::shard_engine_drop(std::move(a));
    lifecycle::shard_engine_drop(std::move(b));
  }
  ASSERT_EQ(logs[0].size(), logs[1].size());
  for (size_t k = 0; k < logs[0].size(); ++k) {
    EXPECT_EQ(logs[0][k].size(), logs[1][k].size()) << "log " << k;
    EXPECT_TRUE(logs[0][k] == logs[1][k]) << "log " << k;
  }
}

// On a store holding no vector runs a slice is looked at as it is copied;
// a container that asks for the whole validation (a cell line, a RUN header,
// the grid store marker) sends its slice through the whole validation. Each
// call, on fresh stores, must land the bytes appending its slices one by one
// lands, or be refused with the texts those appends give, with nothing
// written. Vector runs at the first container, at page and part boundaries
// and at the end; slices that are and are not page multiples; a refused
// slice first and last.
std::vector<uint8_t> one_vector_run(uint64_t label);

TEST(AppendMulti, ASliceLookedAtAsItIsCopiedLandsWhatAppendsOneByOneLand) {
  struct Slice {
    int log;
    uint64_t records;
    std::vector<uint64_t> runs_at;  // a cell line and its RUN header replace the records there
    int64_t marker_at = -1;         // the grid store marker replaces the record there
  };
  // A page holds 64 containers, so a run at 62 has its header in the last container of a page, and
  // one at 2047 has its cell line end one page and its header start the next. 16382 puts the
  // header last in a 1 MiB slice; 5461 and 10922 lie near its thirds. Markers sit at the last and
  // the first container.
  const std::vector<std::vector<Slice>> calls = {
      {{0, 16384, {}}, {1, 16387, {}}},
      {{0, 16384, {0}}, {1, 100, {}}},
      {{0, 5000, {62}}, {1, 16384, {16382}}},
      {{0, 9000, {2047, 4096}}, {1, 3, {}}},
      {{0, 16384, {}}, {1, 16384, {5461, 10922}}, {0, 64, {}}},
      {{0, 16384, {}}, {1, 4096, {}, 4095}},
      {{0, 100, {}, 0}, {1, 16384, {}}},
  };
  const auto marker_page = orvane_engine::grid_store_marker_page();
  uint64_t id = 1;
  for (size_t c = 0; c < calls.size(); ++c) {
    SCOPED_TRACE(c);
    std::vector<std::vector<uint8_t>> data;
    for (const Slice& sl : calls[c]) {
      std::vector<uint8_t> v;
      for (uint64_t k = 0; k < sl.records; ++k) {
        const std::vector<uint8_t> r = record(id++, 1);
        v.insert(v.end(), r.begin(), r.end());
      }
      for (uint64_t at : sl.runs_at) {
        // Labels from 2^50 up keep the vector ids clear of the record ids, which count up from 1.
        const std::vector<uint8_t> run = one_vector_run((uint64_t{1} << 50) + id++);
        // The run is 128 bytes, a cell line and a header, and replaces two records. A position in
        // runs_at can therefore be at most `records - 2`.
        std::copy(run.begin(), run.end(), v.begin() + static_cast<std::ptrdiff_t>(at * 64));
      }
      if (sl.marker_at >= 0) std::copy(marker_page.begin(), marker_page.begin() + 64, v.begin() + sl.marker_at * 64);
      data.push_back(std::move(v));
    }
    TempLog ma, mb, oa, ob;
    auto a = open_engine(ma, true);
    auto b = open_engine(mb, true);
    auto one_a = open_engine(oa, true);
    auto one_b = open_engine(ob, true);
    std::vector<orvane_engine::write::AppendSlice> slices;
    std::optional<std::string> refusal;
    for (size_t k = 0; k < calls[c].size(); ++k) {
      slices.push_back({calls[c][k].log == 0 ? a.get() : b.get(), data[k].data(), data[k].size()});
      // The reference appends stop at the first refusal, but the slices are still gathered,
      // because append_multi has to be given the whole call to refuse it as one.
      if (refusal) continue;
      store::ShardEngine& one = calls[c][k].log == 0 ? *one_a : *one_b;
      auto at = orvane_engine::write::shard_append_body(one, data[k].data(), data[k].size());
      if (!at.ok()) refusal = at.error();
    }
    const orvane_engine::write::AppendMultiResult r = orvane_engine::write::append_multi(slices, nullptr);
    if (refusal) {
      ASSERT_FALSE(r.ok());
      size_t own = 0;
      for (const auto& o : r.error().outcomes) {
        EXPECT_EQ(o.tag, orvane_engine::write::SliceOutcome::Tag::kRefused);
        // All slices are refused together, but only the one at fault carries the text a single
        // append gave. Exactly one match shows that the others don't repeat it as their own.
        if (o.text == *refusal) ++own;
      }
      EXPECT_EQ(own, 1u) << r.error().display();
      EXPECT_EQ(a->durable_end.load(), 0u);
      EXPECT_EQ(b->durable_end.load(), 0u);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().display();
      EXPECT_EQ(a->durable_end.load(), one_a->durable_end.load());
      EXPECT_EQ(b->durable_end.load(), one_b->durable_end.load());
      EXPECT_TRUE(file_bytes(ma, 0, a->durable_end.load()) == file_bytes(oa, 0, one_a->durable_end.load()));
      EXPECT_TRUE(file_bytes(mb, 0, b->durable_end.load()) == file_bytes(ob, 0, one_b->durable_end.load()));
      // Equal bytes aren't enough: later checks depend on whether the store is known to hold
      // vector runs, so that flag must come out the same by both paths.
      EXPECT_EQ(a->store->holds_vector_runs.load(), one_a->store->holds_vector_runs.load());
      EXPECT_EQ(b->store->holds_vector_runs.load(), one_b->store->holds_vector_runs.load());
    }
    for (auto* e : {&a, &b, &one_a, &one_b}) lifecycle::shard_engine_drop(std::move(*e));
  }
}

// What a journal saw of each call: the pages it was told of, and whether any
// byte of them was in its log when it was told.
struct SeenIntent {
  std::vector<orvane_engine::write::MultiAppendParty> parties;
  bool any_written = false;
};
// Gets one entry for each intent the journal is told of. A test clears it before a call, so the
// size afterwards counts that call's intents.
std::vector<SeenIntent> g_intents;
bool g_intent_refuses = false;

// The log's bytes at [at, at + len), zeros past its end.
std::vector<uint8_t> log_bytes_or_zero(const std::string& path, uint64_t at, uint64_t len) {
  // Unlike file_bytes this expects nothing, since a page may not exist yet when the journal is
  // told of it. A missing file or a short read leaves zeros, meaning nothing written; a failed
  // read gives 0xEE, which counts as written.
  std::vector<uint8_t> out(len, 0);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  const ssize_t got = ::pread(fd, out.data(), len, static_cast<off_t>(at));
  ::close(fd);
  if (got < 0) std::fill(out.begin(), out.end(), uint8_t{0xEE});
  return out;
}

// Runs inside append_multi, so what it reads is the log as it stood when the intent was announced.
// Any non-zero byte counts as written; pads count too, through their byte 6. The intent is
// recorded before the refusal is returned, so a refused call also leaves an entry in g_intents.
base::Result<std::shared_ptr<void>> recording_intend(std::vector<orvane_engine::write::MultiAppendParty> parties) {
  SeenIntent seen;
  for (const orvane_engine::write::MultiAppendParty& p : parties) {
    for (const auto& [offset, id] : p.pages) {
      const std::vector<uint8_t> page = log_bytes_or_zero(p.engine->path, offset, store::kLogPage);
      if (std::any_of(page.begin(), page.end(), [](uint8_t b) { return b != 0; })) seen.any_written = true;
    }
  }
  seen.parties = std::move(parties);
  g_intents.push_back(std::move(seen));
  if (g_intent_refuses) return base::error(std::string("journal: the intent could not be written"));
  return std::shared_ptr<void>(std::make_shared<int>(0));
}
// Commit and retire ignore the handle that recording_intend returned, so a plain shared int is
// enough for it.
base::Status recording_commit(const std::shared_ptr<void>&) { return base::ok_status(); }
void recording_retire(const std::shared_ptr<void>&) {}
constexpr orvane_engine::write::MultiAppendJournal kRecordingJournal{&recording_intend, &recording_commit,
                                                                     &recording_retire};

// A vector RUN of one line and its header: a slice that carries it has its
// header stamped as it is written.
std::vector<uint8_t> one_vector_run(uint64_t label) {
  // The fields lie as in cell_line and run_header below: a cell line of 2 cells, then a header for
  // 1 dimension and 1 line, both under the same label and with generation 1. Unlike cell_line, the
  // bytes not set here are zero.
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

// The journal is told of every page of a call, each by the id of the first
// container the log then holds there, before any byte of the call reaches a
// log; a journal that refuses the intent leaves every slice refused with its
// text and nothing landed. Slices of one container, of a page and one more,
// past a 1 MiB piece, two on one log, one carrying a RUN header (stamped as
// it is filled) and slices whose generations the guard stamps.
TEST(AppendMulti, TheJournalIsToldOfEveryPageAsTheLogWillHoldItBeforeAnyOfItIsWritten) {
  struct Slice {
    int log;
    uint64_t records;
    bool run;
  };
  const std::vector<std::vector<Slice>> calls = {
      {{0, 1, false}, {1, 65, false}},
      {{0, 16384 + 3, false}, {1, 2, true}, {0, 64, false}},
      {{1, 63, true}, {0, 1, false}},
      {{0, 5, false}, {1, 16384 * 2 + 1, false}},
  };
  TempLog la, lb;
  auto a = open_engine(la, true);
  auto b = open_engine(lb, true);
  // The journal is set for the whole process, not per engine, so it is taken out again near the
  // end of the test; until then it sees each multi-slice append.
  orvane_engine::write::set_multi_append_journal(&kRecordingJournal);
  uint64_t id = 1;
  // The calls run once without guards and once with guards that stamp generations. Ids keep rising
  // over both rounds, so the second writes new records instead of rewriting the first's.
  for (int stamp = 0; stamp < 2; ++stamp) {
    for (size_t c = 0; c < calls.size(); ++c) {
      SCOPED_TRACE("call " + std::to_string(c) + (stamp != 0 ? " stamped" : ""));
      std::vector<std::vector<uint8_t>> data;
      std::vector<orvane_engine::write::SliceGuard> guards;
      for (const Slice& sl : calls[c]) {
        std::vector<uint8_t> v;
        orvane_engine::write::SliceGuard g;
        for (uint64_t k = 0; k < sl.records; ++k) {
          const std::vector<uint8_t> r = record(id, 1);
          v.insert(v.end(), r.begin(), r.end());
          // In the second round the records 0, 7, 14 and so on of each slice are put under the
          // guard, so stamped and unstamped containers lie in the same slice.
          if (stamp != 0 && k % 7 == 0) g.ids.push_back(id);
          ++id;
        }
        if (sl.run) {
          const std::vector<uint8_t> run = one_vector_run((uint64_t{1} << 50) + id++);
          v.insert(v.end(), run.begin(), run.end());
        }
        data.push_back(std::move(v));
        guards.push_back(std::move(g));
      }
      std::vector<orvane_engine::write::AppendSlice> slices;
      for (size_t k = 0; k < calls[c].size(); ++k) {
        slices.push_back({calls[c][k].log == 0 ? a.get() : b.get(), data[k].data(), data[k].size()});
      }
      std::vector<std::vector<orvane_engine::write::RowClaim>> held;
      if (stamp != 0) {
        store::ShardEngine* engines[] = {a.get(), b.get()};
        std::vector<std::vector<uint64_t>> ids(2), none(2);
        for (size_t k = 0; k < calls[c].size(); ++k) {
          auto& to = ids[static_cast<size_t>(calls[c][k].log)];
          // Claims are prepared per engine, not per slice, so the ids of slices on the same log
          // are put together first. In the second call that joins slices 0 and 2.
          to.insert(to.end(), guards[k].ids.begin(), guards[k].ids.end());
        }
        auto claims = orvane_engine::write::aia_prepare(engines, ids, none, true);
        ASSERT_TRUE(claims.ok()) << claims.error();
        for (size_t k = 0; k < calls[c].size(); ++k) {
          const auto& all = claims.value()[static_cast<size_t>(calls[c][k].log)];
          for (const orvane_engine::write::RowClaim& rc : all) {
            // Hands each claim back to the slice whose guard lists its id, undoing the gathering
            // by log above.
            if (std::find(guards[k].ids.begin(), guards[k].ids.end(), rc.id) != guards[k].ids.end()) {
              guards[k].claims.push_back(rc);
            }
          }
          guards[k].stamp_generations = true;
        }
      }
      g_intents.clear();
      const orvane_engine::write::AppendMultiResult r =
          orvane_engine::write::append_multi(slices, stamp != 0 ? &guards : nullptr);
      ASSERT_TRUE(r.ok()) << r.error().display();
      ASSERT_EQ(g_intents.size(), 1u);
      EXPECT_FALSE(g_intents[0].any_written);
      // Every page of every extent, once, each named by the id the log
      // holds at its start.
      std::vector<std::pair<std::string, uint64_t>> told, laid;
      for (const orvane_engine::write::MultiAppendParty& p : g_intents[0].parties) {
        for (const auto& [offset, first] : p.pages) {
          told.emplace_back(p.engine->path, offset);
          const std::vector<uint8_t> page = log_bytes_or_zero(p.engine->path, offset, 64);
          // The log is read after the call here. The id the journal was given must equal bytes 8
          // to 15 of the page's first container as it finally lies on disk.
          EXPECT_EQ(orvane_engine::load_le64(page.data() + 8), first) << p.engine->path << " at " << offset;
        }
      }
      for (size_t k = 0; k < slices.size(); ++k) {
        const orvane_engine::write::SliceExtent& x = r.value().extents[k];
        // Walks the whole extent, padding included, a page at a time. Both lists are compared
        // sorted with repeats kept, so a page told twice fails just as a page left out does.
        for (uint64_t at = x.start; at < x.start + x.bytes; at += store::kLogPage) laid.emplace_back(slices[k].engine->path, at);
      }
      std::sort(told.begin(), told.end());
      std::sort(laid.begin(), laid.end());
      EXPECT_EQ(told, laid);
      // Each slice's containers where its extent starts, then pads to the
      // page (the RUN header's stamped fields and the guard's generations
      // aside).
      for (size_t k = 0; k < slices.size(); ++k) {
        const orvane_engine::write::SliceExtent& x = r.value().extents[k];
        const std::vector<uint8_t> got = log_bytes_or_zero(slices[k].engine->path, x.start, x.bytes);
        for (uint64_t at = 0; at < data[k].size(); at += 64) {
          const bool header = data[k][at] == 0x44;
          // The first 8 bytes are left out because the generation in bytes 2 to 5 may have been
          // stamped. A record is compared from byte 8 to its end; a RUN header only over its id,
          // bytes 8 to 15, as its later fields are stamped too.
          EXPECT_EQ(std::memcmp(got.data() + at + 8, data[k].data() + at + 8, header ? 8 : 56), 0)
              << "slice " << k << " container " << at / 64;
        }
        // A slice of exactly 64 containers fills its page and leaves no tail. all_pads answers
        // false for an empty tail, hence the second condition.
        EXPECT_TRUE(all_pads(std::vector<uint8_t>(got.begin() + static_cast<std::ptrdiff_t>(data[k].size()), got.end())) ||
                    data[k].size() == x.bytes)
            << "slice " << k;
      }
    }
  }
  // A refused intent: nothing of the call lands.
  g_intent_refuses = true;
  g_intents.clear();
  const std::vector<uint8_t> ra = record(id, 1), rb = record(id + 1, 1);
  const std::vector<orvane_engine::write::AppendSlice> slices = {{a.get(), ra.data(), ra.size()}, {b.get(), rb.data(), rb.size()}};
  const orvane_engine::write::AppendMultiResult r = orvane_engine::write::append_multi(slices, nullptr);
  // The switch and the journal are put back before the checks, so a failed assertion here doesn't
  // hand them on to the tests that follow.
  g_intent_refuses = false;
  orvane_engine::write::set_multi_append_journal(nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(g_intents.size(), 1u);
  for (const orvane_engine::write::SliceOutcome& o : r.error().outcomes) {
    EXPECT_EQ(o.tag, orvane_engine::write::SliceOutcome::Tag::kRefused);
    EXPECT_EQ(o.text, "journal: the intent could not be written");
  }
  EXPECT_EQ(resolve(*a, id), std::nullopt);
  // Neither id was used before in this test, so finding one could only mean that the refused call
  // had landed.
  EXPECT_EQ(resolve(*b, id + 1), std::nullopt);
  lifecycle::shard_engine_drop(std::move(a));
  lifecycle::shard_engine_drop(std::move(b));
}

TEST(AppendMulti, AFailedSliceMakesEverySliceUnknownNoneLandsAndTheExtentsReadAsPadsAfterAReopen) {
  TempLog la, lb;
  store::LogWriteSys sys = store::kernel_log_write_sys();
  sys.ring.io_uring_setup = refuse_setup;  // every write goes through pwrite
  sys.pwrite = failing_pwrite;
  uint64_t after = 0;
  {
    auto a = open_engine(la, true);
    auto b = open_engine(lb, true);
    // Only the second engine gets the failing table; the first one's own write isn't touched by
    // the fault.
    b->store->write->sys = &sys;
    g_fail_fd = b->log_fd;
    g_fail_left = 1;
    const auto ra = record(1, 1);
    const auto rb = record(2, 1);
    const std::vector<orvane_engine::write::AppendSlice> slices = {{a.get(), ra.data(), ra.size()}, {b.get(), rb.data(), rb.size()}};
    const orvane_engine::write::AppendMultiResult r = orvane_engine::write::append_multi(slices, nullptr);
    ASSERT_FALSE(r.ok());
    const auto& o = r.error().outcomes;
    ASSERT_EQ(o.size(), 2u);
    // Both slices come back unknown, although only one write failed, and both carry the failure
    // text. rfind(x, 0) == 0 asks whether the text starts with x, so whatever follows the prefix
    // is left open.
    for (const orvane_engine::write::SliceOutcome& slice : o) {
      EXPECT_EQ(slice.tag, orvane_engine::write::SliceOutcome::Tag::kUnknown);
      EXPECT_EQ(slice.text.rfind("append_write_failed: the device failed this append's write at [0, 4096)", 0), 0u)
          << slice.text;
    }
    EXPECT_EQ(r.error().display().rfind("append_multi: 0 of 2 slice(s) landed; slice 0 UNKNOWN (may be in the log): "
                                        "append_write_failed",
                                        0),
              0u);
    EXPECT_EQ(resolve(*a, 1), std::nullopt);
    const auto next = record(3, 1);
    auto at = orvane_engine::write::shard_append_body(*b, next.data(), next.size());
    ASSERT_TRUE(at.ok()) << at.error();
    after = at.value();
    // The failed extent [0, 4096) isn't handed out again: the next append to this log lands on the
    // page after it.
    EXPECT_EQ(after, 4096u);
    lifecycle::shard_engine_drop(std::move(a));
    lifecycle::shard_engine_drop(std::move(b));
  }
  {
    auto a = open_engine(la, true);
    // Nothing was appended to this log after the failed call, so the pads must come from the
    // failure handling, the close or the reopen. Record 1 must not return, even though its own
    // write met no injected fault.
    EXPECT_TRUE(all_pads(file_bytes(la, 0, 4096)));
    EXPECT_EQ(resolve(*a, 1), std::nullopt);
    lifecycle::shard_engine_drop(std::move(a));
  }
  // Opens the second log twice. The first round appends record 4, which lands at 8192 behind
  // record 3; the second shows that it survives another reopen and that the pads still hold.
  for (int round = 0; round < 2; ++round) {
    auto b = open_engine(lb, true);
    EXPECT_TRUE(all_pads(file_bytes(lb, 0, 4096)));
    EXPECT_EQ(resolve(*b, 2), std::nullopt);
    EXPECT_EQ(resolve(*b, 3), std::optional<uint64_t>(after));
    if (round == 0) {
      // And one more append after the reopen survives the next one.
      const auto r = record(4, 1);
      ASSERT_TRUE(orvane_engine::write::shard_append_body(*b, r.data(), r.size()).ok());
    } else {
      EXPECT_EQ(resolve(*b, 4), std::optional<uint64_t>(8192));
    }
    lifecycle::shard_engine_drop(std::move(b));
  }
}

// When the pads of a given-up serialised extent cannot be written, the
// extent is given back: the next append zeroes it first and lands there.
TEST(Crossing, ASerialisedExtentWhosePadsFailIsGivenBackAndZeroedByTheNextAppend) {
  TempLog log;
  store::LogWriteSys sys = store::kernel_log_write_sys();
  sys.pwrite = failing_pwrite;
  uint64_t at = 0;
  {
    auto e = open_engine(log, false);
    e->store->write->sys = &sys;
    const std::vector<orvane_engine::write::AnchoredItem> item = {{e.get(), 8192}};
    auto c = orvane_engine::write::anchored_write(item);
    ASSERT_TRUE(c.ok());
    // The caller's pages reach the log, then the crossing is dropped and
    // its pads fail.
    std::unique_ptr<uint8_t, decltype(&std::free)> data(static_cast<uint8_t*>(std::aligned_alloc(4096, 8192)),
                                                         &std::free);
    // Two full pages, ids 300 to 363 and 400 to 463. Real records are needed here: if the extent
    // were given back without being cleared, a reopen could find them.
    std::memcpy(data.get(), page_of(300).data(), 4096);
    std::memcpy(data.get() + 4096, page_of(400).data(), 4096);
    ASSERT_TRUE(orvane_engine::write::write_even_parts(orvane_engine::write::crossing_targets(c.value(), item, 0, 1), 2, data.get()).ok());
    // The fault is armed only after the pages are written, so the single failure falls on the pads
    // the drop tries to write. The next append then meets a working device again.
    g_fail_fd = e->log_fd;
    g_fail_left = 1;
    { orvane_engine::write::Crossing dropped = std::move(c.value()); }
    // The cursor is back at the start of the extent, where a lock-free engine would have kept it
    // reserved.
    EXPECT_EQ(e->append_cursor.load(), 0u);
    const auto r = record(9, 1);
    auto a = orvane_engine::write::shard_append_body(*e, r.data(), r.size());
    ASSERT_TRUE(a.ok()) << a.error();
    at = a.value();
    EXPECT_EQ(at, 0u);
    std::vector<uint8_t> zero(4096, 0);
    // The record covers only the first page of the old extent. The second, which held the ids from
    // 400 on, must read as zeros, or the reopen below could bring them back.
    EXPECT_EQ(file_bytes(log, 4096, 4096), zero);
    lifecycle::shard_engine_drop(std::move(e));
  }
  auto again = open_engine(log, false);
  EXPECT_EQ(resolve(*again, 9), std::optional<uint64_t>(0));
  EXPECT_EQ(resolve(*again, 400), std::nullopt);
  lifecycle::shard_engine_drop(std::move(again));
}

TEST(AppendMulti, APanickingPhaseTaskStillReleasesClaimsAndAppenderCounts) {
  TempLog la, lb;
  auto a = open_engine(la, true);
  auto b = open_engine(lb, true);
  store::ShardEngine* engines[] = {a.get(), b.get()};
  // One id per engine, in the order of `engines`; claims come back in the same order, so
  // claims.value()[1] belongs to the second engine.
  const std::vector<std::vector<uint64_t>> ids = {{7}, {8}};
  const std::vector<std::vector<uint64_t>> none = {{}, {}};
  for (int phase : {1, 2}) {
    SCOPED_TRACE(phase);
    // Claims are taken anew for each phase. In the second round this also needs the first round to
    // have let go of ids 7 and 8.
    auto claims = orvane_engine::write::aia_prepare(engines, ids, none, true);
    ASSERT_TRUE(claims.ok()) << claims.error();
    const auto r7 = record(7, 1);
    const auto r8 = record(8, 1);
    const std::vector<orvane_engine::write::AppendSlice> slices = {{a.get(), r7.data(), r7.size()}, {b.get(), r8.data(), r8.size()}};
    const std::vector<orvane_engine::write::SliceGuard> guards = {{{7}, claims.value()[0], false}, {{8}, claims.value()[1], false}};
    // Only the task of slice 1 throws, and only in the phase under test, so slice 0 shows that a
    // task that did not fail is cleaned up as well.
    orvane_engine::write::set_append_multi_task_hook([phase](int p, size_t slice) {
      if (p == phase && slice == 1) throw std::runtime_error("injected");
    });
    // The exception reaches the caller of append_multi, so the counts and claims checked below
    // must have been released on the way out.
    EXPECT_ANY_THROW((void)orvane_engine::write::append_multi(slices, &guards));
    orvane_engine::write::set_append_multi_task_hook(nullptr);
    EXPECT_EQ(a->active_appenders.load(), 0u);
    EXPECT_EQ(b->active_appenders.load(), 0u);
    EXPECT_FALSE(orvane_engine::write::claim_still_held(*a, claims.value()[0][0]));
    EXPECT_FALSE(orvane_engine::write::claim_still_held(*b, claims.value()[1][0]));
  }
  lifecycle::shard_engine_drop(std::move(a));
  lifecycle::shard_engine_drop(std::move(b));
}

TEST(AppendMulti, TokensNeverMakeTheFreeOrBusyWord) {
  store::ClaimTable t;
  for (int i = 0; i < 4; ++i) {
    // 0xFFFFFF fills all 24 bits of the seconds field, so the tokens start from an extreme value;
    // none of them may equal either of the two reserved words.
    const uint64_t tok = t.next_token(0xFFFFFF);
    EXPECT_NE(tok, store::kClaimBusy);
    EXPECT_NE(tok, store::kClaimFree);
  }
  // A token keeps its second in the low 24 bits and a number above them. Issued at 10 with a limit
  // of 30 it is live at 40, where its age is exactly 30, and no longer at 41.
  EXPECT_TRUE(orvane_engine::write::claim_token_live((uint64_t{5} << 24) | 10, 40, 30));
  EXPECT_FALSE(orvane_engine::write::claim_token_live((uint64_t{5} << 24) | 10, 41, 30));
  // The seconds wrap at 2^24.
  EXPECT_TRUE(orvane_engine::write::claim_token_live((uint64_t{5} << 24) | 0xFFFFFF, 3, 30));
}

// ---- run rules ------------------------------------------------------------------

std::vector<uint8_t> cell_line(uint64_t label, uint16_t ordinal, uint8_t cells, uint32_t gen) {
  // A line carries its place in the run as a little-endian 16-bit ordinal in bytes 6 and 7 and its
  // cell count in byte 1. The filler 0x5A stands for cell data, which the run rules tested here
  // have no reason to refuse.
  std::vector<uint8_t> c(64, 0x5A);
  c[0] = 0x48;
  c[1] = cells;
  for (int i = 0; i < 4; ++i) c[2 + i] = static_cast<uint8_t>(gen >> (8 * i));
  c[6] = static_cast<uint8_t>(ordinal);
  c[7] = static_cast<uint8_t>(ordinal >> 8);
  for (int i = 0; i < 8; ++i) c[8 + i] = static_cast<uint8_t>(label >> (8 * i));
  return c;
}

// The generation is written twice, in bytes 2 to 5 and again in bytes 24 to 27, with the
// dimensions at 16 and the line count at 20. The caller must pass the number of lines it put
// before the header, under the same id and generation.
std::vector<uint8_t> run_header(uint64_t id, uint32_t dims, uint32_t lines, uint32_t gen) {
  std::vector<uint8_t> c(64, 0);
  c[0] = 0x44;
  c[1] = 1;
  for (int i = 0; i < 4; ++i) {
    c[2 + i] = static_cast<uint8_t>(gen >> (8 * i));
    c[16 + i] = static_cast<uint8_t>(dims >> (8 * i));
    c[20 + i] = static_cast<uint8_t>(lines >> (8 * i));
    c[24 + i] = static_cast<uint8_t>(gen >> (8 * i));
  }
  for (int i = 0; i < 8; ++i) c[8 + i] = static_cast<uint8_t>(id >> (8 * i));
  c[28] = 1;
  return c;
}

TEST(RunRules, RunsAreCountedAndTheLongestRunIsRefusedAtItsLastLine) {
  std::vector<uint8_t> batch;
  auto add = [&batch](const std::vector<uint8_t>& c) { batch.insert(batch.end(), c.begin(), c.end()); };
  // dims 13: 8 cells, lines of 7 and 1.
  add(cell_line(4, 0, 7, 2));
  add(cell_line(4, 1, 1, 2));
  add(run_header(4, 13, 2, 2));
  // A plain record between two runs must not disturb the count: the batch holds two complete runs,
  // for ids 4 and 5.
  add(record(9, 1));
  add(cell_line(5, 0, 2, 1));
  add(run_header(5, 1, 1, 1));
  auto ok = orvane_engine::write::run_header_rules_check(batch.data(), batch.size());
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value(), 2u);

  std::vector<uint8_t> longest;
  // Ordinals 0 to 65535 make 65536 lines, one over the limit. The counter is 32 bits wide so that
  // the loop can end; a 16-bit one would wrap to 0. The refusal names container 65535, the last
  // line, without needing a header after it.
  for (uint32_t k = 0; k <= 65535; ++k) {
    const auto c = cell_line(6, static_cast<uint16_t>(k), 7, 1);
    longest.insert(longest.end(), c.begin(), c.end());
  }
  auto refused = orvane_engine::write::run_header_rules_check(longest.data(), longest.size());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "a run longer than 65,535 lines");
  EXPECT_EQ(refused.error().container, 65535u);
  EXPECT_EQ(refused.error().vector, 6u);
}

TEST(RunRules, IdListTextsNameTheCountAndTheFirstEight) {
  const std::vector<uint64_t> nine = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  // The count covers all nine ids while the list stops after eight; join_ids_text below writes out
  // both ids it is given and an empty list as [].
  EXPECT_EQ(orvane_engine::write::id_list_text(nine), "9 id(s), e.g. [1, 2, 3, 4, 5, 6, 7, 8]");
  EXPECT_EQ(orvane_engine::write::join_ids_text("row_exists", std::vector<uint64_t>{3, 5}, "why"),
            "row_exists: ids=[3, 5]; why; nothing written");
  EXPECT_EQ(orvane_engine::write::join_ids_text("k", std::vector<uint64_t>{}, "why"), "k: ids=[]; why; nothing written");
}

}  // namespace

namespace {

namespace write = orvane_engine::write;

// A one-dim vector run labelled `label`: its cell line, then its header.
std::vector<uint8_t> one_dim_run(uint64_t label, uint32_t gen) {
  std::vector<uint8_t> run = cell_line(label, 0, 2, gen);
  const std::vector<uint8_t> h = run_header(label, 1, 1, gen);
  run.insert(run.end(), h.begin(), h.end());
  return run;
}

// `kind` overwrites only byte 0, so the same builder makes other containers that keep their id in
// bytes 8 to 15. Ids are taken in the order given, repeats included, because the tests check the
// order in which refusals name them.
std::vector<uint8_t> records_of(const std::vector<uint64_t>& ids, uint8_t kind = 0x10) {
  std::vector<uint8_t> out;
  for (uint64_t id : ids) {
    std::vector<uint8_t> r = record(id, 1);
    r[0] = kind;
    out.insert(out.end(), r.begin(), r.end());
  }
  return out;
}

// Sends a single slice through the multi-slice path, which notes run-free extents as it goes. A
// failed ASSERT returns from this helper only, and the calling test goes on.
void multi_append(store::ShardEngine& e, const std::vector<uint8_t>& bytes) {
  const write::AppendSlice s{&e, bytes.data(), bytes.size()};
  const write::AppendMultiResult r = write::append_multi(std::span(&s, 1), nullptr);
  ASSERT_TRUE(r.ok()) << r.error().display();
}

}  // namespace

TEST(AppendValidate, RunFreeExtentsMergeHoldTheirBoundsAndKeepTheLatest) {
  TempLog log;
  auto e = open_engine(log, true);
  EXPECT_FALSE(write::offset_is_run_free(*e, 0));
  // Extents are noted out of order on purpose. After the fourth call [0, 4096), [4096, 8192) and
  // [8192, 12288) are one span, and [20480, 24576) stays apart.
  write::note_run_free_extent(*e, 8192, 12288);
  write::note_run_free_extent(*e, 0, 4096);
  write::note_run_free_extent(*e, 20480, 24576);
  write::note_run_free_extent(*e, 4096, 8192);   // joins the first two
  write::note_run_free_extent(*e, 16384, 16384); // empty: nothing
  // Spans include their start and exclude their end: 12287 is free and 12288 is not, 20480 is free
  // and 20479 is not.
  const std::vector<std::pair<uint64_t, bool>> probes = {
      {0, true},     {4095, true},  {4096, true},  {12287, true}, {12288, false},
      {16384, false}, {20479, false}, {20480, true}, {24575, true}, {24576, false},
  };
  for (const auto& [at, free] : probes) EXPECT_EQ(write::offset_is_run_free(*e, at), free) << "offset " << at;
  // An extent over several spans and the gaps between them.
  write::note_run_free_extent(*e, 10000, 22000);
  for (uint64_t at : {uint64_t{12288}, uint64_t{16384}, uint64_t{20479}}) {
    EXPECT_TRUE(write::offset_is_run_free(*e, at)) << "offset " << at;
  }
  EXPECT_FALSE(write::offset_is_run_free(*e, 24576));
  // Past its bound the table forgets the lowest extents first.
  for (uint64_t k = 0; k < 300; ++k) write::note_run_free_extent(*e, (k + 10) * 65536, (k + 10) * 65536 + 4096);
  EXPECT_FALSE(write::offset_is_run_free(*e, 0));
  EXPECT_TRUE(write::offset_is_run_free(*e, 309 * 65536));
  EXPECT_FALSE(write::offset_is_run_free(*e, 309 * 65536 + 4096));
  // Another engine has extents of its own.
  TempLog other;
  auto f = open_engine(other, true);
  EXPECT_FALSE(write::offset_is_run_free(*f, 309 * 65536));
  lifecycle::shard_engine_drop(std::move(f));
  lifecycle::shard_engine_drop(std::move(e));
}

// On a store holding vector runs the records' current containers are read
// only outside the extents that appends of plain records left (multi-slice
// and plain); the answers are those of reading every one.
TEST(AppendValidate, RecordChecksOverRunFreeExtentsAnswerAsReadingEveryContainer) {
  TempLog log;
  auto e = open_engine(log, true);
  const uint64_t held = 7;  // a header written by a plain append
  const uint64_t mixed = 9; // a header in a multi-slice append beside records
  const std::vector<uint8_t> run = one_dim_run(held, 1);
  ASSERT_TRUE(write::shard_append_body(*e, run.data(), run.size()).ok());
  // Without a vector run in the store there would be no held header to refuse, so this guards the
  // setup the cases below depend on.
  ASSERT_TRUE(e->store->holds_vector_runs.load());
  std::vector<uint64_t> ids;
  for (uint64_t id = 100; id < 400; ++id) ids.push_back(id);
  multi_append(*e, records_of(ids));
  multi_append(*e, records_of(ids));  // rewritten: every id now lies in a noted extent
  std::vector<uint8_t> beside = records_of({500, 501});
  const std::vector<uint8_t> mixed_run = one_dim_run(mixed, 1);
  beside.insert(beside.end(), mixed_run.begin(), mixed_run.end());
  // Ids 500 and 501 are plain records, but a RUN header shares their extent, so the extent must
  // not be noted as run-free. The check on id 500 below relies on that.
  multi_append(*e, beside);
  const std::vector<uint8_t> plain = records_of({600, 601});
  ASSERT_TRUE(write::shard_append_body(*e, plain.data(), plain.size()).ok());

  for (uint64_t id : {uint64_t{100}, uint64_t{399}, uint64_t{601}}) {
    EXPECT_TRUE(write::offset_is_run_free(*e, *resolve(*e, id))) << "id " << id;
  }
  for (uint64_t id : {held, mixed, uint64_t{500}}) {
    EXPECT_FALSE(write::offset_is_run_free(*e, *resolve(*e, id))) << "id " << id;
  }

  // For this kind the tests put the vector's id shifted left by 4, with 1 in the low bits, into
  // the id field. (7 << 4) | 1 is 113, and the refusal names 7; for 200, which is stored as a
  // plain record, the batch passes.
  const uint8_t kPiece = 0x42;
  struct Case {
    std::vector<uint8_t> batch;
    std::string refusal;  // empty: passes
  };
  const std::string conflict = "id_kind_conflict: a vector RUN header already holds ";
  // The cases mix ids in noted extents, ids outside them and an id never stored. In the batch 9,
  // 300, 7, 9 the held ids come out as 9, 7: once each, in the order of first appearance.
  const std::vector<Case> cases = {
      {records_of(ids), ""},
      {records_of({100, 250, 399, 1000}), ""},
      {records_of({601, 600, 100}), ""},
      {records_of({100, held, 399}), conflict + "1 id(s), e.g. [7]"},
      {records_of({mixed, 101}), conflict + "1 id(s), e.g. [9]"},
      {records_of({mixed, 300, held, mixed}), conflict + "2 id(s), e.g. [9, 7]"},
      {records_of({(held << 4) | 1}, kPiece), "vector_update_refused: 1 id(s), e.g. [7] already stored as a vector run"},
      {records_of({(200 << 4) | 1}, kPiece), ""},
  };
  for (size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    const base::Result<uint8_t> r = write::append_validate_kinds(*e, c.batch.data(), c.batch.size());
    if (c.refusal.empty()) {
      EXPECT_TRUE(r.ok()) << "case " << k << ": " << (r.ok() ? "" : r.error());
    } else {
      ASSERT_FALSE(r.ok()) << "case " << k;
      EXPECT_EQ(r.error().rfind(c.refusal, 0), 0u) << "case " << k << ": " << r.error();
    }
  }
  // A reopened engine has noted nothing and answers the same.
  lifecycle::shard_engine_drop(std::move(e));
  auto again = open_engine(log, true);
  // The run-free table lives with the open engine and isn't rebuilt from the log. The same batches
  // therefore take the path that reads each container, and must pass or be refused exactly as
  // before.
  EXPECT_FALSE(write::offset_is_run_free(*again, *resolve(*again, 100)));
  for (size_t k = 0; k < cases.size(); ++k) {
    const base::Result<uint8_t> r = write::append_validate_kinds(*again, cases[k].batch.data(), cases[k].batch.size());
    EXPECT_EQ(r.ok(), cases[k].refusal.empty()) << "reopened, case " << k;
  }
  lifecycle::shard_engine_drop(std::move(again));
}

// The ids a refusal names come once each, in batch order, whether the batch's
// ids rise (taken as they stand) or not (repeats dropped): a repeat beside
// rising ids, held ids first, last and between, on ids the run-free extents
// hold and on ids read back.
TEST(AppendValidate, RisingAndRepeatedIdsNameEachHeldIdOnceInBatchOrder) {
  TempLog log;
  auto e = open_engine(log, true);
  // Three held ids, two below and one above the plain records 100 to 299, so a rising batch can
  // meet a held id at its start, its end or in between.
  for (uint64_t label : {uint64_t{7}, uint64_t{9}, uint64_t{5000}}) {
    const std::vector<uint8_t> run = one_dim_run(label, 1);
    ASSERT_TRUE(write::shard_append_body(*e, run.data(), run.size()).ok());
  }
  std::vector<uint64_t> ids;
  for (uint64_t id = 100; id < 300; ++id) ids.push_back(id);
  multi_append(*e, records_of(ids));
  const std::string conflict = "id_kind_conflict: a vector RUN header already holds ";
  struct Case {
    std::vector<uint64_t> ids;
    std::string refusal;  // empty: passes
  };
  // Ids 8, 10, 300 and 4999 were never stored and must pass like new ones. The batch 9, 100, 9,
  // 5000, 5000 both falls and repeats, and still names 9 and 5000 once each; 5000, 9, 7 shows that
  // the names follow the batch and aren't sorted.
  const Case cases[] = {
      {{7, 9, 100, 101}, conflict + "2 id(s), e.g. [7, 9]"},
      {{7, 7, 9, 100}, conflict + "2 id(s), e.g. [7, 9]"},
      {{100, 101, 5000}, conflict + "1 id(s), e.g. [5000]"},
      {{8, 9, 10, 150, 5000}, conflict + "2 id(s), e.g. [9, 5000]"},
      {{9, 100, 9, 5000, 5000}, conflict + "2 id(s), e.g. [9, 5000]"},
      {{5000, 9, 7}, conflict + "3 id(s), e.g. [5000, 9, 7]"},
      {{100, 150, 299, 300, 4999}, ""},
      {{101, 101}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ids.size() * 100000 + c.ids.front());
    const std::vector<uint8_t> batch = records_of(c.ids);
    const base::Result<uint8_t> r = write::append_validate_kinds(*e, batch.data(), batch.size());
    if (c.refusal.empty()) {
      EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    } else {
      ASSERT_FALSE(r.ok());
      // Including the text right after the list pins its end, so an extra id or a repeat in the
      // refusal would fail here.
      EXPECT_EQ(r.error().rfind(c.refusal + " (held", 0), 0u) << r.error();
    }
  }
  lifecycle::shard_engine_drop(std::move(e));
}
