# Store writes: two shards, three new rows claimed and written with one
# guarded multi-append, one of them tombstoned, a torn vector run refused,
# and every row as left after a reopen.
defmodule DemoWrites do
  alias OrvaneCore.Shard.Native, as: N

  defp row(id, text) do
    body = String.pad_trailing(text, 48, <<0>>)
    # Generation 0: the guarded append stamps the next write generation.
    <<0x10, 0, 0::little-32, 0::16, id::little-64>> <> body
  end

  defp show(s, id) do
    case N.shard_fetch(s, id) do
      <<_, _, gen::little-32, _::16, ^id::little-64, text::binary>> ->
        "row #{id}: generation #{gen}, #{inspect(String.trim_trailing(text, <<0>>))}"

      other ->
        "row #{id}: #{inspect(other)}"
    end
  end

  def run do
    IO.puts("\n== dravik: store writes over two shards\n")
    dir = Path.join(System.tmp_dir!(), "writes_demo_#{:os.getpid()}")
    File.mkdir_p!(dir)
    paths = for t <- ["left", "right"], do: Path.join(dir, "#{t}.log")
    [a, b] = for p <- paths, do: elem(N.shard_open(p), 1)

    {:ok, _} =
      N.shard_append(
        a,
        <<0x10, 0, 6::little-32, 0::16, 1::little-64>> <>
          String.pad_trailing("old row", 48, <<0>>)
      )

    {:ok, [ca, cb]} = N.shards_aia_prepare([a, b], [[1], [2, 3]], [[], []], true)
    IO.puts("   claims taken: #{inspect(ca ++ cb)}")

    {:ok, total, extents} =
      N.shard_append_multi_guarded(
        [{a, row(1, "ada, updated")}, {b, row(2, "grace") <> row(3, "edsger")}],
        [{[1], ca, true}, {[2, 3], cb, true}]
      )

    IO.puts(
      "   one guarded multi-append: #{total} rows at #{inspect(extents)} ({start, end} per slice)"
    )

    for {s, id} <- [{a, 1}, {b, 2}, {b, 3}], do: IO.puts("     " <> show(s, id))
    {:ok, [_, _]} = N.shards_aia_prepare([a, b], [[1], [2, 3]], [[], []], true)
    IO.puts("   the append released its claims: a new prepare of the same rows succeeds at once")

    {:ok, 1} = N.shard_tombstone_ids(b, <<3::little-64>>)
    IO.puts("   tombstoned: #{show(b, 3)}")

    torn = <<0x48, 2, 1::little-32, 0::16, 9::little-64>> <> :binary.copy(<<0>>, 48)
    {:error, text} = N.shard_append(a, torn)
    IO.puts("   a vector run without its header: #{text}")

    for s <- [a, b], do: :ok = N.shard_close(s)
    [a, b] = for p <- paths, do: elem(N.shard_open(p), 1)
    IO.puts("   after a reopen:")
    for {s, id} <- [{a, 1}, {b, 2}, {b, 3}], do: IO.puts("     " <> show(s, id))
    for s <- [a, b], do: :ok = N.shard_close(s)
    File.rm_rf!(dir)
  end
end

DemoWrites.run()
