defmodule ModelsFwdTpTest do
  # A forward session split over tensor-parallel ranks in one VM, driven by
  # the host: every step's {exchange, Kind, Part} gathered over the ranks and
  # handed back through fwd_resume/4. The tiny qwen3 is stored cut (head
  # groups, 128-row MLP and vocabulary groups, the output projections by
  # columns) and must give one rank's tokens and logits; fwd_part_lens/1,
  # fwd_window/4 and the resume's refusals.
  use ExUnit.Case, async: false
  import Bitwise

  alias Models.Native, as: M

  setup_all do
    TinyModels.install_pool!()
  end

  setup do
    {config, read} = TinyModels.written_qwen3!("fwd_tp_test", TinyModels.qwen3_tensors(5))
    {:ok, whole} = M.fwd_spec(config, nil, nil, nil, Map.keys(read))
    {:ok, cut} = M.fwd_spec(config, nil, nil, ~S({"tp_cut":true}), [])
    %{whole: whole, cut: cut, grids: TinyModels.grids(read), cut_grids: TinyModels.qwen3_cut_grids(read)}
  end

  defp floats(bin), do: for(<<f::float-little-32 <- bin>>, do: f)

  # Runs one step on every rank; while they answer exchanges, resumes every
  # rank with all the parts (checking fwd_part_lens/1 against them).
  defp all_ranks(sessions, grids, step) do
    answers = Enum.map(sessions, step)
    exchanges(sessions, grids, answers, [])
  end

  defp exchanges(sessions, grids, answers, seen) do
    case answers do
      [{:exchange, kind, _} | _] ->
        parts = Enum.map(answers, fn {:exchange, ^kind, p} -> p end)
        lens = Enum.map(parts, &byte_size/1)
        for s <- sessions, do: assert(M.fwd_part_lens(s) == {:ok, lens})
        next = Enum.map(sessions, &M.fwd_resume(&1, kind, parts, grids))
        exchanges(sessions, grids, next, [kind | seen])

      _ ->
        {answers, Enum.reverse(seen)}
    end
  end

  defp pass(sessions, texts, grids, begin?) do
    {_, seen0} =
      all_ranks(sessions, grids, fn s ->
        if begin?, do: M.fwd_begin(s, texts, grids), else: M.fwd_continue(s, texts, grids)
      end)

    seen =
      for l <- 0..1, reduce: seen0 do
        acc ->
          {answers, k} = all_ranks(sessions, grids, &M.fwd_layer(&1, l, grids))
          assert Enum.all?(answers, &(&1 == :done))
          acc ++ k
      end

    {seen, sessions}
  end

  defp finish_value(sessions, grids, pick) do
    {answers, _} = all_ranks(sessions, grids, &M.fwd_finish(&1, grids, pick))
    case answers do
      [:done | _] -> Enum.map(sessions, &M.fwd_finish(&1, grids, pick))
      values -> values
    end
  end

  test "two ranks through fwd_resume/4 give one rank's logits and greedy tokens", c do
    ids = Enum.to_list(0..63)
    texts = [[3, 17, 3, 41, 5]]
    {:ok, one, _} = M.fwd_session(c.whole, 1, [])
    {:ok, {:ok, want_bin}} = {:ok, M.fwd_run(one, texts, 0, c.grids, {:logits_of, ids})}
    want = floats(want_bin)

    ranks = for r <- 0..1, do: elem(M.fwd_session(c.cut, 1, [{:tp, {r, 2}}]), 1)
    {seen, _} = pass(ranks, texts, c.cut_grids, true)
    # Embed (with a repeated token), then per layer Attn and Mlp.
    assert seen == [:embed, {:attn, 0}, {:mlp, 0}, {:attn, 1}, {:mlp, 1}]

    [{:ok, a}, {:ok, b}] = finish_value(ranks, c.cut_grids, {:logits_of, ids})
    assert a == b
    for {x, y} <- Enum.zip(floats(a), want), do: assert(abs(x - y) <= 1.0e-4 * (1 + abs(y)), "#{x} vs #{y}")

    # Greedy decoding: four tokens equal to one rank's.
    {:ok, one2, _} = M.fwd_session(c.whole, 1, [])
    {:ok, [t]} = M.fwd_run(one2, texts, 0, c.grids, {:sample, nil})
    [{:ok, [^t]}, {:ok, [^t]}] = finish_value(ranks, c.cut_grids, {:sample, nil})

    Enum.reduce(1..3, t, fn _, tok ->
      {:ok, [want_t]} = M.fwd_run(one2, [[tok]], 0, c.grids, {:sample, nil})
      pass(ranks, [[tok]], c.cut_grids, false)
      assert [{:ok, [^want_t]}, {:ok, [^want_t]}] = finish_value(ranks, c.cut_grids, {:sample, nil})
      want_t
    end)

    # A logits pick with a repeated id answers it twice.
    [{:ok, r7}, _] = finish_value(ranks, c.cut_grids, {:logits_of, [7, 7]})
    [x, y] = floats(r7)
    assert x == y
  end

  test "fwd_resume/4 and fwd_part_lens/1 refusals leave the exchange pending", c do
    ranks = for r <- 0..1, do: elem(M.fwd_session(c.cut, 1, [{:tp, {r, 2}}]), 1)
    [r0, r1] = ranks
    assert M.fwd_resume(r0, :embed, [<<>>, <<>>], []) == {:error, "fwd_order: resume before begin"}
    assert M.fwd_part_lens(r0) == {:error, "fwd_order: part lengths before begin"}
    [{:exchange, :embed, p0}, {:exchange, :embed, p1}] = Enum.map(ranks, &M.fwd_begin(&1, [[1, 2]], c.cut_grids))
    assert M.fwd_part_lens(r0) == {:ok, [0, 2 * 32 * 4]}
    assert M.fwd_resume(r0, {:attn, 0}, [p0, p1], []) == {:error, "fwd_order: resume(Attn(0)) while Embed is pending"}
    assert M.fwd_resume(r0, :embed, [p0], []) == {:error, "fwd_exchange: Embed: 1 parts for 2 ranks"}
    short = binary_part(p1, 0, byte_size(p1) - 4)
    assert M.fwd_resume(r0, :embed, [p0, short], []) ==
             {:error, "fwd_exchange: Embed: rank 1's part holds 63 floats, it owes 64"}
    assert M.fwd_resume(r0, :embed, [p0, <<1, 2, 3, 4, 5, 6>>], []) ==
             {:error, "fwd_invalid: a partial of 6 B is not f32 LE"}
    for bad <- [{:attn, -1}, {:ffn, 2}, "head", {:attn, 1, 2}] do
      assert {:error, "fwd_invalid: exchange tag " <> _} = M.fwd_resume(r0, bad, [p0, p1], [])
    end
    assert M.fwd_resume(r0, {:attn, -1}, [p0, p1], []) == {:error, "fwd_invalid: exchange tag {attn,-1}"}
    # Still pending: the right parts resume it.
    assert M.fwd_resume(r0, :embed, [p0, p1], []) == :done
    assert M.fwd_resume(r1, :embed, [p0, p1], []) == :done
    assert M.fwd_part_lens(r0) == {:error, "fwd_order: no exchange is pending"}
    assert M.fwd_resume(r0, :embed, [p0, p1], []) == {:error, "fwd_order: resume(Embed) with no exchange pending"}
    assert_raise ArgumentError, fn -> M.fwd_resume(r0, :embed, [p0, 7], []) end
    assert_raise ArgumentError, fn -> M.fwd_resume(r0, :embed, :parts, []) end
    assert_raise ArgumentError, fn -> M.fwd_part_lens(:nope) end
  end

  test "fwd_window/4 attaches and detaches; a window without a link refuses and the host route finishes", c do
    {:ok, one, _} = M.fwd_session(c.whole, 1, [])
    assert M.fwd_window(one, 5, 1, 100) == {:error, "fwd_invalid: a TP window for a session of one rank"}
    assert M.fwd_window(one, 0, 1, 0) == {:error, "fwd_invalid: a TP window with a 0 ms deadline"}
    assert M.fwd_window(one, 0, 1, 100) == :ok
    assert_raise ArgumentError, fn -> M.fwd_window(one, 0, 1, 4_294_967_296) end
    assert_raise ArgumentError, fn -> M.fwd_window(one, -1, 1, 100) end

    [r0, r1] = for r <- 0..1, do: elem(M.fwd_session(c.cut, 1, [{:tp, {r, 2}}]), 1)
    # A handle no link made: the exchange is refused, the begin's state stays
    # and the exchange stays pending for the host route.
    assert M.fwd_window(r0, 12345, 7, 50) == :ok
    assert {:error, "EXCHANGE_RED Embed" <> _} = M.fwd_begin(r0, [[9]], c.cut_grids)
    assert {:exchange, :embed, p1} = M.fwd_begin(r1, [[9]], c.cut_grids)
    assert M.fwd_window(r0, 0, 7, 50) == :ok
    assert M.fwd_part_lens(r0) == {:ok, [0, 128]}
    assert M.fwd_resume(r0, :embed, [<<>>, p1], []) == :done
    assert M.fwd_resume(r1, :embed, [<<>>, p1], []) == :done
  end

  test "fwd_lend/4 borrows engine runs for the session; fwd_unlend/1 gives them back", c do
    n = OrvaneCore.Shard.Native
    base = Path.join(System.tmp_dir!(), "fwd_lend_#{System.unique_integer([:positive])}")
    on_exit(fn -> for f <- Path.wildcard(base <> "*"), do: File.rm(f) end)
    engines = for i <- 0..1, do: elem(n.shard_open_grid("#{base}_#{i}.log"), 1)
    data = :crypto.strong_rand_bytes(3 * 72)
    assert [{:written, _}] =
             n.shard_owned_grid_put(engines, [{1, :weight, :u8x8, 3, 72, :binary.copy(<<0>>, 32), {:binary, data}}], <<0>>)
    {set, addr} = n.grid_engine_set(engines)
    {lend, release, 3} = n.grid_lend_entry()
    assert {:ok, _} = M.install_grid_lend(lend, release, 3)

    {:ok, s, _} = M.fwd_session(c.whole, 1, [])
    # Rows of 72 bytes are stored in lines of 128.
    item = {"lent.t", 1, 1, 3, 72, 128, :u8}
    assert M.fwd_lend(s, addr, [item], 1 <<< 20) == {:error, "fwd_order: lend before begin"}
    {:ok, _} = M.fwd_run(s, [[1]], 0, c.grids, {:sample, nil})
    assert {:ok, 1, bytes} = M.fwd_lend(s, addr, [item], 1 <<< 20)
    assert bytes == 3 * 128
    assert {:ok, 1, _} = M.fwd_lend(s, addr, [put_elem(item, 0, "lent.u")], 1 <<< 20)
    assert {:refused, "grid_lend: m run 0 (value 77) answered state " <> _} =
             M.fwd_lend(s, addr, [{"m", 77, 1, 1, 8, 8, :u8}], 1 <<< 20)
    assert M.fwd_lend(s, 0, [item], 1) == {:refused, "grid_lend: a null engine set"}
    assert M.fwd_lend(s, addr, [put_elem(item, 2, 0)], 1) == {:refused, "grid_lend: lent.t asked with K = 0 runs"}
    assert M.fwd_lend(s, addr, [put_elem(item, 2, 1 <<< 32)], 1) == {:error, "fwd_invalid: lent.t K 4294967296"}
    assert {:error, "grid: tensor lent.t: elem :f64 is not a grid element" <> _} =
             M.fwd_lend(s, addr, [put_elem(item, 6, :f64)], 1)
    # A lent name the step's terms carry too is a duplicate.
    assert M.fwd_layer(s, 0, [{"lent.t", <<0::8*72>>, 1, 72, 72, nil, :u8}]) ==
             {:error, "grid_dup: lent.t given twice"}
    assert M.fwd_unlend(s) == {:ok, 2}
    assert M.fwd_unlend(s) == {:ok, 0}
    assert_raise ArgumentError, fn -> M.fwd_lend(s, addr, [{"x", 1}], 1) end
    assert_raise ArgumentError, fn -> M.fwd_unlend(:x) end
    # Close gives back what is still lent.
    assert {:ok, 1, _} = M.fwd_lend(s, addr, [item], 1 <<< 20)
    assert {:ok, :closed} = M.fwd_close(s)
    assert M.fwd_unlend(s) == {:ok, 0}
    _ = set
    Enum.each(engines, &n.shard_close/1)
  end
end
