defmodule ObjectsGemmaJoinTest do
  # The CELL read from the store joins the Gemma path: layer 0's items of the
  # synthetic model, written as CELL runs by the tests' own writer into eight
  # logs before they are opened, read with shard_owned_objects_cells_read/4
  # and handed to gemma_wc_layer_pre_cells/5, route the same experts and
  # answer the same row as the same step over the synthetic read.
  use ExUnit.Case, async: false

  import ShardLogBytes, only: [temp_base: 1]
  alias Models.Native, as: M
  alias OrvaneCore.Shard.Native, as: S

  @moduletag timeout: 600_000

  setup do
    TinyModels.install_pool!()
    base = temp_base("gemma_join")
    {:ok, base: base}
  end

  # Blocks enough that none spans more than 1,024 pages, one per shard.
  defp blocks_for(lines, shapes) do
    t = 1 + 2 + shapes + 8 + lines
    pages = div(t + 63, 64)
    if t <= 64, do: 1, else: min(8, max(2, div(pages + 1023, 1024)))
  end

  test "layer 0 over a CELL read of the store equals layer 0 over the synthetic read", %{base: base} do
    b = GemmaCells.model(1)
    {data, map, items} = GemmaCells.layer_read(b, 0)
    assert for(<<i::little-64 <- items>>, do: i) == M.gemma_cells_layer_items(0)
    paths = for i <- 0..7, do: "#{base}_#{i}.log"
    :ok = CellRuns.write!(paths, CellReads.objects({data, map, items}, &blocks_for/2))
    engines = for p <- paths, do: elem(S.shard_open(p), 1)
    routes = for i <- 0..7, into: <<>>, do: <<i::little-32>>
    {states, sdata, index} = S.shard_owned_objects_cells_read(engines, 8, routes, items)
    assert states == :binary.copy(<<1>>, div(byte_size(items), 8))
    # The attention and feed-forward matrices are written whole.
    assert byte_size(sdata) > 100_000_000

    step = fn data, map ->
      s = M.gemma_cells_session_new(nil, 1, 0, false)
      {edata, emap, eitems} = GemmaCells.embed_read(b, 3)
      {:ok, {}} = M.gemma_wc_token_begin_cells(s, 3, 0, edata, emap, eitems, GemmaCells.row_groups())
      {:ok, answer} = M.gemma_wc_layer_pre_cells(s, 0, data, map, items)
      answer
    end

    {experts, nm} = step.(data, map)
    assert {^experts, ^nm} = step.(sdata, index)
    assert length(experts) > 0
    Enum.each(engines, &S.shard_close/1)
  end
end
