defmodule SnnNetworkTest do
  # The whole-I/O majority network and the recurrent network through the VM,
  # against hand-worked networks and the independent model in SnnReference.
  use ExUnit.Case, async: true

  import Bitwise

  alias OrvaneCore.Snn.Native, as: N
  alias SnnReference, as: R

  setup do
    :rand.seed(:exsss, {21, 103, 120})
    :ok
  end

  defp bytes(n), do: :rand.bytes(n)
  defp rb(n_bits), do: R.row_bytes(n_bits)

  describe "whole-I/O network" do
    test "worked network: a unit fires on strictly more than half" do
      assert N.whole_io_forward(<<3>>, <<3>>, <<1>>, 1, 2, 1, 1) == <<1>>
      # One of two input bits agrees: exactly half, silent.
      assert N.whole_io_forward(<<3>>, <<1>>, <<1>>, 1, 2, 1, 1) == <<0>>
      # Two hidden units fire; an output row with one of them is exactly half.
      assert N.whole_io_forward(<<3>>, <<3, 3>>, <<0b01>>, 1, 2, 2, 1) == <<0>>
      assert N.whole_io_forward(<<3>>, <<3, 3>>, <<0b11>>, 1, 2, 2, 1) == <<1>>
    end

    test "only firing hidden units vote" do
      # Units 0 and 1 fire, unit 2 is silent: its W2 bit is never read.
      w1 = <<3, 3, 0>>

      for {w2, out} <- [{<<0b011>>, 1}, {<<0b111>>, 1}, {<<0b100>>, 0}, {<<0b101>>, 0}] do
        assert N.whole_io_forward(<<3>>, w1, w2, 1, 2, 3, 1) == <<out>>
      end
    end

    test "empty and degenerate sizes" do
      {inputs, w1, w2} = {bytes(16), bytes(64), bytes(64)}
      assert N.whole_io_forward(inputs, w1, w2, 0, 8, 8, 8) == <<>>
      assert N.whole_io_bit_fitness(inputs, bytes(4), w1, w2, 0, 8, 8, 8) == {0, 0}
      assert N.whole_io_forward(inputs, w1, w2, 4, 8, 8, 0) == <<>>
      assert N.whole_io_bit_fitness(inputs, bytes(4), w1, w2, 4, 8, 8, 0) == {0, 0}
      # No hidden unit, or no input bit: nothing fires.
      assert N.whole_io_forward(inputs, w1, w2, 4, 8, 0, 12) == <<0::64>>
      assert N.whole_io_forward(inputs, w1, <<-1::512>>, 4, 0, 8, 12) == <<0::64>>
    end

    test "short buffers give the all-zero output; short targets (0, total)" do
      # A network whose every hidden and output unit fires.
      {ns, ni, nh, no} = {3, 12, 5, 12}
      inputs = <<-1::size(ns * 2 * 8)>>
      w1 = <<-1::size(nh * 2 * 8)>>
      w2 = :binary.copy(<<0x1F>>, no)
      assert N.whole_io_forward(inputs, w1, w2, ns, ni, nh, no) == :binary.copy(<<0xFF, 0x0F>>, ns)

      zero = <<0::size(ns * 2 * 8)>>
      short = fn bin -> binary_part(bin, 0, byte_size(bin) - 1) end
      assert N.whole_io_forward(short.(inputs), w1, w2, ns, ni, nh, no) == zero
      assert N.whole_io_forward(inputs, short.(w1), w2, ns, ni, nh, no) == zero
      assert N.whole_io_forward(inputs, w1, short.(w2), ns, ni, nh, no) == zero

      # With W1 short the fitness counts the target bits that are 0 among the
      # first 12 of each row: 4 + 4, 8 + 2 and 4 + 0; the full network's
      # all-one output agrees with the 4 + 2 + 8 others.
      targets = <<0xF0, 0x00, 0x00, 0xF3, 0x0F, 0xFF>>
      assert N.whole_io_bit_fitness(inputs, targets, short.(w1), w2, ns, ni, nh, no) == {22, 36}
      assert N.whole_io_bit_fitness(inputs, targets, w1, w2, ns, ni, nh, no) == {14, 36}
      assert N.whole_io_bit_fitness(inputs, short.(targets), w1, w2, ns, ni, nh, no) == {0, 36}
    end

    test "n_out 12: the padding bits of the targets never count" do
      {ns, ni, nh, no} = {4, 20, 7, 12}
      {inputs, w1, w2} = {bytes(ns * 3), bytes(nh * 3), bytes(no)}
      out = N.whole_io_forward(inputs, w1, w2, ns, ni, nh, no)
      for <<_, high::4, _::4 <- out>>, do: assert(high == 0)

      targets = bytes(ns * 2)
      cleared = for <<a, b <- targets>>, into: <<>>, do: <<a, b &&& 0x0F>>
      set = for <<a, b <- targets>>, into: <<>>, do: <<a, b ||| 0xF0>>
      fitness = N.whole_io_bit_fitness(inputs, targets, w1, w2, ns, ni, nh, no)
      assert N.whole_io_bit_fitness(inputs, cleared, w1, w2, ns, ni, nh, no) == fitness
      assert N.whole_io_bit_fitness(inputs, set, w1, w2, ns, ni, nh, no) == fitness
    end

    test "extra bytes after any buffer change nothing" do
      {ns, ni, nh, no} = {5, 70, 9, 10}
      {inputs, w1, w2, t} = {bytes(ns * 9), bytes(nh * 9), bytes(no * 2), bytes(ns * 2)}
      out = N.whole_io_forward(inputs, w1, w2, ns, ni, nh, no)
      fit = N.whole_io_bit_fitness(inputs, t, w1, w2, ns, ni, nh, no)
      more = &(&1 <> bytes(33))
      assert N.whole_io_forward(more.(inputs), more.(w1), more.(w2), ns, ni, nh, no) == out
      assert N.whole_io_bit_fitness(more.(inputs), more.(t), more.(w1), more.(w2), ns, ni, nh, no) == fit
    end

    test "random networks match the model" do
      # Input widths around the 64-byte steps and partial bytes, hidden counts
      # that do and do not fill groups of four rows.
      for {ni, nh, no} <- [{1, 1, 1}, {7, 3, 9}, {64, 4, 8}, {511, 5, 3}, {512, 8, 17}, {515, 6, 12}, {1000, 9, 2}],
          ns <- [1, 3] do
        inputs = bytes(ns * rb(ni))
        w1 = bytes(nh * rb(ni))
        w2 = bytes(no * rb(nh))
        targets = bytes(ns * rb(no))
        want = R.whole_io_forward(inputs, w1, w2, ns, ni, nh, no)
        assert N.whole_io_forward(inputs, w1, w2, ns, ni, nh, no) == want, "#{ni}/#{nh}/#{no}"

        assert N.whole_io_bit_fitness(inputs, targets, w1, w2, ns, ni, nh, no) ==
                 R.whole_io_fitness(inputs, targets, w1, w2, ns, ni, nh, no)
      end
    end
  end

  describe "recurrent network" do
    # A random network with every buffer long enough.
    defp random_net(ns, rows_per_sample, ni, nh, no) do
      %{
        inputs: bytes(ns * rows_per_sample * rb(ni)),
        hidden: bytes(nh * (rb(ni) + rb(nh))),
        output: bytes(no * rb(nh))
      }
    end

    test "a unit with exactly half of its bits agreeing stays silent" do
      # Unit 0: both input bits agree, neither recurrent bit (2 of 4); unit 1
      # agrees on 3 of 4 and fires. State 0b10 is nearest output row 0.
      assert N.recurrent_predict(<<3>>, <<3, 3, 3, 1>>, <<0b10, 0b11>>, 1, 2, 2, 2, 1) == <<0>>
      assert N.recurrent_fitness(<<3>>, <<0>>, <<3, 3, 3, 1>>, <<0b10, 0b11>>, 1, 2, 2, 2, 1) == {1, 1}
    end

    test "steps 0 reads out the zero state for every sample" do
      {ns, ni, nh, no} = {6, 9, 10, 5}
      net = random_net(ns, 1, ni, nh, no)
      got = N.recurrent_predict(net.inputs, net.hidden, net.output, ns, ni, nh, no, 0)
      assert got == R.recurrent_predict(net.inputs, net.hidden, net.output, ns, ni, nh, no, 0)
      assert [_] = Enum.uniq(:binary.bin_to_list(got))
    end

    test "degenerate sizes" do
      net = random_net(4, 1, 8, 8, 3)
      targets = <<0, 1, 0, 2>>
      # n_out 0: every class 0.
      assert N.recurrent_predict(net.inputs, net.hidden, net.output, 4, 8, 8, 0, 3) == <<0, 0, 0, 0>>
      assert N.recurrent_fitness(net.inputs, targets, net.hidden, net.output, 4, 8, 8, 0, 3) == {2, 4}
      # n_samples 0.
      assert N.recurrent_predict(net.inputs, net.hidden, net.output, 0, 8, 8, 3, 3) == <<>>
      assert N.recurrent_fitness(net.inputs, targets, net.hidden, net.output, 0, 8, 8, 3, 3) == {0, 0}

      # n_hidden 0: every score 0; the largest key of the empty state's hash.
      h = R.fnv1a64(<<>>)
      best = Enum.max_by(0..6, &R.tie_key(h, &1))
      assert N.recurrent_predict(net.inputs, <<>>, <<>>, 4, 8, 0, 7, 2) == :binary.copy(<<best>>, 4)

      # n_in 0: only the recurrent bits decide.
      assert N.recurrent_predict(<<>>, net.hidden, net.output, 4, 0, 8, 3, 2) ==
               R.recurrent_predict(<<>>, net.hidden, net.output, 4, 0, 8, 3, 2)
    end

    test "buffers one byte short, or seq_len 0, give the zero answer" do
      {ns, ni, nh, no} = {3, 8, 8, 4}
      net = random_net(ns, 2, ni, nh, no)
      short = fn bin -> binary_part(bin, 0, byte_size(bin) - 1) end
      t = <<0, 1, 2>>

      assert N.recurrent_predict(net.inputs, short.(net.hidden), net.output, ns, ni, nh, no, 2) == <<0, 0, 0>>
      assert N.recurrent_fitness(net.inputs, t, short.(net.hidden), net.output, ns, ni, nh, no, 2) == {0, 3}
      assert N.recurrent_predict(net.inputs, net.hidden, short.(net.output), ns, ni, nh, no, 2) == <<0, 0, 0>>
      assert N.recurrent_fitness(net.inputs, short.(t), net.hidden, net.output, ns, ni, nh, no, 2) == {0, 3}
      seq_inputs = short.(net.inputs)
      assert N.recurrent_seq_predict(seq_inputs, net.hidden, net.output, ns, 2, ni, nh, no, true) == <<0, 0, 0>>

      for carry <- [true, false] do
        assert N.recurrent_seq_predict(net.inputs, net.hidden, net.output, ns, 0, ni, nh, no, carry) == <<0, 0, 0>>
        assert N.recurrent_seq_fitness(net.inputs, t, net.hidden, net.output, ns, 0, ni, nh, no, carry) == {0, 3}
      end
    end

    test "without carried state a sequence answers as its last row alone" do
      {ns, ni, nh, no} = {5, 12, 9, 6}
      net = random_net(ns, 3, ni, nh, no)
      row = rb(ni)
      last_rows = for s <- 0..(ns - 1), into: <<>>, do: binary_part(net.inputs, (3 * s + 2) * row, row)

      assert N.recurrent_seq_predict(net.inputs, net.hidden, net.output, ns, 3, ni, nh, no, false) ==
               N.recurrent_predict(last_rows, net.hidden, net.output, ns, ni, nh, no, 1)

      # One row per sample: carrying the state changes nothing, and equals
      # the plain network with one step.
      one = N.recurrent_seq_predict(last_rows, net.hidden, net.output, ns, 1, ni, nh, no, true)
      assert one == N.recurrent_seq_predict(last_rows, net.hidden, net.output, ns, 1, ni, nh, no, false)
      assert one == N.recurrent_predict(last_rows, net.hidden, net.output, ns, ni, nh, no, 1)
    end

    test "classes of 256 and more: predict answers the low byte, fitness never matches" do
      # The zero state agrees wholly with a zero row only: row 260 of 300.
      output = :binary.copy(<<0xFF, 0xFF>>, 260) <> <<0, 0>> <> :binary.copy(<<0xFF, 0xFF>>, 39)
      assert N.recurrent_predict(<<0>>, bytes(16 * 3), output, 1, 8, 16, 300, 0) == <<4>>

      for target <- [4, 255, 0] do
        assert N.recurrent_fitness(<<0>>, <<target>>, bytes(16 * 3), output, 1, 8, 16, 300, 0) == {0, 1}
      end
    end

    test "tied output rows: the larger key wins, whatever the index" do
      # Steps 0: the zero state of 16 bits; rows 3 and 5 are zero and tie.
      output = for k <- 0..7, into: <<>>, do: if(k in [3, 5], do: <<0, 0>>, else: <<k + 1, 0x80>>)
      h = R.fnv1a64(<<0, 0>>)
      want = if R.tie_key(h, 3) > R.tie_key(h, 5), do: 3, else: 5
      assert N.recurrent_predict(<<>>, bytes(32), output, 1, 0, 16, 8, 0) == <<want>>

      # All rows equal: every sample is a tie that its final state decides.
      {ns, ni, nh, no} = {24, 10, 12, 9}
      net = random_net(ns, 1, ni, nh, no)
      same = :binary.copy(<<0x5A, 0x03>>, no)
      got = N.recurrent_predict(net.inputs, net.hidden, same, ns, ni, nh, no, 2)
      assert got == R.recurrent_predict(net.inputs, net.hidden, same, ns, ni, nh, no, 2)
      assert length(Enum.uniq(:binary.bin_to_list(got))) > 1
    end

    test "padding bits of inputs, records and output rows are never read" do
      {ns, ni, nh, no} = {8, 5, 6, 4}
      net = random_net(ns, 1, ni, nh, no)
      # Records are one input byte (bits 5-7 padding) and one recurrent byte
      # (bits 6-7 padding); output rows one byte (bits 6-7 padding).
      clear = fn bin, keep -> for <<b <- bin>>, into: <<>>, do: <<b &&& keep>> end
      hidden = for <<i, r <- net.hidden>>, into: <<>>, do: <<i &&& 0x1F, r &&& 0x3F>>
      got = N.recurrent_predict(net.inputs, net.hidden, net.output, ns, ni, nh, no, 3)

      assert N.recurrent_predict(clear.(net.inputs, 0x1F), hidden, clear.(net.output, 0x3F), ns, ni, nh, no, 3) ==
               got
    end

    test "random networks match the model, on the blocked widths too" do
      # 1024 and 519 bits take the blocked agreement form; 1000 and 520 the
      # row-by-row form.
      shapes = [{1, 1, 1}, {3, 7, 5}, {1024, 9, 4}, {1000, 13, 3}, {3, 519, 6}, {8, 520, 2}, {16, 64, 11}]

      for {ni, nh, no} <- shapes do
        ns = 3
        net = random_net(ns, 2, ni, nh, no)
        plain_in = binary_part(net.inputs, 0, ns * rb(ni))
        want = R.recurrent_predict(plain_in, net.hidden, net.output, ns, ni, nh, no, 2)
        assert N.recurrent_predict(plain_in, net.hidden, net.output, ns, ni, nh, no, 2) == want, "#{ni}/#{nh}/#{no}"

        # Targets that hit some classes and miss others.
        targets = <<:binary.at(want, 0), :binary.at(want, 1) + 1, :binary.at(want, 2)>>

        assert N.recurrent_fitness(plain_in, targets, net.hidden, net.output, ns, ni, nh, no, 2) ==
                 R.recurrent_fitness(plain_in, targets, net.hidden, net.output, ns, ni, nh, no, 2)

        for carry <- [true, false] do
          want = R.recurrent_seq_predict(net.inputs, net.hidden, net.output, ns, 2, ni, nh, no, carry)
          assert N.recurrent_seq_predict(net.inputs, net.hidden, net.output, ns, 2, ni, nh, no, carry) == want

          assert N.recurrent_seq_fitness(net.inputs, targets, net.hidden, net.output, ns, 2, ni, nh, no, carry) ==
                   R.recurrent_seq_fitness(net.inputs, targets, net.hidden, net.output, ns, 2, ni, nh, no, carry)
        end
      end
    end
  end
end
