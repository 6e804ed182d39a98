// A NIF library built only for tests, never installed: dravik's link NIFs
// (the very sources of libdravik.so) with the user-space record layer in
// place of the kernel's TLS, so the VM tests can arm links on a kernel that
// has no "tls" module. The shipped library has no way to do this.
#include "nif_bind/nif_bind.hpp"
#include "orvane_engine/tests/tp_user_tls.hpp"

namespace {

int install_layer(ErlNifEnv*) {
  tp_test::install_user_tls();
  return 0;
}

}  // namespace

KORVEL_NIF_INIT("Elixir.Dravik.TpTestNative", &install_layer)
