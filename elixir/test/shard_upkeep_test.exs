defmodule ShardUpkeepTest do
  # Store upkeep through the VM: a shard opened as one partition of a store
  # split over several shards, reopened with every id it holds.
  use ExUnit.Case, async: true

  alias OrvaneCore.Shard.Native, as: N

  setup do
    base =
      Path.join(System.tmp_dir!(), "shard_upkeep_#{:os.getpid()}_#{System.unique_integer([:positive])}")

    on_exit(fn ->
      for f <- Path.wildcard(base <> "*"), do: File.rm(f)
    end)

    {:ok, path: base <> ".log"}
  end

  defp record(id, gen), do: <<0x10, 0, gen::little-32, 0::little-16, id::little-64>> <> :binary.copy(<<rem(id, 251)>>, 48)

  defp append!(s, ids, gen \\ 1) do
    assert {:ok, _} = N.shard_append(s, ids |> Enum.map(&record(&1, gen)) |> IO.iodata_to_binary())
  end

  defp open_part!(path, n, i) do
    assert {:ok, s} = N.shard_open_partitioned(path, n, i)
    s
  end

  defp all_found(s, ids, gen \\ 1) do
    Enum.reject(ids, fn id -> N.shard_fetch(s, id) == record(id, gen) end)
  end

  test "ids of every residue, checkpointed and closed, are all found when the partition reopens", %{path: path} do
    ids = Enum.to_list(1..400)
    s = open_part!(path, 4, 1)
    append!(s, ids)
    assert N.shard_checkpoint(s) == {:ok, {}}
    # Past the image too, and rewritten ids of another partition.
    append!(s, 401..480)
    append!(s, [2, 3, 4, 6], 2)
    assert N.shard_close(s) == :ok
    later = Enum.to_list(401..480)
    rewritten = [2, 3, 4, 6]

    for round <- 1..2 do
      s = open_part!(path, 4, 1)
      assert all_found(s, (ids ++ later) -- rewritten) == [], "round #{round}"
      assert all_found(s, rewritten, 2) == [], "round #{round}"
      # A checkpoint between the reopens moves the watermark past everything.
      assert N.shard_checkpoint(s) == {:ok, {}}
      assert N.shard_close(s) == :ok
    end

    # A plain open of the partitioned image finds them as well.
    assert {:ok, s} = N.shard_open(path)
    assert all_found(s, (ids ++ later) -- rewritten) == []
    assert N.shard_close(s) == :ok
  end

  test "the partition is normalised: Index mod Count, Count 0 as one shard", %{path: path} do
    # Index 7 of 4 is shard 3: its proven image reopens as 3 of 4 and is
    # refused as 1 of 4, which leaves the log's lock free.
    s = open_part!(path, 4, 7)
    append!(s, [3, 7, 11, 12])
    assert N.shard_checkpoint(s) == {:ok, {}}
    assert N.shard_close(s) == :ok
    s = open_part!(path, 4, 3)
    assert all_found(s, [3, 7, 11, 12]) == []
    assert N.shard_close(s) == :ok

    assert {:error, text} = N.shard_open_partitioned(path, 4, 1)

    assert text ==
             "arith partition REFUSED for #{path}: its image is shard 3 of 4 (proven by its own slots), it was " <>
               "opened as shard 1 of 4; a non-empty image is never re-partitioned (move the file to the shard it " <>
               "belongs to, or rebuild it)"

    s = open_part!(path, 4, 3)
    assert N.shard_close(s) == :ok
  end

  test "a legacy 1-of-1 image opened as a partition is served whole and asks for a rebuild", %{path: path} do
    s = open_part!(path, 0, 5)
    append!(s, 1..40)
    assert N.shard_checkpoint(s) == {:ok, {}}
    assert N.shard_close(s) == :ok

    # Served whole under its own partition (the LEGACY line goes to the
    # engine's standard error), reopened the same way.
    for _ <- 1..2 do
      s = open_part!(path, 4, 1)
      assert all_found(s, 1..40) == []
      assert N.shard_close(s) == :ok
    end
  end

  test "a log without an image opened as a partition, then reopened as it", %{path: path} do
    s = open_part!(path, 4, 2)
    append!(s, 1..64)
    assert N.shard_close(s) == :ok
    s = open_part!(path, 4, 2)
    assert all_found(s, 1..64) == []
    assert N.shard_close(s) == :ok
  end

  # Runs `code` in a fresh VM and answers what it printed, the engine's
  # standard error included.
  defp child_output(code) do
    ebin = Path.dirname(:code.which(N))
    {out, 0} = System.cmd("elixir", ["-pa", ebin, "-e", code], stderr_to_stdout: true)
    out
  end

  defp child_open_part(path, n, i, ids) do
    child_output("""
    alias OrvaneCore.Shard.Native, as: N
    rec = fn id -> <<0x10, 0, 1::little-32, 0::16, id::little-64>> <> :binary.copy(<<rem(id, 251)>>, 48) end
    {:ok, s} = N.shard_open_partitioned(#{inspect(path)}, #{n}, #{i})
    missing = Enum.reject(#{inspect(ids, limit: :infinity)}, fn id -> N.shard_fetch(s, id) == rec.(id) end)
    IO.puts("MISSING \#{length(missing)}")
    :ok = N.shard_close(s)
    """)
  end

  # Ids 1..1024 of every residue, checkpointed as shard 1 of 4, then the
  # vector image removed: the ids of other residues it would hold here are
  # in no image of the partition.
  defp without_vector_image!(path, ids) do
    s = open_part!(path, 4, 1)
    append!(s, ids)
    assert N.shard_checkpoint(s) == {:ok, {}}
    assert N.shard_close(s) == :ok
    File.rm!(path <> ".varith")
  end

  test "a partition without its vector image heals at the open; a failed heal serves from the delta and heals later",
       %{path: path} do
    ids = Enum.to_list(1..1024)
    without_vector_image!(path, ids)
    # The vector image's place taken by a folder: the heal's build cannot
    # put it there.
    File.mkdir!(path <> ".varith")

    for _ <- 1..2 do
      out = child_open_part(path, 4, 1, ids)
      assert out =~ "[arith] #{path}: PLACEMENT-AWARE IMAGE HEAL FAILED: "
      assert out =~ ~r/this open serves every id from the delta it replayed \(768 held there\), and the next writer open replays and heals again\n/
      assert out =~ "MISSING 0"
    end

    File.rmdir!(path <> ".varith")
    out = child_open_part(path, 4, 1, ids)
    assert out =~ ~r/\[arith\] #{Regex.escape(path)}: PLACEMENT-AWARE IMAGE HEAL: both images built once over the log \(watermark 65536\) in \d+ ms; the vector region now holds the ids this open replayed \(\d+ left in the delta that neither image holds\): the next open is instant\n/
    assert out =~ "MISSING 0"
    assert File.regular?(path <> ".varith")

    # Healed: the next open builds nothing and finds every id.
    out = child_open_part(path, 4, 1, ids)
    refute out =~ "IMAGE HEAL"
    assert out =~ "MISSING 0"
    assert Path.wildcard(path <> "*.run") == []
  end

  test "an image of shard 0 whose page 0 proves no shard is ADOPTED as the shard the caller names",
       %{path: path} do
    # Shard 0's ids all past page 0's slots, and a few of other residues:
    # nothing in page 0 proves the shard its header states.
    own = for k <- 0..299, do: 1000 + 4 * k
    foreign = [2001, 2003, 2006, 5, 7]
    s = open_part!(path, 4, 0)
    append!(s, own ++ foreign)
    assert N.shard_checkpoint(s) == {:ok, {}}
    assert N.shard_close(s) == :ok

    out = child_open_part(path, 4, 2, own ++ foreign)

    assert out =~
             "[arith] #{path}: header says shard 0 of 4, its page 0 holds no slot to judge by, the caller names " <>
               "shard 2: ADOPTED shard 2 (the empty-image shard_id carry-over, fixed 2026-09-26)\n"

    assert out =~ "MISSING 0"

    # Reopened as the adopted shard: every id again.
    s = open_part!(path, 4, 2)
    assert all_found(s, own ++ foreign) == []
    assert N.shard_close(s) == :ok
  end

  test "a partition whose images are gone rebuilds them at the open and finds the other partitions' ids",
       %{path: path} do
    ids = Enum.to_list(1..300) ++ [2001, 2003, 2004]
    s = open_part!(path, 4, 2)
    append!(s, ids)
    assert N.shard_checkpoint(s) == {:ok, {}}
    assert N.shard_close(s) == :ok
    File.rm!(path <> ".arith")
    File.rm!(path <> ".varith")

    for _ <- 1..2 do
      s = open_part!(path, 4, 2)
      assert all_found(s, ids) == []
      assert N.shard_close(s) == :ok
    end
  end

  test "shard_open_partitioned/3 refuses bad arguments" do
    assert_raise ArgumentError, fn -> N.shard_open_partitioned(~c"x.log", 4, 1) end
    assert_raise ArgumentError, fn -> N.shard_open_partitioned("x.log", -1, 1) end
    assert_raise ArgumentError, fn -> N.shard_open_partitioned("x.log", 4, :one) end
  end
  # 100 target ids, one at the head of each of 100 pages whose other 63
  # containers are filler ids.
  defp scattered!(s, targets) do
    for {id, k} <- Enum.with_index(targets) do
      fill = Enum.map(1..63, &(1_000_000 + k * 64 + &1))
      append!(s, [id | fill])
    end
  end

  defp reloc_records(path) do
    <<"KRVLRELC", 1::little-64, 0::size(48 * 8), body::binary>> = File.read!(path <> ".reloc")
    for <<old::little-64, new::little-64 <- body>>, do: {old, new}
  end

  test "relocation packs ids scattered over 100 pages into 2, marks the old slots and keeps every id once",
       %{path: path} do
    targets = Enum.to_list(1..100)
    s = open_part!(path, 1, 0)
    scattered!(s, targets)
    end_before = N.shard_watermark(s)
    total = 100 * 64
    assert N.shard_scan_count_cmp(s, 8, 1, 0) == {:ok, total}

    assert N.shard_relocate_batch_stats(s, targets) == {:ok, {100, 100, 2}}
    assert all_found(s, targets) == []
    for id <- targets, do: assert(N.shard_resolve(s, id) >= end_before)

    # Read back independently: one record per moved container, from its old
    # page head to its packed slot.
    records = reloc_records(path)
    assert length(records) == 100
    assert Enum.map(records, &elem(&1, 0)) |> Enum.sort() == Enum.map(0..99, &(&1 * 4096))

    for {{_old, new}, k} <- Enum.with_index(records) do
      assert new == end_before + 64 * k
    end

    assert N.shard_scan_count_cmp(s, 8, 1, 0) == {:ok, total}
    # Packed already: nothing to gain.
    assert N.shard_relocate_batch_stats(s, targets) == {:ok, {0, 2, 2}}
    assert N.shard_checkpoint(s) == {:ok, {}}
    assert N.shard_close(s) == :ok

    s = open_part!(path, 1, 0)
    assert all_found(s, targets) == []
    assert N.shard_scan_count_cmp(s, 8, 1, 0) == {:ok, total}
    assert length(reloc_records(path)) == 100
    assert N.shard_close(s) == :ok
  end

  # The relocation image read as its own layout says, apart from the engine.
  defp reloc_image(path) do
    <<"KRVLRIMG", 1::little-64, covered::little-64, last_old::little-64, last_new::little-64, d::little-64,
      e::little-64, bits::little-64, p::little-64, rest::binary>> = File.read!(path <> ".img.reloc")

    <<pairs::binary-size(16 * p), pad::binary-size(4096 - 72 - 16 * p), entries::binary>> = rest
    assert pad == :binary.copy(<<0>>, byte_size(pad))
    <<table::binary-size(16 * e), tail::binary>> = entries
    assert tail == :binary.copy(<<0>>, byte_size(tail)) and rem(byte_size(entries), 4096) == 0

    %{covered: covered, last: {last_old, last_new}, durable: d, bits: bits,
      pairs: for(<<o::little-64, n::little-64 <- pairs>>, do: {o, n}),
      pages: for(<<pg::little-64, m::little-64 <- table>>, do: {pg, m})}
  end

  test "the checkpoint writes the relocation image: the masks, the covered length and confirmed check pairs",
       %{path: path} do
    targets = Enum.to_list(1..300)
    s = open_part!(path, 1, 0)
    scattered!(s, targets)
    assert {:ok, {300, 300, _}} = N.shard_relocate_batch_stats(s, targets)
    assert N.shard_checkpoint(s) == {:ok, {}}
    records = reloc_records(path)
    img = reloc_image(path)
    assert img.covered == File.stat!(path <> ".reloc").size
    assert img.last == List.last(records)
    assert img.durable == N.shard_watermark(s)
    assert img.bits == 300
    assert img.pages == Enum.map(0..299, &{&1 * 4096, 1})
    assert length(img.pairs) == 8 and Enum.all?(img.pairs, &(&1 in records))
    assert hd(img.pairs) == hd(records)
    # Few records since: the image is left as it is.
    scattered!(s, [1001, 1002])
    assert N.shard_relocate_batch_stats(s, [1001, 1002]) == {:ok, {2, 2, 1}}
    assert N.shard_checkpoint(s) == {:ok, {}}
    assert reloc_image(path).covered == img.covered
    assert N.shard_close(s) == :ok

    s = open_part!(path, 1, 0)
    assert all_found(s, targets ++ [1001, 1002]) == []
    assert N.shard_scan_count_cmp(s, 8, 1, 0) == {:ok, 300 * 64 + 2}
    # The first checkpoint after a reopen writes the image again, for the
    # log as it now ends, however few records came since the last one.
    append!(s, [2001])
    assert N.shard_checkpoint(s) == {:ok, {}}
    img = reloc_image(path)
    assert img.covered == File.stat!(path <> ".reloc").size and img.covered == 64 + 16 * 302
    assert img.last == List.last(reloc_records(path))
    assert img.durable == N.shard_watermark(s)
    assert img.bits == 302
    assert N.shard_close(s) == :ok
  end

  test "ids sharing a page are not moved; shard_relocate_batch answers the count", %{path: path} do
    s = open_part!(path, 1, 0)
    append!(s, 1..64)
    assert N.shard_relocate_batch_stats(s, [3, 9, 40]) == {:ok, {0, 1, 1}}
    assert N.shard_relocate_batch(s, [3, 9, 40]) == {:ok, 0}
    refute File.exists?(path <> ".reloc")
    assert N.shard_close(s) == :ok
    assert N.shard_relocate_batch(s, [3]) ==
             {:error, "shard handle CLOSED for write (Shard.close/1): #{path} was closed by its owner; open the path again to write"}
  end

  test "the striped relocation moves every shard in one call", %{path: path} do
    a = open_part!(path, 1, 0)
    b = open_part!(path <> ".b", 1, 0)
    scattered!(a, 1..10)
    scattered!(b, 11..20)
    assert N.shard_relocate_striped([a, b], [Enum.to_list(1..10), Enum.to_list(11..20)]) == {:ok, {20, 20, 2}}
    assert all_found(a, 1..10) == []
    assert all_found(b, 11..20) == []

    assert N.shard_relocate_striped([a, b], [[1], [2], [3]]) ==
             {:error, "relocate_striped: 2 engines vs 3 id lists"}

    for s <- [a, b], do: assert(N.shard_close(s) == :ok)
  end

  test "the relocation NIFs refuse bad arguments", %{path: path} do
    s = open_part!(path, 1, 0)
    assert_raise ArgumentError, fn -> N.shard_relocate_batch(s, [-1]) end
    assert_raise ArgumentError, fn -> N.shard_relocate_batch_stats(s, :ids) end
    assert_raise ArgumentError, fn -> N.shard_relocate_striped([s, :no], [[1], [2]]) end
    assert N.shard_close(s) == :ok
  end
  test "a VM killed while relocation passes run beside appends: every acknowledged id is there once, .reloc holds only valid records",
       %{path: path} do
    code = """
    alias OrvaneCore.Shard.Native, as: N
    {:ok, s} = N.shard_open(#{inspect(path)})
    rec = fn id -> <<0x10, 0, 1::little-32, 0::16, id::little-64>> <> :binary.copy(<<rem(id, 251)>>, 48) end
    for k <- 0..1_000_000 do
      {:ok, _} = N.shard_append(s, IO.iodata_to_binary(for j <- 1..64, do: rec.(k * 64 + j)))
      IO.puts("ACK \#{k}")
      if rem(k, 8) == 7 do
        {:ok, _} = N.shard_relocate_batch(s, for(p <- (k - 7)..k, do: p * 64 + 1))
      end
    end
    """

    acked = ShardCrash.run(code, 160) |> Enum.map(&String.to_integer/1)
    assert length(acked) >= 160

    s = ShardCrash.reopen!(path, &N.shard_open/1)
    ids = for k <- acked, j <- 1..64, do: k * 64 + j
    assert all_found(s, ids) == []
    <<live::binary>> = N.shard_live_ids(s)
    n_live = div(byte_size(live), 8)
    assert n_live >= length(ids)
    assert N.shard_scan_count_cmp(s, 8, 1, 0) == {:ok, n_live}
    size = File.stat!(path).size
    records = reloc_records(path)
    assert length(records) >= 8 * 16, "the passes before the kill were recorded"

    for {old, new} <- records do
      assert rem(old, 64) == 0 and rem(new, 64) == 0 and old < new and new + 64 <= size
    end

    assert N.shard_close(s) == :ok
  end

  # The runway is armed by the environment each open reads, so its tests run
  # in VMs of their own: this one's other shards stay without a runway.
  @runway [{"KORVEL_LOG_RUNWAY", "1"}, {"KORVEL_LOG_RUNWAY_MARGIN_MS", "1000"}]

  test "a log opened with the runway armed is zero-filled ahead of its appends and refuses relocation",
       %{path: path} do
    code = """
    alias OrvaneCore.Shard.Native, as: N
    {:ok, s} = N.shard_open(#{inspect(path)})
    rec = fn id -> <<0x10, 0, 1::little-32, 0::16, id::little-64>> <> :binary.copy(<<rem(id, 251)>>, 48) end
    {:ok, 0} = N.shard_append(s, IO.iodata_to_binary(for id <- 1..100, do: rec.(id)))
    Process.sleep(300)
    size = File.stat!(#{inspect(path)}).size
    stats = N.shard_relocate_batch_stats(s, [1])
    :ok = N.shard_close(s)
    {size, stats}
    """

    {size, stats} = ShardChild.answer(code, @runway ++ [{"KORVEL_LOG_RUNWAY_WAIT_OPEN", "1"}])
    assert size >= 64 * 1024 * 1024, "the default 64 MiB are written ahead"
    assert stats == {:ok, {0, 0, 0}}
    {:ok, f} = :file.open(path, [:read, :binary, :raw])
    {:ok, tail} = :file.pread(f, 8192, 1024 * 1024)
    :ok = :file.close(f)
    assert tail == :binary.copy(<<0>>, 1024 * 1024)

    s = open_part!(path, 1, 0)
    assert all_found(s, Enum.to_list(1..100)) == []
    append!(s, [101])
    assert all_found(s, [101]) == []
    assert N.shard_close(s) == :ok
  end

  test "a VM killed mid-append with the runway armed: the reopen finds every acknowledged container",
       %{path: path} do
    code = """
    alias OrvaneCore.Shard.Native, as: N
    {:ok, s} = N.shard_open(#{inspect(path)})
    rec = fn id -> <<0x10, 0, 1::little-32, 0::16, id::little-64>> <> :binary.copy(<<rem(id, 251)>>, 48) end
    writer = fn t ->
      for k <- 0..1_000_000 do
        base = (t * 1_000_000 + k) * 256
        {:ok, _} = N.shard_append(s, IO.iodata_to_binary(for j <- 1..256, do: rec.(base + j)))
        IO.puts("ACK \#{base}")
      end
    end
    tasks = for t <- 0..2, do: Task.async(fn -> writer.(t) end)
    Enum.each(tasks, &Task.await(&1, :infinity))
    """

    env = [{"KORVEL_LOG_RUNWAY", "1"}, {"KORVEL_LOG_RUNWAY_MARGIN_MS", "200"}, {"KORVEL_LOG_RUNWAY_AHEAD_MB", "2"}]
    acked = ShardCrash.run(code, 300, env: env) |> Enum.map(&String.to_integer/1)
    assert length(acked) >= 300

    assert File.stat!(path).size > length(acked) * 16384 + 1024 * 1024, "the runway was zero-filling ahead"
    s = ShardCrash.reopen!(path, &N.shard_open/1)
    ids = for base <- acked, j <- 1..256, do: base + j
    assert all_found(s, ids) == []
    assert N.shard_close(s) == :ok
  end

  test "a VM killed during the partitioned open's heal: the reopen finds every acknowledged container and heals",
       %{path: base} do
    ids = Enum.to_list(1..131_072)

    # The kill lands from outside, so on a loaded machine the heal may end
    # before it: the scenario runs again on a fresh log, up to six times,
    # until a kill lands inside the heal.
    # Each try's log in a directory of its own, so looking for the heal's
    # scratch files lists a handful of names, not the whole temp directory.
    dir = base <> ".heal.d"
    File.mkdir_p!(dir)
    on_exit(fn -> File.rm_rf(dir) end)

    {path, acked} =
      Enum.reduce_while(1..6, nil, fn n, _ ->
        path = Path.join(dir, "heal#{n}.log")
        acked = kill_during_heal(path, ids)
        if "opened" in acked, do: {:cont, {path, acked}}, else: {:halt, {path, acked}}
      end)

    refute "opened" in acked, "the open ended before the kill"

    s = ShardCrash.reopen!(path, &N.shard_open_partitioned(&1, 4, 1))
    assert all_found(s, ids) == []
    assert N.shard_close(s) == :ok
    assert File.regular?(path <> ".varith"), "the reopen healed"
    assert Path.wildcard(path <> "*.run") == []
  end

  # Acknowledged here: a checkpointed image of shard 1 of 4 without its
  # vector image (no tail: the open builds nothing before the heal). A VM
  # opening it is killed once the heal's build has its scratch files beside
  # the log; the acknowledgements it printed.
  defp kill_during_heal(path, ids) do
    s = open_part!(path, 4, 1)
    for chunk <- Enum.chunk_every(ids, 8192), do: append!(s, chunk)
    assert N.shard_checkpoint(s) == {:ok, {}}
    assert N.shard_close(s) == :ok
    File.rm!(path <> ".varith")

    code = """
    alias OrvaneCore.Shard.Native, as: N
    IO.puts("ACK opening")
    {:ok, _s} = N.shard_open_partitioned(#{inspect(path)}, 4, 1)
    IO.puts("ACK opened")
    Process.sleep(:infinity)
    """

    port = ShardCrash.start(code)
    ["opening"] = ShardCrash.acks(port, 1)

    case wait_for_scratch(port, path, System.monotonic_time(:millisecond) + 30_000) do
      :scratch -> ShardCrash.kill(port, ["opening"])
      # The heal came and went between two looks: the caller tries again.
      :opened -> ShardCrash.kill(port, ["opened", "opening"])
      :timeout -> flunk("the heal never started")
    end
  end

  # Until the heal's scratch files are beside the log, the VM says its open
  # has ended, or the deadline (a wall-clock one: on a loaded machine one
  # look can take far longer than the pause between two).
  defp wait_for_scratch(port, path, deadline) do
    cond do
      Path.wildcard(path <> ".varith.vnew.*") != [] ->
        :scratch

      System.monotonic_time(:millisecond) > deadline ->
        :timeout

      true ->
        receive do
          {^port, {:data, {:eol, "ACK opened"}}} -> :opened
        after
          2 -> wait_for_scratch(port, path, deadline)
        end
    end
  end
end
