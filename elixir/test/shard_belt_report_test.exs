defmodule ShardBeltReportTest do
  # belt_phys_witness/0 and engine_belt_census/0 in fresh VMs: the belt's
  # figures read 0 until the census builds it, then follow the budget the
  # environment gives; the heap figures come from the governor the load
  # started.
  use ExUnit.Case, async: true

  alias OrvaneCore.Shard.Native, as: N

  # Positions of belt_phys_witness/0 that stay 0 while the belt is not built.
  @belt_positions [5, 13, 14, 15, 16]

  @before_and_after """
  before = OrvaneCore.Shard.Native.belt_phys_witness()
  census = OrvaneCore.Shard.Native.engine_belt_census()
  {before, census, OrvaneCore.Shard.Native.engine_belt_census(), OrvaneCore.Shard.Native.belt_phys_witness()}
  """

  test "an operator budget is the belt's budget exactly, without elastic growth" do
    mib = 1_048_576

    for {value, budget} <- [{"1048576", mib}, {" 268435456 ", 256 * mib}, {"0", 0}, {"524288", 0}] do
      {before, census, again, witness} =
        ShardChild.answer(@before_and_after, [{"KORVEL_FIFO_RES_BYTES", value}, {"KORVEL_HEAP_GOVERNOR", "0"}])

      assert length(before) == 17
      assert Enum.map(@belt_positions, &Enum.at(before, &1)) == [0, 0, 0, 0, 0]
      assert census == {budget, 0}, inspect(value)
      assert again == census
      assert length(witness) == 17
      # Current and boot budget are the operator's; no elastic ceiling.
      assert Enum.map([5, 13, 14], &Enum.at(witness, &1)) == [budget, budget, 0], inspect(value)
      # Nothing was read, lent or evicted; the governor is off.
      assert Enum.map([0, 1, 2, 3, 4, 12], &Enum.at(witness, &1)) == [0, 0, 0, 0, 0, 0]
    end
  end

  test "the census prints the budget line once and a computed budget respects its floor" do
    {out, 0} =
      ShardChild.run(
        "OrvaneCore.Shard.Native.engine_belt_census(); OrvaneCore.Shard.Native.engine_belt_census(); IO.write(\"\")",
        [{"KORVEL_HEAP_GOVERNOR", "0"}, {"KORVEL_FIFO_RES_BYTES", nil}]
      )

    assert length(Regex.scan(~r/\[fifo_res\] belt budget /, out)) == 1

    {_, {budget, 0}, _, witness} =
      ShardChild.answer(@before_and_after, [{"KORVEL_FIFO_RES_BYTES", nil}, {"KORVEL_BELT_ELASTIC", "0"}])

    assert budget >= 512 * 1_048_576
    assert rem(budget, 256) == 0
    assert Enum.at(witness, 13) == budget
    assert Enum.at(witness, 14) == 0
  end

  test "the heap figures come from the governor the load started" do
    code = """
    wait = fn wait, n ->
      w = OrvaneCore.Shard.Native.belt_phys_witness()
      if (Enum.at(w, 12) == 1 and Enum.at(w, 6) > 0) or n == 0, do: w, else: (Process.sleep(20); wait.(wait, n - 1))
    end
    wait.(wait, 200)
    """

    witness = ShardChild.answer(code, [{"KORVEL_HEAP_GOVERNOR", nil}])
    assert Enum.at(witness, 12) == 1
    # The governor's RSS is the VM's: at least a few MiB, at most the machine.
    [memtotal_kb] = Regex.run(~r/^MemTotal:\s+(\d+) kB/m, File.read!("/proc/meminfo"), capture: :all_but_first)
    rss = Enum.at(witness, 6)
    assert rss > 4 * 1_048_576 and rss < String.to_integer(memtotal_kb) * 1024

    off = ShardChild.answer("OrvaneCore.Shard.Native.belt_phys_witness()", [{"KORVEL_HEAP_GOVERNOR", "0"}])
    assert Enum.at(off, 12) == 0 and Enum.at(off, 6) == 0
  end

  test "the witness and the census agree with each other" do
    witness = N.belt_phys_witness()
    assert length(witness) == 17 and Enum.all?(witness, &(is_integer(&1) and &1 >= 0))
    # The suite's other tests read through the belt at any time, so the two
    # reports are compared in a VM where nothing reads between them.
    code = "{OrvaneCore.Shard.Native.engine_belt_census(), OrvaneCore.Shard.Native.belt_phys_witness()}"
    {{budget, resident}, witness} = ShardChild.answer(code)
    assert Enum.at(witness, 5) == budget
    assert Enum.at(witness, 4) == resident
  end
end
