defmodule ShardPlaneUpkeepTest do
  # The id-run plane's upkeep through the VM. An older store's version-1
  # plane (written here byte by byte, beside a log written here too) is
  # converted and reinstalled at the open, and the janitor back-fills the
  # edges below its watermark until the plane says its edges are done: the
  # edges then read, dead ones as deleted, and the live scans answer. A
  # writer VM killed with SIGKILL in the middle of a janitor merge leaves the
  # committed plane as it was, and the reopened shard merges it again.
  use ExUnit.Case, async: true

  import Bitwise
  import ShardLogBytes, except: [edge: 3, edge: 4, edge: 5]
  alias OrvaneCore.Shard.Native, as: N

  @big 0x1_0000_0000_0

  setup do
    {:ok, path: temp_log("shard_plane")}
  end

  defp record(id, gen \\ 1), do: container(0x10, 0, gen, 0, id, rem(id, 251))

  defp edge(id, src, dst, rel, value, gen \\ 1) do
    <<0x20, 0, gen::little-32, 0::16, id::little-64, src::little-64, dst::little-64,
      rel::little-64, value::little-64, 0::128>>
  end

  defp edge_tomb(id, gen), do: container(0x01, 1, gen, 0, id)

  # A version-1 plane file: page 0 the manifest, then one level-0 run of
  # `entries` ({id, offset, gen}, ascending ids, fewer than 64,513 so that
  # the run has no index page): its header and its data pages.
  defp v1_plane(entries, watermark) do
    n = length(entries)
    chunks = Enum.chunk_every(entries, 128)
    d = length(chunks)
    {first, _, _} = hd(entries)
    {last, _, _} = List.last(entries)
    roots = for [{id, _, _} | _] <- chunks, do: <<id::little-64>>

    manifest =
      <<0xE0, 6, 0, 0::24, 1, 0, 0x4B4F5256454C5032::little-64, 3::little-64,
        watermark::little-64, 2 + d::little-64, 1::little-64,
        0::little-128>> <>
        <<1::little-64, n::little-56, 0, first::little-64, last::little-64>>

    header =
      <<0xE0, 5, 0, 0::24, 1::little-16, 0x4B4F5256454C5232::little-64, n::little-64,
        1::little-64, first::little-64, last::little-64, 0::128>> <> IO.iodata_to_binary(roots)

    data =
      for chunk <- chunks do
        page(
          IO.iodata_to_binary(
            for {id, off, gen} <- chunk,
                do: <<id::little-64, off::little-64, gen * 2::little-64, 1::little-64>>
          )
        )
      end

    IO.iodata_to_binary([page(manifest), page(header) | data])
  end

  defp page(bin), do: bin <> <<0::size((4096 - byte_size(bin)) * 8)>>

  defp manifest(path) do
    {:ok, f} = :file.open(path <> ".runs", [:read, :binary, :raw])
    {:ok, page} = :file.pread(f, 0, 4096)
    :ok = :file.close(f)

    <<b0, 6, _::binary-size(6), magic::little-64, gen::little-64, wm::little-64, next::little-64,
      n::little-64, _max::little-64, edge_wm::little-64, descriptors::binary>> = page

    runs =
      for <<at::little-64, entries::little-56, level,
            _::binary-16 <- binary_part(descriptors, 0, n * 32)>>,
          do: {at, entries, level}

    %{
      done: (b0 &&& 1) == 1,
      v2: magic == 0x4B4F5256454C5033,
      gen: gen,
      watermark: wm,
      next_page: next,
      runs: runs,
      edge_wm: edge_wm
    }
  end

  # The first bytes of plane page `n`: a run header starts 0xE0, 5.
  defp plane_page_head(path, n) do
    {:ok, f} = :file.open(path <> ".runs", [:read, :binary, :raw])
    {:ok, head} = :file.pread(f, n * 4096, 3)
    :ok = :file.close(f)
    head
  end

  defp wait_until(fun, ms, step \\ 50) do
    cond do
      fun.() -> true
      ms <= 0 -> false
      true -> Process.sleep(step) && wait_until(fun, ms - step, step)
    end
  end

  test "a version-1 plane is converted and reinstalled at the open, and its edges are back-filled",
       %{path: path} do
    dense = for id <- 1..400, do: record(id)
    big = for k <- 1..300, do: record(@big + k)
    # Edges of relation 9 to destinations 0..6; edge 5003 written again at a
    # higher generation, edge 5007 killed by an edge tombstone, edge 5011's
    # tombstone older than the edge it follows.
    edges = for k <- 1..200, do: edge(5000 + k, k, rem(k, 7), 9, k)
    later = [edge(5003, 3, 3, 9, 77, 2), edge_tomb(5007, 2), edge_tomb(5011, 0)]

    # The store as it is today (image and plane built at the checkpoint);
    # then its plane is replaced by the version-1 one an older store kept:
    # the ids past the dense range, none of the edges, up to the log's end.
    assert {:ok, s} = N.shard_open(path)

    for part <- [dense, big, edges, later],
        do: assert({:ok, _} = N.shard_append(s, IO.iodata_to_binary(part)))

    assert N.shard_checkpoint(s) == {:ok, {}}
    assert N.shard_close(s) == :ok
    assert File.exists?(path <> ".arith")
    log = File.read!(path)

    containers = for <<c::binary-64 <- log>>, do: c

    v1 =
      for {<<0x10, _, gen::little-32, _::16, id::little-64, _::binary>>, i} <-
            Enum.with_index(containers),
          id >= @big,
          do: {id, i * 64, gen}

    assert length(v1) == 300
    v1 = Enum.sort(v1)
    File.write!(path <> ".runs", v1_plane(v1, byte_size(log)))
    refute manifest(path).v2

    assert {:ok, s} = N.shard_open(path)
    assert manifest(path).v2
    assert wait_until(fn -> manifest(path).done end, 20_000), "the janitor back-filled the edges"
    # The janitor commits the back-filled manifest to the file (and syncs
    # it) before it installs that plane for the readers; until then they
    # read the plane of the open, which does not index the edges yet and
    # answers them absent. One back-filled edge read shows the install: the
    # readers' plane is swapped as a whole, so every edge reads from then on.
    assert wait_until(fn -> N.shard_fetch(s, 5001) == edge(5001, 1, 1, 9, 1) end, 20_000),
           "the back-filled plane is installed for the readers"
    m = manifest(path)
    assert m.edge_wm == 0
    assert m.watermark >= byte_size(log)

    for k <- 1..200, k not in [3, 7] do
      assert N.shard_fetch(s, 5000 + k) == edge(5000 + k, k, rem(k, 7), 9, k), "edge #{5000 + k}"
    end

    assert N.shard_fetch(s, 5003) == edge(5003, 3, 3, 9, 77, 2)
    assert N.shard_fetch(s, 5007) == {:error, :deleted}
    for k <- [1, 150, 300], do: assert(N.shard_fetch(s, @big + k) == record(@big + k))
    assert N.shard_fetch(s, 17) == record(17)

    # The live scans read the back-filled plane's entries below its watermark
    # (the destination counts count every edge container a tombstone does
    # not kill, both generations of 5003 among them).
    want =
      (for(k <- 1..200, k != 7, do: rem(k, 7)) ++ [3])
      |> Enum.frequencies()
      |> Enum.sort()

    assert {:ok, {bin, _}} = N.shard_edge_dst_counts(s, 9, true, 1 <<< 30, 0)
    assert for(<<d::little-64, c::little-64 <- bin>>, do: {d, c}) == want
    assert N.shard_scan_count_cmp(s, 8, 1, 0) == {:ok, 400 + 300}
    assert N.shard_close(s) == :ok

    # Reopened, the plane stays done and the edges still read.
    assert {:ok, s} = N.shard_open(path)
    assert manifest(path).done
    assert N.shard_fetch(s, 5003) == edge(5003, 3, 3, 9, 77, 2)
    assert N.shard_fetch(s, 5200) == edge(5200, 200, rem(200, 7), 9, 200)
    assert N.shard_close(s) == :ok
  end

  # A writer VM that checkpoints four level-0 runs, killed with SIGKILL as
  # soon as the janitor's merge has written pages past the committed
  # next_page: the manifest before the merge and the one the kill left.
  defp kill_during_merge(path) do
    code = """
    alias OrvaneCore.Shard.Native, as: N
    {:ok, s} = N.shard_open(#{inspect(path)})
    edge = fn id -> <<0x20, 0, 1::little-32, 0::16, id::little-64, id::little-64, rem(id, 5)::little-64,
                      9::little-64, id::little-64, 0::128>> end
    # Four checkpoints of 60,000 edges, each round's last 20,000 written
    # again by the next: the fourth level-0 run plans a merge, which the
    # janitor starts once the log has stopped growing.
    for r <- 0..3 do
      {:ok, _} = N.shard_append(s, IO.iodata_to_binary(for k <- 1..60_000, do: edge.(r * 40_000 + k)))
      {:ok, {}} = N.shard_checkpoint(s)
      IO.puts("ACK \#{r}")
    end
    IO.puts("ACK ready")
    Process.sleep(:infinity)
    """

    port = ShardCrash.start(code)
    {:os_pid, child} = Port.info(port, :os_pid)

    try do
      assert "ready" in ShardCrash.acks(port, 5)
      before = manifest(path)

      assert length(before.runs) == 4 and
               Enum.all?(before.runs, fn {_, _, level} -> level == 0 end)

      # The merge writes its run from next_page on; the kill lands as soon
      # as pages past it appear.
      past = fn -> File.stat!(path <> ".runs").size > before.next_page * 4096 end
      assert wait_until(past, 30_000, 1), "the janitor began a merge"
      ShardCrash.kill(port, [])
      {before, manifest(path)}
    after
      System.cmd("kill", ["-KILL", to_string(child)], stderr_to_stdout: true)
    end
  end

  # Plane merges of the janitor in a writer VM killed with SIGKILL once the
  # merge has written pages past the committed next_page, before it commits
  # them: the old manifest stays in force, every acknowledged edge reads, and
  # the reopened shard's janitor merges the plane again over those pages.
  test "a VM killed before a plane merge's commit: the old manifest stays, every acknowledged edge reads" do
    # The kill lands from outside, so on a loaded machine the merge may
    # commit before it: the scenario runs again on a fresh log, up to six
    # times, until a kill lands inside the merge.
    {path, before, after_kill} =
      Enum.reduce_while(1..6, nil, fn _, _ ->
        path = temp_log("shard_plane")
        {before, after_kill} = kill_during_merge(path)
        found = {path, before, after_kill}
        if after_kill.gen == before.gen, do: {:halt, found}, else: {:cont, found}
      end)

    assert after_kill.gen == before.gen, "the kill came before the merge's commit"
    assert after_kill.runs == before.runs and after_kill.next_page == before.next_page

    ids = Enum.to_list(1..(3 * 40_000 + 60_000))

    all_read = fn s ->
      ids
      |> Enum.chunk_every(4096)
      |> Enum.all?(fn chunk ->
        N.shard_fetch_batch(s, IO.iodata_to_binary(for id <- chunk, do: <<id::little-64>>)) ==
          IO.iodata_to_binary(for id <- chunk, do: edge(id, id, rem(id, 5), 9, id))
      end)
    end

    s = ShardCrash.reopen!(path, &N.shard_open/1)
    assert all_read.(s)
    # Every edge container the log holds is counted, those written twice too.
    assert {:ok, {bin, _}} = N.shard_edge_dst_counts(s, 9, true, 1 <<< 30, 0)
    assert Enum.sum(for <<_::little-64, c::little-64 <- bin>>, do: c) == 4 * 60_000

    # The reopened shard's janitor merges the four runs into one of level 1,
    # written over the pages the killed merge left past next_page.
    assert wait_until(fn -> match?([{_, _, 1}], manifest(path).runs) end, 30_000),
           "the reopened janitor merged"

    assert [{at, n, 1}] = manifest(path).runs
    assert at == before.next_page and n == length(ids)
    assert plane_page_head(path, at) == <<0xE0, 5, 1>>
    assert all_read.(s)
    assert N.shard_close(s) == :ok
  end
end
