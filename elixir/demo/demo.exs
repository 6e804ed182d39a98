# What each built library does, in the BEAM. Run with `make demo`.
Code.require_file("../test/support/fold_chunk.ex", __DIR__)

defmodule Demo do
  alias DbIngestOrvane.Fold.Native, as: Fold

  def hex(id), do: "0x" <> String.pad_leading(Integer.to_string(id, 16), 16, "0")

  def show_text(text), do: inspect(String.trim_trailing(text, <<0>>), binaries: :as_strings)

  def fold do
    IO.puts("== foldra: two tables folded into node and edge records\n")

    customers = %{
      ns: "shop",
      table: "customers",
      columns: [{"id", "int"}, {"name", "text"}, {"email", "text"}],
      keys: [0],
      rows: [["1", "Ada Lovelace", "ada@example.org"], ["2", "Charles Babbage", nil]]
    }

    orders = %{
      ns: "shop",
      table: "orders",
      columns: [{"id", "int"}, {"customer_id", "int"}, {"item", "text"}],
      keys: [0],
      fks: [{1, "customer_id", "customers", "id"}],
      rows: [["10", "1", "Analytical Engine manual"], ["11", "2", "Difference engine"]]
    }

    rows_of =
      for c <- [customers, orders], into: %{} do
        {:ok, {nodes, edges, distinct, cells, rows}} = Fold.fold_chunk(FoldChunk.encode(c))
        IO.puts("-- #{c.table}: #{div(byte_size(nodes), 64)} nodes, #{div(byte_size(edges), 64)} edges, " <>
                  "#{div(byte_size(distinct), 8)} distinct values, #{div(byte_size(cells), 8)} cell values")

        for r <- FoldChunk.records(nodes) do
          kind = if r.code == 2, do: "row  ", else: "value"
          next = if r.next == 0, do: "", else: "  next #{hex(r.next)}"
          IO.puts("   node #{kind} #{hex(r.id)}  len #{String.pad_leading(to_string(r.length), 2)}  #{show_text(r.text)}#{next}")
        end

        for e <- FoldChunk.records(edges) do
          IO.puts("   edge #{hex(e.id)}  #{hex(e.source)} -> #{hex(e.destination)}  rel #{hex(e.relation)}")
        end

        IO.puts("")
        {c.table, FoldChunk.ids(rows)}
      end

    {:ok, {_, edges, _, _, _}} = Fold.fold_chunk(FoldChunk.encode(orders))
    [ada | _] = rows_of["customers"]
    [first_order | _] = rows_of["orders"]

    fk_edge =
      edges
      |> FoldChunk.records()
      |> Enum.find(&(&1.source == first_order and &1.destination == ada))

    IO.puts("order 10's foreign key lands on customer 1's row id #{hex(ada)}: #{fk_edge != nil}")
  end

  def snn do
    alias OrvaneCore.Snn.Native, as: Snn
    IO.puts("\n== spikel: bit-packed networks (AVX-512 kernels: #{Snn.avx512_active()})\n")

    texts = ["the quick brown fox", "the quick brown cat", "an unrelated sentence"]
    [a, b, c] = for t <- texts, do: Snn.encode(t, 256)
    IO.puts("   trigram codes of 256 bits: #{inspect(texts)}")
    IO.puts("   hamming(fox, cat) = #{Snn.hamming(a, b)}, hamming(fox, unrelated) = #{Snn.hamming(a, c)}")

    # A two-layer majority network: 16 inputs, 8 hidden units, 8 outputs,
    # scored against targets and improved by keeping better mutants.
    :rand.seed(:exsss, {1, 2, 3})
    inputs = :rand.bytes(32 * 2)
    targets = :rand.bytes(32)
    w1 = :rand.bytes(8 * 2)
    w2 = :rand.bytes(8)
    score = fn w1 -> elem(Snn.whole_io_bit_fitness(inputs, targets, w1, w2, 32, 16, 8, 8), 0) end

    {best, best_score} =
      Enum.reduce(1..200, {w1, score.(w1)}, fn seed, {w, s} ->
        m = Snn.flip_bits(w, 50_000, seed)
        ms = score.(m)
        if ms > s, do: {m, ms}, else: {w, s}
      end)

    IO.puts("   whole-I/O network: #{score.(w1)} of 256 output bits right at first, " <>
              "#{best_score} after 200 mutations (flip_bits/3); best W1 #{Base.encode16(best)}")
  end

  def engine do
    alias OrvaneCore.Shard.Native, as: Shard
    IO.puts("\n== dravik: the engine runtime this machine gets\n")

    {_, engine_cpus, _, _, _machine_line, {_, witness}} = Shard.shard_machine()
    IO.puts("   worker pool: #{Shard.engine_physical_cores()} pinned workers on CPUs #{inspect(engine_cpus)}")
    IO.puts("   #{witness}")
    {belt_bytes, _} = Shard.engine_belt_census()
    IO.puts("   page cache budget: #{div(belt_bytes, 1024 * 1024)} MiB")
    wire = Shard.shard_conveyor_report()
    IO.puts("   counter wire: #{length(wire)} values in #{length(Shard.shard_conveyor_wire_layout())} sections")
    util = Shard.shard_core_util()
    Process.sleep(200)
    util = if Enum.all?(util, &(&1 == 0.0)), do: Shard.shard_core_util(), else: util
    IO.puts("   core utilisation now (%): #{Enum.map_join(util, " ", &:erlang.float_to_binary(&1, decimals: 0))}")
  end

  def store do
    IO.puts("== dravik: a shard log written, closed and found again\n")
    alias OrvaneCore.Shard.Native, as: N
    path = Path.join(System.tmp_dir!(), "orvane_demo_#{System.unique_integer([:positive])}.log")
    record = fn id -> <<0x10, 0, 1::little-32, 0::16, id::little-64>> <> :binary.copy(<<rem(id, 251)>>, 48) end
    ids = Enum.take_random(1..1_000_000_000, 100_000)

    {:ok, s} = N.shard_open(path)
    {micros, offsets} =
      :timer.tc(fn ->
        for batch <- Enum.chunk_every(ids, 16_384) do
          {:ok, at} = N.shard_append(s, IO.iodata_to_binary(Enum.map(batch, record)))
          at
        end
      end)
    {:ok, {}} = N.shard_flush(s)
    IO.puts("   #{length(ids)} containers in #{length(offsets)} appends, #{div(micros, 1000)} ms; durable end #{N.shard_watermark(s)} bytes")
    :ok = N.shard_close(s)
    IO.puts("   closed: #{inspect(N.shard_close(s))} on a second close")

    {:ok, s} = N.shard_open(path)
    sample = Enum.take(ids, 5)
    found = Enum.count(ids, fn id -> N.shard_resolve(s, id) != nil end)
    IO.puts("   reopened: #{found} of #{length(ids)} ids resolve; e.g. #{Enum.map_join(sample, ", ", &"#{&1} at #{N.shard_resolve(s, &1)}")}")
    IO.puts("   an id never written: #{inspect(N.shard_resolve(s, 7))}")
    :ok = N.shard_close(s)
    for f <- Path.wildcard(path <> "*"), do: File.rm(f)
    IO.puts("")
  end

  def columns do
    IO.puts("== dravik: the column path answering after a checkpoint\n")
    alias OrvaneCore.Shard.Native, as: N
    path = Path.join(System.tmp_dir!(), "orvane_demo_col_#{System.unique_integer([:positive])}.log")
    record = fn id -> <<0x10, 0, 1::little-32, 0::16, id::little-64, 0::64, rem(id * 7919, 1000)::little-64>> <> <<0::256>> end
    {:ok, s} = N.shard_open(path)
    {:ok, _} = N.shard_append(s, IO.iodata_to_binary(Enum.map(1..200_000, record)))
    {} = N.shard_register_column(s, 24, 0)
    IO.puts("   column at byte 24 registered; ready before a checkpoint: #{N.shard_column_ready(s, 24)}")
    {:ok, {}} = N.shard_checkpoint(s)
    {us, {:ok, counts}} = :timer.tc(fn -> N.shard_column_backed_hist(s, 24, 10) end)
    IO.puts("   after it: ready #{N.shard_column_ready(s, 24)}; value mod 10 from the column in #{us} us: #{inspect(counts)}")
    {:ok, _} = N.shard_append(s, record.(200_001))
    IO.puts("   one append later the column stands aside for the live shard: #{inspect(N.shard_column_backed_hist(s, 24, 10))}")
    :ok = N.shard_close(s)
    for f <- Path.wildcard(path <> "*"), do: File.rm(f)
    IO.puts("")
  end

  def tokenize do
    alias Models.Native, as: M
    IO.puts("\n== moventa: the Qwen3 tokenizer (byte-level BPE, NFC)\n")

    path = Path.expand("../../fixtures/qwen3_tokenizer.json", __DIR__)
    {us, {:ok, {tok, bytes}}} = :timer.tc(fn -> M.hf_bpe_arm(File.read!(path)) end)
    IO.puts("   armed in #{div(us, 1000)} ms, #{div(bytes, 1024 * 1024)} MiB held")

    for text <- ["Hello, world!", "Crème brûlée costs 12€ 🍮", "<|im_start|>user\n日本語も大丈夫<|im_end|>"] do
      {:ok, ids} = M.hf_bpe_encode(tok, text, false)
      pieces = Enum.map(ids, &M.hf_bpe_piece(tok, &1))
      IO.puts("   #{inspect(text)} -> #{inspect(ids)}")
      IO.puts("      pieces #{inspect(pieces, binaries: :as_strings)}; decodes back: #{M.hf_bpe_decode(tok, ids) == text}")
    end
  end

  def loaded do
    IO.puts("\n== libraries loaded in this VM")

    for {mod, lib} <- [{OrvaneCore.Shard.Native, "dravik"}, {Models.Native, "moventa"},
                       {OrvaneCore.Snn.Native, "spikel"}, {DbIngestOrvane.Fold.Native, "foldra"}] do
      {:module, _} = Code.ensure_loaded(mod)
      IO.puts("   #{lib}: #{inspect(mod)} (#{length(mod.__nifs__())} NIFs declared)")
    end
  end
end

Demo.fold()
Demo.snn()
Demo.engine()
Demo.store()
Demo.columns()
Demo.tokenize()
Demo.loaded()
