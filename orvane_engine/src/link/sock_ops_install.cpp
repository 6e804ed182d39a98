// Kept apart from sock_ops.cpp on purpose: only tests call this, so the
// shipped libraries, which never reference it, do not contain it.
#include "orvane_engine/src/link/sock_ops.hpp"

namespace orvane_engine::link {

void install_sock_ops_for_tests(const TpSockOps* ops) noexcept {
  detail::g_sock_ops.store(ops != nullptr ? ops : &kernel_sock_ops(), std::memory_order_release);
}

}  // namespace orvane_engine::link
