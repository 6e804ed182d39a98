// One append lock per store file in the process.
//
// Several handles may name one file: two calls on one store, two opens of
// one directory, one store listed under two slots. Each append reserves its
// offset and writes under the file's lock, so no two writers of the process
// land at one offset. Files are told apart by (device, inode).
//
// Thread-safety: the registry takes its own lock; a FileTail's fields are
// read and written only under its `mu`.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>

namespace orvane_engine::ingest {

struct FileTail {
  std::mutex mu;
  uint64_t end = 0;        // REQUIRES: mu held. The run file's next object offset.
  bool end_known = false;  // REQUIRES: mu held. False until an open or a rebuild sets `end`.
};

// The tail of the file behind `fd`, shared with every other holder of the
// same file; nullptr when fstat fails.
std::shared_ptr<FileTail> file_tail_of(int fd);

}  // namespace orvane_engine::ingest
