/*
 * Checks slot addressing and slot soundness on slots built in memory, with no image file involved.
 * The first test sends ids through their route to a slot position and back to an id. The second
 * hands 64-byte slots to image_slot_sound together with the id asked for and compares the verdict;
 * slot() builds most of its inputs.
 */
#include "orvane_engine/src/store/slot_repair.hpp"

#include <gtest/gtest.h>

#include <array>

#include "orvane_engine/src/image/arith_file.hpp"

namespace image = orvane_engine::image;
namespace store = orvane_engine::store;

namespace {

std::array<uint8_t, 64> slot(uint8_t kind, uint8_t byte1, uint64_t id) {
  std::array<uint8_t, 64> c{};
  c[0] = kind;
  c[1] = byte1;
  c[2] = 1;
  // The id lies little-endian in bytes 8 to 15, the field a sound slot must match with the id
  // asked for.
  image::store_u64(c.data() + 8, id);
  return c;
}

}  // namespace

// A sweep knows a slot only by its position: the id it derives must be the
// id the slot addressing puts there, in both images of every partition.
TEST(SlotRepair, SlotPositionsGiveBackTheirIds) {
  for (uint64_t n : {1, 2, 3, 4, 7}) {
    for (uint64_t k = 0; k < n; ++k) {
      for (uint64_t id = 0; id < 3000; ++id) {
        switch (image::route_of(id, n, k)) {
          case image::Route::kOwn:
            EXPECT_EQ(store::arith_slot_id(image::arith_slot_of(id, n), n, k), id) << n << " " << k;
            break;
          case image::Route::kVector:
            EXPECT_EQ(store::vector_slot_id(image::vector_slot_of(id, n), n, k), id) << n << " " << k;
            break;
          // A foreign id has no slot in partition k, so there is no position to turn back.
          case image::Route::kForeign:
            break;
        }
      }
    }
  }
}

TEST(SlotRepair, SoundSlots) {
  struct Case {
    const char* name;
    std::array<uint8_t, 64> c;
    uint64_t asked;
    bool sound;
  };
  std::array<uint8_t, 64> ff;
  ff.fill(0xFF);
  // The kind is set but the id field still reads 0, so asking for id 5 must fail.
  std::array<uint8_t, 64> zero_but_kind{};
  zero_but_kind[0] = 0x10;
  const Case cases[] = {
      {"empty", {}, 7, true},
      {"empty slot of id 0", {}, 0, true},
      {"record", slot(0x10, 0, 7), 7, true},
      {"vector container", slot(0x40, 0, 7), 7, true},
      {"presence stub", slot(0x01, 0, 7), 7, true},
      {"vector RUN header", slot(0xE0, 0x80, 7), 7, true},
      {"record of another id", slot(0x10, 0, 8), 7, false},
      {"cell line", slot(0x48, 0, 7), 7, false},
      {"tombstone", slot(0x01, 1, 7), 7, false},
      {"edge", slot(0x20, 0, 7), 7, false},
      {"object cell", slot(0x34, 0, 7), 7, false},
      {"grid cell RUN header", slot(0xE0, 0x08, 7), 7, false},
      {"0xFF run", ff, 7, false},
      {"kind without its id", zero_but_kind, 5, false},
  };
  for (const Case& c : cases) EXPECT_EQ(image::image_slot_sound(c.c.data(), c.asked), c.sound) << c.name;
}
