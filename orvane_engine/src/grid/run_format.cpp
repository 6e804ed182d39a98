/*
 * Defines the bytes of grid headers and the ids under which runs are stored. The builders write
 * the fixed offsets that the header readers load back, so both sides must change together. Broken
 * preconditions panic instead of returning an error, so callers must validate their input first.
 */
#include "orvane_engine/src/grid/run_format.hpp"

#include <cstring>

#include "base/src/panic.hpp"
#include "orvane_engine/src/store/container.hpp"

namespace orvane_engine::grid {

// Mixes value and k with the splitmix64 steps, wrapping modulo 2^64. Ids are derived, not stored,
// so changing a constant would make existing runs unfindable.
uint64_t grid_run_id(uint64_t value, uint64_t k) {
  uint64_t x = value + (k + 1) * 0x9E3779B97F4A7C15ull;
  // Zero would mix to zero, the id of a positional run, so 1 is returned instead. The later steps
  // are reversible, so a nonzero x cannot become 0.
  if (x == 0) return 1;
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 31;
  return x;
}

const char* grid_dtype_name(uint8_t dtype) {
  static const char* const kNames[] = {"",        "u64",    "i64",    "f64",      "f32x2",     "bf16x4",
                                       "i32x2",   "u32x2",  "i16x4",  "u16x4",    "u8x8",      "mxfp4x16",
                                       "fp8e4m3x8", "e8m0x8", "bf16e4"};
  return dtype <= 14 ? kNames[dtype] : "";
}

const char* grid_subtype_name(uint8_t subtype) {
  switch (subtype & 0x7F) {
    case 8: return "column";
    case 9: return "weight";
    case 10: return "vector";
    case 11: return "extent";
    default: return "unknown";
  }
}

// Copying with memcpy permits unaligned addresses, such as the generation at offset 2, and uses
// the host's byte order.
uint64_t load_u64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
uint32_t load_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
void store_u64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
void store_u32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

Header grid_header_build(const HeaderFields& f) {
  const uint8_t sub = f.subtype & 0x7F;
  if ((sub & 0xFC) != 8) base::panic("grid_header: subtype " + std::to_string(sub) + " is not a GRID subtype");
  if (f.dtype < 1 || f.dtype > 14) base::panic("grid_header: unknown dtype " + std::to_string(f.dtype));
  if (f.cells == 0) base::panic("grid_header: a grid run holds at least one cell");
  // A nonzero id is allowed only when bit 7 of the subtype is set.
  if (f.run_id != 0 && (f.subtype & 0x80) == 0) base::panic("grid_header: a positional run carries id 0");
  if (f.locator % 64 != 0) base::panic("grid_header: the locator is not 64 B aligned");
  Header h{};
  h[0] = 0xE0;
  h[1] = f.subtype;
  store_u32(h.data() + 2, f.generation);
  h[6] = f.dtype;
  h[7] = 2;
  store_u64(h.data() + 8, f.run_id);
  store_u64(h.data() + 16, f.cells);
  store_u64(h.data() + 24, f.locator);
  for (int i = 0; i < 8; ++i) store_u32(h.data() + 32 + 4 * i, f.payload[i]);
  return h;
}

// Builds the slot 0 header that lets later slots of its page hold run headers. Count is the
// highest slot index that the placement check will accept, and the generation bytes stay zero, as
// that check requires.
Header grid_chunk_build(uint32_t count, uint64_t end) {
  Header h{};
  h[0] = 0xE0;
  h[1] = 13;
  store_u32(h.data() + 8, count);
  store_u64(h.data() + 16, end);
  store_u64(h.data() + 24, orvane_engine::kMagicGridHeader);
  return h;
}

}  // namespace orvane_engine::grid
