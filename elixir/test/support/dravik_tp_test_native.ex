defmodule Dravik.TpTestNative do
  @moduledoc false
  # dravik's link NIFs over the user-space record layer that the tests stand
  # in for the kernel's TLS; built beside the unit tests, never installed.
  use Orvane.TestNative, env: "DRAVIK_TP_TEST_LIB", lib: "dravik/libdravik_tp_test"

  require Orvane.NifStubs

  Orvane.NifStubs.defstubs(
    tp_link_bind: 1,
    tp_link_listen: 2,
    tp_link_accept: 3,
    tp_link_connect: 4,
    tp_link_arm: 3,
    tp_link_send: 4,
    tp_link_recv: 3,
    tp_link_swap: 2,
    tp_link_close: 1,
    tp_link_info: 1,
    tp_link_tune: 3,
    tp_link_tuning: 0,
    tp_link_probe: 0,
    tp_entry: 0,
    tp_window: 2,
    tp_exchange_all: 5
  )
end
