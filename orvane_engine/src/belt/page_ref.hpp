// Counted 4096-byte pages of shard files and the memory they live in.
//
// A page is a SinglePage (its own counted block) or one page of a RunMemory
// (one block shared by the pages of a run read together). A PageRef is a
// counted handle on one of them, or an owned private copy: the page's memory
// lives until the last count is released, whether or not the page is still
// on the belt.
//
// Thread-safety: counts and the run's flags are atomic, so handles on one page
// may be held, cloned and released on any threads at once. A PageRef itself
// has one owner at a time (it is move-only). A run's kind is set by its
// producer before any of its pages is shared.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "orvane_engine/src/runtime/conv_counters.hpp"

namespace orvane_engine::belt {

inline constexpr uint64_t kPageBytes = 4096;

// ---- Page memory -----------------------------------------------------------

// A counted block holding one page. Freed when its count reaches zero.
struct SinglePage {
  std::atomic<uint64_t> refs{1};
  alignas(64) uint8_t data[kPageBytes];
};

// A counted cell of bytes; the belt's pinned-bytes cell is one. Run memories
// that were on the belt keep a count on it so they can lower it after the
// belt itself is gone (test belts are destroyed; the process belt is not).
struct PinnedCell {
  std::atomic<uint64_t> refs{1};
  std::atomic<uint64_t> bytes{0};
};

// Page-aligned memory lent to a run, with the owner that takes it back.
struct LentBuffer {
  uint8_t* base = nullptr;
  uint64_t bytes = 0;
  void* owner = nullptr;
  // Called once, when the last reference to the run memory goes; may be null.
  void (*give_back)(void* owner, uint8_t* base, uint64_t bytes) = nullptr;
};

// A heap buffer of whole pages, aligned to 4096, freed by its own give_back.
LentBuffer lent_heap_buffer(uint64_t pages);

// The shared memory of a run of pages read together. Page i lies at
// buffer.base + i * 4096. Created with one reference.
class RunMemory {
 public:
  RunMemory(const RunMemory&) = delete;
  RunMemory& operator=(const RunMemory&) = delete;

  uint64_t page_count() const noexcept { return page_count_; }
  uint64_t file_key() const noexcept { return file_key_; }
  uint64_t first_page() const noexcept { return first_page_; }
  uint8_t kind() const noexcept { return kind_; }
  // Set by the producer before any page is admitted.
  void set_kind(uint8_t kind) noexcept { kind_ = kind; }
  uint64_t byte_size() const noexcept { return page_count_ * kPageBytes; }
  uint8_t* page_data(uint64_t index) const;  // aborts when index >= page_count
  uint64_t pages_on_belt() const noexcept { return pages_on_belt_.load(std::memory_order_acquire); }
  bool victim() const noexcept { return victim_.load(std::memory_order_acquire) != 0; }
  bool released() const noexcept { return released_.load(std::memory_order_acquire) != 0; }
  // One bit per page, all clear at creation, for the producer's bookkeeping.
  std::atomic<uint64_t>* bitmap() noexcept { return bitmap_.get(); }
  uint64_t bitmap_words() const noexcept { return bitmap_words_; }

  void retain() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  // Drops one reference; the last frees the bitmap, the buffer and the block.
  void release() noexcept;

 private:
  friend RunMemory* run_memory_new(LentBuffer, uint64_t, uint64_t, uint64_t);
  friend class Belt;
  RunMemory() = default;

  std::atomic<uint64_t> refs_{1};
  std::unique_ptr<std::atomic<uint64_t>[]> bitmap_;
  uint64_t bitmap_words_ = 0;
  std::atomic<PinnedCell*> pinned_link_{nullptr};
  LentBuffer buffer_;
  uint64_t page_count_ = 0;
  uint64_t file_key_ = 0;
  uint64_t first_page_ = 0;
  std::atomic<uint64_t> pages_on_belt_{0};
  std::atomic<uint8_t> victim_{0};
  std::atomic<uint8_t> released_{0};
  uint8_t kind_ = 0;
};

// A run memory over `buffer` holding `pages` pages of `file_key` from
// `first_page`, with one reference. Aborts when the first page offset is not
// a multiple of 4096 or the buffer is smaller than pages * 4096 bytes.
RunMemory* run_memory_new(LentBuffer buffer, uint64_t pages, uint64_t file_key, uint64_t first_page);

// Bytes of run memory that left the belt and is not yet freed, process-wide
// (an engine counter).
uint64_t run_memory_released_bytes() noexcept;

// ---- PageRef ---------------------------------------------------------------

// A counted handle on one 4096-byte page: tag 0 a single page, tag 1 a page
// of a run memory, tag 2 an owned private copy (only inside a PageMap; the
// belt never stores or answers one). The absent answer is tag 2 with no
// handle. Move-only; destroying it releases its count or frees its copy.
class PageRef {
 public:
  enum Tag : uint32_t { kSingle = 0, kRun = 1, kOwned = 2 };

  PageRef() noexcept = default;
  PageRef(PageRef&& o) noexcept : tag_(o.tag_), index_(o.index_), handle_(std::exchange(o.handle_, nullptr)) {
    o.tag_ = kOwned;
  }
  PageRef& operator=(PageRef&& o) noexcept {
    if (this != &o) {
      reset();
      tag_ = std::exchange(o.tag_, kOwned);
      index_ = o.index_;
      handle_ = std::exchange(o.handle_, nullptr);
    }
    return *this;
  }
  PageRef(const PageRef&) = delete;
  PageRef& operator=(const PageRef&) = delete;
  ~PageRef() { reset(); }

  // Adopt one count already taken.
  static PageRef adopt_single(SinglePage* page) noexcept { return PageRef(kSingle, 0, page); }
  static PageRef adopt_run(RunMemory* run, uint32_t index) noexcept { return PageRef(kRun, index, run); }
  // A new single page holding a copy of 4096 bytes at `src`.
  static PageRef new_single(const void* src);
  // A new owned copy of 4096 bytes at `src`.
  static PageRef new_owned(const void* src);
  // Takes one more count on the run memory for page `index`.
  static PageRef share_run(RunMemory* run, uint32_t index) noexcept {
    run->retain();
    return PageRef(kRun, index, run);
  }

  bool present() const noexcept { return handle_ != nullptr; }
  explicit operator bool() const noexcept { return present(); }
  uint32_t tag() const noexcept { return tag_; }
  uint32_t index() const noexcept { return index_; }
  void* handle() const noexcept { return handle_; }
  SinglePage* single() const noexcept { return tag_ == kSingle ? static_cast<SinglePage*>(handle_) : nullptr; }
  RunMemory* run() const noexcept { return tag_ == kRun ? static_cast<RunMemory*>(handle_) : nullptr; }

  // The page's 4096 bytes; nullptr when absent. A tag-1 index not below the
  // run's page count aborts.
  const uint8_t* data() const;

  // One more handle on the same page (a deep copy for tag 2).
  PageRef clone() const;

  // Releases the count (tags 0 and 1) or frees the copy (tag 2); absent after.
  void reset() noexcept;

  // Gives up the handle without releasing it; absent after.
  void* into_raw() noexcept {
    tag_ = kOwned;
    return std::exchange(handle_, nullptr);
  }

 private:
  PageRef(uint32_t tag, uint32_t index, void* handle) noexcept : tag_(tag), index_(index), handle_(handle) {}
  uint32_t tag_ = kOwned;
  uint32_t index_ = 0;
  void* handle_ = nullptr;
};

// ---- For the belt ----------------------------------------------------------

// Drops one count on a pinned-bytes cell; the last frees it.
void pinned_unref(PinnedCell* cell) noexcept;

// The engine counter behind run_memory_released_bytes: the belt raises it
// when the last page of a run leaves, the run's last release lowers it.
runtime::Counter& released_run_bytes() noexcept;

}  // namespace orvane_engine::belt
