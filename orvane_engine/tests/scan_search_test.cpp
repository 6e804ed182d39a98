// Which containers the search's live scan counts (id-keyed: one current
// version each) and which its raw pass counts where they lie.
#include <gtest/gtest.h>

#include <array>

#include "orvane_engine/src/shard/scan_search.hpp"

namespace {

TEST(SearchKindClass, IdKeyedContainersFollowTheFamilyTable) {
  struct Case {
    uint8_t kind, subtype;
    bool id_keyed;
  };
  for (const Case& c : {Case{0x10, 0, true}, Case{0x1F, 0xFF, true}, Case{0x41, 0, true}, Case{0x48, 0, false},
                        Case{0x4F, 0, true}, Case{0xE0, 0x80, true}, Case{0xE0, 0x88, false},
                        Case{0xE0, 0x8C, true}, Case{0xE0, 0xF8, true}, Case{0xE3, 0x7F, false},
                        Case{0x00, 0, false}, Case{0x01, 0, false}, Case{0x20, 0, false}, Case{0x30, 0, false},
                        Case{0xD0, 0, false}, Case{0xF0, 0x80, false}}) {
    std::array<uint8_t, 64> container{};
    container[0] = c.kind;
    container[1] = c.subtype;
    EXPECT_EQ(orvane_engine::shard::is_id_keyed(container.data()), c.id_keyed)
        << std::hex << int(c.kind) << "/" << int(c.subtype);
  }
}

}  // namespace
