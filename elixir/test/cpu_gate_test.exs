defmodule CpuGateTest do
  # dravik, spikel and foldra are built for the AVX2 baseline and open
  # through a loader built for plain x86-64 that checks the CPU first; on a
  # CPU without the baseline each refuses its load with one line and the VM
  # goes on. KORVEL_CPU_HIDE stands in for such a CPU.
  use ExUnit.Case, async: true

  @needs "AVX2, BMI2, FMA, POPCNT, AVX, SSE4.2, SSE4.1, SSSE3, SSE3"

  @code """
  mods = [OrvaneCore.Shard.Native, OrvaneCore.Snn.Native, DbIngestOrvane.Fold.Native, Models.Native]
  IO.inspect({:loaded, Enum.map(mods, fn m -> elem(Code.ensure_loaded(m), 0) end)})
  maps = File.read!("/proc/self/maps")
  IO.inspect({:bodies, Enum.filter(~w(dravik spikel foldra), &String.contains?(maps, "lib\#{&1}_avx2.so"))})
  """

  test "a CPU that lacks a baseline feature: each gated library refuses with its one line, the VM goes on" do
    cases = [
      {"avx2", "AVX2"},
      {"bmi2", "BMI2"},
      {"fma", "FMA"},
      {"popcnt", "POPCNT"},
      {"sse4.2", "SSE4.2"},
      {"fma,avx2", "AVX2, FMA"}
    ]

    results =
      Task.async_stream(cases, fn {hide, _} = c -> {c, ShardChild.run(@code, [{"KORVEL_CPU_HIDE", hide}])} end,
        timeout: 60_000
      )

    for {:ok, {{hide, lacks}, {out, status}}} <- results do
      assert status == 0, "#{hide}: the VM stopped:\n#{out}"
      # moventa asks the CPU at each choice and loads anywhere.
      assert out =~ "{:loaded, [:error, :error, :error, :module]}", "#{hide}:\n#{out}"
      assert out =~ "{:bodies, []}", "#{hide}: a body was opened:\n#{out}"

      for lib <- ~w(dravik spikel foldra) do
        line = "[#{lib}] load refused: this CPU lacks #{lacks} (needs #{@needs})"
        lines = out |> String.split("\n") |> Enum.filter(&String.starts_with?(&1, "[#{lib}] "))
        assert lines == [line], "#{hide}:\n#{out}"
      end
    end
  end

  test "hiding what only a run-time choice uses loads every library, and the fold answers as on the full CPU" do
    chunk =
      FoldChunk.encode(%{
        ns: "app",
        table: "users",
        columns: [{"id", "int"}, {"email", "text"}, {"note", "text"}],
        keys: [0],
        rows: for(i <- 1..200, do: ["#{i}", "user#{rem(i, 17)}@mail.example", {2, String.duplicate("n", rem(i, 40))}])
      })

    file = Path.join(System.tmp_dir!(), "cpu_gate_chunk_#{System.unique_integer([:positive])}")
    File.write!(file, chunk)
    on_exit(fn -> File.rm(file) end)

    code =
      @code <>
        """
        {:ok, lists} = DbIngestOrvane.Fold.Native.fold_chunk(File.read!(#{inspect(file)}))
        IO.inspect({:fold, DbIngestOrvane.Fold.Native.fold_probe(), :erlang.phash2(lists)})
        """

    {full, 0} = ShardChild.run(code, [{"KORVEL_CPU_HIDE", nil}])
    {hidden, 0} = ShardChild.run(code, [{"KORVEL_CPU_HIDE", "avx512,sha"}])

    for out <- [full, hidden] do
      assert out =~ "{:loaded, [:module, :module, :module, :module]}", out
      assert out =~ "{:bodies, [\"dravik\", \"spikel\", \"foldra\"]}", out
    end

    [fold] = Regex.run(~r/\{:fold, 1, \d+\}/, full)
    assert hidden =~ fold
  end
end
