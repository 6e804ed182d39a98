defmodule ShardFrameTest do
  # dravik's frame through the VM: the load, its atoms and the NIFs that
  # answer without the engine.
  use ExUnit.Case, async: true

  alias OrvaneCore.Shard.Native, as: N

  defp child(code, env \\ []), do: ShardChild.run(code, env)

  describe "live-shard arguments" do
    # Through a test library that makes shard resources on temp files; the
    # store's own open and close NIFs come later.
    alias Dravik.LiveShardTestNative, as: L

    setup do
      path = Path.join(System.tmp_dir!(), "live_shard_#{:os.getpid()}_#{System.unique_integer([:positive])}.log")
      on_exit(fn -> for f <- Path.wildcard(path <> "*"), do: File.rm(f) end)
      {:ok, path: path}
    end

    test "a live shard reaches the body", %{path: path} do
      s = L.shard_res_new(path)
      assert L.live_path(s, 7) == {path, 7}
    end

    test "a closed shard raises {shard_closed, Path} and runs no body", %{path: path} do
      s = L.shard_res_new(path)
      assert L.shard_res_close(s) == false
      assert catch_error(L.live_path(s, 7)) == {:shard_closed, path}
      assert L.shard_res_close(s) == true
    end

    test "a bad argument is badarg, also on a closed shard", %{path: path} do
      s = L.shard_res_new(path)
      L.shard_res_close(s)
      assert_raise ArgumentError, fn -> L.live_path(s, -1) end
      assert_raise ArgumentError, fn -> L.live_path(make_ref(), 7) end
      assert_raise ArgumentError, fn -> L.live_path(path, 7) end
    end
  end

  describe "small entries" do
    test "engine_loaded/0 answers true" do
      assert N.engine_loaded() == true
    end

    test "shard_ignore_sigxfsz/0 sets SIGXFSZ to ignored and answers true" do
      # SIGXFSZ is signal 25 on x86-64 Linux; SigIgn has bit n-1 for signal n.
      code = """
      ignored = fn ->
        "/proc/self/status" |> File.read!() |> String.split("\n")
        |> Enum.find_value(fn "SigIgn:\t" <> hex -> String.to_integer(String.trim(hex), 16); _ -> nil end)
      end
      bit = fn -> Bitwise.band(ignored.(), Bitwise.bsl(1, 24)) != 0 end
      before = bit.()
      answer = OrvaneCore.Shard.Native.shard_ignore_sigxfsz()
      IO.write(inspect({before, answer, bit.(), OrvaneCore.Shard.Native.shard_ignore_sigxfsz()}))
      """

      {out, 0} = child(code)
      assert out =~ "{false, true, true, true}"
    end
  end

  describe "shard_core_util/0" do
    test "one busy share per CPU line of /proc/stat, 0.0 on the first call of a VM" do
      cpus =
        File.read!("/proc/stat")
        |> String.split("\n")
        |> Enum.count(&Regex.match?(~r/^cpu\d/, &1))

      code = """
      first = OrvaneCore.Shard.Native.shard_core_util()
      # Keep a CPU busy so the second sample has ticks to share out.
      t = System.monotonic_time(:millisecond)
      Stream.repeatedly(fn -> :erlang.phash2(make_ref()) end)
      |> Stream.take_while(fn _ -> System.monotonic_time(:millisecond) - t < 150 end)
      |> Stream.run()
      {first, OrvaneCore.Shard.Native.shard_core_util()}
      """

      {first, second} = ShardChild.answer(code)
      assert first == List.duplicate(0.0, cpus)
      assert length(second) == cpus
      assert Enum.all?(second, &(is_float(&1) and &1 >= 0.0 and &1 <= 100.0))
      assert Enum.any?(second, &(&1 > 0.0))

      assert length(N.shard_core_util()) == cpus
    end
  end

  describe "fat_build_limits/0" do
    test "answers the fixed limits and the colocation budget the environment gives" do
      # The VM keeps its own copy of the environment, so each value gets its
      # own child VM.
      code = "IO.write(inspect(OrvaneCore.Shard.Native.fat_build_limits()))"
      gib8 = 8_589_934_592
      floor = 67_108_864

      cases = [
        {nil, gib8},
        {"1000", floor},
        {"+70000000", 70_000_000},
        {"67108864", floor},
        {"12x", gib8},
        {" 100000000", gib8},
        {"", gib8},
        {"18446744073709551616", gib8}
      ]

      cases
      |> Task.async_stream(
        fn {value, _} -> child(code, [{"KORVEL_COLOC_RAM_BUDGET", value}]) end,
        timeout: 60_000
      )
      |> Enum.zip(cases)
      |> Enum.each(fn {{:ok, {out, 0}}, {value, budget}} ->
        assert out =~ inspect({539_492_352, floor, budget, 268_435_456, 259}), inspect(value)
      end)
    end
  end

  describe "load" do
    test "no library atom exists before its first use" do
      # Distinctive atoms of the layer's group and of dravik's own groups.
      # Loading makes none of them; the first answer of true makes the
      # layer's group (nif_panicked with it); dravik's groups stay unmade
      # while no NIF that uses them has run.
      code = """
      names = ~w(nif_panicked shard_closed fat_build_allowance_refused could_not_read_source
                 append_multi_partial edgeflag_likelihood rel_coaccess_intra range_outside_run)
      exists = fn name ->
        try do
          _ = :erlang.binary_to_existing_atom(name, :utf8)
          true
        rescue
          ArgumentError -> false
        end
      end
      {:module, _} = Code.ensure_loaded(OrvaneCore.Shard.Native)
      at_load = Enum.filter(names, exists)
      true = OrvaneCore.Shard.Native.engine_loaded()
      after_call = Enum.filter(names, exists)
      IO.write(inspect({at_load, after_call}))
      """

      {out, 0} = child(code)
      assert out =~ ~s({[], ["nif_panicked"]})
    end

    test "the heap governor starts at load unless KORVEL_HEAP_GOVERNOR is exactly 0 or false" do
      # The governor is the one thread the load starts; it names itself.
      code = """
      {:module, _} = Code.ensure_loaded(OrvaneCore.Shard.Native)
      named = fn ->
        Path.wildcard("/proc/self/task/*/comm")
        |> Enum.any?(fn f -> match?({:ok, "heap-governor\\n"}, File.read(f)) end)
      end
      seen = Enum.reduce_while(1..100, false, fn _, _ ->
        if named.(), do: {:halt, true}, else: (Process.sleep(10); {:cont, false})
      end)
      IO.write(inspect({:governor, seen}))
      """

      cases = [{nil, true}, {"0", false}, {"false", false}, {"False", true}, {" 0", true}, {"1", true}]

      cases
      |> Task.async_stream(fn {v, _} -> child(code, [{"KORVEL_HEAP_GOVERNOR", v}]) end, timeout: 60_000)
      |> Enum.zip(cases)
      |> Enum.each(fn {{:ok, {out, 0}}, {v, started}} ->
        assert out =~ "{:governor, #{started}}", "KORVEL_HEAP_GOVERNOR=#{inspect(v)}:\n#{out}"
      end)
    end

    test "a resource type the VM refuses fails the load before the load callback runs" do
      # The binding layer's refusal test library logs each type it asks the VM
      # for and can be told to see one refused.
      lib = Path.join(Path.dirname(NifBind.TestNative.lib_path()), "libnif_bind_test_refused")

      code = """
      defmodule NifBind.TestRefusedNative do
        def load(path), do: :erlang.load_nif(String.to_charlist(path), 0)
        def loaded, do: :erlang.nif_error(:nif_not_loaded)
      end
      answer = NifBind.TestRefusedNative.load(#{inspect(lib)})
      callable = try do
        NifBind.TestRefusedNative.loaded()
      catch
        :error, :nif_not_loaded -> false
      end
      IO.write(inspect({:answer, answer, callable}))
      """

      {clean, 0} = child(code)
      assert clean =~ "{:answer, :ok, true}"
      assert opens(clean) == ["First", "Second", "Third"]
      assert clean =~ "load hook ran"

      {refused, 0} = child(code, [{"NIF_BIND_REFUSE", "nif_bind_refused::Second"}])
      assert refused =~ ~S|{:answer, {:error, {:load, 'Library load-call unsuccessful (1).'}}, false}|
      # The type after the refused one is never asked for, the hook never runs.
      assert opens(refused) == ["First", "Second"]
      refute refused =~ "load hook ran"
    end
  end

  defp opens(out) do
    Regex.scan(~r/\[nif_bind_refused\] open nif_bind_refused::(\w+)/, out) |> Enum.map(&Enum.at(&1, 1))
  end
end
