defmodule SnnReference do
  @moduledoc false
  # An independent model of spikel's kernels, written from their definitions
  # with plain integers and lists, to compare the NIFs with on small sizes.
  #
  # A bit row is handled as a non-negative integer read little-endian from its
  # bytes: bit k of the row is bit (k mod 8) of byte (k div 8), which is bit k
  # of that integer.
  import Bitwise

  @m 0xFFFFFFFFFFFFFFFF

  # --- bits

  def int(bin), do: :binary.decode_unsigned(bin, :little)
  def bytes_of(int, n_bytes), do: <<int::little-size(n_bytes * 8)>>
  def row_bytes(n_bits), do: div(n_bits + 7, 8)
  def ones(n), do: (1 <<< n) - 1

  def popcount(bin), do: for(<<b <- bin>>, reduce: 0, do: (acc -> acc + pop8(b)))
  defp pop8(b), do: for(k <- 0..7, reduce: 0, do: (acc -> acc + (b >>> k &&& 1)))
  defp pop(int), do: popcount(:binary.encode_unsigned(int))

  def hamming(a, b) do
    n = min(byte_size(a), byte_size(b))
    pop(bxor(int(binary_part(a, 0, n)), int(binary_part(b, 0, n))))
  end

  # Agreements minus disagreements inside the mask over the first bytes that
  # all three binaries hold.
  def masked(x, w, mask) do
    n = Enum.min([byte_size(x), byte_size(w), byte_size(mask)])
    [x, w, mask] = for b <- [x, w, mask], do: int(binary_part(b, 0, n))
    m = pop(mask)
    a = pop(mask &&& bnot(bxor(x, w)) &&& ones(8 * n))
    2 * a - m
  end

  # Equal bits among the first n bits of two rows (as integers).
  def agree(a, b, n), do: n - pop(bxor(a, b) &&& ones(n))

  # --- hashes and generators

  def fnv1a64(bytes) do
    for <<b <- bytes>>, reduce: 0xCBF29CE484222325 do
      h -> bxor(h, b) * 0x100000001B3 &&& @m
    end
  end

  def tie_key(h, r) do
    z = bxor(h, r) + 0x9E3779B97F4A7C15 &&& @m
    z = bxor(z, z >>> 30) * 0xBF58476D1CE4E5B9 &&& @m
    z = bxor(z, z >>> 27) * 0x94D049BB133111EB &&& @m
    bxor(z, z >>> 31)
  end

  def xorshift(x) do
    x = bxor(x, x >>> 12)
    x = bxor(x, x <<< 25) &&& @m
    bxor(x, x >>> 27)
  end

  # --- encoders

  defp hashed_bits(n_bits, hashes) do
    n_bytes = div(n_bits, 8)

    if n_bytes == 0 do
      <<>>
    else
      acc =
        for h <- hashes, rem(h, n_bits) < 8 * n_bytes, reduce: 0 do
          acc -> acc ||| 1 <<< rem(h, n_bits)
        end

      bytes_of(acc, n_bytes)
    end
  end

  def encode(_text, 0), do: <<>>

  def encode(text, n_bits) do
    folded = for <<b <- text>>, into: <<>>, do: <<if(b in ?A..?Z, do: b + 32, else: b)>>
    padded = " " <> folded <> " "

    hashes =
      if text == "",
        do: [fnv1a64(padded)],
        else: for(p <- 0..(byte_size(text) - 1), do: fnv1a64(binary_part(padded, p, 3)))

    hashed_bits(n_bits, hashes)
  end

  def event_pack(events, stride, n_bits) do
    hashes =
      if n_bits == 0 or stride < 5 or byte_size(events) < stride,
        do: [],
        else: for(i <- 0..(div(byte_size(events), stride) - 1), do: fnv1a64(binary_part(events, i * stride, 5)))

    hashed_bits(n_bits, hashes)
  end

  def ingest_pack(bytes, n_bits) do
    hashes =
      for {b, j} <- Enum.with_index(:binary.bin_to_list(bytes)),
          do: fnv1a64(<<rem(j, 256), rem(div(j, 256), 256), b>>)

    hashed_bits(n_bits, hashes)
  end

  # --- mutation and crossover

  def flip_bits(bits, 0, _seed), do: bits

  def flip_bits(bits, rate, seed) do
    {flips, _} =
      Enum.map_reduce(0..(8 * byte_size(bits) - 1)//1, seed ||| 1, fn k, s ->
        s = xorshift(s)
        draw = s * 0x2545F4914F6CDD1D &&& @m
        {if(rem(draw, 1_000_000) < rate, do: 1 <<< k, else: 0), s}
      end)

    bytes_of(bxor(int(bits), Enum.sum(flips)), byte_size(bits))
  end

  def blend(a, b, seed) do
    n = min(byte_size(a), byte_size(b))

    {bytes, _} =
      Enum.map_reduce(0..(n - 1)//1, seed ||| 1, fn i, s ->
        s = xorshift(s)
        {if((s &&& 1) == 1, do: :binary.at(b, i), else: :binary.at(a, i)), s}
      end)

    :binary.list_to_bin(bytes)
  end

  # --- multi-row agreement and nearest-row prediction

  def multi_forward(x, weights, mask) do
    lx = byte_size(x)

    if lx == 0 or byte_size(weights) < lx,
      do: [],
      else: for(r <- 0..(div(byte_size(weights), lx) - 1), do: masked(x, binary_part(weights, r * lx, lx), mask))
  end

  # Bytes [i*len, (i+1)*len) of bin, both ends clamped to its size.
  def clamped(bin, i, len) do
    from = min(i * len, byte_size(bin))
    to = min((i + 1) * len, byte_size(bin))
    binary_part(bin, from, to - from)
  end

  def forward_predict(inputs, weights, mask, n_samples, n_rows, row_bytes) do
    for i <- 0..(n_samples - 1)//1, into: <<>> do
      sample = clamped(inputs, i, row_bytes)

      if n_rows == 0 do
        <<0>>
      else
        scores = for r <- 0..(n_rows - 1), do: {masked(sample, clamped(weights, r, row_bytes), mask), r}
        <<pick(scores, sample)::8>>
      end
    end
  end

  # The best-scoring row; among tied rows the largest tie key, then the lowest
  # index (max_by keeps the first of equal keys).
  defp pick(scores, hashed) do
    {best, _} = Enum.max_by(scores, &elem(&1, 0))

    case for({^best, r} <- scores, do: r) do
      [r] ->
        r

      tied ->
        h = fnv1a64(hashed)
        Enum.max_by(tied, &tie_key(h, &1))
    end
  end

  # --- whole-I/O network

  def whole_io_forward(inputs, w1, w2, ns, ni, nh, no) do
    {ir, hr, orow} = {row_bytes(ni), row_bytes(nh), row_bytes(no)}

    if byte_size(inputs) < ns * ir or byte_size(w1) < nh * ir or byte_size(w2) < no * hr do
      <<0::size(ns * orow * 8)>>
    else
      for s <- 0..(ns - 1)//1, into: <<>> do
        x = int(binary_part(inputs, s * ir, ir))

        firing =
          for i <- 0..(nh - 1)//1, 2 * agree(x, int(binary_part(w1, i * ir, ir)), ni) - ni > 0, do: i

        out =
          if firing == [] do
            0
          else
            for j <- 0..(no - 1)//1, reduce: 0 do
              acc ->
                row = int(binary_part(w2, j * hr, hr))
                c = Enum.count(firing, &((row >>> &1 &&& 1) == 1))
                if 2 * c - length(firing) > 0, do: acc ||| 1 <<< j, else: acc
            end
          end

        bytes_of(out, orow)
      end
    end
  end

  def whole_io_fitness(inputs, targets, w1, w2, ns, ni, nh, no) do
    orow = row_bytes(no)

    if byte_size(targets) < ns * orow do
      {0, ns * no}
    else
      out = whole_io_forward(inputs, w1, w2, ns, ni, nh, no)

      agreeing =
        for s <- 0..(ns - 1)//1, reduce: 0 do
          acc -> acc + agree(int(clamped(out, s, orow)), int(clamped(targets, s, orow)), no)
        end

      {agreeing, ns * no}
    end
  end

  # --- recurrent network

  defmodule Net do
    @moduledoc false
    defstruct [:hidden_w, :output_w, :n_in, :n_hidden, :n_out]
  end

  defp net(hw, ow, ni, nh, no), do: %Net{hidden_w: hw, output_w: ow, n_in: ni, n_hidden: nh, n_out: no}

  defp recurrent_sizes_ok?(%Net{} = n) do
    byte_size(n.output_w) >= n.n_out * row_bytes(n.n_hidden) and
      byte_size(n.hidden_w) >= n.n_hidden * (row_bytes(n.n_in) + row_bytes(n.n_hidden))
  end

  defp step(%Net{n_in: ni, n_hidden: nh} = n, x, state) do
    {ib, hb} = {row_bytes(ni), row_bytes(nh)}

    for j <- 0..(nh - 1)//1, reduce: 0 do
      acc ->
        <<win::binary-size(ib), wrec::binary-size(hb), _::binary>> = binary_part(n.hidden_w, j * (ib + hb), ib + hb)
        s = 2 * (agree(x, int(win), ni) + agree(state, int(wrec), nh)) - ni - nh
        if s > 0, do: acc ||| 1 <<< j, else: acc
    end
  end

  defp readout(%Net{n_hidden: nh, n_out: no} = n, state) do
    hb = row_bytes(nh)

    if no == 0 do
      0
    else
      scores = for k <- 0..(no - 1), do: {2 * agree(state, int(clamped(n.output_w, k, hb)), nh) - nh, k}
      pick(scores, bytes_of(state, hb))
    end
  end

  defp plain_classes(inputs, %Net{} = n, ns, steps) do
    ib = row_bytes(n.n_in)

    for s <- 0..(ns - 1)//1 do
      x = int(binary_part(inputs, s * ib, ib))
      readout(n, Enum.reduce(1..steps//1, 0, fn _, st -> step(n, x, st) end))
    end
  end

  defp seq_classes(inputs, %Net{} = n, ns, seq_len, carry) do
    ib = row_bytes(n.n_in)

    for s <- 0..(ns - 1)//1 do
      final =
        Enum.reduce(0..(seq_len - 1)//1, 0, fn t, st ->
          x = int(binary_part(inputs, (s * seq_len + t) * ib, ib))
          step(n, x, if(carry, do: st, else: 0))
        end)

      readout(n, final)
    end
  end

  defp class_bytes(classes), do: for(c <- classes, into: <<>>, do: <<c::8>>)

  defp matches(classes, targets) do
    {Enum.count(Enum.zip(classes, :binary.bin_to_list(targets)), fn {c, t} -> c == t end), length(classes)}
  end

  def recurrent_predict(inputs, hw, ow, ns, ni, nh, no, steps) do
    n = net(hw, ow, ni, nh, no)

    if recurrent_sizes_ok?(n) and byte_size(inputs) >= ns * row_bytes(ni),
      do: class_bytes(plain_classes(inputs, n, ns, steps)),
      else: <<0::size(ns * 8)>>
  end

  def recurrent_fitness(inputs, targets, hw, ow, ns, ni, nh, no, steps) do
    n = net(hw, ow, ni, nh, no)

    if recurrent_sizes_ok?(n) and byte_size(targets) >= ns and byte_size(inputs) >= ns * row_bytes(ni),
      do: matches(plain_classes(inputs, n, ns, steps), targets),
      else: {0, ns}
  end

  defp seq_ok?(n, inputs, ns, seq_len),
    do: recurrent_sizes_ok?(n) and seq_len >= 1 and byte_size(inputs) >= ns * seq_len * row_bytes(n.n_in)

  def recurrent_seq_predict(inputs, hw, ow, ns, seq_len, ni, nh, no, carry) do
    n = net(hw, ow, ni, nh, no)

    if seq_ok?(n, inputs, ns, seq_len),
      do: class_bytes(seq_classes(inputs, n, ns, seq_len, carry)),
      else: <<0::size(ns * 8)>>
  end

  def recurrent_seq_fitness(inputs, targets, hw, ow, ns, seq_len, ni, nh, no, carry) do
    n = net(hw, ow, ni, nh, no)

    if seq_ok?(n, inputs, ns, seq_len) and byte_size(targets) >= ns,
      do: matches(seq_classes(inputs, n, ns, seq_len, carry), targets),
      else: {0, ns}
  end

  # --- saops workload

  def saops_run(_x, _w, _mask, reps) when reps <= 0, do: 0
  def saops_run(x, w, mask, reps), do: reps * masked(x, w, mask)

  def saops_bench(x_rows, w_rows, mask, n_x, n_w, rb, reps) do
    if n_x >= 1 and n_w >= 1 and rb >= 1 and byte_size(x_rows) >= n_x * rb and byte_size(w_rows) >= n_w * rb and
         byte_size(mask) >= rb do
      m = int(binary_part(mask, 0, rb))

      per_rep =
        for i <- 0..(n_x - 1), j <- 0..(n_w - 1), reduce: 0 do
          acc ->
            x = int(binary_part(x_rows, i * rb, rb))
            w = int(binary_part(w_rows, j * rb, rb))
            acc + pop(m &&& bnot(bxor(x, w)) &&& ones(8 * rb))
        end

      reps * per_rep
    else
      0
    end
  end
end
