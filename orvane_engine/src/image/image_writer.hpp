// The slot writer of the arith builds: slots in ascending order into one
// output, gathered into runs of whole pages, and the spill partitions of a
// build merged into it by slot (in memory within a budget, split again past
// it). For the image room's own builds only.
//
// Thread-safety: one owner; write_behind hands each run to one helper
// thread, which settle() waits for.
#pragma once

#include <cstdint>
#include <cstring>
#include <future>
#include <string>
#include <system_error>

#include "orvane_engine/src/image/arith_build.hpp"

namespace orvane_engine::image {

// A spilled record: the u64 log offset, then the container.
inline constexpr uint64_t kSpillRecord = 72;

// Writes slots in ascending order into an output. Pages touched one after
// the other are gathered into one run and written together (a page-sized
// write per page made a build of a large image spend its time in system
// calls); a page no slot touches is never written and stays a hole.
class ImageWriter {
 public:
  static constexpr uint64_t kRunPages = 256;

  ImageWriter(UniqueFd fd, ImageKind kind, std::string split_base, uint64_t n, uint64_t budget)
      : fd_(std::move(fd)), kind_(kind), split_base_(std::move(split_base)), n_(n), budget_(budget) {}

  IoStatus write_slot(uint64_t slot, const uint8_t* c) {
    uint64_t pos = slot + 1;
    uint64_t page = pos / 64;
    if (run_pages_ != 0 && page != run_first_ + run_pages_ - 1) {
      if (page != run_first_ + run_pages_ || run_pages_ == kRunPages) {
        auto st = flush();
        if (!st.ok()) return st;
      } else {
        ++run_pages_;
      }
    }
    if (run_pages_ == 0) {
      if (run_.size() == 0) run_ = AlignedBuf(kRunPages * kPage);
      run_first_ = page;
      run_pages_ = 1;
    }
    auto img = slot_image_of(c);
    std::memcpy(run_.data() + (page - run_first_) * kPage + 64 * (pos % 64), img.data(), 64);
    if (is_node_class(c)) ++placed_;
    digest_ += slot_digest_of(slot, img.data());
    highest_ = any_ ? std::max(highest_, slot) : slot;
    any_ = true;
    return {};
  }

  // Hands each run to a helper thread and goes on filling a second buffer,
  // so that a build fed by a walk does not hold the walk up while the page
  // cache takes the run. settle() before the file is read or closed.
  void write_behind() { behind_ = true; }

  IoStatus flush() {
    if (run_pages_ == 0) return {};
    const uint64_t len = run_pages_ * kPage;
    const uint64_t off = run_first_ * kPage;
    run_pages_ = 0;
    if (behind_) {
      auto st = settle();
      if (!st.ok()) return st;
      std::swap(run_, spare_);
      uint8_t* data = spare_.data();
      const int fd = fd_.get();
      try {
        pending_ = std::async(std::launch::async, [fd, data, len, off] {
          IoStatus written = pwrite_all(fd, data, len, off);
          std::memset(data, 0, len);
          return written;
        });
        return {};
      } catch (const std::system_error&) {
        // No thread to be had: this run is written here.
      }
    }
    uint8_t* data = behind_ ? spare_.data() : run_.data();
    auto st = pwrite_all(fd_.get(), data, len, off);
    std::memset(data, 0, len);
    return st;
  }

  // Waits for the run a helper thread writes, if any.
  IoStatus settle() {
    if (!pending_.valid()) return {};
    return pending_.get();
  }

  IoStatus merge(const SpillFile& file, uint32_t depth);

  int fd() const { return fd_.get(); }
  void close() { fd_.reset(); }
  uint64_t placed() const { return placed_; }
  // The slot digest of what was written: each slot is written once.
  uint64_t slot_digest() const { return digest_; }
  uint64_t slot_count() const { return any_ ? highest_ + 1 : 0; }

 private:
  IoStatus merge_one_slot(const SpillFile& file);
  IoStatus resplit(const SpillFile& file, uint32_t depth);
  IoStatus merge_in_memory(const SpillFile& file);

  UniqueFd fd_;
  ImageKind kind_;
  std::string split_base_;
  uint64_t n_;
  uint64_t budget_;
  AlignedBuf run_;
  AlignedBuf spare_;
  uint64_t run_first_ = 0;
  uint64_t run_pages_ = 0;
  uint64_t placed_ = 0;
  uint64_t digest_ = 0;
  uint64_t highest_ = 0;
  bool any_ = false;
  uint64_t splits_ = 0;
  bool behind_ = false;
  // Last: destroyed first, so a run still being written finishes before its
  // buffer and descriptor go.
  std::future<IoStatus> pending_;
};

}  // namespace orvane_engine::image
