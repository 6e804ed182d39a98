defmodule ModelsTpTest do
  # moventa's link bindings through the VM: install_tp_entry/2 takes only the
  # engine's own table, and tp_window_selftest/10 drives the exchange and the
  # all-reduce over a single-rank window end to end (no links needed).
  use ExUnit.Case, async: false

  alias Models.Native, as: M
  alias OrvaneCore.Shard.Native, as: S

  @header :binary.copy(<<9>>, 32)

  defp f32s(values), do: for(v <- values, into: <<>>, do: <<v::float-32-little>>)

  defp installed do
    {table, 1} = S.tp_entry()
    assert M.install_tp_entry(table, 1) == {:ok, 1}
    table
  end

  defp single_window do
    {:ok, {win, handle}} = S.tp_window([nil], 0)
    {win, handle}
  end

  test "install_tp_entry/2 checks the ABI, the address and the table" do
    {table, 1} = S.tp_entry()
    assert M.install_tp_entry(table, 2) == {:error, "tp_entry: abi 2 is not 1 (dravik and moventa from different builds)"}
    assert M.install_tp_entry(0, 1) == {:error, "tp_entry: a null address"}

    assert {:error, "tp_entry: the table address 4096 is not in Elixir.OrvaneCore.Shard.Native's NIF library" <> _} =
             M.install_tp_entry(4096, 1)

    # A word of this VM's heap is not the engine's table, and is never read.
    heap = :erlang.phash2(make_ref()) * 4096 + 0x7F00_0000_0000
    assert {:error, "tp_entry: the table address " <> _} = M.install_tp_entry(heap, 1)
    # Inside the engine's image but not its published table: refused unread.
    assert {:error, "tp_entry: the table address " <> _} = M.install_tp_entry(table + 8, 1)
    assert M.install_tp_entry(table, 1) == {:ok, 1}
    assert M.install_tp_entry(table, 1) == {:ok, 1}
    assert_raise ArgumentError, fn -> M.install_tp_entry(-1, 1) end
    assert_raise ArgumentError, fn -> M.install_tp_entry(table, 4_294_967_296) end
  end

  test "another NIF library's published link table is taken, only at its exact address" do
    # The link NIFs over the tests' record layer publish a table of their
    # own; its entries check windows in that library's own registry.
    {t, 1} = Dravik.TpTestNative.tp_entry()
    assert t != elem(S.tp_entry(), 0)
    {:ok, {tw, th}} = Dravik.TpTestNative.tp_window([nil], 0)
    {sw, sh} = single_window()
    not_window = {:error, {nil, "refused", "refused: not a TP window (a null, released or foreign pointer)"}}

    try do
      for bad <- [t + 8, t - 8, t + 24, t + 4] do
        assert {:error, "tp_entry: the table address " <> _} = M.install_tp_entry(bad, 1)
      end

      assert M.install_tp_entry(t, 1) == {:ok, 1}
      assert M.tp_window_selftest(nil, th, :exchange, @header, "abc", 0, 0, [3], 0, 100) == {:ok, [nil]}
      assert M.tp_window_selftest(nil, sh, :exchange, @header, "abc", 0, 0, [3], 0, 100) == not_window
    after
      installed()
    end

    assert M.tp_window_selftest(nil, th, :exchange, @header, "abc", 0, 0, [3], 0, 100) == not_window
    assert M.tp_window_selftest(nil, sh, :exchange, @header, "abc", 0, 0, [3], 0, 100) == {:ok, [nil]}
    # The windows live while their resources do.
    assert is_reference(tw) and is_reference(sw)
  end

  test "before any install both modes answer tp_entry_not_installed" do
    code = """
    {:ok, {_w, h}} = OrvaneCore.Shard.Native.tp_window([nil], 0)
    hdr = :binary.copy(<<0>>, 32)
    {Models.Native.tp_window_selftest(nil, h, :allreduce, hdr, <<0, 0, 128, 63>>, 0, 0, [], 0, 100),
     Models.Native.tp_window_selftest(nil, h, :exchange, hdr, "", 0, 0, [0], 0, 100)}
    """

    msg = "Models' boot installs the TP C entry (install_tp_entry/2 from ZivudadOvezuv.tp_entry/0)"
    e = {:error, {nil, "tp_entry_not_installed", msg}}
    assert ShardChild.answer(code) == {e, e}
  end

  test "the all-reduce self-test over a single-rank window" do
    installed()
    {_win, h} = single_window()
    data = f32s([1.5, -2.25, 1.0e-3]) <> <<0xDEADBEEF::32-little>>
    assert M.tp_window_selftest(:ignored, h, :allreduce, @header, data, 0, 1, [], 0, 100) == {:ok, data}

    # An empty payload asks the window for sum count + trailer count values:
    # this rank alone contributed nothing.
    assert M.tp_window_selftest(nil, h, :allreduce, @header, "", 5, 1, [], 0, 100) ==
             {:error, {0, "all_empty", "all_empty: every part of this chunk was empty: nothing to sum"}}

    for {payload, sums, trailer, message} <- [
          {:binary.copy(<<0>>, 10), 0, 0, "refused: the f32 data is a whole number of 4-byte values"},
          {f32s([1.0, 2.0, 3.0]), 0, 4, "refused: the trailer is longer than the data"},
          {"", 18_446_744_073_709_551_615, 2, "refused: the trailer is longer than the answer"}
        ] do
      assert M.tp_window_selftest(nil, h, :allreduce, @header, payload, sums, trailer, [], 0, 100) ==
               {:error, {nil, "refused", message}}
    end

    assert_raise ArgumentError, fn -> M.tp_window_selftest(nil, h, "allreduce", @header, data, 0, 1, [], 0, 100) end
  end

  test "the exchange self-test answers nil exactly at the own rank" do
    installed()
    {_win, h} = single_window()
    assert M.tp_window_selftest(nil, h, :exchange, @header, "abc", 0, 0, [3], 0, 100) == {:ok, [nil]}

    assert M.tp_window_selftest(nil, h, :exchange, @header, "abc", 0, 0, [3, 3, 3], 3, 100) ==
             {:error, {nil, "refused", "refused: rank 3 is outside the 3 ranks expect lists"}}

    assert M.tp_window_selftest(nil, h, :exchange, @header, "abc", 0, 0, [3, 3], 0, 100) ==
             {:error, {nil, "refused", "refused: expect lists 2 ranks, the window has 1"}}

    assert_raise ArgumentError, fn -> M.tp_window_selftest(nil, h, :exchange, @header, "abc", 0, 0, [-3], 0, 100) end
  end

  test "a short header, a released window and a foreign handle are refused" do
    installed()

    for mode <- [:allreduce, :exchange] do
      assert M.tp_window_selftest(nil, 1, mode, binary_part(@header, 0, 31), "", 0, 0, [0], 0, 10) ==
               {:error, {nil, "refused", "refused: the frame header is 32 bytes"}}
    end

    # The window's only reference dies with its process.
    parent = self()
    spawn(fn -> send(parent, {:handle, elem(single_window(), 1)}) end)
    released = receive do: ({:handle, h} -> h)
    Process.sleep(50)
    :erlang.garbage_collect()
    not_window = {:error, {nil, "refused", "refused: not a TP window (a null, released or foreign pointer)"}}

    for handle <- [released, 0, 12_345, elem(S.tp_entry(), 0)] do
      assert M.tp_window_selftest(nil, handle, :allreduce, @header, f32s([1.0]), 0, 0, [], 0, 10) == not_window
      assert M.tp_window_selftest(nil, handle, :exchange, @header, "", 0, 0, [0], 0, 10) == not_window
    end
  end
end
