# Grids: a 4-engine grid store takes a weight matrix and 1,000 wide vectors;
# a run comes back as a binary over the read's own memory (no copy), a
# column is folded in place, a top-k query is answered exactly, and moventa
# takes the lend entry through which it reads weights in place.
defmodule DemoGrid do
  import Bitwise
  alias OrvaneCore.Shard.Native, as: N

  defp f32s(xs), do: for(x <- xs, into: <<>>, do: <<x::little-float-32>>)

  def run do
    IO.puts("\n== dravik: a grid store of weights and wide vectors\n")
    base = Path.join(System.tmp_dir!(), "korvel_demo_grid_#{:os.getpid()}")
    engines = for i <- 0..3, do: elem(N.shard_open_grid("#{base}_#{i}.log"), 1)

    # A 64 x 96 u8 weight matrix: rows of 96 bytes start on 64-byte lines.
    weights = for r <- 0..63, c <- 0..95, into: <<>>, do: <<rem(r * 7 + c, 256)>>
    zero = :binary.copy(<<0>>, 32)
    [{:written, runs}] = N.shard_owned_grid_put(engines, [{1, :weight, :u8x8, 64, 96, zero, {:binary, weights}}], <<0>>)
    IO.puts("-- weight value 1 (64 x 96 B) written as #{length(runs)} run(s)")
    [{:ok, {geometry, :weight, _, data}}] = N.shard_owned_grid_read(engines, <<1::little-64>>, <<0::little-32>>, <<>>, 1 <<< 20)
    <<_loc::little-64, cells::little-64, _::binary>> = geometry
    {:ok, logical} = N.shard_grid_logical(10, 2, 64, 96, data)
    IO.puts("   read back as a #{byte_size(data)} B binary over lent memory (#{cells} cells); " <>
              "its logical rows equal the matrix: #{logical == weights}")

    # A column of 1,000 u64 and its fold: how many exceed 900, and their sum.
    col = for i <- 1..1000, into: <<>>, do: <<i::little-64>>
    [{:written, _}] = N.shard_owned_grid_put(engines, [{2, :column, :u64, 1, 8000, zero, {:binary, col}}], <<0>>)
    {:ok, {count, 0, sum, [], _}} = N.shard_owned_grid_fold_cmp(engines, <<2::little-64>>, <<0::little-64>>, 0, 900)
    IO.puts("-- column value 2 (1..1000) folded in place: #{count} cells > 900, summing to #{sum}")

    # 1,000 vectors of d = 32 on a spiral, ids 1001.., then the 5 nearest of one.
    d = 32
    vec = fn i -> for c <- 0..(d - 1), do: :math.sin(i * 0.01 + c) * (1 + c / 10) end
    values =
      for i <- 1..1000 do
        id = 1000 + i
        {id, :vector, :f32x2, 1, 4 * d, <<d::little-32, 0::32, id::little-64, 0::128>>, {:binary, f32s(vec.(i))}}
      end
    res = N.shard_owned_grid_put(engines, values, :binary.copy(<<0>>, 1000))
    IO.puts("-- 1,000 vectors of d = #{d} written: #{Enum.count(res, &match?({:written, _}, &1))}")
    {:ok, {[near], {compared, _, _, _, verified}}} = N.shard_owned_grid_top_k_l2(engines, f32s(vec.(500)), 1, d, 5)
    IO.puts("   5 nearest to vector 1500 (#{compared} compared, #{verified} verified):")
    for {dist, id} <- near, do: IO.puts("     #{id}  #{Float.round(dist, 6)}")

    {set, addr} = N.grid_engine_set(engines)
    {lend, release, 3} = N.grid_lend_entry()
    {:ok, _} = Models.Native.install_grid_lend(lend, release, 3)
    IO.puts("-- moventa installed the lend entry; engine set at 0x#{Integer.to_string(addr, 16)} lends these runs in place")
    _ = set
    Enum.each(engines, &N.shard_close/1)
    for f <- Path.wildcard(base <> "*"), do: File.rm(f)
  end
end

DemoGrid.run()
