defmodule ShardCountersTest do
  # The counter NIFs: the conveyor wire and its layout, the write-window
  # counters and the per-disk read bytes.
  use ExUnit.Case, async: true

  alias OrvaneCore.Shard.Native, as: N

  # The wire's blocks in wire order: {name, first slot, width}.
  @layout [
    {"snapshot", 0, 22},
    {"sat_extra", 22, 8},
    {"write_extra", 30, 8},
    {"janitor_extra", 38, 1},
    {"op_extra", 39, 20},
    {"page_extra", 59, 2},
    {"predict_extra", 61, 1},
    {"spill_extra", 62, 4},
    {"janitor_locate_extra", 66, 1},
    {"integrity_extra", 67, 4},
    {"open_extra", 71, 9},
    {"predict_state_extra", 80, 4},
    {"live_fold_extra", 84, 13},
    {"pool_extra", 97, 5},
    {"walk_extra", 102, 9},
    {"wring_life_extra", 111, 7},
    {"wring_idle_extra", 118, 3},
    {"count_overlay_extra", 121, 6},
    {"scratch_extra", 127, 1},
    {"prefetch_lane_extra", 128, 5},
    {"col_census_extra", 133, 2},
    {"vec_run_extra", 135, 6},
    {"image_heal_extra", 141, 4},
    {"object_extra", 145, 7},
    {"graph_prefetch_extra", 152, 2},
    {"idle_fold_extra", 154, 3},
    {"aia_extra", 157, 11},
    {"walk_sched_extra", 168, 8},
    {"legacy_image_extra", 176, 7},
    {"resident_get_extra", 183, 3},
    {"g5_lend_extra", 186, 10},
    {"cascade_rate_extra", 196, 20},
    {"cascade_motor_extra", 216, 17},
    {"belt_bound_extra", 233, 2},
    {"edge_index_extra", 235, 4},
    {"runway_extra", 239, 11},
    {"edge_backfill_extra", 250, 3}
  ]

  # Slots read from other parts' records (the pool, the belt) rather than
  # counted here.
  @derived Enum.concat([97..101, 130..132, 152..153, 196..215])

  test "shard_conveyor_wire_layout/0 lays the 37 blocks end to end over 253 slots" do
    layout = N.shard_conveyor_wire_layout()
    assert layout == @layout

    {_, total} =
      Enum.reduce(layout, {0, 0}, fn {_, first, width}, {p, _} ->
        assert first == p
        {first + width, first + width}
      end)

    assert total == 253
  end

  test "a fresh load answers a wire of zeros outside the derived slots" do
    wire = ShardChild.answer("OrvaneCore.Shard.Native.shard_conveyor_report()")
    assert length(wire) == 253
    assert Enum.all?(wire, &(is_integer(&1) and &1 >= 0))

    counted = for {v, slot} <- Enum.with_index(wire), slot not in @derived, do: {slot, v}
    assert Enum.filter(counted, fn {_, v} -> v != 0 end) == []
  end

  test "shard_conveyor_report/0 answers 253 counters in the test VM too" do
    wire = N.shard_conveyor_report()
    assert length(wire) == 253 and Enum.all?(wire, &(is_integer(&1) and &1 >= 0))
  end

  test "write_window_take/0 answers the twelve counters and zeroes them" do
    first = N.write_window_take()
    assert length(first) == 12 and Enum.all?(first, &(is_integer(&1) and &1 >= 0))
    # Other tests of this VM append at any time, so the zeroing is seen in a
    # VM of its own: after an append, nothing writes between the two takes.
    path = Path.join(System.tmp_dir!(), "shard_window_take_#{System.unique_integer([:positive])}.log")
    on_exit(fn -> for f <- Path.wildcard(path <> "*"), do: File.rm(f) end)

    code = """
    alias OrvaneCore.Shard.Native, as: N
    {:ok, s} = N.shard_open(#{inspect(path)})
    {:ok, _} = N.shard_append(s, <<0x10, 0, 1::little-32, 0::16, 7::little-64>> <> :binary.copy(<<1>>, 48))
    {N.write_window_take(), N.write_window_take()}
    """

    {taken, again} = ShardChild.answer(code)
    assert length(taken) == 12 and Enum.sum(taken) > 0, "the append is in the first take"
    assert again == List.duplicate(0, 12)
  end

  test "shard_per_disk_bytes/0 answers sixteen totals that a read does not reset" do
    code = "{OrvaneCore.Shard.Native.shard_per_disk_bytes(), OrvaneCore.Shard.Native.shard_per_disk_bytes()}"
    assert ShardChild.answer(code) == {List.duplicate(0, 16), List.duplicate(0, 16)}

    bytes = N.shard_per_disk_bytes()
    assert length(bytes) == 16 and Enum.all?(bytes, &(is_integer(&1) and &1 >= 0))
  end
end
