/*
 * Hands out one shared append lock per open file; the map keeps only weak references, so a tail
 * lives as long as some caller holds its pointer.
 */
#include "orvane_engine/src/ingest/wgraph/file_tails.hpp"

#include <sys/stat.h>

#include <map>
#include <utility>

namespace orvane_engine::ingest {
namespace {

std::mutex g_mu;
std::map<std::pair<uint64_t, uint64_t>, std::weak_ptr<FileTail>>& registry() {
  static auto* r = new std::map<std::pair<uint64_t, uint64_t>, std::weak_ptr<FileTail>>();
  return *r;
}

}  // namespace

std::shared_ptr<FileTail> file_tail_of(int fd) {
  struct stat sb {};
  if (::fstat(fd, &sb) != 0) return nullptr;
  const std::pair<uint64_t, uint64_t> key{static_cast<uint64_t>(sb.st_dev), static_cast<uint64_t>(sb.st_ino)};
  std::lock_guard<std::mutex> g(g_mu);
  auto& reg = registry();
  // Drop the entries of files no handle holds any more.
  for (auto it = reg.begin(); it != reg.end();) it = it->second.expired() ? reg.erase(it) : std::next(it);
  // A new key gets an empty weak pointer here, so a missing entry and an expired one both yield
  // null and lead to a fresh tail with end_known false.
  std::shared_ptr<FileTail> tail = reg[key].lock();
  if (!tail) {
    tail = std::make_shared<FileTail>();
    reg[key] = tail;
  }
  return tail;
}

}  // namespace orvane_engine::ingest
