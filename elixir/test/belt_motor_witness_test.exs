defmodule BeltMotorWitnessTest do
  # belt_motor_witness/0 in a fresh VM: fourteen counters and one tuple per
  # motor. No motor starts before a read-ahead needs one, so a VM that only
  # asked for the witness has none and runs no belt-motor thread.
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
end
