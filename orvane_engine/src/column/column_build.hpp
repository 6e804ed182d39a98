// The column store build: "{log}.col" written anew from the arith image, one
// region per column in table order. A region's header says 0xC0 while it is
// written and 0xC3 / 0xC7 (a record holds the sentinel u64::MAX) once all its
// lines are out; the file is sized only after the last region, so a failed
// build leaves the regions that readers refuse (incomplete or absent).
//
// The image is read once per column, in whole pages; a line that lies whole
// in a page is built on the stack, a line that straddles pages waits in a
// map of open lines, and finished lines go out in runs of up to 1 MiB.
//
// Thread-safety: one build of a shard at a time (the checkpoint holds the
// image-build mutex); readers of the old file keep reading the old file.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "io_conveyor/src/ring.hpp"
#include "orvane_engine/src/store/column_table.hpp"

namespace orvane_engine::column {

using io_conveyor::IoError;
using io_conveyor::IoResult;

struct ColumnBuildAnswer {
  uint64_t store_pages = 0;  // the size of the store in pages
  uint64_t columns = 0;
  uint64_t watermark = 0;  // the log end the image covers
  bool sparse = false;     // no store: the image's ids are too sparse for columns
};

// A column holds one value for every slot of the image, filled or not: over
// ids far apart it takes far more disk than the records (one record of id
// 30,000,000 would make a 274 MB column). A column is built only while its
// region is at most kColumnDensity times the log the image covers, which
// holds every record the column copies.
inline constexpr uint64_t kColumnDensity = 8;
bool column_too_sparse(uint64_t slots, uint64_t watermark, uint64_t density = kColumnDensity);

// Builds `store_path` from the arith image at `image_path`. Refusals: an
// image that is not page-padded, a missing or incomplete header, a column
// whose lines did not all complete, and a column key above 56 (its region
// stays incomplete; the other columns are built). With a density, an image
// too sparse for columns at that density (column_too_sparse) builds nothing
// and removes the old store: the answer says sparse. Density 0 builds
// whatever the ids.
IoResult<ColumnBuildAnswer> build_column_store(const std::string& image_path, const std::string& store_path,
                                               std::span<const store::ColumnEntry> columns, uint64_t density = 0);

// The checkpoint's column step, REQUIRES: the image-build mutex held. With
// columns registered: builds the store beside the log, counts the attempt,
// moves the column admission generation on and takes the old store's pages
// off the belt. The build's error is dropped: readers refuse what it left.
// Columns left unbuilt as too sparse are counted as misses, one each.
void column_store_checkpoint_step(store::ShardEngine& engine);

}  // namespace orvane_engine::column
