# Owned objects: a few hundred objects of every form put over four shards,
# read back (one id absent, one deleted), one read block by block.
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
    File.rm_rf!(dir)
  end
end

DemoObjects.run()
