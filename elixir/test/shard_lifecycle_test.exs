defmodule ShardLifecycleTest do
  # Shard engines through the VM: open, close and reopen on real files, the
  # single-writer lock across handles and OS processes, the reaper behind a
  # dropped handle, the janitor control and the write-state probes.
  use ExUnit.Case, async: true
  import ShardLogBytes

  alias OrvaneCore.Shard.Native, as: N

  @already_locked "shard log already locked for WRITE (single-writer OFD F_WRLCK): another writable handle is " <>
                    "open on this file (same process or another). Resource temporarily unavailable (os error 11)"

  setup do
    {:ok, path: temp_log("shard_life")}
  end

  defp node_record(id), do: container(0x10, 0, 1, 0, id, 0xAB)

  defp page(containers) do
    body = IO.iodata_to_binary(containers)
    body <> :binary.copy(pad(), div(4096 - byte_size(body), 64))
  end

  defp open!(path) do
    assert {:ok, s} = N.shard_open(path)
    s
  end

  test "open, close, reopen", %{path: path} do
    s = open!(path)
    assert File.exists?(path)
    assert N.shard_watermark(s) == 0
    assert N.shard_claimed_tail(s) == 0
    assert N.shard_close(s) == :ok
    assert N.shard_close(s) == :already_closed
    # The probes still answer from the closed engine.
    assert N.shard_watermark(s) == 0
    assert N.shard_claimed_tail(s) == 0
    assert is_boolean(N.shard_lockfree(s))
    # The close gave the lock up while the old handle lives.
    s2 = open!(path)
    assert N.shard_close(s2) == :ok
  end

  test "the open finds where the written data ends", %{path: path} do
    File.write!(path, page([node_record(1), node_record(2)]) <> page([node_record(3)]) <> :binary.copy(<<0>>, 4096))
    s = open!(path)
    assert N.shard_watermark(s) == 8192
    assert N.shard_claimed_tail(s) == 8192
  end

  test "without the rebuild the open still finds the log end, on the page grid", %{path: path} do
    File.write!(path, page([node_record(1)]) <> node_record(2) <> :binary.copy(<<0>>, 4096 - 64))

    code = """
    {:ok, s} = OrvaneCore.Shard.Native.shard_open(#{inspect(path)})
    {OrvaneCore.Shard.Native.shard_watermark(s), OrvaneCore.Shard.Native.shard_claimed_tail(s),
     OrvaneCore.Shard.Native.shard_append(s, #{inspect(node_record(3), limit: :infinity)})}
    """

    # The data ends inside its last page: the rest of that page is padded and
    # the appends go on at the next one.
    assert ShardChild.answer(code, [{"KORVEL_SKIP_REBUILD", "1"}]) == {8192, 8192, {:ok, 8192}}
    assert binary_part(File.read!(path), 4096, 4096) == page([node_record(2)])
  end

  # A refused open waits while this VM's reaper still holds dropped engines,
  # and the other tests drop engines all the time: the opens whose refusal
  # must come at once run in a fresh VM, whose reaper holds none.
  test "a second open of an open log is refused, and the refused open leaves no lock", %{path: path} do
    code = """
    alias OrvaneCore.Shard.Native, as: N
    {:ok, s} = N.shard_open(#{inspect(path)})
    refused = N.shard_open(#{inspect(path)})
    :ok = N.shard_close(s)
    {:ok, s2} = N.shard_open(#{inspect(path)})
    {refused, N.shard_close(s2)}
    """

    assert ShardChild.answer(code) == {{:error, @already_locked}, :ok}
  end

  test "an open from another OS process is refused with the same text", %{path: path} do
    s = open!(path)
    assert ShardChild.answer("OrvaneCore.Shard.Native.shard_open(#{inspect(path)})") == {:error, @already_locked}
    assert N.shard_close(s) == :ok
    assert ShardChild.answer("match?({:ok, _}, OrvaneCore.Shard.Native.shard_open(#{inspect(path)}))") == true
  end

  test "the lock goes with a writer process that is killed", %{path: path} do
    code = ~s|{:ok, _s} = OrvaneCore.Shard.Native.shard_open(#{inspect(path)}); IO.puts("ACK opened"); Process.sleep(:infinity)|
    port = ShardCrash.start(code)
    assert ShardCrash.acks(port, 1, 30_000) == ["opened"]
    assert ShardChild.answer("OrvaneCore.Shard.Native.shard_open(#{inspect(path)})") == {:error, @already_locked}
    ShardCrash.kill(port, [])
    s = ShardCrash.reopen!(path, &N.shard_open/1, 200)
    assert N.shard_close(s) == :ok
  end

  # The VM runs a resource's destructor when it frees the holder's heap,
  # which may come a moment after the holder's reply or exit is seen; only
  # from then on does the open wait for the reaper. So each open here may
  # take a few tries.
  test "a dropped handle's engine is reaped and the log opens again", %{path: path} do
    # The handle dies with the process that held it.
    Task.async(fn -> open!(path) && :ok end) |> Task.await()
    s = ShardCrash.reopen!(path, &N.shard_open/1, 200)

    # The handle of this process goes once nothing refers to it any more.
    assert N.shard_janitor_control(s, 0) == {:ok, {true, false}}
    s = nil
    _ = s
    :erlang.garbage_collect()
    s2 = ShardCrash.reopen!(path, &N.shard_open/1, 200)
    assert N.shard_close(s2) == :ok
  end

  test "an open that O_DIRECT refuses names the path and the OS error" do
    path = Path.join([System.tmp_dir!(), "no_such_dir_#{System.unique_integer([:positive])}", "x.log"])

    assert N.shard_open(path) ==
             {:error,
              "acking (writable) node requires O_DIRECT for durability (the append path does no fsync); the " <>
                "filesystem rejected O_DIRECT on #{path}: No such file or directory (os error 2)"}
  end

  test "lock-free appends follow KORVEL_ONE_LOCKFREE", %{path: path} do
    code = fn -> "{:ok, s} = OrvaneCore.Shard.Native.shard_open(#{inspect(path)}); OrvaneCore.Shard.Native.shard_lockfree(s)" end
    assert ShardChild.answer(code.(), [{"KORVEL_ONE_LOCKFREE", "false"}]) == false
    assert ShardChild.answer(code.(), [{"KORVEL_ONE_LOCKFREE", "FALSE"}]) == true
    assert ShardChild.answer(code.(), [{"KORVEL_ONE_LOCKFREE", nil}]) == true
  end

  test "the janitor control", %{path: path} do
    s = open!(path)
    assert N.shard_janitor_control(s, 0) == {:ok, {true, false}}
    assert N.shard_janitor_control(s, 3) == {:ok, {true, true}}
    assert N.shard_janitor_control(s, 4) == {:ok, {true, false}}
    assert N.shard_janitor_control(s, 1) == {:ok, {false, false}}
    assert N.shard_janitor_control(s, 0) == {:ok, {false, false}}
    assert N.shard_janitor_control(s, 2) == {:ok, {true, false}}
    assert N.shard_janitor_control(s, 2) == {:ok, {true, false}}

    assert N.shard_janitor_control(s, 5) ==
             {:error, "janitor_control: unknown op 5 (0 state, 1 stop, 2 arm, 3 pause, 4 resume)"}

    assert N.shard_janitor_control(s, 0) == {:ok, {true, false}}
    assert N.shard_close(s) == :ok
    assert N.shard_janitor_control(s, 0) == {:ok, {false, false}}
  end

  describe "grid open" do
    defp grid_marker_page do
      # 0xE0, subtype 12, generation 0, "KORVELGS" as a little-endian u64
      # whose big-endian bytes spell it, then 63 pads.
      <<0xE0, 12, 0::32, 0::16>> <> String.reverse("KORVELGS") <> :binary.copy(<<0>>, 48) <>
        :binary.copy(pad(), 63)
    end

    test "a blank log is stamped and opens as a grid store without a janitor", %{path: path} do
      assert {:ok, g} = N.shard_open_grid(path)
      assert File.read!(path) == grid_marker_page()
      assert N.shard_watermark(g) == 4096
      assert N.shard_lockfree(g) == false
      assert N.shard_janitor_control(g, 2) == {:ok, {false, false}}
      assert N.shard_close(g) == :ok
      # A plain open of the grid store starts no janitor either.
      s = open!(path)
      assert N.shard_janitor_control(s, 0) == {:ok, {false, false}}
      assert N.shard_close(s) == :ok
    end

    test "logs with data but no marker are refused and left as they are", %{path: path} do
      ordinary = page([node_record(1)])
      File.write!(path, ordinary)

      assert N.shard_open_grid(path) ==
               {:error,
                "grid_log_unmarked: #{path} is a non-empty log without the grid store marker at offset 0 (an " <>
                  "ordinary store, or a grid store written before PATCH D): refused, never converted, never opened plain"}

      lost = :binary.copy(<<0>>, 4096) <> page([node_record(2)])
      File.write!(path, lost)

      assert N.shard_open_grid(path) ==
               {:error,
                "grid_log_page0_lost: #{path}: page 0 is all-zero but the log holds data after it (a lost or " <>
                  "punched marker): refused, never re-stamped over data"}

      assert File.read!(path) == lost
      # Neither refusal kept the lock.
      s = open!(path)
      assert N.shard_close(s) == :ok
    end
  end

  test "a bad argument is badarg", %{path: path} do
    s = open!(path)
    assert_raise ArgumentError, fn -> N.shard_open(123) end
    assert_raise ArgumentError, fn -> N.shard_open(<<0xFF, 0xFE>>) end
    assert_raise ArgumentError, fn -> N.shard_open_grid(~c"grid.log") end
    assert_raise ArgumentError, fn -> N.shard_close(make_ref()) end
    assert_raise ArgumentError, fn -> N.shard_watermark(:shard) end
    assert_raise ArgumentError, fn -> N.shard_claimed_tail(path) end
    assert_raise ArgumentError, fn -> N.shard_lockfree(1) end
    assert_raise ArgumentError, fn -> N.shard_janitor_control(s, -1) end
    assert_raise ArgumentError, fn -> N.shard_janitor_control(:shard, 0) end
    assert N.shard_close(s) == :ok
  end
end
