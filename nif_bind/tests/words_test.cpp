/*
 * Checks that little-endian words are read from whole 8-byte groups only and are written back to
 * the same bytes.
 */
#include "nif_bind/words.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(U64s, WholeGroupsOnlyLittleEndian) {
  std::vector<uint8_t> twelve = {1, 0, 0, 0, 0, 0, 0, 0x80, 9, 9, 9, 9};
  EXPECT_EQ(nif::u64s_from_binary(twelve), std::vector<uint64_t>{0x8000000000000001ULL});
  std::vector<uint8_t> seven(7, 0xFF);
  EXPECT_TRUE(nif::u64s_from_binary(seven).empty());

  std::vector<uint64_t> values = {0x0102030405060708ULL, 0};
  // The second value is 0, so its eight bytes match only if the 0xAA fill is overwritten.
  std::vector<uint8_t> out(16, 0xAA);
  nif::store_u64s_le(values, out.data());
  EXPECT_EQ(out, (std::vector<uint8_t>{8, 7, 6, 5, 4, 3, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(nif::u64s_from_binary(out), values);
}

}  // namespace
