defmodule ShardGraphFoldWidthTest do
  # The cold traversal's fold follows the split of each level over the pool's
  # width, so it is only reproducible with the width pinned. The engine reads
  # the width once, when it starts, so each width runs in a child VM of its
  # own; the test's own model (test/support/fat_model.ex) says what each one
  # must answer. Images with and without a rank table put the ranks on
  # different node pages, so they split differently.
  use ExUnit.Case, async: true

  @n 900
  @widths [1, 2, 3, 7]

  setup do
    base =
      Path.join(
        System.tmp_dir!(),
        "shard_fold_width_#{:os.getpid()}_#{System.unique_integer([:positive])}"
      )

    on_exit(fn -> for f <- Path.wildcard(base <> "*"), do: File.rm(f) end)
    {:ok, base: base}
  end

  # Mostly small out-degrees, a few hubs past the inline nine, loops and
  # repeated edges, and every 37th node flagged as having no live edges.
  defp graph do
    :rand.seed(:exsss, {33, 9, 104})

    adj =
      Map.new(0..(@n - 1), fn r ->
        d = if rem(r, 53) == 0, do: 10 + :rand.uniform(70), else: :rand.uniform(6) - 1
        out = for _ <- 1..d//1, do: :rand.uniform(@n) - 1
        out = if rem(r, 11) == 0, do: [r | out], else: out
        out = if rem(r, 13) == 0 and out != [], do: out ++ [hd(out)], else: out
        {r, out}
      end)

    flags = Map.new(for r <- 0..(@n - 1), rem(r, 37) == 5, do: {r, 1})
    {adj, flags}
  end

  test "the cold fold at a pinned pool width equals the model's split", %{base: base} do
    {adj, flags} = graph()
    rel_adj = Map.new(adj, fn {r, out} -> {r, Enum.map(out, &{&1, 0})} end)
    plain = base <> ".plain.fat"
    ranked = base <> ".ranked.fat"
    File.write!(plain, FatImage.write(@n, [], rel_adj, flags: flags))
    # Ids spread out so that a rank is not its id.
    File.write!(
      ranked,
      FatImage.write(@n, Enum.map(0..(@n - 1), &(&1 * 5 + 3)), rel_adj, flags: flags)
    )

    # From ranks 0..2, and from the ids of ranks 400, 3 and 400 again; a
    # shallow walk beside a full one.
    seed_ranks = [400, 3, 400]
    runs = [{[0, 1, 2], 100}, {[0, 1, 2], 2}, {seed_ranks, 100}]

    code = fn width ->
      """
      alias OrvaneCore.Shard.Native, as: N
      for {path, ids} <- [{#{inspect(plain)}, #{inspect(seed_ranks)}},
                          {#{inspect(ranked)}, #{inspect(Enum.map(seed_ranks, &(&1 * 5 + 3)))}}] do
        {:ok, s} = N.shard_open_fatnode(path)
        seeds = for i <- ids, into: <<>>, do: <<i::little-64>>
        {:ok, a} = N.shard_traverse_fatnode_cold(s, 0, 3, 100, 0)
        {:ok, b} = N.shard_traverse_fatnode_cold(s, 0, 3, 2, 5)
        {:ok, c} = N.shard_traverse_fatnode_cold_seeds(s, seeds, 100, 0)
        {:ok, multi} = N.shard_traverse_fatnode_cold_multi(s, [{0, 3}, {0, 3}], 100, 0)
        {[a, b, c], multi, #{width}}
      end
      """
    end

    answers =
      for width <- @widths do
        ShardChild.answer(code.(width), [{"KORVEL_WIDTH_THREADS", Integer.to_string(width)}])
      end

    folds =
      for {width, per_image} <- Enum.zip(@widths, answers),
          {ranked?, {got, multi, ^width}} <- Enum.zip([false, true], per_image) do
        want =
          for {seeds, levels} <- runs do
            {fold, live, edges, _, _} =
              FatModel.cold(@n, adj, flags, FatModel.base(@n, ranked?), seeds, levels, width)

            {fold, live, edges}
          end

        assert got == want, "width #{width}, rank table #{ranked?}"
        # Two ranges walked at once each split as a walk alone does.
        assert multi == [hd(want), hd(want)]
        elem(hd(got), 0)
      end

    # The widths do give different folds (else the test would show nothing),
    # while live and edges do not depend on the split (nor on the rank table:
    # both images hold one graph by rank).
    assert length(Enum.uniq(folds)) > 2
    totals = for per <- answers, {[{_, l, e} | _], _, _} <- per, do: {l, e}
    assert length(Enum.uniq(totals)) == 1
  end
end
