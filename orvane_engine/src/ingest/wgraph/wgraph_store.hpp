// The weight-graph store: a model's tensors as content-addressed objects in
// one directory, with a small graph of typed nodes and labelled edges.
//
// Two files: "/wgraph.run", objects in whole 4096-byte pages (a header page,
// a manifest page, then the bodies, each body on a page boundary), and
// "/wgraph.graph", one 64-byte node or edge record per page. Both grow only.
// Every read and write is whole pages at page offsets from page-aligned
// memory, so both work with O_DIRECT; a file system that refuses O_DIRECT
// gets the same pattern through buffered files, with a notice.
//
// An object's content (its parts' lengths and bytes) is addressed by SHA-256:
// content written since the store was opened or rebuilt is not written
// again, and the gid that holds it is answered. Opening a store runs the
// rebuild, so gids, nodes and edges on disk are known from the start; the
// digests of objects found on disk are not (reading every body would cost a
// whole pass), so their content may be written again.
//
// Thread-safety: the state is a reference-counted snapshot behind a
// reader-writer lock, copied on write when a reader holds it. Appends to
// each file reserve their offset and write under the file's process-wide
// lock (file_tails.hpp), so any number of threads and handles may write one
// store at once.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/src/result.hpp"
#include "orvane_engine/src/ingest/wgraph/file_tails.hpp"
#include "orvane_engine/src/io/file_io.hpp"

namespace orvane_engine::ingest {

using Digest = std::array<uint8_t, 32>;

struct SubTensorEntry {
  std::vector<uint64_t> shape;  // at most four dimensions for objects found by a rebuild
  uint64_t offset = 0;          // in the object's bodies region
  uint64_t length = 0;
  uint32_t dtype = 0;
};

struct ObjectRecord {
  std::vector<SubTensorEntry> entries;
  uint64_t gid = 0;
  uint64_t start = 0;   // run-file offset of the header page
  uint64_t bodies = 0;  // run-file offset of the bodies region
  uint64_t bodies_bytes = 0;
};

struct GidTarget {
  enum class Kind : uint8_t { kObject, kNode };
  Kind kind = Kind::kObject;
  uint64_t value = 0;  // object index, or node tag
  bool operator==(const GidTarget&) const = default;
};

struct DigestHash {
  size_t operator()(const Digest& d) const noexcept {
    size_t h;
    static_assert(sizeof h <= sizeof(Digest));
    __builtin_memcpy(&h, d.data(), sizeof h);
    return h;
  }
};

struct WeightGraphState {
  std::vector<ObjectRecord> objects;
  std::unordered_map<uint64_t, GidTarget> gids;
  // Content digest to the index of the object that holds it.
  std::unordered_map<Digest, uint64_t, DigestHash> digests;
  std::unordered_map<uint64_t, std::vector<std::pair<uint64_t, uint64_t>>> adjacency;  // src -> (dst, rel)
};

// One sub-tensor handed to the object write.
struct TensorPart {
  std::vector<uint64_t> shape;
  uint32_t dtype = 0;
  std::span<const uint8_t> bytes;
  // The bytes start on a page and are followed by zeros to a whole page (at
  // least one page in all): a lone such part is written from where it lies.
  bool page_padded = false;
};

// The system calls of a store, so a test can refuse O_DIRECT or fail writes.
struct WgraphSys {
  io::OpenFn open = io::kernel_open;
  io::PwriteFn pwrite = ::pwrite;
};

inline constexpr uint64_t kWgPage = 4096;
inline constexpr size_t kMaxParts = 60;

class WeightGraphStore {
 public:
  // Creates the directory (and its parents) when missing, opens or creates
  // both files and rebuilds the state from them.
  static base::Result<std::unique_ptr<WeightGraphStore>> open(const std::string& dir, const WgraphSys& sys = {});

  WeightGraphStore(const WeightGraphStore&) = delete;
  WeightGraphStore& operator=(const WeightGraphStore&) = delete;
  ~WeightGraphStore();

  // The gid that holds the parts' content: `gid`, or an earlier gid whose
  // object has the same digest (then `gid` becomes its alias and nothing is
  // written). Panics for gid 0 or a part count outside 1..=60; refuses gid
  // 2^64 - 1, after which no gid is left (callers of outside lists check
  // them all first with wgraph_object_refusal).
  base::Result<uint64_t> object_write(uint64_t gid, std::span<const TensorPart> parts);

  // A new node of `tag` at the next gid (used up even when the write fails);
  // refused once gid 2^64 - 1 is taken (next_gid 0: gid 0 is reserved).
  base::Result<uint64_t> add_node(uint64_t tag);
  base::Status add_edge(uint64_t src, uint64_t dst, uint64_t rel);
  // Appends one 64-byte record as a graph page.
  base::Status append_record(std::span<const uint8_t, 64> record);

  // Rebuilds the state from the two files; the number of objects found. A
  // run-file page where an object should start but none does (a damaged
  // header, an unfinished write) is said on standard error; the objects
  // after it are found again, and new objects go past the file's end, never
  // over bytes the scan could not account for.
  base::Result<uint64_t> scan_rebuild();

  // Records the store number and registers the run file's device.
  void set_store_id(uint64_t id);

  // A reference to the current state; it never changes under its holder.
  std::shared_ptr<const WeightGraphState> snapshot() const;

  const std::string& path() const noexcept { return path_; }
  uint64_t next_gid() const noexcept { return next_gid_.load(std::memory_order_acquire); }
  uint64_t store_id() const noexcept { return store_id_.load(std::memory_order_acquire); }
  bool run_direct() const noexcept { return run_direct_; }
  uint64_t end() const;
  int run_fd() const noexcept { return run_fd_; }
  int graph_fd() const noexcept { return graph_fd_; }

 private:
  WeightGraphStore() = default;
  // The state made exclusive for a writer. REQUIRES: lock_ held for writing.
  WeightGraphState& exclusive_state();
  base::Status write_pages(int fd, const uint8_t* src, uint64_t len, uint64_t offset);

  std::string path_;
  std::atomic<uint64_t> next_gid_{1};
  std::atomic<uint64_t> store_id_{0};
  mutable std::shared_mutex lock_;
  std::shared_ptr<WeightGraphState> state_;
  int run_fd_ = -1;
  int graph_fd_ = -1;
  bool run_direct_ = false;
  std::shared_ptr<FileTail> run_tail_;
  std::shared_ptr<FileTail> graph_tail_;
  WgraphSys sys_;
};

// Why an object of `gid` and `parts` parts cannot be written, as the
// object write would refuse or panic: gid 0 (reserved), gid 2^64 - 1 (no
// gid after it), a part count outside 1..=60.
base::Status wgraph_object_refusal(uint64_t gid, size_t parts);

// The SHA-256 of the parts' lengths (u64 little-endian, in order) followed by
// their bytes (in order); shapes and dtypes take no part.
Digest wgraph_digest(std::span<const TensorPart> parts);

// Opens a store file read-write (created 0644) with O_DIRECT, else buffered
// with the notice on standard error; the descriptor and whether it is direct.
// Only a regular file is opened (a device or a FIFO is refused, named); the
// errors name the file.
base::Result<std::pair<int, bool>> wgraph_open_file(const std::string& path, const WgraphSys& sys = {});

}  // namespace orvane_engine::ingest
