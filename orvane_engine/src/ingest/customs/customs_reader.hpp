// The customs reader: one "customs-reader" thread that reads a byte range of
// a customs file ahead of its consumer, with O_DIRECT reads through a private
// io_uring ring, into three page-aligned buffers that travel between them.
//
// The consumer receives chunks (at most three wait at once, since only three
// buffers exist) and gives each buffer back once it has parsed or copied its
// bytes. Stopping disconnects both directions: the reader, blocked waiting
// for a buffer or to hand over a chunk, sees it, frees what it holds and
// finishes, and the stop joins it. There is no buffered fallback: a kernel
// without io_uring makes the reader answer a refusal as its only message.
//
// Thread-safety: one consumer thread drives a reader; the channels are the
// only state the two threads share, under one mutex.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/src/result.hpp"
#include "io_conveyor/src/lib.hpp"
#include "orvane_engine/src/ingest/customs/customs_open.hpp"

namespace orvane_engine::ingest {

inline constexpr uint64_t kReaderBuffers = 3;
inline constexpr uint32_t kReaderRingEntries = 64;

struct ReadChunk {
  io_conveyor::AlignedBuf buffer;  // empty when a preparation took the bytes
  uint64_t length = 0;  // valid bytes from the buffer's start
  uint64_t offset = 0;  // file offset of the first byte
  std::shared_ptr<void> prepared;  // what the reader's preparation made of it
};

// Work on each chunk that the reader thread does before handing it over, in
// file order: it may set the chunk's `prepared`, and answers whether it is
// done with the buffer (which then goes straight back to the reader).
using ChunkPrepare = std::function<bool(ReadChunk& chunk)>;

class CustomsReader {
 public:
  // Starts the thread over `fd` (which it now owns) for bytes [0, range_end)
  // in chunks of `chunk_bytes` (a multiple of 4096). A thread that cannot be
  // started is refused with "customs read {path}: cannot start the reader
  // thread: ...". `prepare`, when set, runs on the reader thread for each
  // chunk read; it must not throw.
  static base::Result<std::unique_ptr<CustomsReader>> start(CustomsFd fd, const std::string& path, uint64_t range_end,
                                                            uint64_t chunk_bytes,
                                                            const CustomsSys& sys = kernel_customs_sys(),
                                                            ChunkPrepare prepare = {});
  CustomsReader(const CustomsReader&) = delete;
  CustomsReader& operator=(const CustomsReader&) = delete;
  ~CustomsReader() { stop(); }

  enum class Got { kChunk, kError, kEnd };
  // Waits for the next message: a chunk, the reader's error text, or the end
  // of the stream (the reader finished and every chunk was taken).
  Got receive(ReadChunk& chunk, std::string& error);

  // Hands a buffer back to the reader (freed when the reader is gone).
  void give_back(io_conveyor::AlignedBuf buffer);

  // Disconnects, joins the thread and frees every buffer still queued.
  // Answers whether the thread panicked. Idempotent.
  bool stop();

  // Buffers this reader made that are not freed yet (for tests).
  uint64_t live_buffers() const;

  // The channels and the thread's inputs.
  struct Shared;

 private:
  CustomsReader() = default;
  static void* thread_main(void* arg);

  std::shared_ptr<Shared> shared_;
  pthread_t thread_{};
  bool joined_ = true;
  bool panicked_ = false;
};

}  // namespace orvane_engine::ingest
