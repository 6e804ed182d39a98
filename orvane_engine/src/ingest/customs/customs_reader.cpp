#include "orvane_engine/src/ingest/customs/customs_reader.hpp"

#include <atomic>
#include <deque>
#include <optional>
#include <utility>

#include "orvane_engine/src/io/log_pages.hpp"
#include "orvane_engine/src/io/ring.hpp"

namespace orvane_engine::ingest {

struct CustomsReader::Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<io_conveyor::AlignedBuf> free_buffers;  // guarded by mu
  std::deque<ReadChunk> chunks;                      // guarded by mu
  std::optional<std::string> error;                  // guarded by mu: the reader's last message
  bool consumer_gone = false;                        // guarded by mu
  bool reader_done = false;                          // guarded by mu
  uint64_t to_make = 0;                              // guarded by mu: buffers the reader has yet to make
  std::atomic<uint64_t> live{0};

  // The thread's own inputs.
  CustomsFd fd;
  std::string path;
  uint64_t range_end = 0;
  uint64_t chunk_bytes = 0;
  const CustomsSys* sys = nullptr;
  ChunkPrepare prepare;
  std::atomic<bool> panicked{false};
};

namespace {

// The body of the thread; never throws.
void reader_body(CustomsReader::Shared& s);

struct Counted {
  // Frees a buffer and lowers the live count.
  static void drop(CustomsReader::Shared& s, io_conveyor::AlignedBuf& b) {
    if (b.data() != nullptr) {
      b = io_conveyor::AlignedBuf();
      s.live.fetch_sub(1, std::memory_order_relaxed);
    }
  }
};

}  // namespace

void* CustomsReader::thread_main(void* arg) {
  auto* held = static_cast<std::shared_ptr<Shared>*>(arg);
  std::shared_ptr<Shared> s = std::move(*held);
  delete held;
  pthread_setname_np(pthread_self(), "customs-reader");
  try {
    reader_body(*s);
  } catch (...) {
    s->panicked.store(true, std::memory_order_relaxed);
  }
  {
    std::lock_guard<std::mutex> lock(s->mu);
    s->reader_done = true;
    // The buffers it kept go with it.
    while (!s->free_buffers.empty()) {
      Counted::drop(*s, s->free_buffers.front());
      s->free_buffers.pop_front();
    }
  }
  s->cv.notify_all();
  s->fd.reset();
  return nullptr;
}

namespace {

void reader_body(CustomsReader::Shared& s) {
  auto send_error = [&s](std::string text) {
    {
      std::lock_guard<std::mutex> lock(s.mu);
      s.error = std::move(text);
    }
    s.cv.notify_all();
  };
  io::IoResult<io::RawRing> ring = io::uring_setup(kReaderRingEntries, 0, 0, *s.sys->ring);
  if (!ring.ok()) {
    send_error("customs reader: io_uring unavailable (" + ring.error().text() + "): refused, never a buffered fallback");
    return;
  }
  // The chunks being read, oldest first. Declared before the stream, whose
  // end waits for every read in flight, so that no buffer is freed while
  // the kernel may still write into it, an exception included.
  std::deque<ReadChunk> reading;
  io::OdirectRangeStream stream(s.fd.get(), ring.value(), kReaderRingEntries);
  const auto give_up = [&] {
    stream.abandon();
    for (ReadChunk& c : reading) Counted::drop(s, c.buffer);
    reading.clear();
  };
  uint64_t offset = 0;
  while (true) {
    // A read into every free buffer, so that the device reads the next
    // chunks while the consumer parses; the thread waits for a buffer only
    // when none is being read.
    while (offset < s.range_end) {
      io_conveyor::AlignedBuf buf;
      bool make = false;
      {
        std::unique_lock<std::mutex> lock(s.mu);
        if (reading.empty() && s.to_make == 0) {
          s.cv.wait(lock, [&s] { return s.consumer_gone || !s.free_buffers.empty(); });
        }
        if (s.consumer_gone) {
          lock.unlock();
          give_up();
          return;
        }
        if (!s.free_buffers.empty()) {
          buf = std::move(s.free_buffers.front());
          s.free_buffers.pop_front();
        } else if (s.to_make > 0) {
          --s.to_make;
          make = true;
        } else {
          break;
        }
      }
      // The buffers are made here, one before each of the first reads, not
      // by the opener: a fresh buffer's page faults cost milliseconds, and
      // the later ones are paid while the first reads are in flight.
      if (make) {
        buf = io_conveyor::AlignedBuf(s.chunk_bytes);
        s.live.fetch_add(1, std::memory_order_relaxed);
      }
      const uint64_t length = std::min(s.chunk_bytes, s.range_end - offset);
      const uint64_t asked = (length + 4095) & ~uint64_t{4095};
      // Held by `reading` before the kernel is given it.
      reading.push_back(ReadChunk{std::move(buf), length, offset, nullptr});
      if (io::IoStatus st = stream.start(offset, asked, reading.back().buffer.data(), length); !st.ok()) {
        give_up();
        send_error(st.error().text());
        return;
      }
      offset += length;
    }
    if (reading.empty()) return;
    // Each completion wakes the thread, so a buffer given back meanwhile
    // gets its read within one piece's time.
    io::IoResult<bool> ready = stream.oldest_ready(true);
    if (ready.ok() && !ready.value()) continue;
    io::IoStatus st = ready.ok() ? stream.finish_oldest() : io::IoStatus(ready.error());
    if (!st.ok()) {
      give_up();
      send_error(st.error().text());
      return;
    }
    ReadChunk done = std::move(reading.front());
    reading.pop_front();
    if (s.prepare && s.prepare(done)) {
      std::lock_guard<std::mutex> lock(s.mu);
      s.free_buffers.push_back(std::move(done.buffer));
      done.buffer = io_conveyor::AlignedBuf();
    }
    {
      std::unique_lock<std::mutex> lock(s.mu);
      s.cv.wait(lock, [&s] { return s.consumer_gone || s.chunks.size() < kReaderBuffers; });
      if (s.consumer_gone) {
        lock.unlock();
        Counted::drop(s, done.buffer);
        give_up();
        return;
      }
      s.chunks.push_back(std::move(done));
    }
    s.cv.notify_all();
  }
}

}  // namespace

base::Result<std::unique_ptr<CustomsReader>> CustomsReader::start(CustomsFd fd, const std::string& path,
                                                                  uint64_t range_end, uint64_t chunk_bytes,
                                                                  const CustomsSys& sys, ChunkPrepare prepare) {
  std::unique_ptr<CustomsReader> r(new CustomsReader());
  r->shared_ = std::make_shared<Shared>();
  Shared& s = *r->shared_;
  s.fd = std::move(fd);
  s.path = path;
  s.range_end = range_end;
  s.chunk_bytes = chunk_bytes;
  s.sys = &sys;
  s.prepare = std::move(prepare);
  s.to_make = kReaderBuffers;
  auto* arg = new std::shared_ptr<Shared>(r->shared_);
  const int err = pthread_create(&r->thread_, nullptr, &CustomsReader::thread_main, arg);
  if (err != 0) {
    delete arg;
    return base::error("customs read " + path + ": cannot start the reader thread: " + customs_os_text(err));
  }
  r->joined_ = false;
  return r;
}

CustomsReader::Got CustomsReader::receive(ReadChunk& chunk, std::string& error) {
  Shared& s = *shared_;
  std::unique_lock<std::mutex> lock(s.mu);
  s.cv.wait(lock, [&s] { return !s.chunks.empty() || s.error || s.reader_done; });
  if (!s.chunks.empty()) {
    chunk = std::move(s.chunks.front());
    s.chunks.pop_front();
    lock.unlock();
    s.cv.notify_all();
    return Got::kChunk;
  }
  if (s.error) {
    error = *s.error;
    return Got::kError;
  }
  return Got::kEnd;
}

void CustomsReader::give_back(io_conveyor::AlignedBuf buffer) {
  Shared& s = *shared_;
  if (buffer.data() == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.reader_done && !s.consumer_gone) {
      s.free_buffers.push_back(std::move(buffer));
    } else {
      Counted::drop(s, buffer);
    }
  }
  s.cv.notify_all();
}

bool CustomsReader::stop() {
  if (!shared_) return panicked_;
  Shared& s = *shared_;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.consumer_gone = true;
  }
  s.cv.notify_all();
  if (!joined_) {
    pthread_join(thread_, nullptr);
    joined_ = true;
    panicked_ = s.panicked.load(std::memory_order_relaxed);
  }
  std::lock_guard<std::mutex> lock(s.mu);
  while (!s.chunks.empty()) {
    Counted::drop(s, s.chunks.front().buffer);
    s.chunks.pop_front();
  }
  while (!s.free_buffers.empty()) {
    Counted::drop(s, s.free_buffers.front());
    s.free_buffers.pop_front();
  }
  return panicked_;
}

uint64_t CustomsReader::live_buffers() const { return shared_ ? shared_->live.load(std::memory_order_relaxed) : 0; }

}  // namespace orvane_engine::ingest
