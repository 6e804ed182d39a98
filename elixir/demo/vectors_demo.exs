# Vectors: the word2vec sample's 2,631 word vectors appended to a shard as
# float runs and, through the embedding table loaded from the same file,
# their 352-bit text codes as code containers; then the five nearest words
# of a few words, exactly by L2 and fast by Hamming distance of the codes.
defmodule DemoVectors do
  alias OrvaneCore.Shard.Native, as: N

  @code_base 1_000_000

  defp f32s(xs), do: for(x <- xs, into: <<>>, do: <<x::little-float-32>>)

  # One vector as a run: cell lines (label, then the components in pairs)
  # and the RUN header, its locator left for the append to stamp.
  defp run(v, xs) do
    d = length(xs)
    cells = d - div(d, 2) + 1
    n = div(cells + 6, 7)
    stream = <<v::little-64>> <> f32s(xs)
    stream = stream <> :binary.copy(<<0>>, 56 * n - byte_size(stream))

    lines =
      for k <- 0..(n - 1), into: <<>> do
        used = if k < n - 1, do: 7, else: cells - 7 * (n - 1)
        <<0x48, used, 1::little-32, k::little-16>> <> binary_part(stream, 56 * k, 56)
      end

    lines <>
      <<0x44, 1, 1::little-32, 0::16, v::little-64, d::little-32, n::little-32, 1::little-32, 1>> <>
      :binary.copy(<<0>>, 35)
  end

  defp code(id, bytes), do: <<0x40, 0, 1::little-32, 0::16, id::little-64>> <> bytes <> <<0::32>>

  def run do
    IO.puts("\n== dravik: word vectors, exact L2 and Hamming top-k over text codes\n")
    path = Path.expand("../../fixtures/word2vec_vectors.txt", __DIR__)

    words =
      path
      |> File.read!()
      |> String.split("\n", trim: true)
      |> Enum.drop(1)
      |> Enum.map(fn line ->
        [w | xs] = String.split(line, " ", trim: true)
        {w, Enum.map(xs, &elem(Float.parse(&1), 0))}
      end)
      |> Enum.with_index(1)

    log = Path.join(System.tmp_dir!(), "korvel_demo_vectors_#{:os.getpid()}.log")
    File.rm(log)
    {:ok, s} = N.shard_open(log)
    words |> Enum.chunk_every(256) |> Enum.each(fn chunk ->
      {:ok, _} = N.shard_append(s, for({{_, xs}, id} <- chunk, into: <<>>, do: run(id, xs)))
    end)

    # The table goes into its own shard: its pieces take ids 0.. there.
    table_log = log <> ".emb"
    File.rm(table_log)
    {:ok, t} = N.shard_open(table_log)
    {:ok, {dims, count}} = N.shard_emb_load_glove(t, path, 100_000)
    coded = for {{w, _}, id} <- words, (c = N.shard_embed_code(w)) != <<>>, do: {id, c}
    {:ok, _} = N.shard_append(s, for({id, c} <- coded, into: <<>>, do: code(@code_base + id, c)))
    IO.puts("   #{length(words)} runs of #{dims} components, a table of #{count} words, #{length(coded)} text codes")

    name = Map.new(words, fn {{w, _}, id} -> {id, w} end)

    for probe <- ["king", "love", "night", "good"] do
      case Enum.find(words, fn {{w, _}, _} -> w == probe end) do
        nil ->
          :ok

        {{_, xs}, _} ->
          {:ok, [near]} = N.shard_top_k_l2(s, f32s(xs), 1, dims, 6)
          {:ok, close} = N.shard_top_k_hamming(s, N.shard_embed_code(probe), 6, 0)
          l2 = near |> Enum.map(&name[elem(&1, 0)]) |> Enum.reject(&(&1 == probe)) |> Enum.take(5)
          ham = close |> Enum.map(&name[elem(&1, 0) - @code_base]) |> Enum.reject(&(&1 == probe)) |> Enum.take(5)
          IO.puts("   #{String.pad_trailing(probe, 6)} L2: #{Enum.join(l2, ", ")}")
          IO.puts("   #{String.pad_trailing("", 6)} codes: #{Enum.join(ham, ", ")}")
      end
    end

    N.shard_close(s)
    N.shard_close(t)
    for f <- Path.wildcard(log <> "*"), do: File.rm(f)
  end
end

DemoVectors.run()
