/*
 * Backs belt pages with memory and ends their lifetimes by reference count. A run memory takes
 * over a lent buffer at creation and hands it back through give_back when its last count goes,
 * first lowering the released-bytes figures if the run was marked released. PageRef sits on top:
 * its tag decides whether data, clone and reset work on a counted single page, a counted run or a
 * private copy.
 */
#include "orvane_engine/src/belt/page_ref.hpp"
#include "base/src/panic.hpp"

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

namespace orvane_engine::belt {

namespace {


// A figure of the run memories' own (not a counter of the wire).
void sat_sub(std::atomic<uint64_t>& cell, uint64_t n) noexcept { runtime::gauge_sub(cell, n); }

void heap_give_back(void*, uint8_t* base, uint64_t) { std::free(base); }

uint8_t* owned_block_new() { return static_cast<uint8_t*>(::operator new(kPageBytes, std::align_val_t(64))); }
void owned_block_free(void* p) noexcept { ::operator delete(p, std::align_val_t(64)); }

}  // namespace

runtime::Counter& released_run_bytes() noexcept { return runtime::belt_bound_extra[runtime::BeltBoundExtra::kReleasedRunBytes]; }

void pinned_unref(PinnedCell* cell) noexcept {
  // Acquire-release makes every other holder's writes to the cell visible before the thread that
  // drops the last count deletes it.
  if (cell != nullptr && cell->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete cell;
}

// ---- Page memory -------------------------------------------------------------

LentBuffer lent_heap_buffer(uint64_t pages) {
  const uint64_t bytes = pages * kPageBytes;
  // Zero pages still allocate one page, so base is a real pointer while bytes stays 0.
  void* p = std::aligned_alloc(kPageBytes, bytes == 0 ? kPageBytes : bytes);
  if (p == nullptr) throw std::bad_alloc();
  std::memset(p, 0, bytes);
  return LentBuffer{static_cast<uint8_t*>(p), bytes, nullptr, heap_give_back};
}

RunMemory* run_memory_new(LentBuffer buffer, uint64_t pages, uint64_t file_key, uint64_t first_page) {
  // Dividing the buffer size, instead of multiplying pages, cannot overflow: 10000 bytes hold 2
  // whole pages, so a run of 3 is refused.
  if (first_page % kPageBytes != 0 || buffer.bytes / kPageBytes < pages) {
    // The buffer was handed over; give it back before the abort unwinds.
    if (buffer.give_back != nullptr) buffer.give_back(buffer.owner, buffer.base, buffer.bytes);
    base::panic("run memory: buffer too small or a misaligned first page");
  }
  auto* run = new RunMemory();
  // One bit per page in 64-bit words, rounded up: 64 pages take 1 word, 65 take 2. make_unique
  // zeroes them.
  run->bitmap_words_ = (pages + 63) / 64;
  run->bitmap_ = std::make_unique<std::atomic<uint64_t>[]>(run->bitmap_words_);
  run->buffer_ = buffer;
  run->page_count_ = pages;
  run->file_key_ = file_key;
  run->first_page_ = first_page;
  return run;
}

uint64_t run_memory_released_bytes() noexcept { return released_run_bytes().load(std::memory_order_acquire); }

uint8_t* RunMemory::page_data(uint64_t index) const {
  if (index >= page_count_) base::panic("run memory: page index past the run");
  return buffer_.base + index * kPageBytes;
}

void RunMemory::release() noexcept {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  PinnedCell* link = pinned_link_.load(std::memory_order_acquire);
  // Only a run marked released was counted in these figures, so only such a run lowers them. The
  // cell's bytes must go down before pinned_unref, which may delete the cell.
  if (released_.load(std::memory_order_acquire) != 0) {
    sat_sub(released_run_bytes(), byte_size());
    if (link != nullptr) sat_sub(link->bytes, byte_size());
  }
  pinned_unref(link);
  // The buffer's fields live in this object, so it is handed back before the delete.
  if (buffer_.give_back != nullptr) buffer_.give_back(buffer_.owner, buffer_.base, buffer_.bytes);
  delete this;
}

// ---- PageRef -----------------------------------------------------------------

PageRef PageRef::new_single(const void* src) {
  auto* page = new SinglePage();
  std::memcpy(page->data, src, kPageBytes);
  return adopt_single(page);
}

PageRef PageRef::new_owned(const void* src) {
  uint8_t* block = owned_block_new();
  std::memcpy(block, src, kPageBytes);
  return PageRef(kOwned, 0, block);
}

const uint8_t* PageRef::data() const {
  if (handle_ == nullptr) return nullptr;
  switch (tag_) {
    case kSingle: return static_cast<SinglePage*>(handle_)->data;
    case kRun: return static_cast<RunMemory*>(handle_)->page_data(index_);
    default: return static_cast<const uint8_t*>(handle_);
  }
}

PageRef PageRef::clone() const {
  if (handle_ == nullptr) return {};
  switch (tag_) {
    case kSingle:
      // Relaxed is enough because this handle's own count keeps the page alive during the add.
      static_cast<SinglePage*>(handle_)->refs.fetch_add(1, std::memory_order_relaxed);
      return PageRef(kSingle, 0, handle_);
    case kRun: return share_run(static_cast<RunMemory*>(handle_), index_);
    default: return new_owned(handle_);
  }
}

void PageRef::reset() noexcept {
  // Emptying the handle first makes a second reset, or the destructor after it, a no-op.
  void* h = std::exchange(handle_, nullptr);
  const uint32_t tag = std::exchange(tag_, kOwned);
  if (h == nullptr) return;
  switch (tag) {
    case kSingle: {
      auto* page = static_cast<SinglePage*>(h);
      if (page->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete page;
      break;
    }
    case kRun: static_cast<RunMemory*>(h)->release(); break;
    default: owned_block_free(h); break;
  }
}

}  // namespace orvane_engine::belt
