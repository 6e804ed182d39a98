defmodule ModelsFwdTpWindowTest do
  # A forward session split over tensor-parallel ranks that run as child VMs,
  # every exchange through a window over armed links: each rank installs the
  # link table of the test library whose record layer stands in for the
  # kernel's TLS (Dravik.TpTestNative), arms a link to every other rank,
  # attaches the window with fwd_window/4 and runs fwd_run/5 alone. The
  # tiny qwen3 stored cut must give the host route's logits and tokens bit
  # for bit (both sum the parts in rank order).
  use ExUnit.Case, async: false

  alias Models.Native, as: M

  @texts [[3, 17, 3, 41, 5]]
  @ids Enum.to_list(0..63)

  setup do
    dir = Path.join(System.tmp_dir!(), "fwd_tp_window_#{System.unique_integer([:positive])}")
    on_exit(fn -> File.rm_rf!(dir) end)
    TinyModels.write_model(dir, TinyModels.qwen3_config(), TinyModels.qwen3_tensors(11))
    %{dir: dir}
  end

  # The child's preamble: the engine pool, the test library's link table,
  # the model read back from `dir` and the session of rank `me` of `n`.
  defp session_code(dir, me, n) do
    """
    alias Models.Native, as: M
    alias Dravik.TpTestNative, as: T
    {run, query, abi} = OrvaneCore.Shard.Native.pool_entry()
    {:ok, _} = M.install_engine_pool(run, query, abi)
    {table, 1} = T.tp_entry()
    {:ok, 1} = M.install_tp_entry(table, 1)
    {config, read} = TinyModels.read_model(#{inspect(dir)})
    {:ok, cut} = M.fwd_spec(config, nil, nil, ~S({"tp_cut":true}), [])
    grids = TinyModels.qwen3_cut_grids(read)
    {:ok, s, _} = M.fwd_session(cut, 1, [{:tp, {#{me}, #{n}}}])
    """
  end

  # Rank `me` of `n`: links to every other rank (the lower ones connect, the
  # higher ones are accepted), armed with the keys given, a window over them,
  # then the logits of a prompt and four greedy tokens through fwd_run/5.
  defp rank_code(dir, me, n, ports, keys) do
    session_code(dir, me, n) <>
      """
      me = #{me}
      n = #{n}
      links = TpMesh.links(me, n, #{inspect(ports)}, #{inspect(keys, limit: :infinity)})
      {:ok, {win, handle}} = T.tp_window(for(j <- 0..(n - 1), do: Map.get(links, j)), me)
      :ok = M.fwd_window(s, handle, 41, 20000)
      {:ok, logits} = M.fwd_run(s, #{inspect(@texts)}, 0, grids, {:logits_of, #{inspect(@ids, limit: :infinity)}})
      {:ok, [t]} = M.fwd_finish(s, grids, {:sample, nil})
      tokens =
        Enum.reduce(1..3, [t], fn _, [tok | _] = acc ->
          {:ok, [next]} = M.fwd_run(s, [[tok]], 0, grids, {:sample, nil})
          [next | acc]
        end)
      # Frames each link carried: one per exchange each way.
      counts = for j <- Enum.sort(Map.keys(links)), do: T.tp_link_info(Map.fetch!(links, j))
      {win != nil, logits, Enum.reverse(tokens), counts}
      """
  end

  # The host route in this VM: every rank's exchange gathered and handed back
  # through fwd_resume/4.
  defp host_route(dir, n) do
    {run, query, abi} = OrvaneCore.Shard.Native.pool_entry()
    {:ok, _} = M.install_engine_pool(run, query, abi)
    {config, read} = TinyModels.read_model(dir)
    {:ok, cut} = M.fwd_spec(config, nil, nil, ~S({"tp_cut":true}), [])
    grids = TinyModels.qwen3_cut_grids(read)
    ranks = for r <- 0..(n - 1), do: elem(M.fwd_session(cut, 1, [{:tp, {r, n}}]), 1)

    pass = fn texts, begin? ->
      all(ranks, grids, fn s -> if begin?, do: M.fwd_begin(s, texts, grids), else: M.fwd_continue(s, texts, grids) end)
      for l <- 0..1, do: [:done | _] = all(ranks, grids, &M.fwd_layer(&1, l, grids))
    end

    finish = fn pick ->
      case all(ranks, grids, &M.fwd_finish(&1, grids, pick)) do
        [:done | _] -> Enum.map(ranks, &M.fwd_finish(&1, grids, pick))
        values -> values
      end
    end

    pass.(@texts, true)
    [{:ok, logits} | _] = values = finish.({:logits_of, @ids})
    assert Enum.uniq(values) == [{:ok, logits}] and byte_size(logits) == 4 * length(@ids)
    [{:ok, [t]} | _] = finish.({:sample, nil})

    tokens =
      Enum.reduce(1..3, [t], fn _, [tok | _] = acc ->
        pass.([[tok]], false)
        [{:ok, [next]} | _] = finish.({:sample, nil})
        [next | acc]
      end)

    {logits, Enum.reverse(tokens)}
  end

  defp all(sessions, grids, step), do: resume(sessions, grids, Enum.map(sessions, step))

  defp resume(sessions, grids, [{:exchange, kind, _} | _] = answers) do
    parts = Enum.map(answers, fn {:exchange, ^kind, p} -> p end)
    resume(sessions, grids, Enum.map(sessions, &M.fwd_resume(&1, kind, parts, grids)))
  end

  defp resume(_, _, answers), do: answers


  test "the window route across 2 and 3 child VMs gives the host route's logits and tokens bit for bit", c do
    for n <- [2, 3] do
      {want_logits, want_tokens} = host_route(c.dir, n)
      ports = TpMesh.free_ports(n)
      keys = TpMesh.keys(n)

      results =
        for r <- 0..(n - 1) do
          Task.async(fn -> ShardChild.answer(rank_code(c.dir, r, n, ports, keys)) end)
        end
        |> Task.await_many(180_000)

      # Per pass Embed and Attn and Mlp for each of the 2 layers, then a Head
      # per pick: the prompt has two picks, each of the 3 tokens after it one.
      frames = 5 + 2 + 3 * (5 + 1)

      assert length(results) == n

      for {result, r} <- Enum.with_index(results) do
        {true, logits, tokens, counts} = result
        assert logits == want_logits, "#{n} ranks, rank #{r}: logits differ from the host route's"
        assert tokens == want_tokens, "#{n} ranks, rank #{r}: #{inspect(tokens)} vs #{inspect(want_tokens)}"
        assert counts == List.duplicate({:ok, {"ready", frames, frames}}, n - 1), "#{n} ranks, rank #{r}"
      end
    end
  end

  test "a window of 2 ranks on a session of 4 is refused before anything is sent; the exchange stays pending", c do
    code =
      session_code(c.dir, 0, 4) <>
        """
        {:ok, {listener, port}} = T.tp_link_listen(<<127, 0, 0, 1>>, 0)
        {:ok, {client, _}} = T.tp_link_bind(<<127, 0, 0, 2>>)
        {:ok, :ok} = T.tp_link_connect(client, <<127, 0, 0, 1>>, port, 1000)
        {:ok, {server, _, _}} = T.tp_link_accept(listener, :by_tuple, 1000)
        m1 = :crypto.strong_rand_bytes(44)
        m2 = :crypto.strong_rand_bytes(44)
        {:ok, :ok} = T.tp_link_arm(client, m1, m2)
        {:ok, :ok} = T.tp_link_arm(server, m2, m1)
        {:ok, {win, handle}} = T.tp_window([nil, client], 0)
        :ok = M.fwd_window(s, handle, 41, 2000)
        refused = M.fwd_run(s, [[1, 2]], 0, grids, {:sample, nil})
        {refused, M.fwd_part_lens(s), T.tp_link_info(client), T.tp_link_info(server), win != nil}
        """

    {refused, lens, client, server, true} = ShardChild.answer(code)

    assert refused ==
             {:error,
              "EXCHANGE_RED Embed: the TP window (refused): refused: expect lists 4 ranks, the window has 2 " <>
                "(the generation reopens)"}

    assert {:ok, [_, _, _, _]} = lens
    assert client == {:ok, {"ready", 0, 0}}
    assert server == {:ok, {"ready", 0, 0}}
  end
end
