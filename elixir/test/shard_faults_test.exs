defmodule ShardFaultsTest do
  # Inputs and conditions that once ended the VM or gave wrong answers, each
  # in a child VM of its own, where a crash or a hang fails the test instead
  # of the suite.
  use ExUnit.Case, async: true
  import Bitwise

  # The child's part: a store of `n` records, written, read back whole.
  @store """
  alias OrvaneCore.Shard.Native, as: N
  path = Path.join(System.tmp_dir!(), "shard_faults_\#{System.pid()}_\#{System.unique_integer([:positive])}.log")
  record = fn id -> <<0x10, 0, 1::little-32, 1::little-16, id::little-64, id::little-64, 0::320>> end
  n = 5000
  all = for id <- 1..n, into: <<>>, do: record.(id)
  ids = for id <- 1..n, into: <<>>, do: <<id::little-64>>
  {:ok, s} = N.shard_open(path)
  {:ok, _} = N.shard_append(s, all)
  """

  defp run_child(code) do
    ShardChild.answer(@store <> code <> "\n")
  end

  test "in a child VM under an address-space limit, scans and batch reads answer an error and the VM goes on" do
    # The limit leaves the VM a few MiB past what it holds: the engine's
    # first large buffers are refused. Each call answers, whatever it
    # answers; then, without the limit, a close and a reopen serve every
    # record again.
    answer =
      run_child("""
      [vm] = for "VmSize:" <> kb <- String.split(File.read!("/proc/self/status"), "\\n"),
                 do: kb |> String.trim() |> String.trim_trailing(" kB") |> String.to_integer()
      # A sanitizer's runtime maps its own memory as it goes: it gets room.
      margin = if (System.get_env("LD_PRELOAD") || "") =~ "san", do: 1024, else: 48
      {_, 0} = System.cmd("prlimit", ["--pid", System.pid(), "--as=\#{(vm + margin * 1024) * 1024}:"])
      calls = [fn -> N.shard_scan_count_cmp(s, 16, 0, 0) end, fn -> N.shard_scan_sum_cmp(s, 16, 0, 0) end,
               fn -> N.shard_scan_histogram(s, 16, 4) end, fn -> N.shard_fetch_batch(s, ids) == all end,
               fn -> N.shard_live_ids(s) == ids end, fn -> N.shard_fetch(s, 7) end]
      limited = for f <- calls do
        try do
          f.()
        rescue
          e in ErlangError -> {:raised, e.original}
        end
      end
      {_, 0} = System.cmd("prlimit", ["--pid", System.pid(), "--as=unlimited:"])
      :ok = N.shard_close(s)
      {:ok, s} = N.shard_open(path)
      again = {N.shard_fetch_batch(s, ids) == all, N.shard_live_ids(s) == ids, N.shard_scan_count_cmp(s, 16, 0, 0)}
      for f <- Path.wildcard(path <> "*"), do: File.rm(f)
      {limited, again}
      """)

    {limited, again} = answer
    assert length(limited) == 6

    for a <- limited do
      # shard_fetch/2 answers the record itself when its read is granted.
      record_7 = <<0x10, 0, 1::little-32, 1::little-16, 7::little-64, 7::little-64, 0::320>>

      assert match?({:ok, _}, a) or match?({:error, _}, a) or a in [true, record_7, {:raised, :nif_panicked}],
             "answered #{inspect(a)}"
    end

    # Refused, not silently wrong: a scan answers the full count or an error.
    for a <- Enum.take(limited, 1), match?({:ok, _}, a), do: assert(a == {:ok, 5000})
    assert again == {true, true, {:ok, 5000}}
  end

  test "a refused allocation of an ok-form NIF answers out of memory, never nif_panicked" do
    # Under an address-space limit the open's access-log ring is refused by
    # the kernel; after the limit is lifted the same path opens.
    answer =
      ShardChild.answer("""
      alias OrvaneCore.Shard.Native, as: N
      path = Path.join(System.tmp_dir!(), "shard_faults_oom_\#{System.pid()}.log")
      # The library loaded and its pool started before the limit. The warm
      # handle stays open across the limited open: a closed engine is freed
      # by the reaper a moment later, and address space it gave back inside
      # the window would let the limited open through.
      {:ok, w} = N.shard_open(path <> ".warm.log")
      [vm] = for "VmSize:" <> kb <- String.split(File.read!("/proc/self/status"), "\\n"),
                 do: kb |> String.trim() |> String.trim_trailing(" kB") |> String.to_integer()
      margin = if (System.get_env("LD_PRELOAD") || "") =~ "san", do: 1024, else: 48
      {_, 0} = System.cmd("prlimit", ["--pid", System.pid(), "--as=\#{(vm + margin * 1024) * 1024}:"])
      limited =
        try do
          N.shard_open(path)
        rescue
          e in ErlangError -> {:raised, e.original}
        end
      {_, 0} = System.cmd("prlimit", ["--pid", System.pid(), "--as=unlimited:"])
      :ok = N.shard_close(w)
      limited = with {:ok, h} <- limited, do: {N.shard_close(h), :opened}
      {:ok, s} = N.shard_open(path)
      :ok = N.shard_close(s)
      for f <- Path.wildcard(path <> "*"), do: File.rm(f)
      limited
      """)

    if (System.get_env("LD_PRELOAD") || "") =~ "san" do
      # The sanitizers' allocator maps its own reserves, which the limit does
      # not always reach: the open may go through, but never raises.
      assert match?({:error, "out of memory: " <> _}, answer) or answer == {:ok, :opened}, inspect(answer)
    else
      assert {:error, "out of memory: " <> _} = answer
    end

    # A count no container can hold (a std::length_error) is a refused
    # allocation too, or a refusal of the count: an error, not a raise.
    alias OrvaneCore.Shard.Native, as: N
    assert {:error, _} = N.shard_partition_by_disk(<<>>, 8, 1 <<< 62, 0)
  end

  test "a checkpoint builds no column over ids far sparser than their records; the live path answers" do
    alias OrvaneCore.Shard.Native, as: N
    path = Path.join(System.tmp_dir!(), "shard_faults_col_#{System.unique_integer([:positive])}.log")
    on_exit(fn -> for f <- Path.wildcard(path <> "*"), do: File.rm(f) end)
    {:ok, s} = N.shard_open(path)
    # Two records, one of id 30,000,000: a column of it would take 274 MB
    # for 128 bytes of records.
    for id <- [3, 30_000_000] do
      {:ok, _} = N.shard_append(s, <<0x10, 0, 1::little-32, 1::little-16, id::little-64, 0::64, 5::little-64, 0::256>>)
    end

    assert N.shard_register_column(s, 24, 0) == {}
    assert {:ok, {}} = N.shard_checkpoint(s)
    refute File.exists?(path <> ".col") and File.stat!(path <> ".col").size > 1_000_000
    refute N.shard_column_ready(s, 24)
    assert N.shard_column_backed_hist(s, 24, 2) == {:ok, nil}
    assert N.shard_scan_histogram(s, 24, 2) == {:ok, [0, 2]}
    assert N.shard_column_miss_count(s) == 1
    :ok = N.shard_close(s)
  end

  test "bytes written past a checkpointed and closed log's end are not replayed as records" do
    alias OrvaneCore.Shard.Native, as: N
    path = Path.join(System.tmp_dir!(), "shard_faults_tail_#{System.unique_integer([:positive])}.log")
    on_exit(fn -> for f <- Path.wildcard(path <> "*"), do: File.rm(f) end)
    record = fn id -> <<0x10, 0, 1::little-32, 1::little-16, id::little-64, id::little-64, 0::320>> end
    ids = fn range -> for id <- range, into: <<>>, do: <<id::little-64>> end
    {:ok, s} = N.shard_open(path)
    {:ok, _} = N.shard_append(s, for(id <- 1..300, into: <<>>, do: record.(id)))
    {:ok, {}} = N.shard_checkpoint(s)
    :ok = N.shard_close(s)
    # A fixed random page: before the mend its containers that looked like
    # records were replayed as ids nobody wrote.
    :rand.seed(:exsss, {40, 8, 2026})
    File.write!(path, :rand.bytes(4096), [:append])

    # With the image and without it (the rebuild walks the whole log).
    for drop_image <- [false, true] do
      if drop_image, do: for(ext <- [".arith", ".varith", ".col"], do: File.rm(path <> ext))
      {:ok, s} = N.shard_open(path)
      assert N.shard_live_ids(s) == ids.(1..300)
      assert N.shard_scan_count_cmp(s, 16, 0, 0) == {:ok, 300}
      :ok = N.shard_close(s)
    end

    # Appends go on from the written end, over the foreign bytes, and are
    # all there after the next reopen.
    {:ok, s} = N.shard_open(path)
    {:ok, _} = N.shard_append(s, for(id <- 301..310, into: <<>>, do: record.(id)))
    {:ok, {}} = N.shard_checkpoint(s)
    :ok = N.shard_close(s)
    {:ok, s} = N.shard_open(path)
    assert N.shard_live_ids(s) == ids.(1..310)
    assert N.shard_fetch(s, 305) == record.(305)
    :ok = N.shard_close(s)
  end

  test "a page no append could write is not replayed, and the replay stops there, clean superblock or dirty" do
    alias OrvaneCore.Shard.Native, as: N
    import ShardLogBytes
    path = temp_log("shard_faults_shape")
    record = fn id -> <<0x10, 0, 1::little-32, 1::little-16, id::little-64, id::little-64, 0::320>> end
    ids = fn list -> for id <- list, into: <<>>, do: <<id::little-64>> end
    line = fn label, ordinal, cells -> container(0x48, cells, 1, ordinal, label, 0x5A) end
    # A run of one dim: one line of two cells, its header.
    header = fn id ->
      <<0x44, 1, 1::little-32, 0::16, id::little-64, 1::little-32, 1::little-32, 1::little-32, 1,
        0::size(23)-unit(8), 0::little-64, 0::32>>
    end

    # {the page, whether an append could have written it}; each foreign page
    # is followed by a page of a record no replay may reach either.
    pages = [
      {pages([record.(424_242), line.(777_777, 0, 2), record.(424_243)]), false},
      {pages([record.(424_242), line.(777_777, 0, 2)]), false},
      # A header alone is what a relocation writes.
      {pages([record.(424_242), header.(777_777)]), true},
      {pages([record.(424_242), line.(777_777, 0, 2), line.(777_777, 2, 2)]), false},
      {pages([record.(424_242), line.(777_777, 0, 2), header.(777_777)]), true}
    ]

    for {page, appendable} <- pages, dirty <- [false, true], drop_image <- [false, true] do
      for f <- Path.wildcard(path <> "*"), do: File.rm(f)
      {:ok, s} = N.shard_open(path)
      {:ok, _} = N.shard_append(s, for(id <- 1..300, into: <<>>, do: record.(id)))
      {:ok, {}} = N.shard_checkpoint(s)
      # Appended past the checkpoint: the superblock stays dirty.
      if dirty, do: {:ok, _} = N.shard_append(s, for(id <- 301..310, into: <<>>, do: record.(id)))
      :ok = N.shard_close(s)
      written = if dirty, do: Enum.to_list(1..310), else: Enum.to_list(1..300)
      at = File.stat!(path).size
      File.write!(path, page <> pages([record.(500_000)]), [:append])
      if drop_image, do: for(ext <- [".arith", ".varith", ".col"], do: File.rm(path <> ext))
      label = "page #{inspect(binary_part(page, 64, 2))}, dirty #{dirty}, image dropped #{drop_image}"

      {:ok, s} = N.shard_open(path)

      if appendable do
        # The run's header is a live id of its own.
        assert N.shard_live_ids(s) == ids.(written ++ [424_242, 500_000, 777_777]), label
        assert N.shard_fetch(s, 424_242) == record.(424_242), label
        assert N.shard_resolve(s, 777_777) != nil, label
        assert N.shard_scan_count_cmp(s, 16, 0, 0) == {:ok, length(written) + 2}, label
      else
        assert N.shard_live_ids(s) == ids.(written), label
        assert N.shard_fetch(s, 424_242) == nil, label
        assert N.shard_fetch(s, 500_000) == nil, label
        assert N.shard_scan_count_cmp(s, 16, 0, 0) == {:ok, length(written)}, label
        # Appends go on where the log's own data ends, over the foreign page.
        assert N.shard_append(s, record.(311)) == {:ok, at}, label
      end

      :ok = N.shard_close(s)
    end

    # The open says where it stopped and why.
    for f <- Path.wildcard(path <> "*"), do: File.rm(f)
    {:ok, s} = N.shard_open(path)
    {:ok, _} = N.shard_append(s, record.(1))
    :ok = N.shard_close(s)
    File.write!(path, pages([record.(424_242), line.(9, 0, 2)]), [:append])

    {out, 0} =
      ShardChild.run("""
      {:ok, s} = OrvaneCore.Shard.Native.shard_open(#{inspect(path)})
      :ok = OrvaneCore.Shard.Native.shard_close(s)
      """)

    assert out =~
             "[shard] #{path}: the page at 4096 holds what no append writes (RUN_TORN_AT_APPEND: the container at " <>
               "4224 (vector 9): a run without its header); the open reads the log up to there and leaves the 4096 " <>
               "bytes from there on untouched"
  end

  @tag timeout: 300_000
  test "in a child VM: a damaged arith image beside a closed store is built again from the log, never answered from" do
    # Each damage is written over the image a checkpoint made; the reopen
    # either refuses with a text or answers every record as the log holds
    # it, in bounded time (the child's await gives up on a scan that runs on).
    answer =
      run_child("""
      {:ok, {}} = N.shard_checkpoint(s)
      :ok = N.shard_close(s)
      image = path <> ".arith"
      orig = File.read!(image)
      size = byte_size(orig)
      flip = fn bin, at, bit ->
        <<pre::binary-size(at), b, post::binary>> = bin
        pre <> <<Bitwise.bxor(b, Bitwise.bsl(1, bit))>> <> post
      end
      damages =
        [{"half", binary_part(orig, 0, div(size, 2))}, {"one page short", binary_part(orig, 0, size - 4096)},
         {"empty", ""}, {"garbage appended", orig <> :crypto.strong_rand_bytes(4096)},
         {"a run of 0xFF bytes over ten slots", binary_part(orig, 0, 64 * 101) <> :binary.copy(<<0xFF>>, 640) <>
            binary_part(orig, 64 * 111, size - 64 * 111)},
         {"a slot past the first page holding another id", binary_part(orig, 0, 64 * 3001) <>
            binary_part(orig, 64 * 3002, 64) <> binary_part(orig, 64 * 3002, size - 64 * 3002)},
         {"a slot of the first page holding another id", binary_part(orig, 0, 64 * 8) <> binary_part(orig, 64 * 9, 64) <>
            binary_part(orig, 64 * 9, size - 64 * 9)},
         {"garbage page appended after a zero page", orig <> :binary.copy(<<0>>, 4096) <> :binary.copy(<<0xFF>>, 4096)}] ++
          for(at <- [0, 1, 2, 6, 8, 15, 16, 19, 20, 23, 24, 27, 31, 32, 39, 40, 47, 48, 52, 55, 56, 63], bit <- [0, 5],
              do: {"header byte \#{at} bit \#{bit}", flip.(orig, at, bit)})
      for {name, bytes} <- damages do
        File.write!(image, bytes)
        task = Task.async(fn ->
          case N.shard_open(path) do
            {:ok, s} ->
              got = {N.shard_fetch_batch(s, ids) == all, N.shard_live_ids(s) == ids,
                     N.shard_scan_count_cmp(s, 16, 0, 0), N.shard_scan_histogram(s, 16, 2)}
              :ok = N.shard_close(s)
              got
            {:error, text} when is_binary(text) -> :refused
          end
        end)
        {name, Task.await(task, 30_000)}
      end
      """)

    want = {true, true, {:ok, 5000}, {:ok, [2500, 2500]}}

    for {name, got} <- answer do
      assert got in [want, :refused], "#{name}: #{inspect(got)}"
    end
  end

  @tag timeout: 300_000
  test "in a child VM: damaged slots past the image's checked first 16 MiB are answered and counted from the log" do
    # The open reads no slot past the first 16 MiB; ids from 270,000 on lie
    # past it. Each damage is one row of the table; afterwards one damaged id
    # is written again and one deleted, so the scans' overlays take back
    # versions of damaged slots too.
    answer =
      ShardChild.answer("""
      alias OrvaneCore.Shard.Native, as: N
      path = Path.join(System.tmp_dir!(), "shard_faults_slots_\#{System.pid()}.log")
      record = fn id, g -> <<0x10, 0, g::little-32, 1::little-16, id::little-64, id::little-64, 0::320>> end
      written = Enum.to_list(1..5000) ++ Enum.to_list(270_000..270_999)
      {:ok, s} = N.shard_open(path)
      {:ok, _} = N.shard_append(s, for(id <- written, into: <<>>, do: record.(id, 1)))
      {:ok, {}} = N.shard_checkpoint(s)
      :ok = N.shard_close(s)
      image = path <> ".arith"
      orig = File.read!(image)
      at = fn id -> 64 * id + 64 end
      put = fn b, off, bytes ->
        binary_part(b, 0, off) <> bytes <> binary_part(b, off + byte_size(bytes), byte_size(b) - off - byte_size(bytes))
      end
      damages = [
        {"a run of 0xFF bytes over ten slots", Enum.to_list(270_100..270_109), fn b -> put.(b, at.(270_100), :binary.copy(<<0xFF>>, 640)) end},
        {"a slot holding its neighbour's record", [270_200], fn b -> put.(b, at.(270_200), binary_part(orig, at.(270_201), 64)) end},
        {"a slot of a kind no image holds", [270_300], fn b -> put.(b, at.(270_300), <<0x30>>) end},
        {"a slot of a kind no image holds, zero id", [270_301], fn b -> put.(b, at.(270_301), <<0x30, 0, 0, 0, 0, 0, 0, 0, 0::64>>) end},
        {"an empty slot holding another id's record", [269_000], fn b -> put.(b, at.(269_000), binary_part(orig, at.(270_400), 64)) end},
        {"a slot of the last page zeroed but its kind", [270_999], fn b -> put.(b, at.(270_999) + 1, :binary.copy(<<0>>, 63)) end}
      ]
      File.write!(image, Enum.reduce(damages, orig, fn {_, _, f}, b -> f.(b) end))
      {:ok, s} = N.shard_open(path)
      counted = fn -> Enum.at(N.shard_conveyor_report(), 142) end
      _ = counted.()
      all = for id <- written, into: <<>>, do: record.(id, 1)
      ids = for id <- written, into: <<>>, do: <<id::little-64>>
      rows = for {name, damaged, _} <- damages, do: {name, for(id <- damaged, do: N.shard_fetch(s, id) == (if id in written, do: record.(id, 1), else: nil))}
      first = {N.shard_fetch_batch(s, ids) == all, N.shard_live_ids(s) == ids, N.shard_scan_count_cmp(s, 16, 0, 0),
               N.shard_scan_sum_cmp(s, 16, 0, 0), N.shard_scan_histogram(s, 16, 2)}
      moved = counted.()
      # A damaged id written again and one deleted: the overlays take back
      # what the log says their slots hold.
      {:ok, _} = N.shard_append(s, record.(270_105, 2))
      {:ok, _} = N.shard_tombstone_ids(s, <<270_200::little-64>>)
      later = {N.shard_fetch(s, 270_105) == record.(270_105, 2), N.shard_fetch(s, 270_200),
               N.shard_scan_count_cmp(s, 16, 0, 0), N.shard_scan_sum_cmp(s, 16, 0, 0)}
      :ok = N.shard_close(s)
      for f <- Path.wildcard(path <> "*"), do: File.rm(f)
      {rows, first, moved, later, Enum.sum(written)}
      """)

    {rows, first, moved, later, sum} = answer

    for {name, got} <- rows do
      assert Enum.all?(got), "#{name}: #{inspect(got)}"
    end

    assert first == {true, true, {:ok, 6000}, {:ok, {6000, 0, sum}}, {:ok, [3000, 3000]}}
    assert moved > 0
    assert later == {true, {:error, :deleted}, {:ok, 5999}, {:ok, {5999, 0, sum - 270_200}}}
  end

  # Random calls on shared handles (appends of random kinds, fetches, warm
  # reads, scans, tombstones, checkpoints, now and then a close and a
  # reopen). Every nif_panicked must be one the calls' own refusals name or a
  # refused allocation; any other is a broken invariant to reduce.
  @fuzz """
  import Bitwise
  alias OrvaneCore.Shard.Native, as: N
  :rand.seed(:exsss, {SEED, SEED * 7 + 1, SEED * 13 + 5})
  path = Path.join(System.tmp_dir!(), "shard_faults_fuzz_\#{System.pid()}_\#{SEED}.log")
  rnd = fn n -> :rand.uniform(n) - 1 end
  pick = fn l -> Enum.at(l, rnd.(length(l))) end
  id = fn -> pick.([rnd.(64), rnd.(5000), rnd.(1 <<< 20), (1 <<< 32) + rnd.(10), rnd.(1 <<< 63), (1 <<< 64) - 1 - rnd.(3), 0]) end
  u64 = fn -> pick.([0, 1, 7, 8, 16, 56, 57, 63, 64, 4096, 1 <<< 32, (1 <<< 64) - 1, rnd.(100)]) end
  rec = fn ->
    kind = pick.([0x10, 0x10, 0x11, 0x20, 0x01, 0x40, 0x41, 0x44, 0x48, 0x30, 0xE0, 0x00, rnd.(256)])
    <<kind, rnd.(256), pick.([1, 1, 2, 0, rnd.(1 <<< 32)])::little-32, rnd.(4)::little-16, id.()::little-64>> <>
      :crypto.strong_rand_bytes(48)
  end
  ids = fn n -> IO.iodata_to_binary(for _ <- 1..n//1, do: <<id.()::little-64>>) end
  ops = [
    fn s -> N.shard_append(s, IO.iodata_to_binary(for _ <- 1..(1 + rnd.(40)), do: rec.())) end,
    fn s -> N.shard_fetch(s, id.()) end,
    fn s -> N.shard_fetch_batch(s, ids.(rnd.(20))) end,
    fn s -> N.shard_read_warm_ids(s, ids.(rnd.(20))) end,
    fn s -> N.shard_scan_count_cmp(s, u64.(), rnd.(14), u64.()) end,
    fn s -> N.shard_scan_sum_cmp_shard(s, u64.(), rnd.(14), u64.(), pick.([0, 1, 2, 3, 8, 1000])) end,
    fn s -> N.shard_scan_histogram(s, u64.(), pick.([1, 2, 3, 100])) end,
    fn s -> N.shard_tombstone_ids(s, ids.(rnd.(5))) end,
    fn s -> N.shard_live_ids(s) end,
    fn s -> N.shard_checkpoint(s) end
  ]
  {:ok, s0} = N.shard_open(path)
  Enum.reduce(1..STEPS, s0, fn _, s ->
    s = if rnd.(60) == 0, do: (_ = N.shard_close(s); {:ok, s} = N.shard_open(path); s), else: s
    try do
      pick.(ops).(s)
    rescue
      e in ErlangError -> e.original
    end
    s
  end)
  for f <- Path.wildcard(path <> "*"), do: File.rm(f)
  :done
  """

  @expected_panics ["field_offset must leave a full qword in the container", "op must be 0=GT", "out of memory",
                    "Cannot allocate memory"]

  @tag timeout: 300_000
  test "in child VMs: random call sequences on shared handles panic only where a call refuses its arguments" do
    for seed <- [1, 2, 3] do
      code = @fuzz |> String.replace("SEED", Integer.to_string(seed)) |> String.replace("STEPS", "500")
      {out, status} = ShardChild.run(code)
      assert status == 0, "seed #{seed}:\n#{out}"

      for [_, why] <- Regex.scan(~r/\[nif\] nif_panicked: (.*)/, out) do
        assert Enum.any?(@expected_panics, &String.contains?(why, &1)), "seed #{seed}: #{why}"
      end
    end
  end
end
