/*
 * Checks how a node's record is gathered from a log page and how the depth of a chain is counted.
 * PageWriter lays a header and its edges into a 4096-byte page, one container per 64 bytes.
 * gather_node_record then walks on from the header's position and adds destination ids to the list
 * of their weight class. The tests compare both the outcome it returns and the lists it leaves.
 */
#include "orvane_engine/src/motor/graph_readahead.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace orvane_engine::motor;

// A log page written container by container, as the append lays records out.
struct PageWriter {
  // Zeroed, so containers a test does not write carry neither the header's nor an edge's type
  // byte.
  std::array<uint8_t, 4096> bytes{};
  void header(uint64_t at, uint64_t id) {
    bytes[at] = 0x10;
    std::memcpy(&bytes[at + 8], &id, 8);
  }
  void edge(uint64_t at, uint64_t src, uint64_t dst, std::optional<float> weight = std::nullopt) {
    // The type depends on whether a weight is given, not on its value, so a weight of 0 is still
    // written as a weighted edge.
    bytes[at] = weight ? 0x22 : 0x20;
    std::memcpy(&bytes[at + 16], &src, 8);
    std::memcpy(&bytes[at + 24], &dst, 8);
    if (weight) std::memcpy(&bytes[at + 40], &*weight, 4);
  }
};

TEST(GatherNodeRecord, EdgeWeightsSortDestinationsIntoClasses) {
  struct Case {
    std::string name;
    std::optional<float> weight;
    int cls;  // -1: dropped
  };
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<Case> cases = {
      {"unweighted", std::nullopt, kPlain}, {"weight 1.0", 1.0f, kStrong}, {"weight 7", 7.0f, kStrong},
      {"weight 0.5", 0.5f, kWeak},          {"weight 0", 0.0f, -1},        {"weight -1", -1.0f, -1},
      {"infinite", inf, -1},                {"NaN", std::nanf(""), -1},
  };
  for (const Case& c : cases) {
    PageWriter p;
    p.header(0, 7);
    p.edge(64, 7, 99, c.weight);
    DestLists lists;
    const Gathered g = gather_node_record(p.bytes.data(), 7, 0, 64, lists);
    EXPECT_EQ(g, c.cls < 0 ? Gathered::kNone : Gathered::kTargets) << c.name;
    // A cls of -1 matches no list, so for a dropped edge all three must be empty.
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(lists.by_class[k], k == c.cls ? std::vector<uint64_t>{99} : std::vector<uint64_t>{}) << c.name;
    }
  }
}

TEST(GatherNodeRecord, TheRecordEndsAtItsPageAndAtTheFirstForeignContainer) {
  PageWriter p;
  p.header(0, 5);
  p.edge(64, 5, 10);
  p.edge(128, 5, 5);   // self-loop: nothing
  p.edge(192, 6, 11);  // another node's edge ends the record
  p.edge(256, 5, 12);  // never reached
  // These are the last two containers of the page. The edge ends exactly at byte 4096, so the walk
  // has to stop there without reading on.
  p.header(3968, 8);
  p.edge(4032, 8, 13);
  PageWriter q;
  q.header(4032, 9);

  DestLists lists;
  EXPECT_EQ(gather_node_record(p.bytes.data(), 5, 0, 64, lists), Gathered::kTargets);
  EXPECT_EQ(lists.by_class[kPlain], std::vector<uint64_t>{10});

  DestLists last;
  EXPECT_EQ(gather_node_record(p.bytes.data(), 8, 3968, 64, last), Gathered::kTargets);
  EXPECT_EQ(last.by_class[kPlain], std::vector<uint64_t>{13});

  struct Case {
    uint64_t id, position;
    Gathered want;
  };
  // A header in the last container leaves no room for edges on its page, and position 4096 is
  // already past it. Both count as crossing.
  for (const Case& c : {Case{9, 4032, Gathered::kCrossing}, Case{9, 4096, Gathered::kCrossing},
                        Case{5, 64, Gathered::kNone} /* an edge, not a header */}) {
    DestLists none;
    const PageWriter& w = c.id == 9 ? q : p;
    EXPECT_EQ(gather_node_record(w.bytes.data(), c.id, c.position, 64, none), c.want) << c.position;
    EXPECT_EQ(none.total(), 0u);
  }
}

TEST(GatherNodeRecord, StopsAtTheLimit) {
  PageWriter p;
  p.header(0, 1);
  for (uint64_t k = 1; k <= 10; ++k) p.edge(k * 64, 1, 100 + k);
  DestLists lists;
  lists.by_class[kWeak] = {1, 2};  // lists already hold two ids
  // The limit covers all the lists together, including ids already held: 2 + 3 = 5, so the walk
  // stops after 103.
  EXPECT_EQ(gather_node_record(p.bytes.data(), 1, 0, 5, lists), Gathered::kTargets);
  EXPECT_EQ(lists.by_class[kPlain], (std::vector<uint64_t>{101, 102, 103}));
}

TEST(ChainDepth, EveryHopIsDeeperAndTheLimitEndsTheChain) {
  uint32_t depth = 1;
  uint32_t hops = 0;
  // A result of 0 ends the chain. With a limit of 4 the depths would be 1, 2, 3, 4, which is 3
  // hops.
  while (const uint32_t next = next_hop(depth)) {
    EXPECT_EQ(next, depth + 1);
    depth = next;
    ++hops;
  }
  EXPECT_EQ(depth, kChainDepthLimit);
  EXPECT_EQ(hops, kChainDepthLimit - 1);
  // Adding one to this depth would wrap round, and the answer must still be the end of the chain.
  EXPECT_EQ(next_hop(UINT32_MAX), 0u);
}

}  // namespace
