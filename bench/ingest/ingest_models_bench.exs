# The driver of bench/ingest/ingest_models_bench.sh: per model, rounds of ours then
# each peer; the medians and the ratios against the goals.
alias OrvaneCore.Shard.Native, as: N
Code.require_file("../common/goal_line.exs", __DIR__)
Code.require_file("../common/bench_run.exs", __DIR__)

[dir, rounds, py, peer, ssi_mib | models] = System.argv()
rounds = String.to_integer(rounds)
# 0: the backbone rows at every size.
ssi_max = if ssi_mib == "0", do: nil, else: String.to_integer(ssi_mib) * 1024 * 1024
range = 64 * 1024 * 1024

for model <- models do
  {:ok, heads} = N.model_ingest_heads(model)
  {:ok, geoms} = N.model_export_geom(model, Enum.map(heads, & &1.name))
  bytes = geoms |> Enum.map(& &1.bytes) |> Enum.sum()
  files = geoms |> Enum.map(& &1.path) |> Enum.uniq()
  mb = bytes / 1.0e6

  rows =
    for r <- 1..rounds do
      # Ours: 64 MiB ranges, timed read by read; the hash is taken outside.
      {ours, digest} =
        Enum.reduce(geoms, {0.0, :crypto.hash_init(:sha256)}, fn g, acc ->
          Enum.reduce(Stream.iterate(0, &(&1 + range)) |> Enum.take_while(&(&1 < g.bytes)), acc, fn off, {t, h} ->
            {dt, {:ok, bin}} = BenchRun.seconds(fn -> N.model_export_read_at(g.path, g.at + off, min(range, g.bytes - off)) end)
            {t + dt, :crypto.hash_update(h, bin)}
          end)
        end)

      ours_hex = Base.encode16(:crypto.hash_final(digest), case: :lower)
      specs = for g <- geoms, do: "#{g.path}:#{g.at}:#{g.bytes}"
      {out, 0} = System.cmd(py, [peer | specs])
      [np_s, np_hex] = out |> String.trim() |> String.split(" ")
      # Read as read_at reads its ranges: O_DIRECT, 256 KiB reads, 32 in flight.
      fio = Enum.sum(for f <- files, do: BenchRun.fio(["--filename=#{f}", "--rw=read", "--bs=256k", "--iodepth=32"]))

      {ssi, peer_ssi, ssi_ok} =
        if ssi_max == nil or bytes <= ssi_max do
          stores = for d <- 0..1, do: {d, elem(N.wgraph_open(Path.join(dir, "store_#{r}_#{d}")), 1)}
          {:ok, ms} = N.ms_open(model)
          pairs = for h <- heads, do: {h.name, h.name}
          {ssi, {:ok, {written, remote}}} = BenchRun.seconds(fn -> N.ssi_stream_backbone(ms, stores, length(pairs), 1, 2, -1, pairs) end)
          stored = Enum.sum(for d <- 0..1, do: File.stat!(Path.join(dir, "store_#{r}_#{d}/wgraph.run")).size)
          for d <- 0..1, do: File.rm_rf!(Path.join(dir, "store_#{r}_#{d}"))
          out_file = Path.join(dir, "fio_write")

          peer_ssi =
            Enum.sum(for f <- files, do: BenchRun.fio(["--filename=#{f}", "--rw=read", "--bs=1m", "--iodepth=8"])) +
              BenchRun.fio(["--filename=#{out_file}", "--rw=write", "--bs=1m", "--iodepth=8", "--size=#{stored}"])

          File.rm(out_file)
          {ssi, peer_ssi, length(written) == length(pairs) and remote == []}
        else
          {nil, nil, true}
        end

      ok = ours_hex == np_hex and ssi_ok
      unless ok, do: IO.puts("   round #{r}: the digests or the written count differ; not counted")
      %{ok: ok, ours: ours, np: String.to_float(np_s), fio: fio, ssi: ssi, peer_ssi: peer_ssi}
    end

  good = Enum.filter(rows, & &1.ok)
  IO.puts("model #{Path.basename(model)}: #{length(geoms)} tensors, #{Float.round(mb, 1)} MB, #{length(good)} of #{rounds} rounds counted")

  # Seconds per side, round by round: the peer's over ours is ours' rate over the peer's.
  ratios = fn peer_k, ours_k -> Enum.map(good, &(&1[peer_k] / &1[ours_k])) end

  if good != [] do
    m = fn k -> GoalLine.median(Enum.map(good, & &1[k])) end
    rate = fn s -> Float.round(mb / s, 1) end
    IO.puts("  #{GoalLine.load()}")
    IO.puts("  read_at 64 MiB   ours #{rate.(m.(:ours))} MB/s   numpy.memmap #{rate.(m.(:np))} MB/s   fio bs=256k iodepth=32 #{rate.(m.(:fio))} MB/s")
    if ssi_max == nil or bytes <= ssi_max do
      IO.puts("  ssi_stream_backbone into two stores #{rate.(m.(:ssi))} MB/s   fio read + write #{rate.(m.(:peer_ssi))} MB/s")
    else
      IO.puts("  ssi_stream_backbone not run (the model is over INGEST_BENCH_SSI_MIB)")
    end
  end

  GoalLine.line("#{Path.basename(model)} read_at / numpy.memmap", ratios.(:np, :ours), 1.0)
  GoalLine.line("#{Path.basename(model)} read_at / fio", ratios.(:fio, :ours), 0.85)
  if ssi_max == nil or bytes <= ssi_max,
    do: GoalLine.line("#{Path.basename(model)} ssi / fio read + write", ratios.(:peer_ssi, :ssi), 0.7)
end
