/*
 * Exercises the sidecar loader against real files in a temporary directory, replacing single
 * entries of SidecarSys to watch or refuse kernel calls. Those entries are plain function
 * pointers, so what the replacements record or are told to fake lives in globals that a test must
 * reset or set before each load. The ring spy passes calls on to the kernel, copies the
 * submissions and completions, and can alter the completion of chunk 0 before the loader sees it.
 * The tests cover the geometry, the direct read, the fallback to buffered reads, and the error
 * texts.
 */
#include "spikel/src/mmap.hpp"

#include <linux/io_uring.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using spikel::kernel_sidecar_sys;
using spikel::sidecar_geometry;
using spikel::sidecar_load;
using spikel::SidecarErrorKind;
using spikel::SidecarRead;
using spikel::SidecarSys;

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;

// A linear congruential generator with a fixed seed, so each run writes the same bytes and a
// shorter pattern is a prefix of a longer one. The top byte of the state is used because the low
// bits of such a generator repeat after short periods, which could hide chunks that landed in the
// wrong place.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  uint32_t s = 0x9E3779B9u;
  for (auto& b : v) {
    s = s * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(s >> 24);
  }
  return v;
}

// A directory of its own per test, on the temp file system.
class SidecarDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "sidecar_test_XXXXXX").string();
    // mkdtemp replaces the X's inside tmpl itself, so dir_ can be set only after it. If it fails,
    // the assertion leaves SetUp with dir_ still empty.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = (dir_ / name).string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // EXPECT is used because ASSERT returns without a value and so cannot stand in a function that
    // returns a string. An empty vector gives an empty file.
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    return path;
  }

  // What keeps the direct path from this file: its file system refusing
  // O_DIRECT or the machine refusing io_uring; empty when neither does. The
  // direct-path tests need both and fail without them; the fallback tests
  // need neither.
  std::string direct_io_refusal(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECT);
    if (fd < 0) return "O_DIRECT open: " + std::string(std::strerror(errno));
    ::close(fd);
    io_uring_params params{};
    // Four entries is the smallest ring that sidecar_geometry asks for. The ring is closed again
    // at once; only whether the kernel grants it matters.
    const long ring = ::syscall(__NR_io_uring_setup, 4, &params);
    if (ring < 0) return "io_uring_setup: " + std::string(std::strerror(errno));
    ::close(static_cast<int>(ring));
    return {};
  }

  fs::path dir_;
};

TEST(SidecarGeometry, ChunksRingEntriesAndBufferFollowTheFileSize) {
  struct Case {
    uint64_t size, b, c, k;
    unsigned e;
  };
  // Take 64 * 4096 + 1 = 262,145 bytes. Chunks of 4096 would make 65, over the limit of 64, so the
  // chunk doubles to 8192 and 33 remain. The ring grows 4, 8, 16, 32, 64 until it holds 33, and
  // the buffer rounds up to 65 pages.
  const Case cases[] = {
      {1, 4096, 4096, 1, 4},
      {10, 4096, 4096, 1, 4},
      {4096, 4096, 4096, 1, 4},
      {4097, 8192, 4096, 2, 4},
      {5000, 8192, 4096, 2, 4},
      {3 * 4096, 3 * 4096, 4096, 3, 4},
      {5 * 4096 + 1, 6 * 4096, 4096, 6, 8},
      {64 * 4096, 64 * 4096, 4096, 64, 64},
      {64 * 4096 + 1, 65 * 4096, 8192, 33, 64},
      {1 * MiB, 1 * MiB, 16 * KiB, 64, 64},
      {1 * MiB + 1, 1 * MiB + 4096, 32 * KiB, 33, 64},
      {256 * MiB, 256 * MiB, 4 * MiB, 64, 64},
  };
  for (const Case& c : cases) {
    const auto g = sidecar_geometry(c.size);
    EXPECT_EQ(g.buffer_bytes, c.b) << c.size;
    EXPECT_EQ(g.chunk_bytes, c.c) << c.size;
    EXPECT_EQ(g.chunks, c.k) << c.size;
    EXPECT_EQ(g.ring_entries, c.e) << c.size;
  }
}

// A spy over the real ring calls: records what the loader asked of the
// kernel and can alter completions before the loader sees them.
struct Spy {
  unsigned setup_entries = 0;
  io_uring_params params{};
  char* ring_map = nullptr;
  io_uring_sqe* sqes = nullptr;
  // Copies, since the mapped entries are gone once the ring is unmapped. They are taken in
  // submission order, which lets a test index them by chunk.
  std::vector<io_uring_sqe> submitted;
  std::vector<io_uring_cqe> completed;
  // Counts completions without wrapping at the ring size; it is masked only when used as an index.
  unsigned cq_recorded = 0;
  // Stays -1 when the loader never unmapped a recorded ring. Otherwise it is the number of
  // completions posted by then, as a new ring's tail starts at 0.
  long cq_tail_at_unmap = -1;
  // Bytes taken off the result in chunk 0's cqe; 0 leaves it alone.
  int shorten_chunk0_by = 0;
  int fail_chunk0_with = 0;  // a negative errno to put in chunk 0's cqe

  // The offsets come from the kernel, in the params that setup filled in, and count bytes from the
  // start of the ring mapping.
  unsigned& word(uint32_t off) const { return *reinterpret_cast<unsigned*>(ring_map + off); }
};
Spy g_spy;

int spy_setup(unsigned entries, io_uring_params* p) {
  g_spy.setup_entries = entries;
  const int fd = io_conveyor::kernel_ring_sys().io_uring_setup(entries, p);
  // Copied after the call, because setup is what writes the ring offsets into the params.
  g_spy.params = *p;
  return fd;
}

void* spy_mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
  void* p = ::mmap(addr, len, prot, flags, fd, off);
  // The mmap offset is what tells the mappings of a ring descriptor apart, so it shows which
  // pointer this one is.
  if (off == static_cast<off_t>(IORING_OFF_SQ_RING)) g_spy.ring_map = static_cast<char*>(p);
  if (off == static_cast<off_t>(IORING_OFF_SQES)) g_spy.sqes = static_cast<io_uring_sqe*>(p);
  return p;
}

// Records the cqes posted since the last look; alters chunk 0's as asked.
void spy_record_cqes() {
  // The completion offsets are applied to the submission ring's mapping, so the spy needs a kernel
  // that places both rings in one mapping.
  const auto& co = g_spy.params.cq_off;
  // The acquire load pairs with the kernel's release of the tail: each cqe below this tail is
  // fully written before it is read here.
  const unsigned tail = __atomic_load_n(&g_spy.word(co.tail), __ATOMIC_ACQUIRE);
  auto* cqes = reinterpret_cast<io_uring_cqe*>(g_spy.ring_map + co.cqes);
  // Compared with != rather than <, so the loop also holds when the 32-bit counters wrap.
  for (; g_spy.cq_recorded != tail; ++g_spy.cq_recorded) {
    io_uring_cqe& cqe = cqes[g_spy.cq_recorded & g_spy.word(co.ring_mask)];
    // The cqe is changed in the shared ring itself, so the loader reads the altered result. The
    // index moves on after each cqe, so none is shortened twice. For a chunk of 32,768 bytes,
    // shortening by 1 leaves 32,767, which the loader must take as a short read.
    if (cqe.user_data == 0 && g_spy.shorten_chunk0_by != 0) cqe.res -= g_spy.shorten_chunk0_by;
    if (cqe.user_data == 0 && g_spy.fail_chunk0_with != 0) cqe.res = g_spy.fail_chunk0_with;
    g_spy.completed.push_back(cqe);
  }
}

bool spy_saw_chunk0() {
  return std::any_of(g_spy.completed.begin(), g_spy.completed.end(),
                     [](const io_uring_cqe& c) { return c.user_data == 0; });
}

int spy_munmap(void* addr, size_t len) {
  if (addr == g_spy.ring_map) {
    // The last look has to come before the real munmap, after which neither the cqes nor the tail
    // can be read. It also picks up completions that arrived since the last enter.
    spy_record_cqes();
    g_spy.cq_tail_at_unmap = g_spy.word(g_spy.params.cq_off.tail);
  }
  return ::munmap(addr, len);
}

int spy_enter(int fd, unsigned to_submit, unsigned min_complete, unsigned flags) {
  const auto& so = g_spy.params.sq_off;
  const unsigned head = g_spy.word(so.head);
  const unsigned mask = g_spy.word(so.ring_mask);
  const unsigned* array = &g_spy.word(so.array);
  // Taken before the real call, because the kernel advances the head as it consumes entries. Ring
  // slots do not hold the sqes; each holds an index into the sqe array, hence the double lookup.
  for (unsigned i = 0; i < to_submit; ++i) g_spy.submitted.push_back(g_spy.sqes[array[(head + i) & mask]]);

  const auto& real = io_conveyor::kernel_ring_sys();
  const int n = real.io_uring_enter(fd, to_submit, min_complete, flags);
  // The extra enter calls below may overwrite errno, and the loader must see the errno of its own
  // call.
  const int saved = errno;
  spy_record_cqes();
  // When chunk 0's cqe is to be altered, hold the loader back until it is
  // posted, so the loader never sees it unaltered; the other reads may still
  // be in flight when the loader gives up.
  const bool alter = g_spy.shorten_chunk0_by != 0 || g_spy.fail_chunk0_with != 0;
  // The test n > 0 limits the wait to calls that submitted reads. An enter that submits nothing,
  // such as the loader's waits while it gives up, returns 0 and passes straight through.
  while (alter && n > 0 && !spy_saw_chunk0()) {
    real.io_uring_enter(fd, 0, 1, IORING_ENTER_GETEVENTS);
    spy_record_cqes();
  }
  errno = saved;
  return n;
}

SidecarSys spy_sys() {
  // Each call starts a new record, so a change to g_spy must be made after it or be lost.
  g_spy = Spy{};
  SidecarSys sys = kernel_sidecar_sys();
  sys.ring.io_uring_setup = spy_setup;
  sys.ring.mmap = spy_mmap;
  sys.ring.munmap = spy_munmap;
  sys.ring.io_uring_enter = spy_enter;
  return sys;
}

TEST_F(SidecarDir, DirectReadAsksEachChunkOnceAndYieldsTheFileBytes) {
  // The sizes give 1, 2, 64, 33 and 33 chunks: a single read, a partial second page, 64 full
  // chunks, a size one byte past a doubling of the chunk, and a larger odd one.
  for (const uint64_t size : {uint64_t{10}, uint64_t{5000}, 1 * MiB, 1 * MiB + 1, 8 * MiB + 123}) {
    SCOPED_TRACE(size);
    const auto bytes = pattern(size);
    const std::string path = write("w" + std::to_string(size) + ".bin", bytes);
    ASSERT_EQ(direct_io_refusal(path), "");

    const SidecarSys sys = spy_sys();
    const auto load = sidecar_load(path, sys);
    ASSERT_TRUE(load.ok()) << load.error().text;
    const auto& image = load.image();
    ASSERT_EQ(image.read(), SidecarRead::direct) << image.direct_refusal();
    ASSERT_EQ(image.size(), size);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), image.bytes().begin()));

    const auto g = sidecar_geometry(size);
    EXPECT_EQ(image.geometry().chunk_bytes, g.chunk_bytes);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(image.bytes().data()) % 4096, 0u);
    // bytes() ends at the file size, but a direct image's buffer runs on to buffer_bytes, so these
    // reads past the span still lie inside the allocation.
    const uint8_t* end = image.bytes().data() + size;
    EXPECT_TRUE(std::all_of(end, image.bytes().data() + g.buffer_bytes, [](uint8_t b) { return b == 0; }));

    // The ring: E entries, K reads of IORING_OP_READ in one submission.
    EXPECT_EQ(g_spy.setup_entries, g.ring_entries);
    EXPECT_EQ(g_spy.params.flags, 0u);
    ASSERT_EQ(g_spy.submitted.size(), g.chunks);
    // As many completions as chunks shows that no read was split or sent again.
    ASSERT_EQ(g_spy.completed.size(), g.chunks);
    for (uint64_t k = 0; k < g.chunks; ++k) {
      const io_uring_sqe& sqe = g_spy.submitted[k];
      EXPECT_EQ(sqe.opcode, IORING_OP_READ);
      EXPECT_EQ(sqe.flags, 0);
      EXPECT_EQ(sqe.rw_flags, 0);
      EXPECT_EQ(sqe.user_data, k);
      EXPECT_EQ(sqe.off, k * g.chunk_bytes);
      EXPECT_EQ(sqe.addr, reinterpret_cast<uintptr_t>(image.bytes().data()) + k * g.chunk_bytes);
      // O_DIRECT needs aligned lengths, so the last read is cut at the buffer's end and not at the
      // file's. At 1 MiB + 1, chunk 32 starts at 1,048,576 and asks for 4096 bytes.
      EXPECT_EQ(sqe.len, std::min(g.chunk_bytes, g.buffer_bytes - k * g.chunk_bytes));
    }
    for (const io_uring_cqe& cqe : g_spy.completed) {
      const uint64_t off = cqe.user_data * g.chunk_bytes;
      // The result counts the file's bytes only: that last chunk gets 1 byte of the 4096 it asked
      // for.
      EXPECT_EQ(static_cast<uint64_t>(cqe.res), std::min(g.chunk_bytes, size - off)) << cqe.user_data;
    }
  }
}

TEST_F(SidecarDir, DirectReadOfTheDocumentedSmallFiles) {
  // 10 bytes: one read asks 4096 and gets 10. 5,000 bytes: the second read
  // asks 4096 and gets 904.
  const std::string ten = write("ten.bin", pattern(10));
  ASSERT_EQ(direct_io_refusal(ten), "");
  auto sys = spy_sys();
  ASSERT_TRUE(sidecar_load(ten, sys).ok());
  ASSERT_EQ(g_spy.submitted.size(), 1u);
  EXPECT_EQ(g_spy.submitted[0].len, 4096u);
  EXPECT_EQ(g_spy.completed.at(0).res, 10);

  // A new spy record, so that the counts below belong to the second file alone.
  sys = spy_sys();
  ASSERT_TRUE(sidecar_load(write("five.bin", pattern(5000)), sys).ok());
  ASSERT_EQ(g_spy.submitted.size(), 2u);
  EXPECT_EQ(g_spy.submitted[1].len, 4096u);
  for (const auto& cqe : g_spy.completed) EXPECT_EQ(cqe.res, cqe.user_data == 1 ? 904 : 4096);
}

// Refuses by flag and not by path, so the direct attempt fails while the buffered open of the same
// file goes through. EINVAL is what Linux answers for a file system without O_DIRECT.
int open_refusing_direct(const char* path, int flags) {
  if (flags & O_DIRECT) {
    errno = EINVAL;
    return -1;
  }
  return ::open(path, flags);
}

// ENOSYS is the answer of a kernel without io_uring.
int setup_enosys(unsigned, io_uring_params*) {
  errno = ENOSYS;
  return -1;
}

// The other ring mapping still succeeds, so setup is refused when part of its work is done.
void* mmap_refusing_sqes(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
  if (off == static_cast<off_t>(IORING_OFF_SQES)) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  return ::mmap(addr, len, prot, flags, fd, off);
}

// Takes the place of spy_enter and never reaches the kernel. No read is taken, so the loader has
// nothing to wait for, and `submitted` stays empty.
int enter_eintr(int, unsigned, unsigned, unsigned) {
  errno = EINTR;
  return -1;
}

TEST_F(SidecarDir, EveryRefusalOfTheDirectReadFallsBackToTheSameBytes) {
  const uint64_t size = 1 * MiB + 1;  // 33 reads in flight at once
  const auto bytes = pattern(size);
  const std::string path = write("w1.bin", bytes);
  ASSERT_EQ(direct_io_refusal(path), "");

  struct Case {
    const char* name;
    // A plain function pointer, which takes only lambdas without captures; the last two cases
    // reach the spy through its global.
    void (*inject)(SidecarSys&);
    std::string refusal;
  };
  const Case cases[] = {
      {"O_DIRECT refused", [](SidecarSys& s) { s.open = open_refusing_direct; },
       "open O_DIRECT: Invalid argument (os error 22)"},
      {"io_uring_setup refused", [](SidecarSys& s) { s.ring.io_uring_setup = setup_enosys; },
       "ring setup: Function not implemented (os error 38)"},
      {"SQE mapping refused", [](SidecarSys& s) { s.ring.mmap = mmap_refusing_sqes; },
       "ring setup: Cannot allocate memory (os error 12)"},
      {"enter refused", [](SidecarSys& s) { s.ring.io_uring_enter = enter_eintr; },
       "io_uring_enter: Interrupted system call (os error 4)"},
      {"short read", [](SidecarSys&) { g_spy.shorten_chunk0_by = 1; }, "snn weight sidecar short O_DIRECT read"},
      {"failed read", [](SidecarSys&) { g_spy.fail_chunk0_with = -EIO; }, "read: Input/output error (os error 5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SidecarSys sys = spy_sys();
    // Must follow spy_sys(), which would clear the changes that the last two cases make to g_spy.
    c.inject(sys);
    const auto load = sidecar_load(path, sys);
    ASSERT_TRUE(load.ok()) << load.error().text;
    EXPECT_EQ(load.image().read(), SidecarRead::buffered);
    EXPECT_EQ(load.image().direct_refusal(), c.refusal);
    ASSERT_EQ(load.image().size(), size);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), load.image().bytes().begin()));
    // A refusal after the kernel took the reads waits for every one of them
    // before the ring (and the buffer they write into) goes.
    if (!g_spy.submitted.empty()) {
      // Each sqe posts one cqe, so the tail must have reached 33 by the time the ring is unmapped.
      // A smaller tail would mean that the kernel could still be writing into a buffer about to be
      // freed.
      EXPECT_EQ(g_spy.cq_tail_at_unmap, static_cast<long>(g_spy.submitted.size()));
    }
  }
}

// Refuses both the direct and the buffered open. It is injected because file permissions do not
// stop root, under which the real open would succeed.
int open_eacces(const char*, int) {
  errno = EACCES;
  return -1;
}

TEST_F(SidecarDir, UnloadableFilesAreErrorsThatNameTheFile) {
  const std::string missing = (dir_ / "w1.bin").string();
  const std::string empty = write("w2.bin", {});
  const std::string good = write("w3.bin", pattern(100));
  const std::string directory = dir_.string();

  struct Case {
    std::string path;
    bool deny_open;
    SidecarErrorKind kind;
    int os_error;
    std::string text;
  };
  // The missing, denied and empty files are first refused by the direct read, and the error
  // expected is that of the buffered read after it. The NUL case gives the string's length
  // explicitly, since a plain literal would end at the NUL.
  const Case cases[] = {
      {missing, false, SidecarErrorKind::os, ENOENT,
       "sidecar: " + missing + ": No such file or directory (os error 2)"},
      {good, true, SidecarErrorKind::os, EACCES, "sidecar: " + good + ": Permission denied (os error 13)"},
      {directory, false, SidecarErrorKind::os, EISDIR, "sidecar: " + directory + ": Is a directory (os error 21)"},
      {empty, false, SidecarErrorKind::invalid_data, 0, "sidecar: " + empty + ": empty weight sidecar"},
      {good + std::string("\0x", 2), false, SidecarErrorKind::invalid_input, 0,
       "sidecar: path has interior NUL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    SidecarSys sys = kernel_sidecar_sys();
    if (c.deny_open) sys.open = open_eacces;
    const auto load = sidecar_load(c.path, sys);
    ASSERT_FALSE(load.ok());
    EXPECT_EQ(load.error().kind, c.kind);
    EXPECT_EQ(load.error().os_error, c.os_error);
    EXPECT_EQ(load.error().text, c.text);
  }
}

}  // namespace

namespace {

// A unix socket bound at `path`; open() of it fails with ENXIO.
int bind_socket(const std::string& path) {
  // The caller owns the descriptor and closes it; the socket's file stays in the directory until
  // TearDown removes it.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr starts zeroed and one byte is held back, so the name stays terminated. A path longer than
  // sun_path would be cut, so the temporary directory's path has to be short.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << std::strerror(errno);
  return fd;
}

TEST_F(SidecarDir, PathsThatAreNotRegularFilesAreRefusedBeforeAnyRead) {
  // A FIFO without a writer blocks a plain open for ever; /dev/zero never
  // ends; /dev/null used to read as an empty file.
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string sock = (dir_ / "sock").string();
  const int sock_fd = bind_socket(sock);

  struct Case {
    std::string path;
    SidecarErrorKind kind;
    int os_error;
    std::string text;
  };
  const Case cases[] = {
      {"/dev/zero", SidecarErrorKind::invalid_input, 0, "sidecar: /dev/zero: not a regular file (character device)"},
      {"/dev/null", SidecarErrorKind::invalid_input, 0, "sidecar: /dev/null: not a regular file (character device)"},
      {fifo, SidecarErrorKind::invalid_input, 0, "sidecar: " + fifo + ": not a regular file (FIFO)"},
      // A socket fails its open (ENXIO); it is still named for what it is.
      {sock, SidecarErrorKind::invalid_input, 0, "sidecar: " + sock + ": not a regular file (socket)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The second round refuses the O_DIRECT open, so the text must be the same whichever of the
    // two opens finds out what the path is.
    for (const bool direct_refused : {false, true}) {
      SidecarSys sys = kernel_sidecar_sys();
      if (direct_refused) sys.open = open_refusing_direct;
      const auto load = sidecar_load(c.path, sys);
      ASSERT_FALSE(load.ok());
      EXPECT_EQ(load.error().kind, c.kind);
      EXPECT_EQ(load.error().os_error, c.os_error);
      EXPECT_EQ(load.error().text, c.text);
    }
  }
  ::close(sock_fd);
}

// fstat answers for a regular file of 100 bytes whose type and size a test
// sets.
mode_t g_fake_type = S_IFREG;
// Shared by the tests that install fstat_faking; each must set both the type and the size before
// it loads.
off_t g_fake_size = 0;

int fstat_faking(int fd, struct stat* st) {
  const int r = ::fstat(fd, st);
  // Only the type bits are replaced and the permissions stay: octal 100644 faked as a FIFO becomes
  // 010644.
  st->st_mode = (st->st_mode & ~S_IFMT) | g_fake_type;
  st->st_size = g_fake_size;
  return r;
}

TEST_F(SidecarDir, EveryKindOfFileIsNamedInItsRefusal) {
  const std::string path = write("w.bin", pattern(100));
  struct Case {
    mode_t type;
    SidecarErrorKind kind;
    std::string what;
  };
  // open follows symbolic links, so a real fstat would not report S_IFLNK here; it is faked to
  // reach the text for a type without a name. A directory is the one kind reported as an os error.
  const Case cases[] = {
      {S_IFCHR, SidecarErrorKind::invalid_input, ": not a regular file (character device)"},
      {S_IFBLK, SidecarErrorKind::invalid_input, ": not a regular file (block device)"},
      {S_IFIFO, SidecarErrorKind::invalid_input, ": not a regular file (FIFO)"},
      {S_IFSOCK, SidecarErrorKind::invalid_input, ": not a regular file (socket)"},
      {S_IFLNK, SidecarErrorKind::invalid_input, ": not a regular file (file of unknown type)"},
      {S_IFDIR, SidecarErrorKind::os, ": Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool direct_refused : {false, true}) {
      g_fake_type = c.type;
      g_fake_size = 100;
      SidecarSys sys = kernel_sidecar_sys();
      sys.fstat = fstat_faking;
      if (direct_refused) sys.open = open_refusing_direct;
      const auto load = sidecar_load(path, sys);
      ASSERT_FALSE(load.ok());
      EXPECT_EQ(load.error().kind, c.kind);
      EXPECT_EQ(load.error().text, "sidecar: " + path + c.what);
    }
  }
}

TEST_F(SidecarDir, NoReadGoesPastTheSizeFstatGives) {
  const auto bytes = pattern(10000);
  const std::string path = write("w.bin", bytes);
  ASSERT_EQ(direct_io_refusal(path), "");
  g_fake_type = S_IFREG;
  for (const bool direct_refused : {false, true}) {
    SCOPED_TRACE(direct_refused);
    SidecarSys sys = kernel_sidecar_sys();
    sys.fstat = fstat_faking;
    if (direct_refused) sys.open = open_refusing_direct;

    // The file really holds 10,000 bytes, so an image of 4,097 shows that the size from fstat
    // decides, not the end of the file. One byte past a page also makes the direct read use two
    // chunks.
    g_fake_size = 4097;
    auto load = sidecar_load(path, sys);
    ASSERT_TRUE(load.ok()) << load.error().text;
    EXPECT_EQ(load.image().read(), direct_refused ? SidecarRead::buffered : SidecarRead::direct);
    ASSERT_EQ(load.image().size(), 4097u);
    // The image's range comes first because it is the shorter one and so sets how many bytes are
    // compared.
    EXPECT_TRUE(std::equal(load.image().bytes().begin(), load.image().bytes().end(), bytes.begin()));

    // A regular file that fstat reports empty (as /proc reports its files)
    // is not read at all.
    g_fake_size = 0;
    // A size of 0 makes the direct read give up before it works out a geometry, and the buffered
    // read then reports the empty file. Both rounds therefore end in the same text.
    load = sidecar_load(path, sys);
    ASSERT_FALSE(load.ok());
    EXPECT_EQ(load.error().text, "sidecar: " + path + ": empty weight sidecar");
  }
}

// What the loader asked of open and of F_SETFL.
std::vector<int> g_open_flags;
std::vector<int> g_setfl_flags;

int open_recording(const char* path, int flags) {
  g_open_flags.push_back(flags);
  return ::open(path, flags);
}

int fcntl_recording(int fd, int cmd, int arg) {
  // Other commands pass through unrecorded, so the list holds just the flags that the loader set.
  if (cmd == F_SETFL) g_setfl_flags.push_back(arg);
  return ::fcntl(fd, cmd, arg);
}

int fcntl_ebadf(int, int, int) {
  errno = EBADF;
  return -1;
}

TEST_F(SidecarDir, OpensCannotBlockAndReadsMayWait) {
  const auto bytes = pattern(5000);
  const std::string path = write("w.bin", bytes);
  ASSERT_EQ(direct_io_refusal(path), "");

  // The lists are globals and would otherwise carry over entries from an earlier run in the same
  // process.
  g_open_flags.clear();
  g_setfl_flags.clear();
  SidecarSys sys = kernel_sidecar_sys();
  sys.open = open_recording;
  sys.fcntl = fcntl_recording;
  ASSERT_TRUE(sidecar_load(path, sys).ok());
  // A refused fcntl fails the direct read, then the buffered one: 3 opens.
  sys.fcntl = fcntl_ebadf;
  // The real file opens both times, but its descriptor cannot be made blocking again. The direct
  // read treats that as a refusal, while for the buffered read it is the final error.
  const auto load = sidecar_load(path, sys);
  ASSERT_FALSE(load.ok());
  EXPECT_EQ(load.error().text, "sidecar: " + path + ": Bad file descriptor (os error 9)");

  // The first load opens once with O_DIRECT; the second opens with it and then without it, so
  // entry 2 is the buffered open.
  ASSERT_EQ(g_open_flags.size(), 3u);
  for (const int flags : g_open_flags) EXPECT_TRUE(flags & O_NONBLOCK) << flags;
  EXPECT_TRUE(g_open_flags[0] & O_DIRECT);
  EXPECT_FALSE(g_open_flags[2] & O_DIRECT);
  // One entry only, from the first load: fcntl_ebadf records nothing.
  ASSERT_EQ(g_setfl_flags.size(), 1u);
  EXPECT_FALSE(g_setfl_flags[0] & O_NONBLOCK);
  // F_SETFL replaces the status flags as a whole, so O_DIRECT has to be passed again when
  // O_NONBLOCK is dropped, or the reads would go through the page cache.
  EXPECT_TRUE(g_setfl_flags[0] & O_DIRECT);
}

}  // namespace
