// The fat-node room: read-only stores over fat images and what reads them:
// the image format, the open, node and rank reads, trailers and image states,
// the fat view a log shard builds of its own log, the overlay cache of what
// the source logs recorded since, and the graph rooms' record per engine
// (GraphSlots). Nothing writes an image through a store. Callers: the
// residency, graph, walks and vector rooms, dravik's NIFs and benchmarks.
//
// The fat-node store: a read-only ShardEngine over one fat image.
//
// open_fatnode opens the image read-only with O_DIRECT (nothing ever writes
// an image through a store, so a read-only file or mount opens too), checks
// its 64-byte header and answers an engine whose graph record carries kind
// tag 1, the node count and the node table base. Its append cursor and
// durable end are the file's size; its log index knows no id. The image is
// never locked: any number of stores may be open over one image. A store
// does not follow later changes of the file.
//
// Thread-safety: the open shares nothing until it answers; a store is then
// read by any number of threads.
#pragma once

#include <memory>
#include <string>

#include "orvane_engine/src/io/file_io.hpp"
#include "orvane_engine/src/io/ring.hpp"
#include "orvane_engine/src/store/engine.hpp"

namespace orvane_engine::fatnode {

inline constexpr const char* kBadHeaderText = "open_fatnode: not a fat-node store (bad/absent/torn header)";
inline constexpr const char* kIncompleteText =
    "open_fatnode: fat-node store INCOMPLETE (compaction killed before commit) — source store is truth";

// The refusal of a header whose node count claims more records than the file
// holds.
inline std::string node_table_misfit_text(uint64_t n, uint64_t size) {
  return "open_fatnode: a node table of " + std::to_string(n) + " records does not fit the image's " +
         std::to_string(size) + " bytes";
}

// The store, or the open's error: the refused open (its text names the path
// and the OS error), the header read's error (a file under 4096 bytes is an
// unexpected end), the two header texts above, a node count the file cannot
// hold, a refused mapping, the
// page-0 or metadata read. `open` is the open(2) the image is opened with.
io::IoResult<std::unique_ptr<store::ShardEngine>> open_fatnode(const std::string& path,
                                                              io::OpenFn open = io::kernel_open);

}  // namespace orvane_engine::fatnode
