defmodule ModelsNormalSchedulerTest do
  # Normal-scheduler NIFs of the model library whose work grows with an
  # argument keep the calling scheduler for a bounded time: a long argument
  # is taken on a dirty scheduler (the answers stay what they were), and a
  # refusal that shows what the caller passed costs time linear in its 1 KiB.
  # Each call is watched through the VM's long_schedule system monitor.
  use ExUnit.Case, async: false

  import Bitwise
  alias Models.Native, as: M

  @limit_ms 20

  setup_all do
    TinyModels.install_pool!()
  end

  # Runs f in a process of its own under the long_schedule monitor; answers
  # {f's value, the long schedules the monitor reported for that process}.
  defp watched(f) do
    me = self()
    previous = :erlang.system_monitor(me, [{:long_schedule, @limit_ms}])

    try do
      {pid, ref} = spawn_monitor(fn -> send(me, {:value, self(), f.()}) end)
      value = receive do: ({:value, ^pid, v} -> v)
      receive do: ({:DOWN, ^ref, :process, ^pid, _} -> :ok)
      # The monitor's messages are sent when the schedule ends; the DOWN
      # came after.
      {value, drain(pid, [])}
    after
      case previous do
        {p, opts} -> :erlang.system_monitor(p, opts)
        :undefined -> :erlang.system_monitor(:undefined)
      end
    end
  end

  defp drain(pid, acc) do
    receive do
      {:monitor, ^pid, :long_schedule, info} -> drain(pid, [info | acc])
      {:monitor, _, :long_schedule, _} -> drain(pid, acc)
    after
      50 -> acc
    end
  end

  defp qwen3_spec do
    tensors = TinyModels.qwen3_tensors(3)
    {config, read} = TinyModels.written_qwen3!("normal_scheduler_test", tensors)
    {:ok, spec} = M.fwd_spec(config, nil, nil, nil, Map.keys(read))
    spec
  end

  test "long arguments are answered as before, off the calling scheduler" do
    spec = qwen3_spec()
    ids = for i <- 1..2_000_000, do: rem(i * 7, 64)
    experts = for i <- 1..2_000_000, do: rem(i * 13, 128)
    want_items = experts |> Enum.map(&(597 + 128 + &1)) |> Enum.sort()
    {:ok, {tok, _}} = M.hf_bpe_arm(File.read!(Path.join([__DIR__, "..", "..", "fixtures", "qwen3_tokenizer.json"])))
    piece = String.duplicate("a", 64 <<< 20)
    opts = List.duplicate({:other, 1}, 5_000_000)
    slots = List.duplicate(nil, 2_000_000)

    cases = [
      {fn -> M.hf_bpe_id_of(tok, piece) end, {:ok, nil}},
      # A long answer is only measured here: sending it back would hold the
      # watched process's scheduler, not the NIF's.
      {fn -> M.gemma_cells_expert_items(1, experts) |> then(&{length(&1), hd(&1), List.last(&1)}) end,
       {2_000_000, hd(want_items), List.last(want_items)}},
      {fn -> length(M.fwd_names(spec, {:begin_ids, ids})) end, 1},
      {fn -> length(M.fwd_names(spec, {:begin_ids, ids}, {0, 1})) end, 1},
      {fn -> match?({:ok, _, 2}, M.fwd_session(spec, 1, opts)) end, true},
      {fn -> OrvaneCore.Shard.Native.tp_window(slots, 0) end,
       {:error, "refused: a window lists every rank in order: a link at every peer slot, nil at its own slot only"}}
    ]

    for {{f, want}, i} <- Enum.with_index(cases) do
      {got, long} = watched(f)
      assert got == want, "case #{i}"
      assert long == [], "case #{i} held its scheduler: #{inspect(long)}"
    end

    assert M.gemma_cells_expert_items(1, experts) == want_items
    # Short ones still answer on the spot.
    assert M.hf_bpe_id_of(tok, "a") == {:ok, 64}
    assert M.gemma_cells_expert_items(1, [3, 0]) == [725, 728]
  end

  test "a refusal that shows the caller's binaries costs time linear in its 1 KiB" do
    spec = qwen3_spec()
    deep = Enum.reduce(1..100_000, :a, fn _, a -> {a, <<1>>} end)
    p = "fwd_invalid: stage {layer,"

    for {shown, starts} <- [
          {List.duplicate("ab", 1_000_000), p <> ~s([<<"ab">>,<<"ab">>,)},
          {List.duplicate(String.duplicate("a\"", 500), 100), p <> ~s([<<"a\\"a\\")},
          {List.duplicate(:binary.copy(<<200>>, 1000), 4), p <> "[<<200,200,"},
          {deep, p <> "{{{{{{"}
        ] do
      stage = {:layer, shown}
      {got, long} = watched(fn -> M.fwd_names(spec, stage) end)
      assert {:error, text} = got
      assert String.starts_with?(text, starts), text
      assert String.ends_with?(text, "...")
      assert long == [], "the refusal of #{binary_part(starts, 0, 30)} held its scheduler: #{inspect(long)}"

      {got, long} = watched(fn -> M.fwd_session(spec, 1, [{:tp, shown}]) end)
      assert {:error, "fwd_invalid: tp " <> _} = got
      assert long == [], "the tp refusal held its scheduler: #{inspect(long)}"
    end

    # Short terms print as the runtime prints them.
    assert M.fwd_names(spec, {:x, ["a\"b\\c", <<1, 2>>, <<>>, <<65, 1::3>>]}) ==
             {:error, ~s(fwd_invalid: stage {x,[<<"a\\"b\\c">>,<<1,2>>,<<>>,<<65,1:3>>]})}
  end
end
