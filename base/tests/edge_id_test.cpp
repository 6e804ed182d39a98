#include "base/src/edge_id.hpp"

#include <gtest/gtest.h>

namespace {

TEST(EdgeId, TheMixIsFixed) {
  // Ids already written into folded edges; a change here orphans them.
  static_assert(base::edge_id(1, 2, 3) == 0xF480BA9C2737135Full);
  EXPECT_EQ(base::edge_id(0xFFFFFFFFFFFFFFFFull, 0x0123456789ABCDEFull, 7), 0x652B018F0AA92647ull);
  EXPECT_EQ(base::edge_id(0, 0, 0), 0u);
  // Source and destination play different parts.
  EXPECT_NE(base::edge_id(1, 2, 3), base::edge_id(2, 1, 3));
}

}  // namespace
