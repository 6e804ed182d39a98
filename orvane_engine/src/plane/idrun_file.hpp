// The ID-run plane file "{log}.runs": a small log-structured index from ids
// to the log offsets of their newest containers, for the ids the dense image
// cannot answer.
//
// Page 0 is the manifest; runs are immutable sorted runs of 32-byte entries,
// each a header page, its data pages and a static search tree of index
// pages. Runs are only ever appended past the manifest's `next_page`, and a
// new set of runs takes effect only when the manifest is rewritten in place
// over page 0: that one 4096-byte write is the commit point, and it is made
// only after every page of the runs it names. A crash at any moment thus
// leaves the last committed manifest in force; pages written past its
// `next_page` are garbage that the next run overwrites.
//
// Every read and write is a whole page at a page-aligned offset from a
// 4096-aligned buffer; the file is opened with O_DIRECT wherever the file
// system takes it.
//
// Thread-safety: the plane has no lock of its own. Writers (OpenPlane,
// RunWriter) are used by one thread at a time under the shard's plane mutex;
// a PlaneSnapshot is immutable and safe to share between any readers.
#pragma once

#include "base/src/result.hpp"

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "io_conveyor/src/lib.hpp"
#include "io_conveyor/src/ring.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"

namespace orvane_engine::plane {

inline constexpr uint64_t kPlanePage = 4096;
inline constexpr uint64_t kEntryBytes = 32;
inline constexpr uint64_t kEntriesPerPage = kPlanePage / kEntryBytes;  // 128
inline constexpr uint64_t kKeysPerIndexPage = 512;
inline constexpr uint64_t kRootKeys = 504;
inline constexpr uint64_t kManifestSlots = 126;

// The magics are the u64 values whose big-endian bytes spell the names.
inline constexpr uint64_t kMagicPlaneV1 = 0x4B4F5256454C5032ull;  // "KORVELP2"
inline constexpr uint64_t kMagicPlaneV2 = 0x4B4F5256454C5033ull;  // "KORVELP3"
inline constexpr uint64_t kMagicRun = 0x4B4F5256454C5232ull;      // "KORVELR2"
inline constexpr uint64_t kMagicArithImage = 0x4B4F5256454C4131ull;  // "KORVELA1"

inline constexpr uint8_t kManifestSubtype = 6;
inline constexpr uint8_t kRunHeaderSubtype = 5;
// A run header's u64 at 56 when the u64 at 48 is the run's digest: of its
// root keys (header bytes 64 on) and of every data and index page, each page
// at its place in the run (run_page_digest). A run without it was written
// before runs carried one and is built again from the log.
inline constexpr uint64_t kRunDigested = 1;

// ---- Errors ------------------------------------------------------------------

// The engine's error value as the plane reports it: a kind and an OS error
// number or a text.
struct PlaneError {
  enum class Kind : uint8_t {
    kOs,
    kInvalidData,
    kInvalidInput,
    kNotFound,
    kUnexpectedEof,
    kOutOfMemory,
    kWouldBlock,
    kOther,
  };
  Kind kind = Kind::kOther;
  int os_error = 0;     // kOs only
  std::string message;  // every other kind

  static PlaneError os(int err) { return PlaneError{Kind::kOs, err, {}}; }
  static PlaneError msg(Kind kind, std::string text) { return PlaneError{kind, 0, std::move(text)}; }
  // The same failure as the page readers report it.
  static PlaneError from_io(const io_conveyor::IoError& e);
  // The C library's text and " (os error N)" for kOs, else the message.
  std::string text() const;
};

// A value or a PlaneError.
template <class T>
using PlaneResult = base::Outcome<T, PlaneError>;
using PlaneStatus = PlaneResult<void>;

// ---- Process-wide counts -----------------------------------------------------

// Counts of the plane's writers and readers that have no engine counter of
// their own; they are only counted.
struct PlaneCounts {
  runtime::Counter runs_written{0};
  runtime::Counter bytes_written{0};  // run pages and their manifest pages
  runtime::Counter dense_gate_fallbacks{0};
  runtime::Counter merge_passes{0};
};
inline PlaneCounts plane_counts;

// ---- Entries -------------------------------------------------------------------

// One id's entry: the log offset of its container as of generation `gen`.
// `dead` marks the id deleted as of that generation. `source` is 1 for
// entries of a full build from the log and 0 for those of an image
// extension; the plane only carries it.
struct PlaneEntry {
  uint64_t id = 0;
  uint64_t offset = 0;
  uint32_t gen = 0;
  uint8_t dead = 0;
  uint8_t source = 0;
  bool operator==(const PlaneEntry&) const = default;
};

// Whether `challenger` beats `best` among entries of one id: the greater gen
// wins, then the greater offset; on a full tie the one met first stays.
inline bool entry_beats(const PlaneEntry& challenger, const PlaneEntry& best) noexcept {
  return challenger.gen > best.gen || (challenger.gen == best.gen && challenger.offset > best.offset);
}

void entry_encode(const PlaneEntry& e, uint8_t* out32) noexcept;
PlaneEntry entry_decode(const uint8_t* in32) noexcept;

// ---- Manifest ----------------------------------------------------------------

struct RunDescriptor {
  uint64_t page = 0;     // the run's header page
  uint64_t entries = 0;  // 56 bits on disk
  uint8_t level = 0;     // merge level, 0 for a fresh run
  uint64_t first_id = 0;
  uint64_t last_id = 0;
  bool operator==(const RunDescriptor&) const = default;
};

struct PlaneManifest {
  bool version2 = true;
  bool edges_done = false;
  bool dense_ids = false;  // version 2: some run holds a dense-range id
  uint64_t gen = 0;
  uint64_t watermark = 0;  // every entry's offset lies below it
  uint64_t next_page = 1;  // where the next run starts
  uint64_t max_id = 0;     // version 2: high-water mark of ids held
  uint64_t edge_wm = 0;    // version 2: edges below it are still to back-fill
  std::vector<RunDescriptor> runs;
  bool operator==(const PlaneManifest&) const = default;
};

// The manifest page 0 holds, or none when it is not one.
std::optional<PlaneManifest> plane_manifest_decode(std::span<const uint8_t> page);

// The manifest as a zero-filled 4096-aligned page; "ID-RUN: {} runs > {}
// slots" (invalid input) for more than 126 runs.
PlaneResult<io_conveyor::AlignedBuf> plane_manifest_encode(const PlaneManifest& m);

// ---- Run shape and header ----------------------------------------------------

// The page layout of a run of n >= 1 entries: D data pages and the sizes of
// its index levels from level 0 up (none when D <= 504).
struct RunShape {
  uint64_t data_pages = 0;
  std::vector<uint64_t> levels;
  uint64_t index_pages() const noexcept;
  // Header, data and index pages.
  uint64_t total_pages() const noexcept { return 1 + data_pages + index_pages(); }
  // Page of level j's first page relative to the header page.
  uint64_t level_start(size_t j) const noexcept;
};
RunShape run_shape(uint64_t entries);

// The first page past the run.
inline uint64_t run_end_page(const RunDescriptor& d) { return d.page + run_shape(d.entries).total_pages(); }

// Whether a page is the header of a run at `page` (kind nibble 0xE, subtype
// 5, the run magic and its own page number).
bool run_header_valid(std::span<const uint8_t> page, uint64_t header_page) noexcept;
// Page `index` of a run's share of its digest (the header is page 0).
uint64_t run_page_digest(uint64_t index, const uint8_t* page) noexcept;

// The plane page key under which the page reader and the belt know a page.
inline constexpr uint64_t kPlaneKeyBit = 1ull << 61;
inline constexpr uint64_t plane_page_key(uint64_t page) noexcept { return (page * kPlanePage) | kPlaneKeyBit; }

// ---- File access -------------------------------------------------------------

// The system calls of the plane's writers and openers, with the C library's
// conventions (-1 and errno), so a test can refuse O_DIRECT, fail a write or
// stop the process mid-run.
struct PlaneFileSys {
  int (*open)(const char* path, int flags, mode_t mode);
  ssize_t (*pread)(int fd, void* buf, size_t count, off_t offset);
  ssize_t (*pwrite)(int fd, const void* buf, size_t count, off_t offset);
  int (*close)(int fd);
};
const PlaneFileSys& kernel_plane_sys() noexcept;

// "{log}.runs".
std::string plane_path(std::string_view log_path);

// The writers' handle: the path, the committed manifest and a read-write
// descriptor, closed with the handle.
class OpenPlane {
 public:
  OpenPlane(std::string path, PlaneManifest manifest, int fd, const PlaneFileSys& sys)
      : path_(std::move(path)), manifest_(std::move(manifest)), fd_(fd), sys_(&sys) {}
  OpenPlane(OpenPlane&& o) noexcept
      : path_(std::move(o.path_)), manifest_(std::move(o.manifest_)), fd_(std::exchange(o.fd_, -1)), sys_(o.sys_) {}
  OpenPlane& operator=(OpenPlane&& o) noexcept;
  OpenPlane(const OpenPlane&) = delete;
  OpenPlane& operator=(const OpenPlane&) = delete;
  ~OpenPlane();

  const std::string& path() const noexcept { return path_; }
  const PlaneManifest& manifest() const noexcept { return manifest_; }
  int fd() const noexcept { return fd_; }
  const PlaneFileSys& sys() const noexcept { return *sys_; }
  void set_manifest(PlaneManifest m) { manifest_ = std::move(m); }

 private:
  std::string path_;
  PlaneManifest manifest_;
  int fd_ = -1;
  const PlaneFileSys* sys_;
};

// Closes the descriptor and frees the lists.
inline void plane_handle_drop(std::optional<OpenPlane>& plane) { plane.reset(); }

// The readers' immutable view: the committed manifest as it was loaded and a
// read-only descriptor of the file, closed with the last reference.
struct PlaneSnapshot {
  PlaneManifest manifest;
  int fd = -1;

  PlaneSnapshot(PlaneManifest m, int fd) : manifest(std::move(m)), fd(fd) {}
  ~PlaneSnapshot();
  PlaneSnapshot(const PlaneSnapshot&) = delete;
  PlaneSnapshot& operator=(const PlaneSnapshot&) = delete;

  const std::vector<RunDescriptor>& runs() const noexcept { return manifest.runs; }
};
using PlaneSnapshotRef = std::shared_ptr<const PlaneSnapshot>;

// Opens "{log}.runs" for writing: none when there is no file, or "ID-RUN:
// {}: page 0 is not a plane manifest" (invalid data), or the open's or the
// read's error.
PlaneResult<std::optional<OpenPlane>> plane_manifest_read(std::string_view log_path,
                                                          const PlaneFileSys& sys = kernel_plane_sys());

// A new snapshot of the committed plane, none when there is no file, or the
// error of plane_manifest_read.
PlaneResult<PlaneSnapshotRef> plane_manifest_load(std::string_view log_path,
                                                  const PlaneFileSys& sys = kernel_plane_sys());

// Creates "{log}.runs" with a fresh version-2 manifest without runs (gen 0,
// next_page 1, the given edge watermark, edges_done when it is 0).
PlaneResult<OpenPlane> plane_create(std::string_view log_path, uint64_t edge_wm,
                                    const PlaneFileSys& sys = kernel_plane_sys());

// Converts a version-1 manifest to version 2 in place: the runs, watermark
// and next_page kept, gen + 1, max_id the largest last_id of the runs,
// edge_wm the larger of `edge_wm` and the plane's watermark (edges_done
// exactly when that is 0), dense_ids clear. Answers the new edge_wm; a
// version-2 plane is left alone (nullopt). On failure the old page stays in
// force for the handle.
PlaneResult<std::optional<uint64_t>> plane_convert_v2(OpenPlane& plane, uint64_t edge_wm);

// Commits `next` over page 0 by the commit rule (gen + 1, the old version,
// edges_done never cleared, edge_wm never raised, max_id never lowered) and
// makes it the handle's manifest; on failure the old one stays.
PlaneStatus plane_manifest_commit(OpenPlane& plane, PlaneManifest next);

// The manifest a commit of `next` over `old` writes.
PlaneManifest plane_commit_rule(const PlaneManifest& old, PlaneManifest next);

// ---- Run writer --------------------------------------------------------------

struct RunWritten {
  RunDescriptor descriptor;
  uint64_t bytes = 0;  // 4096 per page, header included
};

// The most pages a run writer sends in one write.
inline constexpr uint64_t kRunWritePages = 256;

// Writes one run at its header page: data pages as they fill, then the index
// levels from level 0 up, the header last. The data and index pages lie
// back to back after the header, so they go out in writes of up to
// kRunWritePages consecutive pages (one call per page made a large run cost
// a system call and a device round trip per 4 KiB); the header is always a
// write of its own after every other page of the run.
class RunWriter {
 public:
  RunWriter(const OpenPlane& plane, uint64_t header_page, uint8_t level);
  RunWriter(int fd, const PlaneFileSys& sys, uint64_t header_page, uint8_t level);

  uint64_t entries() const noexcept { return total_; }
  uint64_t header_page() const noexcept { return header_page_; }

 private:
  friend PlaneStatus run_entries_check(RunWriter& w, const PlaneEntry& e);
  friend PlaneResult<RunWritten> run_encode(RunWriter& w);
  PlaneStatus write_page(uint64_t page, const uint8_t* bytes);
  // The zeroed batch slot of the next page, the batch grown to hold it.
  uint8_t* open_slot();
  // Counts the open slot as page `page` of the run, flushing a full batch.
  PlaneStatus close_slot(uint64_t page);
  // Writes the pages batched so far in one write.
  PlaneStatus flush();

  int fd_;
  const PlaneFileSys* sys_;
  uint64_t header_page_;
  uint8_t level_;
  io_conveyor::AlignedBuf batch_;  // pages batch_first_ .. + batch_pages_, then the open slot
  uint64_t batch_first_ = 0;
  uint64_t batch_pages_ = 0;
  uint64_t in_buf_ = 0;  // entries in the open data page
  uint64_t data_written_ = 0;
  uint64_t total_ = 0;
  uint64_t first_id_ = 0;
  uint64_t last_id_ = 0;
  std::vector<uint64_t> first_ids_;
  uint64_t bytes_ = 0;
  uint64_t digest_ = 0;
  std::optional<PlaneError> failed_;
};

// Appends one entry; "ID-RUN: entries must be strictly increasing by id ({}
// after {})" (invalid input) when its id is not past the last one.
PlaneStatus run_entries_check(RunWriter& w, const PlaneEntry& e);

// Finishes the run; "ID-RUN: an empty run is never written" (invalid input)
// when it has no entry.
PlaneResult<RunWritten> run_encode(RunWriter& w);

// ---- Helpers shared by the plane's files ----------------------------------------

inline uint64_t load_u64(const uint8_t* p) noexcept {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline void store_u64(uint8_t* p, uint64_t v) noexcept {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Reads up to `count` bytes at `offset` until the end of the file; answers
// the bytes read.
PlaneResult<uint64_t> plane_pread_upto(const PlaneFileSys& sys, int fd, uint8_t* buf, uint64_t count,
                                       uint64_t offset);

}  // namespace orvane_engine::plane
