// DataFiles: the counted handle through which readers reach a shard's data
// files (the main file opened with O_DIRECT and optionally buffered, and an
// optional second file). The shard keeps its current record in a
// DataFilesSlot; a reader takes a reference under the slot's read lock and
// does its I/O without any lock. Replacing the record never closes a
// descriptor under a running read: the last reference closes them.
//
// Thread-safety: DataFilesSlot is safe for concurrent readers and writers.
// A DataFiles record is immutable once shared.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/src/hazard_slots.hpp"

namespace orvane_engine::plane {
struct PlaneFiles;
}

namespace orvane_engine::io {

// A second data file of the shard; its descriptor closes with its last
// reference.
struct SecondDataFile {
  std::string path;
  int fd = -1;
  uint8_t flag = 0;

  SecondDataFile(std::string path, int fd, uint8_t flag) : path(std::move(path)), fd(fd), flag(flag) {}
  ~SecondDataFile();
  SecondDataFile(const SecondDataFile&) = delete;
  SecondDataFile& operator=(const SecondDataFile&) = delete;
};

struct DataFiles {
  // The ID-run plane's run table that travels with this record; not read
  // here, released with the record.
  std::shared_ptr<const std::vector<uint64_t>> plane_runs;
  // The ID-run plane snapshot and the dense gate installed with the image
  // (none without a plane); readers ask the plane as the gate says.
  std::shared_ptr<const plane::PlaneFiles> plane;
  // The seen key of belt admissions of these files' pages.
  uint64_t file_key = 0;
  // Image fields of the shard store (not read here).
  uint64_t epoch = 0;
  uint64_t slot_count = 0;
  uint64_t second_slot_count = 0;
  std::shared_ptr<const SecondDataFile> second;
  int fd_direct = -1;    // the main file opened with O_DIRECT
  int fd_buffered = -1;  // the main file opened without O_DIRECT, or -1

  // Takes ownership of the descriptors.
  DataFiles(int fd_direct, int fd_buffered, uint64_t file_key)
      : file_key(file_key), fd_direct(fd_direct), fd_buffered(fd_buffered) {}
  // Closes fd_direct, fd_buffered when present, and drops `second` and
  // `plane_runs`.
  ~DataFiles();
  DataFiles(const DataFiles&) = delete;
  DataFiles& operator=(const DataFiles&) = delete;
};

using DataFilesRef = std::shared_ptr<const DataFiles>;

// The shard's current DataFiles (or none) under its reader-writer lock. A
// writer that fails inside update() breaks the lock: every later use panics.
class DataFilesSlot {
 public:
  // A reference to the current record, or none.
  DataFilesRef get() const;

  // fn(current record, or null) for a reader that only looks at the record
  // for a moment: while a record is published it is read under a hazard
  // announcement, with no lock and no reference count taken; otherwise
  // under the read lock. fn must not keep the pointer, block, or peek
  // again (the announcement slot is the thread's one for data files).
  template <class F>
  decltype(auto) peek(F&& fn) const {
    {
      base::HazardGuard<DataFiles> g(published_, 1);
      if (const DataFiles* files = g.get()) return fn(files);
    }
    std::shared_lock lock(mu_);
    check_not_broken();
    return fn(static_cast<const DataFiles*>(current_.get()));
  }

  // Installs `next` (none empties the slot) and answers the previous record,
  // so that the caller drops it outside the lock.
  DataFilesRef replace(DataFilesRef next);

  // Runs fn(current) under the write lock; fn may replace `current`. When fn
  // throws, the slot is broken and the exception passes on.
  template <class F>
  void update(F&& fn) {
    std::unique_lock lock(mu_);
    check_not_broken();
    (void)base::hazard_withdraw(published_);
    try {
      fn(current_);
    } catch (...) {
      broken_ = true;
      throw;
    }
    published_.store(current_.get(), std::memory_order_release);
  }

 private:
  void check_not_broken() const;

  mutable std::shared_mutex mu_;
  DataFilesRef current_;
  bool broken_ = false;
  // current_.get() outside a writer's change; what peek() reads unlocked.
  std::atomic<const DataFiles*> published_{nullptr};
};

// A counted reference to the shard's current data files, or none while it
// holds none.
inline DataFilesRef data_files_get(const DataFilesSlot& slot) { return slot.get(); }
// Drops one reference; the last one closes the descriptors.
inline void data_files_release(DataFilesRef& ref) { ref.reset(); }

struct DataFileKey {
  bool guarded;  // belt admissions of this file are guarded
  uint64_t key;  // the seen key, u64 max when none
  bool operator==(const DataFileKey&) const = default;
};

// (true, file_key) for fd_direct, or fd_buffered while present; (false, u64
// max) for the second file's descriptor; (true, u64 max) for any other
// descriptor or while the shard holds no data files.
DataFileKey data_files_key_for(const DataFilesSlot& slot, int fd);

}  // namespace orvane_engine::io
