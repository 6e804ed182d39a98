defmodule ShardScanTest do
  # The whole-shard scans through the VM: counts, sums, histograms and the
  # search of a shard written by appends, rewrites and tombstones, compared
  # with a model kept here, before and after checkpoints, in the plain and
  # the _shard forms; and the argument refusals of each NIF.
  use ExUnit.Case, async: true

  import Bitwise
  alias OrvaneCore.Shard.Native, as: N

  setup do
    path = Path.join(System.tmp_dir!(), "shard_scan_#{:os.getpid()}_#{System.unique_integer([:positive])}.log")

    on_exit(fn ->
      for f <- Path.wildcard(path <> "*"), do: File.rm(f)
    end)

    {:ok, s} = N.shard_open(path)
    {:ok, s: s, path: path}
  end

  @u64 (1 <<< 64) - 1
  @thresholds [0, 1, (1 <<< 63) - 1, 1 <<< 63, @u64]
  @offsets [0, 8, 13, 56]

  # One 64-byte container: kind, subtype, u32 generation, u16, id, 48 payload bytes.
  defp container(kind, gen, id, payload) do
    <<kind, 0, gen::little-32, 0::16, id::little-64>> <> payload
  end

  defp payload(rng_seed) do
    base = :crypto.strong_rand_bytes(48)
    special = Enum.at([0, 1, (1 <<< 63) - 1, 1 <<< 63, @u64], rem(rng_seed, 5))
    at = 8 * rem(rng_seed, 6)
    <<pre::binary-size(at), _::binary-size(8), post::binary>> = base
    pre <> <<special::little-64>> <> post
  end

  defp field(c, off) do
    <<_::binary-size(off), v::little-64, _::binary>> = c
    v
  end

  defp signed(v) when v >= 1 <<< 63, do: v - (1 <<< 64)
  defp signed(v), do: v

  defp passes?(op, v, t) do
    case op do
      0 -> v > t
      1 -> v >= t
      2 -> v < t
      3 -> v <= t
      o when o in [4, 10] -> v == t
      o when o in [5, 11] -> v != t
      6 -> signed(v) > signed(t)
      7 -> signed(v) >= signed(t)
      8 -> signed(v) < signed(t)
      9 -> signed(v) <= signed(t)
    end
  end

  defp model_count(model, op, off, t), do: Enum.count(Map.values(model), &passes?(op, field(&1, off), t))

  defp model_sum(model, op, off, t) do
    vals = for c <- Map.values(model), passes?(op, field(c, off), t), do: field(c, off)
    sum = Enum.sum(if op >= 6, do: Enum.map(vals, &signed/1), else: vals)
    {length(vals), sum}
  end

  defp model_hist(model, off, n) do
    counts = Enum.frequencies(for c <- Map.values(model), do: rem(field(c, off), n))
    for b <- 0..(n - 1), do: Map.get(counts, b, 0)
  end

  defp split(high, low), do: high * (1 <<< 64) + low

  defp append!(s, model, list) do
    assert {:ok, _} = N.shard_append(s, IO.iodata_to_binary(list))

    Enum.reduce(list, model, fn <<kind, _, _::32, _::16, id::little-64, _::binary>> = c, m ->
      if kind == 0x01, do: Map.delete(m, id), else: Map.put(m, id, c)
    end)
  end

  defp check_all(s, model, stage) do
    for off <- @offsets, op <- 0..11, t <- @thresholds do
      want = model_count(model, op, off, t)
      assert N.shard_scan_count_cmp(s, off, op, t) == {:ok, want}, "#{stage} count #{off} #{op} #{t}"
      assert N.shard_scan_count_cmp_shard(s, off, op, t, 2) == {:ok, want}, "#{stage} count_shard"
      {n, sum} = model_sum(model, op, off, t)
      assert {:ok, {^n, hi, lo}} = N.shard_scan_sum_cmp(s, off, op, t)
      assert split(hi, lo) == sum, "#{stage} sum #{off} #{op} #{t}"
      assert {:ok, {^n, hi1, lo1}} = N.shard_scan_sum_cmp_shard(s, off, op, t, 0)
      assert split(hi1, lo1) == sum
    end

    for off <- @offsets, n <- [1, 7, 64] do
      want = model_hist(model, off, n)
      assert N.shard_scan_histogram(s, off, n) == {:ok, want}, "#{stage} hist #{off} #{n}"
      assert N.shard_scan_histogram_shard(s, off, n, 3) == {:ok, want}
    end
  end

  test "counts, sums and histograms follow appends, rewrites, tombstones and checkpoints", %{s: s} do
    model = append!(s, %{}, for(id <- 1..300, do: container(0x10, 1, id, payload(id))))
    check_all(s, model, "log")
    assert N.shard_checkpoint(s) == {:ok, {}}
    check_all(s, model, "image")
    # Imaged ids rewritten and deleted past the image, and new ones.
    model =
      append!(
        s,
        model,
        for(id <- 1..300//7, do: container(0x11, 2, id, payload(id + 1000))) ++
          for(id <- 2..300//11, do: container(0x01, 3, id, <<0::384>>)) ++
          for(id <- 301..340, do: container(0x10, 1, id, payload(id)))
      )

    check_all(s, model, "tail")
    assert N.shard_checkpoint(s) == {:ok, {}}
    check_all(s, model, "second image")
    assert N.shard_close(s) == :ok
  end

  # With a column registered at every offset the checkpoint builds them and
  # the scans answer from the ready ones (no miss); an append past it sends
  # them back to the live path (a miss each), with the same answers.
  test "the column path and the live path answer alike", %{s: s} do
    model = append!(s, %{}, for(id <- 1..300, do: container(0x10, 1, id, payload(id))))
    for off <- @offsets, do: assert(N.shard_register_column(s, off, 0) == {})
    assert N.shard_checkpoint(s) == {:ok, {}}
    # A value equal to the empty-slot word (2^64-1) leaves its column not
    # ready; the others are served by their columns.
    ready = for off <- @offsets, not Enum.any?(Map.values(model), &(field(&1, off) == @u64)), do: off
    assert ready != []
    for off <- @offsets, do: assert(N.shard_column_ready(s, off) == (off in ready), "ready #{off}")
    check_all(s, model, "column")
    assert N.shard_column_miss_count(s) == 0

    model = append!(s, model, [container(0x10, 2, 5, payload(77)), container(0x01, 3, 6, <<0::384>>)])
    check_all(s, model, "live past the checkpoint")
    assert N.shard_column_miss_count(s) > 0
  end

  test "scans while appends run count every acknowledged append and nothing unwritten", %{s: s} do
    _ = append!(s, %{}, for(id <- 1..500, do: container(0x10, 1, id, payload(id))))
    assert N.shard_checkpoint(s) == {:ok, {}}
    acked = :counters.new(1, [])
    :counters.put(acked, 1, 500)

    writer =
      Task.async(fn ->
        for id <- 501..1500 do
          {:ok, _} = N.shard_append(s, container(0x10, 1, id, payload(id)))
          :counters.put(acked, 1, id)
        end
      end)

    for k <- 1..60 do
      before = :counters.get(acked, 1)
      {:ok, n} = if rem(k, 2) == 0, do: N.shard_scan_count_cmp(s, 8, 1, 0), else: N.shard_scan_count_cmp_shard(s, 8, 1, 0, 0)
      # The append in flight when the scan ran may already be durable, and
      # so counted, before its caller hears of it.
      later = :counters.get(acked, 1) + 1
      assert n >= before and n <= later, "scan #{k}: #{n} outside [#{before}, #{later}]"
    end

    Task.await(writer, 60_000)
    assert N.shard_scan_count_cmp(s, 8, 1, 0) == {:ok, 1500}
    assert {:ok, hist} = N.shard_scan_histogram(s, 8, 3)
    assert Enum.sum(hist) == 1500
  end

  test "three records of 2^64-1 sum unsigned under op 4 and signed under op 10", %{s: s} do
    ones = :binary.copy(<<255>>, 48)
    _ = append!(s, %{}, for(id <- 1..3, do: container(0x10, 1, id, ones)))
    assert N.shard_scan_sum_cmp(s, 16, 4, @u64) == {:ok, {3, 2, @u64 - 2}}
    assert N.shard_scan_sum_cmp(s, 16, 10, @u64) == {:ok, {3, -1, @u64 - 2}}
    assert N.shard_scan_sum_cmp_shard(s, 56, 10, @u64, 65536) == {:ok, {3, -1, @u64 - 2}}
  end

  test "argument refusals: op first, then field_offset; bucket counts of 0 or too many", %{s: s} do
    op_text = "op 12 is not a compare: 0..5 = GT GE LT LE EQ NE (unsigned), 6..11 = their signed twins"
    off_text = "field_offset 57 leaves no whole u64 in a 64-byte container (0..56)"
    assert N.shard_scan_count_cmp(s, 60, 12, 0) == {:error, op_text}
    assert N.shard_scan_count_cmp_shard(s, 57, 0, 0, 0) == {:error, off_text}
    assert N.shard_scan_sum_cmp(s, 57, 256, 0) ==
             {:error, "op 256 is not a compare: 0..5 = GT GE LT LE EQ NE (unsigned), 6..11 = their signed twins"}

    assert N.shard_scan_sum_cmp_shard(s, 57, 11, 0, 0) == {:error, off_text}
    assert N.shard_scan_histogram(s, 8, 0) == {:error, "n_buckets must be > 0"}
    assert {:error, "n_buckets 18446744073709551615 is above the histogram bound" <> _} =
             N.shard_scan_histogram_shard(s, 8, @u64, 0)

    assert_raise ErlangError, ~r/nif_panicked/, fn -> N.shard_scan_histogram(s, 57, 4) end
    # Nothing to sweep yet: the sibling count is not looked at.
    assert N.shard_scan_count_cmp_shard(s, 8, 1, 0, 65537) == {:ok, 0}
    _ = append!(s, %{}, for(id <- 1..10, do: container(0x10, 1, id, payload(id))))
    assert N.shard_checkpoint(s) == {:ok, {}}
    assert N.shard_scan_count_cmp_shard(s, 8, 1, 0, 65536) == {:ok, 10}
    assert_raise ErlangError, ~r/nif_panicked/, fn -> N.shard_scan_count_cmp_shard(s, 8, 1, 0, 65537) end
    assert_raise ArgumentError, fn -> N.shard_scan_count_cmp(s, -1, 0, 0) end
    assert_raise ArgumentError, fn -> N.shard_scan_search(s, :x) end
    assert_raise ArgumentError, fn -> N.shard_scan_histogram(:not_a_shard, 8, 4) end
  end

  # What the search's raw pass counts: the containers of the log's whole
  # pages that no id-keyed version stands for, read from the file itself,
  # but for the slots .reloc records as relocated away.
  defp id_keyed?(<<kind, sub, _::binary>>) do
    case kind >>> 4 do
      0x1 -> true
      0x4 -> kind != 0x48
      0xE -> (sub &&& 0x80) != 0 and (sub &&& 0x7C) != 0x08
      _ -> false
    end
  end

  defp raw_totals(path, needle) do
    bytes = File.read!(path)
    whole = div(byte_size(bytes), 4096) * 4096
    stale = if File.exists?(path <> ".reloc"), do: MapSet.new(reloc_records(path), &elem(&1, 0)), else: MapSet.new()
    slots = for {c, k} <- Enum.with_index(for <<c::binary-size(64) <- binary_part(bytes, 0, whole)>>, do: c), do: {c, 64 * k}

    for {c, at} <- slots, not id_keyed?(c), not MapSet.member?(stale, at), reduce: {0, 0} do
      {m, n} ->
        <<kind, _, _::32, _::16, id::little-64, _::binary>> = c
        {m + if(kind >>> 4 != 0 and id == needle, do: 1, else: 0), n + 1}
    end
  end

  test "the search counts each live id once, every other container where it lies", %{s: s, path: path} do
    kinds = [
      container(0x10, 1, 5, payload(1)),
      container(0x41, 1, 6, payload(2)),
      # A vector run of one dim: its cell line (two cells, ordinal 0), then its header.
      <<0x48, 2, 1::little-32, 0::16, 7::little-64>> <> payload(3),
      <<0x44, 1, 1::little-32, 0::16, 7::little-64, 1::little-32, 1::little-32, 1::little-32, 1,
        0::size(23)-unit(8), 0::little-64, 0::32>>,
      container(0x20, 1, 8, <<1::little-64, 2::little-64>> <> :binary.copy(<<0>>, 32)),
      <<0xE0, 0x88, 1::little-32, 0::16, 10::little-64>> <> payload(5),
      <<0xE0, 0x00, 1::little-32, 0::16, 11::little-64>> <> payload(6),
      container(0x30, 1, 12, payload(7))
    ]

    _ = append!(s, %{}, kinds)
    assert N.shard_checkpoint(s) == {:ok, {}}
    # Rewritten after the image, then deleted.
    _ = append!(s, %{}, [container(0x10, 2, 5, payload(8)), container(0x41, 2, 6, payload(9))])
    _ = append!(s, %{}, [container(0x01, 3, 6, <<0::384>>)])
    # The two id-keyed live containers: 5, counted once although rewritten,
    # and the run header of 7 (its cell line is counted where it lies).
    # The search first: the rewrites' relocation records may still be on
    # their way to .reloc from the background fold, and a scan waits until
    # they are recorded, so only then does the file say what the scan skips.
    for {needle, live} <- [{5, 1}, {6, 0}, {7, 1}, {8, 0}, {10, 0}, {11, 0}, {12, 0}, {0, 0}] do
      got = N.shard_scan_search(s, needle)
      {rm, rn} = raw_totals(path, needle)
      assert got == {:ok, {live + rm, 2 + rn}}, "needle #{needle}"
    end

    {rm, _} = raw_totals(path, 7)
    assert rm == 1
  end

  defp reloc_records(path) do
    <<"KRVLRELC", 1::little-64, 0::size(48 * 8), body::binary>> = File.read!(path <> ".reloc")
    for <<old::little-64, new::little-64 <- body>>, do: {old, new}
  end

  test "a rewrite leaves its old slot relocated: .reloc holds old -> new and the log search meets the id once",
       %{s: s, path: path} do
    # Page 0: ids 1..60 and four pads; page 1: ids 5..16 again, then pads.
    model = append!(s, %{}, for(id <- 1..60, do: container(0x10, 1, id, payload(id))))
    model = append!(s, model, for(id <- 5..16, do: container(0x10, 2, id, payload(id + 100))))
    # 128 slots in two whole pages, 12 of them stale.
    for {needle, m} <- [{5, 1}, {16, 1}, {17, 1}, {61, 0}] do
      assert N.shard_scan_search(s, needle) == {:ok, {m, 116}}, "needle #{needle}"
    end

    assert reloc_records(path) == for(id <- 5..16, do: {64 * (id - 1), 4096 + 64 * (id - 5)})
    check_all(s, model, "rewritten")
    # The same answers from the image, and from a reopen that reads .reloc back.
    assert N.shard_checkpoint(s) == {:ok, {}}
    assert N.shard_scan_search(s, 5) == {:ok, {1, 116}}
    check_all(s, model, "rewritten, image")
    assert N.shard_close(s) == :ok
    {:ok, s} = N.shard_open(path)
    assert N.shard_scan_search(s, 5) == {:ok, {1, 116}}
    check_all(s, model, "rewritten, reopened")
    assert length(reloc_records(path)) == 12
    assert N.shard_close(s) == :ok
  end
end
