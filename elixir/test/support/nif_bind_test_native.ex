defmodule NifBind.TestNative do
  @moduledoc false
  # The binding layer's test library, built beside the unit tests.
  use Orvane.TestNative, env: "NIF_BIND_TEST_LIB", lib: "nif_bind/tests/libnif_bind_test"

  require Orvane.NifStubs

  Orvane.NifStubs.defstubs(
    echo_u64: 1,
    echo_u32: 1,
    echo_i64: 1,
    echo_f64: 1,
    echo_f32: 1,
    echo_bool: 1,
    echo_bytes: 1,
    echo_text: 1,
    echo_atom: 1,
    sum_list: 1,
    swap_pair: 1,
    pairs: 1,
    ok_form: 1,
    ok_unit: 0,
    bare_unit: 0,
    term_form: 1,
    nil_or_list: 1,
    foreign_term: 1,
    countdown: 2,
    fail: 1,
    panic_now: 0,
    panic_plain: 0,
    panic_long_atom: 0,
    panic_alloc: 0, empty_resource: 0, nan_answer: 1,
    counter_new: 1,
    counter_get: 1,
    counter_add: 2,
    counters_live: 0,
    other_new: 0,
    refuser_new: 0,
    bin_from_u64s: 1,
    u64s_from_bin: 1,
    bin_or_error: 1,
    probe_atoms_made: 0,
    gate_new: 1,
    gate_shut: 1,
    gate_pass: 2,
    raise_tagged_text: 1,
    text_binary: 1,
    where_list: 1,
    where_text: 1,
    where_moved: 1
  )
end
