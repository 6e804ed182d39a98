defmodule ShardIngestTest do
  # Edge lists into shards: the edge-list cursor over files and synthetic
  # sources, the run layout, the bulk ingest into one shard or striped over
  # several, and the customs files read and landed by byte range. Containers
  # and synthetic graphs are checked against writers of the test's own;
  # real edge lists come from Debian's python3-networkx examples (fetched by
  # `make test` into fixtures/).
  #
  use ExUnit.Case, async: true
  import Bitwise

  alias OrvaneCore.Shard.Native, as: N

  @fixtures Path.expand("../../fixtures", __DIR__)
  @m64 (1 <<< 64) - 1

  setup do
    base = Path.join(System.tmp_dir!(), "shard_ingest_#{:os.getpid()}_#{System.unique_integer([:positive])}")
    on_exit(fn -> for f <- Path.wildcard(base <> "*"), do: File.rm_rf(f) end)
    {:ok, base: base}
  end

  # ---- independent writers ------------------------------------------------

  defp mul(a, b), do: a * b &&& @m64

  defp edge_id(s, d, r) do
    rot = (d <<< 32 ||| d >>> 32) &&& @m64
    x = mul(s, 0xFF51AFD7ED558CCD) |> bxor(mul(rot, 0xC4CEB9FE1A85EC53)) |> bxor(mul(r, 0x9E3779B97F4A7C15))
    x = bxor(x, x >>> 33) |> mul(0xFF51AFD7ED558CCD)
    x = bxor(x, x >>> 33) |> mul(0xC4CEB9FE1A85EC53)
    bxor(x, x >>> 33)
  end

  defp edge(s, d, r \\ 0),
    do: <<0x20, 0, 1::little-32, 1::little-16, edge_id(s, d, r)::little-64, s::little-64, d::little-64,
          r::little-64, 0::192>>

  defp node(id, run, gen \\ 1),
    do: <<0x10, 0, gen::little-32, 1::little-16, id::little-64, 1::little-64, run::little-64, id::little-64, 0::192>>

  defp tomb(id, gen), do: <<0x01, 0, gen::little-32, 0::16, id::little-64, 0::384>>

  defp splitmix(x) do
    z = x + 0x9E3779B97F4A7C15 &&& @m64
    z = mul(bxor(z, z >>> 30), 0xBF58476D1CE4E5B9)
    z = mul(bxor(z, z >>> 27), 0x94D049BB133111EB)
    bxor(z, z >>> 31)
  end

  # The synthetic graph by its definition: sources PART, PART+PARTS, ...
  # (PARTS first when PART is 0), DEG edges each.
  defp synth_edges(n, deg, seed, part, parts) do
    first = if part == 0, do: parts, else: part
    for s <- Stream.iterate(first, &(&1 + parts)) |> Enum.take_while(&(&1 <= n)),
        k <- 0..(deg - 1),
        do: {s, rem(splitmix(bxor(s * deg + k, seed) &&& @m64), n) + 1}
  end

  defp pairs_of(bin), do: for(<<_::binary-16, s::little-64, d::little-64, _::binary-32 <- bin>>, do: {s, d})
  defp u64s(bin), do: for(<<x::little-64 <- bin>>, do: x)
  defp bin_u64s(list), do: for(x <- list, into: <<>>, do: <<x::little-64>>)

  # Every batch of a cursor until done: {pairs, ids per batch}.
  defp drain(c, acc \\ []) do
    case N.edgelist_next(c) do
      {:ok, :done} -> Enum.reverse(acc)
      {:ok, {edges, ids}} -> drain(c, [{edges, u64s(ids)} | acc])
      {:error, _} = e -> Enum.reverse([e | acc])
    end
  end

  defp write!(base, name, text) do
    path = "#{base}.#{name}"
    File.write!(path, text)
    path
  end

  defp open_shard!(base, name) do
    assert {:ok, s} = N.shard_open("#{base}.#{name}.log")
    s
  end

  # ---- edge containers and the cursor -------------------------------------

  test "edge ids and containers equal the independent writer's" do
    assert edge_id(1, 2, 0) == 0x64768E9EB5F75DCB
    assert edge_id(2, 1, 0) == 0xACB52EDC70372CA0
    assert edge_id(1, 2, 3) == 0xF480BA9C2737135F
    assert edge_id(0, 0, 0) == 0
  end

  test "a file cursor hands out the edges in file order with the distinct sources", %{base: base} do
    path = write!(base, "small", "3 9\n1 9\n3 4\n")
    assert {:ok, c} = N.edgelist_open(path, 1, false, nil)
    assert N.edgelist_edges(c) == {:ok, {0, 0, 0}}
    assert {:ok, {edges, ids}} = N.edgelist_next(c)
    assert edges == edge(3, 9) <> edge(1, 9) <> edge(3, 4)
    assert u64s(ids) == [1, 3]
    assert N.edgelist_next(c) == {:ok, :done}
    assert N.edgelist_next(c) == {:ok, :done}
    assert N.edgelist_edges(c) == {:ok, {3, 0, 0}}

    assert {:ok, d} = N.edgelist_open(path, 0, true, nil)
    assert {:ok, {"", ids}} = N.edgelist_next(d)
    assert u64s(ids) == [4, 9]
  end

  test "batches of several MiB come out whole, each byte where the independent writer puts it", %{base: base} do
    # 150,000 edges with buffers of 4 MiB: batches of 65,536 containers,
    # several pieces of the parse each, copied into their binaries in pieces.
    pairs = for i <- 1..150_000, do: {rem(i * 7919, 100_003) + 1, rem(i * 104_729, 99_991) + 1}
    path = write!(base, "wide", Enum.map_join(pairs, "", fn {s, d} -> "#{s} #{d}\n" end))

    for buffer_mib <- [2, 4, 7] do
      assert {:ok, c} = N.edgelist_open(path, buffer_mib, false, nil)
      batches = drain(c)
      per = buffer_mib * 16_384
      assert Enum.map(batches, fn {e, _} -> div(byte_size(e), 64) end) ==
               List.duplicate(per, div(150_000, per)) ++ [rem(150_000, per)]

      Enum.zip(batches, Enum.chunk_every(pairs, per))
      |> Enum.each(fn {{edges, ids}, want} ->
        assert edges == Enum.map_join(want, fn {s, d} -> edge(s, d) end)
        assert ids == want |> Enum.map(&elem(&1, 0)) |> Enum.uniq() |> Enum.sort()
      end)
    end
  end

  test "the line rules: separators, comments, malformed lines and extra fields", %{base: base} do
    lines = [
      "1 2",
      " \t1\t\t2\r",
      "1 2 3",
      "1",
      "1 x",
      "x 2",
      "+1 2",
      "-1 2",
      "1.0 2",
      "# 1 2",
      "  % x",
      "",
      "   ",
      "18446744073709551615 1"
    ]

    path = write!(base, "rules", Enum.join(lines, "\n"))
    assert {:ok, c} = N.edgelist_open(path, 1, false, nil)
    assert [{edges, ids}] = drain(c)
    assert pairs_of(edges) == [{1, 2}, {1, 2}, {1, 2}, {@m64, 1}]
    assert ids == [1, @m64]
    assert N.edgelist_edges(c) == {:ok, {4, 6, 1}}
  end

  test "an id past 64 bits refuses the stream, and the failure sticks", %{base: base} do
    for line <- ["18446744073709551616 1", "x 18446744073709551616", "1 18446744073709551616"] do
      path = write!(base, "overflow", "1 2\n" <> line <> "\n3 4\n")
      assert {:ok, c} = N.edgelist_open(path, 1, false, nil)
      assert {:error, text} = N.edgelist_next(c)

      assert text ==
               "edgelist_next: edge-list ingest REFUSED (id_overflows_u64): an id in the line #{line} " <>
                 "does not fit u64; it would have wrapped to a different id"

      assert N.edgelist_next(c) ==
               {:error, "edgelist_next: customs reader: a read already failed; the stream cannot continue"}
    end
  end

  test "a line too long to cross a chunk fails once and the cursor stays failed", %{base: base} do
    # Buffers of 1 MiB (the request is at least that): the first chunk ends
    # inside a 2 MiB line without a newline. Before, the head of that line
    # stayed carried and was glued to the next chunk's bytes.
    path = write!(base, "long", "12" <> :binary.copy("7", 2 * 1024 * 1024) <> "\n34 5\n")
    assert {:ok, c} = N.edgelist_open(path, 1, false, nil)
    assert {:error, "edgelist_next: edge-list ingest: no newline within 1048576 bytes near byte " <> _} = N.edgelist_next(c)

    for _ <- 1..4 do
      assert N.edgelist_next(c) ==
               {:error, "edgelist_next: customs reader: a read already failed; the stream cannot continue"}
    end
  end

  test "byte limits of a file source", %{base: base} do
    path = write!(base, "limit", "1 2\n3 4\n5 6\n")
    assert {:ok, c} = N.edgelist_open(path, 1, false, 8)
    assert [{edges, _}] = drain(c)
    assert pairs_of(edges) == [{1, 2}, {3, 4}]
    assert {:ok, c} = N.edgelist_open(path, 1, false, 12)
    assert [{edges, _}] = drain(c)
    assert length(pairs_of(edges)) == 3

    assert N.edgelist_open(path, 1, false, 0) ==
             {:error, "edgelist_open #{path}: customs read #{path}: a byte limit of 0 is refused (an empty prefix is no row)"}

    assert N.edgelist_open(path, 1, false, 13) ==
             {:error,
              "edgelist_open #{path}: customs read #{path}: the byte limit 13 is beyond the end of the file (12 bytes)"}

    assert N.edgelist_open(path, 1, false, 5) ==
             {:error,
              "edgelist_open #{path}: customs read #{path}: byte 4 is not a newline: the byte limit 5 is not at a line boundary"}

    assert N.edgelist_open("/nonexistent/x", 1, false, nil) ==
             {:error, "edgelist_open /nonexistent/x: customs read /nonexistent/x: No such file or directory (os error 2)"}

    dir = base <> ".dir"
    File.mkdir_p!(dir)
    assert {:error, text} = N.edgelist_open(dir, 1, false, nil)
    assert String.starts_with?(text, "edgelist_open #{dir}: customs read #{dir}: ")
  end

  test "a synthetic source: its example, its parts and its refusals" do
    assert {:ok, c} = N.edgelist_open("synth:10:2:7:0:1", 1, false, nil)
    assert [{edges, ids}] = drain(c)
    got = pairs_of(edges)
    assert Enum.take(got, 6) == [{1, 9}, {1, 9}, {2, 4}, {2, 1}, {3, 6}, {3, 6}]
    assert got == synth_edges(10, 2, 7, 0, 1)
    assert length(got) == 20 and ids == Enum.to_list(1..10)
    assert edges == IO.iodata_to_binary(for {s, d} <- got, do: edge(s, d))
    assert N.edgelist_edges(c) == {:ok, {20, 0, 0}}

    # The parts together are the whole graph.
    whole = synth_edges(50, 3, 99, 0, 1)
    parts = for p <- 0..3, {:ok, c} = N.edgelist_open("synth:50:3:99:#{p}:4", 1, false, nil), [{e, _}] = drain(c),
                do: pairs_of(e)
    assert Enum.sort(List.flatten(parts)) == Enum.sort(whole)
    assert {:ok, c} = N.edgelist_open("synth:3:1:0:0:2", 1, false, nil)
    assert [{e, [2]}] = drain(c)
    assert Enum.map(pairs_of(e), &elem(&1, 0)) == [2]
    assert {:ok, c} = N.edgelist_open("synth:3:1:0:1:2", 1, false, nil)
    assert [{_, [1, 3]}] = drain(c)

    want = "(want synth:N:DEG:SEED:PART:PARTS)"

    for {src, why} <- [
          {"synth:10:2:7:1:1", "N, DEG and PARTS must be >= 1, and PART < PARTS"},
          {"synth:10:2:7:0", "five fields"},
          {"synth:10:2:7:0:1:5", "five fields"},
          {"synth:10:x:7:0:1", "every field is an unsigned integer"},
          {"synth:4294967295:1:0:0:1",
           "ids 1..=N must stay below u32::MAX (a larger id space makes the store sparse)"},
          {"synth:4294967294:8589934592:0:0:1", "N x DEG overflows u64"}
        ] do
      assert N.edgelist_open(src, 1, false, nil) ==
               {:error, "edgelist_open #{src}: synthetic source #{src}: #{why} #{want}"}
    end

    assert N.edgelist_open("synth:10:2:7:0:1", 1, true, nil) ==
             {:error,
              "edgelist_open synth:10:2:7:0:1: EdgelistCursor: a synthetic source has no destination pass (every id is a source)"}

    assert N.edgelist_open("synth:10:2:7:0:1", 1, false, 5) ==
             {:error, "edgelist_open synth:10:2:7:0:1: synth:10:2:7:0:1: a byte limit has no meaning for a synthetic source"}
  end

  test "batches hold BufferMiB x 16384 edges" do
    assert N.edgelist_batch_rows(0) == 16384
    assert N.edgelist_batch_rows(1) == 16384
    assert N.edgelist_batch_rows(64) == 1_048_576
    assert N.edgelist_batch_rows(@m64) == @m64
    assert {:ok, c} = N.edgelist_open("synth:40000:1:5:0:1", 1, false, nil)
    sizes = for {e, _} <- drain(c), do: div(byte_size(e), 64)
    assert sizes == [16384, 16384, 40000 - 32768]
    # A huge BufferMiB neither wraps the batch size nor reserves for it.
    assert {:ok, c} = N.edgelist_open("synth:100:2:5:0:1", @m64, false, nil)
    assert [{e, _}] = drain(c)
    assert byte_size(e) == 200 * 64
  end

  test "cursor arguments of the wrong shape raise badarg", %{base: base} do
    path = write!(base, "bad", "1 2\n")
    assert_raise ArgumentError, fn -> N.edgelist_open(:path, 1, false, nil) end
    assert_raise ArgumentError, fn -> N.edgelist_open(path, -1, false, nil) end
    assert_raise ArgumentError, fn -> N.edgelist_open(path, 1, :yes, nil) end
    assert_raise ArgumentError, fn -> N.edgelist_open(path, 1, false, :none) end
    assert_raise ArgumentError, fn -> N.edgelist_open(path, 1, false, -3) end
    assert_raise ArgumentError, fn -> N.edgelist_next(:cursor) end
    assert_raise ArgumentError, fn -> N.edgelist_edges(make_ref()) end
    assert_raise ArgumentError, fn -> N.edgelist_batch_rows(-1) end
    assert_raise ArgumentError, fn -> N.edgelist_runs(<<>>, 5) end
  end

  test "a cursor dropped while its reader waits to hand over a chunk is closed", %{base: base} do
    # Many chunks ahead of a parser that never asks: the reader blocks with
    # three buffers out. Dropping the handle stops and joins it.
    path = write!(base, "big", :binary.copy("1 2\n", 3 * 1024 * 1024))
    open_and_drop = fn ->
      pid =
        spawn(fn ->
          {:ok, c} = N.edgelist_open(path, 1, false, nil)
          assert {:ok, {_, <<1::little-64>>}} = N.edgelist_next(c)
          receive do: (:stop -> :ok)
        end)

      ref = Process.monitor(pid)
      Process.sleep(20)
      send(pid, :stop)
      # The owner ends once its open and first read are done, which takes
      # longer than the default wait on a busy machine.
      assert_receive {:DOWN, ^ref, _, _, _}, 10_000
    end

    # Dropped handles neither hang their owners nor hold up a later cursor;
    # that the buffers are freed is the unit tests' to see.
    for _ <- 1..8, do: open_and_drop.()
    assert {:ok, c} = N.edgelist_open(path, 1, false, nil)
    assert {:ok, {_, <<1::little-64>>}} = N.edgelist_next(c)
  end

  # ---- run layout ---------------------------------------------------------

  test "edgelist_runs: node containers head their runs in id order" do
    e = edge(5, 1) <> edge(2, 7) <> edge(5, 9)
    assert N.edgelist_runs(e, bin_u64s([2, 4, 5])) ==
             {:ok, node(2, 1) <> edge(2, 7) <> node(4, 0) <> node(5, 2) <> edge(5, 1) <> edge(5, 9)}

    assert N.edgelist_runs(e, <<>>) == {:ok, edge(2, 7) <> edge(5, 1) <> edge(5, 9)}
    assert N.edgelist_runs(<<>>, bin_u64s([3, 5])) == {:ok, node(3, 0) <> node(5, 0)}
    # Ids are sorted and deduplicated first; a trailing part is ignored.
    assert N.edgelist_runs(<<>>, bin_u64s([5, 2, 5]) <> <<1, 2, 3>>) == {:ok, node(2, 0) <> node(5, 0)}
    assert N.edgelist_runs(e, bin_u64s([9])) == {:ok, edge(2, 7) <> edge(5, 1) <> edge(5, 9) <> node(9, 0)}

    assert N.edgelist_runs(:binary.copy(<<0>>, 65), <<>>) ==
             {:error, "edgelist_runs: lay_runs: edge buffer of 65 bytes is not whole containers"}
  end

  # ---- bulk ingest ----------------------------------------------------------

  # The test's own reading of a numeric edge list.
  defp own_parse(path) do
    path
    |> File.read!()
    |> String.split("\n")
    |> Enum.map(&String.split(&1, [" ", "\t", "\r"], trim: true))
    |> Enum.reject(fn f -> f == [] or String.starts_with?(hd(f), ["#", "%"]) end)
    |> Enum.map(fn
      [a, b | _] ->
        if a =~ ~r/^\d+$/ and b =~ ~r/^\d+$/, do: {String.to_integer(a), String.to_integer(b)}, else: :malformed

      _ ->
        :malformed
    end)
  end

  test "hartford_drug.edgelist: every node and edge, once; a second ingest lays no node", %{base: base} do
    path = Path.join(@fixtures, "hartford_drug.edgelist")
    parsed = own_parse(path)
    edges = Enum.reject(parsed, &(&1 == :malformed))
    nodes = edges |> Enum.flat_map(&Tuple.to_list/1) |> Enum.uniq()
    assert length(edges) == 337 and length(nodes) == 212
    s = open_shard!(base, "hartford")
    assert N.shard_ingest_edgelist_bulk(s, path, nil) == {:ok, {212, 337}}
    # Edges and nodes answer on the live engine and after a reopen.
    want = dst_counts(edges)
    assert dst_counts_of(s) == want
    for id <- nodes, do: assert(<<0x10, 0, 1::little-32, _::binary>> = N.shard_fetch(s, id))
    assert N.shard_close(s) == :ok
    s = open_shard!(base, "hartford")
    assert dst_counts_of(s) == want
    assert N.shard_ingest_edgelist_bulk(s, path, nil) == {:ok, {0, 337}}
  end

  defp dst_counts(edges), do: edges |> Enum.uniq() |> Enum.frequencies_by(&elem(&1, 1)) |> Enum.sort()

  defp dst_counts_of(s) do
    assert {:ok, {bin, _}} = N.shard_edge_dst_counts(s, 0, false, 1 <<< 30, 0)
    for <<d::little-64, c::little-64 <- bin>>, do: {d, c}
  end

  test "WormNet's name pairs are all malformed and lay nothing", %{base: base} do
    path = Path.join(@fixtures, "WormNet.v3.benchmark.txt")
    parsed = own_parse(path)
    assert length(parsed) == 78_736 and Enum.all?(parsed, &(&1 == :malformed))
    s = open_shard!(base, "worm")
    assert N.shard_ingest_edgelist_bulk(s, path, nil) == {:ok, {0, 0, %{malformed: 78_736, extra_fields: 0}}}
  end

  test "4 KiB buffers and one chunk ingest the same edges", %{base: base} do
    # Lines of varied length, so lines cross every chunk boundary. The 4 KiB
    # ingest runs in a VM of its own with KORVEL_INGEST_BLOCK=16, which the
    # cursor raises to one page.
    lines = for i <- 1..3000, do: "#{i * 7919 + 1}  \t#{rem(i * 104_729, 5000) + 1} #{String.duplicate("x", rem(i, 9))}"
    path = write!(base, "chunks", Enum.join(lines, "\n") <> "\n")
    long = write!(base, "longline", "1 2\n" <> String.duplicate("9", 1_048_577) <> " 1\n")
    fits = write!(base, "fitline", "1 2\n" <> String.duplicate("9", 1_048_574) <> " 1\n3 4\n")
    small_log = "#{base}.small.log"

    code = """
    alias OrvaneCore.Shard.Native, as: N
    {:ok, s} = N.shard_open(#{inspect(small_log)})
    a = N.shard_ingest_edgelist_bulk(s, #{inspect(path)}, nil)
    {:ok, t} = N.shard_open(#{inspect(small_log <> ".2")})
    b = N.shard_ingest_edgelist_bulk(t, #{inspect(long)}, nil)
    c = N.shard_ingest_edgelist_bulk(t, #{inspect(fits)}, nil)
    :ok = N.shard_close(s)
    {a, b, c}
    """

    {small, too_long, fitting} = ShardChild.answer(code, [{"KORVEL_INGEST_BLOCK", "16"}])
    whole = open_shard!(base, "whole")
    extra = Enum.count(1..3000, &(rem(&1, 9) != 0))
    assert small == N.shard_ingest_edgelist_bulk(whole, path, nil)
    assert {:ok, {_, 3000, %{malformed: 0, extra_fields: ^extra}}} = small
    want = dst_counts(for i <- 1..3000, do: {i * 7919 + 1, rem(i * 104_729, 5000) + 1})
    assert dst_counts_of(whole) == want
    assert dst_counts_of(open_shard!(base, "small")) == want

    # A line of 1048577 bytes crosses a boundary unread; one of 1048576 is
    # read (and its id is too large); in one chunk neither is limited.
    assert {:error, "edge-list ingest: no newline within 1048576 bytes near byte " <> _} = too_long
    assert {:error, "edge-list ingest REFUSED (id_overflows_u64)" <> _} = fitting
    assert {:error, "edge-list ingest REFUSED (id_overflows_u64)" <> _} = N.shard_ingest_edgelist_bulk(whole, long, nil)
  end

  test "synthetic sources, comments and malformed lines, and an empty file", %{base: base} do
    s = open_shard!(base, "synth")
    assert N.shard_ingest_edgelist_bulk(s, "synth:1000:4:3:0:1", nil) == {:ok, {1000, 4000}}
    assert N.shard_ingest_edgelist_bulk(s, "synth:1000:4:3:0:1", nil) == {:ok, {0, 4000}}
    e = open_shard!(base, "empty")
    assert N.shard_ingest_edgelist_bulk(e, write!(base, "empty.txt", ""), nil) == {:ok, {0, 0}}
    m = open_shard!(base, "mixed")
    path = write!(base, "mixed.txt", "# header\n1 2\nbad line\n2 3\n")
    assert N.shard_ingest_edgelist_bulk(m, path, nil) == {:ok, {3, 2, %{malformed: 1, extra_fields: 0}}}
    assert N.shard_ingest_edgelist_bulk(m, path, 4) |> elem(0) == :error
    assert N.shard_ingest_edgelist_bulk(m, path, 13) == {:ok, {0, 1}}
  end

  test "a deleted endpoint is laid above its tombstone and lives again", %{base: base} do
    s = open_shard!(base, "tomb")
    assert {:ok, _} = N.shard_append(s, node(7, 0) <> tomb(7, 3))
    assert N.shard_fetch(s, 7) == {:error, :deleted}
    path = write!(base, "tomb.txt", "7 8\n")
    assert N.shard_ingest_edgelist_bulk(s, path, nil) == {:ok, {2, 1}}
    assert N.shard_fetch(s, 7) == node(7, 1, 4)
    assert N.shard_fetch(s, 8) == node(8, 0)
  end

  # Lists of disjoint id ranges ingested one after another in a writer VM, the
  # VM killed inside a later ingest: the windows of an ingest are in flight
  # together and the image refresh waits for its end, so the kill lands with
  # unfolded windows and a long tail past the image. Every ingest the VM saw
  # answered is there after the reopen, each node and each edge.
  test "a writer killed inside a bulk ingest reopens to every ingest it saw answered", %{base: base} do
    lines = 150_000
    range = 100_000
    lists =
      for k <- 0..11 do
        :rand.seed(:exsss, {k, 7, 11})
        pairs = for _ <- 1..lines, do: {k * 1_000_000 + :rand.uniform(range), k * 1_000_000 + :rand.uniform(range)}
        path = write!(base, "crash_#{k}.txt", Enum.map(pairs, fn {a, b} -> "#{a} #{b}\n" end))
        {path, pairs}
      end

    log = "#{base}.crash.log"
    paths = Enum.map(lists, &elem(&1, 0))

    code = """
    alias OrvaneCore.Shard.Native, as: N
    {:ok, s} = N.shard_open(#{inspect(log)})
    for {path, k} <- Enum.with_index(#{inspect(paths)}) do
      {:ok, _} = N.shard_ingest_edgelist_bulk(s, path, nil)
      IO.puts("ACK \#{k}")
    end
    """

    acked = code |> ShardCrash.run(5, linger: :rand.uniform(400)) |> Enum.map(&String.to_integer/1)
    # The last list is ingested again below: the kill must come before it.
    assert length(acked) >= 5 and length(acked) < length(lists) - 1, "the kill must land inside an ingest"
    s = ShardCrash.reopen!(log, &N.shard_open/1)
    counts = Map.new(dst_counts_of(s))

    for k <- acked do
      {_, pairs} = Enum.at(lists, k)
      assert_dst_counts(counts, pairs, "list #{k}")
      nodes = pairs |> Enum.flat_map(&Tuple.to_list/1) |> Enum.uniq()
      for id <- nodes, do: assert(<<0x10, 0, 1::little-32, _::binary>> = N.shard_fetch(s, id), "node #{id}")
      for {a, b} <- Enum.take_every(pairs, 97), do: assert(N.shard_fetch(s, edge_id(a, b, 0)) == edge(a, b))
    end

    # The shard takes the next ingest whole.
    {path, pairs} = List.last(lists)
    assert {:ok, {_, ^lines}} = N.shard_ingest_edgelist_bulk(s, path, nil)
    assert_dst_counts(Map.new(dst_counts_of(s)), pairs, "the last list")
    assert N.shard_close(s) == :ok
  end

  # Every destination counts each distinct edge of `pairs` once; a pair the
  # list holds twice may count twice (the count scan takes both copies when
  # one window lays them side by side).
  defp assert_dst_counts(counts, pairs, label) do
    all = Enum.frequencies_by(pairs, &elem(&1, 1))

    for {d, c} <- dst_counts(pairs) do
      got = Map.get(counts, d, 0)
      assert got >= c and got <= all[d], "#{label}: destination #{d} counts #{got}, want #{c}"
    end
  end

  test "bulk ingest refusals and bad arguments", %{base: base} do
    s = open_shard!(base, "refused")
    assert {:error, "synthetic source synth:1:0:0:0:1: " <> _} = N.shard_ingest_edgelist_bulk(s, "synth:1:0:0:0:1", nil)
    assert N.shard_ingest_edgelist_bulk(s, "/nonexistent", nil) ==
             {:error, "customs read /nonexistent: No such file or directory (os error 2)"}
    assert_raise ArgumentError, fn -> N.shard_ingest_edgelist_bulk(:s, "synth:1:1:0:0:1", nil) end
    assert_raise ArgumentError, fn -> N.shard_ingest_edgelist_bulk(s, 'synth', nil) end
    assert_raise ArgumentError, fn -> N.shard_ingest_edgelist_bulk(s, "synth:1:1:0:0:1", -1) end
    assert N.shard_close(s) == :ok
    assert {:error, "shard handle CLOSED for write" <> _} = N.shard_ingest_edgelist_bulk(s, "synth:5:1:0:0:1", nil)
  end

  test "striped over three shards: each holds the runs of its ids", %{base: base} do
    path = Path.join(@fixtures, "hartford_drug.edgelist")
    edges = own_parse(path)
    nodes = edges |> Enum.flat_map(&Tuple.to_list/1) |> Enum.uniq()
    shards = for i <- 0..2, do: open_shard!(base, "stripe#{i}")
    assert N.shard_ingest_edgelist_bulk_striped(shards, path, nil) == {:ok, {212, 337}}

    for {s, i} <- Enum.with_index(shards) do
      assert dst_counts_of(s) == dst_counts(for {a, _} = e <- edges, rem(a, 3) == i, do: e)
      for id <- nodes, do: assert((rem(id, 3) == i) == is_binary(N.shard_fetch(s, id)), "node #{id} in shard #{i}")
    end

    assert N.shard_ingest_edgelist_bulk_striped(shards, path, nil) == {:ok, {0, 337}}
    # One shard in the list is the single-shard ingest.
    one = open_shard!(base, "stripe_one")
    assert N.shard_ingest_edgelist_bulk_striped([one], "synth:300:2:9:0:1", nil) == {:ok, {300, 600}}
    assert dst_counts_of(one) == dst_counts(synth_edges(300, 2, 9, 0, 1))
    w = open_shard!(base, "stripe_worm")

    assert N.shard_ingest_edgelist_bulk_striped([w, one], Path.join(@fixtures, "WormNet.v3.benchmark.txt"), nil) ==
             {:ok, {0, 0, %{malformed: 78_736, extra_fields: 0}}}

    assert N.shard_ingest_edgelist_bulk_striped([], path, nil) ==
             {:error, "shard_ingest_edgelist_bulk_striped: no shards provided"}

    assert_raise ArgumentError, fn -> N.shard_ingest_edgelist_bulk_striped([:x], path, nil) end
    assert_raise ArgumentError, fn -> N.shard_ingest_edgelist_bulk_striped(shards, path, "8") end
  end

  # Every window lands on all its shards or on none: a closed shard anywhere
  # in the list refuses the ingest before any slice is written.
  test "striped: a closed shard in the list refuses the ingest, nothing lands", %{base: base} do
    path = write!(base, "striped_closed", "1 2\n2 3\n3 4\n4 5\n")

    for closed_at <- [0, 1] do
      shards = for i <- 0..1, do: open_shard!(base, "sc#{closed_at}_#{i}")
      :ok = N.shard_close(Enum.at(shards, closed_at))
      assert {:error, "shard handle CLOSED for write" <> _} = N.shard_ingest_edgelist_bulk_striped(shards, path, nil)
      open = Enum.at(shards, 1 - closed_at)
      assert N.shard_live_ids(open) == <<>>
      for id <- 1..5, do: refute(is_binary(N.shard_fetch(open, id)))
    end
  end

  # Both passes must read the same bytes: a last line completed while the
  # ingest runs ("56 7" to "56 78") would store the edge to 7 and lay node
  # 78. The change is refused, and the refusal says what was written.
  test "bulk ingest of a file still being written is refused, saying what was written", %{base: base} do
    path = base <> ".growing"
    File.write!(path, [Enum.map(1..600_000, &"#{&1} #{&1 + 1}\n"), "56 7"])
    s = open_shard!(base, "growing")
    task = Task.async(fn -> N.shard_ingest_edgelist_bulk(s, path, nil) end)
    Process.sleep(20)
    assert Task.yield(task, 0) == nil, "the ingest ended before the file changed"
    File.write!(path, "8\n", [:append])
    assert {:error, text} = Task.await(task, 300_000)
    assert String.starts_with?(text, "stream_edgelist: #{path} changed during the ingest (")
    assert text =~ ~r/the ingest is refused, never guessed \[already written by this ingest: \d+ edges \+ \d+ nodes\]$/
  end

  # ---- outside paths that are not regular files ----------------------------

  # A FIFO nobody writes would hold each call in its open, a dirty I/O
  # scheduler with it, until a writer came; a device would be read without
  # end. Every reader of an outside path refuses both by name, at once.
  test "only regular files are read: FIFOs and devices are refused by name", %{base: base} do
    fifo = OutsideFiles.fifo(base <> ".fifo")
    zero = OutsideFiles.link(base <> ".zero", "/dev/zero")
    s = open_shard!(base, "outside")
    t = open_shard!(base, "outside2")

    calls = [
      {"edgelist_open #PATH: customs read #PATH: ", &N.edgelist_open(&1, 1, false, nil)},
      {"customs read #PATH: ", &N.shard_ingest_edgelist_bulk(s, &1, nil)},
      {"customs read #PATH: ", &N.shard_ingest_edgelist_bulk_striped([s, t], &1, nil)},
      {"customs read #PATH: ", &N.customs_read_range(&1, 0, 10)},
      {"customs read #PATH: ", &N.customs_line_ranges(&1, 0, 10, 100, 0)},
      {"customs write #PATH: ", &N.customs_write_range(&1, 0, "abc", 3)},
      {"model_ingest_read: #PATH @0 x 8 B: customs read #PATH: ", &N.model_export_read_at(&1, 0, 8)},
      {"open_fatnode: #PATH: ", &N.shard_open_fatnode(&1)}
    ]

    for {head, call} <- calls, {path, kind} <- [{fifo, "FIFO"}, {zero, "character device"}] do
      want = {:error, String.replace(head, "#PATH", path) <> "not a regular file (#{kind})"}
      assert OutsideFiles.answer_within([fifo], 10_000, fn -> call.(path) end) == want
    end

    # Nothing was written through the link, and the FIFO is still a FIFO.
    assert File.read_link!(zero) == "/dev/zero"
    assert {:ok, %File.Stat{type: :other}} = File.stat(fifo)
  end

  # A missing file or a refused permission is said as what it is, never
  # blamed on O_DIRECT.
  test "customs errors name the file and the system's error", %{base: base} do
    none = base <> ".none"
    enoent = "No such file or directory (os error 2)"
    assert N.customs_read_range(none, 0, 5) == {:error, "customs read #{none}: #{enoent}"}
    assert N.customs_line_ranges(none, 0, 5, 10, 0) == {:error, "customs read #{none}: #{enoent}"}
    assert N.edgelist_open(none, 1, false, nil) == {:error, "edgelist_open #{none}: customs read #{none}: #{enoent}"}
    missing_dir = base <> ".nodir/x"
    assert N.customs_write_range(missing_dir, 0, "abc", 3) == {:error, "customs write #{missing_dir}: #{enoent}"}

    if :os.cmd(~c"id -u") != ~c"0\n" do
      locked = write!(base, "locked", "1 2\n")
      File.chmod!(locked, 0o000)
      assert N.customs_read_range(locked, 0, 5) == {:error, "customs read #{locked}: Permission denied (os error 13)"}
    end
  end

  # The bytes the read(2) family moved for this VM: the cut search's reads.
  defp rchar do
    "/proc/self/io" |> File.read!() |> String.split("\n") |> Enum.find_value(fn
      "rchar: " <> n -> String.to_integer(n)
      _ -> nil
    end)
  end

  # A cut reads up to its line end, not the whole line bound, and the first
  # failing cut ends the search.
  test "customs_line_ranges reads to each cut's line end and stops at the first error", %{base: base} do
    # 64 MiB of 64-byte lines cut at every MiB under a 16 MiB line bound.
    lines = base <> ".lines64"
    line = String.duplicate("x", 63) <> "\n"
    File.write!(lines, :binary.copy(:binary.copy(line, 16_384), 64))
    before = rchar()
    assert {:ok, pieces} = N.customs_line_ranges(lines, 0, 1_048_576, 16_777_216, 0)
    assert length(pieces) == 64
    assert rchar() - before < 256 * 1_048_576

    # 1 GiB of zeros (a hole): the first cut already fails.
    zeros = base <> ".zeros"
    {:ok, f} = :file.open(zeros, [:write, :raw])
    {:ok, _} = :file.position(f, 1 <<< 30)
    :ok = :file.truncate(f)
    :ok = :file.close(f)
    before = rchar()

    assert N.customs_line_ranges(zeros, 0, 16_777_216, 16_777_216, 0) ==
             {:error,
              "customs read #{zeros}: no newline within 16777216 bytes after byte 16777216: a line longer than the bound is refused by name"}

    # Each search thread reads at most its first cut's bound; reading every
    # cut's would be 1008 MiB.
    assert rchar() - before < 512 * 1_048_576
  end

  # ---- customs files --------------------------------------------------------

  test "customs_size: regular files only", %{base: base} do
    path = write!(base, "size", "hello")
    assert N.customs_size(path) == {:ok, 5}
    File.mkdir_p!(base <> ".d")
    assert N.customs_size(base <> ".d") == {:error, "customs read #{base}.d: not a regular file"}
    assert {:error, "customs read /nonexistent/q: No such file or directory (os error 2)"} = N.customs_size("/nonexistent/q")
    assert_raise ArgumentError, fn -> N.customs_size(5) end
  end

  test "customs_read_range: the range table", %{base: base} do
    data = :crypto.strong_rand_bytes(10_000)
    path = write!(base, "range", data)

    for {from, to, want} <- [
          {0, 0, ""},
          {5, 5, ""},
          {0, 10_000, data},
          {4097, 9000, binary_part(data, 4097, 9000 - 4097)},
          {9990, 20_000, binary_part(data, 9990, 10)},
          {10_000, 10_010, ""},
          {12_000, 13_000, ""},
          {1, 2, binary_part(data, 1, 1)}
        ] do
      assert N.customs_read_range(path, from, to) == {:ok, want}, "[#{from}, #{to})"
    end

    assert N.customs_read_range(path, 9, 3) == {:error, "customs read #{path}: the range [9, 3) is reversed"}

    assert N.customs_read_range(path, 0, 268_435_457) ==
             {:error,
              "customs read #{path}: the range [0, 268435457) is 268435457 bytes, over the 268435456 byte bound of one call: ask for it in chunks"}

    # The bound itself reads (a sparse file: its holes read as zeros).
    sparse = base <> ".sparse"
    {:ok, f} = :file.open(sparse, [:write, :raw])
    {:ok, _} = :file.position(f, 268_435_466)
    :ok = :file.truncate(f)
    :ok = :file.close(f)
    assert {:ok, bin} = N.customs_read_range(sparse, 10, 268_435_466)
    assert byte_size(bin) == 268_435_456
    File.mkdir_p!(base <> ".rd")
    assert N.customs_read_range(base <> ".rd", 0, 5) |> elem(0) == :error
    assert_raise ArgumentError, fn -> N.customs_read_range(path, -1, 5) end
  end

  test "customs_line_ranges: the example, its refusals and the tiling of random files", %{base: base} do
    path = write!(base, "lines", "aaaaaaaaa\nbbbbbbbbb\nccccccccc\n")
    assert N.customs_line_ranges(path, 0, 15, 100, 0) == {:ok, [{0, 20}, {20, 30}]}
    assert N.customs_line_ranges(path, 0, 10, 100, 0) == {:ok, [{0, 10}, {10, 20}, {20, 30}]}
    assert N.customs_line_ranges(path, 0, 5, 100, 0) == {:ok, [{0, 10}, {10, 20}, {20, 30}]}
    assert N.customs_line_ranges(path, 30, 5, 100, 0) == {:ok, []}
    assert N.customs_line_ranges(path, 0, 100, 100, 20) == {:ok, [{0, 20}]}
    refuse = &{:error, "customs read #{path}: " <> &1}
    assert N.customs_line_ranges(path, 0, 15, 0, 0) == refuse.("the line bound 0 must be in 1..=16777216")
    assert N.customs_line_ranges(path, 0, 15, 16_777_217, 0) == refuse.("the line bound 16777217 must be in 1..=16777216")
    assert {:ok, _} = N.customs_line_ranges(path, 0, 15, 16_777_216, 0)

    assert N.customs_line_ranges(path, 31, 15, 10, 0) ==
             refuse.("the first range starts at byte 31, beyond the end of the range (30 bytes)")

    assert N.customs_line_ranges(path, 0, 15, 100, 15) ==
             refuse.("byte 14 is not a newline: the byte limit 15 is not at a line boundary")

    assert {:error, "customs read " <> _} = N.customs_line_ranges(path, 0, 0, 100, 0)
    assert N.customs_line_ranges(path, 30, 0, 100, 0) == {:ok, []}

    assert N.customs_line_ranges(path, 0, 1, 100, 0) |> elem(0) == :ok
    big = write!(base, "manyranges", :binary.copy("\n", 1_048_576 * 2))

    assert N.customs_line_ranges(big, 0, 1, 100, 0) ==
             {:error,
              "customs read #{big}: chunk_bytes 1 would cut 2097152 bytes into 2097152 or more ranges, over the 1048576 bound"}

    # A long line between a cut and the end is refused, as the last line not.
    long = write!(base, "longline", "ab\n" <> String.duplicate("x", 50) <> "\n" <> "cd\n")

    assert N.customs_line_ranges(long, 0, 5, 10, 0) ==
             {:error,
              "customs read #{long}: no newline within 10 bytes after byte 5: a line longer than the bound is refused by name"}

    last = write!(base, "lastline", "ab\n" <> String.duplicate("x", 8))
    assert N.customs_line_ranges(last, 0, 2, 10, 0) == {:ok, [{0, 3}, {3, 11}]}
    assert N.customs_line_ranges(last, 0, 5, 10, 0) == {:ok, [{0, 11}]}

    :rand.seed(:exsss, {7, 11, 13})

    for round <- 1..30 do
      lines = for _ <- 1..:rand.uniform(400), do: String.duplicate("z", :rand.uniform(120) - 1)
      text = Enum.join(lines, "\n") <> if(rem(round, 3) == 0, do: "", else: "\n")
      p = write!(base, "prop#{round}", text)
      size = byte_size(text)
      start = Enum.random([0, 0, :rand.uniform(size) - 1])
      chunk = :rand.uniform(3000)
      assert {:ok, pieces} = N.customs_line_ranges(p, start, chunk, 130, 0)
      assert hd(pieces) |> elem(0) == start
      assert List.last(pieces) |> elem(1) == size

      Enum.reduce(pieces, start, fn {a, b}, expect ->
        assert a == expect and b > a
        if a != start, do: assert(:binary.at(text, a - 1) == ?\n)
        b
      end)
    end

    assert_raise ArgumentError, fn -> N.customs_line_ranges(path, 0, 15, 100, nil) end
  end

  test "customs_write_range: landing a file chunk by chunk", %{base: base} do
    path = base <> ".landing"
    data = :crypto.strong_rand_bytes(10_000)
    first = binary_part(data, 0, 8192)
    assert N.customs_write_range(path, 0, first, 10_000) == {:ok, 8192}
    assert N.customs_write_range(path, 8192, binary_part(data, 8192, 1808), 10_000) == {:ok, 1808}
    assert File.read!(path) == data
    assert N.customs_write_range(path, 0, first, 10_000) == {:ok, 8192}
    assert File.read!(path) == data
    w = &{:error, "customs write #{path}: " <> &1}

    assert N.customs_write_range(path, 0, :binary.copy(<<1>>, 1000), 10_000) ==
             w.("a chunk that does not end the landing must be whole pages (1000 bytes is not a multiple of 4096)")

    assert N.customs_write_range(path, 8192, :binary.copy(<<1>>, 4096), 10_000) ==
             w.("the chunk [8192, 12288) runs past the landing's 10000 bytes")

    assert N.customs_write_range(path, 0, "", 10_000) == w.("an empty chunk is refused (nothing to land)")

    assert N.customs_write_range(path, 100, "abc", 10_000) ==
             w.("the chunk starts at byte 100, not on a page boundary (4096): a landing is written in whole pages")

    assert N.customs_write_range(path, @m64 - 4095, :binary.copy(<<1>>, 4096), @m64) == w.("the chunk's end overflows")

    other = base <> ".landing2"
    assert {:ok, 8192} = N.customs_write_range(other, 0, first, 100_000)

    assert N.customs_write_range(other, 16384, :binary.copy(<<2>>, 4096), 100_000) ==
             {:error,
              "customs write #{other}: would_leave_a_hole: the chunk starts at byte 16384, past the 8192 bytes already landed (chunks land in order; a resend at or below the landed size overwrites)"}

    assert {:ok, 4096} = N.customs_write_range(other, 8192, :binary.copy(<<2>>, 4096), 100_000)
    File.mkdir_p!(base <> ".wd")
    assert {:error, "customs write " <> _} = N.customs_write_range(base <> ".wd", 0, "abc", 3)
    assert_raise ArgumentError, fn -> N.customs_write_range(path, 0, :chunk, 3) end
  end
end
