# Owned objects: a few hundred objects of every form put over four shards,
# read back (one id absent, one deleted), one read block by block; then a
# Gemma layer step over a CELL read of layer 0's weights from eight logs.
Code.require_file("../test/support/gemma_cells.ex", __DIR__)
Code.require_file("../test/support/cell_runs.ex", __DIR__)
defmodule DemoObjects do
  alias OrvaneCore.Shard.Native, as: N
  import Bitwise

  defp u64s(l), do: for(v <- l, into: <<>>, do: <<v::little-64>>)
  defp bytes(id, len), do: :binary.copy(<<rem(id * 7, 251), rem(id, 13)>>, div(len, 2) + 1) |> binary_part(0, len)

  def run do
    IO.puts("\n== dravik: owned objects over four shards\n")
    dir = Path.join(System.tmp_dir!(), "objects_demo_#{:os.getpid()}")
    File.mkdir_p!(dir)
    engines = for i <- 0..3, do: elem(N.shard_open(Path.join(dir, "s#{i}.log")), 1)
    routes = for i <- 0..3, into: <<>>, do: <<i::little-32>>
    sizes = [0, 12, 20, 21, 700, 2728, 9000, 100_000, 2_000_000]
    objs = for k <- 0..299, do: {k + 1, Enum.at(sizes, rem(k, length(sizes)))}
    ids = Enum.map(objs, &elem(&1, 0))
    lens = Enum.map(objs, &elem(&1, 1))
    parts = for {id, len} <- objs, do: bytes(id, len)
    {:ok, {written, 0, pages}} =
      N.shard_owned_objects_put(engines, 4, routes, u64s(ids), u64s(ids), u64s(lens), parts, [], false, false)
    IO.puts("   put #{written} objects of #{inspect(Enum.uniq(sizes))} bytes: #{pages} pages written")
    {:ok, 1} = N.shard_owned_objects_delete(engines, 4, routes, u64s([5]))
    ask = ids ++ [9999]
    {:ok, {st, _, data, read}} = N.shard_owned_objects_get(engines, 4, routes, u64s(ask), 1 <<< 40)
    counts = st |> :binary.bin_to_list() |> Enum.frequencies()
    want = IO.iodata_to_binary(for {id, p} <- Enum.zip(ids, parts), id != 5, do: p)
    IO.puts("   got back #{byte_size(data)} bytes over #{read} pages read, states #{inspect(counts)} " <>
              "(1 read, 2 deleted, 0 absent); every byte as put: #{data == want}")
    [{blocks, false, ranges}] = N.object_layout_blocks(u64s([100_000]), 4)
    big = Enum.find(objs, fn {_, l} -> l == 100_000 end) |> elem(0)
    {:ok, {heads, _, _, _}} = N.shard_owned_fetch_batch_status(engines, 4, routes, u64s([big]), [])
    {:ok, {{<<0>>, _, words, _, _}, 1}} = N.shard_owned_object_heads(engines, 4, routes, heads)
    {:ok, {{codes, _, lens, block_data}, bpages}} =
      N.shard_owned_object_blocks_read(engines, 4, routes, :binary.copy(heads, blocks),
        for(j <- 0..(blocks - 1), into: <<>>, do: <<j::little-32>>), words)
    IO.puts("   object #{big} (100,000 B) block by block: #{blocks} blocks #{inspect(ranges)}, codes " <>
              "#{inspect(:binary.bin_to_list(codes))}, lengths #{inspect(for <<l::little-64 <- lens>>, do: l)}, " <>
              "#{bpages} pages; whole: #{block_data == bytes(big, 100_000)}")
    Enum.each(engines, &N.shard_close/1)
    gemma(dir)
    File.rm_rf!(dir)
  end

  def gemma(dir) do
    alias Models.Native, as: M
    {run, query, abi} = N.pool_entry()
    {:ok, _} = M.install_engine_pool(run, query, abi)
    b = GemmaCells.model(1)
    {_, _, items} = read = GemmaCells.layer_read(b, 0)
    blocks = fn lines, _ -> if lines < 50, do: 1, else: min(8, max(2, div(div(lines + 75, 64) + 1023, 1024))) end
    paths = for i <- 0..7, do: Path.join(dir, "g#{i}.log")
    :ok = CellRuns.write!(paths, CellReads.objects(read, blocks))
    engines = for p <- paths, do: elem(N.shard_open(p), 1)
    routes = for i <- 0..7, into: <<>>, do: <<i::little-32>>
    {_, data, index} = N.shard_owned_objects_cells_read(engines, 8, routes, items)
    s = M.gemma_cells_session_new(nil, 1, 0, false)
    {edata, emap, eitems} = GemmaCells.embed_read(b, 3)
    {:ok, {}} = M.gemma_wc_token_begin_cells(s, 3, 0, edata, emap, eitems, GemmaCells.row_groups())
    {:ok, {experts, nm}} = M.gemma_wc_layer_pre_cells(s, 0, data, index, items)
    IO.puts("   Gemma layer 0 over a CELL read of #{div(byte_size(items), 8)} objects " <>
              "(#{div(byte_size(data), 1 <<< 20)} MiB, read in place): experts #{inspect(experts)}, " <>
              "a #{byte_size(nm)} B row")
    Enum.each(engines, &N.shard_close/1)
  end
end

DemoObjects.run()
