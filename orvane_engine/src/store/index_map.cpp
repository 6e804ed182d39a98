/*
 * Maps 8 KiB of zeroed shared memory, stamps its header and hands it to one owning object that
 * unmaps it when it dies. Moves pass the pointer on and leave null behind, so each mapping is
 * released once.
 */
#include "orvane_engine/src/store/index_map.hpp"

#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include "orvane_engine/src/store/container.hpp"

namespace orvane_engine::store {

io_conveyor::IoResult<IndexMap> IndexMap::make() {
  void* p = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return io_conveyor::IoError::os(errno);
  auto* base = static_cast<uint8_t*>(p);
  store_le64(base, kMagicIndexMap);
  store_le32(base + 8, kVersion);
  store_le32(base + 12, 0);
  return IndexMap(base);
}

IndexMap::IndexMap(IndexMap&& other) noexcept : base_(std::exchange(other.base_, nullptr)) {}

IndexMap& IndexMap::operator=(IndexMap&& other) noexcept {
  if (this != &other) {
    if (base_ != nullptr) ::munmap(base_, kBytes);
    base_ = std::exchange(other.base_, nullptr);
  }
  return *this;
}

IndexMap::~IndexMap() {
  if (base_ != nullptr) ::munmap(base_, kBytes);
}

uint64_t IndexMap::header_word(size_t at) const {
  // Pairs with the release store in set_header_word: a reader that sees the new value also sees
  // what the writer stored before it.
  return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(base_ + at)).load(std::memory_order_acquire);
}

void IndexMap::set_header_word(size_t at, uint64_t value) {
  std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(base_ + at)).store(value, std::memory_order_release);
}

}  // namespace orvane_engine::store
