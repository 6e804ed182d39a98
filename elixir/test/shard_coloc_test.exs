defmodule ShardColocTest do
  # The fat image builds through the VM: a shard's own log into an image that
  # the fat-node reader opens, several logs into one image with the build's
  # report, and the refusals.
  use ExUnit.Case, async: true

  import Bitwise
  import ShardLogBytes, only: [edge: 4, temp_base: 1]
  alias OrvaneCore.Shard.Native, as: N

  setup do
    {:ok, base: temp_base("shard_coloc")}
  end

  defp tomb(id, gen), do: <<0x01, 1, gen::little-32, 0::16, id::little-64, 0::384>>

  defp log!(path, containers) do
    {:ok, s} = N.shard_open(path)
    assert {:ok, _} = N.shard_append(s, IO.iodata_to_binary(containers))
    s
  end

  # 0 -> 1..12 (an overflow extent), 1 -> 2, 2 -> 0; a repeat of 1 -> 2 and a
  # dead edge 2 -> 5 (its own tombstone of a higher generation comes first).
  defp graph_edges do
    for(k <- 1..12, do: edge(100 + k, 0, k, 1)) ++
      [edge(200, 1, 2, 3), edge(201, 1, 2, 3), tomb(300, 9), edge(300, 2, 5, 1), edge(202, 2, 0, 4)]
  end

  test "shard_build_fatnode/3 builds an image the fat-node reader answers from", %{base: base} do
    s = log!(base <> ".log", graph_edges())
    assert {:ok, 14} = N.shard_build_fatnode(s, base <> ".fat", 0)
    assert {:ok, g} = N.shard_open_fatnode(base <> ".fat")
    assert N.shard_neighbours(g, 0) == {:ok, Enum.to_list(1..12)}
    assert N.shard_neighbours(g, 1) == {:ok, [2]}
    assert N.shard_neighbours(g, 2) == {:ok, [0]}
    # Budget 1 is raised to the floor and builds the same image.
    assert {:ok, 14} = N.shard_build_fatnode(s, base <> ".fat2", 1)
    assert File.read!(base <> ".fat") == File.read!(base <> ".fat2")
    # An output that is the log itself is refused and the log survives.
    before = File.read!(base <> ".log")
    assert {:error, "fat build: the output " <> _} = N.shard_build_fatnode(s, base <> ".log", 0)
    assert File.read!(base <> ".log") == before
    # The log shard's fat view builds through the same build.
    assert {:ok, true} = N.shard_fat_view_ensure(s)
    assert N.shard_neighbours(s, 1) == {:ok, [2]}
    # The view's pages leave the belt with the shard's own.
    N.shard_fifo_clear(s)
    assert N.shard_neighbours(s, 0) == {:ok, Enum.to_list(1..12)}
    assert N.shard_fifo_clear(s) > 0
    assert N.shard_fifo_clear(s) == 0
    assert N.shard_neighbours(s, 1) == {:ok, [2]}
    N.shard_close(s)
    assert_raise ArgumentError, fn -> N.shard_build_fatnode(:nope, base <> ".x", 0) end
    assert_raise ArgumentError, fn -> N.shard_build_fatnode(s, base <> ".x", -1) end
  end

  # The build writes a scratch file beside its output and renames it over
  # the output only once whole: a failed build leaves the output as it was.
  # What is not a regular file, or is a store's log, is never replaced.
  test "shard_build_fatnode/3 replaces only a regular file, and only when the build succeeds", %{base: base} do
    s = log!(base <> ".src.log", graph_edges())
    left = fn out -> "fat build: the output #{out} is " end

    # Another store's log, open and then closed: refused, its record kept.
    other_log = base <> ".other.log"
    other = log!(other_log, [ShardLogBytes.container(0x10, 0, 1, 1, 77, 5)])
    before = File.read!(other_log)
    record = N.shard_fetch(other, 77)
    assert is_binary(record)

    assert N.shard_build_fatnode(s, other_log, 0) ==
             {:error, left.(other_log) <> "the log of an open store (its write lock is held): refused, left as it is"}

    :ok = N.shard_close(other)

    assert N.shard_build_fatnode(s, other_log, 0) ==
             {:error, left.(other_log) <> "the log of a store: refused, left as it is"}

    assert File.read!(other_log) == before
    {:ok, other} = N.shard_open(other_log)
    assert N.shard_fetch(other, 77) == record
    :ok = N.shard_close(other)

    # A socket, a link and a directory are left where they are.
    sock_path = base <> ".sock"
    {:ok, sock} = :gen_udp.open(0, [:local, {:ifaddr, {:local, sock_path}}])
    link = base <> ".link"
    File.write!(base <> ".target", "keep")
    :ok = File.ln_s(base <> ".target", link)
    dir = base <> ".dir"
    File.mkdir_p!(dir)

    for {out, kind} <- [{sock_path, "socket"}, {link, "symbolic link"}, {dir, "directory"}] do
      assert N.shard_build_fatnode(s, out, 0) ==
               {:error, left.(out) <> "a #{kind}, not a regular file: refused, left as it is"}
    end

    assert {:ok, %File.Stat{type: :other}} = File.lstat(sock_path)
    assert File.read_link!(link) == base <> ".target" and File.read!(base <> ".target") == "keep"
    assert File.dir?(dir)
    :gen_udp.close(sock)

    # An image in place survives a build that fails part-way (a source that
    # cannot be opened, after the output would have been opened) and is
    # replaced by one that succeeds; no scratch file stays behind.
    fat = base <> ".kept.fat"
    assert {:ok, 14} = N.shard_build_fatnode(s, fat, 0)
    image = File.read!(fat)
    assert {:error, _} = N.shard_build_fatnode_multi([base <> ".src.log", base <> ".none.log"], fat, 0, 1 <<< 40, [], 0, 0)
    assert File.read!(fat) == image
    File.write!(fat, "an older file")
    assert {:ok, 14} = N.shard_build_fatnode(s, fat, 0)
    assert File.read!(fat) == image
    assert Path.wildcard(fat <> ".*") == []
    N.shard_close(s)
  end

  test "shard_build_fatnode_multi/7 folds several logs and reports the build", %{base: base} do
    a = log!(base <> ".a.log", [edge(1, 0, 1, 1), edge(2, 1, 2, 1)])
    b = log!(base <> ".b.log", [edge(3, 2, 3, 1), edge(3, 2, 3, 1)])
    out = base <> ".multi.fat"

    assert {:ok, {3, 4, {elapsed, _peak, phases, 1, direct, spills}}} =
             N.shard_build_fatnode_multi([base <> ".a.log", base <> ".b.log"], out, 0, 1 <<< 40, [7, 9], 11, 12)

    assert is_integer(elapsed) and is_boolean(direct) and is_boolean(spills)
    assert Enum.map(phases, &elem(&1, 0)) ==
             ~w(pass0 tomb_finish sparse pass1 pass2 finish pass2.read pass2.sort pass2.emit pass2.stream pass2.split pass2.write)

    # The trailer carries the two facts: B at 24, A at 32.
    bin = File.read!(out)
    <<_::binary-size(byte_size(bin) - 64), trailer::binary>> = bin
    <<0x60, 0, 0::32, 1::little-16, _magic::64, 2::little-64, 12::little-64, 11::little-64, _::binary>> = trailer
    assert {:ok, g} = N.shard_open_fatnode(out)
    assert N.shard_neighbours(g, 2) == {:ok, [3]}

    assert {:error, "fat build: 1 shard ids for 2 source logs" <> _} =
             N.shard_build_fatnode_multi([base <> ".a.log", base <> ".b.log"], out <> "2", 0, 0, [1], 0, 0)

    refute File.exists?(out <> "2")
    # Ids past the rank cap need the sparse arm's admission, over this cap.
    c = log!(base <> ".c.log", [edge(1, 40_000_000, 1, 1)])

    assert {:error, {:fat_build_allowance_refused, 0, 268_435_456, "fat_build_allowance_refused: " <> _}} =
             N.shard_build_fatnode_multi([base <> ".c.log"], out <> "3", 0, 4096, [], 0, 0)

    refute File.exists?(out <> "3")
    for s <- [a, b, c], do: N.shard_close(s)
    assert_raise ArgumentError, fn -> N.shard_build_fatnode_multi("a.log", out, 0, 0, [], 0, 0) end
    assert_raise ArgumentError, fn -> N.shard_build_fatnode_multi([base <> ".a.log"], out, 0, 0, [-1], 0, 0) end
  end
end

defmodule ShardPackGraphTest do
  # shard_pack_graph/1: the pack beside the log, answered from the shard's
  # record while the log is unchanged, rebuilt after an append.
  use ExUnit.Case, async: true

  import Bitwise
  import ShardLogBytes, only: [edge: 4, temp_log: 1]
  alias OrvaneCore.Shard.Native, as: N

  test "a pack of the log's live edges, cached until an append" do
    path = temp_log("shard_pack")
    {:ok, s} = N.shard_open(path)
    # An empty log packs to one page and answers 0.
    assert N.shard_pack_graph(s) == {:ok, 0}
    assert File.stat!(path <> ".coloc").size == 4096
    edges = for(k <- 1..9, do: edge(k, 3, 10 + k, 1)) ++ [edge(20, 4, 1, 1), edge(21, 4, 1, 1)]
    assert {:ok, _} = N.shard_append(s, IO.iodata_to_binary(edges))
    assert N.shard_pack_graph(s) == {:ok, 10}
    <<byte0, _::binary-size(15), nodes::little-64, _x::little-64, count::little-64, _::binary>> =
      File.read!(path <> ".coloc")
    assert {byte0 &&& 0xF1, nodes, count} == {0x61, 2, 10}
    File.rm!(path <> ".coloc")
    # Unchanged log: the record answers and no file is written.
    assert N.shard_pack_graph(s) == {:ok, 10}
    refute File.exists?(path <> ".coloc")
    assert {:ok, _} = N.shard_append(s, edge(30, 5, 1, 1))
    assert N.shard_pack_graph(s) == {:ok, 11}
    assert File.exists?(path <> ".coloc")
    N.shard_close(s)
    assert_raise ArgumentError, fn -> N.shard_pack_graph(:nope) end
  end
end

defmodule ColocOpenTest do
  # coloc_open/1 and coloc_stats/1: lists of built images, the header checks.
  use ExUnit.Case, async: true

  import ShardLogBytes, only: [edge: 3, temp_base: 1]
  alias OrvaneCore.Shard.Native, as: N

  defp header(byte0, at56 \\ 64, magic \\ "7FLEVROK") do
    <<byte0, 0, 1::little-32, 1::little-16>> <> magic <>
      <<3::little-64, 4096::little-64, 5::little-64, 0::little-64, 0::little-64, at56::little-64>>
  end

  test "a pack and a fat image in one list; the refusals" do
    base = temp_base("coloc_open")
    {:ok, s} = N.shard_open(base <> ".log")
    assert {:ok, _} = N.shard_append(s, IO.iodata_to_binary(for k <- 1..6, do: edge(k, rem(k, 3), k + 10)))
    assert {:ok, 6} = N.shard_pack_graph(s)
    assert {:ok, 6} = N.shard_build_fatnode(s, base <> ".fat", 0)
    N.shard_close(s)
    assert {:ok, c} = N.coloc_open([base <> ".log.coloc", base <> ".fat"])
    # The pack: 3 nodes with edges, 6 edges; the fat image: ids 0..16, 6 edges.
    assert N.coloc_stats(c) == {3 + 17, 12}
    assert {:ok, empty} = N.coloc_open([])
    assert N.coloc_stats(empty) == {0, 0}

    cases = [
      {header(0x71), "bad fat header"},
      {header(0x61, 64, "KORVELF7"), "bad fat header"},
      {header(0x61, 128), "bad fat header"},
      {header(0x60), "image INCOMPLETE (killed mid-build)"}
    ]

    for {{bin, text}, i} <- Enum.with_index(cases) do
      File.write!("#{base}.bad#{i}", bin <> :binary.copy(<<0>>, 4032))
      assert N.coloc_open([base <> ".fat", "#{base}.bad#{i}"]) == {:error, text}
    end

    File.write!(base <> ".short", :binary.copy(<<0x61>>, 40))
    assert {:error, _} = N.coloc_open([base <> ".short"])
    assert {:error, _} = N.coloc_open([base <> ".absent"])
    assert {:ok, _} = N.coloc_open([base <> ".fat", base <> ".fat", base <> ".fat"])
    assert_raise ArgumentError, fn -> N.coloc_open(base <> ".fat") end
    assert_raise ArgumentError, fn -> N.coloc_stats(:nope) end
  end
end

defmodule ColocFoldTest do
  # coloc_fold/5 over packs of both edge forms: degrees, components, PageRank
  # against the recurrence, triangles; a fat image and unknown kinds refused.
  use ExUnit.Case, async: false

  import Bitwise
  import ShardLogBytes, only: [edge: 3, temp_base: 1]
  alias OrvaneCore.Shard.Native, as: N

  defp pack!(base, name, pairs, edge8b) do
    if edge8b, do: System.delete_env("KORVEL_EDGE8B"), else: System.put_env("KORVEL_EDGE8B", "0")
    path = "#{base}.#{name}.log"
    {:ok, s} = N.shard_open(path)
    bin = IO.iodata_to_binary(for {{a, b}, i} <- Enum.with_index(pairs, 1), do: edge(i, a, b))
    assert {:ok, _} = N.shard_append(s, bin)
    assert {:ok, _} = N.shard_pack_graph(s)
    N.shard_close(s)
    System.delete_env("KORVEL_EDGE8B")
    {:ok, c} = N.coloc_open([path <> ".coloc"])
    c
  end

  defp f64(bits), do: (<<x::float-64>> = <<bits::64>>; x)

  setup do
    {:ok, base: temp_base("coloc_fold")}
  end

  test "the kernels answer alike over both pack forms", %{base: base} do
    for edge8b <- [false, true] do
      one = pack!(base, "one#{edge8b}", [{5, 7}], edge8b)
      assert {:ok, {{1, 2, 1, _}, {0, 0, 0}, [{5, 1}, {7, 1}]}} = N.coloc_fold(one, :degree, 0.0, 0, 1_000_000)
      assert {:ok, {_, _, [{5, 1}, {7, 0}]}} = N.coloc_fold(one, :degree_out, 0.0, 0, 1_000_000)
      assert {:ok, {{1, 2, 1, _}, _, [{7, r7}, {5, r5}]}} = N.coloc_fold(one, :pagerank, 0.85, 1, 1_000_000)
      assert_in_delta f64(r7), 0.7125, 1.0e-12
      assert_in_delta f64(r5), 0.2875, 1.0e-12
      chain = pack!(base, "chain#{edge8b}", [{0, 1}, {1, 2}, {2, 3}, {3, 4}, {7, 8}], edge8b)
      assert {:ok, {{5, 7, 5, _}, {2, 5, 0}, []}} = N.coloc_fold(chain, :wcc, 0.0, 0, 1_000_000)
      # The bound leaves out the edge 7 -> 8.
      assert {:ok, {{_, 5, 5, _}, {1, 5, 0}, []}} = N.coloc_fold(chain, :wcc, 0.0, 0, 7)
      tri = pack!(base, "tri#{edge8b}", [{1, 2}, {2, 1}, {1, 2}, {2, 3}, {1, 3}, {4, 4}], edge8b)
      assert {:ok, {{1, 4, _, _}, {0, 0, 1}, []}} = N.coloc_fold(tri, :triangle, 0.0, 0, 1_000_000)
    end
  end

  test "refusals", %{base: base} do
    c = pack!(base, "r", [{1, 2}], false)
    assert N.coloc_fold(c, :closeness, 0.0, 0, 10) == {:error, "unknown reduce-kind atom"}
    {:ok, s} = N.shard_open(base <> ".f.log")
    assert {:ok, _} = N.shard_append(s, edge(1, 1, 2))
    assert {:ok, 1} = N.shard_build_fatnode(s, base <> ".fat", 0)
    N.shard_close(s)
    {:ok, fat} = N.coloc_open([base <> ".fat"])
    assert {:error, "coloc_fold: " <> _} = N.coloc_fold(fat, :degree, 0.0, 0, 10)
    # An endpoint near 2^40 with no bound: refused, not allocated.
    big = pack!(base, "big", [{1, 1 <<< 40}], false)
    assert {:error, "coloc_fold: " <> _} = N.coloc_fold(big, :degree, 0.0, 0, 0xFFFFFFFFFFFFFFFF)
    assert_raise ArgumentError, fn -> N.coloc_fold(:nope, :degree, 0.0, 0, 10) end
    assert_raise ArgumentError, fn -> N.coloc_fold(c, :degree, 1, 0, 10) end
  end
end

defmodule ColocKarateTest do
  # The kernels over a real graph: Zachary's karate club (fetched by
  # `make test` into fixtures/), packed from a shard's log, beside answers
  # this test works out from the edge list itself.
  use ExUnit.Case, async: false

  import ShardLogBytes, only: [edge: 3, temp_base: 1]
  alias OrvaneCore.Shard.Native, as: N

  @fixtures Path.expand("../../fixtures", __DIR__)

  defp karate do
    Path.join(@fixtures, "karate_club.edgelist")
    |> File.read!()
    |> String.split("\n", trim: true)
    |> Enum.map(fn l -> [a, b] = String.split(l, " "); {String.to_integer(a), String.to_integer(b)} end)
  end

  defp pack!(path, pairs, first_id) do
    {:ok, s} = N.shard_open(path)
    bin = IO.iodata_to_binary(for {{a, b}, i} <- Enum.with_index(pairs, first_id), do: edge(i, a, b))
    assert {:ok, _} = N.shard_append(s, bin)
    assert {:ok, e} = N.shard_pack_graph(s)
    N.shard_close(s)
    assert e == length(pairs)
    path <> ".coloc"
  end

  defp f64(bits), do: (<<x::float-64>> = <<bits::64>>; x)

  # The recurrence run plainly: every member starts at 1/n; a member without
  # out-edges hands its rank to all alike.
  defp pagerank(edges, d, iterations) do
    nodes = edges |> Enum.flat_map(fn {a, b} -> [a, b] end) |> Enum.uniq()
    n = length(nodes)
    out = Enum.frequencies(Enum.map(edges, &elem(&1, 0)))
    start = Map.new(nodes, &{&1, 1.0 / n})

    Enum.reduce(1..iterations, start, fn _, rank ->
      dangling = nodes |> Enum.reject(&Map.has_key?(out, &1)) |> Enum.map(&rank[&1]) |> Enum.sum()
      into = Enum.reduce(edges, %{}, fn {a, b}, acc -> Map.update(acc, b, rank[a] / out[a], &(&1 + rank[a] / out[a])) end)
      Map.new(nodes, &{&1, (1.0 - d) / n + d * dangling / n + d * Map.get(into, &1, 0.0)})
    end)
  end

  defp components(edges) do
    adj = Enum.reduce(edges, %{}, fn {a, b}, m -> m |> Map.update(a, [b], &[b | &1]) |> Map.update(b, [a], &[a | &1]) end)
    sizes =
      Enum.reduce(Map.keys(adj), {MapSet.new(), []}, fn v, {seen, sizes} ->
        if MapSet.member?(seen, v) do
          {seen, sizes}
        else
          comp = reach([v], adj, MapSet.new([v]))
          {MapSet.union(seen, comp), [MapSet.size(comp) | sizes]}
        end
      end)
      |> elem(1)
    {length(sizes), Enum.max(sizes), map_size(adj)}
  end

  defp reach([], _adj, seen), do: seen
  defp reach([v | rest], adj, seen) do
    new = Enum.reject(adj[v], &MapSet.member?(seen, &1))
    reach(new ++ rest, adj, Enum.reduce(new, seen, &MapSet.put(&2, &1)))
  end

  defp triangles(edges) do
    adj = Enum.reduce(edges, %{}, fn {a, b}, m -> m |> Map.update(a, MapSet.new([b]), &MapSet.put(&1, b)) |> Map.update(b, MapSet.new([a]), &MapSet.put(&1, a)) end)
    for {a, b} <- edges, c <- MapSet.to_list(MapSet.intersection(adj[a], adj[b])), c > max(a, b), reduce: 0, do: (n -> n + 1)
  end

  setup do
    {:ok, base: temp_base("coloc_karate")}
  end

  test "degrees, components, triangles and PageRank of the karate club", %{base: base} do
    edges = karate()
    assert length(edges) == 78
    {:ok, c} = N.coloc_open([pack!(base <> ".log", edges, 1)])
    # The pack holds one node per member with out-edges.
    sources = edges |> Enum.map(&elem(&1, 0)) |> Enum.uniq() |> length()
    assert N.coloc_stats(c) == {sources, 78}

    degrees = edges |> Enum.flat_map(fn {a, b} -> [a, b] end) |> Enum.frequencies()
    want = degrees |> Enum.sort_by(fn {id, d} -> {-d, id} end) |> Enum.take(32)
    assert {:ok, {{1, 34, 78, _}, _, ^want}} = N.coloc_fold(c, :degree, 0.0, 0, 1_000_000)
    assert [{33, 17}, {0, 16}, {32, 12} | _] = want

    assert {:ok, {{sweeps, 34, 78, _}, {1, 34, 0}, []}} = N.coloc_fold(c, :wcc, 0.0, 0, 1_000_000)
    assert sweeps >= 1
    # The bound leaves out every friendship of members 30 and up.
    kept = Enum.filter(edges, fn {a, b} -> a < 30 and b < 30 end)
    {comps, largest, present} = components(kept)
    assert {:ok, {{_, ^present, _, _}, {^comps, ^largest, 0}, []}} = N.coloc_fold(c, :wcc, 0.0, 0, 30)

    assert triangles(edges) == 45
    assert {:ok, {_, {0, 0, 45}, []}} = N.coloc_fold(c, :triangle, 0.0, 0, 1_000_000)

    want_pr = pagerank(edges, 0.85, 20)
    assert {:ok, {{20, 34, 78, _}, _, top}} = N.coloc_fold(c, :pagerank, 0.85, 20, 1_000_000)
    assert length(top) == 34
    for {id, bits} <- top, do: assert_in_delta(f64(bits), want_pr[id], 1.0e-12)
    ranks = Enum.map(top, &f64(elem(&1, 1)))
    assert ranks == Enum.sort(ranks, :desc)
  end

  test "two packs in one list fold as the whole graph", %{base: base} do
    {first, second} = Enum.split(karate(), 40)
    {:ok, c} = N.coloc_open([pack!(base <> ".a.log", first, 1), pack!(base <> ".b.log", second, 100)])
    {:ok, whole} = N.coloc_open([pack!(base <> ".w.log", karate(), 1)])
    assert elem(N.coloc_stats(c), 1) == 78
    for kind <- [:degree, :triangle, :wcc] do
      {:ok, {{s, p, e, _}, comps, top}} = N.coloc_fold(c, kind, 0.0, 0, 1_000_000)
      assert {:ok, {{^s, ^p, ^e, _}, ^comps, ^top}} = N.coloc_fold(whole, kind, 0.0, 0, 1_000_000)
    end
  end
end

defmodule ColocKilledPackTest do
  # A pack build killed with SIGKILL: what is left at "{log}.coloc" is either
  # a complete pack or one every open refuses, and the reopened shard packs
  # every edge its log holds.
  use ExUnit.Case, async: false

  import ShardLogBytes, only: [edge: 3, temp_log: 1]
  alias OrvaneCore.Shard.Native, as: N

  # Edge containers in the log file, counted from its bytes.
  defp log_edges(path) do
    for(<<c::binary-size(64) <- File.read!(path)>>, binary_part(c, 0, 1) == <<0x20>>, reduce: 0, do: (n -> n + 1))
  end

  test "a build killed mid-write leaves no pack that opens as complete" do
    path = temp_log("coloc_killed")
    {:ok, s} = N.shard_open(path)
    base = 200_000
    assert {:ok, _} = N.shard_append(s, IO.iodata_to_binary(for k <- 1..base, do: edge(k, rem(k, 5000), k)))
    N.shard_close(s)

    code = """
    alias OrvaneCore.Shard.Native, as: N
    {:ok, s} = N.shard_open(#{inspect(path)})
    for k <- 1..1_000_000 do
      {:ok, _} = N.shard_append(s, ShardLogBytes.edge(#{base} + k, rem(k, 7), #{base} + k))
      {:ok, e} = N.shard_pack_graph(s)
      IO.puts("ACK \#{e}")
    end
    """

    acks = ShardCrash.run(code, 4) |> Enum.map(&String.to_integer/1)
    assert length(acks) >= 4
    # Each acknowledged build packed the log as it stood: one more edge each.
    assert acks == Enum.to_list((base + 1)..(base + length(acks)))

    case N.coloc_open([path <> ".coloc"]) do
      {:ok, c} -> assert elem(N.coloc_stats(c), 1) in base..(base + 1_000_000)
      {:error, text} -> assert is_binary(text)
    end

    s = ShardCrash.reopen!(path, &N.shard_open/1)
    want = log_edges(path)
    assert want >= base + length(acks)
    assert N.shard_pack_graph(s) == {:ok, want}
    {:ok, c} = N.coloc_open([path <> ".coloc"])
    assert N.coloc_stats(c) |> elem(1) == want
    N.shard_close(s)
  end
end
