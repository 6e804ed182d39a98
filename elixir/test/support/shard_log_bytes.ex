defmodule ShardLogBytes do
  @moduledoc false
  # Shard log bytes as appends leave them, written by the tests themselves
  # rather than by the store: 64-byte containers, pages closed with pads, and
  # a fresh log path whose files go when the test ends.

  @doc "One container: kind, subtype, u32 generation, u16, id, 48 payload bytes of `fill`."
  def container(kind, subtype, gen, u16, id, fill \\ 0) do
    <<kind, subtype, gen::little-32, u16::little-16, id::little-64>> <> :binary.copy(<<fill>>, 48)
  end

  def tombstone(id, gen), do: container(0x01, 0, gen, 0, id, 0)
  def pad, do: container(0, 0, 0, 1, 0, 0)

  @doc "Containers in pages of 64, each page closed with pads."
  def pages(containers) do
    containers
    |> Enum.chunk_every(64)
    |> Enum.map(fn chunk ->
      body = IO.iodata_to_binary(chunk)
      body <> :binary.copy(pad(), div(4096 - byte_size(body), 64))
    end)
    |> IO.iodata_to_binary()
  end

  @doc "An edge container: id, source, destination, relation, generation, a zero value."
  def edge(id, src, dst, rel \\ 1, gen \\ 1) do
    <<0x20, 0, gen::little-32, 0::16, id::little-64, src::little-64, dst::little-64, rel::little-64, 0::192>>
  end

  @doc "A path prefix under the temporary folder, every file it starts removed when the test ends."
  def temp_base(tag) do
    base = Path.join(System.tmp_dir!(), "#{tag}_#{:os.getpid()}_#{System.unique_integer([:positive])}")
    ExUnit.Callbacks.on_exit(fn -> for f <- Path.wildcard(base <> "*"), do: File.rm(f) end)
    base
  end

  @doc "A log path under the temporary folder, its files (and those beside it) removed when the test ends."
  def temp_log(tag), do: temp_base(tag) <> ".log"
end
