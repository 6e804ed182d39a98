#!/bin/sh
# The shipped library holds no way to switch the link's socket table away
# from the kernel's: the install function that tests use is not linked in,
# and neither is the user-space record layer nor the crypto library it needs.
set -eu
lib="$1"
syms=$(nm -C "$lib")
if [ -z "$syms" ]; then
  echo "no symbols in $lib: cannot check" >&2
  exit 1
fi
echo "$syms" | grep -q 'orvane_engine::link::kernel_sock_ops' || { echo "the link is not in $lib" >&2; exit 1; }
if echo "$syms" | grep -E 'install_sock_ops_for_tests|tp_test::|EVP_' >&2; then
  echo "a test-only socket layer is linked into $lib" >&2
  exit 1
fi
if ldd "$lib" | grep -E 'libcrypto|libssl' >&2; then
  echo "$lib links a crypto library" >&2
  exit 1
fi
echo "$lib: kernel sockets only"
