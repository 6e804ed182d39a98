defmodule ShardMeasureTest do
  # The read-path measurements through the VM: the region scan and the
  # sequential checksum of one shard against checksums worked out here from
  # the bytes written, and their striped forms over lists of shards.
  use ExUnit.Case, async: true
  import Bitwise

  alias OrvaneCore.Shard.Native, as: N

  setup do
    path = Path.join(System.tmp_dir!(), "shard_measure_#{:os.getpid()}_#{System.unique_integer([:positive])}.log")

    on_exit(fn ->
      for f <- Path.wildcard(path <> "*"), do: File.rm(f)
    end)

    {:ok, path: path}
  end

  @u64 (1 <<< 64) - 1

  defp record(id, v), do: <<0x10, 0, 1::little-32, 0::16, id::little-64, 0::64, v::little-64>> <> :binary.copy(<<0>>, 32)
  defp edge(id), do: <<0x20, 0, 1::little-32, 0::16, id::little-64>> <> :binary.copy(<<7>>, 48)

  defp open_with(path, bytes) do
    {:ok, s} = N.shard_open(path)
    {:ok, _} = N.shard_append(s, bytes)
    s
  end

  # What the sequential checksum makes of bytes: byte 8 of every family-1
  # container of the whole pages, folded into a rotating word.
  defp checksum_model(bytes) do
    whole = div(byte_size(bytes), 4096) * 4096
    <<pages::binary-size(whole), _::binary>> = bytes

    for(<<c::binary-64 <- pages>>, do: c)
    |> Enum.reduce({0, 0}, fn
      <<kind, _::binary-7, b8, _::binary>>, {x, n} when kind >>> 4 == 1 ->
        y = bxor(x, b8)
        {(y <<< 1 &&& @u64) ||| y >>> 63, n + 1}

      _, acc ->
        acc
    end)
  end

  # The first word of every whole page in [from, to), exclusive-or'ed.
  defp region_model(bytes, from, to) do
    for(p <- from..(to - 4096)//4096, to > from, do: binary_part(bytes, p, 8))
    |> Enum.reduce(0, fn <<w::little-64>>, x -> bxor(x, w) end)
  end

  defp log_bytes(pages) do
    IO.iodata_to_binary(for i <- 1..(64 * pages), do: if(rem(i, 5) == 0, do: edge(i), else: record(i * 7919, i)))
  end

  describe "sequential checksum" do
    test "one family-1 container whose id ends in 0x01 answers {2, 1}", %{path: path} do
      pad = edge(0)
      s = open_with(path, record(0x0101_0101_0101_0001, 5) <> :binary.copy(pad, 63))
      assert N.shard_read_scan_checksum(s) == {:ok, {2, 1}}
      :ok = N.shard_close(s)
      # Only the lowest byte of the id counts.
      t = open_with(path <> ".t", record(0xFFFF_0001, 5) <> :binary.copy(pad, 63))
      assert N.shard_read_scan_checksum(t) == {:ok, {2, 1}}
      :ok = N.shard_close(t)
    end

    test "a log of many pages answers the model and an empty shard (0, 0)", %{path: path} do
      {:ok, e} = N.shard_open(path <> ".empty")
      assert N.shard_read_scan_checksum(e) == {:ok, {0, 0}}
      bytes = log_bytes(300)
      s = open_with(path, bytes)
      assert N.shard_read_scan_checksum(s) == {:ok, checksum_model(bytes)}
      :ok = N.shard_close(s)
      :ok = N.shard_close(e)
    end

    test "a grid store is refused before any read", %{path: path} do
      {:ok, g} = N.shard_open_grid(path)
      assert {:error, "grid_store_walker_refused: read_scan_checksum walks the log" <> _} = N.shard_read_scan_checksum(g)
      :ok = N.shard_close(g)
    end

    test "bad arguments raise badarg" do
      assert_raise ArgumentError, fn -> N.shard_read_scan_checksum(:nope) end
    end
  end

  describe "region scan" do
    test "regions answer the exclusive-or of their pages' first words", %{path: path} do
      bytes = log_bytes(300)
      s = open_with(path, bytes)
      size = byte_size(bytes)

      for {off, len} <- [{0, size}, {0, (1 <<< 20) + 4096}, {4096 + 17, 3 * 4096}, {8192, 1 <<< 40}] do
        from = div(off, 4096) * 4096
        to = div(min(size, off + len), 4096) * 4096
        expected = {region_model(bytes, from, to), to - from}
        for qd <- [0, 1, 8, 64, 300], do: assert(N.shard_scan_region_uring(s, off, len, qd) == {:ok, expected})
      end

      # A second pass is served by the pages the first admitted, same answer.
      assert N.shard_scan_region_uring(s, 0, size, 0) == {:ok, {region_model(bytes, 0, size), size}}
      :ok = N.shard_close(s)
    end

    test "empty regions answer (0, 0) and a length that would wrap reads to the durable end", %{path: path} do
      bytes = log_bytes(3)
      s = open_with(path, bytes)

      for {off, len} <- [{0, 0}, {3 * 4096, 4096}, {@u64, @u64}, {100, 3000}, {4096, 100}] do
        assert N.shard_scan_region_uring(s, off, len, 0) == {:ok, {0, 0}}
      end

      assert N.shard_scan_region_uring(s, 4096, @u64, 0) == {:ok, {region_model(bytes, 4096, 3 * 4096), 2 * 4096}}
      :ok = N.shard_close(s)
    end

    test "a log cut short behind the engine is a short read; put back, the next scan answers", %{path: path} do
      bytes = log_bytes(600)
      s = open_with(path, bytes)
      File.write!(path, binary_part(bytes, 0, (1 <<< 20) + 4096))

      assert N.shard_scan_region_uring(s, 0, byte_size(bytes), 0) ==
               {:error, "short run read in scan_region_uring"}

      File.write!(path, bytes)
      size = byte_size(bytes)
      assert N.shard_scan_region_uring(s, 0, size, 0) == {:ok, {region_model(bytes, 0, size), size}}
      :ok = N.shard_close(s)
    end

    test "bad arguments raise badarg", %{path: path} do
      {:ok, s} = N.shard_open(path)
      assert_raise ArgumentError, fn -> N.shard_scan_region_uring(s, -1, 0, 0) end
      assert_raise ArgumentError, fn -> N.shard_scan_region_uring(s, 0, 0, :deep) end
      assert_raise ArgumentError, fn -> N.shard_scan_region_uring(make_ref(), 0, 0, 0) end
      :ok = N.shard_close(s)
    end
  end

  describe "striped scans" do
    test "an empty list answers zeros", _ do
      assert N.shard_striped_scan_checksum([]) == {:ok, {0, 0}}
      assert N.shard_striped_scan_search([], 5) == {:ok, {0, 0}}
      assert N.shard_striped_scan_region([], 0) == {:ok, {0, 0}}
      assert N.shard_striped_scan_value_histogram([], 24, 3) == {:ok, [0, 0, 0]}
      assert N.shard_striped_scan_value_histogram([], 24, 0) == {:ok, []}
    end

    test "stripes answer as their single-shard scans, one shard twice counts twice", %{path: path} do
      a_bytes = log_bytes(40)
      b_bytes = log_bytes(70)
      a = open_with(path, a_bytes)
      b = open_with(path <> ".b", b_bytes)
      {:ok, {xa, na}} = N.shard_read_scan_checksum(a)
      {:ok, {xb, nb}} = N.shard_read_scan_checksum(b)
      assert N.shard_striped_scan_checksum([a, b]) == {:ok, {bxor(xa, xb), na + nb}}
      assert N.shard_striped_scan_checksum([a, a]) == {:ok, {0, 2 * na}}

      {:ok, {ra, ba}} = N.shard_scan_region_uring(a, 0, 1 <<< 40, 0)
      {:ok, {rb, bb}} = N.shard_scan_region_uring(b, 0, 1 <<< 40, 0)
      assert N.shard_striped_scan_region([a, b], 16) == {:ok, {ra + rb &&& @u64, ba + bb}}

      {:ok, {ma, ca}} = N.shard_scan_search(a, 5 * 7919)
      {:ok, {mb, cb}} = N.shard_scan_search(b, 5 * 7919)
      assert N.shard_striped_scan_search([a, b, a], 5 * 7919) == {:ok, {2 * ma + mb, 2 * ca + cb}}

      {:ok, ha} = N.shard_scan_value_histogram(a, 16, 6)
      assert N.shard_striped_scan_value_histogram([a, a], 16, 6) == {:ok, Enum.map(ha, &(2 * &1))}
      :ok = N.shard_close(a)
      :ok = N.shard_close(b)
    end

    test "the first error in list order is the answer; a stripe that panics is an error", %{path: path} do
      s = open_with(path, log_bytes(4))
      {:ok, g} = N.shard_open_grid(path <> ".grid")
      assert {:error, "grid_store_walker_refused: read_scan_checksum" <> _} = N.shard_striped_scan_checksum([s, g, s])
      assert N.shard_striped_scan_value_histogram([s, s], 24, 0) == {:error, "scan thread panicked"}
      assert N.shard_striped_scan_value_histogram([s], 57, 4) == {:error, "scan thread panicked"}
      :ok = N.shard_close(s)
      :ok = N.shard_close(g)
    end

    test "bad arguments raise badarg", %{path: path} do
      {:ok, s} = N.shard_open(path)
      assert_raise ArgumentError, fn -> N.shard_striped_scan_checksum([s, :nope]) end
      assert_raise ArgumentError, fn -> N.shard_striped_scan_checksum(s) end
      assert_raise ArgumentError, fn -> N.shard_striped_scan_search([s], -1) end
      assert_raise ArgumentError, fn -> N.shard_striped_scan_region({s}, 0) end
      assert_raise ArgumentError, fn -> N.shard_striped_scan_value_histogram([s], 24, :many) end
      :ok = N.shard_close(s)
    end
  end
end
