#include "spikel/src/mmap.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "base/src/os_error.hpp"
#include "base/src/panic.hpp"
#include "base/src/regular_file.hpp"

namespace spikel {

namespace {

constexpr uint64_t kPage = 4096;
constexpr uint64_t kMaxChunks = 64;
constexpr uint64_t kHugePage = uint64_t{2} << 20;

int sys_open(const char* path, int flags) { return ::open(path, flags); }
int sys_fcntl(int fd, int cmd, int arg) { return ::fcntl(fd, cmd, arg); }

// Closes a descriptor through the load's SidecarSys when it goes.
class Fd {
 public:
  Fd(const SidecarSys& sys, int fd) noexcept : sys_(sys), fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) sys_.close(fd_);
  }
  int get() const noexcept { return fd_; }

 private:
  const SidecarSys& sys_;
  int fd_;
};

std::string errno_text(std::string_view what, int error) {
  std::string text(what);
  text += ": ";
  text += base::os_error_text(error);
  return text;
}

SidecarError os_error(std::string_view path, int error) {
  std::string where = "sidecar: ";
  where.append(path);
  return SidecarError{SidecarErrorKind::os, error, errno_text(where, error)};
}

// Why the direct read was given up; only tests look at it.
struct Refusal {
  std::string text;
};

// A directory keeps the error its read has always given; anything else that
// is not a regular file is named for what it is.
SidecarError not_regular_error(std::string_view path, mode_t mode) {
  if (S_ISDIR(mode)) return os_error(path, EISDIR);
  std::string text = "sidecar: ";
  text.append(path);
  text += ": not a regular file (";
  text += base::file_kind(mode);
  text += ")";
  return SidecarError{SidecarErrorKind::invalid_input, 0, std::move(text)};
}

// A descriptor open on a regular file, or why there is none.
struct Opened {
  int fd = -1;            // open, blocking, on a regular file; -1 otherwise
  uint64_t size = 0;      // the file's size by fstat, all that is ever read
  int error = 0;          // errno of the failed call
  std::string_view call;  // which call failed: "open", "fstat" or "fcntl"
  mode_t not_regular = 0;  // the S_IFMT bits of a file that is not regular
};

// Only a regular file is handed out (base::open_regular): a FIFO would hold
// the open, a device would never end. Its descriptor blocks again, so that
// ring reads may wait for the disk.
Opened open_regular(const char* name, int flags, const SidecarSys& sys) {
  base::RegularOpenCalls calls;
  calls.fstat = sys.fstat;
  calls.fcntl = sys.fcntl;
  calls.close = sys.close;
  auto opened = base::open_regular_with(
      name, flags, 0, [&sys](const char* p, int f, mode_t) { return sys.open(p, f); }, calls);
  Opened o;
  if (!opened.ok()) {
    o.error = opened.error().err;
    o.call = opened.error().call;
    o.not_regular = opened.error().not_regular;
    return o;
  }
  o.fd = opened.value().fd;
  o.size = opened.value().size();
  return o;
}

// The O_DIRECT read through a private ring. A refusal releases the ring, the
// descriptor and the buffer on return (the buffer only once no read the
// kernel took can still write into it); the caller then reads the file
// buffered. A path that names no regular file ends the load here, with the
// error that the buffered read would give.
std::variant<SidecarImage, Refusal, SidecarError> direct_read(std::string_view path, const char* name,
                                                              const SidecarSys& sys) {
  const Opened opened = open_regular(name, O_RDONLY | O_DIRECT | O_CLOEXEC, sys);
  if (opened.not_regular != 0) return not_regular_error(path, opened.not_regular);
  const Fd file(sys, opened.fd);
  if (file.get() < 0) {
    return Refusal{errno_text(opened.call == "open" ? "open O_DIRECT" : opened.call, opened.error)};
  }
  if (opened.size == 0) return Refusal{"no size to read"};
  const uint64_t size = opened.size;
  const SidecarGeometry g = sidecar_geometry(size);

  // A buffer of whole huge pages' worth is placed on a huge-page boundary
  // (still 4096-aligned) and advised as such: a load's first touch of fresh
  // memory, not the disk, bounds a large load, and huge pages cut that cost
  // several times. The advice is only a hint; the kernel may ignore it.
  const bool huge = g.buffer_bytes >= kHugePage;
  void* raw = nullptr;
  if (::posix_memalign(&raw, huge ? kHugePage : kPage, g.buffer_bytes) != 0) {
    base::panic("posix_memalign failed");
  }
  if (huge) ::madvise(raw, g.buffer_bytes, MADV_HUGEPAGE);
  std::unique_ptr<uint8_t, void (*)(void*)> buffer(static_cast<uint8_t*>(raw), std::free);
  // Only the bytes past the file are ever seen without the read having
  // written them (a short read gives the buffer up), so only they are zeroed;
  // touching the whole buffer first would fault in every page twice as slowly
  // as the kernel pins them for the read.
  std::memset(buffer.get() + size, 0, g.buffer_bytes - size);

  auto setup = io_conveyor::Ring::setup(g.ring_entries, io_uring_params{}, sys.ring);
  if (!setup.ok()) return Refusal{errno_text("ring setup", setup.error())};
  io_conveyor::Ring ring = std::move(setup).value();

  for (uint64_t k = 0; k < g.chunks; ++k) {
    io_uring_sqe* sqe = ring.get_sqe();
    if (sqe == nullptr) return Refusal{"snn weight sq full"};
    const uint64_t offset = k * g.chunk_bytes;
    sqe->opcode = IORING_OP_READ;
    sqe->fd = file.get();
    sqe->off = offset;
    sqe->addr = reinterpret_cast<uintptr_t>(buffer.get() + offset);
    sqe->len = static_cast<uint32_t>(std::min(g.chunk_bytes, g.buffer_bytes - offset));
    sqe->user_data = k;
  }
  ring.sq_publish();

  // Reads that the kernel has taken keep writing into the buffer until their
  // cqes arrive, so a refusal first waits for all of them; only when even
  // that wait fails is the buffer left allocated rather than freed under them.
  uint64_t taken = 0;
  uint64_t reaped = 0;
  uint64_t done = 0;
  const auto give_up = [&](std::string text) -> Refusal {
    while (reaped < taken) {
      const int n = ring.enter(0, 1, IORING_ENTER_GETEVENTS);
      if (n < 0 && n != -EINTR) {
        (void)buffer.release();
        break;
      }
      for (; ring.peek_cqe() != nullptr; ring.cqe_seen()) ++reaped;
      ring.cq_publish();
    }
    return Refusal{std::move(text)};
  };

  while (done < g.chunks) {
    const int n = ring.enter(static_cast<unsigned>(g.chunks - taken), 1, IORING_ENTER_GETEVENTS);
    if (n < 0) return give_up(errno_text("io_uring_enter", -n));
    taken += static_cast<uint64_t>(n);
    while (io_uring_cqe* cqe = ring.peek_cqe()) {
      const uint64_t k = cqe->user_data;
      const int res = cqe->res;
      ring.cqe_seen();
      ++reaped;
      if (res < 0) {
        ring.cq_publish();
        return give_up(errno_text("read", -res));
      }
      const uint64_t offset = k * g.chunk_bytes;
      const uint64_t want = offset >= size ? 0 : std::min(g.chunk_bytes, size - offset);
      if (static_cast<uint64_t>(res) < want) {
        ring.cq_publish();
        return give_up("snn weight sidecar short O_DIRECT read");
      }
      ++done;
    }
    ring.cq_publish();
  }
  return SidecarImage::direct(buffer.release(), size, g);
}

// The whole file through ordinary buffered reads, up to the size fstat gave
// (or to an earlier end of file, when the file shrank meanwhile).
SidecarLoad buffered_read(std::string_view path, const char* name, const SidecarSys& sys) {
  const Opened opened = open_regular(name, O_RDONLY | O_CLOEXEC, sys);
  if (opened.not_regular != 0) return not_regular_error(path, opened.not_regular);
  const Fd file(sys, opened.fd);
  if (file.get() < 0) return os_error(path, opened.error);

  std::vector<uint8_t> bytes(static_cast<size_t>(opened.size));
  size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = sys.read(file.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(path, errno);
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  bytes.resize(filled);
  if (filled == 0) {
    std::string text = "sidecar: ";
    text.append(path);
    text += ": empty weight sidecar";
    return SidecarError{SidecarErrorKind::invalid_data, 0, std::move(text)};
  }
  return SidecarImage::buffered(std::move(bytes));
}

}  // namespace

SidecarGeometry sidecar_geometry(uint64_t size) noexcept {
  SidecarGeometry g{};
  g.buffer_bytes = size <= kPage ? kPage : (size + kPage - 1) / kPage * kPage;
  uint64_t c = kPage;
  while ((size + c - 1) / c > kMaxChunks) c *= 2;
  g.chunk_bytes = c;
  g.chunks = (size + c - 1) / c;
  unsigned e = 4;
  while (e < g.chunks && e < 4096) e *= 2;
  g.ring_entries = e;
  return g;
}

SidecarImage SidecarImage::direct(uint8_t* aligned, uint64_t size, SidecarGeometry geometry) noexcept {
  SidecarImage image;
  image.aligned_.reset(aligned);
  image.data_ = aligned;
  image.size_ = size;
  image.read_ = SidecarRead::direct;
  image.geometry_ = geometry;
  return image;
}

SidecarImage SidecarImage::buffered(std::vector<uint8_t> bytes) noexcept {
  SidecarImage image;
  image.plain_ = std::move(bytes);
  image.data_ = image.plain_.data();
  image.size_ = image.plain_.size();
  image.read_ = SidecarRead::buffered;
  return image;
}

const SidecarSys& kernel_sidecar_sys() noexcept {
  static const SidecarSys sys{io_conveyor::kernel_ring_sys(), sys_open, ::fstat, sys_fcntl, ::read, ::close};
  return sys;
}

SidecarLoad sidecar_load(std::string_view path, const SidecarSys& sys) {
  if (path.find('\0') != std::string_view::npos) {
    return SidecarError{SidecarErrorKind::invalid_input, 0, "sidecar: path has interior NUL"};
  }
  const std::string name(path);
  auto direct = direct_read(path, name.c_str(), sys);
  if (direct.index() == 0) return std::get<0>(std::move(direct));
  if (direct.index() == 2) return std::get<2>(std::move(direct));
  SidecarLoad load = buffered_read(path, name.c_str(), sys);
  if (load.ok()) load.image_mut().set_direct_refusal(std::move(std::get<1>(direct).text));
  return load;
}

}  // namespace spikel
