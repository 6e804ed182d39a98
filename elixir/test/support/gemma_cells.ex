defmodule GemmaCells do
  @moduledoc false
  # Synthetic CELL reads for the Gemma cell path, written from the read's
  # trailer layout: the data binary of 64-byte containers (56 data bytes at
  # container bytes 8..63) and the map of u64 words (version 1, the object
  # count, then per object {state 1, detail 0, head offset, cells, blocks},
  # nine words a cell {attribute, rows, row bytes, first line, rank, dims} and
  # one {label, data lines before} pair a block, the block's data starting one
  # container after its label).
  #
  # The large tensors are pooled: their lines map onto one shared pool of
  # random bf16 lines, so a model of the full geometry costs map words, not
  # gigabytes. Small weights are real cells of their own.
  import Bitwise

  defstruct pool_lines: 0, parts: [], size: 0, objects: %{}, data: nil

  @hid 2816
  @bf16 2
  @f32 3
  @table ~w(attn_norm.weight attn_q.weight attn_k.weight attn_v.weight attn_q_norm.weight attn_k_norm.weight
            attn_output.weight post_attention_norm.weight ffn_norm.weight ffn_gate.weight ffn_up.weight
            ffn_down.weight post_ffw_norm_1.weight pre_ffw_norm_2.weight ffn_gate_inp.weight ffn_gate_inp.scale
            post_ffw_norm_2.weight ffn_down_exps.scale post_ffw_norm.weight layer_output_scale.weight)

  def group_first, do: 1_000_000
  def group_rows, do: 64
  def groups, do: div(262_144, 64)
  def row_groups, do: {group_first(), groups(), group_rows()}

  def lines(row_bytes), do: div(row_bytes + 55, 56)

  # The closed form of the item numbering.
  def item(layer, table) do
    s = Enum.find_index(@table, &(&1 == table))
    full = rem(layer, 6) == 5
    layer * 20 + s - div(layer, 6) - if(full and s > 3, do: 1, else: 0)
  end

  def expert_item(layer, e), do: 597 + 128 * layer + e

  def new(pool_lines, seed) do
    :rand.seed(:exsss, {seed, 7, 11})
    pool = for _ <- 1..pool_lines, into: <<>>, do: <<0x48, 7, 0::48, random_bf16(28, 120, 3)::binary>>
    %GemmaCells{pool_lines: pool_lines, parts: [pool, <<0x12, 0::504>>], size: 64 + byte_size(pool)}
  end

  # n bf16 values of random sign and mantissa with exponents from e0 to e0 + spread - 1.
  def random_bf16(n, e0, spread) do
    for _ <- 1..n, into: <<>> do
      v = (:rand.uniform(2) - 1) <<< 15 ||| (e0 + :rand.uniform(spread) - 1) <<< 7 ||| :rand.uniform(128) - 1
      <<v::little-16>>
    end
  end

  def f32s(values), do: for(v <- values, into: <<>>, do: <<v::float-little-32>>)

  # subs: [{attribute, rows, row_bytes, dims}]
  def pooled(b, item, subs, shift) do
    total = Enum.sum(for {_, rows, rb, _} <- subs, do: rows * lines(rb))
    half = div(b.pool_lines, 2)
    blocks = for k <- 0..div(total - 1, half), do: {rem(shift + 7 * k, half + 1), k * half}
    put_in(b.objects[item], {0, subs, blocks})
  end

  # subs: [{attribute, rows, row_bytes, dims, bytes}]; laid out as a head,
  # one manifest, one geometry container, the block header and the lines.
  def real(b, item, subs) do
    lines =
      for {_, rows, rb, _, bytes} <- subs, r <- 0..(rows - 1), into: <<>> do
        row = binary_part(bytes, r * rb, rb)
        padded = row <> :binary.copy(<<0>>, lines(rb) * 56 - rb)
        for <<piece::binary-56 <- padded>>, into: <<>>, do: <<0x48, 7, 0::48, piece::binary>>
      end

    head = <<0x12, 0::504, 0::512, 0::512, 0x48, 4, 0::496>>
    obj = {b.size, Enum.map(subs, fn {t, r, rb, d, _} -> {t, r, rb, d} end), [{3, 0}]}
    %{b | parts: [lines, head | b.parts], size: b.size + byte_size(head) + byte_size(lines),
          objects: Map.put(b.objects, item, obj)}
  end

  def f32_cell(b, item, values), do: real(b, item, [{@f32, 1, 4 * length(values), [length(values)], f32s(values)}])

  # Done adding: the data binary (a sealed builder may take more objects and be sealed again).
  def seal(b), do: %{b | data: IO.iodata_to_binary([b.data || <<>> | Enum.reverse(b.parts)]), parts: []}

  # {data, map, items} of the read of `items`.
  def read(b, items) do
    items = Enum.sort(items)

    words =
      Enum.flat_map(items, fn it ->
        {base, subs, blocks} = Map.fetch!(b.objects, it)

        {cells, _} =
          Enum.map_reduce(subs, 0, fn {t, rows, rb, dims}, line ->
            d = dims ++ List.duplicate(0, 4 - length(dims))
            {[t, rows, rb, line, length(dims) | d], line + rows * lines(rb)}
          end)

        [1, 0, base, length(subs), length(blocks)] ++ List.flatten(cells) ++ Enum.flat_map(blocks, &Tuple.to_list/1)
      end)

    map = for w <- [1, length(items) | words], into: <<>>, do: <<w::little-64>>
    {b.data, map, for(i <- items, into: <<>>, do: <<i::little-64>>)}
  end

  # A synthetic model of the full geometry for layers 0..(layers - 1).
  def model(layers, seed \\ 1) do
    b = new(8192, seed)
    router = random_bf16(128 * @hid, 125, 2)
    ones = fn n -> for(i <- 1..n, do: 1.0 + rem(i * 37, 17) / 100) end

    b =
      Enum.reduce(0..(layers - 1), b, fn l, b ->
        full = rem(l, 6) == 5
        {kv, hd} = if full, do: {2, 512}, else: {8, 256}

        b =
          Enum.reduce(~w(attn_norm.weight post_attention_norm.weight ffn_norm.weight post_ffw_norm.weight
                         post_ffw_norm_1.weight pre_ffw_norm_2.weight post_ffw_norm_2.weight), b,
            fn t, b -> f32_cell(b, item(l, t), ones.(@hid)) end)

        b =
          b
          |> f32_cell(item(l, "attn_q_norm.weight"), ones.(hd))
          |> f32_cell(item(l, "attn_k_norm.weight"), ones.(hd))
          |> f32_cell(item(l, "ffn_gate_inp.scale"), List.duplicate(40.0, @hid))
          |> f32_cell(item(l, "ffn_down_exps.scale"), ones.(128))
          |> f32_cell(item(l, "layer_output_scale.weight"), [0.8])
          |> real(item(l, "ffn_gate_inp.weight"), [{@bf16, 128, 2 * @hid, [128, @hid], router}])

        mats =
          [{"attn_q.weight", 16 * hd, @hid}, {"attn_k.weight", kv * hd, @hid}, {"attn_output.weight", @hid, 16 * hd},
           {"ffn_gate.weight", 2112, @hid}, {"ffn_up.weight", 2112, @hid}, {"ffn_down.weight", @hid, 2112}] ++
            if(full, do: [], else: [{"attn_v.weight", kv * hd, @hid}])

        b =
          Enum.reduce(mats, b, fn {t, rows, cols}, b ->
            pooled(b, item(l, t), [{@bf16, rows, 2 * cols, [rows, cols]}], 97 * item(l, t))
          end)

        Enum.reduce(0..127, b, fn e, b ->
          pooled(b, expert_item(l, e), [{@bf16, 1408, 2 * @hid, [1408, @hid]}, {@bf16, @hid, 1408, [@hid, 704]}],
            89 * e + l)
        end)
      end)

    b = f32_cell(b, 596, ones.(@hid))

    Enum.reduce(0..(groups() - 1), b, fn g, b ->
      pooled(b, group_first() + g, [{@bf16, group_rows(), 2 * @hid, [group_rows(), @hid]}], 3 * g)
    end)
    |> seal()
  end

  def layer_read(b, l), do: read(b, for(t <- @table, Map.has_key?(b.objects, safe_item(l, t)), do: item(l, t)))
  def expert_read(b, l, experts), do: read(b, for(e <- experts, do: expert_item(l, e)))
  def embed_read(b, token), do: read(b, Enum.uniq([group_first(), group_first() + div(token, group_rows())]))
  def head_read(b), do: read(b, [596 | for(g <- 0..(groups() - 1), do: group_first() + g)])

  defp safe_item(l, "attn_v.weight") when rem(l, 6) == 5, do: -1
  defp safe_item(l, t), do: item(l, t)

  # One token through `layers` layers and the head on `session`: {token, experts per layer}.
  def run_token(b, session, token, pos, layers) do
    alias Models.Native, as: M
    {data, map, items} = embed_read(b, token)
    {:ok, {}} = M.gemma_wc_token_begin_cells(session, token, pos, data, map, items, row_groups())

    routed =
      for l <- 0..(layers - 1) do
        {data, map, items} = layer_read(b, l)
        {:ok, {experts, nm}} = M.gemma_wc_layer_pre_cells(session, l, data, map, items)
        {edata, emap, eitems} = expert_read(b, l, experts)
        {:ok, des} = M.gemma_moe_partials_cells(l, nm, experts, edata, emap, eitems)
        {:ok, {}} = M.gemma_wc_layer_post_cells(session, l, des, data, map, items)
        experts
      end

    {data, map, items} = head_read(b)
    {:ok, next} = M.gemma_wc_finish_cells(session, data, map, items, row_groups())
    {next, routed}
  end
end
