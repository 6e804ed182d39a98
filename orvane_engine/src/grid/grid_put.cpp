/*
 * Checks a batch of values and hands the acceptable ones to grid_run_write in a single call,
 * giving one outcome per input value in input order. An empty engine list, an engine that is not a
 * grid store or a repeated id fails the whole call, while a bad value or source is recorded only
 * in its own outcome. Values backed by a customs file are sized up front and read later through a
 * callback during the write. Their error texts also carry information: the closing loop searches
 * them to decide whose source failed.
 */
#include "orvane_engine/src/grid/grid_put.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include "orvane_engine/src/grid/run_writer.hpp"
#include "orvane_engine/src/ingest/customs/customs_files.hpp"
#include "orvane_engine/src/store/engine.hpp"

namespace orvane_engine::grid {

namespace {

using io_conveyor::IoError;

std::optional<std::string> value_check(const GridPutValue& v, uint64_t n) {
  const std::string id = std::to_string(v.id);
  // The mask ignores the two low bits, so subtypes 8 to 11 pass.
  if ((v.subtype & 0xFC) != 8) return "grid put " + id + ": subtype " + std::to_string(v.subtype) + " is not a GRID subtype";
  if (v.dtype < 1 || v.dtype > 14) return "grid put " + id + ": unknown dtype " + std::to_string(v.dtype);
  if (v.dtype == 14) {
    return "grid put " + id +
           ": grid_dtype_reader_first: dtype 14 (bf16e4) is READ from cell v3's reader release and WRITTEN from its "
           "writer release, the next one (ledger 60: a release never first writes what the release before it cannot "
           "read)";
  }
  if (v.dtype == 12 || v.dtype == 13) {
    return "grid put " + id + ": grid_dtype_reader_first: dtype " + std::to_string(v.dtype) + " (" +
           (v.dtype == 12 ? "fp8e4m3x8" : "e8m0x8") +
           ") is READ from r11.78 and WRITTEN from r11.79 (ledger 60: a release never first writes what the release "
           "before it cannot read)";
  }
  if (v.rows == 0 || v.row_bytes == 0) {
    return "grid put " + id + ": an empty value (rows " + std::to_string(v.rows) + " x row_bytes " +
           std::to_string(v.row_bytes) + ")";
  }
  if (v.rows == 1 && v.row_bytes % 8 != 0) {
    return "grid put " + id + ": a one-row value of " + std::to_string(v.row_bytes) +
           " B is not a whole number of 8 B cells";
  }
  const uint64_t length = v.customs ? v.length : v.bytes.size();
  // Widening rows first makes the multiplication 64-bit, so the product does not wrap at 32 bits
  // before it is compared with the length.
  const uint64_t product = uint64_t{v.rows} * v.row_bytes;
  if (length != product) {
    return "grid put " + id + ": " + std::to_string(length) + " B of data for rows " + std::to_string(v.rows) +
           " x row_bytes " + std::to_string(v.row_bytes) + " = " + std::to_string(product) + " B";
  }
  if (v.subtype == 8) {
    if (v.rows != 1) {
      return "grid put " + id + ": a column value is ONE row (rows " + std::to_string(v.rows) +
             "); the writer pads it to whole lines";
    }
    // The stripe is one engine's share rounded up to 4096 B, but at least 1 MiB. With 3 engines,
    // 3,000,000 B give a share of 1,000,000, rounded to 1,003,520 and raised to 1,048,576, so the
    // value is refused. With one engine the share is the whole length and the value fits.
    const uint64_t per = length / n + (length % n != 0);
    const uint64_t stripe = std::max<uint64_t>((per + 4095) / 4096 * 4096, 1 << 20);
    if (length > stripe) {
      return "grid put " + id + ": a column value of " + std::to_string(length) + " B exceeds the stripe (" +
             std::to_string(stripe) + " B); a column run never splits";
    }
  }
  return std::nullopt;
}

// The customs file's bytes at [base + offset, + length), read through the
// customs range reads in pieces of at most 256 MiB.
io_conveyor::IoStatus customs_read(const GridPutValue& v, uint64_t offset, uint8_t* dest, uint64_t length) {
  // The offset passed in is relative to the value, and v.offset turns it into a position in the
  // file.
  uint64_t position = v.offset + offset;
  while (length > 0) {
    const uint64_t piece = std::min<uint64_t>(length, ingest::kCustomsCallBound);
    // grid_put searches failure texts for "grid_source: value ", the id and a space, so this
    // prefix must stay in step with the string it builds.
    const std::string where = "grid_source: value " + std::to_string(v.id) + " customs " + v.path;
    auto read = ingest::customs_range_read(v.path, position, position + piece);
    if (!read.ok()) {
      return IoError::msg(where + " [" + std::to_string(position) + ", " + std::to_string(position + piece) +
                          "): " + read.error());
    }
    const std::span<const uint8_t> got = ingest::customs_range_slice(read.value());
    // A short piece is an error and none of it is copied, though earlier pieces may already be in
    // dest.
    if (got.size() < piece) {
      return IoError::msg(where + " ended at " + std::to_string(position + got.size()) + " inside [" +
                              std::to_string(position) + ", " + std::to_string(position + piece) + ")",
                          IoError::Kind::kUnexpectedEof);
    }
    std::memcpy(dest, got.data(), piece);
    position += piece;
    dest += piece;
    length -= piece;
  }
  return {};
}

}  // namespace

base::Result<std::vector<GridPutOutcome>> grid_put(std::span<store::ShardEngine* const> engines,
                                                   std::span<const GridPutValue> values) {
  if (engines.empty()) return base::error("grid put: no engine");
  for (store::ShardEngine* e : engines) {
    if (!e->holds_grid_runs) return base::error("grid put: " + e->path + " is not a grid store (open it with open_grid)");
  }
  std::vector<uint64_t> ids;
  for (const GridPutValue& v : values) ids.push_back(v.id);
  // Sorting a copy brings equal ids together for adjacent_find and leaves the input order alone.
  // This runs before the per-value checks, so a twin fails the call even if one of the two would
  // have been refused.
  std::sort(ids.begin(), ids.end());
  if (auto twin = std::adjacent_find(ids.begin(), ids.end()); twin != ids.end()) {
    return base::error("grid put: value id " + std::to_string(*twin) + " twice in one call");
  }
  std::vector<GridPutOutcome> out(values.size());
  // Marks values whose outcome is already final; later passes skip them, so the first reason found
  // is the one reported.
  std::vector<bool> decided(values.size(), false);
  for (size_t i = 0; i < values.size(); ++i) {
    if (auto refused = value_check(values[i], engines.size())) {
      out[i] = {GridPutOutcome::kRefused, {}, *refused, -1};
      decided[i] = true;
    }
  }
  for (size_t i = 0; i < values.size(); ++i) {
    const GridPutValue& v = values[i];
    if (decided[i] || !v.customs) continue;
    const std::string id = std::to_string(v.id);
    const base::Result<uint64_t> sized = ingest::customs_size_of(v.path);
    if (!sized.ok()) {
      out[i] = {GridPutOutcome::kCouldNotReadSource, {}, "grid_source: value " + id + " customs " + v.path + ": " + sized.error(), -1};
      decided[i] = true;
      continue;
    }
    const uint64_t size = sized.value();
    // A sum that wraps is pinned to the maximum, so the range test below still catches it. Offset
    // 100 with length 50 ends at 150 and is turned down for a file of 140 B.
    const uint64_t end = v.offset + v.length < v.offset ? UINT64_MAX : v.offset + v.length;
    if (end > size) {
      out[i] = {GridPutOutcome::kCouldNotReadSource, {},
                "grid_source: value " + id + " customs " + v.path + " is " + std::to_string(size) +
                    " B, the value needs [" + std::to_string(v.offset) + ", " + std::to_string(end) + ")",
                -1};
      decided[i] = true;
    }
  }
  std::vector<GridWriteValue> writes;
  // Maps each write back to its input index: if the second of three values was refused, where is
  // {0, 2} and result 1 belongs to value 2.
  std::vector<size_t> where;
  for (size_t i = 0; i < values.size(); ++i) {
    if (decided[i]) continue;
    const GridPutValue& v = values[i];
    GridWriteValue w;
    w.id = v.id;
    w.subtype = v.subtype;
    w.dtype = v.dtype;
    w.rows = v.rows;
    w.row_bytes = v.row_bytes;
    w.payload = v.payload;
    w.presence = v.presence;
    w.bytes = v.bytes;
    if (v.customs) {
      // The callback refers to the caller's value and does not copy it, so the values must stay in
      // place until grid_run_write has returned.
      w.reader = [&v](uint64_t offset, uint8_t* dest, uint64_t length) { return customs_read(v, offset, dest, length); };
    }
    writes.push_back(std::move(w));
    where.push_back(i);
  }
  if (writes.empty()) return out;
  std::vector<GridWriteResult> results = grid_run_write(engines, writes);
  for (size_t j = 0; j < results.size(); ++j) {
    GridPutOutcome& o = out[where[j]];
    GridWriteResult& r = results[j];
    if (r.kind != GridWriteResult::kFailed) {
      o.kind = r.kind == GridWriteResult::kWritten ? GridPutOutcome::kWritten : GridPutOutcome::kPresent;
      // Run ids are filled in for values already present as well as for newly written ones.
      for (const RunPlace& p : r.runs) o.run_ids.push_back(p.run_id);
      continue;
    }
    // The trailing space keeps id 1 from matching a text about id 12. This test has to precede the
    // broader "grid_source:" one, which would also match the value's own failure and blame another
    // value for it.
    const std::string own = "grid_source: value " + std::to_string(values[where[j]].id) + " ";
    // The reader's texts name their value after "grid_source: value ".
    if (r.text.find(own) != std::string::npos) {
      o = {GridPutOutcome::kCouldNotReadSource, {}, r.text, -1};
    } else if (r.text.find("grid_source:") != std::string::npos) {
      o = {GridPutOutcome::kCouldNotWrite, {}, "not written: a value in its wave could not read its source (" + r.text + ")", -1};
    } else {
      // Only this branch passes on the writer's os_error; failures put down to a source carry -1.
      o = {GridPutOutcome::kCouldNotWrite, {}, r.text, r.os_error};
    }
  }
  return out;
}

}  // namespace orvane_engine::grid
