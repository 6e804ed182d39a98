// The system calls a link makes, behind one table, so that a test can stand
// in for the kernel (a failing call, an injected errno, a record layer of its
// own in place of the kernel's TLS) the way the rings' tests do.
//
// The table in force is the kernel's. Replacing it takes a function that
// lives in a file of its own (sock_ops_install.cpp) which no code of the
// shipped libraries calls, so the linker leaves it out of them: nothing a
// caller of those libraries can reach switches another table on.
//
// Thread-safety: the table is read with an acquire load at every call; a
// test installs its table before any link exists.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>

namespace orvane_engine::link {

// Each call has the C library's convention: -1 and errno on failure.
struct TpSockOps {
  int (*socket)(int domain, int type, int protocol);
  int (*bind)(int fd, const sockaddr* addr, socklen_t len);
  int (*listen)(int fd, int backlog);
  int (*getsockname)(int fd, sockaddr* addr, socklen_t* len);
  int (*connect)(int fd, const sockaddr* addr, socklen_t len);
  int (*accept4)(int fd, sockaddr* addr, socklen_t* len, int flags);
  int (*setsockopt)(int fd, int level, int name, const void* value, socklen_t len);
  int (*getsockopt)(int fd, int level, int name, void* value, socklen_t* len);
  int (*poll)(pollfd* fds, nfds_t n, int timeout_ms);
  ssize_t (*read)(int fd, void* buf, size_t len);
  // A gathered write that never raises SIGPIPE: a peer gone away is EPIPE.
  ssize_t (*writev)(int fd, const iovec* iov, int iovcnt);
  int (*close)(int fd);
};

// The kernel's calls.
const TpSockOps& kernel_sock_ops() noexcept;

namespace detail {
extern std::atomic<const TpSockOps*> g_sock_ops;
}  // namespace detail

// The table in force.
inline const TpSockOps& sock_ops() noexcept { return *detail::g_sock_ops.load(std::memory_order_acquire); }

// Tests only (sock_ops_install.cpp): makes `ops` the table in force; nullptr
// restores the kernel's. `ops` must outlive every link.
void install_sock_ops_for_tests(const TpSockOps* ops) noexcept;

}  // namespace orvane_engine::link
