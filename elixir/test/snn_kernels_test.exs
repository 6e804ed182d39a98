defmodule SnnKernelsTest do
  # The counting kernels, encoders, mutation, multi-row agreement and
  # nearest-row prediction of spikel, against hand-worked bytes and the
  # independent model in SnnReference.
  use ExUnit.Case, async: true

  import Bitwise

  alias OrvaneCore.Snn.Native, as: N
  alias SnnReference, as: R

  setup do
    :rand.seed(:exsss, {21, 102, 105})
    :ok
  end

  defp bytes(n), do: :rand.bytes(n)
  defp invert(bin), do: for(<<b <- bin>>, into: <<>>, do: <<bnot(b) &&& 0xFF>>)
  defp hex(bin), do: Base.decode16!(String.replace(bin, " ", ""), case: :lower)

  # Lengths around the 4-, 16-, 64-, 128-, 256- and 512-byte steps.
  @lengths [0, 1, 3, 4, 7, 8, 15, 16, 17, 63, 64, 65, 127, 128, 129, 255, 256, 257, 511, 512, 513, 640, 1023, 1024,
            1025, 1100]

  describe "forward/3, hamming/2, popcount/1" do
    test "worked cases" do
      w = <<0x5A, 0x00, 0xFF, 0x13>>
      ones = <<-1::32>>

      cases = [
        {N.forward(w, w, ones), 32},
        {N.forward(invert(w), w, ones), -32},
        {N.forward(w, invert(w), <<0::32>>), 0},
        {N.forward(<<1, 2, 3>>, <<1, 2, 3>>, <<1>>), 1},
        # Only the first 3 bytes of each: the mask's last 6 bytes and the
        # inputs' tails would each move the score.
        {N.forward(<<0, 0, 0, 255, 255>>, <<0, 0, 0>>, <<-1::72>>), 24},
        {N.forward(<<0, 0, 0>>, <<0, 0, 0, 0, 0, 0, 0, 0, 0>>, <<-1::40>>), 24},
        {N.hamming(<<255>>, <<0, 255>>), 8},
        {N.hamming(<<0b1010_0001, 7>>, <<0b0010_0000>>), 2},
        {N.popcount(<<1, 3, 255>>), 11},
        {N.popcount(<<-1::8000>>), 8000}
      ]

      for {{got, want}, i} <- Enum.with_index(cases), do: assert(got == want, "case #{i}")
    end

    test "every length across the step boundaries matches the model" do
      for n <- @lengths do
        {x, w, mask} = {bytes(n), bytes(n), bytes(n)}
        # Unequal lengths cut to the shortest.
        assert N.forward(x <> "tail", w, mask <> <<255>>) == R.masked(x, w, mask), "forward #{n}"
        assert N.forward(x, x, <<-1::size(8 * n)>>) == 8 * n
        assert N.forward(x, invert(x), <<-1::size(8 * n)>>) == -8 * n
        assert N.hamming(x, w <> "xyz") == R.hamming(x, w), "hamming #{n}"
        assert N.popcount(x) == R.popcount(x), "popcount #{n}"
      end
    end
  end

  describe "encoders" do
    test "worked examples with 64 bits" do
      cases = [
        {N.encode("abc", 64), "00 09 40 00 00 00 00 00"},
        {N.encode("ABC", 64), "00 09 40 00 00 00 00 00"},
        {N.encode("", 64), "00 00 00 00 00 20 00 00"},
        {N.event_pack("abcdefghij", 5, 64), "00 00 00 00 20 01 00 00"},
        {N.ingest_pack("abc", 64), "00 00 14 00 10 00 00 00"}
      ]

      for {got, want} <- cases, do: assert(got == hex(want))
    end

    test "n_bits 0 gives an empty binary; other widths hold n_bits div 8 bytes" do
      for text <- ["", "x", "some longer text", :binary.copy(<<0>>, 40)] do
        assert N.encode(text, 0) == <<>>
        assert N.event_pack(text, 5, 0) == <<>>
        assert N.ingest_pack(text, 0) == <<>>

        for n_bits <- [1, 7, 8, 12, 63, 100, 1000] do
          for got <- [N.encode(text, n_bits), N.event_pack(text, 5, n_bits), N.ingest_pack(text, n_bits)] do
            assert byte_size(got) == div(n_bits, 8)
          end

          assert N.encode(text, n_bits) == R.encode(text, n_bits)
          assert N.ingest_pack(text, n_bits) == R.ingest_pack(text, n_bits)
        end
      end
    end

    test "encode folds only A to Z" do
      assert N.encode("STRASSE", 256) == N.encode("strasse", 256)
      assert N.encode("StRaSsE", 256) == N.encode("strasse", 256)
      # The bytes of É (C3 89) and é (C3 A9) are hashed as they are.
      refute N.encode("É", 256) == N.encode("é", 256)
      # @ and [ lie just outside A to Z.
      refute N.encode("@[", 256) == N.encode("`{", 256)
      assert N.encode("É", 256) == R.encode("É", 256)
    end

    test "encode sets at most one bit for one byte and exactly one for the empty text" do
      for b <- 0..255 do
        assert N.popcount(N.encode(<<b>>, 64)) <= 1
      end

      assert N.popcount(N.encode("", 4096)) == 1
    end

    test "event_pack reads only whole records of at least 5 bytes" do
      events = "abcdefghijKL"
      assert N.event_pack(events, 4, 64) == <<0::64>>
      assert N.event_pack(events, 18_446_744_073_709_551_615, 64) == <<0::64>>
      assert N.event_pack("abcd", 5, 64) == <<0::64>>
      # The records at 0 and 5; the last 2 bytes are not read.
      assert N.event_pack(events, 5, 64) == N.event_pack("abcdefghij", 5, 64)
      # Bytes 5 and up of a record take no part.
      assert N.event_pack("abcdeXYZfghijUVW", 8, 64) == N.event_pack("abcdefghij", 5, 64)
      assert N.event_pack(events, 12, 64) == R.event_pack(events, 12, 64)
    end

    test "ingest_pack takes only the low 16 bits of the position" do
      first = bytes(65_536)
      assert N.ingest_pack(first <> binary_part(first, 0, 1), 4096) == N.ingest_pack(first, 4096)
    end

    test "random inputs match the model" do
      for n <- [0, 1, 2, 5, 9, 64, 333], n_bits <- [8, 64, 100, 1000, 4096] do
        text = bytes(n)
        assert N.encode(text, n_bits) == R.encode(text, n_bits), "encode #{n} #{n_bits}"
        assert N.ingest_pack(text, n_bits) == R.ingest_pack(text, n_bits), "ingest #{n} #{n_bits}"

        for stride <- [5, 6, 13] do
          assert N.event_pack(text, stride, n_bits) == R.event_pack(text, stride, n_bits)
        end
      end
    end
  end

  describe "flip_bits/3 and blend/3" do
    @u32_max 4_294_967_295

    test "worked examples" do
      assert N.flip_bits(<<0::32>>, 500_000, 0) == hex("b9 8b cc 80")
      assert N.flip_bits(<<0::32>>, 500_000, 1) == hex("b9 8b cc 80")
      assert N.flip_bits(<<0::16>>, 1_000_000, 12_345) == hex("ff ff")
      assert N.blend(<<0::64>>, <<-1::64>>, 0) == hex("ff ff ff ff 00 ff ff ff")
      assert N.blend(<<0::64>>, <<-1::64>>, 42) == hex("ff ff ff 00 00 00 ff 00")
    end

    test "rates 0, 10^6 and 2^32 - 1" do
      bits = bytes(100)
      assert N.flip_bits(bits, 0, 9) == bits
      assert N.flip_bits(bits, 1_000_000, 9) == invert(bits)
      assert N.flip_bits(bits, @u32_max, 9) == invert(bits)
      assert N.flip_bits(<<>>, 500_000, 9) == <<>>
    end

    test "seeds 2k and 2k + 1 start alike; answers repeat" do
      bits = bytes(37)

      for k <- [0, 21, 0x7FFF_FFFF_FFFF_FFFF] do
        assert N.flip_bits(bits, 300_000, 2 * k) == N.flip_bits(bits, 300_000, 2 * k + 1)
        assert N.blend(bits, invert(bits), 2 * k) == N.blend(bits, invert(bits), 2 * k + 1)
      end

      assert N.flip_bits(bits, 300_000, 5) == N.flip_bits(bits, 300_000, 5)
      refute N.flip_bits(bits, 300_000, 5) == N.flip_bits(bits, 300_000, 7)
    end

    test "blend answers the shorter length and takes whole bytes" do
      a = bytes(3)
      assert byte_size(N.blend(a, bytes(5), 1)) == 3
      assert byte_size(N.blend(bytes(5), a, 1)) == 3
      assert N.blend(a, a, 77) == a
      assert N.blend(a, <<>>, 77) == <<>>

      for <<b <- N.blend(<<0::800>>, <<-1::800>>, 3)>>, do: assert(b in [0, 255])
    end

    test "random inputs match the model" do
      for n <- [1, 2, 8, 9, 64, 200], rate <- [1, 1000, 123_456, 999_999], seed <- [0, 3, 0xDEAD_BEEF_0000_0001] do
        bits = bytes(n)
        assert N.flip_bits(bits, rate, seed) == R.flip_bits(bits, rate, seed), "flip #{n} #{rate} #{seed}"
        other = bytes(n + rem(seed, 3))
        assert N.blend(bits, other, seed) == R.blend(bits, other, seed)
      end
    end
  end

  describe "multi_forward/3" do
    test "edge cases" do
      x = <<0x0F, 0xF0, 0xAA, 0x55>>
      ones = <<-1::32>>
      assert N.multi_forward(<<>>, bytes(16), ones) == []
      assert N.multi_forward(x, binary_part(x, 0, 3), ones) == []
      # Two and a half rows: two scores.
      assert N.multi_forward(x, x <> invert(x) <> <<1, 2>>, ones) == [32, -32]
      assert N.multi_forward(x, x <> invert(x) <> bytes(4), <<>>) == [0, 0, 0]
      # A shorter mask limits x and every row to its bytes.
      assert N.multi_forward(x, <<0x0F, 0, 0, 0>> <> invert(x), <<255>>) == [8, -8]
      # A longer mask's extra bytes count neither for A nor for M.
      assert N.multi_forward(x, x, ones <> <<255, 255>>) == [32]
    end

    test "random shapes match the model" do
      for len <- [1, 3, 4, 63, 64, 65, 128, 130, 256, 300], rows <- [1, 2, 3, 4, 5, 8, 9] do
        x = bytes(len)
        weights = bytes(len * rows + rem(len * rows, 7))

        for mask <- [bytes(len), bytes(len + 5), bytes(div(len, 2)), <<-1::size(len * 8)>>] do
          assert N.multi_forward(x, weights, mask) == R.multi_forward(x, weights, mask), "#{len} x #{rows}"
        end
      end
    end
  end

  describe "forward_predict/6" do
    test "edge cases" do
      ff = <<255>>
      assert N.forward_predict(bytes(8), bytes(8), ff, 0, 2, 1) == <<>>
      assert N.forward_predict(bytes(8), bytes(8), ff, 5, 0, 1) == <<0::40>>
      # row_bytes 0: every row scores 0 and the keys of the samples' (empty)
      # hash decide.
      assert N.forward_predict(bytes(8), bytes(8), ff, 3, 1, 0) == <<0, 0, 0>>
      assert N.forward_predict(bytes(8), bytes(8), ff, 3, 2, 0) == <<0, 0, 0>>
      assert N.forward_predict(bytes(8), bytes(8), ff, 3, 4, 0) == <<3, 3, 3>>
      # Two identical rows tie on both samples; the samples' hashes decide.
      assert N.forward_predict(<<0x00, 0xFF>>, <<0x5C, 0x5C>>, ff, 2, 2, 1) == <<0, 1>>
      # A row past the weights is empty and scores 0, above the stored -8.
      assert N.forward_predict(<<0>>, ff, ff, 1, 2, 1) == <<1>>
      # A unique best row wins whatever the keys.
      assert N.forward_predict(<<0x0F, 0x0E>>, <<0x0E, 0x0F, 0x1F>>, ff, 2, 3, 1) == <<1, 0>>
      # Samples past the inputs are refused: the answer would be sized by the
      # count alone.
      assert_raise ArgumentError, fn -> N.forward_predict(<<0x33>>, bytes(5), ff, 4, 5, 1) end
      assert_raise ArgumentError, fn -> N.forward_predict(<<0x33>>, bytes(5), ff, 1 <<< 30, 5, 16) end
      assert <<_>> = N.forward_predict(<<0x33>>, bytes(5), ff, 1, 5, 16)
    end

    test "a mask shorter than the rows, or none, limits the score" do
      inputs = <<1, 2, 3, 4>>
      weights = <<1, 0, 0, 0>> <> <<0, 2, 3, 4>>
      assert N.forward_predict(inputs, weights, <<255>>, 1, 2, 4) == <<0>>
      assert N.forward_predict(inputs, weights, <<0, 255, 255, 255>>, 1, 2, 4) == <<1>>
      # An empty mask: every score 0, every sample a tie decided by its hash.
      for _ <- 1..5 do
        inputs = bytes(8)
        got = N.forward_predict(inputs, bytes(24), <<>>, 4, 3, 2)
        assert got == R.forward_predict(inputs, <<>>, <<>>, 4, 3, 2)
      end
    end

    test "the answer byte is the row index modulo 256" do
      # Row r holds r in 16 bits, so row `best` alone equals the sample.
      rows = for r <- 0..301, into: <<>>, do: <<r::16>>

      for best <- [0, 255, 256, 300] do
        assert N.forward_predict(<<best::16>>, rows, <<-1::16>>, 1, 302, 2) == <<rem(best, 256)>>
      end
    end

    test "huge row widths clamp samples and rows to the buffers" do
      two63 = 9_223_372_036_854_775_808
      inputs = <<0xF0, 0x0F>>
      weights = <<0xF0, 0x0F, 0x00>>
      mask = <<255, 255>>

      # The two input bytes are the start of one sample; a second one is not
      # in them.
      for rb <- [two63, 18_446_744_073_709_551_615] do
        assert N.forward_predict(inputs, weights, mask, 1, 2, rb) == R.forward_predict(inputs, weights, mask, 1, 2, rb)
        assert_raise ArgumentError, fn -> N.forward_predict(inputs, weights, mask, 3, 2, rb) end
      end
    end

    test "random shapes match the model on every path" do
      # Rows of 64 bytes take the tiled kernel; 16 + 8 + 3 samples leave every
      # tile kind; the other widths and short buffers take the other paths.
      shapes = [
        {27, 5, 64},
        {40, 9, 64},
        {16, 1, 64},
        {7, 3, 64},
        {12, 4, 1},
        {9, 6, 3},
        {5, 5, 65},
        {3, 4, 300},
        {20, 30, 2}
      ]

      for {ns, nr, rb} <- shapes, short <- [0, 1] do
        # Inputs short of a whole last sample; one-byte samples cannot be.
        inputs = bytes(ns * rb - if(rb > 1, do: short, else: 0))
        weights = bytes(nr * rb - short)

        for mask <- [bytes(rb), <<-1::size(rb * 8)>>, bytes(div(rb, 2))] do
          assert N.forward_predict(inputs, weights, mask, ns, nr, rb) ==
                   R.forward_predict(inputs, weights, mask, ns, nr, rb),
                 "#{ns} samples, #{nr} rows of #{rb}, #{short} short"
        end
      end
    end

    test "ties are broken by the sample's content" do
      # Every row equal: all tie, and the winner moves with the sample.
      weights = :binary.copy(<<0xAB, 0xCD>>, 6)
      inputs = bytes(2 * 64)
      got = N.forward_predict(inputs, weights, <<-1::16>>, 64, 6, 2)
      assert got == R.forward_predict(inputs, weights, <<-1::16>>, 64, 6, 2)
      assert length(Enum.uniq(:binary.bin_to_list(got))) > 1
      # The same sample gives the same answer wherever it stands.
      assert N.forward_predict(binary_part(inputs, 10, 2), weights, <<-1::16>>, 1, 6, 2) == binary_part(got, 5, 1)
    end
  end
end
