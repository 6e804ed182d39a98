/*
 * Makes and frees the anonymous mapping that an IndexMap owns, stamping its header as it is made.
 */
#include "orvane_engine/src/shard/index_map.hpp"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>

namespace orvane_engine::shard {

void IndexMap::reset() noexcept {
  if (addr_ != nullptr) (void)::munmap(addr_, kIndexMapBytes);
  addr_ = nullptr;
}

io::IoResult<IndexMap> index_map_make() {
  void* p = ::mmap(nullptr, kIndexMapBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return io::IoError::os(errno);
  IndexMap map;
  map.addr_ = static_cast<uint8_t*>(p);
  // An anonymous mapping is zero-filled: only the stamp is written.
  const uint64_t magic = kIndexMapMagic;
  const uint32_t version = kIndexMapVersion;
  // Copied in host byte order: on a little-endian machine byte 0 is 0x58, the low byte of the
  // magic.
  std::memcpy(map.addr_, &magic, 8);
  std::memcpy(map.addr_ + 8, &version, 4);
  return map;
}

}  // namespace orvane_engine::shard
