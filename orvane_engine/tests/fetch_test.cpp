// The by-id read path on real engines over logs written by hand: the slot
// rules and the routing of fetch plans, plan reads in belt-only mode and in
// several device chunks, the fetch arms' waves, failures and stop, the
// door's refusals and its fall-back to the arms, locate and presence.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "orvane_engine/src/runtime/conv_counters.hpp"

#include "base/src/panic.hpp"
#include "orvane_engine/src/write/append.hpp"
#include "orvane_engine/src/lifecycle/close.hpp"
#include "orvane_engine/src/store/engine_services.hpp"
#include "orvane_engine/src/read/fetch_arms.hpp"
#include "orvane_engine/src/read/fetch_door.hpp"
#include "orvane_engine/src/read/fetch_exec.hpp"
#include "orvane_engine/src/read/fetch_one.hpp"
#include "orvane_engine/src/read/fetch_plan.hpp"
#include "orvane_engine/src/read/fetch_planner.hpp"
#include "orvane_engine/src/read/locate.hpp"
#include "orvane_engine/src/write/tombstone.hpp"
#include "orvane_engine/src/opening/checkpoint.hpp"
#include "orvane_engine/src/opening/open.hpp"
#include "orvane_engine/src/opening/store_open.hpp"
#include "orvane_engine/src/store/store_state.hpp"
#include "orvane_engine/src/io/ring.hpp"
#include "orvane_engine/src/runtime/worker_pool.hpp"
#include "orvane_engine/tests/child_process.hpp"
#include "orvane_engine/tests/shard_log_builder.hpp"
#include "orvane_engine/tests/engine_fixture.hpp"

namespace {

using orvane_engine::testing::open_engine;

namespace lifecycle = orvane_engine::lifecycle;
namespace store = orvane_engine::store;
using orvane_engine::testing::LogBuilder;
using orvane_engine::testing::TempLog;

constexpr uint64_t kBig = 0x100000000ull * 16;  // past the dense range: no image

std::vector<uint8_t> bytes_of(LogBuilder& b) { return b.pad_page().bytes(); }

void append(store::ShardEngine& e, LogBuilder& b) {
  const std::vector<uint8_t>& bytes = b.bytes();
  auto r = orvane_engine::write::shard_append_body(e, bytes.data(), bytes.size());
  ASSERT_TRUE(r.ok()) << r.error();
}

uint64_t id_at(const uint8_t* c) {
  uint64_t v;
  std::memcpy(&v, c + 8, 8);
  return v;
}

TEST(FetchPlan, ImageSlotsFollowThePartition) {
  store::ImageHandle image;
  image.dense_slots = 1000;
  image.vector_slots = 1000;
  image.has_vector = true;
  struct Case {
    uint64_t n, k, id;
    std::optional<uint64_t> offset;
  };
  constexpr uint64_t v = store::kVectorImageBit;
  for (const Case c : {Case{4, 0, 64, 1088}, Case{4, 0, 5, 384 | v}, Case{4, 0, 21, std::nullopt},
                       Case{4, 0, 66, 2240 | v}, Case{1, 0, 21, 64 * 21 + 64}, Case{1, 0, 999, 64 * 999 + 64},
                       Case{1, 0, 1000, std::nullopt}, Case{4, 1, 5, 64 * 1 + 64}}) {
    const auto slot = store::image_slot_offset(c.n, c.k, image, c.id);
    EXPECT_EQ(slot ? std::optional<uint64_t>(slot->offset) : std::nullopt, c.offset) << c.n << "/" << c.k << " id " << c.id;
  }
  image.has_vector = false;
  EXPECT_FALSE(store::image_slot_offset(4, 0, image, 5));
}

// A log rebuilt into an image at the open, then appends past it: every id's
// entry, source and pages as the plan rules say.
TEST(FetchPlan, EntriesRouteByLiveRecordAndImageSlot) {
  TempLog log;
  LogBuilder head;
  for (uint64_t id = 1; id <= 100; ++id) head.node(id, 1);
  log.write(bytes_of(head));
  auto e = open_engine(log);
  ASSERT_TRUE(e);
  LogBuilder tail;
  tail.node(7, 2).container(0x01, 0, 3, 0, 9).node(kBig + 1, 1).node(8, 1);
  append(*e, tail);  // at 8192 (the image holds 100 slots up to byte 6464 past one header)

  const uint64_t log_at = e->durable_end.load() - 4096;
  const std::vector<uint64_t> ids = {7, 3, 9, 500, kBig + 1, 3, 8};
  auto plan = orvane_engine::read::fetch_plan_fill(*e, ids);
  ASSERT_TRUE(plan.ok()) << plan.error().text();
  using P = orvane_engine::read::PlanEntry;
  const std::vector<P> want = {
      {0, 64 * 7 + 64, log_at + 0, 0, P::kBoth, 2},
      {1, 64 * 3 + 64, 0, 0, P::kImageOnly, 0},
      {2, 64 * 9 + 64, log_at + 64, 1, P::kBoth, 3},
      {4, 0, log_at + 128, 0, P::kLogOnly, 1},
      {5, 64 * 3 + 64, 0, 0, P::kImageOnly, 0},
      {6, 64 * 8 + 64, log_at + 192, 0, P::kBoth, 1},
  };
  EXPECT_EQ(plan.value().entries, want);
  EXPECT_EQ(plan.value().image_pages, std::vector<uint64_t>{0});
  EXPECT_EQ(plan.value().log_pages, std::vector<uint64_t>{log_at});

  // The planner serves the newest of each: 7 from the log, 9 nothing (its
  // tombstone is newer than the image), 500 nothing.
  std::vector<uint8_t> out(64 * ids.size(), 0);
  ASSERT_TRUE(orvane_engine::read::fetch_plan_pages_into(*e, ids, out.data(), out.size()).ok());
  const std::vector<uint64_t> served = {7, 3, 0, 0, kBig + 1, 3, 8};
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(id_at(out.data() + 64 * i), served[i]) << i;
  EXPECT_EQ(out[2], 2);  // id 7 came from the log, at its generation 2
  lifecycle::shard_engine_drop(std::move(e));
}

TEST(FetchPlan, BeltOnlyReadsRefuseAMissAndManyMissesTakeSeveralChunks) {
  TempLog log;
  log.write({});
  auto e = open_engine(log);
  ASSERT_TRUE(e);
  // One record per appended page: more pages than one device chunk holds.
  const uint64_t n = orvane_engine::read::kPlanReadChunk + 300;
  std::vector<uint64_t> ids;
  LogBuilder batch;
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t id = kBig + 3 * i;
    ids.push_back(id);
    batch.node(id, 1).pad_page();
  }
  append(*e, batch);
  auto plan = orvane_engine::read::fetch_plan_fill(*e, ids);
  ASSERT_TRUE(plan.ok());
  ASSERT_EQ(plan.value().log_pages.size(), n);
  const orvane_engine::read::PlanRef ref{e.get(), &plan.value()};
  auto refused = orvane_engine::read::fetch_plan_read(std::span(&ref, 1), 256, false, true);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "would_read_device");

  auto read = orvane_engine::read::fetch_plan_read(std::span(&ref, 1), 256, false, false);
  ASSERT_TRUE(read.ok()) << read.error().text();
  const orvane_engine::read::PagePair& pair = read.value().at(0);
  ASSERT_EQ(pair.log.size(), n);
  for (uint64_t i = 0; i < n; i += 997) {
    const uint8_t* page = pair.log.page(plan.value().log_pages[i]);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(id_at(page), kBig + 3 * i);
  }
  lifecycle::shard_engine_drop(std::move(e));
}

// A log page not wholly below the durable end is answered as a private copy
// and never enters the belt; the pages below it do.
TEST(FetchPlan, APageNotYetDurableStaysOffTheBelt) {
  TempLog log;
  log.write({});
  auto e = open_engine(log);
  ASSERT_TRUE(e);
  LogBuilder two;
  two.node(kBig + 1, 1).pad_page().node(kBig + 2, 1).pad_page();
  append(*e, two);
  const std::vector<uint64_t> ids = {kBig + 1, kBig + 2};
  auto plan = orvane_engine::read::fetch_plan_fill(*e, ids);
  ASSERT_TRUE(plan.ok());
  ASSERT_EQ(plan.value().log_pages, (std::vector<uint64_t>{0, 4096}));
  const uint64_t durable = e->durable_end.load();
  e->durable_end.store(4096 + 64);  // the second page only partly durable
  const orvane_engine::read::PlanRef ref{e.get(), &plan.value()};
  auto read = orvane_engine::read::fetch_plan_read(std::span(&ref, 1), 256, false, false);
  e->durable_end.store(durable);
  ASSERT_TRUE(read.ok()) << read.error().text();
  const orvane_engine::io::PageMap& pages = read.value().at(0).log;
  ASSERT_NE(pages.find(4096), nullptr);
  EXPECT_EQ(pages.find(4096)->tag(), orvane_engine::belt::PageRef::kOwned);
  orvane_engine::belt::Belt& belt = e->pages().belt();
  ASSERT_TRUE(belt.armed());
  EXPECT_FALSE(belt.lookup(e->belt_file_key, orvane_engine::belt::kKindLog, 4096).present());
  EXPECT_TRUE(belt.lookup(e->belt_file_key, orvane_engine::belt::kKindLog, 0).present());
  lifecycle::shard_engine_drop(std::move(e));
}

// ---- the fetch arms ------------------------------------------------------------

std::atomic<int> g_waves{0};
std::atomic<bool> g_hold{false};
std::atomic<bool> g_boom{false};

void counting_hook(store::ShardEngine&, std::span<const uint64_t>, std::span<const uint64_t>,
                   const orvane_engine::io::WarmPageTable&) {
  g_waves.fetch_add(1);
  while (g_hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (g_boom.exchange(false)) base::panic("boom in the wave");
}

struct ArmFixture {
  TempLog log;
  std::unique_ptr<store::ShardEngine> e;
  std::vector<uint64_t> ids;

  ArmFixture() {
    LogBuilder b;
    for (uint64_t i = 0; i < 300; ++i) {
      ids.push_back(kBig + i);
      b.node(kBig + i, 1);
    }
    log.write(bytes_of(b));
    e = open_engine(log);
  }
  ~ArmFixture() {
    orvane_engine::read::set_wave_readahead_hook(nullptr);
    if (e) lifecycle::shard_engine_drop(std::move(e));
  }
  std::shared_ptr<orvane_engine::read::FetchResponse> submit(std::vector<uint64_t> want, std::vector<uint8_t>& out) {
    std::vector<uint32_t> pos(want.size());
    for (uint32_t i = 0; i < pos.size(); ++i) pos[i] = i;
    out.assign(64 * want.size(), 0);
    return orvane_engine::read::fetch_arm_submit(*e, 0, std::move(want), std::move(pos), out.data());
  }
};

TEST(FetchArms, QueuedRequestsShareOneWaveAndAPanicFailsOnlyItsWave) {
  ArmFixture f;
  ASSERT_TRUE(f.e);
  ASSERT_FALSE(f.e->store->live.image_backed.load());
  g_waves = 0;
  g_hold = true;
  orvane_engine::read::set_wave_readahead_hook(counting_hook);
  std::vector<uint8_t> a, b, c;
  auto ra = f.submit({f.ids[0]}, a);
  while (g_waves.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto rb = f.submit({f.ids[1], f.ids[2]}, b);
  auto rc = f.submit({f.ids[3], kBig + 100000}, c);
  g_hold = false;
  EXPECT_EQ(ra->wait(), std::nullopt);
  EXPECT_EQ(rb->wait(), std::nullopt);
  EXPECT_EQ(rc->wait(), std::nullopt);
  EXPECT_EQ(g_waves.load(), 2);
  EXPECT_EQ(id_at(b.data() + 64), f.ids[2]);
  EXPECT_EQ(id_at(c.data()), f.ids[3]);
  EXPECT_TRUE(std::all_of(c.begin() + 64, c.end(), [](uint8_t x) { return x == 0; }));

  g_boom = true;
  std::vector<uint8_t> d, e2;
  auto rd = f.submit({f.ids[4]}, d);
  EXPECT_EQ(rd->wait(), std::optional<std::string>("boom in the wave"));
  EXPECT_TRUE(std::all_of(d.begin(), d.end(), [](uint8_t x) { return x == 0; }));
  auto re = f.submit({f.ids[5]}, e2);
  EXPECT_EQ(re->wait(), std::nullopt);
  EXPECT_EQ(id_at(e2.data()), f.ids[5]);
}

std::mutex g_seen_mu;
std::vector<std::pair<uint64_t, size_t>> g_seen;  // (first id, ids) of each wave the hook saw

void recording_hook(store::ShardEngine&, std::span<const uint64_t> ids, std::span<const uint64_t> offsets,
                    const orvane_engine::io::WarmPageTable&) {
  std::lock_guard<std::mutex> held(g_seen_mu);
  g_seen.emplace_back(ids.empty() ? 0 : ids.front(), offsets.size() == ids.size() ? ids.size() : 0);
  if (g_boom.exchange(false)) base::panic("boom in the wave");
}

// The read-ahead of a group of several waves: each wave's hook runs once
// over exactly its own ids and offsets, every slot is still served, and a
// hook that fails fails the call, after which the next call answers.
TEST(FetchExecute, EachWaveOfAGroupIsReadAheadOnceAndAFailedHookFailsTheCall) {
  ArmFixture f;
  ASSERT_TRUE(f.e);
  ASSERT_FALSE(f.e->store->live.image_backed.load());
  constexpr size_t kWave = orvane_engine::read::kFetchWaveIds;
  std::vector<uint64_t> ids;
  for (size_t i = 0; i < 3 * kWave + 5; ++i) ids.push_back(f.ids[(i * 7) % f.ids.size()]);
  orvane_engine::read::set_wave_readahead_hook(recording_hook);
  for (const bool boom : {false, true, false}) {
    SCOPED_TRACE(boom ? "a failing hook" : "hooks that answer");
    g_seen.clear();
    g_boom = boom;
    std::vector<uint8_t> out(64 * ids.size(), 0);
    if (boom) {
      try {
        orvane_engine::read::fetch_execute(*f.e, ids, out.data(), out.size());
        ADD_FAILURE() << "the failing hook did not fail the call";
      } catch (const base::Panic& p) {
        EXPECT_STREQ(p.what(), "boom in the wave");
      }
      continue;
    }
    orvane_engine::read::fetch_execute(*f.e, ids, out.data(), out.size());
    std::sort(g_seen.begin(), g_seen.end(), [&](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<uint64_t, size_t>> want;
    for (size_t w = 0; w < ids.size(); w += kWave) want.emplace_back(ids[w], std::min(kWave, ids.size() - w));
    std::sort(want.begin(), want.end(), [&](const auto& a, const auto& b) { return a.first < b.first; });
    EXPECT_EQ(g_seen, want);
    for (size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(id_at(out.data() + 64 * i), ids[i]) << "slot " << i;
  }
  EXPECT_FALSE(g_boom.load());
}

TEST(FetchArms, TheStopAnswersWhatIsQueued) {
  ArmFixture f;
  ASSERT_TRUE(f.e);
  g_hold = true;
  g_waves = 0;
  orvane_engine::read::set_wave_readahead_hook(counting_hook);
  std::vector<std::vector<uint8_t>> outs(5);
  std::vector<std::shared_ptr<orvane_engine::read::FetchResponse>> rs;
  rs.push_back(f.submit({f.ids[10]}, outs[0]));
  while (g_waves.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (int i = 1; i < 5; ++i) rs.push_back(f.submit({f.ids[10 + i]}, outs[i]));
  std::thread stopper([&] { orvane_engine::read::fetch_arms_stop(*f.e); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  g_hold = false;
  stopper.join();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(rs[i]->state(), orvane_engine::read::FetchResponse::State::kDone) << i;
    EXPECT_EQ(id_at(outs[i].data()), f.ids[10 + i]);
  }
}

// Waves over the warm table of a store without an image: a repeated id fills
// both slots, the last container of a page is served like any other, an
// unknown or deleted id leaves its slot zero, a second pass is served from
// the table, and an output one byte short stops at the last slot.
TEST(FetchExecute, WavesServeEverySlotFromTheWarmTable) {
  TempLog log;
  LogBuilder b;
  for (uint64_t i = 0; i < 64 * 40; ++i) b.node(kBig + i, 1);  // 40 full pages
  b.container(0x01, 0, 2, 0, kBig + 3);
  log.write(bytes_of(b));
  auto e = open_engine(log);
  ASSERT_TRUE(e);
  ASSERT_FALSE(e->store->live.image_backed.load());
  std::vector<uint64_t> ids;
  for (uint64_t i = 0; i < 3000; ++i) ids.push_back(kBig + (i * 37) % 2600);
  ids.push_back(kBig + 63);  // the last container of page 0
  ids.push_back(kBig + 63);
  ids.push_back(kBig + 3);   // deleted
  ids.push_back(kBig + 99999);
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<uint8_t> out(64 * ids.size(), 0);
    orvane_engine::read::fetch_execute(*e, ids, out.data(), out.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      const uint64_t k = ids[i] - kBig;
      const uint64_t want = k == 3 || k >= 2560 ? 0 : ids[i];
      ASSERT_EQ(id_at(out.data() + 64 * i), want) << "pass " << pass << " slot " << i;
    }
  }
  std::vector<uint8_t> short_out(64 * 2 - 1, 0);
  const std::vector<uint64_t> two = {kBig + 1, kBig + 2};
  EXPECT_THROW(orvane_engine::read::fetch_execute(*e, two, short_out.data(), short_out.size()), base::Panic);
  EXPECT_EQ(id_at(short_out.data()), kBig + 1);
  lifecycle::shard_engine_drop(std::move(e));
}

// A batch large enough for its lookups to be cut into parts that run side by
// side: every slot holds what fetching its id alone answers, with unknown and
// deleted ids at and around the parts' edges, repeats and every page's last
// container.
TEST(FetchExecute, ABatchLookedUpInPartsAnswersAsIdByIdFetches) {
  TempLog log;
  LogBuilder b;
  for (uint64_t i = 0; i < 64 * 200; ++i) b.node(kBig + i, 1);
  for (uint64_t i = 0; i < 64 * 200; i += 97) b.container(0x01, 0, 2, 0, kBig + i);  // deleted
  log.write(bytes_of(b));
  auto e = open_engine(log);
  ASSERT_TRUE(e);
  ASSERT_FALSE(e->store->live.image_backed.load());
  std::vector<uint64_t> ids;
  for (uint64_t i = 0; i < 17000; ++i) ids.push_back(kBig + (i * 7919) % (64 * 210));  // some never written
  for (const size_t at : {size_t{0}, size_t{2125}, size_t{4250}, size_t{8500}, size_t{16999}}) {
    ids[at] = kBig + 999999;
    if (at > 0) ids[at - 1] = kBig + 97;  // deleted
  }
  std::vector<uint8_t> out(64 * ids.size(), 0);
  orvane_engine::read::fetch_execute(*e, ids, out.data(), out.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    std::vector<uint8_t> alone(64, 0);
    orvane_engine::read::fetch_execute(*e, std::span(&ids[i], 1), alone.data(), alone.size());
    ASSERT_EQ(std::memcmp(out.data() + 64 * i, alone.data(), 64), 0) << "slot " << i << " id " << ids[i];
    const uint64_t k = ids[i] - kBig;
    const bool live = k < 64 * 200 && k % 97 != 0;
    ASSERT_EQ(id_at(out.data() + 64 * i), live ? ids[i] : 0) << "slot " << i;
  }
  lifecycle::shard_engine_drop(std::move(e));
}

// In a fresh process with the belt off, whose warm table has 1024 slots: one
// wave over pages 1024 pages apart, which share warm slots four by four, and
// over runs of neighbouring pages with gaps. Every slot is answered with the
// container of its id, including those whose page a later page of the same
// wave pushed out of its slot before it was served.
const bool kCollidingWave = orvane_engine::testing::register_probe("colliding_wave", [](const std::string&) -> std::string {
  TempLog log;
  LogBuilder b;
  std::vector<uint64_t> ids;
  for (uint64_t p = 0; p < 4 * 1024; ++p) {
    const uint64_t q = p % 1024;
    const bool hot = q < 150 || (q >= 300 && q < 400 && q % 7 != 0);
    for (uint64_t j = 0; j < 64; ++j) {
      if (hot) b.node(kBig + 64 * p + j, 1); else b.pad();
    }
    if (hot) ids.push_back(kBig + 64 * p + (p * 13) % 64);
  }
  log.write(bytes_of(b));
  auto e = open_engine(log);
  if (!e) return "no engine";
  if (e->warm.get().slot_count() != 1024) return "warm slots " + std::to_string(e->warm.get().slot_count());
  std::string text = "answered";
  for (int pass = 0; pass < 2 && text == "answered"; ++pass) {
    // Shuffled so that pages sharing a slot are served far apart.
    std::vector<uint64_t> order = ids;
    for (size_t i = 0; i < order.size(); ++i) std::swap(order[i], order[(i * 7919 + pass) % order.size()]);
    order.resize(std::min<size_t>(order.size(), orvane_engine::read::kFetchWaveIds));
    std::vector<uint8_t> out(64 * order.size(), 0);
    orvane_engine::read::fetch_execute(*e, order, out.data(), out.size());
    for (size_t i = 0; i < order.size(); ++i) {
      if (id_at(out.data() + 64 * i) != order[i] || out[64 * i] != 0x10 || out[64 * i + 16] != 0xAB) {
        text = "pass " + std::to_string(pass) + " slot " + std::to_string(i) + " id " + std::to_string(order[i]) +
               " answered " + std::to_string(id_at(out.data() + 64 * i));
        break;
      }
    }
  }
  lifecycle::shard_engine_drop(std::move(e));
  return text;
});

TEST(FetchExecute, PagesOfOneWaveThatShareAWarmSlotAreEachServed) {
  const auto answer = orvane_engine::testing::run_probe("colliding_wave", {{"KORVEL_FIFO_RES_BYTES", "0"}});
  ASSERT_TRUE(answer.exited) << answer.text;
  EXPECT_EQ(answer.text, "answered");
}

// In a fresh process with the belt off and 1024 warm slots: a batch of
// 20,000 ids over 1,500 pages, shuffled, so that the waves share pages and
// the pages share warm slots, then a batch over 6,000 pages with ids of two
// or three a page. Every slot is answered with its id's container; the
// first batch reads each of its pages once, the second each page at most
// once for every wave that asks for it.
const bool kLongGroups = orvane_engine::testing::register_probe("long_read_groups", [](const std::string&) -> std::string {
  TempLog log;
  LogBuilder b;
  for (uint64_t p = 0; p < 6000; ++p) {
    for (uint64_t j = 0; j < 64; ++j) b.node(kBig + 64 * p + j, 1);
  }
  log.write(bytes_of(b));
  auto e = open_engine(log);
  if (!e) return "no engine";
  if (e->warm.get().slot_count() != 1024) return "warm slots " + std::to_string(e->warm.get().slot_count());
  const auto page_reads = [] {
    return orvane_engine::runtime::snapshot.load(orvane_engine::runtime::Snapshot::kDevicePageReads);
  };
  struct Batch {
    std::vector<uint64_t> ids;
    uint64_t pages;
    uint64_t most_reads;
  };
  std::vector<Batch> batches(2);
  for (uint64_t i = 0; i < 20000; ++i) batches[0].ids.push_back(kBig + 64 * ((i * 7919) % 1500) + (i % 64));
  batches[0].pages = 1500;
  batches[0].most_reads = 1500;
  for (uint64_t i = 0; i < 15000; ++i) batches[1].ids.push_back(kBig + 64 * ((i * 4099) % 6000) + (i * 13) % 64);
  batches[1].pages = 6000;
  batches[1].most_reads = 15000;
  for (size_t k = 0; k < batches.size(); ++k) {
    const Batch& batch = batches[k];
    const uint64_t reads0 = page_reads();
    std::vector<uint8_t> out(64 * batch.ids.size(), 0);
    orvane_engine::read::fetch_execute(*e, batch.ids, out.data(), out.size());
    const uint64_t reads = page_reads() - reads0;
    for (size_t i = 0; i < batch.ids.size(); ++i) {
      if (id_at(out.data() + 64 * i) != batch.ids[i] || out[64 * i] != 0x10) {
        return "batch " + std::to_string(k) + " slot " + std::to_string(i) + " id " + std::to_string(batch.ids[i]) +
               " answered " + std::to_string(id_at(out.data() + 64 * i));
      }
    }
    if (reads < batch.pages || reads > batch.most_reads) {
      return "batch " + std::to_string(k) + " read " + std::to_string(reads) + " pages for " +
             std::to_string(batch.pages);
    }
    // A fresh table for the next batch: each of its pages is read again.
    (void)orvane_engine::io::warm_table_purge(&e->warm.get());
  }
  lifecycle::shard_engine_drop(std::move(e));
  return "answered";
});

TEST(FetchExecute, AGroupOfWavesReadsEachSharedPageOnceAndServesEverySlot) {
  const auto answer = orvane_engine::testing::run_probe("long_read_groups", {{"KORVEL_FIFO_RES_BYTES", "0"}});
  ASSERT_TRUE(answer.exited) << answer.text;
  EXPECT_EQ(answer.text, "answered");
}

// In a fresh process with the belt off and 1024 warm slots: a log of 1,200
// pages, pages two in three holding 64 records (so most reads are of two
// pages and a group needs several hundred, far more than are in flight at
// once), the last 100 pages all records (reads of 32), and the file then cut
// 5 pages and 100 bytes before its end, so that one read comes back short in
// the middle of its run. Batches with many ids a page, repeats, unknown ids,
// ids of the cut pages, and half the pages already warm: every slot holds
// exactly the bytes the log was written with (zero for the cut and unknown
// ids), each page not warm is read once, and a fetch into an output full of
// garbage that zeroes what it does not serve answers the same bytes.
const bool kLandedServing = orvane_engine::testing::register_probe("landed_serving", [](const std::string&) -> std::string {
  constexpr uint64_t kPages = 1200;
  TempLog log;
  LogBuilder b;
  const auto hot = [](uint64_t p) { return p >= kPages - 100 || p % 3 != 1; };
  for (uint64_t p = 0; p < kPages; ++p) {
    for (uint64_t j = 0; j < 64; ++j) {
      if (hot(p)) b.node(kBig + 64 * p + j, 1); else b.pad();
    }
  }
  const std::vector<uint8_t> bytes = b.bytes();
  log.write(bytes);
  auto e = open_engine(log);
  if (!e) return "no engine";
  if (e->warm.get().slot_count() != 1024) return "warm slots " + std::to_string(e->warm.get().slot_count());
  const uint64_t cut = (kPages - 5) * 4096 - 100;
  if (::truncate(log.path().c_str(), static_cast<off_t>(cut)) != 0) return "truncate failed";
  const auto want = [&](uint64_t id) {
    std::vector<uint8_t> c(64, 0);
    const uint64_t k = id - kBig;
    if (id < kBig || k >= 64 * kPages || !hot(k / 64) || (k / 64 + 1) * 4096 > cut) return c;
    std::memcpy(c.data(), bytes.data() + 64 * k, 64);
    return c;
  };
  const auto page_reads = [] {
    return orvane_engine::runtime::snapshot.load(orvane_engine::runtime::Snapshot::kDevicePageReads);
  };
  std::vector<uint64_t> ids;
  for (uint64_t i = 0; i < 12000; ++i) ids.push_back(kBig + (i * 7919) % (64 * kPages));
  for (uint64_t i = 0; i < 3000; ++i) ids.push_back(ids[(i * 4099) % 12000]);  // repeats
  for (const size_t at : {size_t{0}, size_t{1023}, size_t{1024}, size_t{7000}, size_t{14999}}) ids[at] = kBig + 99999999;
  struct Case {
    const char* name;
    bool warm_half;  // half the hot pages read into the warm table first
    bool zeroing;    // into an output full of garbage
  };
  for (const Case c : {Case{"cold", false, false}, Case{"half warm", true, false}, Case{"cold, zeroing", false, true},
                       Case{"half warm, zeroing", true, true}}) {
    (void)orvane_engine::io::warm_table_purge(&e->warm.get());
    std::vector<uint64_t> first;
    if (c.warm_half) {
      for (uint64_t p = 0; p < kPages; p += 2) first.push_back(kBig + 64 * p);
      std::vector<uint8_t> out(64 * first.size(), 0);
      orvane_engine::read::fetch_execute(*e, first, out.data(), out.size());
    }
    std::set<uint64_t> cold_pages;
    for (const uint64_t id : ids) {
      const uint64_t k = id - kBig;
      if (k >= 64 * kPages || !hot(k / 64)) continue;
      if (!orvane_engine::io::warm_slot_holds(e->warm.get(), k / 64 * 4096)) cold_pages.insert(k / 64);
    }
    const uint64_t reads0 = page_reads();
    std::vector<uint8_t> out(64 * ids.size(), c.zeroing ? 0xEE : 0);
    if (c.zeroing) {
      orvane_engine::read::fetch_execute_zeroing(*e, ids, out.data(), out.size());
    } else {
      orvane_engine::read::fetch_execute(*e, ids, out.data(), out.size());
    }
    const uint64_t reads = page_reads() - reads0;
    for (size_t i = 0; i < ids.size(); ++i) {
      if (std::memcmp(out.data() + 64 * i, want(ids[i]).data(), 64) != 0) {
        return std::string(c.name) + ": slot " + std::to_string(i) + " id " + std::to_string(ids[i]) +
               " answered " + std::to_string(id_at(out.data() + 64 * i));
      }
    }
    if (reads != cold_pages.size()) {
      return std::string(c.name) + ": read " + std::to_string(reads) + " pages for " +
             std::to_string(cold_pages.size()) + " not warm";
    }
    // A page read whole is left in its warm slot when no other page the
    // call asks for shares that slot.
    std::map<const uint8_t*, std::set<uint64_t>> by_slot;
    for (const uint64_t id : ids) {
      const uint64_t p = (id - kBig) / 64;
      if (p < kPages && hot(p)) by_slot[orvane_engine::io::warm_slot_of(e->warm.get(), p * 4096)].insert(p);
    }
    for (const auto& [slot, pages] : by_slot) {
      const uint64_t p = *pages.begin();
      if (pages.size() == 1 && cold_pages.count(p) != 0 && (p + 1) * 4096 <= cut &&
          !orvane_engine::io::warm_slot_holds(e->warm.get(), p * 4096)) {
        return std::string(c.name) + ": page " + std::to_string(p) + " was read but is not warm";
      }
    }
  }
  lifecycle::shard_engine_drop(std::move(e));
  return "answered";
});

TEST(FetchExecute, IdsAreServedAsTheirReadsLandAsEachReadAloneWouldServeThem) {
  const auto answer = orvane_engine::testing::run_probe("landed_serving", {{"KORVEL_FIFO_RES_BYTES", "0"}});
  ASSERT_TRUE(answer.exited) << answer.text;
  EXPECT_EQ(answer.text, "answered");
}

// While it lives (when asked to), a batch of two tasks holds the pool, so
// that a batch run meanwhile with the inline-when-busy rule runs inline.
class PoolHeld {
 public:
  explicit PoolHeld(bool hold) {
    if (!hold) return;
    orvane_engine::runtime::worker_pool_start();
    holder_ = std::thread([this] {
      orvane_engine::runtime::Tasks tasks;
      for (int t = 0; t < 2; ++t) {
        tasks.emplace_back([this] {
          started_.fetch_add(1);
          while (!release_.load()) std::this_thread::yield();
        });
      }
      orvane_engine::runtime::run_scoped(std::move(tasks));
    });
    while (started_.load() < 2) std::this_thread::yield();
  }
  ~PoolHeld() {
    release_.store(true);
    if (holder_.joinable()) holder_.join();
  }
  PoolHeld(const PoolHeld&) = delete;
  PoolHeld& operator=(const PoolHeld&) = delete;

 private:
  std::atomic<int> started_{0};
  std::atomic<bool> release_{false};
  std::thread holder_;
};

// In a fresh process with the belt off, 1024 warm slots and tier statistics
// on: two engines over two copies of one log, one fetching with its first
// group read while its later waves are looked up, the other looking every
// id up first. Batches whose ids share pages (16,384 ids on 256 pages), a
// wave of nothing but unknown and deleted ids, unknown and deleted ids on
// the edges of the first wave's parts, pages 1024 apart that share
// warm slots with pages already warm, more pages than one group reads
// (so the groups after the first follow it), repeats, and the file cut in
// the middle of a run so that one read comes back short: the two answer the
// same bytes (zeros where the output was garbage and nothing is served),
// read and count the same pages, keep the same tier statistics and leave
// the same pages warm.
const bool kStreamedGroup = orvane_engine::testing::register_probe("streamed_group", [](const std::string&) -> std::string {
  constexpr uint64_t kPages = 6000;
  const auto hot = [](uint64_t p) { return p % 5 != 3; };
  LogBuilder b;
  for (uint64_t p = 0; p < kPages; ++p) {
    for (uint64_t j = 0; j < 64; ++j) {
      if (hot(p)) b.node(kBig + 64 * p + j, 1); else b.pad();
    }
  }
  for (uint64_t p = 0; p < kPages; p += 7) b.container(0x01, 0, 2, 0, kBig + 64 * p + 5);  // deleted
  const std::vector<uint8_t> bytes = bytes_of(b);
  const uint64_t cut = (kPages - 40) * 4096 - 100;
  TempLog logs[2];
  std::unique_ptr<store::ShardEngine> engines[2];
  for (int k = 0; k < 2; ++k) {
    logs[k].write(bytes);
    engines[k] = open_engine(logs[k]);
    if (!engines[k]) return "no engine";
    if (engines[k]->warm.get().slot_count() != 1024) return "warm slots";
    if (!engines[k]->tier.recording()) return "tier statistics off";
    if (::truncate(logs[k].path().c_str(), static_cast<off_t>(cut)) != 0) return "truncate failed";
  }
  namespace rt = orvane_engine::runtime;
  const auto counters = [](store::ShardEngine& e) {
    return std::vector<uint64_t>{rt::snapshot.load(rt::Snapshot::kDevicePageReads),
                                 rt::snapshot.load(rt::Snapshot::kPrefetchPageReads),
                                 rt::snapshot.load(rt::Snapshot::kPageReadCompletions),
                                 e.tier.disk_reads.load(), e.tier.first_sightings.load(),
                                 e.tier.repeat_sightings.load(), e.tier.disk_pages.load(),
                                 e.tier.locate_lookups.load()};
  };
  struct Case {
    const char* name;
    std::vector<uint64_t> ids;
    std::vector<uint64_t> warm_first;  // fetched alone before, to warm their pages
    bool zeroing;
  };
  std::vector<Case> cases;
  {
    Case c{"ids sharing pages", {}, {}, false};
    for (uint64_t i = 0; i < 16384; ++i) c.ids.push_back(kBig + 64 * (4 * ((i * 7919) % 256)) + (i * 31) % 64);
    cases.push_back(std::move(c));
  }
  {
    Case c{"a wave of unknown and deleted ids", {}, {}, true};
    for (uint64_t i = 0; i < 9000; ++i) c.ids.push_back(kBig + (i * 4099) % (64 * 1000));
    for (size_t i = 1024; i < 2048; ++i) c.ids[i] = i % 2 == 0 ? kBig + 99999999 + i : kBig + 64 * 7 * (i % 300) + 5;
    cases.push_back(std::move(c));
  }
  {
    // The first wave is looked up in quarters: unknown and deleted ids on
    // each side of every quarter's edge, and on the first wave's last id.
    Case c{"unknown and deleted ids on the first wave's edges", {}, {}, true};
    for (uint64_t i = 0; i < 5000; ++i) c.ids.push_back(kBig + 64 * (10 + (i * 13) % 400) + (i * 7) % 64);
    for (const size_t at : {size_t{0}, size_t{255}, size_t{256}, size_t{511}, size_t{512}, size_t{767}, size_t{768},
                            size_t{1023}, size_t{1024}}) {
      c.ids[at] = at % 2 == 0 ? kBig + 99999999 + at : kBig + 64 * 7 * (2 + at % 50) + 5;
    }
    cases.push_back(std::move(c));
  }
  {
    Case c{"pages sharing warm slots with warm pages", {}, {}, false};
    for (uint64_t p = 0; p < 300; p += 2) c.warm_first.push_back(kBig + 64 * p + 1);
    for (uint64_t i = 0; i < 6000; ++i) {
      const uint64_t p = (i % 3 == 0 ? 1024 : 0) + (i * 13) % 300;
      c.ids.push_back(kBig + 64 * p + (i % 64));
    }
    cases.push_back(std::move(c));
  }
  {
    // The first wave reads pages that share warm slots with warm pages the
    // last wave asks for, six waves later: those are still found warm.
    Case c{"warm pages asked for after their slots' other pages were read", {}, {}, false};
    for (uint64_t p = 0; p < 300; p += 2) c.warm_first.push_back(kBig + 64 * p + 3);
    for (uint64_t i = 0; i < 1024; ++i) c.ids.push_back(kBig + 64 * (1024 + (i % 150) * 2) + i % 64);
    for (uint64_t i = 0; i < 6 * 1024; ++i) c.ids.push_back(kBig + 64 * (2348 + (i * 7) % 724) + i % 64);
    for (uint64_t i = 0; i < 1024; ++i) c.ids.push_back(kBig + 64 * ((i % 150) * 2) + i % 64);
    cases.push_back(std::move(c));
  }
  {
    // Two ids a page, each wave on pages of its own (which of two pages
    // sharing a warm slot a group leaves warm follows the order its reads
    // land in), so the first group ends after 7 waves, the cut inside it.
    Case c{"more pages than a group, a read cut short", {}, {}, true};
    for (uint64_t i = 0; i < 12000; ++i) {
      const uint64_t w = i / 1024 * 1024;
      const uint64_t j = w + (i - w) * 389 % std::min<uint64_t>(1024, 12000 - w);  // shuffled within its wave
      c.ids.push_back(kBig + 64 * ((kPages - 3600 + j / 2) % kPages) + (j * 17) % 64);
    }
    // Repeats from the same wave; the last wave is short, so the source
    // index wraps within it rather than reading past the list.
    for (uint64_t i = 0; i < 12000; i += 50) {
      const uint64_t w = i / 1024 * 1024;
      c.ids[i] = c.ids[w + (i * 7) % std::min<uint64_t>(1000, 12000 - w)];
    }
    cases.push_back(std::move(c));
  }
  // The first quarter of the first wave on pages packed side by side (all
  // the hot pages of a stretch, as a relocation leaves its ids) is read
  // before the rest of the wave is looked up; the rest then finds those
  // pages asked for, in flight or landed, and adds its own around them.
  const auto hot_in = [&](uint64_t from, uint64_t to) {
    std::vector<uint64_t> pages;
    for (uint64_t p = from; p < to; ++p) {
      if (hot(p)) pages.push_back(p);
    }
    return pages;
  };
  const auto edge_ids = [](Case& c, std::initializer_list<size_t> at) {
    for (const size_t a : at) c.ids[a] = a % 2 == 0 ? kBig + 99999999 + a : kBig + 64 * 7 * (100 + a % 9) + 5;
  };
  {
    // The stretch runs over the cut: a read comes back short and the reads
    // past the end come back empty.
    Case c{"a first part on packed pages across the cut", {}, {}, true};
    const std::vector<uint64_t> packed = hot_in(kPages - 56, kPages - 36);
    for (uint64_t i = 0; i < 256; ++i) c.ids.push_back(kBig + 64 * packed[(i * 5) % packed.size()] + (i * 7) % 64);
    for (uint64_t i = 256; i < 8192; ++i) c.ids.push_back(kBig + 64 * (kPages - 100 + (i * 13) % 100) + (i * 3) % 64);
    edge_ids(c, {0, 255, 256, 1023, 1024});
    cases.push_back(std::move(c));
  }
  {
    // The rest of the first wave asks for pages between, before and after
    // the stretch; the later waves for the stretch's pages once more.
    Case c{"a first part on packed pages, the wave's other pages around them", {}, {}, false};
    const std::vector<uint64_t> packed = hot_in(2000, 2040);
    for (uint64_t i = 0; i < 256; ++i) c.ids.push_back(kBig + 64 * packed[(i * 11) % packed.size()] + (i * 29) % 64);
    for (uint64_t i = 256; i < 1024; ++i) c.ids.push_back(kBig + 64 * (1990 + (i * 17) % 60) + i % 64);
    for (uint64_t i = 1024; i < 4096; ++i) c.ids.push_back(kBig + 64 * packed[(i * 7) % packed.size()] + (i * 5) % 64);
    edge_ids(c, {255, 1023});
    c.ids[300] = c.ids[3];
    c.warm_first.push_back(kBig + 64 * 1995 + 1);
    c.warm_first.push_back(kBig + 64 * 2045 + 1);
    cases.push_back(std::move(c));
  }
  std::string text = "answered";
  for (const Case& c : cases) {
    // Run 0 streams, run 1 looks every id up first, run 2 streams on the
    // first engine again while another batch holds the pool, so that the
    // group's batch runs inline on the calling thread.
    std::vector<uint8_t> outs[3];
    std::vector<uint64_t> moved[3];
    for (int k = 0; k < 3; ++k) {
      store::ShardEngine& e = *engines[k == 1 ? 1 : 0];
      orvane_engine::read::set_fetch_streams_first_group(k != 1);
      const PoolHeld held(k == 2);
      (void)orvane_engine::io::warm_table_purge(&e.warm.get());
      for (const uint64_t id : c.warm_first) {
        std::vector<uint8_t> one(64, 0);
        orvane_engine::read::fetch_execute(e, std::span(&id, 1), one.data(), one.size());
      }
      const std::vector<uint64_t> before = counters(e);
      outs[k].assign(64 * c.ids.size(), c.zeroing ? 0xEE : 0);
      if (c.zeroing) {
        orvane_engine::read::fetch_execute_zeroing(e, c.ids, outs[k].data(), outs[k].size());
      } else {
        orvane_engine::read::fetch_execute(e, c.ids, outs[k].data(), outs[k].size());
      }
      moved[k] = counters(e);
      for (size_t j = 0; j < before.size(); ++j) moved[k][j] -= before[j];
      // Of two pages a call reads into one warm slot, the one that stays is
      // the one whose read landed last: only pages alone in their slot are
      // compared.
      std::map<uint64_t, std::set<uint64_t>> by_slot;
      for (const std::vector<uint64_t>* list : {&c.ids, &c.warm_first}) {
        for (const uint64_t id : *list) by_slot[(id - kBig) / 64 % 1024].insert((id - kBig) / 64);
      }
      for (const auto& [slot, pages] : by_slot) {
        if (pages.size() == 1) moved[k].push_back(orvane_engine::io::warm_slot_holds(e.warm.get(), *pages.begin() * 4096));
      }
    }
    orvane_engine::read::set_fetch_streams_first_group(true);
    for (size_t i = 0; i < c.ids.size(); ++i) {
      std::vector<uint8_t> want(64, 0);
      const uint64_t k = c.ids[i] - kBig;
      const uint64_t p = k / 64;
      const bool deleted = p % 7 == 0 && k % 64 == 5;
      if (p < kPages && hot(p) && !deleted && (p + 1) * 4096 <= cut) std::memcpy(want.data(), bytes.data() + 64 * k, 64);
      if (std::memcmp(outs[0].data() + 64 * i, want.data(), 64) != 0 ||
          std::memcmp(outs[1].data() + 64 * i, want.data(), 64) != 0 ||
          std::memcmp(outs[2].data() + 64 * i, want.data(), 64) != 0) {
        return std::string(c.name) + ": slot " + std::to_string(i) + " id " + std::to_string(c.ids[i]) +
               " streamed " + std::to_string(id_at(outs[0].data() + 64 * i)) + ", looked up first " +
               std::to_string(id_at(outs[1].data() + 64 * i)) + ", streamed inline " +
               std::to_string(id_at(outs[2].data() + 64 * i));
      }
    }
    static const char* kNames[] = {"device page reads", "prefetch page reads", "completions", "tier disk reads",
                                   "tier first sightings", "tier repeat sightings", "tier disk pages",
                                   "tier lookups"};
    for (const int k : {0, 2}) {
      for (size_t j = 0; j < moved[k].size(); ++j) {
        if (moved[k][j] != moved[1][j]) {
          const std::string what = j < 8 ? std::string(kNames[j]) : "page alone in its slot no. " + std::to_string(j - 8) + " warm";
          return std::string(c.name) + ": " + what + (k == 0 ? " streamed " : " streamed inline ") +
                 std::to_string(moved[k][j]) + ", looked up first " + std::to_string(moved[1][j]);
        }
      }
    }
  }
  for (auto& e : engines) lifecycle::shard_engine_drop(std::move(e));
  return text;
});

TEST(FetchExecute, AGroupReadWhileItsWavesAreLookedUpAnswersAsOneLookedUpFirst) {
  const auto answer = orvane_engine::testing::run_probe("streamed_group",
                                                        {{"KORVEL_FIFO_RES_BYTES", "0"}, {"KORVEL_TIER_STATS", "1"}});
  ASSERT_TRUE(answer.exited) << answer.text;
  EXPECT_EQ(answer.text, "answered");
}

// ---- the door ---------------------------------------------------------------------

TEST(FetchDoor, RefusalsNameTheirCause) {
  ArmFixture f;
  ASSERT_TRUE(f.e);
  store::ShardEngine* engines[] = {f.e.get()};
  const uint32_t routes[] = {0};
  const std::vector<uint64_t> ids = {f.ids[0], f.ids[1]};
  std::vector<uint8_t> out(128, 0), status(1, 0);
  struct Case {
    orvane_engine::read::FetchRouting routing;
    bool with_status;
    std::string text;
  };
  const uint32_t split[] = {0, orvane_engine::read::kNoRoute};
  for (const Case& c : {Case{{engines, 1, routes}, true, "by-id door: 1 state bytes for 2 ids"},
                        Case{{engines, 0, routes}, false, "owned_presence: n_shards = 0 and no shard routes"},
                        Case{{engines, 2, split}, false,
                             "owned_presence: id " + std::to_string(f.ids[1]) +
                                 " routes to global shard 1, which this node does not own (PlacementSplit): refused, "
                                 "never answered absent"}}) {
    std::fill(out.begin(), out.end(), 0);
    auto r = orvane_engine::read::fetch_batch(c.routing, ids, out.data(), out.size(),
                                c.with_status ? std::optional<std::span<uint8_t>>(status) : std::nullopt, false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.text);
  }
}

// Every id a batch hands to the arms is noted once in its shard's access
// log, in batch order: by the door for a shard that owns the whole batch
// (while its arm fetches), by the arm otherwise; a wave that holds requests
// of both kinds notes only the ids of the requests their submitters left
// to it.
TEST(FetchDoor, EachIdOfABatchIsNotedOnceInItsShardsAccessLog) {
  ArmFixture f0, f1;
  ASSERT_TRUE(f0.e && f1.e);
  store::ShardEngine* engines[] = {f0.e.get(), f1.e.get()};
  ASSERT_TRUE(engines[0]->access_log.on() && engines[1]->access_log.on());
  const uint32_t one[] = {0};
  const uint32_t two[] = {0, 1};
  const uint64_t unknown = kBig + 100000;
  struct Case {
    const char* name;
    orvane_engine::read::FetchRouting routing;
    std::vector<uint64_t> ids;
  };
  std::vector<Case> cases = {
      {"one shard, repeats and an unknown id", {engines, 1, one},
       {f0.ids[5], f0.ids[9], f0.ids[5], unknown, f0.ids[0]}},
      {"two shards, both asked", {engines, 2, two}, {f0.ids[4], f0.ids[7], f0.ids[9], f0.ids[2], f0.ids[4]}},
      {"two shards, one owning the whole batch", {engines, 2, two}, {f0.ids[8], f0.ids[2], f0.ids[8], unknown}},
  };
  {
    Case big{"one shard, a streamed batch", {engines, 1, one}, {}};
    for (uint64_t i = 0; i < 5000; ++i) big.ids.push_back(f0.ids[(i * 37) % f0.ids.size()]);
    cases.push_back(std::move(big));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (store::ShardEngine* e : engines) (void)e->access_log.drain();
    std::vector<uint8_t> out(64 * c.ids.size(), 0);
    auto r = orvane_engine::read::fetch_batch(c.routing, c.ids, out.data(), out.size(), std::nullopt, false);
    ASSERT_TRUE(r.ok()) << r.error().text();
    std::vector<uint64_t> want[2];
    for (const uint64_t id : c.ids) want[c.routing.modulus == 1 ? 0 : id % 2].push_back(id);
    for (int k = 0; k < 2; ++k) EXPECT_EQ(engines[k]->access_log.drain(), want[k]) << "engine " << k;
    for (size_t i = 0; i < c.ids.size(); ++i) {
      EXPECT_EQ(id_at(out.data() + 64 * i), c.ids[i] == unknown ? 0 : c.ids[i]) << "slot " << i;
    }
  }
  // One wave of three requests: the middle one noted by its submitter.
  (void)f0.e->access_log.drain();
  g_waves = 0;
  g_hold = true;
  orvane_engine::read::set_wave_readahead_hook(counting_hook);
  std::vector<uint8_t> a, b(64, 0), c;
  auto ra = f0.submit({f0.ids[1]}, a);
  while (g_waves.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  (void)f0.e->access_log.drain();
  std::vector<uint32_t> at{0};
  auto rb = orvane_engine::read::fetch_arm_submit(*f0.e, 0, {f0.ids[2]}, std::move(at), b.data(), true);
  auto rc = f0.submit({f0.ids[3], f0.ids[4]}, c);
  g_hold = false;
  for (auto* r : {&ra, &rb, &rc}) EXPECT_EQ((*r)->wait(), std::nullopt);
  EXPECT_EQ(g_waves.load(), 2);
  EXPECT_EQ(f0.e->access_log.drain(), (std::vector<uint64_t>{f0.ids[3], f0.ids[4]}));
  EXPECT_EQ(id_at(b.data()), f0.ids[2]);
  EXPECT_EQ(id_at(c.data() + 64), f0.ids[4]);
}

// The arm judges whether every slot of a lone request written in place came
// back filled, and the door then skips its presence pass: a batch with an
// unknown or a deleted id anywhere (first slot, last slot, inside a streamed
// batch) still gets every state and generation that pass gives, and a batch
// of present ids gets state 1 throughout. A request that does not ask, or
// shares its wave, is never judged filled.
TEST(FetchDoor, APresencePassIsSkippedOnlyWhenOneArmFilledEverySlot) {
  TempLog log;
  LogBuilder b;
  for (uint64_t i = 0; i < 300; ++i) b.node(kBig + i, 1);
  b.container(0x01, 0, 2, 0, kBig + 7);  // deleted at generation 2
  log.write(bytes_of(b));
  auto e = open_engine(log);
  ASSERT_TRUE(e);
  ASSERT_FALSE(e->store->live.image_backed.load());
  store::ShardEngine* engines[] = {e.get()};
  const uint32_t routes[] = {0};
  const orvane_engine::read::FetchRouting routing{engines, 1, routes};
  const uint64_t unknown = kBig + 100000, deleted = kBig + 7;
  const auto state_of = [&](uint64_t id) -> uint8_t { return id == unknown ? 0 : id == deleted ? 2 : 1; };
  std::vector<uint64_t> streamed;
  for (uint64_t i = 0; i < 5000; ++i) streamed.push_back(kBig + 8 + (i * 37) % 290);
  std::vector<std::vector<uint64_t>> cases = {{kBig + 1, kBig + 2, kBig + 3}, {unknown, kBig + 2, kBig + 3},
                                              {kBig + 1, kBig + 2, deleted}, streamed, streamed};
  cases[4][2500] = unknown;
  cases[4][4999] = deleted;
  for (const std::vector<uint64_t>& ids : cases) {
    SCOPED_TRACE(std::to_string(ids.size()) + " ids, first " + std::to_string(ids[0]));
    for (const bool with_status : {true, false}) {
      std::vector<uint8_t> out(64 * ids.size(), 0), status(ids.size(), 9);
      auto r = orvane_engine::read::fetch_batch(routing, ids, out.data(), out.size(),
                                                with_status ? std::optional<std::span<uint8_t>>(status) : std::nullopt,
                                                false);
      ASSERT_TRUE(r.ok()) << r.error().text();
      std::vector<uint32_t> gens;
      for (size_t i = 0; i < ids.size(); ++i) {
        if (with_status) {
          ASSERT_EQ(status[i], state_of(ids[i])) << "slot " << i;
        }
        if (state_of(ids[i]) == 2) gens.push_back(2);
        ASSERT_EQ(id_at(out.data() + 64 * i), state_of(ids[i]) == 1 ? ids[i] : 0) << "slot " << i;
      }
      EXPECT_EQ(r.value().tomb_gens, with_status ? gens : std::vector<uint32_t>{});
      EXPECT_TRUE(r.value().cnr_codes.empty());
    }
  }
  // The arm's judgement itself.
  const auto submit = [&](std::vector<uint64_t> ids, std::vector<uint8_t>& out, bool judge) {
    std::vector<uint32_t> pos(ids.size());
    for (uint32_t i = 0; i < pos.size(); ++i) pos[i] = i;
    out.assign(64 * ids.size(), 0);
    return orvane_engine::read::fetch_arm_submit(*e, 0, std::move(ids), std::move(pos), out.data(), false, judge);
  };
  std::vector<uint8_t> a, c, d;
  auto whole = submit({kBig + 1, kBig + 299}, a, true);
  EXPECT_EQ(whole->wait(), std::nullopt);
  EXPECT_TRUE(whole->filled());
  for (const std::vector<uint64_t>& ids : {std::vector<uint64_t>{kBig + 1, unknown}, {deleted}}) {
    auto r = submit(ids, a, true);
    EXPECT_EQ(r->wait(), std::nullopt);
    EXPECT_FALSE(r->filled());
  }
  auto unasked = submit({kBig + 1}, a, false);
  EXPECT_EQ(unasked->wait(), std::nullopt);
  EXPECT_FALSE(unasked->filled());
  // Two requests in one wave: written through the wave's own buffer.
  g_waves = 0;
  g_hold = true;
  orvane_engine::read::set_wave_readahead_hook(counting_hook);
  auto first = submit({kBig + 3}, a, false);
  while (g_waves.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto shared1 = submit({kBig + 4}, c, true);
  auto shared2 = submit({kBig + 5}, d, true);
  g_hold = false;
  for (auto* r : {&first, &shared1, &shared2}) EXPECT_EQ((*r)->wait(), std::nullopt);
  EXPECT_FALSE(shared1->filled());
  EXPECT_FALSE(shared2->filled());
  EXPECT_EQ(id_at(d.data()), kBig + 5);
  orvane_engine::read::set_wave_readahead_hook(nullptr);
  lifecycle::shard_engine_drop(std::move(e));
}

TEST(FetchDoor, StatusesAndAPlannerFailureServedByTheArm) {
  TempLog log;
  LogBuilder head;
  for (uint64_t id = 1; id <= 50; ++id) head.node(id, 1);
  head.container(0x01, 0, 4, 0, 20);
  log.write(bytes_of(head));
  auto e = open_engine(log);
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->store->live.image_backed.load());
  store::ShardEngine* engines[] = {e.get()};
  const uint32_t routes[] = {0};
  const orvane_engine::read::FetchRouting routing{engines, 1, routes};
  const std::vector<uint64_t> ids = {3, 20, 77, 50};
  for (const char* fault : {static_cast<const char*>(nullptr), "injected plan read failure"}) {
    orvane_engine::read::set_plan_read_fault(fault);
    std::vector<uint8_t> out(64 * ids.size(), 0), status(ids.size(), 9);
    auto r = orvane_engine::read::fetch_batch(routing, ids, out.data(), out.size(), std::span<uint8_t>(status), false);
    orvane_engine::read::set_plan_read_fault(nullptr);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(status, (std::vector<uint8_t>{1, 2, 0, 1})) << (fault ? fault : "no fault");
    EXPECT_EQ(r.value().tomb_gens, std::vector<uint32_t>{4});
    EXPECT_EQ(id_at(out.data()), 3u);
    EXPECT_EQ(id_at(out.data() + 192), 50u);
  }
  lifecycle::shard_engine_drop(std::move(e));
}

// 10,000 ids over three by-id blocks: every state lands at its position and
// the generations of the deleted ids come in id order.
TEST(FetchDoor, StatusesOfManyIdsComeInOrder) {
  TempLog log;
  LogBuilder head;
  for (uint64_t id = 1; id <= 3000; ++id) head.node(id, 1);
  for (uint64_t id = 10; id <= 3000; id += 97) head.container(0x01, 0, static_cast<uint32_t>(2 + id % 5), 0, id);
  log.write(bytes_of(head));
  auto e = open_engine(log);
  ASSERT_TRUE(e);
  store::ShardEngine* engines[] = {e.get()};
  const uint32_t routes[] = {0};
  std::vector<uint64_t> ids;
  for (uint64_t i = 0; i < 10000; ++i) ids.push_back(1 + (i * 7) % 3500);
  std::vector<uint8_t> out(64 * ids.size(), 0), status(ids.size(), 9);
  auto r = orvane_engine::read::fetch_batch({engines, 1, routes}, ids, out.data(), out.size(), std::span<uint8_t>(status), false);
  ASSERT_TRUE(r.ok()) << r.error().text();
  std::vector<uint32_t> gens;
  for (size_t i = 0; i < ids.size(); ++i) {
    const uint64_t id = ids[i];
    const bool dead = id >= 10 && id <= 3000 && (id - 10) % 97 == 0;
    const uint8_t want = id > 3000 ? orvane_engine::read::kAbsent : dead ? orvane_engine::read::kDeleted : orvane_engine::read::kLive;
    ASSERT_EQ(status[i], want) << "position " << i << " id " << id;
    if (dead) gens.push_back(static_cast<uint32_t>(2 + id % 5));
    if (want == orvane_engine::read::kLive) {
      ASSERT_EQ(id_at(out.data() + 64 * i), id);
    }
  }
  EXPECT_EQ(r.value().tomb_gens, gens);
  lifecycle::shard_engine_drop(std::move(e));
}

// With one ring allowed and none coming back within 0 ms, a plan read that
// waits for a ring is refused by name.
const bool kRingWaitProbe = orvane_engine::testing::register_probe("plan_read_ring_wait", [](const std::string&) {
  TempLog log;
  LogBuilder b;
  b.node(1, 1);
  log.write(bytes_of(b));
  auto e = open_engine(log);
  if (!e) return std::string("no engine");
  const std::vector<uint64_t> ids = {1};
  auto plan = orvane_engine::read::fetch_plan_fill(*e, ids);
  if (!plan.ok()) return "plan: " + plan.error().text();
  if (plan.value().image_pages.size() != 1) return std::string("no image page planned");
  auto held = orvane_engine::io::ring_pool_take(orvane_engine::io::scan_ring_pool());
  if (!held.ok()) return "lease: " + held.error().text();
  const orvane_engine::read::PlanRef ref{e.get(), &plan.value()};
  auto read = orvane_engine::read::fetch_plan_read(std::span(&ref, 1), 256, true, false);
  std::string text = read.ok() ? "read" : read.error().text();
  held.value().release();
  lifecycle::shard_engine_drop(std::move(e));
  return text;
});

TEST(FetchPlan, AWaitForAnExhaustedRingPoolIsRefusedByName) {
  const auto answer = orvane_engine::testing::run_probe(
      "plan_read_ring_wait", {{"KORVEL_RING_WAIT_MS", "0"}, {"KORVEL_URING_POOL_ENTRIES", "1"}, {"KORVEL_FIFO_RES_BYTES", "0"}});
  ASSERT_TRUE(answer.exited) << answer.text;
  EXPECT_NE(answer.text.find("ring pool: 1 of 1 rings lent and none came back within 0 ms: the by-id wave is REFUSED "
                             "by name (it never builds past the cap)"),
            std::string::npos)
      << answer.text;
}

// An image slot that holds another id's container, on the device as well:
// the slot fails its check and the log answers for it, in the batch and in
// the single fetch, and the answers are counted.
TEST(FetchDoor, AContainerOfAnotherIdInAnImageSlotIsAnsweredFromTheLog) {
  TempLog log;
  LogBuilder head;
  for (uint64_t id = 1; id <= 150; ++id) head.node(id, 1);
  log.write(bytes_of(head));
  {
    auto e = open_engine(log);
    ASSERT_TRUE(e);
    lifecycle::shard_engine_drop(std::move(e));
  }
  // The slot is overwritten behind the open engine's back: an open would
  // see it and build the image again.
  auto e = open_engine(log);
  ASSERT_TRUE(e);
  LogBuilder other;
  other.node(108, 1);
  const int fd = ::open((log.path() + ".arith").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, other.bytes().data(), 64, 64 * 107 + 64), 64);
  ::close(fd);
  auto& from_log = orvane_engine::runtime::image_heal_extra[orvane_engine::runtime::ImageHealExtra::kSlotsFromLog];
  const uint64_t counted = from_log.load();
  store::ShardEngine* engines[] = {e.get()};
  const uint32_t routes[] = {0};
  const std::vector<uint64_t> ids = {106, 107};
  std::vector<uint8_t> out(128, 0), status(2, 9);
  auto r = orvane_engine::read::fetch_batch({engines, 1, routes}, ids, out.data(), out.size(), std::span<uint8_t>(status), false);
  const orvane_engine::read::FetchOneAnswer one = orvane_engine::read::fetch_one(*e, 107);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(status, (std::vector<uint8_t>{orvane_engine::read::kLive, orvane_engine::read::kLive}));
  LogBuilder want;
  want.node(107, 1);
  EXPECT_TRUE(std::equal(out.begin() + 64, out.end(), want.bytes().begin()));
  EXPECT_EQ(one.outcome, orvane_engine::read::FetchOneAnswer::kFound);
  EXPECT_TRUE(std::equal(one.container.begin(), one.container.end(), want.bytes().begin()));
  EXPECT_GE(from_log.load(), counted + 2);
  lifecycle::shard_engine_drop(std::move(e));
}

// ---- locate, presence, the single fetch ------------------------------------------

TEST(Locate, StatusesGenerationsAndPresence) {
  for (const uint64_t base : {uint64_t{0}, kBig}) {
    TempLog log;
    LogBuilder head;
    for (uint64_t i = 1; i <= 30; ++i) head.node(base + i, 1);
    head.container(0x01, 0, 6, 0, base + 5);
    log.write(bytes_of(head));
    auto e = open_engine(log);
    ASSERT_TRUE(e);
    std::vector<uint64_t> ids;
    for (uint64_t i = 0; i < 4097; ++i) ids.push_back(base + 1 + i % 40);
    const orvane_engine::read::LocateAnswer a = orvane_engine::read::locate_ids(*e, ids);
    ASSERT_EQ(a.statuses.size(), ids.size());
    size_t deleted = 0;
    for (size_t i = 0; i < ids.size(); ++i) {
      const uint64_t k = ids[i] - base;
      const uint8_t want = k == 5 ? orvane_engine::read::kDeleted : k <= 30 ? orvane_engine::read::kLive : orvane_engine::read::kAbsent;
      ASSERT_EQ(a.statuses[i], want) << "base " << base << " id " << ids[i];
      deleted += want == orvane_engine::read::kDeleted;
    }
    EXPECT_EQ(a.tomb_gens, std::vector<uint32_t>(deleted, 6));
    EXPECT_TRUE(a.cnr_codes.empty());
    EXPECT_EQ(orvane_engine::read::id_presence(*e, base + 5), (orvane_engine::read::Presence{true, 6}));
    EXPECT_EQ(orvane_engine::read::id_presence(*e, base + 7), (orvane_engine::read::Presence{true, 1}));
    const uint8_t wanted[] = {orvane_engine::read::kAbsent, orvane_engine::read::kDeleted};
    const std::vector<uint64_t> picked = orvane_engine::read::select_by_status(std::span(ids).first(40), std::span(a.statuses).first(40), wanted);
    std::vector<uint64_t> want_picked = {base + 5};
    for (uint64_t k = 31; k <= 40; ++k) want_picked.push_back(base + k);
    EXPECT_EQ(picked, want_picked);

    EXPECT_EQ(orvane_engine::read::fetch_one(*e, base + 5).outcome, orvane_engine::read::FetchOneAnswer::kDeleted);
    EXPECT_EQ(orvane_engine::read::fetch_one(*e, base + 31).outcome, orvane_engine::read::FetchOneAnswer::kAbsent);
    EXPECT_EQ(orvane_engine::read::fetch_one(*e, 0).outcome, orvane_engine::read::FetchOneAnswer::kAbsent);
    const orvane_engine::read::FetchOneAnswer got = orvane_engine::read::fetch_one(*e, base + 7);
    ASSERT_EQ(got.outcome, orvane_engine::read::FetchOneAnswer::kFound);
    EXPECT_EQ(id_at(got.container.data()), base + 7);
    lifecycle::shard_engine_drop(std::move(e));
  }
}

// A tombstone call reads the image slots of its ids together; every id must
// still be judged as on its own: skipped when dead, once when repeated, its
// tombstone numbered from the newest generation the store knows of it.
TEST(Tombstones, ACallWritesTheGenerationsEachIdJudgedAloneWould) {
  TempLog log;
  LogBuilder head;
  // Ids over ten image pages; every seventh rewritten, 5 and 9 deleted.
  for (uint64_t i = 1; i <= 640; ++i) head.node(i, i % 7 == 0 ? 3 : 1);
  head.container(0x01, 0, 6, 0, 5);
  head.container(0x01, 0, 4, 0, 9);
  log.write(bytes_of(head));
  auto e = open_engine(log);
  ASSERT_TRUE(e);
  ASSERT_TRUE(orvane_engine::opening::shard_checkpoint_body(*e).ok());
  // Past the image: new ids, and a rewrite of an image-served id.
  LogBuilder tail;
  for (uint64_t i = 641; i <= 700; ++i) tail.node(i, 1);
  tail.node(10, 5);
  append(*e, tail);

  struct Row {
    const char* what;
    std::vector<uint64_t> ids;
  };
  std::vector<uint64_t> rising, across;
  for (uint64_t i = 1; i <= 720; i += 3) rising.push_back(i);
  for (uint64_t i = 0; i < 300; ++i) across.push_back(1 + (i * 211) % 700);
  const std::vector<Row> rows = {
      {"rising over image pages, the tail and past every id", rising},
      {"scattered over the pages, with repeats", across},
      {"dead ids, repeats and an absent id", {5, 9, 5, 14, 14, 2000, 9, 21}},
      {"the rewritten id and its neighbours, falling", {12, 11, 10, 9, 8}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const store::ResolveContext ctx = store::engine_resolve_context(*e);
    std::vector<std::pair<uint64_t, uint32_t>> want;
    std::set<uint64_t> taken;
    for (uint64_t id : row.ids) {
      if (!taken.insert(id).second || store::id_is_dead(ctx, id)) continue;
      const orvane_engine::read::Presence p = orvane_engine::read::id_presence(*e, id);
      want.emplace_back(id, orvane_engine::write::next_write_generation(p.found, p.generation).value());
    }
    std::vector<orvane_engine::write::PlacedTombstone> placed;
    auto w = orvane_engine::write::tombstone_append(*e, row.ids, false, &placed);
    ASSERT_TRUE(w.ok()) << w.error();
    ASSERT_EQ(w.value(), want.size());
    ASSERT_EQ(placed.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(placed[i].id, want[i].first);
      const auto c = e->store->services.resolve.read_container(nullptr, store::ContainerFile::kLog, placed[i].log_offset);
      ASSERT_TRUE(c.has_value());
      EXPECT_EQ(id_at(c->data()), want[i].first);
      EXPECT_EQ(orvane_engine::container_generation(c->data()), want[i].second) << "id " << want[i].first;
      EXPECT_TRUE(store::id_is_dead(ctx, want[i].first));
    }
  }
  lifecycle::shard_engine_drop(std::move(e));
}

// Tombstones that replace versions the image holds make the tail one that
// only a rebuild of the image can fold: the unforced refresh then waits for
// the held mark. Tombstones of ids past the image, or never written, leave
// the refresh as it was; a forced refresh still folds the tail.
TEST(Tombstones, TombstonesOfImageHeldVersionsHoldTheUnforcedRefresh) {
  TempLog log;
  LogBuilder head;
  for (uint64_t i = 1; i <= 640; ++i) head.node(i, 1);
  log.write(bytes_of(head));
  auto e = open_engine(log);
  ASSERT_TRUE(e);
  ASSERT_TRUE(orvane_engine::opening::shard_checkpoint_body(*e).ok());
  store::ArithImageState& st = e->store->image;
  ASSERT_GT(st.image_watermark.load(), 0u);
  LogBuilder tail;
  for (uint64_t i = 641; i <= 700; ++i) tail.node(i, 1);
  append(*e, tail);
  // A mark far below the held one: what a refresh does is the rule's alone.
  constexpr uint64_t kSmallDue = 1;
  const auto refresh = [&] {
    store::ImageAdoptEnv env = store::engine_adopt_env(*e);
    return store::refresh_arith_image(env, true, false, nullptr, kSmallDue);
  };

  struct Row {
    const char* what;
    std::vector<uint64_t> ids;
    bool holds;
  };
  const std::vector<Row> rows = {
      {"ids past the image only", {650, 651, 699}, false},
      {"ids never written", {5000, 5001}, false},
      {"ids the image holds, beside one never written", {5002, 3, 4}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto w = orvane_engine::write::tombstone_append(*e, row.ids, false);
    ASSERT_TRUE(w.ok()) << w.error();
    ASSERT_EQ(w.value(), row.ids.size());
    EXPECT_EQ(store::image_tail_rewrites(st), row.holds);
    const uint64_t before = st.image_watermark.load();
    EXPECT_EQ(refresh(), !row.holds);
    if (row.holds) {
      EXPECT_EQ(st.image_watermark.load(), before);
    } else {
      EXPECT_EQ(st.image_watermark.load(), e->durable_end.load());
    }
  }
  // The checkpoint's forced refresh folds the held tail; the tail then
  // rewrites nothing the image holds.
  ASSERT_TRUE(orvane_engine::opening::shard_checkpoint_body(*e).ok());
  EXPECT_EQ(st.image_watermark.load(), e->durable_end.load());
  EXPECT_FALSE(store::image_tail_rewrites(st));
  const store::ResolveContext ctx = store::engine_resolve_context(*e);
  for (uint64_t id : {650u, 651u, 699u, 3u, 4u, 5000u, 5002u}) EXPECT_TRUE(store::id_is_dead(ctx, id)) << id;
  EXPECT_FALSE(store::id_is_dead(ctx, 2));
  lifecycle::shard_engine_drop(std::move(e));
}

}  // namespace

// With the belt disarmed, a batch whose image pages take several of the plan
// read's chunks (the last one short) answers every id from the pages read,
// and those past the image from the log; absent ids stay absent.
const bool kDisarmedChunksProbe = orvane_engine::testing::register_probe("disarmed_chunk_reads", [](const std::string&) {
  constexpr uint64_t kSpread = 64;  // one id per image page
  constexpr uint64_t kIds = orvane_engine::read::kPlanReadChunk * 2 + 777;
  TempLog log;
  LogBuilder b;
  for (uint64_t j = 0; j < kIds; ++j) b.node(1 + kSpread * j, 1 + j % 3);
  log.write(bytes_of(b));
  auto e = open_engine(log);
  if (!e) return std::string("no engine");
  LogBuilder tail;
  for (uint64_t j = 0; j < 300; ++j) tail.node(kBig + 1 + j, 1);
  append(*e, tail);
  store::ShardEngine* engines[] = {e.get()};
  const uint32_t routes[] = {0};
  std::vector<uint64_t> ids;
  for (uint64_t j = 0; j < kIds; ++j) ids.push_back(1 + kSpread * ((j * 7919) % kIds));
  for (uint64_t j = 0; j < 300; j += 3) ids.push_back(kBig + 1 + j);
  ids.push_back(2);  // never written
  std::vector<uint8_t> out(64 * ids.size(), 0), status(ids.size(), 9);
  auto r = orvane_engine::read::fetch_batch({engines, 1, routes}, ids, out.data(), out.size(), std::span<uint8_t>(status), false);
  std::string text = r.ok() ? "answered" : "fetch: " + r.error().text();
  for (size_t i = 0; i + 1 < ids.size() && r.ok(); ++i) {
    if (status[i] != orvane_engine::read::kLive || id_at(out.data() + 64 * i) != ids[i]) {
      text = "position " + std::to_string(i) + " id " + std::to_string(ids[i]) + " not answered";
      break;
    }
  }
  if (r.ok() && status.back() != orvane_engine::read::kAbsent) text = "a never-written id answered";
  lifecycle::shard_engine_drop(std::move(e));
  return text;
});

TEST(FetchPlan, DisarmedReadsOverSeveralChunksAnswerEveryId) {
  const auto answer = orvane_engine::testing::run_probe("disarmed_chunk_reads", {{"KORVEL_FIFO_RES_BYTES", "0"}});
  ASSERT_TRUE(answer.exited) << answer.text;
  EXPECT_EQ(answer.text, "answered");
}
