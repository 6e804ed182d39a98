#include "orvane_engine/src/ingest/line_pack.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace orvane_engine::ingest {
namespace {

void put_u64(uint8_t* p, uint64_t v) noexcept { std::memcpy(p, &v, 8); }

void write_record(uint8_t* rec, uint64_t id, const uint64_t (&fields)[5]) noexcept {
  rec[0] = 0x10;
  rec[2] = 1;  // generation 1
  rec[6] = 1;  // u16 1
  put_u64(rec + 8, id);
  put_u64(rec + 16, fields[0]);
  put_u64(rec + 24, fields[1]);
  put_u64(rec + 32, fields[2]);
  put_u64(rec + 40, fields[3]);
  put_u64(rec + 52, fields[4]);
}

}  // namespace

LineCounts count_line_feeds(std::span<const uint8_t> text) noexcept {
  const uint8_t* p = text.data();
  const size_t n = text.size();
  LineCounts c;
  size_t i = 0;
  const __m128i nl = _mm_set1_epi8('\n');
  const __m128i comma = _mm_set1_epi8(',');
  for (; i + 16 <= n; i += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    c.line_feeds += static_cast<uint64_t>(std::popcount(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, nl)))));
    c.commas += static_cast<uint64_t>(std::popcount(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, comma)))));
  }
  for (; i < n; ++i) {
    c.line_feeds += p[i] == '\n';
    c.commas += p[i] == ',';
  }
  return c;
}

LinePack line_pack(std::span<const uint8_t> text, uint64_t base_id) {
  LinePack out;
  if (text.empty()) return out;
  // Sized before parsing, so no record moves once written.
  const LineCounts counts = count_line_feeds(text);
  out.records.assign((std::min(counts.line_feeds, counts.commas / 4) + 1) * 64, 0);
  uint64_t fields[5] = {0, 0, 0, 0, 0};
  uint64_t value = 0;
  bool minus = false;
  uint64_t field = 0;
  uint64_t made = 0;
  // What a field of the first five says beyond its digits: a second run of
  // digits ("1 5", "2E-2"), a letter after the digits ("0xff"), a '.' or a
  // magnitude past 64 bits is a number the record cannot hold, and its line
  // is skipped rather than packed as another number.
  bool digits = false;
  bool run_ended = false;
  bool unfit = false;
  auto store = [&] {
    if (field > 4) return;
    if (minus && value > (uint64_t{1} << 63)) unfit = true;
    fields[field] = minus ? 0 - value : value;
  };
  auto next_field = [&] {
    value = 0;
    minus = false;
    digits = false;
    run_ended = false;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const uint8_t c = text[i];
    if (c >= '0' && c <= '9') {
      const uint64_t d = c - '0';
      if (field <= 4 && (run_ended || value > (UINT64_MAX - d) / 10)) unfit = true;
      value = value * 10 + d;
      digits = true;
    } else if (c == ',') {
      store();
      ++field;
      next_field();
    } else if (c == '\n') {
      store();
      if (field >= 4 && !unfit) {
        write_record(out.records.data() + made * 64, base_id + made, fields);
        ++made;
      }
      out.consumed = i + 1;
      for (uint64_t& f : fields) f = 0;
      field = 0;
      unfit = false;
      next_field();
    } else {
      if (c == '-') minus = true;
      const bool letter = (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
      if (field <= 4 && (c == '.' || (letter && digits))) unfit = true;
      if (digits) run_ended = true;
    }
  }
  out.records.resize(made * 64);
  return out;
}

}  // namespace orvane_engine::ingest
