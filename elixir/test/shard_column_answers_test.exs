defmodule ShardColumnAnswersTest do
  # The column store's own answers through the VM: grouped counts, grouped
  # sums and popcounts read from `.col` alone, each against a brute-force
  # count of the records written here; the nil cases; the sentinel census
  # over crafted block headers, by the NIF and by the janitor.
  use ExUnit.Case, async: true
  import Bitwise

  alias OrvaneCore.Shard.Native, as: N

  @u64 (1 <<< 64) - 1
  @n 5000

  setup do
    path = Path.join(System.tmp_dir!(), "shard_colans_#{:os.getpid()}_#{System.unique_integer([:positive])}.log")

    on_exit(fn ->
      for f <- Path.wildcard(path <> "*"), do: File.rm(f)
    end)

    {:ok, path: path}
  end

  # Fields: a at 16, b at 24, a signed value at 32, a bit (and noise above
  # it) at 40, w at 48.
  defp fields(i) do
    %{16 => rem(i, 10), 24 => rem(div(i, 10), 13), 32 => i * 1000 - 2_000_000 &&& @u64, 40 => i <<< 1 ||| bit(i),
      48 => i}
  end

  defp bit(i), do: if(rem(i * 31, 3) == 0, do: 1, else: 0)

  defp record(id, f) do
    <<0x10, 0, 1::little-32, 0::16, id::little-64, f[16]::little-64, f[24]::little-64, f[32]::little-64,
      f[40]::little-64, f[48]::little-64, 0::64>>
  end

  defp rows, do: for(i <- 1..@n, do: {i, fields(i)})

  defp signed(v) when v >= 1 <<< 63, do: v - (1 <<< 64)
  defp signed(v), do: v

  defp built(path, rows, columns) do
    {:ok, s} = N.shard_open(path)
    # The census is driven by hand here; the janitor's own step has a test.
    {:ok, _} = N.shard_janitor_control(s, 3)
    {:ok, _} = N.shard_append(s, IO.iodata_to_binary(for {id, f} <- rows, do: record(id, f)))
    for {key, kind} <- columns, do: {} = N.shard_register_column(s, key, kind)
    {:ok, {}} = N.shard_checkpoint(s)
    s
  end

  defp columns, do: [{16, 0}, {24, 0}, {32, 0}, {40, 7}]

  defp group_model(rows, specs, n_groups) do
    Enum.reduce(rows, List.duplicate(0, n_groups), fn {_, f}, acc ->
      g =
        Enum.reduce(specs, 0, fn {key, low, stride, cap}, g ->
          v = f[key]
          g + min(max(v - low, 0), cap) * stride &&& @u64
        end)

      if g < n_groups, do: List.update_at(acc, g, &(&1 + 1)), else: acc
    end)
  end

  defp sum_model(rows, gkey, vkey, n_groups) do
    Enum.reduce(rows, List.duplicate(0, n_groups), fn {_, f}, acc ->
      List.update_at(acc, rem(f[gkey], n_groups), &(&1 + signed(f[vkey])))
    end)
    |> Enum.map(fn s -> {s >>> 64, s &&& @u64} end)
  end

  # The offset of the block of `key` in the store.
  defp block_offset(path, key) do
    col = File.read!(path <> ".col")
    <<_::binary-32, n::little-64, _::binary>> = col
    l = 64 * div(div(n + 6, 7), 64) + 64
    b = 64 * l

    Enum.find(0..(div(byte_size(col), b) - 1), fn k ->
      <<_::binary-size(k * b), _::binary-16, k_key::little-32, _::binary>> = col
      k_key == key
    end) * b
  end

  defp craft_flags(path, key, flags) do
    {:ok, f} = :file.open(String.to_charlist(path <> ".col"), [:read, :write, :binary])
    :ok = :file.pwrite(f, block_offset(path, key), <<flags>>)
    :ok = :file.close(f)
  end

  describe "group count" do
    test "one and two digit specs answer the brute-force counts", %{path: path} do
      s = built(path, rows(), columns())

      for {specs, n_groups} <- [
            {[{16, 0, 1, 9}], 10},
            {[{16, 0, 1, 9}, {24, 0, 10, 9}], 100},
            {[{24, 3, 1, 5}], 6},
            {[{24, 0, 1, 12}], 4},
            {[{16, 0, 0, 9}, {24, 0, 1, 0}], 3},
            {[{16, 0, 1 <<< 63, 9}, {24, 0, 1, 12}], 13},
            {[{16, 0, 1, 9}, {16, 0, 1, 9}], 19}
          ] do
        assert N.shard_column_backed_group_count(s, specs, n_groups) == {:ok, group_model(rows(), specs, n_groups)},
               inspect(specs)
      end

      :ok = N.shard_close(s)
    end

    test "nil when the store cannot stand for the shard", %{path: path} do
      s = built(path, rows(), columns())
      assert N.shard_column_backed_group_count(s, [], 10) == {:ok, nil}
      assert N.shard_column_backed_group_count(s, [{16, 0, 1, 9}], 0) == {:ok, nil}
      # A key without a block among keys that have one.
      assert N.shard_column_backed_group_count(s, [{16, 0, 1, 9}, {48, 0, 1, 9}], 10) == {:ok, nil}
      # A bit column is no value column.
      assert N.shard_column_backed_group_count(s, [{40, 0, 1, 9}], 10) == {:ok, nil}
      {:ok, _} = N.shard_append(s, record(@n + 1, fields(1)))
      assert N.shard_column_backed_group_count(s, [{16, 0, 1, 9}], 10) == {:ok, nil}
      :ok = N.shard_close(s)
    end

    test "after a reopen, a checkpoint that moved the image without the store makes it nil", %{path: path} do
      s = built(path, rows(), columns())
      :ok = N.shard_close(s)
      {:ok, s} = N.shard_open(path)
      {:ok, _} = N.shard_append(s, record(@n + 1, fields(3)))
      # No column registered: the checkpoint moves the image and leaves `.col`.
      {:ok, {}} = N.shard_checkpoint(s)
      {} = N.shard_register_column(s, 16, 0)
      {} = N.shard_register_column(s, 40, 7)
      assert N.shard_column_backed_group_count(s, [{16, 0, 1, 9}], 10) == {:ok, nil}
      assert N.shard_column_backed_sum_grouped(s, 16, 16, 10) == {:ok, nil}
      assert N.shard_column_backed_popcount(s, 40) == {:ok, nil}
      :ok = N.shard_close(s)
    end

    test "over-large counts are refused with a text and bad arguments raise badarg", %{path: path} do
      {:ok, s} = N.shard_open(path)
      assert {:error, "shard_column_backed_group_count: n_groups 33554432 is above" <> _} =
               N.shard_column_backed_group_count(s, [{16, 0, 1, 9}], 1 <<< 25)

      assert {:error, "shard_column_backed_group_count: 65 group specs" <> _} =
               N.shard_column_backed_group_count(s, List.duplicate({16, 0, 1, 9}, 65), 10)

      assert_raise ArgumentError, fn -> N.shard_column_backed_group_count(s, [{16, 0, 1}], 10) end
      assert_raise ArgumentError, fn -> N.shard_column_backed_group_count(s, {16, 0, 1, 9}, 10) end
      :ok = N.shard_close(s)
    end
  end

  describe "grouped sum" do
    test "sums per group of another column match the brute-force sums", %{path: path} do
      s = built(path, rows(), columns())

      for {g, v, n} <- [{16, 32, 7}, {24, 32, 1}, {16, 16, 5}, {32, 32, 3}] do
        assert N.shard_column_backed_sum_grouped(s, g, v, n) == {:ok, sum_model(rows(), g, v, n)}, inspect({g, v, n})
      end

      assert N.shard_column_backed_sum_grouped(s, 16, 48, 4) == {:ok, nil}
      assert N.shard_column_backed_sum_grouped(s, 40, 32, 4) == {:ok, nil}
      :ok = N.shard_close(s)
    end

    test "three values of 2^63 - 1 in one group sum to {1, 2^63 - 3}", %{path: path} do
      big = (1 <<< 63) - 1
      rows = for i <- 1..3, do: {i, %{fields(i) | 16 => 7, 32 => big}}
      s = built(path, rows, columns())
      assert N.shard_column_backed_sum_grouped(s, 16, 32, 5) == {:ok, [{0, 0}, {0, 0}, {1, (1 <<< 63) - 3}, {0, 0}, {0, 0}]}
      :ok = N.shard_close(s)
    end

    test "zero groups panic, too many are refused, bad arguments raise badarg", %{path: path} do
      s = built(path, rows(), columns())
      assert_raise ErlangError, ~r/nif_panicked/, fn -> N.shard_column_backed_sum_grouped(s, 16, 32, 0) end

      assert {:error, "shard_column_backed_sum_grouped: n_groups" <> _} =
               N.shard_column_backed_sum_grouped(s, 16, 32, 1 <<< 30)

      assert_raise ArgumentError, fn -> N.shard_column_backed_sum_grouped(s, 16, :v, 3) end
      :ok = N.shard_close(s)
    end
  end

  describe "popcount" do
    test "a bit column answers its rows and set bits; nil without a usable block", %{path: path} do
      s = built(path, rows(), columns())
      bits = Enum.count(1..@n, &(bit(&1) == 1))
      assert N.shard_column_backed_popcount(s, 40) == {:ok, {@n + 1, bits}}
      assert N.shard_column_backed_popcount(s, 48) == {:ok, nil}
      assert_raise ArgumentError, fn -> N.shard_column_backed_popcount(s, -3) end
      :ok = N.shard_close(s)
    end
  end

  describe "sentinel census" do
    test "a block without a census gets a record and becomes usable; a second census skips", %{path: path} do
      s = built(path, rows(), columns())
      assert N.shard_column_sentinel_census(s) == {:ok, {0, 0}}
      craft_flags(path, 24, 0xC1)
      assert N.shard_column_backed_group_count(s, [{24, 0, 1, 12}], 13) == {:ok, nil}
      size = File.stat!(path <> ".col").size
      {} = N.shard_register_column(s, 24, 0)
      assert N.shard_column_sentinel_census(s) == {:ok, {1, 0}}
      col = File.read!(path <> ".col")
      assert byte_size(col) == size + 64
      at = block_offset(path, 24) + 40
      <<_::binary-size(at), wm::little-64, _::binary>> = col
      magic = String.reverse("KORVELCA")

      assert binary_part(col, size, 64) ==
               <<0xC2, 0, 1::little-32, 1::little-16>> <> magic <> <<24::little-32, 0::160, wm::little-64, 0::64, 64::little-64>>

      assert N.shard_column_backed_group_count(s, [{24, 0, 1, 12}], 13) ==
               {:ok, group_model(rows(), [{24, 0, 1, 12}], 13)}

      {} = N.shard_register_column(s, 24, 0)
      assert N.shard_column_sentinel_census(s) == {:ok, {0, 0}}
      assert File.stat!(path <> ".col").size == size + 64
      :ok = N.shard_close(s)
    end

    test "a node holding 2^64 - 1 in the field makes a 0xC6 record and {1, 1}", %{path: path} do
      rows = for {i, f} <- rows(), do: {i, if(i == 77, do: %{f | 16 => @u64}, else: f)}
      s = built(path, rows, columns())
      craft_flags(path, 16, 0xC1)
      {} = N.shard_register_column(s, 16, 0)
      assert N.shard_column_sentinel_census(s) == {:ok, {1, 1}}
      col = File.read!(path <> ".col")
      assert <<0xC6, 0, 1::little-32, _::binary>> = binary_part(col, byte_size(col) - 64, 64)
      assert N.shard_column_backed_group_count(s, [{16, 0, 1, 9}], 10) == {:ok, nil}
      :ok = N.shard_close(s)
    end

    test "with live entries past the image nothing is censused and the census stays pending", %{path: path} do
      s = built(path, rows(), columns())
      craft_flags(path, 24, 0xC1)
      {} = N.shard_register_column(s, 24, 0)
      {:ok, _} = N.shard_append(s, record(@n + 1, fields(2)))
      assert N.shard_column_sentinel_census(s) == {:ok, {0, 0}}
      :ok = N.shard_close(s)
    end

    test "the janitor writes the record once it is resumed", %{path: path} do
      s = built(path, rows(), columns())
      craft_flags(path, 32, 0xC1)
      {} = N.shard_register_column(s, 32, 0)
      size = File.stat!(path <> ".col").size
      Process.sleep(500)
      assert File.stat!(path <> ".col").size == size
      {:ok, {true, false}} = N.shard_janitor_control(s, 4)

      assert Enum.any?(1..50, fn _ ->
               Process.sleep(100)
               File.stat!(path <> ".col").size == size + 64
             end)

      assert N.shard_column_sentinel_census(s) == {:ok, {0, 0}}
      :ok = N.shard_close(s)
    end

    test "bad arguments raise badarg" do
      assert_raise ArgumentError, fn -> N.shard_column_sentinel_census(:nope) end
    end
  end
end
