defmodule SnnNativeTest do
  # spikel's frame through the VM: every NIF on one main path and with each
  # argument of the wrong kind, empty binaries, the AVX-512 switch, sizes the
  # library refuses and calls it aborts.
  use ExUnit.Case, async: true

  alias OrvaneCore.Snn.Native, as: N

  import Bitwise

  @u64_max 18_446_744_073_709_551_615
  @two62 4_611_686_018_427_387_904
  @two63 9_223_372_036_854_775_808

  # Terms that each argument kind refuses.
  @bad %{
    bin: [[1, 2], :atom, 7, <<1::size(3)>>],
    u64: [-1, @u64_max + 1, 1.0, :one],
    u32: [-1, 4_294_967_296],
    i64: [@two63, -@two63 - 1, 1.0],
    bool: [nil, 1, :yes],
    path: [<<0xFF>>, <<0xC0, 0xAF>>, ~c"w1", :w1]
  }

  setup_all do
    dir = Path.join(System.tmp_dir!(), "snn_native_test_#{System.unique_integer([:positive])}")
    File.mkdir_p!(dir)
    on_exit(fn -> File.rm_rf!(dir) end)
    w1 = Path.join(dir, "w1")
    w2 = Path.join(dir, "w2")
    # The network of two input bits, one hidden and one output unit whose
    # input <<3>> fires both units.
    File.write!(w1, <<3>>)
    File.write!(w2, <<1>>)
    %{w1: w1, w2: w2}
  end

  # {nif, [{kind, argument of a good call}], answer of that call}. The answers
  # are worked by hand from the kernels' definitions.
  defp calls(%{w1: w1, w2: w2}) do
    [
      {:whole_io_forward, [bin: <<3>>, bin: <<3>>, bin: <<1>>, u64: 1, u64: 2, u64: 1, u64: 1], <<1>>},
      {:whole_io_bit_fitness, [bin: <<3>>, bin: <<1>>, bin: <<3>>, bin: <<1>>, u64: 1, u64: 2, u64: 1, u64: 1], {1, 1}},
      {:whole_io_forward_mmap, [bin: <<3>>, path: w1, path: w2, u64: 1, u64: 2, u64: 1, u64: 1], <<1>>},
      {:whole_io_bit_fitness_mmap,
       [bin: <<3>>, bin: <<0>>, path: w1, path: w2, u64: 1, u64: 2, u64: 1, u64: 1], {0, 1}},
      {:forward, [bin: <<1, 2>>, bin: <<1, 3>>, bin: <<255, 255>>], 14},
      {:hamming, [bin: <<255>>, bin: <<0, 255>>], 8},
      {:popcount, [bin: <<1, 3, 255>>], 11},
      {:encode, [bin: "abc", u64: 64], <<0x00, 0x09, 0x40, 0, 0, 0, 0, 0>>},
      {:event_pack, [bin: "abcdefghij", u64: 5, u64: 64], <<0, 0, 0, 0, 0x20, 0x01, 0, 0>>},
      {:ingest_pack, [bin: "abc", u64: 64], <<0, 0, 0x14, 0, 0x10, 0, 0, 0>>},
      {:flip_bits, [bin: <<0, 0, 0, 0>>, u32: 500_000, u64: 0], <<0xB9, 0x8B, 0xCC, 0x80>>},
      {:blend, [bin: <<0::64>>, bin: <<-1::64>>, u64: 0], <<-1::32, 0, -1::24>>},
      {:multi_forward, [bin: <<0xFF>>, bin: <<0xFF, 0x00, 0x0F>>, bin: <<0xFF>>], [8, -8, 0]},
      {:forward_predict, [bin: <<0>>, bin: <<255>>, bin: <<255>>, u64: 1, u64: 2, u64: 1], <<1>>},
      # One unit that fires from the zero state on input 0xFF and stays on;
      # output row 1 agrees with the firing unit.
      {:recurrent_predict,
       [bin: <<0xFF>>, bin: <<0xFF, 0>>, bin: <<0, 1>>, u64: 1, u64: 8, u64: 1, u64: 2, u64: 1], <<1>>},
      {:recurrent_fitness,
       [bin: <<0xFF>>, bin: <<1>>, bin: <<0xFF, 0>>, bin: <<0, 1>>, u64: 1, u64: 8, u64: 1, u64: 2, u64: 1], {1, 1}},
      {:recurrent_seq_predict,
       [bin: <<0xFF>>, bin: <<0xFF, 0>>, bin: <<0, 1>>, u64: 1, u64: 1, u64: 8, u64: 1, u64: 2, bool: true], <<1>>},
      {:recurrent_seq_fitness,
       [bin: <<0xFF>>, bin: <<0>>, bin: <<0xFF, 0>>, bin: <<0, 1>>, u64: 1, u64: 1, u64: 8, u64: 1, u64: 2,
        bool: false], {0, 1}},
      {:saops_run, [bin: <<0xF0>>, bin: <<0xF0>>, bin: <<0xFF>>, i64: 3], 24},
      # Rows 1 and 2 against w row 1 agree on 8 and 6 bits, twice.
      {:saops_bench, [bin: <<1, 2>>, bin: <<1>>, bin: <<0xFF>>, u64: 2, u64: 1, u64: 1, u64: 2], 28}
    ]
  end

  test "the table covers every NIF but avx512_active/0", ctx do
    names = for {name, args, _} <- calls(ctx), do: {name, length(args)}
    assert Enum.sort([{:avx512_active, 0} | names]) == Enum.sort(N.__nifs__())
  end

  test "each NIF answers its main path", ctx do
    for {name, args, answer} <- calls(ctx) do
      assert apply(N, name, Keyword.values(args)) == answer, "#{name}"
    end
  end

  test "an argument of the wrong kind raises badarg in every position", ctx do
    for {name, args, _} <- calls(ctx), {{kind, _}, pos} <- Enum.with_index(args), bad <- Map.fetch!(@bad, kind) do
      call = args |> Keyword.values() |> List.replace_at(pos, bad)

      assert badarg?(fn -> apply(N, name, call) end), "#{name} argument #{pos} = #{inspect(bad)}"
    end
  end

  test "the extreme values of each integer kind are accepted" do
    assert N.flip_bits(<<0x0F>>, 4_294_967_295, @u64_max) == <<0xF0>>
    assert N.blend(<<1>>, <<1>>, @u64_max) == <<1>>
    assert N.saops_run(<<1>>, <<1>>, <<1>>, -@two63) == 0
  end

  test "empty binaries are accepted by every binary argument", ctx do
    cases = [
      {:whole_io_forward, [<<>>, <<>>, <<>>, 0, 0, 0, 0], <<>>},
      # Weights too short for the sizes: the all-zero output.
      {:whole_io_forward, [<<0, 0>>, <<>>, <<>>, 2, 8, 1, 8], <<0, 0>>},
      {:whole_io_bit_fitness, [<<>>, <<>>, <<>>, <<>>, 0, 0, 0, 0], {0, 0}},
      {:whole_io_bit_fitness, [<<>>, <<>>, <<>>, <<>>, 2, 8, 1, 8], {0, 16}},
      {:whole_io_forward_mmap, [<<>>, ctx.w1, ctx.w2, 0, 0, 0, 0], <<>>},
      {:whole_io_bit_fitness_mmap, [<<>>, <<>>, ctx.w1, ctx.w2, 0, 0, 0, 0], {0, 0}},
      {:forward, [<<>>, <<>>, <<>>], 0},
      {:forward, [<<1>>, <<1>>, <<>>], 0},
      {:hamming, [<<>>, <<>>], 0},
      {:hamming, [<<>>, <<255>>], 0},
      {:popcount, [<<>>], 0},
      {:encode, [<<>>, 64], <<0, 0, 0, 0, 0, 0x20, 0, 0>>},
      {:event_pack, [<<>>, 5, 64], <<0::64>>},
      {:ingest_pack, [<<>>, 64], <<0::64>>},
      {:flip_bits, [<<>>, 1_000_000, 3], <<>>},
      {:blend, [<<>>, <<1, 2>>, 0], <<>>},
      {:blend, [<<1, 2>>, <<>>, 0], <<>>},
      {:multi_forward, [<<>>, <<>>, <<>>], []},
      {:forward_predict, [<<>>, <<>>, <<>>, 0, 0, 0], <<>>},
      {:recurrent_predict, [<<>>, <<>>, <<>>, 0, 0, 0, 0, 0], <<>>},
      {:recurrent_fitness, [<<>>, <<>>, <<>>, <<>>, 0, 0, 0, 0, 0], {0, 0}},
      {:recurrent_seq_predict, [<<>>, <<>>, <<>>, 0, 1, 0, 0, 0, true], <<>>},
      {:recurrent_seq_fitness, [<<>>, <<>>, <<>>, <<>>, 0, 1, 0, 0, 0, false], {0, 0}},
      {:saops_run, [<<>>, <<>>, <<>>, 5], 0},
      {:saops_bench, [<<>>, <<>>, <<>>, 0, 0, 0, 1], 0}
    ]

    for {name, args, answer} <- cases do
      assert apply(N, name, args) == answer, "#{name}#{inspect(args)}"
    end
  end

  test "avx512_active/0 answers the same boolean on every call and in every process" do
    first = N.avx512_active()
    assert is_boolean(first)
    assert Enum.all?(1..1000, fn _ -> N.avx512_active() == first end)

    1..32
    |> Task.async_stream(fn _ -> N.avx512_active() end, max_concurrency: 32)
    |> Enum.each(fn {:ok, answer} -> assert answer == first end)
  end

  test "sizes whose byte counts overflow 64 bits raise badarg" do
    cases = [
      # n_samples * n_out
      {:whole_io_forward, [<<>>, <<>>, <<>>, @two63, 0, 0, @two63]},
      {:whole_io_bit_fitness, [<<>>, <<>>, <<>>, <<>>, @two63, 0, 0, @two63]},
      # n_hidden * ceil(n_in / 8)
      {:whole_io_forward, [<<>>, <<>>, <<>>, 1, 16, @two63, 0]},
      # n_out * ceil(n_hidden / 8)
      {:whole_io_bit_fitness, [<<>>, <<>>, <<>>, <<>>, 0, 0, @u64_max, 16]},
      # n_samples * ceil(n_in / 8)
      {:whole_io_forward, [<<>>, <<>>, <<>>, @two62, 64, 0, 0]},
      # n_hidden * (ceil(n_in / 8) + ceil(n_hidden / 8))
      {:recurrent_predict, [<<>>, <<>>, <<>>, 1, 0, @two62, 0, 1]},
      {:recurrent_fitness, [<<>>, <<>>, <<>>, <<>>, 1, 0, @two62, 0, 1]},
      # n_samples * seq_len * ceil(n_in / 8)
      {:recurrent_seq_predict, [<<>>, <<>>, <<>>, 4_294_967_296, 4_294_967_296, 8, 0, 0, true]},
      {:recurrent_seq_fitness, [<<>>, <<>>, <<>>, <<>>, 4_294_967_296, 4_294_967_296, 8, 0, 0, false]}
    ]

    for {name, args} <- cases do
      assert badarg?(fn -> apply(N, name, args) end), "#{name}#{inspect(args)}"
    end
  end

  test "answers sized by a count the other arguments cannot use raise badarg" do
    sixteen = :binary.copy(<<0x5A>>, 16)
    cases = [
      # More samples than the inputs hold.
      {:whole_io_forward, [sixteen, <<>>, <<>>, 1 <<< 30, 8, 1, 8]},
      {:whole_io_forward, [<<1>>, <<>>, <<>>, 2, 8, 1, 8]},
      {:forward_predict, [sixteen, <<>>, <<>>, 1 <<< 30, 1, 1]},
      {:recurrent_predict, [sixteen, <<>>, <<>>, 1 <<< 30, 8, 1, 1, 1]},
      {:recurrent_seq_predict, [sixteen, <<>>, <<>>, 9, 2, 8, 1, 1, true]},
      # Samples of no input bytes past the bound.
      {:forward_predict, [<<>>, <<>>, <<>>, @two62, 0, 0]},
      {:whole_io_forward, [<<>>, <<>>, <<>>, 65_537, 0, 0, 1]},
      {:recurrent_seq_predict, [<<>>, <<>>, <<>>, @two62, 1, 0, 0, 0, true]},
      {:forward_predict, [<<>>, <<>>, <<>>, @two63, 0, 0]},
      {:whole_io_forward, [<<>>, <<>>, <<>>, @two63, 0, 0, 1]},
      {:recurrent_predict, [<<>>, <<>>, <<>>, @two63, 0, 0, 0, 0]},
      {:recurrent_seq_predict, [<<>>, <<>>, <<>>, @u64_max, 1, 0, 0, 0, false]},
      # Encoder widths past 2^26 bits.
      {:encode, [<<>>, 1 <<< 32]},
      {:encode, [<<>>, @u64_max]},
      {:event_pack, [<<>>, 5, @u64_max]},
      {:ingest_pack, [<<1>>, (1 <<< 26) + 1]}
    ]

    for {name, args} <- cases do
      assert badarg?(fn -> apply(N, name, args) end), "#{name}#{inspect(args)}"
    end

    assert byte_size(N.whole_io_forward(sixteen, <<>>, <<>>, 16, 8, 1, 8)) == 16
    assert byte_size(N.whole_io_forward(<<>>, <<>>, <<>>, 65_536, 0, 0, 1)) == 65_536
    assert byte_size(N.recurrent_seq_predict(sixteen, <<>>, <<>>, 8, 2, 8, 1, 1, true)) == 8
    assert byte_size(N.encode("abc", 1 <<< 26)) == 1 <<< 23
  end

  test "a large popcount leaves the normal scheduler" do
    big = :binary.copy(<<0x0F>>, 256 * 1024 * 1024)
    assert {1_073_741_824, []} = LongSchedule.run(fn -> N.popcount(big) end)
    assert N.popcount(<<0x0F, 1>>) == 5
  end

  test "answers that cannot be allocated raise nif_panicked and the library answers afterwards" do
    cases = [
      # A binary the VM cannot give: one sample of 2^62 output bits.
      {:whole_io_forward, [<<0>>, <<>>, <<>>, 1, 8, 0, @two62]},
      # Byte counts beyond the signed 64-bit range.
      {:forward_predict, [<<0>>, <<>>, <<>>, 1, 1_152_921_504_606_846_976, 1]}
    ]

    for {name, args} <- cases do
      assert catch_error(apply(N, name, args)) == :nif_panicked, "#{name}#{inspect(args)}"
      assert N.forward_predict(<<0>>, <<255>>, <<255>>, 1, 2, 1) == <<1>>
      assert N.popcount(<<1, 3, 255>>) == 11
    end
  end

  defp badarg?(fun) do
    fun.()
    false
  rescue
    ArgumentError -> true
  end
end
