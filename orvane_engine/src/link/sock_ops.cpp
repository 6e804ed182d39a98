#include "orvane_engine/src/link/sock_ops.hpp"

#include <unistd.h>

namespace orvane_engine::link {

namespace {

// writev(2) raises SIGPIPE on a socket whose peer has gone; the same gathered
// write through sendmsg(2) with MSG_NOSIGNAL answers EPIPE instead, so a
// vanished rank can never kill the VM.
ssize_t gathered_write(int fd, const iovec* iov, int iovcnt) {
  msghdr msg{};
  msg.msg_iov = const_cast<iovec*>(iov);
  msg.msg_iovlen = static_cast<size_t>(iovcnt);
  return ::sendmsg(fd, &msg, MSG_NOSIGNAL);
}

const TpSockOps kKernelOps{::socket, ::bind,       ::listen, ::getsockname, ::connect,        ::accept4,
                           ::setsockopt, ::getsockopt, ::poll, ::read,    gathered_write, ::close};

}  // namespace

const TpSockOps& kernel_sock_ops() noexcept { return kKernelOps; }

namespace detail {
std::atomic<const TpSockOps*> g_sock_ops{&kKernelOps};
}  // namespace detail

}  // namespace orvane_engine::link
