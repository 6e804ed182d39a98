// The graph read-ahead after a fetch, on real engines over logs written by
// hand: the pages of the fetched records' edge destinations come onto the
// belt through the belt motors, ids the motors cannot place wait for the
// shard's next fetch, a chain of hops ends at its depth bound, and whatever
// stops the read-ahead leaves the fetch's answer as it is.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "orvane_engine/src/motor/belt_motor.hpp"
#include "orvane_engine/src/read/fetch_readahead.hpp"
#include "orvane_engine/src/motor/graph_readahead.hpp"
#include "orvane_engine/src/write/append.hpp"
#include "orvane_engine/src/lifecycle/close.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/read/fetch_exec.hpp"
#include "orvane_engine/src/opening/open.hpp"
#include "orvane_engine/src/store/store_state.hpp"
#include "orvane_engine/tests/shard_log_builder.hpp"
#include "orvane_engine/tests/engine_fixture.hpp"

namespace {

using orvane_engine::testing::open_engine;

namespace lifecycle = orvane_engine::lifecycle;
namespace store = orvane_engine::store;
namespace belt = orvane_engine::belt;
namespace runtime = orvane_engine::runtime;
namespace motor = orvane_engine::motor;
namespace io = orvane_engine::io;
using orvane_engine::testing::LogBuilder;
using orvane_engine::testing::put_le;
using orvane_engine::testing::TempLog;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kPage = 4096;
constexpr uint64_t kBig = 0x100000000ull * 16;  // past the dense range: no image

// An out-edge container of `src`: unweighted, or carrying `weight`.
LogBuilder& edge(LogBuilder& b, uint64_t src, uint64_t dst, std::optional<float> weight = std::nullopt) {
  std::vector<uint8_t> c(64, 0);
  c[0] = weight ? 0x22 : 0x20;
  put_le(c, 2, 1, 4);
  put_le(c, 6, 1, 2);
  put_le(c, 8, 0xED6E0000ull + dst, 8);
  put_le(c, 16, src, 8);
  put_le(c, 24, dst, 8);
  if (weight) {
    uint32_t bits;
    std::memcpy(&bits, &*weight, 4);
    put_le(c, 40, bits, 4);
  }
  return b.raw(c);
}

template <class F>
bool eventually(F&& f) {
  const auto end = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return f();
}

bool motors_idle() {
  return eventually([] { return motor::motor_count(motor::MotorCount::kOutstanding) == 0; });
}

uint64_t offset_of(store::ShardEngine& e, uint64_t id) {
  uint64_t off = store::kNoOffset;
  orvane_engine::read::resolve_ids_to_offsets(e, std::span(&id, 1), std::span(&off, 1));
  return off;
}

// Whether the log page `page` is on the belt, and then with the bytes the
// test wrote there.
bool page_landed(store::ShardEngine& e, uint64_t page, const std::vector<uint8_t>& file) {
  belt::PageRef r = e.pages().belt().lookup(e.belt_file_key, belt::kKindLog, page);
  if (!r) return false;
  EXPECT_EQ(std::memcmp(r.data(), file.data() + page, kPage), 0) << "page " << page;
  return true;
}

std::vector<uint8_t> fetch(store::ShardEngine& e, const std::vector<uint64_t>& ids) {
  std::vector<uint8_t> out(64 * ids.size(), 0);
  orvane_engine::read::fetch_execute(e, ids, out.data(), out.size());
  return out;
}

// One node per page, so every hop is a page of its own:
//   page 0: A -> B (plain), C (weight 2), D (weight 0.5), A itself, X (weight 0)
//   page 1: B -> E      pages 2..5: C, D, E, X
struct Graph {
  static constexpr uint64_t A = kBig + 1, B = kBig + 2, C = kBig + 3, D = kBig + 4, E = kBig + 5, X = kBig + 6;
  TempLog log;
  std::vector<uint8_t> bytes;

  Graph() {
    LogBuilder b;
    b.node(A);
    edge(b, A, B);
    edge(b, A, C, 2.0f);
    edge(b, A, D, 0.5f);
    edge(b, A, A);
    edge(b, A, X, 0.0f);
    b.pad_page().node(B);
    edge(b, B, E).pad_page();
    for (const uint64_t id : {C, D, E, X}) b.node(id).pad_page();
    bytes = b.bytes();
    log.write(bytes);
  }
  // The container the test wrote for `id` (none: 64 zero bytes).
  std::vector<uint8_t> written(uint64_t id) const {
    for (size_t at = 0; at + 64 <= bytes.size(); at += 64) {
      uint64_t v;
      std::memcpy(&v, bytes.data() + at + 8, 8);
      if ((bytes[at] & 0xF0) == 0x10 && v == id) return {bytes.begin() + at, bytes.begin() + at + 64};
    }
    return std::vector<uint8_t>(64, 0);
  }
};

class FetchReadahead : public ::testing::Test {
 protected:
  void SetUp() override {
    // Another test of the same process may have put its own hooks in.
    orvane_engine::read::install_fetch_readahead();
    ASSERT_TRUE(belt::belt().armed());
  }
  void TearDown() override {
    EXPECT_TRUE(motors_idle());
    motor::motor_env() = motor::MotorEnv{};
  }
};

TEST_F(FetchReadahead, AFetchedNodesNeighboursLandOnTheBeltAndTheNextHopWaitsForTheNextFetch) {
  Graph g;
  auto e = open_engine(g.log);
  ASSERT_TRUE(e);
  ASSERT_FALSE(e->store->live.image_backed.load());
  const uint64_t queued = motor::motor_count(motor::MotorCount::kQueued);
  const uint64_t admitted = motor::motor_count(motor::MotorCount::kAdmitted);

  EXPECT_EQ(fetch(*e, {Graph::A}), g.written(Graph::A));
  ASSERT_TRUE(motors_idle());
  // B, C and D come in (one class each); the self-loop and the edge of
  // weight 0 bring nothing, and A's own page was read by the fetch, not
  // ahead of it.
  for (const uint64_t page : {1, 2, 3}) EXPECT_TRUE(page_landed(*e, page * kPage, g.bytes)) << page;
  for (const uint64_t page : {0, 4, 5}) EXPECT_FALSE(page_landed(*e, page * kPage, g.bytes)) << page;
  EXPECT_EQ(motor::motor_count(motor::MotorCount::kQueued) - queued, 3u);
  EXPECT_EQ(motor::motor_count(motor::MotorCount::kAdmitted) - admitted, 3u);
  // The motor read B's page and found E, which it cannot place without the
  // shard's index: E waits in the shard's backlog, one hop deeper.
  ASSERT_EQ(e->readahead_backlog->size(), 1u);

  // Any next fetch of the shard hands it over.
  EXPECT_EQ(fetch(*e, {Graph::X}), g.written(Graph::X));
  ASSERT_TRUE(motors_idle());
  EXPECT_TRUE(page_landed(*e, 4 * kPage, g.bytes));
  EXPECT_EQ(e->readahead_backlog->size(), 0u);
  lifecycle::shard_engine_drop(std::move(e));
}

std::vector<std::pair<uint64_t, uint8_t>> unplaced_seen;
void note_unplaced(std::span<const uint64_t> ids, uint8_t cls) noexcept {
  for (const uint64_t id : ids) unplaced_seen.emplace_back(id, cls);
}

// A destination that no log holds (a grid value, say) goes to the unplaced
// hook with its class, and only it.
TEST_F(FetchReadahead, DestinationsFoundInNoLogGoToTheUnplacedHook) {
  constexpr uint64_t kNode = kBig + 1, kThere = kBig + 2, kNowhere = kBig + 77;
  TempLog log;
  LogBuilder b;
  b.node(kNode);
  edge(b, kNode, kThere);
  edge(b, kNode, kNowhere);
  b.pad_page().node(kThere).pad_page();
  log.write(b.bytes());
  auto e = open_engine(log);
  ASSERT_TRUE(e);
  unplaced_seen.clear();
  const auto before = orvane_engine::read::set_unplaced_readahead_hook(&note_unplaced);
  (void)fetch(*e, {kNode});
  orvane_engine::read::set_unplaced_readahead_hook(before);
  ASSERT_TRUE(motors_idle());
  ASSERT_EQ(unplaced_seen.size(), 1u);
  EXPECT_EQ(unplaced_seen[0].first, kNowhere);
  EXPECT_EQ(unplaced_seen[0].second, 0);  // a plain edge
  lifecycle::shard_engine_drop(std::move(e));
}

// A wave hands over at most a quarter of its ids' worth of destinations,
// at least 4 and never more than 64: two hubs of 40 edges each, fetched
// among absent ids, into 80 pages of one node each.
TEST_F(FetchReadahead, AWaveHandsOverAQuarterOfItsIdsBetween4And64) {
  constexpr uint64_t kHub1 = kBig + 1, kHub2 = kBig + 2, kDest = kBig + 1000;
  TempLog log;
  LogBuilder b;
  b.node(kHub1);
  for (uint64_t k = 0; k < 40; ++k) edge(b, kHub1, kDest + k);
  b.pad_page().node(kHub2);
  for (uint64_t k = 40; k < 80; ++k) edge(b, kHub2, kDest + k);
  b.pad_page();
  for (uint64_t k = 0; k < 80; ++k) b.node(kDest + k).pad_page();
  log.write(b.bytes());
  struct Case {
    size_t ids;
    uint64_t pages;
  };
  for (const Case c : {Case{2, 4}, Case{8, 4}, Case{40, 10}, Case{400, 64}}) {
    auto e = open_engine(log);
    ASSERT_TRUE(e);
    std::vector<uint64_t> ids = {kHub1, kHub2};
    while (ids.size() < c.ids) ids.push_back(kBig + 500000 + ids.size());
    const uint64_t queued = motor::motor_count(motor::MotorCount::kQueued);
    const std::vector<uint8_t> out = fetch(*e, ids);
    EXPECT_EQ(std::memcmp(out.data(), b.bytes().data(), 64), 0);
    ASSERT_TRUE(motors_idle());
    EXPECT_EQ(motor::motor_count(motor::MotorCount::kQueued) - queued, c.pages) << c.ids << " ids";
    lifecycle::shard_engine_drop(std::move(e));
  }
}

io::IoResult<io::RawRing> refuse_ring(uint32_t) { return io::IoError::msg("no ring for this test"); }

// Whatever keeps the read-ahead from happening, the fetch answers the same.
TEST_F(FetchReadahead, ADisarmedBeltOrAMotorThatCannotStartLeavesTheAnswerAsItIs) {
  Graph g;
  const std::vector<uint64_t> ids = {Graph::A, Graph::B, kBig + 999, Graph::A};
  std::vector<uint8_t> want;
  for (const uint64_t id : ids) {
    const std::vector<uint8_t> c = g.written(id);
    want.insert(want.end(), c.begin(), c.end());
  }
  belt::Belt disarmed(0, runtime::HashKey{1, 2});
  struct Case {
    const char* name;
    belt::Belt* belt;
    decltype(&refuse_ring) ring;
    bool lands;
  };
  for (const Case& c : {Case{"disarmed belt", &disarmed, nullptr, false},
                        Case{"ring refused", nullptr, &refuse_ring, false},
                        Case{"working motor", nullptr, nullptr, true}}) {
    ASSERT_EQ(motor::belt_motor_threads(), 0u) << c.name;
    motor::motor_env().belt = c.belt;
    motor::motor_env().ring_setup = c.ring;
    auto e = open_engine(g.log);
    ASSERT_TRUE(e);
    const uint64_t queued = motor::motor_count(motor::MotorCount::kQueued);
    for (int pass = 0; pass < 2; ++pass) EXPECT_EQ(fetch(*e, ids), want) << c.name << " pass " << pass;
    ASSERT_TRUE(motors_idle()) << c.name;
    EXPECT_EQ(page_landed(*e, 2 * kPage, g.bytes), c.lands) << c.name;
    if (c.belt != nullptr) {
      EXPECT_EQ(motor::motor_count(motor::MotorCount::kQueued), queued) << c.name;
    }
    lifecycle::shard_engine_drop(std::move(e));
    motor::motor_env() = motor::MotorEnv{};
  }
}

// On a shard with an image, a record's edge to an id that only the image
// holds brings the image page onto the belt, and a weak edge to a record in
// the log brings its log page.
TEST_F(FetchReadahead, ImageOnlyAndWeakDestinationsOfAnImageBackedShard) {
  TempLog log;
  LogBuilder head;
  for (uint64_t id = 1; id <= 100; ++id) head.node(id, 1);
  log.write(head.pad_page().bytes());
  auto e = open_engine(log);
  ASSERT_TRUE(e);
  constexpr uint64_t kNode = kBig, kWeakDest = kBig + 1, kImageDest = 90;
  LogBuilder tail;
  tail.node(kNode);
  edge(tail, kNode, kImageDest);
  edge(tail, kNode, kWeakDest, 0.5f);
  // A page between the two: the plan's read of the first page may read
  // the page after it too.
  tail.pad_page().node(kBig + 2).pad_page().node(kWeakDest).pad_page();
  const std::vector<uint8_t>& bytes = tail.bytes();
  ASSERT_TRUE(orvane_engine::write::shard_append_body(*e, bytes.data(), bytes.size()).ok());
  ASSERT_TRUE(e->store->live.image_backed.load());
  belt::Belt& belt = e->pages().belt();
  const uint64_t image_page = (kImageDest + 1) * 64 & ~(kPage - 1);
  const uint64_t weak_page = offset_of(*e, kWeakDest) & ~(kPage - 1);
  ASSERT_FALSE(belt.lookup(e->belt_file_key, belt::kKindImage, image_page).present());
  ASSERT_FALSE(page_landed(*e, weak_page, log.read()));

  const std::vector<uint8_t> got = fetch(*e, {kNode});
  EXPECT_EQ(std::memcmp(got.data(), bytes.data(), 64), 0);
  ASSERT_TRUE(motors_idle());
  EXPECT_TRUE(belt.lookup(e->belt_file_key, belt::kKindImage, image_page).present());
  EXPECT_TRUE(page_landed(*e, weak_page, log.read()));
  lifecycle::shard_engine_drop(std::move(e));
}

// On a shard with an image the motors follow the chain themselves, one hop
// per page they read, and stop at the depth bound.
TEST_F(FetchReadahead, AChainOfHopsEndsAtItsDepthBound) {
  TempLog log;
  LogBuilder head;
  for (uint64_t id = 1; id <= 100; ++id) head.node(id, 1);
  log.write(head.pad_page().bytes());
  auto e = open_engine(log);
  ASSERT_TRUE(e);
  constexpr uint64_t kHops = orvane_engine::motor::kChainDepthLimit;
  LogBuilder chain;
  for (uint64_t k = 0; k <= kHops + 3; ++k) {
    chain.node(kBig + k);
    edge(chain, kBig + k, kBig + k + 1).pad_page();
  }
  const std::vector<uint8_t>& bytes = chain.bytes();
  ASSERT_TRUE(orvane_engine::write::shard_append_body(*e, bytes.data(), bytes.size()).ok());
  ASSERT_TRUE(e->store->live.image_backed.load());
  const std::vector<uint8_t> file = log.read();
  const uint64_t cut = motor::chain_depth_cut_ids();

  const std::vector<uint8_t> got = fetch(*e, {kBig});
  EXPECT_EQ(std::memcmp(got.data(), file.data() + offset_of(*e, kBig), 64), 0);
  ASSERT_TRUE(motors_idle());
  // Node k is k hops from the fetched node.
  for (uint64_t k = 1; k <= kHops + 3; ++k) {
    EXPECT_EQ(page_landed(*e, offset_of(*e, kBig + k) & ~(kPage - 1), file), k <= kHops) << "hop " << k;
  }
  EXPECT_EQ(motor::chain_depth_cut_ids() - cut, 1u);
  lifecycle::shard_engine_drop(std::move(e));
}

}  // namespace
