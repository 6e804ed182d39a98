# Edge lists in: networkx's Hartford drug users' network ingested into one
# shard and striped over three, then cut into line ranges and read back as a
# customs file.
defmodule DemoIngestEdges do
  alias OrvaneCore.Shard.Native, as: N
  import Bitwise

  def run do
    IO.puts("\n== dravik: an edge list brought in\n")
    path = Path.expand("../../fixtures/hartford_drug.edgelist", __DIR__)
    dir = Path.join(System.tmp_dir!(), "ingest_demo_#{:os.getpid()}")
    File.mkdir_p!(dir)
    {:ok, size} = N.customs_size(path)
    IO.puts("   #{Path.basename(path)}: #{size} bytes")

    {:ok, s} = N.shard_open(Path.join(dir, "hartford.log"))
    {:ok, {nodes, edges}} = N.shard_ingest_edgelist_bulk(s, path, nil)
    IO.puts("   into one shard: #{nodes} nodes and #{edges} edges")
    {:ok, again} = N.shard_ingest_edgelist_bulk(s, path, nil)
    IO.puts("   the same list again: #{inspect(again)} (every node is there already)")
    {:ok, {pairs, _}} = N.shard_edge_dst_counts(s, 0, false, 1 <<< 30, 0)
    top = for(<<d::little-64, c::little-64 <- pairs>>, do: {d, c}) |> Enum.sort_by(&(-elem(&1, 1))) |> Enum.take(3)
    IO.puts("   most named destinations (node, in-edges): #{inspect(top)}")

    stripes = for i <- 0..2, do: elem(N.shard_open(Path.join(dir, "stripe#{i}.log")), 1)
    {:ok, counts} = N.shard_ingest_edgelist_bulk_striped(stripes, path, nil)
    IO.puts("   striped over three shards: #{inspect(counts)}")

    {:ok, c} = N.edgelist_open("synth:8:2:42:0:1", 1, false, nil)
    {:ok, {e, _ids}} = N.edgelist_next(c)
    synth = for <<_::binary-16, a::little-64, b::little-64, _::binary-32 <- e>>, do: "#{a}->#{b}"
    IO.puts("   synth:8:2:42:0:1 generates #{Enum.join(synth, " ")}")

    {:ok, ranges} = N.customs_line_ranges(path, 0, 600, 4096, 0)
    IO.puts("   cut into line ranges of about 600 bytes: #{inspect(ranges)}")
    {:ok, head} = N.customs_read_range(path, 0, 24)
    IO.puts("   its first bytes, read with O_DIRECT: #{inspect(head)}")
    File.rm_rf!(dir)
  end
end

DemoIngestEdges.run()
