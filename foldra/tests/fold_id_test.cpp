/*
 * Checks how ids are derived, from the bare hash up to the id a folded cell receives. The first
 * tests pin fold_id, value_chunk_id and edge_id to fixed numbers or to the fixtures' reference
 * hash, so a change in framing, byte order or mixing shows up at once. The last test runs a table
 * of values through a real chunk and through is_global_value, which must agree on whether an id is
 * global or scoped.
 */
#include <gtest/gtest.h>

#include "foldra/src/fold.hpp"
#include "foldra/tests/fold_fixtures.hpp"

namespace foldra {
namespace {

using testing::ChunkWriter;
using testing::le64;
using testing::ref_id;

// The digest bytes are read little-endian, so the first byte, 86, ends up as the lowest byte of
// the id. The tag is framed like any other part.
TEST(FoldId, KnownVector) {
  // SHA-256 of 01000000 43 01000000 61 01000000 62 01000000 63 begins
  // 86 ab 24 79 2c 4d 78 22.
  EXPECT_EQ(fold_id("C", {"a", "b", "c"}), 0x22784D2C7924AB86ULL);
}

TEST(FoldId, LengthFramingSeparatesParts) {
  // Without the length prefixes both calls would hash the same bytes, "Rabc".
  const uint64_t ab_c = fold_id("R", {"ab", "c"});
  const uint64_t a_bc = fold_id("R", {"a", "bc"});
  EXPECT_NE(ab_c, a_bc);
  EXPECT_EQ(ab_c, 0xCCFC3370F9FB47B1ULL);
  EXPECT_EQ(a_bc, 0x16197EEE4E96757EULL);
}

TEST(FoldId, ValueChunkIdFramesTwoU64Parts) {
  EXPECT_EQ(value_chunk_id(0x0102030405060708ULL, 3),
            ref_id("VC", {le64(0x0102030405060708ULL), le64(3)}));
}

TEST(EdgeId, HandComputedMix) {
  EXPECT_EQ(edge_id(1, 2, 3), 0xF480BA9C2737135FULL);
  EXPECT_EQ(edge_id(0x22784D2C7924AB86ULL, 0xFEDCBA9876543210ULL, 0x0123456789ABCDEFULL),
            0xB4707445B122F73FULL);
  // The rotation matters: swapping the halves of the destination changes the id.
  EXPECT_NE(edge_id(1, 0x00000001'00000002ULL, 3), edge_id(1, 0x00000002'00000001ULL, 3));
}

// The value id a one-column, one-row chunk gives its cell.
uint64_t cell_value_id(std::string_view name, std::string_view type, std::string_view value) {
  // There are no key columns, so no value can be refused as a key, and the scope of a non-global
  // value is "ns.t." plus the column name.
  ChunkWriter w;
  w.str("ns").str("t").i64(0).u32(1).str(name).str(type).u32(0).u32(0).u32(1).cell(value);
  const FoldResult res = fold_chunk(w.span());
  EXPECT_TRUE(res.ok) << res.error;
  // Ids are never 0, so returning 0 cannot match an expected id by chance.
  if (!res.ok || res.out.cell_values.size() != 8) return 0;
  uint64_t id;
  std::memcpy(&id, res.out.cell_values.data(), 8);
  return id;
}

struct ValueCase {
  const char* what;
  std::string_view name, type, value;
  bool global;
};

TEST(ValueId, GlobalOrScoped) {
  const std::string_view uuid = "123e4567-e89b-12d3-a456-426614174000";
  const ValueCase cases[] = {
      {"type uuid", "id", "uuid", "plain", true},
      {"type UUID is not global by type", "id", "UUID", "plain", false},
      {"type UUID, uuid-shaped value", "id", "UUID", "123E4567-E89B-12D3-A456-426614174000", true},
      {"name WorkEmail", "WorkEmail", "text", "plain", true},
      {"name EMAIL", "EMAIL", "text", "plain", true},
      {"name E_MAIL", "E_MAIL", "text", "plain", false},
      {"name mail", "mail", "text", "plain", false},
      {"e-mail", "c", "text", "a@b.co", true},
      {"shortest e-mail", "c", "text", "a@b.c", true},
      {"e-mail with line feed", "c", "text", "a@b.co\n", true},
      {"e-mail with two line feeds", "c", "text", "a@b.co\n\n", false},
      {"dot right after @", "c", "text", "a@.co", false},
      {"dot last", "c", "text", "a@bc.", false},
      {"no dot", "c", "text", "a@bcd", false},
      {"starts with @", "c", "text", "@b.co", false},
      {"two bytes after @", "c", "text", "a@.c", false},
      {"space before @", "c", "text", "a b@c.de", false},
      {"space after @", "c", "text", "ab@c.d e", false},
      {"tab after @", "c", "text", "ab@c.de\t", false},
      {"second @", "c", "text", "a@b@c.de", false},
      {"uuid", "c", "text", uuid, true},
      {"uuid with line feed", "c", "text", "123e4567-e89b-12d3-a456-426614174000\n", true},
      {"uuid dash moved", "c", "text", "123e456-7e89b-12d3-a456-426614174000", false},
      {"uuid dash missing", "c", "text", "123e4567e89b-12d3-a456-4266141740000", false},
      {"uuid non-hex", "c", "text", "123e4567-e89b-12d3-a456-42661417400g", false},
      {"line feed alone", "c", "text", "\n", false},
      {"empty", "c", "text", "", false},
  };
  for (const ValueCase& c : cases) {
    // The whole value is hashed, including a trailing line feed, and a global id leaves out table
    // and column.
    const uint64_t expect = c.global ? ref_id("VG", {c.value})
                                     : ref_id("VD", {"ns.t." + std::string(c.name), c.value});
    EXPECT_EQ(cell_value_id(c.name, c.type, c.value), expect) << c.what;
    EXPECT_EQ(is_global_value(c.name, c.type, c.value), c.global) << c.what;
  }
  // The id covers the line feed that the shape test ignores.
  EXPECT_NE(cell_value_id("c", "text", "a@b.co\n"), cell_value_id("c", "text", "a@b.co"));
  // A global value is one node across tables and columns.
  EXPECT_EQ(cell_value_id("x", "text", uuid), cell_value_id("y", "uuid", uuid));
}

}  // namespace
}  // namespace foldra
