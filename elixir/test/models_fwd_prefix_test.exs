defmodule ModelsFwdPrefixTest do
  # Snapshots and prefix sessions through the VM: a prompt run once, cut into
  # a prefix, continued by several texts of new sessions, bit for bit what
  # the straight sessions answer; the snapshot and install refusals.
  use ExUnit.Case, async: false

  alias Models.Native, as: M

  setup_all do
    TinyModels.install_pool!()
  end

  setup do
    {config, read} = TinyModels.written_qwen3!("fwd_prefix_test", TinyModels.qwen3_tensors(11))
    {:ok, spec} = M.fwd_spec(config, nil, nil, nil, Map.keys(read))
    %{spec: spec, grids: TinyModels.grids(read)}
  end

  @pick {:logits_of, Enum.to_list(0..63)}

  test "a prefix session continues bit for bit as the straight sessions do", %{spec: spec, grids: g} do
    prompt = [9, 4, 33, 4]
    {:ok, a, 2} = M.fwd_session(spec, 1, [])
    {:ok, _} = M.fwd_run(a, [prompt], 0, g, @pick)
    assert {:ok, p} = M.fwd_snapshot(a, 0)

    # One prefix twice: two independent texts.
    assert {:ok, b, 2} = M.fwd_session_from_prefixes(spec, [p, p], [])
    assert {:ok, bin} = M.fwd_run(b, [[5], [61]], 0, g, @pick)
    <<x::binary-size(256), y::binary-size(256)>> = bin

    for {tok, want} <- [{5, x}, {61, y}] do
      {:ok, c, _} = M.fwd_session(spec, 1, [])
      {:ok, _} = M.fwd_run(c, [prompt], 0, g, @pick)
      assert M.fwd_run(c, [[tok]], 0, g, @pick) == {:ok, want}
    end

    # A snapshot of a continued prefix text, and a second step on both.
    {:ok, q} = M.fwd_snapshot(b, 1)
    {:ok, d, _} = M.fwd_session_from_prefixes(spec, [q], [])
    {:ok, e, _} = M.fwd_session(spec, 1, [])
    {:ok, _} = M.fwd_run(e, [prompt ++ [61]], 0, g, @pick)
    assert M.fwd_run(d, [[7]], 0, g, @pick) == M.fwd_run(e, [[7]], 0, g, @pick)
    # The source session closed, the prefix still serves.
    assert {:ok, :closed} = M.fwd_close(a)
    {:ok, f, _} = M.fwd_session_from_prefixes(spec, [p], [])
    assert {:ok, ^x} = M.fwd_run(f, [[5]], 0, g, @pick)
  end

  test "snapshot and prefix session refusals", %{spec: spec, grids: g} do
    {:ok, a, _} = M.fwd_session(spec, 2, [])
    assert M.fwd_snapshot(a, 0) == {:error, "fwd_order: snapshot before begin"}
    {:ok, _} = M.fwd_run(a, [[1, 2], [3]], 0, g, @pick)
    assert M.fwd_snapshot(a, 2) == {:error, "fwd_invalid: text 2 of a session of 2"}
    {:ok, p} = M.fwd_snapshot(a, 0)
    {:ok, _} = M.fwd_continue(a, [[3], [4]], g)
    assert M.fwd_snapshot(a, 0) == {:error, "fwd_order: a prefix operation after 0 of 2 layers"}
    assert M.fwd_session_from_prefixes(spec, [], []) == {:error, "fwd_invalid: a session of 0 texts"}
    assert_raise ArgumentError, fn -> M.fwd_session_from_prefixes(spec, [p, 7], []) end
    assert_raise ArgumentError, fn -> M.fwd_snapshot(a, -1) end

    # Another layer count; another rank count.
    d = %{TinyModels.qwen3_dims() | layers: 3}
    {:ok, three} = M.fwd_spec(TinyModels.qwen3_config(d), nil, nil, nil, [])
    assert M.fwd_session_from_prefixes(three, [p], []) == {:error, "fwd_invalid: a prefix of 2 layers into a model of 3"}
    {:ok, cut} = M.fwd_spec(TinyModels.qwen3_config(), nil, nil, ~S({"tp_cut":true}), [])
    assert M.fwd_session_from_prefixes(cut, [p], [{:tp, {0, 2}}]) ==
             {:error, "fwd_invalid: layer 0: the prefix was cut on rank 0 of 1, this session is rank 0 of 2"}

    # Another K/V geometry with as many values per position: 2 KV heads of
    # 8 against 1 of 16.
    other = %{TinyModels.qwen3_dims() | kv: 1, hd: 16, heads: 2}
    {:ok, geo} = M.fwd_spec(TinyModels.qwen3_config(other), nil, nil, nil, [])
    assert M.fwd_session_from_prefixes(geo, [p], []) ==
             {:error, "fwd_invalid: layer 0: the prefix's cache geometry (2, 8) is not this model's (1, 16)"}
  end
end
