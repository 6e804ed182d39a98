// The topology witness: one row per branch of the decision, texts written out
// by hand.
#include "dravik/src/topology_witness.hpp"

#include <gtest/gtest.h>

namespace {

struct Row {
  const char* what;
  // Filled by position: the switch, columns, harvest count, service cpu list, then machine and
  // width counts, with physical cores last. Reordering the members of TopologyFacts would silently
  // change what the rows mean.
  dravik::TopologyFacts facts;
  bool ok;
  const char* text;
};

TEST(TopologyWitness, EachBranchGivesItsVerdictAndText) {
  // Each refused row breaks one rule and satisfies those checked before it. The carved service
  // set, for example, still adds up to its machine, 2 + 2 + 2 = 6, so the partition check passes
  // and the switch check decides; 8 + 0 + 0 = 8 does the same for the column mismatch.
  const Row rows[] = {
      {"4 cores x 2 threads, switch off, width = threads",
       {false, 4, 4, {}, 8, 8, 8, 4},
       true,
       "TOPOLOGY WITNESS ok: switch off, columns 4 = physical cores 4, fan_width 8 = the machine's threads 8"},
      {"switch on, one L3 domain holding back a core",
       {true, 3, 3, {3, 7}, 8, 6, 8, 4},
       true,
       "TOPOLOGY WITNESS ok: switch on, columns 3 + harvest 3 + service 2 = the machine's 8 cpus, fan_width 6"},
      {"the partition misses cpus of the machine (checked before the switch)",
       {true, 3, 3, {3}, 8, 6, 8, 4},
       false,
       "topology_witness_refused: the partition holds 7 cpus (columns 3 + harvest 3 + service 1), the machine 8"},
      {"switch off but a service set was carved",
       {false, 2, 2, {5, 11}, 6, 4, 6, 3},
       false,
       "topology_witness_refused: the partition switch is OFF but the engine carved a service set of 2 cpus [5, 11]: "
       "the pool runs 2 columns of 3 physical cores"},
      {"switch off, columns match cores but the width was cut",
       {false, 4, 4, {}, 8, 2, 8, 4},
       false,
       "topology_witness_refused: switch OFF, fan_width 2 but the machine has 8 threads"},
      {"switch off, columns differ from the physical cores",
       {false, 8, 0, {}, 8, 8, 8, 4},
       false,
       "topology_witness_refused: switch OFF, 8 columns for 4 physical cores"},
  };
  for (const Row& r : rows) {
    dravik::TopologyWitness w = dravik::topology_witness(r.facts);
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the label tells
    // which one failed.
    EXPECT_EQ(w.ok, r.ok) << r.what;
    EXPECT_EQ(w.text, r.text) << r.what;
  }
}

}  // namespace
