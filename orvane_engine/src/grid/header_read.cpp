/*
 * Reads 64-byte run headers from an engine's log and checks them before their fields are used. An
 * id is resolved to a log offset, the page holding that offset is read and its placement checked,
 * and the header must then name the same id. Turning a header into a byte and page span is a
 * separate step that needs no engine, only the log end passed in as a bound.
 */
#include "orvane_engine/src/grid/header_read.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "orvane_engine/src/io/log_pages.hpp"
#include "orvane_engine/src/store/container.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/store/engine_services.hpp"
#include "orvane_engine/src/store/resolve.hpp"

namespace orvane_engine::grid {

namespace {

IoError invalid_input(std::string text) { return IoError::msg(std::move(text), IoError::Kind::kInvalidInput); }
IoError invalid_data(std::string text) { return IoError::msg(std::move(text), IoError::Kind::kInvalidData); }

}  // namespace

IoResult<Header> grid_header_placement_check(store::ShardEngine& engine, uint64_t a) {
  if (a % 64 != 0) return invalid_input("grid_header_misplaced: " + std::to_string(a) + " is not a container slot");
  const uint64_t page = a - a % kGridPage;
  const std::vector<uint64_t> pages{page};
  auto read = io::log_pages_read(engine.pages(), engine.log_fd, 0, pages, 1);
  if (!read.ok()) return read.error();
  const uint8_t* bytes = read.value().page(page);
  if (bytes == nullptr) return IoError::msg("grid header: page " + std::to_string(page) + " could not be read");
  // Slot index within the page. An offset 192 bytes into the page is slot 3, so the chunk in slot
  // 0 must state a count of at least 3. Slot 0 itself needs no chunk.
  const uint64_t c = (a % kGridPage) / 64;
  Header out{};
  if (c >= 1) {
    // These are the fields grid_chunk_build writes, so a change to the chunk layout there must be
    // matched here.
    const bool chunk = bytes[0] >> 4 == 0xE && bytes[1] == 13 && load_u32(bytes + 2) == 0 &&
                       load_u64(bytes + 24) == orvane_engine::kMagicGridHeader && load_u32(bytes + 8) >= c;
    if (!chunk) {
      return invalid_data("grid_header_misplaced: " + std::to_string(a) + " is slot " + std::to_string(c) +
                          " of a page whose slot 0 is not a chunk carrying it");
    }
  }
  std::copy(bytes + 64 * c, bytes + 64 * c + 64, out.begin());
  return out;
}

// Classifies the header against the bound before trusting its cell count and locator, then derives
// the span from them. Foreign headers get their own error text; everything else that is not a grid
// run shares one.
IoResult<LineSpan> grid_header_read(const Header& h, uint64_t a, uint64_t b, uint64_t count, uint64_t bound) {
  using Tag = orvane_engine::RunHeaderClass::Tag;
  const orvane_engine::RunHeaderClass cls = orvane_engine::run_header_classify(h.data(), a, bound);
  // The mask drops bit 7 and the two low bits, so subtypes 8 to 11 pass, with or without bit 7,
  // while a chunk (13) does not.
  const bool run = cls.tag == Tag::kTxRun && (h[1] & 0x7C) == 8;
  if (cls.tag == Tag::kForeign) return invalid_data(orvane_engine::foreign_grid_header_text(h.data(), a));
  if (!run) return invalid_data("grid_read_not_a_grid_run: no well-formed grid header at " + std::to_string(a));
  const uint64_t cells = load_u64(h.data() + 16);
  // Eight cells fill one line, rounded up without an addition that could wrap: 17 cells make 3
  // lines.
  const uint64_t lines = cells / 8 + (cells % 8 != 0);
  if (b + count < b || b + count > lines) {
    return invalid_input("grid_read_out_of_range: lines [" + std::to_string(b) + ", +" + std::to_string(count) +
                         ") of " + std::to_string(lines));
  }
  LineSpan s;
  s.start = load_u64(h.data() + 24) + 64 * b;
  s.end = s.start + 64 * count;
  // Start rounds down and end rounds up to whole pages; an end already on a page boundary stays
  // there, so end_page is exclusive.
  s.first_page = s.start / kGridPage * kGridPage;
  s.end_page = (s.end + kGridPage - 1) / kGridPage * kGridPage;
  s.lines = lines;
  return s;
}

IoResult<RunLookup> grid_header_of(store::ShardEngine& engine, uint64_t r) {
  const store::ResolveContext ctx = store::engine_resolve_context(engine);
  const store::Resolved where = store::shard_resolve_ids(ctx, r);
  RunLookup out;
  if (!where.found) {
    // An id that does not resolve is not an error: a nonzero id state means it was deleted, zero
    // that it is absent.
    out.state = store::id_state_one(ctx, r) != 0 ? RunLookup::kDeleted : RunLookup::kAbsent;
    return out;
  }
  auto h = grid_header_placement_check(engine, where.offset);
  if (!h.ok()) return h.error();
  const Header& c = h.value();
  // The id stored in the header must equal the one looked up, so an offset leading to another
  // run's header is reported as invalid data instead of returning the wrong run.
  if (c[0] >> 4 != 0xE || (c[1] & 0x7C) != 8 || load_u64(c.data() + 8) != r) {
    return invalid_data("grid_header_of_not_a_grid_run: id " + std::to_string(r) + " resolves to a non-grid container at " +
                        std::to_string(where.offset));
  }
  out.state = RunLookup::kFound;
  out.locator = where.offset;
  out.header = c;
  return out;
}

}  // namespace orvane_engine::grid
