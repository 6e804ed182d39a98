defmodule GridStoreTest do
  # Grid values through the VM: put over the engines of a grid store, read
  # back as binaries over the lent run memory (also after a reopen), the
  # engine set and the lend entry moventa installs, and the logical view.
  # Each NIF on its main path and with a bad argument.
  use ExUnit.Case, async: false

  import Bitwise
  import ShardLogBytes, only: [temp_base: 1]
  alias OrvaneCore.Shard.Native, as: N

  setup do
    base = temp_base("grid_store")
    {:ok, base: base}
  end

  defp open_store(base, n) do
    for i <- 0..(n - 1) do
      {:ok, s} = N.shard_open_grid("#{base}_#{i}.log")
      s
    end
  end

  defp close_all(engines), do: Enum.each(engines, &N.shard_close/1)

  @payload :binary.copy(<<0>>, 32)

  defp value(id, rows, row_bytes, data, subtype \\ :weight, dtype \\ :u8x8),
    do: {id, subtype, dtype, rows, row_bytes, @payload, {:binary, data}}

  defp ids(list), do: for(i <- list, into: <<>>, do: <<i::little-64>>)
  defp ks(list), do: for(k <- list, into: <<>>, do: <<k::little-32>>)

  test "values put over four engines read back whole, also after a reopen", %{base: base} do
    engines = open_store(base, 4)
    a = :crypto.strong_rand_bytes(3 * 72)
    b = :crypto.strong_rand_bytes(64 * 10)
    # Ids 1 and 5 land on one engine in one wave: their headers share a page.
    c = :crypto.strong_rand_bytes(128)
    values = [value(1, 3, 72, a), value(5, 10, 64, b, :vector, :f32x2), value(9, 1, 128, c, :column, :u64)]
    assert [{:written, [r1]}, {:written, [r5]}, {:written, [_]}] = N.shard_owned_grid_put(engines, values, <<0, 0, 0>>)
    assert is_integer(r1) and r1 != r5

    check = fn engines ->
      assert [{:ok, {g1, :weight, _, d1}}, {:ok, {_, :vector, _, d5}}, {:ok, {_, :column, _, d9}}] =
               N.shard_owned_grid_read(engines, ids([1, 5, 9]), ks([0, 0, 0]), <<>>, 1 <<< 30)

      # Rows of 72 bytes take two lines each, the zero tail after each row.
      assert byte_size(d1) == 3 * 128
      for r <- 0..2, do: assert(binary_part(d1, r * 128, 72) == binary_part(a, r * 72, 72))
      assert <<_loc::little-64, 48::little-64, 10::little-64, 2::little-64, 3::little-64, 0::little-64, 3::little-64, 1::little-64>> = g1
      assert d5 == b
      assert d9 == c
      {:ok, logical} = N.shard_grid_logical(10, 2, 3, 72, d1)
      assert logical == a
    end

    check.(engines)
    close_all(engines)
    engines = open_store(base, 4)
    check.(engines)
    # A second put after the reopen lands past the old regions.
    assert [{:written, _}] = N.shard_owned_grid_put(engines, [value(13, 1, 64, :binary.copy(<<9>>, 64))], <<0>>)
    assert [{:ok, {_, :weight, _, <<9, _::binary>>}}] = N.shard_owned_grid_read(engines, ids([13]), ks([0]), <<>>, 1 <<< 30)
    check.(engines)
    # Engines in another order find nothing.
    assert [:absent] = N.shard_owned_grid_read(Enum.reverse(engines), ids([1]), ks([0]), <<>>, 1 <<< 30)
    close_all(engines)
  end

  test "put outcomes: presence, refusals and whole-call texts", %{base: base} do
    engines = open_store(base, 2)
    v = value(7, 2, 64, :binary.copy(<<1>>, 128))
    assert [{:written, runs}] = N.shard_owned_grid_put(engines, [v], <<1>>)
    assert [{:present, ^runs}] = N.shard_owned_grid_put(engines, [v], <<1>>)

    assert [{:refused, "grid put 8: unknown dtype :f16"}, {:refused, t31}, {:refused, t215}, {:could_not_write, -1, tw}] =
             N.shard_owned_grid_put(
               engines,
               [
                 {8, :weight, :f16, 1, 8, @payload, {:binary, <<0::64>>}},
                 {9, :weight, :u64, 1, 8, :binary.copy(<<0>>, 31), {:binary, <<0::64>>}},
                 value(10, 3, 72, :binary.copy(<<0>>, 215)),
                 value(11, 2, 12, :binary.copy(<<0>>, 24))
               ],
               <<0, 0, 0, 0>>
             )

    assert t31 == "grid put 9: the payload is 31 B, not 32"
    assert t215 == "grid put 10: 215 B of data for rows 3 x row_bytes 72 = 216 B"
    assert tw =~ "grid_put_refused: rows 2 x row_bytes 12"

    assert N.shard_owned_grid_put(engines, [], <<>>) == []
    assert {:error, "grid put: no engine"} = N.shard_owned_grid_put([], [v], <<0>>)
    assert {:error, "grid put: value id 3 twice in one call"} =
             N.shard_owned_grid_put(engines, [value(7, 1, 8, <<0::64>>), value(7, 1, 8, <<0::64>>), value(3, 1, 8, <<0::64>>), value(3, 1, 8, <<0::64>>)], <<0, 0, 0, 0>>)
    assert {:error, "grid put: flags is 0 B for 1 values (one byte per value)"} = N.shard_owned_grid_put(engines, [v], <<>>)
    assert {:error, "grid put: a value is not {id, subtype, dtype, rows, row_bytes, payload, src}"} =
             N.shard_owned_grid_put(engines, [{1, 2}], <<0>>)
    assert {:error, "grid put: src is {:binary, bytes} | {:customs, path, off, len}"} =
             N.shard_owned_grid_put(engines, [{1, :weight, :u64, 1, 8, @payload, {:file, "x"}}], <<0>>)
    assert_raise ArgumentError, fn -> N.shard_owned_grid_put(:nope, [v], <<0>>) end
    close_all(engines)
  end

  test "values put from a customs file range", %{base: base} do
    engines = open_store(base, 2)
    path = base <> "_customs.bin"
    bytes = :crypto.strong_rand_bytes(3 * 8192 + 100)
    File.write!(path, bytes)

    assert [{:written, _}, {:could_not_read_source, past}, {:could_not_read_source, gone}] =
             N.shard_owned_grid_put(
               engines,
               [
                 {1, :weight, :u8x8, 3, 8192, @payload, {:customs, path, 100, 3 * 8192}},
                 {2, :weight, :u8x8, 1, 64, @payload, {:customs, path, 3 * 8192 + 64, 64}},
                 {3, :weight, :u8x8, 1, 64, @payload, {:customs, base <> "_none.bin", 0, 64}}
               ],
               <<0, 0, 0>>
             )

    assert past == "grid_source: value 2 customs #{path} is #{3 * 8192 + 100} B, the value needs [#{3 * 8192 + 64}, #{3 * 8192 + 128})"
    assert String.starts_with?(gone, "grid_source: value 3 customs #{base}_none.bin: ")
    assert [{:ok, {_, :weight, _, data}}] = N.shard_owned_grid_read(engines, ids([1]), ks([0]), <<>>, 1 <<< 20)
    assert data == binary_part(bytes, 100, 3 * 8192)
    close_all(engines)
  end

  test "read budget, ranges and bad arguments", %{base: base} do
    engines = open_store(base, 1)
    mib = 1 <<< 20
    vals = for id <- 1..4, do: value(id, 1, if(id == 4, do: div(mib, 4), else: mib), :binary.copy(<<id>>, if(id == 4, do: div(mib, 4), else: mib)), :column, :u8x8)
    assert Enum.all?(N.shard_owned_grid_put(engines, vals, <<0, 0, 0, 0>>), &match?({:written, _}, &1))

    assert [{:ok, _}, {:ok, _}, {:over_budget, ^mib}, {:over_budget, _}] =
             N.shard_owned_grid_read(engines, ids([1, 2, 3, 4]), ks([0, 0, 0, 0]), <<>>, div(5 * mib, 2))

    assert [{:too_large, ^mib}] = N.shard_owned_grid_read(engines, ids([1]), ks([0]), <<>>, 0)
    lines = div(mib, 64)
    ranges = <<2::little-64, 3::little-64, 0::little-64, 0::little-64>>
    assert [{:ok, {_, :column, _, d}}, {:range_outside_run, ^lines}] =
             N.shard_owned_grid_read(engines, ids([2, 2]), ks([0, 0]), ranges, mib)
    assert d == :binary.copy(<<2>>, 192)
    assert [:absent] = N.shard_owned_grid_read(engines, ids([77]), ks([0]), <<>>, mib)
    assert {:error, "shard_owned_grid_read: 3 value ids, 2 ks"} = N.shard_owned_grid_read(engines, ids([1, 2, 3]), ks([0, 0]), <<>>, mib)
    assert {:error, "shard_owned_grid_read: 3 value ids, 32 ranges B (none, or 16 B per ref)"} =
             N.shard_owned_grid_read(engines, ids([1, 2, 3]), ks([0, 0, 0]), :binary.copy(<<0>>, 32), mib)
    assert {:error, "grid read: no engine"} = N.shard_owned_grid_read([], ids([1]), ks([0]), <<>>, mib)
    assert_raise ArgumentError, fn -> N.shard_owned_grid_read(engines, 1, ks([0]), <<>>, mib) end
    close_all(engines)
  end

  test "engine sets and the lend entry moventa installs", %{base: base} do
    engines = open_store(base, 2)
    {set, addr} = N.grid_engine_set(engines)
    assert is_reference(set) and is_integer(addr) and addr > 0
    assert_raise ArgumentError, fn -> N.grid_engine_set([:x]) end
    {lend, release, 3} = N.grid_lend_entry()
    assert lend > 0 and release > 0
    # Another helper's install may have run first in this VM; both answers
    # mean the entry was taken as dravik's own.
    assert {:ok, _} = Models.Native.install_grid_lend(lend, release, 3)
    close_all(engines)
    [e | _] = engines
    assert_raise ErlangError, fn -> N.grid_engine_set([e]) end
  end

  test "logical view refusals" do
    assert {:ok, <<1, 2, 3, 4>>} = N.shard_grid_logical(10, 2, 1, 4, <<1, 2, 3, 4>> <> :binary.copy(<<0>>, 60))
    assert {:error, "grid_logical_refused: layout 3 for dtype 4"} = N.shard_grid_logical(4, 3, 1, 1, <<0::512>>)
    assert {:error, "grid_logical_refused: dtype 15"} = N.shard_grid_logical(15, 2, 1, 1, <<0::512>>)
    assert {:error, "grid_logical_refused: 63 B of lines for 1 rows x 1 lines"} =
             N.shard_grid_logical(1, 2, 1, 1, :binary.copy(<<0>>, 63))
    assert {:error, "grid_logical_refused: " <> _} = N.shard_grid_logical(1, 2, 1 <<< 63, 1 <<< 62, <<0::512>>)
    assert_raise ArgumentError, fn -> N.shard_grid_logical(1, 2, -1, 1, <<>>) end
  end

  test "a writer VM killed mid-put: every acknowledged value reopens whole", %{base: base} do
    paths = for i <- 0..2, do: "#{base}_c#{i}.log"

    code = """
    alias OrvaneCore.Shard.Native, as: N
    engines = for p <- #{inspect(paths)}, do: elem(N.shard_open_grid(p), 1)
    payload = :binary.copy(<<0>>, 32)
    for k <- 0..1_000_000 do
      vals = for j <- 0..3, do: {k * 4 + j, :weight, :u8x8, 40, 72, payload, {:binary, :binary.copy(<<rem(k * 4 + j, 251)>>, 40 * 72)}}
      res = N.shard_owned_grid_put(engines, vals, <<0, 0, 0, 0>>)
      true = Enum.all?(res, &match?({:written, _}, &1))
      IO.puts("ACK \#{k}")
    end
    """

    seen = ShardCrash.run(code, 80) |> Enum.map(&String.to_integer/1)
    assert length(seen) >= 80
    engines = for p <- paths, do: ShardCrash.reopen!(p, &N.shard_open_grid/1)

    for k <- seen, j <- 0..3 do
      id = k * 4 + j

      assert [{:ok, {_, :weight, _, data}}] =
               N.shard_owned_grid_read(engines, ids([id]), ks([0]), <<>>, 1 <<< 30),
             "value #{id}"

      {:ok, logical} = N.shard_grid_logical(10, 2, 40, 72, data)
      assert logical == :binary.copy(<<rem(id, 251)>>, 40 * 72), "value #{id}"
    end

    close_all(engines)
  end

  test "a zeroed header page in the middle of a grid log hides only its own runs", %{base: base} do
    path = "#{base}_z.log"
    {:ok, s} = N.shard_open_grid(path)
    data = fn id -> :binary.copy(<<rem(id * 7, 251)>>, 40 * 72) end
    put = fn s, id -> N.shard_owned_grid_put([s], [value(id, 40, 72, data.(id))], <<0>>) end
    for id <- 1..24, do: assert([{:written, [_]}] = put.(s, id))
    N.shard_close(s)

    # The pages that begin with an addressed run header, read from the file:
    # one per put, in put order.
    bytes = File.read!(path)
    heads = for p <- 1..(div(byte_size(bytes), 4096) - 1),
                <<k, sub, _::binary>> = binary_part(bytes, p * 4096, 64),
                k >>> 4 == 0xE and (sub &&& 0xFC) == 0x88,
                do: p * 4096
    assert length(heads) == 24

    # The header page of value 9: what a writer killed between its data and
    # its header leaves, or a page lost to the device.
    page = Enum.at(heads, 8)
    {:ok, f} = :file.open(String.to_charlist(path), [:read, :write, :binary, :raw])
    :ok = :file.pwrite(f, page, :binary.copy(<<0>>, 4096))
    :ok = :file.close(f)

    check = fn s, ids ->
      for id <- ids do
        got = N.shard_owned_grid_read([s], ids([id]), ks([0]), <<>>, 1 <<< 30)
        if id == 9 do
          assert got == [:absent], "value #{id}"
        else
          assert [{:ok, {_, :weight, _, d}}] = got, "value #{id}"
          assert N.shard_grid_logical(10, 2, 40, 72, d) == {:ok, data.(id)}, "value #{id}"
        end
      end
    end

    {:ok, s} = N.shard_open_grid(path)
    check.(s, 1..24)
    # The next put lands past every run, and a reopen finds it beside them.
    assert [{:written, [_]}] = put.(s, 25)
    N.shard_close(s)
    assert File.stat!(path).size > byte_size(bytes)
    {:ok, s} = N.shard_open_grid(path)
    check.(s, 1..25)
    N.shard_close(s)

    {out, 0} =
      ShardChild.run("""
      {:ok, s} = OrvaneCore.Shard.Native.shard_open_grid(#{inspect(path)})
      OrvaneCore.Shard.Native.shard_close(s)
      """)

    assert out =~ "[shard] #{path}: no run header at #{page} where one was due"
  end

  @tag timeout: 600_000
  test "writer VMs killed mid-put again and again: every acknowledged value reopens whole", %{base: base} do
    paths = for i <- 0..2, do: "#{base}_k#{i}.log"
    rows = 256

    # Values of 1 MiB (one run each), their bytes made once: most of a put
    # is the write of its data, before its headers, so a kill often leaves a
    # put's data without them, and the next writer's puts land past it.
    code = fn round ->
      """
      alias OrvaneCore.Shard.Native, as: N
      engines = for p <- #{inspect(paths)}, do: elem(N.shard_open_grid(p), 1)
      payload = :binary.copy(<<0>>, 32)
      bytes = for b <- 0..7, into: %{}, do: {b, :binary.copy(<<b + 1>>, #{rows} * 4096)}
      for k <- 0..1_000_000 do
        vals = for j <- 0..2 do
          id = #{round} * 1_000_000 + k * 4 + j
          {id, :weight, :u8x8, #{rows}, 4096, payload, {:binary, bytes[rem(id, 8)]}}
        end
        res = N.shard_owned_grid_put(engines, vals, <<0, 0, 0>>)
        true = Enum.all?(res, &match?({:written, _}, &1))
        IO.puts("ACK \#{k}")
      end
      """
    end

    :rand.seed(:exsss, {49, 1, 2026})

    acked =
      for round <- 1..8, reduce: [] do
        acc ->
          # Killed somewhere inside the next put.
          seen = ShardCrash.run(code.(round), 2 + rem(round, 3), linger: :rand.uniform(25) - 1)
          seen = Enum.map(seen, &String.to_integer/1)
          acc ++ for(k <- seen, j <- 0..2, do: round * 1_000_000 + k * 4 + j)
      end

    engines = for p <- paths, do: ShardCrash.reopen!(p, &N.shard_open_grid/1)

    for id <- acked do
      assert [{:ok, {_, :weight, _, data}}] = N.shard_owned_grid_read(engines, ids([id]), ks([0]), <<>>, 1 <<< 30),
             "value #{id}"

      assert N.shard_grid_logical(10, 2, rows, 4096, data) == {:ok, :binary.copy(<<rem(id, 8) + 1>>, rows * 4096)},
             "value #{id}"
    end

    close_all(engines)
  end
end
