#include "io_conveyor/src/lib.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "base/src/huge_pages.hpp"
#include "base/src/panic.hpp"

namespace io_conveyor {

namespace {

constexpr uint64_t kContainer = 64;

uint64_t down(uint64_t n, uint64_t to) { return n / to * to; }

int sys_open(const char* path, int flags) { return ::open(path, flags | O_CLOEXEC); }
void no_pin(uint64_t) {}
void no_count(bool) {}


// The descriptor of the file being read, closed on every way out.
class FileDesc {
 public:
  FileDesc(int fd, const ConveyorSys& sys) : fd_(fd), sys_(sys) {}
  FileDesc(const FileDesc&) = delete;
  FileDesc& operator=(const FileDesc&) = delete;
  ~FileDesc() {
    if (fd_ >= 0) sys_.close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
  const ConveyorSys& sys_;
};

// One 1 MiB slot of the slab: the read now asked for lands at `pos` within
// the slot and covers [off, off + len) of the file.
struct Slot {
  uint64_t off = 0;
  uint64_t len = 0;
  uint64_t pos = 0;
  bool busy = false;
};

// The ring half of a run over an open descriptor.
class RingRun {
 public:
  RingRun(Ring& ring, int fd, uint8_t* slab, bool fixed, uint64_t next, uint64_t end, const Consumer& consumer,
          const ConveyorSys& sys)
      : ring_(ring), fd_(fd), slab_(slab), fixed_(fixed), next_(next), end_(end), consumer_(consumer), sys_(sys) {}

  IoResult<uint64_t> run() {
    for (uint32_t i = 0; i < kConveyorSlots && next_ < end_; ++i) {
      if (!start_chunk(i)) break;
    }
    std::vector<std::pair<uint64_t, int32_t>> done;
    while (busy_ > 0) {
      const int n = ring_.submit(1);
      if (n == -EINTR) continue;
      if (n < 0) return after_refused_enter();
      done.clear();
      for (io_uring_cqe* cqe = ring_.peek_cqe(); cqe != nullptr; cqe = ring_.peek_cqe()) {
        done.emplace_back(cqe->user_data, cqe->res);
        ring_.cqe_seen();
      }
      ring_.cq_publish();
      for (const auto& [slot, res] : done) {
        Slot& s = slots_[slot];
        s.busy = false;
        --busy_;
        if (res < 0) return fail(IoError::os(-res));
        auto step = complete(static_cast<uint32_t>(slot), static_cast<uint64_t>(res));
        if (!step.ok()) return fail(step.error());
      }
    }
    return delivered_;
  }

 private:
  uint8_t* slot_base(uint32_t i) const { return slab_ + uint64_t{i} * kConveyorChunk; }

  // Queues slot i's next fresh chunk at `next`.
  bool start_chunk(uint32_t i) {
    Slot& s = slots_[i];
    s.off = next_;
    s.len = std::min(kConveyorChunk, end_ - next_);
    s.pos = 0;
    if (!queue(i)) return false;
    next_ += s.len;
    return true;
  }

  bool queue(uint32_t i) {
    io_uring_sqe* sqe = ring_.get_sqe();
    if (sqe == nullptr) return false;
    Slot& s = slots_[i];
    sqe->opcode = fixed_ ? IORING_OP_READ_FIXED : IORING_OP_READ;
    sqe->fd = fd_;
    sqe->off = s.off;
    sqe->addr = reinterpret_cast<uintptr_t>(slot_base(i) + s.pos);
    sqe->len = static_cast<uint32_t>(s.len);
    sqe->buf_index = 0;
    sqe->user_data = i;
    s.busy = true;
    ++busy_;
    return true;
  }

  void deliver(const uint8_t* bytes, uint64_t len) {
    const uint64_t whole = down(len, kContainer);
    if (whole == 0) return;
    consumer_(bytes, whole);
    delivered_ += whole;
  }

  // Slot i's read came back with `got` bytes.
  IoStatus complete(uint32_t i, uint64_t got) {
    Slot& s = slots_[i];
    if (got >= s.len) {
      deliver(slot_base(i) + s.pos, s.len);
      if (next_ < end_ && !start_chunk(i)) return IoError::msg("conveyor: sq full");
      return {};
    }
    // Short. Only the end of the file ends the chunk; a read cut short for
    // any other reason is asked again for the rest, from the last whole page
    // it brought (O_DIRECT offsets must stay aligned). One that brought no
    // whole page makes no progress and fails.
    struct stat st{};
    if (sys_.fstat(fd_, &st) != 0) return IoError::os(errno);
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size <= s.off + got) {
      deliver(slot_base(i) + s.pos, got);
      return {};
    }
    const uint64_t kept = down(got, kConveyorPage);
    if (kept == 0) {
      return IoError::msg("conveyor: the read at byte " + std::to_string(s.off) + " returned " + std::to_string(got) +
                              " of " + std::to_string(s.len) + " bytes while the file holds " +
                              std::to_string(size),
                          IoError::Kind::kUnexpectedEof);
    }
    deliver(slot_base(i) + s.pos, kept);
    s.off += kept;
    s.len -= kept;
    s.pos += kept;
    if (!queue(i)) return IoError::msg("conveyor: sq full");
    return {};
  }

  // Lets every read already asked for finish before the slab can go.
  IoResult<uint64_t> fail(IoError error) {
    (void)ring_.drain();
    return error;
  }

  // The ring refused an enter: wait for what the kernel took, then read every
  // part not yet handed over with positioned reads.
  IoResult<uint64_t> after_refused_enter() {
    (void)ring_.drain();
    std::vector<std::pair<uint64_t, uint64_t>> rest;
    for (const Slot& s : slots_) {
      if (s.busy) rest.emplace_back(s.off, s.off + s.len);
    }
    std::sort(rest.begin(), rest.end());
    if (next_ < end_) rest.emplace_back(next_, end_);
    for (const auto& [from, to] : rest) {
      auto filled = conveyor_pread_fill(fd_, from, to, consumer_, sys_);
      if (!filled.ok()) return filled.error();
      delivered_ += filled.value();
    }
    return delivered_;
  }

  Ring& ring_;
  const int fd_;
  uint8_t* const slab_;
  const bool fixed_;
  uint64_t next_;
  const uint64_t end_;
  const Consumer& consumer_;
  const ConveyorSys& sys_;
  Slot slots_[kConveyorSlots];
  uint32_t busy_ = 0;
  uint64_t delivered_ = 0;
};

}  // namespace

// ---------------------------------------------------------------------------
// AlignedBuf

AlignedBuf::AlignedBuf(uint64_t size) {
  const uint64_t rounded = std::max(kConveyorPage, (size + kConveyorPage - 1) / kConveyorPage * kConveyorPage);
  // A buffer of whole huge pages sits on their bound and is marked for them
  // before its zeroing touches it: a 4 MiB read buffer then faults twice,
  // not a thousand times (milliseconds on a virtual machine, paid before the
  // first read into it can start). Only a hint: plain pages where refused.
  const bool huge = rounded >= base::kHugePageBytes;
  void* p = nullptr;
  const size_t align = huge ? base::kHugePageBytes : kConveyorPage;
  if (::posix_memalign(&p, align, rounded) != 0) base::panic("posix_memalign failed");
  if (huge) (void)::madvise(p, rounded / base::kHugePageBytes * base::kHugePageBytes, MADV_HUGEPAGE);
  std::memset(p, 0, rounded);
  data_ = static_cast<uint8_t*>(p);
  size_ = rounded;
}

AlignedBuf::AlignedBuf(AlignedBuf&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

AlignedBuf& AlignedBuf::operator=(AlignedBuf&& other) noexcept {
  if (this != &other) {
    std::free(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

AlignedBuf::~AlignedBuf() { std::free(data_); }

AlignedBuf aligned_zeroed_buf(uint64_t size) { return AlignedBuf(size); }

// ---------------------------------------------------------------------------
// The conveyor

const ConveyorSys& plain_conveyor_sys() noexcept {
  static const ConveyorSys sys{kernel_ring_sys(), sys_open, ::fstat, ::pread, ::close, no_pin, no_count};
  return sys;
}

IoResult<uint64_t> conveyor_pread_fill(int fd, uint64_t from, uint64_t end, const Consumer& consumer,
                                       const ConveyorSys& sys) {
  AlignedBuf buf(kConveyorPreadPiece);
  uint64_t delivered = 0;
  for (uint64_t off = from; off < end;) {
    const uint64_t piece = std::min(kConveyorPreadPiece, end - off);
    uint64_t got = 0;
    while (got < piece) {
      const ssize_t n = sys.pread(fd, buf.data() + got, piece - got, static_cast<off_t>(off + got));
      if (n < 0) {
        if (errno == EINTR) continue;
        return IoError::os(errno);
      }
      if (n == 0) return IoError::msg("failed to fill whole buffer", IoError::Kind::kUnexpectedEof);
      got += static_cast<uint64_t>(n);
    }
    const uint64_t whole = down(piece, kContainer);
    if (whole > 0) consumer(buf.data(), whole);
    delivered += whole;
    off += piece;
  }
  return delivered;
}

IoResult<uint64_t> conveyor_run(const ConveyorJob& job, const Consumer& consumer, const ConveyorSys& sys) {
  sys.pin(job.cpu);
  const uint64_t start = down(job.start, kConveyorPage);
  const uint64_t end = down(job.end, kConveyorPage);
  if (start >= end) return uint64_t{0};

  int fd = sys.open(job.path.c_str(), O_RDONLY | O_DIRECT);
  if (fd >= 0) {
    sys.opened(true);
  } else {
    sys.opened(false);
    fd = sys.open(job.path.c_str(), O_RDONLY);
    if (fd < 0) return IoError::os(errno);
  }
  const FileDesc file(fd, sys);

  auto setup = Ring::setup(kConveyorRingEntries, io_uring_params{}, sys.ring);
  if (!setup.ok()) return conveyor_pread_fill(fd, start, end, consumer, sys);

  // Declared before the ring, so the ring (and with it every registration and
  // read) is gone before the slab is freed.
  AlignedBuf slab(uint64_t{kConveyorSlots} * kConveyorChunk);
  Ring ring = std::move(setup).value();
  const bool fixed = ring.register_buffer(slab.data(), slab.size()) == 0;
  return RingRun(ring, fd, slab.data(), fixed, start, end, consumer, sys).run();
}

}  // namespace io_conveyor
