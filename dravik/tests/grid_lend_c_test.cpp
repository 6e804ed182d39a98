// The grid lend from its C caller's side (grid_lend_c_check.c) over a real
// two-engine grid store. The resources behind the set are counted as the VM
// counts them, by a stand-in of its four resource calls: a set's last
// reference runs its destructor, which releases its shards, whose engines go
// to the reaper, so a collected set and torn-down engines are the real ones.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "dravik/src/grid_lend.hpp"
#include "dravik/src/resources.hpp"
#include "dravik/tests/grid_lend_c_check.h"
#include "orvane_engine/src/grid/grid_put.hpp"
#include "orvane_engine/src/lifecycle/close.hpp"
#include "orvane_engine/src/lifecycle/engine_reaper.hpp"
#include "orvane_engine/src/opening/open.hpp"
#include "orvane_engine/tests/grid_values.hpp"
#include "orvane_engine/tests/shard_log_builder.hpp"

namespace {

// A resource block: its count and its type's destructor, then the payload.
struct FakeType {
  void (*dtor)(ErlNifEnv*, void*);
};
struct alignas(16) Block {
  std::atomic<long> refs;
  const FakeType* type;
};
Block* block_of(void* obj) { return static_cast<Block*>(obj) - 1; }

std::atomic<long> live_resources{0};

}  // namespace

extern "C" {
void* enif_alloc_resource(ErlNifResourceType* type, size_t size) {
  void* raw = std::aligned_alloc(alignof(Block), sizeof(Block) + ((size + 15) & ~size_t{15}));
  if (raw == nullptr) return nullptr;
  auto* b = new (raw) Block{{1}, reinterpret_cast<const FakeType*>(type)};
  live_resources.fetch_add(1);
  return b + 1;
}
void enif_keep_resource(void* obj) { block_of(obj)->refs.fetch_add(1); }
void enif_release_resource(void* obj) {
  Block* b = block_of(obj);
  if (b->refs.fetch_sub(1) != 1) return;
  b->type->dtor(nullptr, obj);
  b->~Block();
  std::free(b);
  live_resources.fetch_sub(1);
}
ErlNifResourceType* enif_open_resource_type_x(ErlNifEnv*, const char*, const ErlNifResourceTypeInit*,
                                              ErlNifResourceFlags, ErlNifResourceFlags*) {
  return nullptr;  // the test opens its two types itself
}
}

namespace {

namespace grid = orvane_engine::grid;
namespace opening = orvane_engine::opening;
namespace lifecycle = orvane_engine::lifecycle;
namespace store = orvane_engine::store;
using dravik::GridEngineSet;
using dravik::ShardRes;
using orvane_engine::testing::TempLog;

const FakeType kShardType{&nif::ResourceType<ShardRes>::destroy};
const FakeType kSetType{&nif::ResourceType<GridEngineSet>::destroy};

std::vector<uint8_t> bytes_of(uint64_t seed, size_t n) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed * 131 + i * 7 + (i >> 9));
  return b;
}

using orvane_engine::testing::grid_value;

// A two-engine grid store holding two values, a set
// over its engines and a set of none, and the steps the C checks call back.
class LendStore {
 public:
  LendStore() {
    nif::ResourceType<ShardRes>::handle = reinterpret_cast<ErlNifResourceType*>(const_cast<FakeType*>(&kShardType));
    nif::ResourceType<GridEngineSet>::handle =
        reinterpret_cast<ErlNifResourceType*>(const_cast<FakeType*>(&kSetType));
    std::vector<store::ShardEngine*> engines;
    for (int i = 0; i < 2; ++i) {
      logs_.push_back(std::make_unique<TempLog>("grid_lend_c"));
      auto e = opening::shard_open_body(logs_.back()->path(), false, std::nullopt, true, lifecycle::LockWait{});
      if (!e.ok()) {
        ADD_FAILURE() << e.error().text();
        return;
      }
      shards_.push_back(nif::make_resource<ShardRes>(std::move(e.value())));
      engines.push_back(&shards_.back()->box.get());
    }
    a_ = bytes_of(1, 4 * 256);
    b_ = bytes_of(2, 16 * 1024);
    auto put = grid::grid_put(engines, std::vector<grid::GridPutValue>{grid_value(7, 4, 256, a_), grid_value(8, 16, 1024, b_)});
    EXPECT_TRUE(put.ok()) << put.error();
    if (put.ok()) {
      for (const auto& o : put.value()) EXPECT_EQ(o.kind, grid::GridPutOutcome::kWritten) << o.text;
    }
    set_ = nif::make_resource<GridEngineSet>(shards_);
    none_ = nif::make_resource<GridEngineSet>(std::vector<nif::Res<ShardRes>>{});
  }
  ~LendStore() {
    set_ = {};
    none_ = {};
    shards_.clear();
    wait_reaped();
  }

  grid_lend_fixture fixture() {
    grid_lend_fixture f{};
    f.lend = reinterpret_cast<uintptr_t>(&dravik::grid_lend_c);
    f.release = reinterpret_cast<uintptr_t>(&dravik::grid_lend_release_c);
    f.abi = 3;
    f.set = reinterpret_cast<uintptr_t>(set_.get());
    f.no_engines = reinterpret_cast<uintptr_t>(none_.get());
    f.values[0] = 7;
    f.values[1] = 8;
    f.bytes[0] = a_.data();
    f.bytes[1] = b_.data();
    f.lengths[0] = a_.size();
    f.lengths[1] = b_.size();
    f.absent = 10;
    f.ctx = this;
    f.close_engines = [](void* ctx) {
      for (auto& s : static_cast<LendStore*>(ctx)->shards_) {
        auto closed = lifecycle::shard_close_body(s->box.get());
        EXPECT_TRUE(closed.ok());
      }
    };
    f.drop_set = [](void* ctx) {
      auto* st = static_cast<LendStore*>(ctx);
      st->set_ = {};
      st->shards_.clear();
    };
    f.wait_engines_freed = [](void*) { wait_reaped(); };
    return f;
  }

  static void wait_reaped() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (orvane_engine::lifecycle::reaper_in_flight() != 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(orvane_engine::lifecycle::reaper_in_flight(), 0u) << "the reaper did not tear the engines down";
  }

 private:
  std::vector<std::unique_ptr<TempLog>> logs_;
  std::vector<nif::Res<ShardRes>> shards_;
  nif::Res<GridEngineSet> set_, none_;
  std::vector<uint8_t> a_, b_;
};

using Check = int (*)(const grid_lend_fixture*, char*, size_t);

void run_check(Check check) {
  const long before = live_resources.load();
  {
    LendStore store;
    grid_lend_fixture f = store.fixture();
    char why[512] = {0};
    EXPECT_EQ(check(&f, why, sizeof why), 0) << why;
  }
  EXPECT_EQ(live_resources.load(), before) << "a resource outlived its last reference";
}

TEST(GridLendFromC, NullRulesLeaveTheArraysUnwritten) { run_check(grid_lend_c_null_rules); }

TEST(GridLendFromC, EachRequestGetsItsOwnOutcomeInOrder) { run_check(grid_lend_c_outcomes); }

TEST(GridLendFromC, LentBytesOutliveClosedEnginesAndACollectedSetUntilRelease) { run_check(grid_lend_c_lifetime); }

TEST(GridLendFromC, ThreadsLendAtOnceAndReleaseEachOthersLeases) { run_check(grid_lend_c_threads); }

}  // namespace
