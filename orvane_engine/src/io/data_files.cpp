/*
 * Hands out a shard's open files as a counted record whose descriptors close with the last
 * reference. get() copies the reference under the shared lock. replace() withdraws the pointer
 * that unlocked readers use, swaps the record, publishes the new one and hands back the old.
 */
#include "orvane_engine/src/io/data_files.hpp"
#include "base/src/panic.hpp"

#include <unistd.h>

#include <mutex>
#include <stdexcept>

namespace orvane_engine::io {

namespace {
constexpr uint64_t kNoKey = std::numeric_limits<uint64_t>::max();
}  // namespace

SecondDataFile::~SecondDataFile() {
  if (fd >= 0) close(fd);
}

DataFiles::~DataFiles() {
  if (fd_direct >= 0) close(fd_direct);
  if (fd_buffered >= 0) close(fd_buffered);
}

void DataFilesSlot::check_not_broken() const {
  if (broken_) base::panic("data files: the shard's lock was broken by a failed writer");
}

DataFilesRef DataFilesSlot::get() const {
  std::shared_lock lock(mu_);
  check_not_broken();
  return current_;
}

DataFilesRef DataFilesSlot::replace(DataFilesRef next) {
  std::unique_lock lock(mu_);
  check_not_broken();
  // The record going out may be freed once the caller drops it: no
  // unlocked reader may still look at it.
  (void)base::hazard_withdraw(published_);
  current_.swap(next);
  published_.store(current_.get(), std::memory_order_release);
  return next;
}

DataFileKey data_files_key_for(const DataFilesSlot& slot, int fd) {
  const DataFilesRef files = slot.get();
  if (!files) return {true, kNoKey};
  // Without the -1 test, an fd of -1 would match a buffered file that is not there.
  if (fd == files->fd_direct || (files->fd_buffered != -1 && fd == files->fd_buffered)) {
    return {true, files->file_key};
  }
  // The second file answers no key, even though it belongs to the same shard.
  if (files->second && files->second->fd >= 0 && fd == files->second->fd) return {false, kNoKey};
  return {true, kNoKey};
}

}  // namespace orvane_engine::io
