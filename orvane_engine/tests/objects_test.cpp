// Owned objects in the engine: the layout planner and the head decoder over
// one table, the run fill's bytes, and puts, gets, heads and blocks over open
// engines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "orvane_engine/src/belt/belt.hpp"
#include "orvane_engine/src/belt/lent_buffer.hpp"
#include "orvane_engine/src/objects/blocks_read.hpp"
#include "orvane_engine/src/objects/delete.hpp"
#include "orvane_engine/src/objects/heads.hpp"
#include "orvane_engine/src/objects/get.hpp"
#include "orvane_engine/src/objects/page_writer.hpp"
#include "orvane_engine/src/objects/priors.hpp"
#include "orvane_engine/src/objects/put.hpp"
#include "orvane_engine/src/objects/read_plan.hpp"
#include "orvane_engine/src/objects/run_format.hpp"
#include "orvane_engine/src/read/fetch_exec.hpp"
#include "orvane_engine/src/read/locate.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/write/crossing.hpp"
#include "orvane_engine/src/lifecycle/close.hpp"
#include "orvane_engine/src/store/container.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/opening/open.hpp"
#include "orvane_engine/tests/shard_log_builder.hpp"

namespace {

namespace objects = orvane_engine::objects;
namespace opening = orvane_engine::opening;
namespace lifecycle = orvane_engine::lifecycle;
namespace store = orvane_engine::store;
namespace belt = orvane_engine::belt;
using objects::ObjectLayout;
using orvane_engine::testing::TempLog;

std::array<uint8_t, 64> head(uint8_t layout, uint64_t b, uint32_t blocks, uint32_t g = 0, uint64_t d = 0) {
  std::array<uint8_t, 64> h{};
  h[0] = objects::kKindRunHead;
  h[1] = layout;
  orvane_engine::store_le64(h.data() + 24, b);
  orvane_engine::store_le32(h.data() + 32, g);
  orvane_engine::store_le64(h.data() + 40, d);
  orvane_engine::store_le32(h.data() + 60, blocks);
  return h;
}

TEST(ObjectFormat, PlannerAndDecoderAgreeOverOneTable) {
  struct Row {
    uint64_t b;
    uint64_t shards;
    bool planned;
    uint32_t blocks;
    uint64_t pages;
    uint8_t fits;
  };
  const Row rows[] = {
      {20, 1, false, 0, 0, 0},           {21, 1, true, 1, 1, 1},           {2728, 1, true, 1, 1, 1},
      {2772, 1, true, 1, 2, 0},          {44 * 300, 4, true, 4, 5, 0},     {100000, 4, true, 4, 36, 0},
      {5000, 0, true, 1, 2, 0},          {4400, 3, true, 2, 2, 0},         {1000, 1000, true, 1, 1, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.b);
    const std::optional<ObjectLayout> l = objects::object_layout_plan(r.b, r.shards);
    ASSERT_EQ(l.has_value(), r.planned);
    if (!l) continue;
    EXPECT_EQ(l->blocks, r.blocks);
    EXPECT_EQ(l->pages, r.pages);
    EXPECT_EQ(l->fits, r.fits);
    // The head the put writes decodes to the same layout.
    EXPECT_EQ(objects::object_head_decode(head(1, r.b, l->blocks)), *l);
  }
  // 4 shards, 44 x 300 B: blocks of 2, 1, 1, 1 pages.
  const ObjectLayout l = *objects::object_layout_plan(44 * 300, 4);
  EXPECT_EQ(objects::block_pages(l, 0), (std::pair<uint64_t, uint64_t>{0, 2}));
  EXPECT_EQ(objects::block_pages(l, 3), (std::pair<uint64_t, uint64_t>{4, 1}));
  // Head decode: the invalid ones.
  const std::array<uint8_t, 64> invalid[] = {
      head(1, 100, 0), head(1, 100, 316), head(1, 20, 1), head(1, 44 * 62, 2) /* T <= 64 with 2 blocks */,
      head(1, 44 * 100, 3) /* P < blocks */, head(2, 0, 1, 1, 1), head(2, 1, 1, 0, 1), head(2, 1, 1, 1, 0),
  };
  for (const auto& h : invalid) EXPECT_EQ(objects::object_head_decode(h).fits, objects::kNoRun);
  EXPECT_EQ(objects::object_head_decode(head(1, 44 * 100, 2)).pages, 2u);
  EXPECT_EQ(objects::object_head_decode(head(0, 21, 1)).layout, 1);
  EXPECT_EQ(objects::object_head_decode(head(3, 21, 1)).layout, 1);
  EXPECT_EQ(objects::object_head_decode(head(1, 100, 315)).fits, objects::kNoRun);  // P < 315
  // Layout 2: ceil(P / blocks) of 1024 is accepted, 1025 is not.
  const uint64_t d1024 = 1024 * 64 - (1 + 1 + 1 + 1);
  EXPECT_EQ(objects::object_head_decode(head(2, 56, 1, 1, d1024)).pages, 1024u);
  EXPECT_EQ(objects::object_head_decode(head(2, 56, 1, 1, d1024 + 1)).fits, objects::kNoRun);
}

TEST(ObjectFormat, BlocksBodyCutsTheStream) {
  const ObjectLayout l = *objects::object_layout_plan(100000, 4);
  const std::pair<uint64_t, uint64_t> want[] = {{0, 25256}, {25256, 50600}, {50600, 75944}, {75944, 100000}};
  for (uint32_t b = 0; b < 4; ++b) EXPECT_EQ(objects::object_layout_blocks_body(l, b), want[b]);
  EXPECT_EQ(objects::object_layout_blocks_body(l, 4).first, objects::object_layout_blocks_body(l, 4).second);
  const ObjectLayout one = *objects::object_layout_plan(1000, 1);
  EXPECT_EQ(objects::object_layout_blocks_body(one, 0), (std::pair<uint64_t, uint64_t>{0, 1000}));
}

TEST(ObjectFormat, RunFillWritesTheManifestAndCells) {
  // 13 locators: the third manifest container holds 3 (byte 1 = 24).
  ObjectLayout l;
  l.stream_len = 50;
  l.blocks = 13;
  l.manifest = 3;
  l.data = 2;
  l.pages = 13;
  l.layout = 1;
  l.fits = objects::kSpans;
  std::vector<uint64_t> values(13);
  for (uint64_t i = 0; i < 13; ++i) values[i] = 100 + i;
  std::array<uint8_t, 64> h = head(1, 50, 13);
  orvane_engine::store_le64(h.data() + 8, 77);
  std::vector<uint8_t> stream(50);
  for (size_t i = 0; i < 50; ++i) stream[i] = static_cast<uint8_t>(i + 1);
  std::vector<uint8_t> dst(6 * 64);
  ASSERT_EQ(objects::object_run_fill(dst, l, 0, h, values, stream, 9), std::nullopt);
  const uint8_t* m3 = dst.data() + 3 * 64;
  EXPECT_EQ(m3[0], 0x36);
  EXPECT_EQ(m3[1], 24);
  EXPECT_EQ(orvane_engine::load_le32(m3 + 2), 9u);
  EXPECT_EQ(orvane_engine::load_le64(m3 + 16), 110u);
  EXPECT_EQ(orvane_engine::load_le64(m3 + 32), 112u);
  for (int i = 40; i < 60; ++i) EXPECT_EQ(m3[i], 0) << i;
  EXPECT_EQ(orvane_engine::load_le32(m3 + 60), 2u);
  // The last cell of a 50-byte object carries 6 bytes, ordinal 1.
  const uint8_t* c1 = dst.data() + 5 * 64;
  EXPECT_EQ(c1[0], 0x34);
  EXPECT_EQ(c1[1], 6);
  EXPECT_EQ(orvane_engine::load_le64(c1 + 8), 77u);
  EXPECT_EQ(c1[16], 45);
  EXPECT_EQ(c1[21], 50);
  EXPECT_EQ(c1[22], 0);
  EXPECT_EQ(orvane_engine::load_le32(c1 + 60), 1u);
  // A range past the manifest needs no value list; one that touches it does.
  std::vector<uint8_t> tail(64);
  EXPECT_EQ(objects::object_run_fill(tail, l, 5, h, {}, std::span(stream).subspan(44), 9), std::nullopt);
  EXPECT_EQ(objects::object_run_fill(tail, l, 0, h, {}, {}, 9),
            "object_run_fill: the manifest needs 13 cells, got 0");
  EXPECT_EQ(objects::object_run_fill(tail, l, 5, h, {}, stream, 9),
            "object_run_fill: cell containers 5+1 of 6 with 50 stream bytes (want 6)");
}

TEST(ObjectFormat, PageWavesCutAt128MiB) {
  const uint64_t exact[] = {16384, 16384};
  EXPECT_EQ(objects::page_waves(exact).size(), 1u);
  const uint64_t over[] = {16384, 16384, 1};
  EXPECT_EQ(objects::page_waves(over).size(), 2u);
  const uint64_t none[] = {1};
  EXPECT_EQ(objects::page_waves(std::span(none, 0)).size(), 0u);
}

TEST(ObjectFormat, WaveRunsJoinOnlyNeighboursOfOneEngine) {
  const auto task = [](size_t engine, uint64_t offset, uint64_t pages) {
    objects::PageTask t;
    t.engine = engine;
    t.log_offset = offset;
    t.first_page = 0;
    t.end_page = pages;
    return t;
  };
  const uint64_t P = 4096;
  // Out of log order, two engines, a gap, a two-page task and a prebuilt one.
  std::vector<objects::PageTask> tasks = {task(1, 3 * P, 1), task(0, 1 * P, 1), task(1, 1 * P, 2),
                                          task(0, 0, 1),     task(0, 5 * P, 1), task(1, 7 * P, 1)};
  tasks.push_back(task(0, 2 * P, 1));
  tasks.back().kind = objects::PageTask::kPrebuilt;
  const std::vector<size_t> order = objects::page_wave_order(tasks, 0, tasks.size());
  EXPECT_EQ(order, (std::vector<size_t>{3, 1, 6, 4, 2, 0, 5}));
  const std::vector<objects::PageRunOfTasks> runs = objects::page_wave_runs(tasks, order);
  ASSERT_EQ(runs.size(), 4u);
  const uint64_t want[4][4] = {{0, 0, 0, 3}, {0, 5 * P, 3, 1}, {1, 1 * P, 4, 3}, {1, 7 * P, 7, 1}};
  for (size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(runs[k].engine, want[k][0]) << k;
    EXPECT_EQ(runs[k].log_offset, want[k][1]) << k;
    EXPECT_EQ(runs[k].first_page, want[k][2]) << k;
    EXPECT_EQ(runs[k].pages, want[k][3]) << k;
  }
  // A wave of one task, and a part of the list.
  EXPECT_EQ(objects::page_wave_runs(tasks, objects::page_wave_order(tasks, 2, 3)).size(), 1u);
  EXPECT_EQ(objects::page_wave_order(tasks, 4, 4).size(), 0u);
  EXPECT_EQ(objects::page_wave_runs(tasks, {}).size(), 0u);
  // Equal offsets on different engines never join.
  std::vector<objects::PageTask> twins = {task(0, 0, 1), task(1, P, 1)};
  EXPECT_EQ(objects::page_wave_runs(twins, objects::page_wave_order(twins, 0, 2)).size(), 2u);
}

struct Engines {
  explicit Engines(size_t n) {
    for (size_t i = 0; i < n; ++i) logs.push_back(std::make_unique<TempLog>("objects"));
    for (auto& l : logs) {
      auto e = opening::shard_open_body(l->path(), false, std::nullopt, false, lifecycle::LockWait{});
      if (!e.ok()) ADD_FAILURE() << e.error().text();
      engines.push_back(std::move(e.value()));
      list.push_back(engines.back().get());
      routes.push_back(static_cast<uint32_t>(routes.size()));
    }
  }
  ~Engines() {
    for (auto& e : engines) (void)lifecycle::shard_close_body(*e);
  }
  // Closes every engine and opens its log again.
  void reopen() {
    for (size_t i = 0; i < engines.size(); ++i) {
      (void)lifecycle::shard_close_body(*engines[i]);
      engines[i].reset();
      auto e = opening::shard_open_body(logs[i]->path(), false, std::nullopt, false, lifecycle::LockWait{});
      if (!e.ok()) ADD_FAILURE() << e.error().text();
      engines[i] = std::move(e.value());
      list[i] = engines[i].get();
    }
  }
  objects::ObjectRouting routing() const { return {list, list.size(), routes}; }
  std::vector<std::unique_ptr<TempLog>> logs;
  std::vector<std::unique_ptr<store::ShardEngine>> engines;
  std::vector<store::ShardEngine*> list;
  std::vector<uint32_t> routes;
};

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(g());
  return v;
}

// A put's wave buffers come from the pool, where parked memory holds what
// its last user left: every byte the put writes must be its own. The pool's
// 2 and 4 MiB classes are parked full of a marker first; the put (on a
// thread of its own, so its small cuts come from a fresh arena) must be
// served from them, and no 8-byte word of what it wrote may be the marker.
TEST(OwnedObjects, APutWritesEveryByteOfPoolBuffersThatHeldOtherBytes) {
  constexpr uint64_t kMarker = 0xD1E7AB1EC0FFEE11ull;
  const auto dirty = [&](uint64_t bytes, size_t count) {
    std::vector<belt::LentBuffer> held;
    for (size_t k = 0; k < count; ++k) {
      held.push_back(belt::lent_buffer_alloc(bytes));
      for (uint64_t at = 0; at + 8 <= held.back().bytes; at += 8) std::memcpy(held.back().base + at, &kMarker, 8);
    }
    for (belt::LentBuffer& b : held) b.give_back(b.owner, b.base, b.bytes);
  };
  Engines e(2);
  dirty(uint64_t{2} << 20, 8);
  dirty(uint64_t{4} << 20, 4);
  std::vector<std::vector<uint8_t>> data;
  std::vector<objects::ObjectPutItem> items;
  for (uint64_t id = 1; id <= 300; ++id) data.push_back(random_bytes(id % 3 == 0 ? 4096 : 4000 + id, id));
  for (uint64_t id = 1; id <= 300; ++id) {
    objects::ObjectPutItem it;
    it.id = id;
    it.len = data[id - 1].size();
    it.part = data[id - 1];
    it.head_inline = 20;
    items.push_back(it);
  }
  std::vector<uint64_t> before;
  for (auto* g : e.list) before.push_back(g->durable_end.load());
  const uint64_t hits = belt::lent_pool().figures().pool_hits;
  bool put_ok = false;
  std::thread([&] { put_ok = objects::owned_objects_put(e.routing(), items, false).ok(); }).join();
  ASSERT_TRUE(put_ok);
  EXPECT_GE(belt::lent_pool().figures().pool_hits, hits + 2) << "the put's buffers did not come from the pool";
  uint64_t words = 0;
  for (size_t k = 0; k < e.list.size(); ++k) {
    const uint64_t end = e.list[k]->durable_end.load();
    ASSERT_GT(end, before[k]);
    const int fd = ::open(e.logs[k]->path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> bytes(end - before[k]);
    ASSERT_EQ(::pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(before[k])),
              static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    for (uint64_t at = 0; at + 8 <= bytes.size(); at += 8, ++words) {
      uint64_t w;
      std::memcpy(&w, bytes.data() + at, 8);
      ASSERT_NE(w, kMarker) << "log " << k << " byte " << before[k] + at << " kept a pool buffer's old bytes";
    }
  }
  EXPECT_GE(words, 300u * 2 * 4096 / 8);
  auto plan = objects::objects_plan_fetch(e.routing(), std::vector<uint64_t>{1, 150, 300}, ~0ull, false);
  ASSERT_TRUE(plan.ok());
  std::vector<uint8_t> out(plan.value().total);
  ASSERT_TRUE(objects::owned_objects_get(e.routing(), plan.value(), out.data(), out.size(), false).ok());
  std::vector<uint8_t> want = data[0];
  want.insert(want.end(), data[149].begin(), data[149].end());
  want.insert(want.end(), data[299].begin(), data[299].end());
  EXPECT_EQ(out, want);
}

// Small objects alternate head pages and block pages in every log: the
// pages the put answers are its objects' own, every object reads back
// before and after a reopen, and an object put again reads its new bytes.
TEST(OwnedObjects, SmallRunsOverFourLogsCountTheirOwnPagesOnly) {
  Engines e(4);
  std::vector<std::vector<uint8_t>> data;
  std::vector<objects::ObjectPutItem> items;
  for (uint64_t id = 1; id <= 70; ++id) data.push_back(random_bytes(4096, static_cast<uint32_t>(id)));
  for (uint64_t id = 1; id <= 70; ++id) {
    objects::ObjectPutItem it;
    it.id = id;
    it.len = 4096;
    it.part = data[id - 1];
    it.head_inline = 20;
    items.push_back(it);
  }
  const auto check = [&](const char* when) {
    std::vector<uint64_t> ids;
    for (auto& it : items) ids.push_back(it.id);
    auto plan = objects::objects_plan_fetch(e.routing(), ids, ~0ull, false);
    ASSERT_TRUE(plan.ok()) << when << plan.error().text();
    std::vector<uint8_t> out(plan.value().total);
    auto kept = objects::owned_objects_get(e.routing(), plan.value(), out.data(), out.size(), false);
    ASSERT_TRUE(kept.ok()) << when << kept.error().text();
    ASSERT_EQ(kept.value(), 70u * 4096) << when;
    for (size_t k = 0; k < 70; ++k) {
      EXPECT_EQ(std::memcmp(out.data() + 4096 * k, data[k].data(), 4096), 0) << when << " id " << k + 1;
    }
  };
  auto put = objects::owned_objects_put(e.routing(), items, false);
  ASSERT_TRUE(put.ok()) << put.error();
  EXPECT_EQ(put.value().written, 70u);
  EXPECT_EQ(put.value().pages, 140u);  // two pages an object, the pads between them not counted
  check("after the put");
  for (size_t k = 0; k < 70; k += 3) data[k] = random_bytes(4096, static_cast<uint32_t>(1000 + k));
  for (size_t k = 0; k < 70; ++k) items[k].part = data[k];
  auto again = objects::owned_objects_put(e.routing(), items, false);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again.value().pages, 140u);
  check("after a second put");
  e.reopen();
  check("after a reopen");
}

// A run that fits its page, one cell damaged on the device at a time: the
// get answers the object broken with the first damaged container's index
// and every other object whole.
TEST(OwnedObjects, ADamagedCellOfAFittingRunNamesItsContainer) {
  struct Damage {
    uint64_t cell;
    uint64_t at;  // byte of the cell container
    uint8_t value;
  };
  // 1,000 bytes: a head, one manifest container and 23 cells, the last of 32 bytes.
  const Damage table[] = {{0, 60, 9},   {0, 1, 43},    {5, 0, 0x36}, {7, 8, 0xEE}, {21, 63, 1},
                          {22, 1, 44},  {22, 60, 0},   {21, 1, 32},  {11, 13, 7},  {0, 0, 0x33}};
  for (const Damage& d : table) {
    Engines e(1);
    std::vector<std::vector<uint8_t>> data;
    std::vector<objects::ObjectPutItem> items;
    for (uint64_t id = 1; id <= 3; ++id) data.push_back(random_bytes(1000, static_cast<uint32_t>(id)));
    for (uint64_t id = 1; id <= 3; ++id) {
      objects::ObjectPutItem it;
      it.id = id;
      it.len = 1000;
      it.part = data[id - 1];
      it.head_inline = 20;
      items.push_back(it);
    }
    ASSERT_TRUE(objects::owned_objects_put(e.routing(), items, false).ok());
    const std::vector<uint64_t> ids = {1, 2, 3};
    auto plan = objects::objects_plan_fetch(e.routing(), ids, ~0ull, false);
    ASSERT_TRUE(plan.ok());
    const uint64_t anchor = orvane_engine::load_le64(plan.value().heads.data() + 64 * 1 + 52);  // id 2
    (void)lifecycle::shard_close_body(*e.engines[0]);
    e.engines[0].reset();
    {
      const int fd = ::open(e.logs[0]->path().c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      const uint64_t off = anchor + 64 * (2 + d.cell) + d.at;
      ASSERT_EQ(::pwrite(fd, &d.value, 1, static_cast<off_t>(off)), 1);
      ::close(fd);
    }
    auto reopened = opening::shard_open_body(e.logs[0]->path(), false, std::nullopt, false, lifecycle::LockWait{});
    ASSERT_TRUE(reopened.ok()) << reopened.error().text();
    e.engines[0] = std::move(reopened.value());
    e.list[0] = e.engines[0].get();
    auto again = objects::objects_plan_fetch(e.routing(), ids, ~0ull, false);
    ASSERT_TRUE(again.ok());
    std::vector<uint8_t> out(again.value().total);
    auto kept = objects::owned_objects_get(e.routing(), again.value(), out.data(), out.size(), false);
    ASSERT_TRUE(kept.ok()) << kept.error().text();
    EXPECT_EQ(kept.value(), 2000u) << "cell " << d.cell << " byte " << d.at;
    EXPECT_EQ(again.value().statuses[1], 4) << "cell " << d.cell << " byte " << d.at;
    EXPECT_EQ(again.value().details[1], 2 + d.cell) << "cell " << d.cell << " byte " << d.at;
    EXPECT_EQ(std::memcmp(out.data(), data[0].data(), 1000), 0);
    EXPECT_EQ(std::memcmp(out.data() + 1000, data[2].data(), 1000), 0);
  }
}

TEST(OwnedObjects, PutThenGetEveryForm) {
  Engines e(4);
  const size_t sizes[] = {0, 5, 21, 3000, 100000};
  std::vector<std::vector<uint8_t>> data;
  std::vector<objects::ObjectPutItem> items;
  for (size_t k = 0; k < std::size(sizes); ++k) data.push_back(random_bytes(sizes[k], static_cast<uint32_t>(k)));
  for (size_t k = 0; k < std::size(sizes); ++k) {
    objects::ObjectPutItem it;
    it.id = 10 + k;
    it.len = sizes[k];
    it.part = data[k];
    it.head_inline = std::min<uint64_t>(sizes[k], 20);
    items.push_back(it);
  }
  auto put = objects::owned_objects_put(e.routing(), items, false);
  ASSERT_TRUE(put.ok()) << put.error();
  EXPECT_EQ(put.value().written, 5u);
  std::vector<uint64_t> ids;
  for (auto& it : items) ids.push_back(it.id);
  for (uint64_t id : ids) {
    EXPECT_TRUE(orvane_engine::read::id_presence(*e.list[id % 4], id).found) << id;
    const uint64_t one[1] = {id};
    EXPECT_EQ(orvane_engine::read::locate_ids(*e.list[id % 4], one).statuses[0], 1) << id;
    uint8_t c[64] = {};
    orvane_engine::read::fetch_execute(*e.list[id % 4], one, c, 64);
    EXPECT_EQ(c[0] & 0xF0, 0x10) << id;
  }
  auto plan = objects::objects_plan_fetch(e.routing(), ids, ~0ull, false);
  ASSERT_TRUE(plan.ok()) << plan.error().text();
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(plan.value().statuses[i], 1) << i << " head kind " << int(plan.value().heads[64 * i]);
  std::vector<uint8_t> out(plan.value().total);
  auto kept = objects::owned_objects_get(e.routing(), plan.value(), out.data(), out.size(), false);
  ASSERT_TRUE(kept.ok()) << kept.error().text();
  std::vector<uint8_t> want;
  for (auto& d : data) want.insert(want.end(), d.begin(), d.end());
  EXPECT_EQ(kept.value(), want.size());
  EXPECT_EQ(out, want);
}

}  // namespace

namespace {

uint64_t g_fail_at = 0;
std::optional<std::string> fail_nth(uint64_t nth) {
  if (nth == g_fail_at) return "injected write failure";
  return std::nullopt;
}

std::optional<std::string> fail_commit() { return "injected commit failure"; }

// The first write, the second write (the run heads) or the commit fails.
TEST(OwnedObjects, AFailedWriteOrCommitLeavesNoObjectReadable) {
  for (uint64_t fail_at : {0, 1, 2}) {
    SCOPED_TRACE(fail_at);
    const bool commit = fail_at == 2;
    Engines e(2);
    const std::vector<uint8_t> big = random_bytes(50000, 1), small = random_bytes(100, 2);
    std::vector<objects::ObjectPutItem> items(3);
    const std::vector<uint8_t>* parts[] = {&big, &small, &big};
    const uint64_t lens[] = {50000, 100, 3};
    for (size_t i = 0; i < 3; ++i) {
      items[i].id = i + 1;
      items[i].len = lens[i];
      items[i].part = std::span(*parts[i]).first(lens[i]);
      items[i].head_inline = std::min<uint64_t>(lens[i], 20);
    }
    g_fail_at = fail_at;
    if (commit) {
      orvane_engine::write::set_crossing_commit_fault(&fail_commit);
    } else {
      objects::set_page_write_fault(&fail_nth);
    }
    auto put = objects::owned_objects_put(e.routing(), items, false);
    objects::set_page_write_fault(nullptr);
    orvane_engine::write::set_crossing_commit_fault(nullptr);
    ASSERT_FALSE(put.ok());
    EXPECT_EQ(put.error(), commit ? "injected commit failure" : "injected write failure");
    const uint64_t ids[] = {1, 2, 3};
    auto plan = objects::objects_plan_fetch(e.routing(), ids, ~0ull, false);
    ASSERT_TRUE(plan.ok());
    EXPECT_EQ(plan.value().statuses, (std::vector<uint8_t>{0, 0, 0}));
    // Nor does a reopen, which reads the logs alone, find any of them.
    e.reopen();
    auto reopened = objects::objects_plan_fetch(e.routing(), ids, ~0ull, false);
    ASSERT_TRUE(reopened.ok());
    EXPECT_EQ(reopened.value().statuses, (std::vector<uint8_t>{0, 0, 0}));
    // The sealed extents leave the logs usable: the same put lands.
    auto again = objects::owned_objects_put(e.routing(), items, false);
    ASSERT_TRUE(again.ok()) << again.error();
    auto plan2 = objects::objects_plan_fetch(e.routing(), ids, ~0ull, false);
    ASSERT_TRUE(plan2.ok());
    EXPECT_EQ(plan2.value().statuses, (std::vector<uint8_t>{1, 1, 1}));
  }
}

}  // namespace

namespace {

TEST(OwnedObjects, ManifestChecksNameTheFailingContainer) {
  // A 10-block run over 10 shards, its head and manifest as stored.
  std::vector<store::ShardEngine*> none(10, nullptr);
  std::vector<uint32_t> routes(10);
  for (uint32_t i = 0; i < 10; ++i) routes[i] = i;
  const objects::ObjectRouting r{none, 10, routes};
  ObjectLayout l = *objects::object_layout_plan(44 * 640, 10);
  ASSERT_EQ(l.blocks, 10u);
  const uint64_t id = 20, anchor = 5 * 4096;  // home shard 0
  std::array<uint8_t, 64> h = head(1, l.stream_len, l.blocks);
  orvane_engine::store_le64(h.data() + 8, id);
  orvane_engine::store_le64(h.data() + 52, anchor);
  std::vector<uint64_t> locs(10);
  for (uint64_t b = 0; b < 10; ++b) locs[b] = objects::locator_of(b, anchor + b * 8 * 4096);
  auto check = [&](std::vector<uint64_t> values) {
    std::vector<uint8_t> run(64 * 3);
    EXPECT_EQ(objects::object_run_fill(run, l, 0, h, values, {}, 1), std::nullopt);
    return objects::run_manifest_check(r, h, run);
  };
  EXPECT_TRUE(check(locs).ok);
  EXPECT_EQ(check(locs).locators, locs);
  std::vector<uint64_t> bad = locs;
  bad[7] = objects::locator_of(3, anchor);
  EXPECT_FALSE(check(bad).ok);
  EXPECT_EQ(check(bad).detail, 2u);  // block 7 lies in manifest container 2
  bad = locs;
  bad[0] = objects::locator_of(0, anchor + 64);
  EXPECT_EQ(check(bad).detail, 1u);
}

TEST(OwnedObjects, AnAnchorWhoseRunCrossesItsPageCostsNoRead) {
  Engines e(1);
  std::array<uint8_t, 64> h = head(1, 21, 1);  // T = 3: head, manifest, one cell
  orvane_engine::store_le64(h.data() + 52, 63 * 64);  // slot 63
  const std::span<const uint8_t> anchors[] = {h};
  auto read = objects::owned_object_heads(e.routing(), anchors, {}, false);
  ASSERT_TRUE(read.ok());
  EXPECT_FALSE(read.value().outcomes[0].read);
  EXPECT_EQ(read.value().outcomes[0].code, 4);
  EXPECT_EQ(read.value().outcomes[0].detail, 0u);
  EXPECT_EQ(read.value().runs, 0u);
  // 257 anchors in resident-only mode refuse before any read.
  std::vector<std::span<const uint8_t>> many(257, std::span<const uint8_t>(h));
  auto refused = objects::owned_object_heads(e.routing(), many, {}, true);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(objects::is_would_read_device(refused.error()));
}

TEST(OwnedObjects, ALostRelocationRecordIsCountedWhileTheDeleteAnswers) {
  Engines e(1);
  // The relocation file cannot be written: a directory stands in its place.
  ASSERT_EQ(::mkdir((e.logs[0]->path() + ".reloc").c_str(), 0755) == 0 || errno == EEXIST, true);
  const std::vector<uint8_t> bytes = random_bytes(300, 5);
  objects::ObjectPutItem it;
  it.id = 3;
  it.len = 300;
  it.part = bytes;
  it.head_inline = 20;
  ASSERT_TRUE(objects::owned_objects_put(e.routing(), std::span(&it, 1), false).ok());
  const uint64_t before = objects::relocation_records_lost();
  const uint64_t ids[] = {3};
  auto deleted = objects::owned_objects_delete(e.routing(), ids);
  ASSERT_TRUE(deleted.ok()) << deleted.error();
  EXPECT_EQ(deleted.value(), 1u);
  EXPECT_EQ(objects::relocation_records_lost() - before, 2u);  // head and one manifest container
  ::rmdir((e.logs[0]->path() + ".reloc").c_str());
}

}  // namespace

namespace {

struct GetAnswer {
  bool would_read_device = false;
  bool held = false;  // the plan fetch handed over (or named) its log pages
  std::vector<uint8_t> statuses;
  std::vector<uint64_t> details;
  std::vector<uint8_t> bytes;
};

// The get of a fetched plan: its statuses, details and bytes, or whether it
// would have read the device.
void get_planned(const Engines& e, objects::GetPlan& plan, bool resident_only, GetAnswer& a) {
  a.bytes.resize(plan.total);
  auto kept = objects::owned_objects_get(e.routing(), plan, a.bytes.data(), a.bytes.size(), resident_only);
  if (!kept.ok()) {
    a.would_read_device = objects::is_would_read_device(kept.error());
    if (!a.would_read_device) ADD_FAILURE() << kept.error().text();
    return;
  }
  a.bytes.resize(kept.value());
  a.statuses = plan.statuses;
  a.details = plan.details;
}

GetAnswer get_all(const Engines& e, const std::vector<uint64_t>& ids, bool resident_only) {
  GetAnswer a;
  auto plan = objects::objects_plan_fetch(e.routing(), ids, ~0ull, resident_only);
  if (!plan.ok()) {
    a.would_read_device = objects::is_would_read_device(plan.error());
    if (!a.would_read_device) ADD_FAILURE() << plan.error().text();
    return a;
  }
  a.held = !plan.value().held.empty() || !plan.value().door.empty();
  get_planned(e, plan.value(), resident_only, a);
  return a;
}

}  // namespace

// A resident get reads fitting runs from the log pages its plan fetch held.
// After each change to the objects (a rewrite, a new size, a delete, puts
// of other ids onto the same pages, a reopen, a damaged cell) the resident
// get answers what a device get answers and what was last put, never an
// object as a page held before the change had it.
TEST(OwnedObjects, AResidentGetSeesEveryChangeAsTheDeviceGetDoes) {
  Engines e(2);
  const std::vector<uint64_t> ids = {1, 2, 3, 4, 5, 6};
  std::vector<std::vector<uint8_t>> want(ids.size() + 1);
  std::vector<bool> gone(ids.size() + 1, false);
  const auto put = [&](uint64_t id, size_t len, uint32_t seed) {
    want[id] = random_bytes(len, seed);
    gone[id] = false;
    objects::ObjectPutItem it;
    it.id = id;
    it.len = len;
    it.part = want[id];
    it.head_inline = std::min<uint64_t>(len, 20);
    auto p = objects::owned_objects_put(e.routing(), std::span(&it, 1), false);
    ASSERT_TRUE(p.ok()) << p.error();
  };
  for (uint64_t id : ids) put(id, 1000, static_cast<uint32_t>(id));
  struct Step {
    const char* what;
    std::function<void()> change;
    bool damaged;  // id 3's first cell on the device is damaged after it
  };
  const Step steps[] = {
      {"the first put", [] {}, false},
      {"a rewrite of id 2", [&] { put(2, 1000, 77); }, false},
      {"id 4 put again smaller", [&] { put(4, 300, 78); }, false},
      {"id 5 grown past its page", [&] { put(5, 9000, 79); }, false},
      {"a delete of id 1",
       [&] {
         const uint64_t one = 1;
         ASSERT_TRUE(objects::owned_objects_delete(e.routing(), std::span(&one, 1)).ok());
         gone[1] = true;
       },
       false},
      {"puts of other ids onto the same pages",
       [&] {
         for (uint64_t id = 100; id < 110; ++id) {
           std::vector<uint8_t> other = random_bytes(500, static_cast<uint32_t>(id));
           objects::ObjectPutItem it;
           it.id = id;
           it.len = other.size();
           it.part = other;
           it.head_inline = 20;
           ASSERT_TRUE(objects::owned_objects_put(e.routing(), std::span(&it, 1), false).ok());
         }
       },
       false},
      {"a delete and a put again of id 1", [&] { put(1, 1000, 80); }, false},
      {"a reopen", [&] { e.reopen(); }, false},
      {"a damaged cell of id 3",
       [&] {
         auto plan = objects::objects_plan_fetch(e.routing(), std::vector<uint64_t>{3}, ~0ull, false);
         ASSERT_TRUE(plan.ok());
         const uint64_t anchor = orvane_engine::load_le64(plan.value().heads.data() + 52);
         const size_t log = 3 % e.engines.size();
         (void)lifecycle::shard_close_body(*e.engines[log]);
         e.engines[log].reset();
         const int fd = ::open(e.logs[log]->path().c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         const uint8_t bad = 0xEE;
         ASSERT_EQ(::pwrite(fd, &bad, 1, static_cast<off_t>(anchor + 64 * 2 + 8)), 1);
         ::close(fd);
         auto reopened = opening::shard_open_body(e.logs[log]->path(), false, std::nullopt, false, lifecycle::LockWait{});
         ASSERT_TRUE(reopened.ok()) << reopened.error().text();
         e.engines[log] = std::move(reopened.value());
         e.list[log] = e.engines[log].get();
       },
       true},
  };
  for (const Step& s : steps) {
    s.change();
    // The device get brings every page onto the belt; the resident get is
    // then served without the device. A deleted id has no container to
    // serve residently (its attempt goes to the device), so the resident
    // get asks for the others.
    const GetAnswer all = get_all(e, ids, false);
    ASSERT_FALSE(all.would_read_device) << s.what;
    std::vector<uint64_t> live;
    for (uint64_t id : ids) {
      if (gone[id]) {
        EXPECT_EQ(all.statuses[id - 1], objects::kPlanDeleted) << s.what << " id " << id;
      } else {
        live.push_back(id);
      }
    }
    const GetAnswer device = get_all(e, live, false);
    const GetAnswer resident = get_all(e, live, true);
    ASSERT_FALSE(resident.would_read_device) << s.what;
    EXPECT_TRUE(resident.held) << s.what;
    EXPECT_EQ(resident.statuses, device.statuses) << s.what;
    EXPECT_EQ(resident.details, device.details) << s.what;
    EXPECT_EQ(resident.bytes, device.bytes) << s.what;
    std::vector<uint8_t> expect;
    for (size_t k = 0; k < live.size(); ++k) {
      const uint64_t id = live[k];
      if (s.damaged && id == 3) {
        EXPECT_EQ(resident.statuses[k], objects::kPlanBroken) << s.what;
        EXPECT_EQ(resident.details[k], 2u) << s.what;  // the first cell
      } else {
        EXPECT_EQ(resident.statuses[k], objects::kPlanRead) << s.what << " id " << id;
        expect.insert(expect.end(), want[id].begin(), want[id].end());
      }
    }
    EXPECT_EQ(resident.bytes, expect) << s.what;
  }
}

// The checks that keep a held page from answering: any of them refuses,
// and the run is left to the heads read.
TEST(OwnedObjects, AHeldPageAnswersOnlyTheRunItsHeadNames) {
  Engines e(1);
  const std::vector<uint8_t> data = random_bytes(1000, 5);
  objects::ObjectPutItem it;
  it.id = 7;
  it.len = data.size();
  it.part = data;
  it.head_inline = 20;
  ASSERT_TRUE(objects::owned_objects_put(e.routing(), std::span(&it, 1), false).ok());
  auto plan = objects::objects_plan_fetch(e.routing(), std::vector<uint64_t>{7}, ~0ull, false);
  ASSERT_TRUE(plan.ok());
  const std::vector<uint8_t> head(plan.value().heads.begin(), plan.value().heads.begin() + 64);
  const ObjectLayout layout = objects::object_head_decode(head);
  ASSERT_EQ(layout.fits, objects::kFits);
  const uint64_t anchor = orvane_engine::load_le64(head.data() + 52);
  const uint64_t page_at = anchor / 4096 * 4096;
  alignas(64) uint8_t page[4096];
  const int fd = ::open(e.logs[0]->path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const ssize_t got = ::pread(fd, page, 4096, static_cast<off_t>(page_at));
  ::close(fd);
  ASSERT_EQ(got, 4096);
  const uint64_t durable = e.engines[0]->durable_end.load();
  std::vector<uint8_t> out(1000);
  ASSERT_TRUE(objects::fit_run_from_page(e.routing(), head, layout, page, page_at, durable, out));
  EXPECT_EQ(out, data);
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>& head, uint8_t* page, uint64_t& at, uint64_t& durable, size_t& dst)> make;
  };
  const Case cases[] = {
      {"another page", [](auto&, auto*, uint64_t& at, auto&, auto&) { at += 4096; }},
      {"the run past the durable end", [&](auto&, auto*, auto&, uint64_t& d, auto&) { d = anchor + 64; }},
      {"a head byte differs on the page",
       [&](auto&, uint8_t* p, auto&, auto&, auto&) { p[anchor - page_at + 3] ^= 1; }},
      {"a cell differs on the page", [&](auto&, uint8_t* p, auto&, auto&, auto&) { p[anchor - page_at + 64 * 5 + 8] ^= 1; }},
      {"no destination", [](auto&, auto*, auto&, auto&, size_t& dst) { dst = 0; }},
      {"a head of another kind", [](std::vector<uint8_t>& h, auto*, auto&, auto&, auto&) { h[1] = 2; }},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> h = head;
    uint8_t copy[4096];
    std::memcpy(copy, page, sizeof copy);
    uint64_t at = page_at, d = durable;
    size_t dst = out.size();
    c.make(h, copy, at, d, dst);
    std::vector<uint8_t> o(dst);
    EXPECT_FALSE(objects::fit_run_from_page(e.routing(), h, layout, copy, at, d,
                                            dst == 0 ? std::span<uint8_t>{} : std::span<uint8_t>(o)))
        << c.what;
  }
}

// A fitting run's cells read from its page: every size of the stream's last
// cell, the bytes land exactly in the destination and nothing beside it
// moves, and a wrong kind, length, id or index byte in any cell refuses
// while the bytes a cell carries pass through as they are.
TEST(OwnedObjects, AFittingRunChecksEveryCellAndCopiesOnlyIntoItsDestination) {
  Engines e(1);
  const std::vector<uint64_t> sizes = {21, 43, 44, 45, 46, 47, 48, 88, 89, 90, 91, 92, 133, 1000, 1320, 1321};
  std::vector<std::vector<uint8_t>> data;
  std::vector<objects::ObjectPutItem> items;
  for (size_t k = 0; k < sizes.size(); ++k) data.push_back(random_bytes(sizes[k], static_cast<uint32_t>(300 + k)));
  for (size_t k = 0; k < sizes.size(); ++k) {
    objects::ObjectPutItem it;
    it.id = 500 + k;
    it.len = sizes[k];
    it.part = data[k];
    it.head_inline = 20;
    items.push_back(it);
  }
  ASSERT_TRUE(objects::owned_objects_put(e.routing(), items, false).ok());
  std::vector<uint64_t> ids;
  for (const auto& it : items) ids.push_back(it.id);
  auto plan = objects::objects_plan_fetch(e.routing(), ids, ~0ull, false);
  ASSERT_TRUE(plan.ok());
  const uint64_t durable = e.engines[0]->durable_end.load();
  const int fd = ::open(e.logs[0]->path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  constexpr size_t kGuard = 64;
  constexpr uint8_t kMark = 0xA5;
  for (size_t k = 0; k < sizes.size(); ++k) {
    SCOPED_TRACE("object of " + std::to_string(sizes[k]) + " B");
    const std::vector<uint8_t> head(plan.value().heads.begin() + 64 * k, plan.value().heads.begin() + 64 * (k + 1));
    const ObjectLayout layout = objects::object_head_decode(head);
    ASSERT_EQ(layout.fits, objects::kFits);
    const uint64_t anchor = orvane_engine::load_le64(head.data() + 52);
    const uint64_t page_at = anchor / 4096 * 4096;
    alignas(64) uint8_t page[4096];
    ASSERT_EQ(::pread(fd, page, 4096, static_cast<off_t>(page_at)), 4096);
    const auto read = [&](const uint8_t* p, std::vector<uint8_t>& got) {
      std::vector<uint8_t> area(kGuard + sizes[k] + kGuard, kMark);
      const bool ok = objects::fit_run_from_page(e.routing(), head, layout, p, page_at, durable,
                                                 std::span<uint8_t>(area.data() + kGuard, sizes[k]));
      for (size_t b = 0; b < kGuard; ++b) {
        EXPECT_EQ(area[b], kMark) << "byte " << b << " before the destination";
        EXPECT_EQ(area[kGuard + sizes[k] + b], kMark) << "byte " << b << " past the destination";
      }
      got.assign(area.begin() + kGuard, area.begin() + kGuard + static_cast<ptrdiff_t>(sizes[k]));
      return ok;
    };
    std::vector<uint8_t> got;
    ASSERT_TRUE(read(page, got));
    EXPECT_EQ(got, data[k]);
    const uint64_t first_cell = anchor - page_at + 64 * (1 + layout.manifest);
    struct Field {
      const char* what;
      size_t byte;  // within the cell; for the id and index, the step across their bytes
      bool refuses;
    };
    const Field fields[] = {{"kind", 0, true},   {"length", 1, true},     {"id", 8, true},
                            {"index", 60, true}, {"a spare byte", 2, false}, {"a carried byte", 16, false}};
    for (uint64_t j = 0; j < layout.data; ++j) {
      for (const Field& f : fields) {
        SCOPED_TRACE(std::string(f.what) + " of cell " + std::to_string(j));
        size_t at = f.byte;
        if (f.byte == 8) at = 8 + j % 8;
        if (f.byte == 60) at = 60 + j % 4;
        if (f.byte == 2) at = 2 + j % 6;
        const uint64_t len = j + 1 == layout.data ? sizes[k] - 44 * j : 44;
        if (f.byte == 16) at = 16 + j % len;
        uint8_t copy[4096];
        std::memcpy(copy, page, sizeof copy);
        copy[first_cell + 64 * j + at] ^= 0x10;
        const bool ok = read(copy, got);
        EXPECT_EQ(ok, !f.refuses);
        if (!f.refuses && ok) {
          std::vector<uint8_t> want = data[k];
          if (f.byte == 16) want[44 * j + (at - 16)] ^= 0x10;
          EXPECT_EQ(got, want);
        }
      }
    }
  }
  ::close(fd);
}

namespace {

// The file offset of cell container `ordinal` of object `id` in one of the
// logs, or none.
std::optional<std::pair<size_t, uint64_t>> find_cell(const Engines& e, uint64_t id, uint32_t ordinal) {
  for (size_t k = 0; k < e.logs.size(); ++k) {
    const int fd = ::open(e.logs[k]->path().c_str(), O_RDONLY);
    if (fd < 0) continue;
    std::vector<uint8_t> page(1 << 20);
    uint64_t at = 0;
    for (ssize_t got; (got = ::pread(fd, page.data(), page.size(), static_cast<off_t>(at))) > 0; at += got) {
      for (ssize_t c = 0; c + 64 <= got; c += 64) {
        const uint8_t* p = page.data() + c;
        if (p[0] == objects::kKindCell && orvane_engine::load_le64(p + 8) == id &&
            orvane_engine::load_le32(p + 60) == ordinal) {
          ::close(fd);
          return std::pair{k, at + static_cast<uint64_t>(c)};
        }
      }
    }
    ::close(fd);
  }
  return std::nullopt;
}

struct ColdAnswer {
  std::vector<uint8_t> statuses;
  std::vector<uint64_t> details;
  std::vector<uint8_t> bytes;
  uint64_t pages = 0;
};

ColdAnswer get_cold(Engines& e, std::span<const uint64_t> ids) {
  e.reopen();
  ColdAnswer a;
  auto plan = objects::objects_plan_fetch(e.routing(), ids, ~0ull, false);
  if (!plan.ok()) {
    ADD_FAILURE() << plan.error().text();
    return a;
  }
  a.bytes.resize(plan.value().total);
  auto kept = objects::owned_objects_get(e.routing(), plan.value(), a.bytes.data(), a.bytes.size(), false);
  if (!kept.ok()) {
    ADD_FAILURE() << kept.error().text();
    return a;
  }
  a.bytes.resize(kept.value());
  a.statuses = plan.value().statuses;
  a.details = plan.value().details;
  a.pages = plan.value().pages_read;
  return a;
}

// Gets whose blocks take several read steps (and so overlap a step's copies
// with the next step's read) answer as gets of one object each: the same
// bytes, outcomes and pages read, with and without a damaged cell in a block
// that a later step reads.
TEST(OwnedObjects, AGetOverSeveralReadStepsAnswersAsOneGetAnObject) {
  struct Case {
    const char* name;
    std::vector<uint64_t> sizes;
    size_t damaged;  // index of the object with a damaged cell, or sizes.size()
    uint32_t cell;
  };
  std::vector<Case> table;
  table.push_back({"40 objects of 1 MiB", std::vector<uint64_t>(40, 1 << 20), 40, 0});
  table.push_back({"40 objects of 1 MiB, the last one damaged", std::vector<uint64_t>(40, 1 << 20), 39, 20000});
  table.push_back({"7 objects of 9 MiB, one damaged", std::vector<uint64_t>(7, 9 << 20), 5, 100000});
  {
    std::vector<uint64_t> mixed;
    for (int k = 0; k < 12; ++k) mixed.push_back(k % 3 == 0 ? (21u << 20) + 77 : 100000 + 4096 * k);
    table.push_back({"large and small objects, a large one damaged", mixed, 9, 400000});
  }
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    Engines e(4);
    std::vector<std::vector<uint8_t>> data;
    std::vector<uint64_t> ids;
    for (size_t k = 0; k < c.sizes.size(); ++k) {
      data.push_back(random_bytes(c.sizes[k], static_cast<uint32_t>(k + 1)));
      ids.push_back(100 + k);
    }
    for (size_t k = 0; k < c.sizes.size(); k += 8) {
      std::vector<objects::ObjectPutItem> items;
      for (size_t j = k; j < std::min(c.sizes.size(), k + 8); ++j) {
        objects::ObjectPutItem it;
        it.id = ids[j];
        it.len = c.sizes[j];
        it.part = data[j];
        it.head_inline = 20;
        items.push_back(it);
      }
      auto put = objects::owned_objects_put(e.routing(), items, false);
      ASSERT_TRUE(put.ok()) << put.error();
    }
    if (c.damaged < c.sizes.size()) {
      for (auto& en : e.engines) (void)lifecycle::shard_close_body(*en);
      const auto at = find_cell(e, ids[c.damaged], c.cell);
      ASSERT_TRUE(at.has_value());
      const int fd = ::open(e.logs[at->first]->path().c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      const uint8_t bad = 0x35;
      ASSERT_EQ(::pwrite(fd, &bad, 1, static_cast<off_t>(at->second)), 1);
      ::close(fd);
    }
    const ColdAnswer all = get_cold(e, ids);
    ColdAnswer one_by_one;
    std::vector<uint8_t> want;
    for (size_t k = 0; k < ids.size(); ++k) {
      const ColdAnswer one = get_cold(e, std::span(&ids[k], 1));
      ASSERT_EQ(one.statuses.size(), 1u);
      one_by_one.statuses.push_back(one.statuses[0]);
      one_by_one.details.push_back(one.details[0]);
      one_by_one.bytes.insert(one_by_one.bytes.end(), one.bytes.begin(), one.bytes.end());
      one_by_one.pages += one.pages;
      if (k != c.damaged) want.insert(want.end(), data[k].begin(), data[k].end());
    }
    EXPECT_EQ(all.statuses, one_by_one.statuses);
    EXPECT_EQ(all.details, one_by_one.details);
    EXPECT_EQ(all.pages, one_by_one.pages);
    EXPECT_TRUE(all.bytes == want) << all.bytes.size() << " B against " << want.size();
    EXPECT_TRUE(one_by_one.bytes == want);
    for (size_t k = 0; k < ids.size(); ++k) EXPECT_EQ(all.statuses[k], k == c.damaged ? 4 : 1) << k;
  }
}

// The log pages of `key` on the process belt among the first `bytes` of its
// log, each checked against the log's own bytes.
uint64_t pages_on_belt(uint64_t key, const std::string& log, uint64_t bytes) {
  const int fd = ::open(log.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0) << log;
  std::vector<uint8_t> want(4096);
  uint64_t n = 0;
  for (uint64_t page = 0; page < bytes; page += 4096) {
    const orvane_engine::belt::PageRef ref =
        orvane_engine::belt::belt().lookup(key, orvane_engine::belt::kKindLog, page);
    if (!ref) continue;
    ++n;
    EXPECT_EQ(::pread(fd, want.data(), want.size(), static_cast<off_t>(page)), 4096);
    EXPECT_EQ(std::memcmp(ref.data(), want.data(), want.size()), 0) << "page " << page;
  }
  ::close(fd);
  return n;
}

// The belt's resident bytes summed over its stripes; each stripe's figure
// must be its entries' own.
uint64_t belt_resident_bytes() {
  uint64_t sum = 0;
  for (size_t s = 0; s < orvane_engine::belt::kBeltStripeCount; ++s) {
    const auto f = orvane_engine::belt::belt().stripe_figures(s);
    EXPECT_EQ(f.resident_bytes, f.entries * 4096) << "stripe " << s;
    sum += f.resident_bytes;
  }
  return sum;
}

uint64_t log_bytes(const std::string& log) {
  struct stat st {};
  EXPECT_EQ(::stat(log.c_str(), &st), 0) << log;
  return static_cast<uint64_t>(st.st_size);
}

std::vector<uint8_t> put_and_read_cold(Engines& e, const std::vector<std::vector<uint8_t>>& data, uint64_t first_id) {
  std::vector<uint64_t> ids;
  std::vector<objects::ObjectPutItem> items;
  for (size_t k = 0; k < data.size(); ++k) {
    objects::ObjectPutItem it;
    it.id = first_id + k;
    it.len = data[k].size();
    it.part = data[k];
    it.head_inline = 20;
    items.push_back(it);
    ids.push_back(it.id);
  }
  auto put = objects::owned_objects_put(e.routing(), items, false);
  EXPECT_TRUE(put.ok()) << put.error();
  return get_cold(e, ids).bytes;
}

// An engine that ends takes its pages off the belt, and the run memory they
// held goes back to the lent pool: its key is never drawn again, so those
// pages could only wait for eviction. An engine that stays keeps its pages,
// and an engine opened again on the same logs reads everything back.
TEST(OwnedObjects, AnEngineThatEndsGivesItsBeltPagesAndTheirMemoryBack) {
  namespace belt = orvane_engine::belt;
  ASSERT_TRUE(belt::belt().armed());
  std::vector<std::vector<uint8_t>> data, other_data;
  std::vector<uint8_t> want, other_want;
  for (uint32_t k = 0; k < 12; ++k) {
    data.push_back(random_bytes(k % 4 == 3 ? 5000 + 97 * k : (1u << 20) + 4096 * k, 1000 + k));
    want.insert(want.end(), data.back().begin(), data.back().end());
  }
  for (uint32_t k = 0; k < 3; ++k) {
    other_data.push_back(random_bytes(1u << 20, 2000 + k));
    other_want.insert(other_want.end(), other_data.back().begin(), other_data.back().end());
  }
  Engines stays(1);
  ASSERT_TRUE(put_and_read_cold(stays, other_data, 1) == other_want);
  const uint64_t stays_pages = pages_on_belt(stays.engines[0]->belt_file_key, stays.logs[0]->path(),
                                             log_bytes(stays.logs[0]->path()));
  ASSERT_GT(stays_pages, 0u);

  Engines e(3);
  ASSERT_TRUE(put_and_read_cold(e, data, 1) == want);
  std::vector<uint64_t> keys;
  uint64_t on_belt = 0;
  for (size_t i = 0; i < e.engines.size(); ++i) {
    keys.push_back(e.engines[i]->belt_file_key);
    on_belt += pages_on_belt(keys[i], e.logs[i]->path(), log_bytes(e.logs[i]->path()));
  }
  ASSERT_GT(on_belt, (12u << 20) / 4096 / 2) << "the cold get admitted too few pages to judge";
  const uint64_t in_use = belt::lent_pool().figures().in_use;
  const uint64_t resident = belt_resident_bytes();

  e.reopen();
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(pages_on_belt(keys[i], e.logs[i]->path(), log_bytes(e.logs[i]->path())), 0u) << i;
  }
  EXPECT_EQ(pages_on_belt(stays.engines[0]->belt_file_key, stays.logs[0]->path(), log_bytes(stays.logs[0]->path())),
            stays_pages);
  EXPECT_EQ(belt_resident_bytes(), resident - on_belt * 4096);
  // Every page of these engines' runs was on the belt and nothing else holds
  // them, so their run memory is all lent no more.
  EXPECT_LE(belt::lent_pool().figures().in_use + on_belt * 4096, in_use);

  // Read cold again after the end: the same bytes, from new pages.
  std::vector<uint64_t> ids;
  for (size_t k = 0; k < data.size(); ++k) ids.push_back(1 + k);
  EXPECT_TRUE(get_cold(e, ids).bytes == want);
  EXPECT_TRUE(get_cold(stays, std::vector<uint64_t>{1, 2, 3}).bytes == other_want);
}

uint64_t disk_read_total() {
  uint64_t sum = 0;
  for (uint64_t v : orvane_engine::runtime::disk_read_bytes_snapshot()) sum += v;
  return sum;
}

// The log pages of each engine on the belt, by offset.
std::vector<std::vector<uint64_t>> resident_pages(const Engines& e) {
  std::vector<std::vector<uint64_t>> out(e.engines.size());
  for (size_t i = 0; i < e.engines.size(); ++i) {
    const uint64_t end = log_bytes(e.logs[i]->path());
    for (uint64_t page = 0; page < end; page += 4096) {
      if (orvane_engine::belt::belt().lookup(e.engines[i]->belt_file_key, orvane_engine::belt::kKindLog, page)) {
        out[i].push_back(page);
      }
    }
  }
  return out;
}

// A cold get whose wave takes several read steps, of objects whose
// neighbours in their logs it does not ask for, leaves on the belt exactly
// the pages that gets of one object each (a step each) leave: every block
// and its read-ahead, whichever step read the block; and it reads as many
// bytes from the device, so no page twice.
TEST(OwnedObjects, AColdGetOverSeveralStepsReadsAheadAsGetsOfOneObjectEach) {
  ASSERT_TRUE(orvane_engine::belt::belt().armed());
  for (const size_t engines : {size_t{1}, size_t{3}}) {
    SCOPED_TRACE(std::to_string(engines) + " engines");
    Engines e(engines);
    std::vector<std::vector<uint8_t>> data;
    for (uint32_t k = 0; k < 60; ++k) data.push_back(random_bytes((1u << 20) + 4096 * (k % 7) + 97 * k, 3000 + k));
    ASSERT_FALSE(put_and_read_cold(e, data, 1).empty());
    // Every other object: 30 of about 1.5 MiB of pages, more than one step.
    std::vector<uint64_t> ids;
    std::vector<uint8_t> want;
    for (uint64_t id = 1; id <= 60; id += 2) {
      ids.push_back(id);
      want.insert(want.end(), data[id - 1].begin(), data[id - 1].end());
    }
    e.reopen();
    uint64_t read0 = disk_read_total();
    const ColdAnswer all = [&] {
      ColdAnswer a;
      auto plan = objects::objects_plan_fetch(e.routing(), ids, ~0ull, false);
      EXPECT_TRUE(plan.ok()) << plan.error().text();
      a.bytes.resize(plan.value().total);
      auto kept = objects::owned_objects_get(e.routing(), plan.value(), a.bytes.data(), a.bytes.size(), false);
      EXPECT_TRUE(kept.ok()) << kept.error().text();
      a.pages = plan.value().pages_read;
      return a;
    }();
    const uint64_t device_all = disk_read_total() - read0;
    const std::vector<std::vector<uint64_t>> after_all = resident_pages(e);
    EXPECT_TRUE(all.bytes == want);
    ASSERT_GT(all.pages * 4096, 40u << 20) << "the get took one step";

    e.reopen();
    read0 = disk_read_total();
    std::vector<uint8_t> one_by_one;
    for (const uint64_t id : ids) {
      auto plan = objects::objects_plan_fetch(e.routing(), std::span(&id, 1), ~0ull, false);
      ASSERT_TRUE(plan.ok()) << plan.error().text();
      std::vector<uint8_t> out(plan.value().total);
      auto kept = objects::owned_objects_get(e.routing(), plan.value(), out.data(), out.size(), false);
      ASSERT_TRUE(kept.ok()) << kept.error().text();
      one_by_one.insert(one_by_one.end(), out.begin(), out.end());
    }
    const uint64_t device_one = disk_read_total() - read0;
    const std::vector<std::vector<uint64_t>> after_one = resident_pages(e);
    EXPECT_TRUE(one_by_one == want);

    uint64_t resident = 0;
    for (size_t i = 0; i < after_all.size(); ++i) {
      EXPECT_EQ(after_all[i], after_one[i]) << "engine " << i;
      resident += after_all[i].size();
    }
    EXPECT_GT(resident * 4096, all.pages * 4096 + (4u << 20)) << "too little was read ahead to judge";
    // Gets of one object each read every page once; so must the one get.
    EXPECT_EQ(device_all, device_one);
    EXPECT_LE(device_all, resident * 4096 + 4096 * engines);
  }
}

}  // namespace

namespace {

// One resident-only attempt through the resident door or through the
// general plan fetch alone, with what it counted.
struct Attempt : GetAnswer {
  bool door = false;  // the plan came from the resident door
  uint64_t batch_hits = 0, heads_read = 0, pages_read = 0, belt_hits = 0, belt_misses = 0, fetch_ids = 0;
};

Attempt resident_attempt(const Engines& e, const std::vector<uint64_t>& ids, bool general,
                         const std::function<void()>& between = {}) {
  namespace runtime = orvane_engine::runtime;
  using runtime::Counter;
  Counter& batch_hits = runtime::page_extra[runtime::PageExtra::kBeltBatchHits];
  Counter& heads = runtime::object_extra[runtime::ObjectExtra::kHeadsRead];
  Counter& pages = runtime::object_extra[runtime::ObjectExtra::kPagesRead];
  Counter& fetch_ids = runtime::op_extra[runtime::OpExtra::kFetchBatchIds];
  const uint64_t b0 = batch_hits.load(), h0 = heads.load(), p0 = pages.load(), f0 = fetch_ids.load();
  const uint64_t bh0 = belt::belt().counted_hits(), bm0 = belt::belt().counted_misses();
  Attempt a;
  const auto finish = [&] {
    a.batch_hits = batch_hits.load() - b0;
    a.heads_read = heads.load() - h0;
    a.pages_read = pages.load() - p0;
    a.fetch_ids = fetch_ids.load() - f0;
    a.belt_hits = belt::belt().counted_hits() - bh0;
    a.belt_misses = belt::belt().counted_misses() - bm0;
  };
  auto plan = general ? objects::objects_plan_fetch_general(e.routing(), ids, ~0ull, true)
                      : objects::objects_plan_fetch(e.routing(), ids, ~0ull, true);
  if (!plan.ok()) {
    a.would_read_device = objects::is_would_read_device(plan.error());
    if (!a.would_read_device) ADD_FAILURE() << plan.error().text();
    finish();
    return a;
  }
  a.door = !plan.value().door.empty();
  if (between) between();
  get_planned(e, plan.value(), true, a);
  finish();
  return a;
}

}  // namespace

// The resident door answers every resident get as the general plan fetch
// with its held pages answers it: the same statuses, details and bytes and
// the same counts (belt finds, batch hits, heads and pages read), over 1, 2
// and 3 engines, with ids sharing pages in and out of order, repeated, of
// every size, and whatever it cannot serve whole (an absent or deleted id,
// a head page gone from the belt, a damaged cell) answered as the general
// way answers it. A run page that leaves the belt between the door's plan
// and the get is read the general way, never from stale memory.
TEST(OwnedObjects, TheResidentDoorAnswersAsTheGeneralPlanFetch) {
  for (const size_t engines : {1u, 2u, 3u}) {
    Engines e(engines);
    std::vector<std::vector<uint8_t>> want(64);
    const size_t sizes[] = {1000, 1000, 1000, 300, 10, 1000, 4000, 1000, 9000, 1000, 700, 1000};
    std::vector<objects::ObjectPutItem> items;
    for (uint64_t id = 1; id < 41; ++id) {
      want[id] = random_bytes(sizes[id % std::size(sizes)], static_cast<uint32_t>(id * 7 + engines));
      objects::ObjectPutItem it;
      it.id = id;
      it.len = want[id].size();
      it.part = want[id];
      it.head_inline = std::min<uint64_t>(it.len, 20);
      items.push_back(it);
    }
    ASSERT_TRUE(objects::owned_objects_put(e.routing(), items, false).ok());
    const uint64_t deleted = 41;
    {
      objects::ObjectPutItem it;
      it.id = deleted;
      it.len = 1000;
      const std::vector<uint8_t> d = random_bytes(1000, 3);
      it.part = d;
      it.head_inline = 20;
      ASSERT_TRUE(objects::owned_objects_put(e.routing(), std::span(&it, 1), false).ok());
      ASSERT_TRUE(objects::owned_objects_delete(e.routing(), std::span(&deleted, 1)).ok());
    }
    std::vector<uint64_t> in_order;
    for (uint64_t id = 1; id < 41; ++id) in_order.push_back(id);
    std::vector<uint64_t> reversed(in_order.rbegin(), in_order.rend());
    reversed.insert(reversed.begin() + 5, {12, 12, 3});
    std::vector<uint64_t> with_absent = in_order;
    with_absent.insert(with_absent.begin() + 20, 9999);
    std::vector<uint64_t> with_deleted = in_order;
    with_deleted.insert(with_deleted.begin() + 9, deleted);
    const auto warm = [&] {
      std::vector<uint64_t> all = in_order;
      all.push_back(deleted);
      ASSERT_FALSE(get_all(e, all, false).would_read_device);
    };
    // The log page of an id's head, which its fitting run starts on too.
    const auto drop_page_of = [&](uint64_t id) {
      auto plan = objects::objects_plan_fetch(e.routing(), std::vector<uint64_t>{id}, ~0ull, false);
      ASSERT_TRUE(plan.ok());
      ASSERT_EQ(plan.value().statuses[0], objects::kPlanRead);
      const uint64_t page = orvane_engine::load_le64(plan.value().heads.data() + 52) / 4096 * 4096;
      const uint64_t pages[] = {page};
      belt::belt().invalidate(e.list[id % e.list.size()]->belt_file_key, belt::kKindLog, pages);
    };
    struct Case {
      const char* what;
      const std::vector<uint64_t>* ids;
      std::function<void()> before;  // run before each of the two attempts
      bool door;                     // the door serves it
    };
    const Case cases[] = {
        {"ids in order", &in_order, warm, true},
        {"reversed, with repeats", &reversed, warm, true},
        {"an absent id", &with_absent, warm, false},
        {"a deleted id", &with_deleted, warm, false},
        {"a head page gone from the belt", &in_order, [&] { warm(); drop_page_of(20); }, false},
    };
    for (const Case& c : cases) {
      c.before();
      const Attempt door = resident_attempt(e, *c.ids, false);
      c.before();
      const Attempt general = resident_attempt(e, *c.ids, true);
      const std::string what = std::string(c.what) + ", engines " + std::to_string(engines);
      EXPECT_EQ(door.door, c.door) << what;
      EXPECT_FALSE(general.door) << what;
      EXPECT_EQ(door.would_read_device, general.would_read_device) << what;
      EXPECT_EQ(door.statuses, general.statuses) << what;
      EXPECT_EQ(door.details, general.details) << what;
      EXPECT_EQ(door.bytes, general.bytes) << what;
      if (c.door) {
        EXPECT_EQ(door.batch_hits, general.batch_hits) << what;
        EXPECT_EQ(door.heads_read, general.heads_read) << what;
        EXPECT_EQ(door.pages_read, general.pages_read) << what;
        EXPECT_EQ(door.belt_hits, general.belt_hits) << what;
        EXPECT_EQ(door.belt_misses, general.belt_misses) << what;
        EXPECT_EQ(door.fetch_ids, general.fetch_ids) << what;
        std::vector<uint8_t> expect;
        for (uint64_t id : *c.ids) expect.insert(expect.end(), want[id].begin(), want[id].end());
        EXPECT_EQ(door.bytes, expect) << what;
        EXPECT_FALSE(door.would_read_device) << what;
      }
    }
    // A run page that leaves the belt after the door's plan: the get reads
    // the run the general way (here: it would read the device), never from
    // the page's old memory; then the device answers as before.
    warm();
    const Attempt dropped = resident_attempt(e, in_order, false, [&] { drop_page_of(20); });
    if (!dropped.would_read_device) {
      std::vector<uint8_t> expect;
      for (uint64_t id : in_order) expect.insert(expect.end(), want[id].begin(), want[id].end());
      EXPECT_EQ(dropped.bytes, expect) << engines;
    }
    EXPECT_EQ(get_all(e, in_order, false).bytes, get_all(e, in_order, false).bytes);
    // A damaged cell of id 6 (1,000 bytes): the door's read of its run
    // refuses and the heads read names the cell, as the general way does.
    {
      auto plan = objects::objects_plan_fetch(e.routing(), std::vector<uint64_t>{6}, ~0ull, false);
      ASSERT_TRUE(plan.ok());
      const uint64_t anchor = orvane_engine::load_le64(plan.value().heads.data() + 52);
      const size_t log = 6 % e.engines.size();
      (void)lifecycle::shard_close_body(*e.engines[log]);
      e.engines[log].reset();
      const int fd = ::open(e.logs[log]->path().c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      const uint8_t bad = 0xEE;
      ASSERT_EQ(::pwrite(fd, &bad, 1, static_cast<off_t>(anchor + 64 * 4 + 8)), 1);
      ::close(fd);
      auto reopened = opening::shard_open_body(e.logs[log]->path(), false, std::nullopt, false, lifecycle::LockWait{});
      ASSERT_TRUE(reopened.ok()) << reopened.error().text();
      e.engines[log] = std::move(reopened.value());
      e.list[log] = e.engines[log].get();
    }
    warm();
    const Attempt door = resident_attempt(e, in_order, false);
    warm();
    const Attempt general = resident_attempt(e, in_order, true);
    EXPECT_TRUE(door.door) << engines;
    ASSERT_FALSE(door.would_read_device) << engines;
    EXPECT_EQ(door.statuses, general.statuses) << engines;
    EXPECT_EQ(door.details, general.details) << engines;
    EXPECT_EQ(door.bytes, general.bytes) << engines;
    EXPECT_EQ(door.heads_read, general.heads_read) << engines;
    EXPECT_EQ(door.pages_read, general.pages_read) << engines;
    EXPECT_EQ(door.statuses[5], objects::kPlanBroken) << engines;
    EXPECT_EQ(door.details[5], 4u) << engines;
  }
}
