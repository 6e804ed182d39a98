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
    # Distinct random ids, drawn directly: sampling a range walks all of it.
    ids = Stream.repeatedly(fn -> :rand.uniform(1_000_000_000) end) |> Stream.uniq() |> Enum.take(100_000)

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

  def scans do
    IO.puts("== dravik: whole-shard count, sum and histogram of a field\n")
    alias OrvaneCore.Shard.Native, as: N
    path = Path.join(System.tmp_dir!(), "orvane_demo_scan_#{System.unique_integer([:positive])}.log")
    # Node records with a field at byte 16: a price from 0 to 999.
    record = fn id, gen, price ->
      <<0x10, 0, gen::little-32, 0::16, id::little-64, price::little-64>> <> :binary.copy(<<0>>, 40)
    end
    price = fn id -> rem(id * 7919, 1000) end
    {:ok, s} = N.shard_open(path)
    for batch <- Enum.chunk_every(1..200_000, 16_384) do
      {:ok, _} = N.shard_append(s, IO.iodata_to_binary(Enum.map(batch, &record.(&1, 1, price.(&1)))))
    end

    show = fn stage ->
      {us, {:ok, n}} = :timer.tc(fn -> N.shard_scan_count_cmp(s, 16, 0, 899) end)
      {:ok, {m, hi, lo}} = N.shard_scan_sum_cmp(s, 16, 0, 899)
      {:ok, hist} = N.shard_scan_histogram(s, 16, 10)
      IO.puts("   #{stage}: #{n} records priced above 899 (#{us} us), their prices sum to #{hi * 18_446_744_073_709_551_616 + lo} over #{m}")
      IO.puts("      prices mod 10: #{inspect(hist)}")
    end

    show.("in the log")
    {:ok, {}} = N.shard_checkpoint(s)
    show.("after a checkpoint, from the image")
    # One record repriced and one deleted past the image: each counts once.
    {:ok, _} = N.shard_append(s, record.(1, 2, 950) <> <<0x01, 0, 3::little-32, 0::16, 2::little-64>> <> :binary.copy(<<0>>, 48))
    show.("with a rewrite and a delete past the image")
    IO.puts("   search for id 1: #{inspect(N.shard_scan_search(s, 1))} ({matches, containers counted})")
    :ok = N.shard_close(s)
    for f <- Path.wildcard(path <> "*"), do: File.rm(f)
    IO.puts("")
  end

  def text_scans do
    IO.puts("== dravik: text found in stored values, and in-degrees of a graph\n")
    alias OrvaneCore.Shard.Native, as: N
    path = Path.join(System.tmp_dir!(), "orvane_demo_text_#{System.unique_integer([:positive])}.log")
    {:ok, s} = N.shard_open(path)
    words = ~w(amber basalt cobalt dolomite emerald feldspar garnet hematite jasper kyanite)

    # 300 values, each a sentence kept as a chain of 20-byte value pieces.
    values =
      for v <- 0..299 do
        a = Enum.at(words, rem(v, 10))
        b = Enum.at(words, rem(v * 7 + 3, 10))
        "sample #{v} (site #{rem(v * 13, 1000)}): #{a} beside #{b}, found at depth #{rem(v * 37, 900)} m"
      end

    pieces =
      for {text, v} <- Enum.with_index(values), first = 10_000 * (v + 1) do
        chunks = for <<c::binary-size(20) <- text>>, do: c
        rest = binary_part(text, 20 * length(chunks), rem(byte_size(text), 20))
        chunks = if rest == "", do: chunks, else: chunks ++ [rest]
        last = length(chunks) - 1

        for {c, i} <- Enum.with_index(chunks) do
          next = if i == last, do: 0, else: first + i + 1
          len = if i == last, do: byte_size(c), else: 20
          <<0x10, 0, 1::little-32, 0::16, (first + i)::little-64, 1::little-64, len::little-64>> <>
            c <> :binary.copy(<<0>>, 20 - byte_size(c)) <> <<next::little-64, 0::32>>
        end
      end

    {:ok, _} = N.shard_append(s, IO.iodata_to_binary(pieces))
    # Where the word lies across the seam between two pieces.
    across =
      Enum.count(values, fn t ->
        case :binary.match(t, "feldspar") do
          {at, n} -> div(at, 20) != div(at + n - 1, 20)
          :nomatch -> false
        end
      end)

    {:ok, {m, containers, _}} = N.shard_scan_pattern(s, "feldspar")
    {:ok, {direct, _, _, _, _}} = N.shard_scan_pattern_shard(s, "feldspar")
    IO.puts("   #{length(values)} values in #{containers} pieces; \"feldspar\" found #{m} times, " <>
              "#{m - direct} of them across a piece seam (#{across} by the text itself)")

    # Text runs: 44 bytes a container, runs of one id, case folded for ASCII.
    runs =
      for {text, v} <- Enum.with_index(values), <<c::binary-size(11) <- text <> :binary.copy(" ", 11)>> do
        <<0x30, 11, 1::little-32, 0::16, (900_000 + v)::little-64>> <> c <> :binary.copy(<<0>>, 37)
      end

    {:ok, _} = N.shard_append(s, IO.iodata_to_binary(runs))
    {:ok, {hits, live, bytes}} = N.shard_scan_text(s, "Emerald Beside")
    IO.puts("   text runs holding \"Emerald Beside\" in any case: #{hits} of #{live} (#{bytes} text bytes)")

    # A small graph: who points at whom, relation 1.
    edges =
      for src <- 1..400, k <- 1..3, dst = rem(src * k * 31, 97) + 1 do
        <<0x20, 0, 1::little-32, 0::16, (src * 10 + k)::little-64, src::little-64, dst::little-64, 1::little-64,
          0::192>>
      end

    {:ok, _} = N.shard_append(s, IO.iodata_to_binary(edges))
    {:ok, {pairs, stats}} = N.shard_edge_dst_counts(s, 1, true, 16_777_216, 0)
    top = (for <<d::little-64, c::little-64 <- pairs>>, do: {d, c}) |> Enum.sort_by(&(-elem(&1, 1))) |> Enum.take(5)
    IO.puts("   largest in-degrees of #{Enum.at(stats, 2)} edges over #{Enum.at(stats, 3)} nodes: " <>
              Enum.map_join(top, ", ", fn {d, c} -> "node #{d} <- #{c}" end))
    :ok = N.shard_close(s)
    for f <- Path.wildcard(path <> "*"), do: File.rm(f)
    IO.puts("")
  end

  def fetch do
    IO.puts("== dravik: containers fetched by id, one at a time and in batches\n")
    alias OrvaneCore.Shard.Native, as: N
    path = Path.join(System.tmp_dir!(), "orvane_fetch_demo_#{System.unique_integer([:positive])}.log")
    record = fn id, gen -> <<0x10, 0, gen::little-32, 0::16, id::little-64>> <> :binary.copy(<<rem(id, 251)>>, 48) end
    tombstone = fn id, gen -> <<0x01, 0, gen::little-32, 0::16, id::little-64>> <> :binary.copy(<<0>>, 48) end
    ids = Enum.to_list(1..5_000)
    show = fn
      <<kind, _, gen::little-32, _::16, id::little-64, _::binary>> -> "kind 0x#{Integer.to_string(kind, 16)} id #{id} generation #{gen}"
      other -> inspect(other)
    end

    {:ok, s} = N.shard_open(path)
    for batch <- Enum.chunk_every(ids, 1_000), do: {:ok, _} = N.shard_append(s, IO.iodata_to_binary(Enum.map(batch, &record.(&1, 1))))
    {:ok, _} = N.shard_append(s, record.(42, 2) <> tombstone.(99, 2))
    IO.puts("   #{length(ids)} containers appended; id 42 rewritten at generation 2, id 99 deleted")

    report = fn s, label ->
      IO.puts("   #{label}:")
      IO.puts("     shard_fetch(42)      -> #{show.(N.shard_fetch(s, 42))}")
      IO.puts("     shard_fetch(99)      -> #{inspect(N.shard_fetch(s, 99))}")
      IO.puts("     shard_fetch(777_777) -> #{inspect(N.shard_fetch(s, 777_777))} (never written)")
      batch = [7, 42, 99, 777_777, 4_999]
      {us, bin} = :timer.tc(fn -> N.shard_fetch_batch(s, IO.iodata_to_binary(for id <- batch, do: <<id::little-64>>)) end)
      slots = for <<c::binary-64 <- bin>>, do: if(c == <<0::512>>, do: "64 zero bytes", else: show.(c))
      IO.puts("     shard_fetch_batch(#{inspect(batch)}) in #{us} us:")
      for {id, slot} <- Enum.zip(batch, slots), do: IO.puts("       #{id}: #{slot}")
      {us, all} = :timer.tc(fn -> N.shard_fetch_batch(s, IO.iodata_to_binary(for id <- ids, do: <<id::little-64>>)) end)
      served = for(<<c::binary-64 <- all>>, c != <<0::512>>, do: 1) |> length()
      IO.puts("     all #{length(ids)} ids in one batch: #{served} served, #{div(us, 1000)} ms")
    end

    report.(s, "open")
    :ok = N.shard_close(s)
    {:ok, s} = N.shard_open(path)
    report.(s, "closed and reopened")
    :ok = N.shard_close(s)
    for f <- Path.wildcard(path <> "*"), do: File.rm(f)
    IO.puts("")
  end

  def reads do
    IO.puts("== dravik: one shard read every way, each answer beside the same fold of the log file\n")
    import Bitwise
    alias OrvaneCore.Shard.Native, as: N
    path = Path.join(System.tmp_dir!(), "orvane_reads_demo_#{System.unique_integer([:positive])}.log")
    base = 0x1_0000_0000_0
    ids = for k <- 0..2_999, do: base + k
    record = fn id -> <<0x10, 0, 1::little-32, 0::16, id::little-64>> <> :binary.copy(<<rem(id, 251)>>, 48) end
    log = IO.iodata_to_binary(Enum.map(ids, record)) |> then(&(&1 <> :binary.copy(<<0>>, 4096 - rem(byte_size(&1), 4096))))
    File.write!(path, log)
    mask = 0xFFFF_FFFF_FFFF_FFFF
    fold = fn values -> Enum.reduce(values, 0, fn v, h -> (bxor(h, v) <<< 1 ||| bxor(h, v) >>> 63) &&& mask end) end
    words = for <<_::64, id::little-64, _::binary-48 <- log>>, do: id
    page_runs = Enum.chunk_every(words, 64 * 256)
    pages_fold = Enum.reduce(page_runs, 0, fn run, x -> bxor(x, fold.(run)) end)
    {lo, hi} = {base + 100, base + 2_900}
    range = Enum.to_list(lo..(hi - 1))
    low = {fold.(Enum.map(range, &(&1 &&& 0xFF))), length(range)}
    whole = {fold.(range), length(range)}
    line = fn name, got, want -> IO.puts("   #{String.pad_trailing(name, 34)} #{inspect(got)}  (the file: #{inspect(want)})") end

    {:ok, s} = N.shard_open(path)
    line.("shard_read_checksum", N.shard_read_checksum(s, lo, hi), low)
    line.("shard_read_coalesced_checksum", N.shard_read_coalesced_checksum(s, lo, hi), low)
    line.("shard_read_band_batched", N.shard_read_band_batched(s, lo, hi, 0), {:ok, low})
    line.("shard_read_band_batched_pos", N.shard_read_band_batched_pos(s, lo, hi, 0), {:ok, whole})
    {:ok, {c, n, hits}} = N.shard_read_warm(s, lo, hi)
    line.("shard_read_warm (slot hits #{hits})", {c, n}, low)
    {:ok, {c, n, _}} = N.shard_read_warm_seqlock(s, lo, hi)
    line.("shard_read_warm_seqlock", {c, n}, whole)
    pages = for p <- 0..(div(byte_size(log), 4096) - 1), do: p * 4096
    line.("shard_read_pages_uring (all pages)", N.shard_read_pages_uring(s, pages, 64), {:ok, pages_fold})
    {:ok, {c, n, ns}} = N.shard_read_coalesced_uring(s, base, base + 3_000, 0)
    line.("shard_read_coalesced_uring (#{div(ns, 1000)} us)", {c, n}, {pages_fold, 3_000})
    xor8 = fn c -> Enum.reduce(for(<<w::little-64 <- c>>, do: w), 0, &bxor/2) end
    # The resident copy reaches the durable end's last whole page.
    head = binary_part(log, 0, div(N.shard_watermark(s), 4096) * 4096)
    containers = for <<c::binary-64 <- head>>, do: c
    needle = xor8.(Enum.at(containers, 10))
    {:ok, {m, scanned, _}} = N.shard_scan_resident(s, length(containers), 2, needle)
    line.("shard_scan_resident (2 passes)", {m, scanned}, {2 * Enum.count(containers, &(xor8.(&1) == needle)), 2 * length(containers)})
    n_c = length(containers)
    {_, picked} =
      Enum.reduce(1..1_000, {7 ||| 1, 0}, fn _, {x, acc} ->
        x = (x * 0x5851F42D4C957F2D + 0x14057B7EF767814F) &&& mask
        {x, bxor(acc, xor8.(Enum.at(containers, (x * n_c) >>> 64)))}
      end)
    {:ok, {r, reads, _}} = N.shard_read_random_resident(s, n_c, 1_000, 1, 7)
    line.("shard_read_random_resident", {r, reads}, {picked, 1_000})
    {:ok, {f, reads, _}} = N.shard_read_resident_fanned(s, n_c, 1_000, 1, 7)
    IO.puts("   #{String.pad_trailing("shard_read_resident_fanned", 34)} #{inspect({f, reads})}  (one lane per pool worker)")
    {:ok, {got, ns}} = N.shard_bench_random_page_reads(s, 32, 64, 1)
    IO.puts("   #{String.pad_trailing("shard_bench_random_page_reads", 34)} #{got} distinct pages in #{div(ns, 1000)} us")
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
Demo.scans()
Demo.text_scans()
Code.require_file("column_demo.exs", __DIR__)
Demo.fetch()
Demo.reads()
Demo.columns()
Demo.tokenize()
Demo.loaded()

# The Gemma cell path: one token through a few layers over synthetic CELL
# reads, with the stage timings. The timing switch is read once per VM from
# the process environment, so this part runs in a VM of its own with
# KORVEL_TIMING=1.
gemma_demo = Path.expand("gemma_demo.exs", __DIR__)
ebin = Path.dirname(:code.which(Models.Native))
{_, 0} = System.cmd("env", ["KORVEL_TIMING=1", "elixir", "-pa", ebin, gemma_demo], into: IO.stream(:stdio, :line))

defmodule DemoTpLink do
  alias OrvaneCore.Shard.Native, as: S
  alias Models.Native, as: M

  def run do
    IO.puts("\n== tensor-parallel link")
    # Arming needs the kernel's "tls" module; without it no link ever carries
    # a frame, so nothing leaves in the clear.
    IO.puts("   probe (a loopback pair armed both ways): #{inspect(S.tp_link_probe())}")

    {table, abi} = S.tp_entry()
    {:ok, 1} = M.install_tp_entry(table, abi)
    # A window of one rank needs no links: the all-reduce sums this rank's
    # part alone and checks its trailer word against itself.
    {:ok, {window, handle}} = S.tp_window([nil], 0)
    values = [1.5, -2.25, 1.0e-3]
    data = for(v <- values, into: <<>>, do: <<v::float-32-little>>) <> <<0xC0FFEE::32-little>>
    header = <<7::64-little, 1::64-little, 0::32-little, 2::32-little, 0::64>>
    {:ok, sum} = M.tp_window_selftest(nil, handle, :allreduce, header, data, 0, 1, [], 0, 1000)
    summed = for <<v::float-32-little <- binary_part(sum, 0, 12)>>, do: Float.round(v, 6)
    <<trailer::32-little>> = binary_part(sum, 12, 4)
    IO.puts("   single-rank all-reduce of #{inspect(values)}: #{inspect(summed)}, trailer 0x#{Integer.to_string(trailer, 16)}")
    # The handle is valid only while the window's resource lives.
    _ = window
  end
end

DemoTpLink.run()

Code.require_file("graph_demo.exs", __DIR__)
Code.require_file("walk_demo.exs", __DIR__)

Code.require_file("ingest_edges_demo.exs", __DIR__)
Code.require_file("ingest_models_demo.exs", __DIR__)

Code.require_file("writes_demo.exs", __DIR__)
Code.require_file("residency_demo.exs", __DIR__)
Code.require_file("upkeep_demo.exs", __DIR__)

Code.require_file("objects_demo.exs", __DIR__)

# The forward session: tiny models decoded greedily through fwd_run/5.
Code.require_file("fwd_demo.exs", __DIR__)
Code.require_file("vectors_demo.exs", __DIR__)
Code.require_file("grid_demo.exs", __DIR__)
