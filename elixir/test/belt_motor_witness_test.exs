defmodule BeltMotorWitnessTest do
  # belt_motor_witness/0 in a fresh VM: fourteen counters and one tuple per
  # motor. No motor starts before a read-ahead needs one, so a VM that only
  # asked for the witness has none and runs no belt-motor thread; a fetch of
  # a node whose edge points into another page starts the log device's motor,
  # which reads that page ahead.
  use ExUnit.Case, async: true

  test "a fresh VM reports fourteen zero counters and no motor" do
    code = """
    w = OrvaneCore.Shard.Native.belt_motor_witness()
    again = OrvaneCore.Shard.Native.belt_motor_witness()
    threads =
      for t <- File.ls!("/proc/self/task"),
          name = String.trim(File.read!("/proc/self/task/\#{t}/comm")),
          String.starts_with?(name, "belt-motor-"),
          do: name
    {w, again, threads}
    """

    {{counts, motors}, again, threads} = ShardChild.answer(code)
    assert length(counts) == 14
    assert Enum.all?(counts, &(is_integer(&1) and &1 == 0))
    assert motors == []
    assert again == {counts, motors}
    assert threads == []
  end

  test "a fetch reads its node's neighbour ahead through the log device's motor" do
    path =
      Path.join(System.tmp_dir!(), "belt_motor_#{:os.getpid()}_#{System.unique_integer([:positive])}.log")

    on_exit(fn -> for f <- Path.wildcard(path <> "*"), do: File.rm(f) end)

    # Ids past the dense range: the store has no image and its fetch arm
    # serves the batch. Page 0 holds node A and its edge to B; page 1 holds B.
    code = """
    alias OrvaneCore.Shard.Native, as: N
    big = 0x100000000 * 16
    a = big + 1
    b = big + 2
    head = fn kind, u16, id -> <<kind, 0, 1::little-32, u16::little-16, id::little-64>> end
    pad = <<0, 0, 0::32, 1::little-16, 0::64>> <> :binary.copy(<<0>>, 48)
    node = fn id -> head.(0x10, 0, id) <> :binary.copy(<<0xAB>>, 48) end
    edge = head.(0x20, 1, 7) <> <<a::little-64, b::little-64>> <> :binary.copy(<<0>>, 32)
    page = fn cs ->
      body = IO.iodata_to_binary(cs)
      body <> :binary.copy(pad, div(4096 - byte_size(body), 64))
    end
    File.write!(#{inspect(path)}, page.([node.(a), edge]) <> page.([node.(b)]))
    {:ok, s} = N.shard_open(#{inspect(path)})
    before = N.belt_motor_witness()
    answer = N.shard_fetch_batch(s, <<a::little-64>>)
    wait = fn wait, tries ->
      {counts, _} = w = N.belt_motor_witness()
      if Enum.at(counts, 4) >= 1 or tries == 0, do: w, else: (Process.sleep(5); wait.(wait, tries - 1))
    end
    after_fetch = wait.(wait, 1000)
    {before, answer == node.(a), after_fetch, N.shard_fetch_batch(s, <<b::little-64>>) == node.(b)}
    """

    {{before, _}, served_a, {counts, motors}, served_b} = ShardChild.answer(code)
    assert Enum.all?(before, &(&1 == 0))
    assert served_a and served_b
    # B's one page: queued, admitted, nothing outstanding; one motor.
    assert Enum.at(counts, 0) == 1
    assert Enum.at(counts, 4) == 1
    assert Enum.at(counts, 11) == 0
    assert Enum.at(counts, 12) == 1
    assert [{_dev, depth, 0}] = motors
    assert depth in 8..1024
  end
end
