defmodule FatImageDamageTest do
  # A fat image whose header claims more node records than the file holds is
  # refused at open: the readers size frontiers and visited sets by the count.
  use ExUnit.Case, async: true

  import Bitwise
  import ShardLogBytes, only: [edge: 4, temp_base: 1]
  alias OrvaneCore.Shard.Native, as: N

  test "a node count past the file's records is refused at open; the undamaged copy answers" do
    base = temp_base("fat_damage")
    {:ok, s} = N.shard_open(base <> ".log")
    edges = for k <- 0..159, do: edge(1000 + k, k, rem(k * 7 + 1, 160), 1)
    assert {:ok, _} = N.shard_append(s, IO.iodata_to_binary(edges))
    assert {:ok, 160} = N.shard_build_fatnode(s, base <> ".fat", 0)
    N.shard_close(s)
    good = File.read!(base <> ".fat")
    n = DerivedDamage.u64_at(good, 16)
    assert {:ok, g} = N.shard_open_fatnode(base <> ".fat")
    assert {:ok, want} = N.shard_traverse_fatnode_cold(g, 0, 1, 10, 0)

    # The largest count whose records still fit opens; one more does not.
    header_byte0 = :binary.at(good, 0)
    table = if Bitwise.band(header_byte0, 4) != 0, do: div(64 + 8 * n + 4095, 4096) * 4096, else: 64
    fits = div(byte_size(good) - table, 64)
    assert fits >= n

    for count <- [fits + 1, 1 <<< 32, 0xFFFFFFFFFFFFFFFF] do
      path = "#{base}.#{count}.fat"
      File.write!(path, DerivedDamage.u64(good, 16, count))
      assert {:error, "open_fatnode: a node table of " <> rest} = N.shard_open_fatnode(path)
      assert rest =~ "does not fit the image's #{byte_size(good)} bytes"
    end

    File.write!(base <> ".fits.fat", DerivedDamage.u64(good, 16, fits))
    assert {:ok, _} = N.shard_open_fatnode(base <> ".fits.fat")
    assert {:ok, ^want} = N.shard_traverse_fatnode_cold(g, 0, 1, 10, 0)
  end
end
