defmodule SnnSidecarTest do
  # The whole-I/O network with its weights read from files: the answers of the
  # binary-weight NIFs for the same bytes, across the sizes where the direct
  # read changes its chunking, and the errors of files that cannot be read.
  use ExUnit.Case, async: true

  alias OrvaneCore.Snn.Native, as: N
  alias SnnReference, as: R

  setup do
    :rand.seed(:exsss, {21, 104, 0})
    dir = Path.join(System.tmp_dir!(), "snn_sidecar_test_#{System.unique_integer([:positive])}")
    File.mkdir_p!(dir)
    on_exit(fn -> File.rm_rf!(dir) end)
    %{dir: dir}
  end

  defp bytes(n), do: :rand.bytes(n)

  defp write(dir, name, bin) do
    path = Path.join(dir, name)
    File.write!(path, bin)
    path
  end

  defp write_weights(dir, net, tag \\ "") do
    {write(dir, "w1" <> tag, net.w1), write(dir, "w2" <> tag, net.w2)}
  end

  # A random network of these sizes, with extra bytes after W1 and W2.
  defp network(ns, ni, nh, no, w1_extra, w2_extra) do
    in_row = R.row_bytes(ni)

    %{
      sizes: [ns, ni, nh, no],
      inputs: bytes(ns * in_row),
      targets: bytes(ns * R.row_bytes(no)),
      w1: bytes(nh * in_row + w1_extra),
      w2: bytes(no * R.row_bytes(nh) + w2_extra)
    }
  end

  defp forward(net), do: apply(N, :whole_io_forward, [net.inputs, net.w1, net.w2 | net.sizes])
  defp fitness(net), do: apply(N, :whole_io_bit_fitness, [net.inputs, net.targets, net.w1, net.w2 | net.sizes])
  defp forward_mmap(net, w1, w2), do: apply(N, :whole_io_forward_mmap, [net.inputs, w1, w2 | net.sizes])

  defp fitness_mmap(net, w1, w2),
    do: apply(N, :whole_io_bit_fitness_mmap, [net.inputs, net.targets, w1, w2 | net.sizes])

  defp sidecar_error(fun) do
    assert {:sidecar_error, text} = catch_error(fun.())
    assert is_binary(text)
    text
  end

  # {file sizes, network}: W2 or W1 of 10, 5,000, 1,048,576 and 1,048,577
  # bytes (one, two, 64 and 33 reads of the direct load).
  defp size_cases do
    [
      {{16, 10}, network(3, 8, 16, 5, 0, 0)},
      {{10, 3}, network(3, 16, 5, 3, 0, 0)},
      {{400, 5_000}, network(4, 8, 400, 100, 0, 0)},
      {{5_000, 169}, network(4, 400, 100, 13, 0, 0)},
      {{8_192, 1_048_576}, network(4, 8, 8_192, 1_024, 0, 0)},
      {{8_192, 1_048_577}, network(4, 8, 8_192, 1_024, 0, 1)},
      {{1_048_576, 2_048}, network(4, 8_192, 1_024, 16, 0, 0)},
      {{1_048_577, 2_048}, network(4, 8_192, 1_024, 16, 1, 0)}
    ]
  end

  test "files give exactly the answers of the same bytes as binaries", %{dir: dir} do
    for {sizes, net} <- size_cases() do
      assert {byte_size(net.w1), byte_size(net.w2)} == sizes
      {w1, w2} = write_weights(dir, net, inspect(sizes))

      out = forward(net)
      assert forward_mmap(net, w1, w2) == out, inspect(sizes)
      assert fitness_mmap(net, w1, w2) == fitness(net), inspect(sizes)
      # A network that answers more than zeros, so that the bytes matter.
      assert N.popcount(out) > 0, inspect(sizes)

      # The small ones against the model too.
      if byte_size(net.w1) + byte_size(net.w2) < 10_000 do
        assert out == apply(R, :whole_io_forward, [net.inputs, net.w1, net.w2 | net.sizes])
        assert fitness(net) == apply(R, :whole_io_fitness, [net.inputs, net.targets, net.w1, net.w2 | net.sizes])
      end
    end
  end

  test "a file shorter than its matrix gives the network's zero answer", %{dir: dir} do
    net = network(4, 40, 30, 20, 0, 0)
    {w1, w2} = write_weights(dir, net)
    short_w1 = write(dir, "short_w1", binary_part(net.w1, 0, byte_size(net.w1) - 1))
    short_w2 = write(dir, "short_w2", binary_part(net.w2, 0, byte_size(net.w2) - 1))
    zero = <<0::size(4 * 3 * 8)>>

    for {a, b} <- [{short_w1, w2}, {w1, short_w2}] do
      assert forward_mmap(net, a, b) == zero
      # The zero output scored against the targets: their zero bits.
      assert fitness_mmap(net, a, b) == fitness(%{net | w2: <<>>})
      assert fitness_mmap(net, a, b) == apply(R, :whole_io_fitness, [net.inputs, net.targets, <<>>, <<>> | net.sizes])
    end

    # Targets one byte short: (0, total) however good the files are.
    short_targets = %{net | targets: binary_part(net.targets, 0, byte_size(net.targets) - 1)}
    assert fitness_mmap(short_targets, w1, w2) == {0, 80}
  end

  test "a missing or empty file raises sidecar_error naming it", %{dir: dir} do
    net = network(2, 16, 8, 8, 0, 0)
    {w1, w2} = write_weights(dir, net)
    missing = Path.join(dir, "missing")
    empty = write(dir, "empty", <<>>)

    for call <- [&forward_mmap/3, &fitness_mmap/3] do
      text = sidecar_error(fn -> call.(net, missing, w2) end)
      assert text =~ missing

      text = sidecar_error(fn -> call.(net, w1, empty) end)
      assert text =~ empty
      assert text =~ "empty weight sidecar"

      # Both are loaded; the first that fails is raised.
      assert sidecar_error(fn -> call.(net, empty, missing) end) =~ empty
      assert sidecar_error(fn -> call.(net, w1, dir) end) =~ dir
      assert sidecar_error(fn -> call.(net, "", w2) end) |> is_binary()
      assert sidecar_error(fn -> call.(net, w1 <> <<0>> <> "x", w2) end) =~ "interior NUL"
    end

    # The library answers normally afterwards.
    assert forward_mmap(net, w1, w2) == forward(net)
  end

  test "a path that names no regular file raises sidecar_error saying what it is", %{dir: dir} do
    net = network(2, 16, 8, 8, 0, 0)
    {w1, w2} = write_weights(dir, net)
    # A FIFO without a writer would hold a plain open for ever, /dev/zero
    # would be read until memory ran out.
    fifo = Path.join(dir, "fifo")
    {_, 0} = System.cmd("mkfifo", [fifo])

    for call <- [&forward_mmap/3, &fitness_mmap/3] do
      assert sidecar_error(fn -> call.(net, "/dev/zero", w2) end) ==
               "sidecar: /dev/zero: not a regular file (character device)"

      assert sidecar_error(fn -> call.(net, w1, fifo) end) == "sidecar: #{fifo}: not a regular file (FIFO)"
      assert sidecar_error(fn -> call.(net, w1, "/dev/null") end) =~ "not a regular file (character device)"
      assert sidecar_error(fn -> call.(net, w1, dir) end) == "sidecar: #{dir}: Is a directory (os error 21)"
    end

    assert forward_mmap(net, w1, w2) == forward(net)
  end

  test "paths that are not UTF-8 and sizes that overflow are badarg before any load", %{dir: dir} do
    net = network(1, 8, 8, 8, 0, 0)
    w2 = write(dir, "w2", net.w2)
    missing = Path.join(dir, "missing")
    assert_raise ArgumentError, fn -> forward_mmap(net, dir <> "/" <> <<0xFF>>, w2) end
    assert_raise ArgumentError, fn -> fitness_mmap(net, w2, dir <> <<0xC3>>) end

    two63 = 9_223_372_036_854_775_808

    assert_raise ArgumentError, fn ->
      N.whole_io_forward_mmap(<<>>, missing, missing, two63, 0, 0, two63)
    end

    assert_raise ArgumentError, fn ->
      N.whole_io_bit_fitness_mmap(<<>>, <<>>, missing, missing, 1, 16, two63, 0)
    end
  end

  test "each call reads the files afresh", %{dir: dir} do
    net = network(3, 24, 40, 30, 0, 0)
    {w1, w2} = write_weights(dir, net)
    assert forward_mmap(net, w1, w2) == forward(net)

    other = %{net | w2: bytes(byte_size(net.w2))}
    File.write!(w2, other.w2)
    assert forward_mmap(net, w1, w2) == forward(other)
    refute forward(other) == forward(net)
  end

  test "concurrent loads of the same files answer alike", %{dir: dir} do
    {_, net} = Enum.at(size_cases(), 2)
    {w1, w2} = write_weights(dir, net)
    want = {forward(net), fitness(net)}

    1..16
    |> Task.async_stream(fn _ -> {forward_mmap(net, w1, w2), fitness_mmap(net, w1, w2)} end, max_concurrency: 16)
    |> Enum.each(fn {:ok, answer} -> assert answer == want end)
  end
end
