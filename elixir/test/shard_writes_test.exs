defmodule ShardWritesTest do
  # The write half of the store through the VM: appends validated against
  # the run rules and one kind per id, tombstones, PREPARE row claims and the
  # multi-slice appends over several shards, each NIF on its main path and
  # with a bad argument. Log bytes are checked by reading the log file.
  use ExUnit.Case, async: true
  import ShardLogBytes

  alias OrvaneCore.Shard.Native, as: N

  setup do
    base =
      Path.join(
        System.tmp_dir!(),
        "shard_writes_#{:os.getpid()}_#{System.unique_integer([:positive])}"
      )

    on_exit(fn ->
      for f <- Path.wildcard(base <> "*"), do: File.rm(f)
    end)

    {:ok, base: base}
  end

  defp open!(base, tag) do
    {:ok, s} = N.shard_open("#{base}_#{tag}.log")
    s
  end

  defp record(id, gen), do: container(0x10, 0, gen, 0, id, rem(id, 251))
  defp edge(id), do: container(0x20, 0, 1, 1, id, 0)

  # A cell line and a RUN header of a vector run.
  defp line(label, ordinal, cells, gen), do: container(0x48, cells, gen, ordinal, label, 0x5A)

  defp header(id, opts) do
    dims = Keyword.get(opts, :dims, 1)
    gen = Keyword.get(opts, :gen, 1)
    run_gen = Keyword.get(opts, :run_gen, gen)
    lines = Keyword.get(opts, :lines, div(dims - div(dims, 2) + 1 + 6, 7))
    form = Keyword.get(opts, :form, 1)
    dtype = Keyword.get(opts, :dtype, 1)
    locator = Keyword.get(opts, :locator, 0)

    <<0x44, form, gen::little-32, 0::16, id::little-64, dims::little-32, lines::little-32,
      run_gen::little-32, dtype, 0::size(23)-unit(8), locator::little-64, 0::32>>
  end

  # A well-formed run of `dims` dims: its lines then its header.
  defp run(label, dims, gen \\ 1) do
    cells = dims - div(dims, 2) + 1
    lines = div(cells + 6, 7)

    ls =
      for l <- 0..(lines - 1),
          do: line(label, l, if(l < lines - 1, do: 7, else: cells - 7 * (lines - 1)), gen)

    IO.iodata_to_binary(ls) <> header(label, dims: dims, gen: gen)
  end

  defp file_bytes(base, tag, at, len) do
    {:ok, f} = :file.open(String.to_charlist("#{base}_#{tag}.log"), [:read, :binary, :raw])
    {:ok, bin} = :file.pread(f, at, len)
    :ok = :file.close(f)
    bin
  end

  # The MurmurHash3 finaliser of the id, mod 16,384: the claim table slot.
  defp claim_slot(id) do
    m = 0xFFFFFFFFFFFFFFFF
    z = Bitwise.bxor(id, Bitwise.bsr(id, 33))
    z = Bitwise.band(z * 0xFF51AFD7ED558CCD, m)
    z = Bitwise.bxor(z, Bitwise.bsr(z, 33))
    z = Bitwise.band(z * 0xC4CEB9FE1A85EC53, m)
    rem(Bitwise.bxor(z, Bitwise.bsr(z, 33)), 16_384)
  end

  defp tail(s), do: {N.shard_watermark(s), N.shard_claimed_tail(s)}

  describe "append validation" do
    test "the run rules, each refusal leaving the log as it was", %{base: base} do
      s = open!(base, "rules")
      {:ok, 0} = N.shard_append(s, record(100, 1))
      torn = "RUN_TORN_AT_APPEND: container "

      cases = [
        {line(9, 0, 1, 1) <> header(9, dims: 1),
         "0 (vector 9): a cell line's cells-used does not match the header's dims"},
        {line(9, 0, 7, 1) <> line(9, 1, 1, 1) <> header(9, dims: 14, lines: 1),
         "2 (vector 9): the header's line count does not match its dims or its run"},
        {run(9, 1) <> line(10, 1, 2, 1) <> header(10, dims: 1),
         "2 (vector 10): a cell line whose run does not begin in this append (ordinal != 0, no line 0 before it)"},
        {line(9, 0, 2, 1) <> record(9, 1), "1 (vector 9): a run without its header"},
        {line(9, 0, 2, 1), "0 (vector 9): a run without its header"},
        {header(9, dims: 1), "0 (vector 9): a RUN header without its run immediately before it"},
        {line(9, 0, 2, 0) <> header(9, dims: 1, gen: 0),
         "1 (vector 9): the header's generation is not its run's (a fresh unit has gen == run_gen >= 1)"},
        {line(9, 0, 2, 1) <> line(9, 2, 2, 1),
         "1 (vector 9): a cell line out of order (ordinal skipped or repeated)"},
        {line(9, 0, 2, 1) <> line(9, 1, 2, 2),
         "1 (vector 9): a cell line of another run generation"},
        {line(9, 0, 2, 1) <> line(9, 0, 2, 1),
         "1 (vector 9): a run without its header (another run begins)"},
        {line(9, 0, 8, 1), "0 (vector 9): a cell line recording an impossible cell count"},
        {line(9, 0, 2, 1) <> header(8, dims: 1),
         "1 (vector 9): the header's id is not the run's label (line 0 cell 0)"},
        {line(9, 0, 2, 1) <> header(9, dims: 1, form: 2),
         "1 (vector 9): the header names an unknown run form"},
        {line(9, 0, 2, 1) <> header(9, dims: 1, locator: 64),
         "1 (vector 9): the header carries a locator (only the engine stamps it)"},
        {line(9, 0, 2, 1) <> header(9, dims: 1, dtype: 2),
         "1 (vector 9): the header names an unknown dtype or zero dims"}
      ]

      before = tail(s)

      for {batch, text} <- cases do
        assert N.shard_append(s, batch) ==
                 {:error, torn <> text <> "; the append is refused, nothing written"}

        assert tail(s) == before
      end

      nine = Enum.to_list(201..209)

      same =
        IO.iodata_to_binary(for(v <- nine, do: run(v, 1)) ++ for(v <- nine, do: record(v, 1)))

      assert N.shard_append(s, same) ==
               {:error,
                "id_kind_conflict: this batch gives 9 id(s), e.g. [201, 202, 203, 204, 205, 206, 207, 208] to a " <>
                  "vector RUN header AND to a record (held: vector, new: node, where: same_batch); ONE KIND PER ID, " <>
                  "nothing written"}

      assert tail(s) == before
      assert N.shard_close(s) == :ok
    end

    test "accepted runs are stamped with their line 0 in both append modes", %{base: base} do
      for mode <- ["1", "0"] do
        code = """
        alias OrvaneCore.Shard.Native, as: N
        {:ok, s} = N.shard_open(#{inspect("#{base}_stamp#{mode}.log")})
        {:ok, 0} = N.shard_append(s, :binary.copy(<<0x10, 0, 1::little-32, 0::16, 5::little-64>> <> :binary.copy(<<0>>, 48), 1))
        {:ok, at} = N.shard_append(s, #{inspect(run(7, 13) <> run(8, 1), limit: :infinity)})
        {:ok, [{^at, bin}]} = N.shard_read_log_slices(s, at, 4096)
        {at, bin}
        """

        {at, bin} = ShardChild.answer(code, [{"KORVEL_ONE_LOCKFREE", mode}])
        assert at == 4096
        # Run 7: two lines at `at`, header at at + 128; run 8: line at + 192, header at + 256.
        <<_::binary-size(128), h7::binary-size(64), _::binary-size(64), h8::binary-size(64),
          _::binary>> = bin

        assert binary_part(h7, 52, 8) == <<at::little-64>>
        assert binary_part(h8, 52, 8) == <<at + 192::little-64>>
      end
    end

    test "one kind per id against the log", %{base: base} do
      s = open!(base, "kinds")
      {:ok, _} = N.shard_append(s, run(7, 1) <> record(3, 1))
      before = tail(s)

      assert N.shard_append(s, record(7, 2)) ==
               {:error,
                "id_kind_conflict: a vector RUN header already holds 1 id(s), e.g. [7] (held: vector, new: node); " <>
                  "ONE KIND PER ID, nothing written"}

      assert N.shard_append(s, run(3, 1)) ==
               {:error,
                "id_kind_conflict: a node (or k-NN node) already holds the id of 1 id(s), e.g. [3] " <>
                  "(held: node, new: vector); nothing written"}

      assert N.shard_append(s, run(7, 1, 2)) ==
               {:error,
                "vector_update_refused: 1 id(s), e.g. [7] already stored as a vector run; stage 1 admits no update " <>
                  "(stage 2 lands RUN-DEAD); nothing written"}

      assert tail(s) == before
      assert {:ok, _} = N.shard_append(s, record(4, 1))
      assert N.shard_close(s) == :ok
    end

    test "the grid store marker is refused and the store stays a plain one", %{base: base} do
      s = open!(base, "marker")
      marker = <<0xE0, 12, 0::32, 0::16, "SGLEVROK">> <> :binary.copy(<<0>>, 48)

      assert {:error, "grid_marker_refused: container 1 is the grid store marker" <> _} =
               N.shard_append(s, record(1, 1) <> marker)

      assert tail(s) == {0, 0}
      {:ok, 0} = N.shard_append(s, record(1, 1))
      assert N.shard_close(s) == :ok
      assert file_bytes(base, "marker", 0, 64) == record(1, 1)
      assert {:error, _} = N.shard_open_grid("#{base}_marker.log")
    end
  end

  describe "tombstones" do
    test "generations, repeats, deleted ids and the bytes in the log", %{base: base} do
      s = open!(base, "tomb")
      {:ok, _} = N.shard_append(s, record(7, 7) <> record(8, 4_294_967_293))
      at = N.shard_claimed_tail(s)
      ids = for id <- [7, 9, 7, 8], into: <<>>, do: <<id::little-64>>
      assert N.shard_tombstone_ids(s, ids) == {:ok, 3}

      assert file_bytes(base, "tomb", at, 192) ==
               container(1, 0, 9, 1, 7, 0) <>
                 container(1, 0, 1, 1, 9, 0) <>
                 container(1, 0, 4_294_967_295, 1, 8, 0)

      assert N.shard_fetch(s, 7) == {:error, :deleted}
      assert N.shard_tombstone_ids(s, <<7::little-64>>) == {:ok, 0}
      assert N.shard_tombstone_ids(s, <<>>) == {:ok, 0}

      {:ok, _} = N.shard_append(s, record(10, 4_294_967_294))
      before = tail(s)

      assert N.shard_tombstone_ids(s, <<11::little-64, 10::little-64>>) ==
               {:error,
                "generation_exhausted: ids=[10]; the record's next write generation would pass u32::MAX (the " <>
                  "container's 4-byte generation field); a wrap would invert highest-generation-wins; nothing written"}

      assert tail(s) == before

      at = N.shard_claimed_tail(s)

      assert N.shard_tombstone_edge_ids(s, <<77::little-64, 77::little-64, 78::little-64>>) ==
               {:ok, 2}

      assert file_bytes(base, "tomb", at, 128) ==
               container(1, 1, 1, 1, 77, 0) <> container(1, 1, 1, 1, 78, 0)

      assert N.shard_tombstone_ids(s, :binary.copy(<<0>>, 12)) ==
               {:error, "tombstone_ids: packed ids must be a multiple of 8 bytes, got 12"}

      assert N.shard_tombstone_edge_ids(s, <<1, 2, 3>>) ==
               {:error, "tombstone_edge_ids: packed ids must be a multiple of 8 bytes, got 3"}

      assert_raise ArgumentError, fn -> N.shard_tombstone_ids(s, [7]) end
      assert_raise ArgumentError, fn -> N.shard_tombstone_edge_ids(:nope, <<>>) end
      assert N.shard_close(s) == :ok
    end

    test "a vector run is not deleted by a tombstone", %{base: base} do
      s = open!(base, "tombvec")
      {:ok, _} = N.shard_append(s, run(7, 1) <> record(3, 1))
      before = tail(s)

      assert N.shard_tombstone_ids(s, <<3::little-64, 7::little-64>>) ==
               {:error,
                "vector_delete_refused: 1 id(s) hold a vector (layout 2), e.g. [7]: a vector delete lands with " <>
                  "RUN-DEAD (VECTOR-DIM-CAP stage 2); nothing was written"}

      assert tail(s) == before
      assert N.shard_tombstone_ids(s, <<3::little-64>>) == {:ok, 1}
      assert N.shard_close(s) == :ok
    end
  end

  describe "row claims" do
    test "prepare, conflicts, verdicts and release", %{base: base} do
      s = open!(base, "claims")
      {:ok, _} = N.shard_append(s, record(20, 1) <> record(21, 1))
      {:ok, 1} = N.shard_tombstone_ids(s, <<21::little-64>>)

      assert {:ok, [[{3, slot3, tok}, {5, slot5, tok}]]} =
               N.shards_aia_prepare([s], [[5, 5, 3]], [[]], false)

      assert slot3 in 0..16_383 and slot5 in 0..16_383

      conflict = fn kind ->
        {:error, "#{kind}: ids=[5]; a concurrent writer holds this key; nothing written"}
      end

      assert N.shards_aia_prepare([s], [[5]], [[]], false) == conflict.("row_insert_conflict")
      assert N.shards_aia_prepare([s], [[5]], [[]], true) == conflict.("row_write_conflict")
      assert N.shards_aia_release([s], [[{3, slot3, tok}, {5, slot5, tok}]]) == {:ok, 2}
      assert {:ok, [[{5, _, tok2}]]} = N.shards_aia_prepare([s], [[5]], [[]], false)
      assert tok2 != tok

      verdicts = [
        {[20], [], false,
         "row_exists: ids=[20]; already live at a generation no tombstone covers; nothing written"},
        {[21], [], false,
         "row_reinsert_after_delete: ids=[21]; deleted; a re-insert would land below its tombstone and still read " <>
           "deleted; nothing written"},
        {[30], [20, 21, 22], false,
         "parent_missing: ids=[21, 22]; a required parent is absent or deleted; nothing written"},
        {[20, 21], [22], true,
         "parent_missing: ids=[22]; a required parent is absent or deleted; nothing written"}
      ]

      for {ids, parents, update, text} <- verdicts do
        assert N.shards_aia_prepare([s], [ids], [parents], update) == {:error, text}
        # Every slot the refused call took is free again.
        assert {:ok, [claims]} = N.shards_aia_prepare([s], [ids], [[]], true)
        assert {:ok, _} = N.shards_aia_release([s], [claims])
      end

      # The same shard twice with a shared id gives the whole call back.
      assert N.shards_aia_prepare([s, s], [[40], [40]], [[], []], false) ==
               {:error,
                "row_insert_conflict: ids=[40]; a concurrent writer holds this key; nothing written"}

      assert {:ok, [[_]]} = N.shards_aia_prepare([s], [[40]], [[]], false)
      assert N.shards_aia_prepare([], [], [], false) == {:ok, []}

      assert N.shards_aia_prepare([s], [[1], [2]], [[]], false) ==
               {:error, "aia_prepare: 2 / 1 id lists for 1 engines"}

      assert N.shards_aia_release([s], []) == {:error, "aia_release: 0 claim lists for 1 engines"}
      assert_raise ArgumentError, fn -> N.shards_aia_prepare([s], [[-1]], [[]], false) end
      assert_raise ArgumentError, fn -> N.shards_aia_prepare([s], [[1]], [[]], :maybe) end
      assert_raise ArgumentError, fn -> N.shards_aia_release([s], [[{1, 2}]]) end
      assert_raise ArgumentError, fn -> N.shards_aia_release([s], [[{1, 4_294_967_296, 3}]]) end
      assert N.shard_close(s) == :ok
    end

    test "an id colliding with a held slot of another id is busy after about 2 ms", %{base: base} do
      s = open!(base, "busy")
      {:ok, [[{1, slot, _}]]} = N.shards_aia_prepare([s], [[1]], [[]], false)

      # A second id of the same slot, found by brute force.
      other = Enum.find(2..1_000_000, fn id -> claim_slot(id) == slot end)
      assert claim_slot(1) == slot
      {us, answer} = :timer.tc(fn -> N.shards_aia_prepare([s], [[other]], [[]], false) end)

      assert answer ==
               {:error,
                "row_claim_busy: ids=[#{other}]; the claim table slot stayed busy; retry; nothing written"}

      assert us >= 2_000
      assert N.shard_close(s) == :ok
    end

    test "a claim past its lease is taken over", %{base: base} do
      code = """
      alias OrvaneCore.Shard.Native, as: N
      {:ok, s} = N.shard_open(#{inspect("#{base}_lease.log")})
      {:ok, [[old]]} = N.shards_aia_prepare([s], [[7]], [[]], false)
      busy = N.shards_aia_prepare([s], [[7]], [[]], false)
      Process.sleep(2_300)
      before = Enum.at(N.shard_conveyor_report(), 157 + 5)
      {:ok, [[new]]} = N.shards_aia_prepare([s], [[7]], [[]], false)
      taken = Enum.at(N.shard_conveyor_report(), 157 + 5) - before
      {:ok, 1} = N.shards_aia_release([s], [[old]])
      again = N.shards_aia_prepare([s], [[7]], [[]], false)
      {match?({:error, "row_insert_conflict" <> _}, busy), elem(new, 2) != elem(old, 2), taken,
       match?({:error, "row_insert_conflict" <> _}, again)}
      """

      assert ShardChild.answer(code, [{"KORVEL_AIA_LEASE_S", "1"}]) == {true, true, 1, true}
    end

    test "concurrent prepares never hold one id twice", %{base: base} do
      s = open!(base, "stress")
      parent = self()

      for _ <- 1..8 do
        spawn_link(fn ->
          for _ <- 1..150 do
            ids = Enum.take_random(1..40, 3)

            case N.shards_aia_prepare([s], [ids], [[]], false) do
              {:ok, [claims]} ->
                send(parent, {:held, self(), ids})

                receive do
                  :go -> :ok
                end

                # Announced before the release, so the parent's set never
                # lacks an id that is still held.
                send(parent, {:releasing, ids})
                {:ok, 3} = N.shards_aia_release([s], [claims])

              {:error, "row_" <> _} ->
                :ok
            end
          end

          send(parent, :done)
        end)
      end

      assert held_loop(MapSet.new(), 8, 0) > 0
      assert N.shard_close(s) == :ok
    end
  end

  # A claim granted for an id already held would be two accepted prepares
  # holding one id.
  defp held_loop(_held, 0, granted), do: granted

  defp held_loop(held, running, granted) do
    receive do
      {:held, from, ids} ->
        assert MapSet.disjoint?(held, MapSet.new(ids)), "ids #{inspect(ids)} held twice"
        send(from, :go)
        held_loop(MapSet.union(held, MapSet.new(ids)), running, granted + 1)

      {:releasing, ids} ->
        held_loop(MapSet.difference(held, MapSet.new(ids)), running, granted)

      :done ->
        held_loop(held, running - 1, granted)
    after
      60_000 -> flunk("the prepares stalled")
    end
  end

  describe "multi-slice appends" do
    test "slices land with their extents, or none is written", %{base: base} do
      a = open!(base, "ma")
      b = open!(base, "mb")
      assert N.shard_append_multi([]) == {:ok, 0, []}

      # Slices of one engine are written in parallel: either may come first.
      assert {:ok, 131, [{a1, a1_end}, {0, 4096}, {a3, a3_end}]} =
               N.shard_append_multi([
                 {a, record(1, 1)},
                 {b, record(2, 1) <> record(3, 1)},
                 {a, :binary.copy(record(4, 1), 128)}
               ])

      assert {a1, a1_end, a3, a3_end} in [{0, 4096, 4096, 12288}, {8192, 12288, 0, 8192}]
      assert N.shard_fetch(b, 3) == record(3, 1)
      before = {tail(a), tail(b)}
      bad = line(9, 0, 2, 1)

      first =
        "RUN_TORN_AT_APPEND: container 0 (vector 9): a run without its header; the append is refused, nothing written"

      assert N.shard_append_multi([{a, record(5, 1)}, {b, bad}, {a, record(6, 1)}]) ==
               {:error,
                {:append_multi_partial,
                 [
                   {:refused,
                    "another slice of this crossing was refused, so none was written: " <> first},
                   {:refused, first},
                   {:refused,
                    "another slice of this crossing was refused, so none was written: " <> first}
                 ]}}

      assert {tail(a), tail(b)} == before

      # A slice refused at its write refuses them all: none is written.
      short = "batch must be a non-empty multiple of 64 bytes"

      assert N.shard_append_multi([{a, record(5, 1)}, {b, <<1, 2, 3>>}]) ==
               {:error,
                {:append_multi_partial,
                 [{:refused, "another slice of this crossing was refused, so none was written: " <> short},
                  {:refused, short}]}}

      assert N.shard_close(b) == :ok

      assert {:error,
              {:append_multi_partial,
               [{:refused, "another slice of this crossing was refused, so none was written: shard handle CLOSED" <> _},
                {:refused, "shard handle CLOSED for write" <> _}]}} =
               N.shard_append_multi([{a, record(6, 1)}, {b, record(6, 1)}])

      assert {tail(a), N.shard_resolve(a, 5), N.shard_resolve(a, 6)} == {elem(before, 0), nil, nil}

      assert_raise ArgumentError, fn -> N.shard_append_multi([{a}]) end
      assert_raise ArgumentError, fn -> N.shard_append_multi(:nope) end
      assert N.shard_close(a) == :ok
    end

    test "guarded slices: claims, stamped generations and their release", %{base: base} do
      a = open!(base, "ga")
      b = open!(base, "gb")
      {:ok, _} = N.shard_append(a, record(11, 7))
      {:ok, [ca, cb]} = N.shards_aia_prepare([a, b], [[11], [12, 13]], [[], []], true)

      assert N.shard_append_multi_guarded([{a, record(11, 1)}], []) ==
               {:error, "append_multi_guarded: 0 guards for 1 pairs"}

      assert N.shard_append_multi_guarded(
               [{a, record(11, 1)}, {b, record(12, 1) <> edge(13)}],
               [{[11], ca, true}, {[12, 13], cb, true}]
             ) ==
               {:error,
                {:append_multi_partial,
                 [
                   {:refused,
                    "another slice of this crossing was refused, so none was written: guard_not_in_batch: ids=[13]; " <>
                      "a guarded id is not a node container of the batch slice routed here; nothing written"},
                   {:refused,
                    "guard_not_in_batch: ids=[13]; a guarded id is not a node container of the batch slice routed " <>
                      "here; nothing written"}
                 ]}}

      # The refused call released the claims it took over.
      assert {:ok, [ca, cb]} = N.shards_aia_prepare([a, b], [[11], [12, 13]], [[], []], true)

      assert {:ok, 3, [{4096, 8192}, {0, 4096}]} =
               N.shard_append_multi_guarded(
                 [{a, record(11, 1)}, {b, record(12, 1) <> record(13, 1)}],
                 [{[11], ca, true}, {[13, 12, 12], cb, true}]
               )

      assert <<0x10, 0, 9::little-32, _::binary>> = N.shard_fetch(a, 11)
      assert <<0x10, 0, 1::little-32, _::binary>> = N.shard_fetch(b, 13)
      # Released: a write-mode prepare of the same ids succeeds at once.
      assert {:ok, [_, _]} = N.shards_aia_prepare([a, b], [[11], [12, 13]], [[], []], true)
      {:ok, [[stale]]} = N.shards_aia_prepare([a], [[50]], [[]], false)
      {:ok, 1} = N.shards_aia_release([a], [[stale]])
      {:ok, [[_taken]]} = N.shards_aia_prepare([a], [[50]], [[]], false)

      for _ <- 1..2 do
        assert N.shard_append_multi_guarded([{a, record(50, 1)}], [{[50], [stale], false}]) ==
                 {:error,
                  {:append_multi_partial,
                   [
                     {:refused,
                      "row_claim_lost: ids=[50]; the PREPARE claim expired and was taken by another insert (fenced); " <>
                        "nothing written"}
                   ]}}
      end

      assert N.shard_append_multi_guarded([{a, record(51, 1)}], [{[51], [], false}]) ==
               {:error,
                {:append_multi_partial,
                 [
                   {:refused,
                    "guard_not_prepared: ids=[51]; a guarded id carries no PREPARE claim for this engine; nothing written"}
                 ]}}

      assert_raise ArgumentError, fn ->
        N.shard_append_multi_guarded([{a, record(1, 1)}], [{[1], [], :yes}])
      end

      assert_raise ArgumentError, fn ->
        N.shard_append_multi_guarded([{a, record(1, 1)}], :nope)
      end

      assert N.shard_close(a) == :ok
      assert N.shard_close(b) == :ok
    end
  end

  describe "crash" do
    test "a writer VM killed mid-write: every landed slice and acknowledged tombstone is there",
         %{base: base} do
      [pa, pb, pc] = for t <- ["ca", "cb", "cc"], do: "#{base}_#{t}.log"

      rec =
        ~s|fn id -> <<0x10, 0, 1::little-32, 0::16, id::little-64>> <> :binary.copy(<<rem(id, 251)>>, 48) end|

      code = """
      alias OrvaneCore.Shard.Native, as: N
      {:ok, a} = N.shard_open(#{inspect(pa)})
      {:ok, b} = N.shard_open(#{inspect(pb)})
      {:ok, c} = N.shard_open(#{inspect(pc)})
      rec = #{rec}
      for k <- 0..1_000_000 do
        sa = IO.iodata_to_binary(for j <- 1..1024, do: rec.(k * 2048 + j))
        sb = IO.iodata_to_binary(for j <- 1025..2048, do: rec.(k * 2048 + j))
        {:ok, 2048, _} = N.shard_append_multi([{a, sa}, {b, sb}])
        IO.puts("ACK slice \#{k}")
        ids = for j <- 1..16, into: <<>>, do: <<(k * 16 + j)::little-64>>
        {:ok, 16} = N.shard_tombstone_ids(c, ids)
        IO.puts("ACK tomb \#{k}")
      end
      """

      # Slices and tombstones acknowledged, by their number.
      acks = ShardCrash.run(code, 120)
      seen = %{
        "ACK" => for("slice " <> k <- acks, do: String.to_integer(k)),
        "TOMB" => for("tomb " <> k <- acks, do: String.to_integer(k))
      }
      assert length(seen["ACK"]) >= 60

      [a, b, c] = for p <- [pa, pb, pc], do: ShardCrash.reopen!(p, &N.shard_open/1)
      last = Enum.max(seen["ACK"])

      for k <- seen["ACK"], j <- [1, 512, 1024, 1025, 2048] do
        id = k * 2048 + j
        shard = if j <= 1024, do: a, else: b

        assert <<0x10, 0, 1::little-32, _::binary>> = N.shard_fetch(shard, id),
               "slice #{k} id #{id}"
      end

      for k <- seen["TOMB"],
          j <- [1, 16],
          do: assert(N.shard_fetch(c, k * 16 + j) == {:error, :deleted})

      # The slice in flight at the kill: each shard holds it whole or not at all.
      for {shard, js} <- [{a, 1..1024}, {b, 1025..2048}] do
        present =
          Enum.count(js, fn j -> is_binary(N.shard_fetch(shard, (last + 1) * 2048 + j)) end)

        assert present in [0, 1024]
      end

      for s <- [a, b, c], do: assert(N.shard_close(s) == :ok)
    end
  end

  describe "multi-slice appends across kills" do
    # Call k of round r: 2 or 3 slices, slice i of 24 to 623 records on log
    # (k + i) mod 3 (two slices may share a log), ids unique to the call.
    @slice_plan """
    plan = fn r, k ->
      for i <- 0..(1 + rem(k, 2)) do
        n = 24 + rem(k * 7 + i * 13, 600)
        {rem(k + i, 3), for(j <- 1..n, do: r * 1_000_000_000 + k * 4096 + i * 1024 + j)}
      end
    end
    rec = fn id -> <<0x10, 0, 1::little-32, 0::16, id::little-64>> <> :binary.copy(<<rem(id, 251)>>, 48) end
    """

    @tag timeout: 600_000
    test "writer VMs killed mid-call again and again: every call's slices are all there or none is, never torn",
         %{base: base} do
      paths = for t <- 0..2, do: "#{base}_m#{t}.log"

      code = fn round ->
        """
        alias OrvaneCore.Shard.Native, as: N
        #{@slice_plan}
        logs = for p <- #{inspect(paths)}, do: elem(N.shard_open(p), 1)
        for k <- 0..1_000_000 do
          pairs = for {log, ids} <- plan.(#{round}, k), do: {Enum.at(logs, log), IO.iodata_to_binary(Enum.map(ids, rec))}
          {:ok, _, _} = N.shard_append_multi(pairs)
          IO.puts("ACK \#{k}")
        end
        """
      end

      {plan, _} = Code.eval_string(@slice_plan <> "{plan, rec}")
      {plan, rec} = plan
      :rand.seed(:exsss, {49, 2, 2026})

      rounds =
        for round <- 1..6 do
          # Killed somewhere inside a later call.
          seen = ShardCrash.run(code.(round), 5 + rem(round * 3, 7), linger: :rand.uniform(8) - 1)
          {round, Enum.map(seen, &String.to_integer/1)}
        end

      logs = for p <- paths, do: ShardCrash.reopen!(p, &N.shard_open/1)

      for {round, acked} <- rounds, k <- 0..(Enum.max(acked) + 3) do
        # Per slice: how many of its records are there, and whether each
        # one that is there is whole.
        found =
          for {log, ids} <- plan.(round, k) do
            got = N.shard_fetch_batch(Enum.at(logs, log), IO.iodata_to_binary(for id <- ids, do: <<id::little-64>>))
            present = for {<<c::binary-size(64)>>, id} <- Enum.zip(chunks(got), ids), c != <<0::512>>, do: {c, id}
            assert Enum.all?(present, fn {c, id} -> c == rec.(id) end), "round #{round} call #{k}"
            {length(present), length(ids)}
          end

        label = "round #{round} call #{k}: #{inspect(found)}"

        if k in acked do
          assert Enum.all?(found, fn {p, n} -> p == n end), label
        else
          assert Enum.all?(found, fn {p, n} -> p == n end) or Enum.all?(found, fn {p, _} -> p == 0 end), label
        end
      end

      for s <- logs, do: assert(N.shard_close(s) == :ok)
    end
  end

  test "in a child VM: over logs with a pre-written runway the slices land one by one", %{base: base} do
    [pa, pb] = for t <- ["ra", "rb"], do: "#{base}_#{t}.log"

    code = """
    alias OrvaneCore.Shard.Native, as: N
    rec = fn id -> <<0x10, 0, 1::little-32, 0::16, id::little-64>> <> :binary.copy(<<rem(id, 251)>>, 48) end
    {:ok, a} = N.shard_open(#{inspect(pa)})
    {:ok, b} = N.shard_open(#{inspect(pb)})
    landed = N.shard_append_multi([{a, rec.(1)}, {b, rec.(2) <> rec.(3)}])
    {landed, N.shard_fetch(a, 1) == rec.(1), N.shard_fetch(b, 3) == rec.(3)}
    """

    env = [{"KORVEL_LOG_RUNWAY", "1"}, {"KORVEL_LOG_RUNWAY_MARGIN_MS", "1000"}, {"KORVEL_LOG_RUNWAY_WAIT_OPEN", "1"}]
    assert ShardChild.answer(code, env) == {{:ok, 3, [{0, 4096}, {0, 4096}]}, true, true}
    # The runway was armed: the logs were written ahead of the appends.
    assert File.stat!(pa).size >= 64 * 1024 * 1024
  end

  defp chunks(bin), do: for(<<c::binary-size(64) <- bin>>, do: c)
end
