defmodule ModelsEngineBindTest do
  # moventa's installs of the engine's entry points through the VM: the real
  # pool_entry/0 answer installs and passes its self-test; an integer that is
  # not an address inside the engine library's code is refused and stores nothing;
  # a second install is ignored; a term of another shape raises badarg.
  use ExUnit.Case, async: false

  alias Models.Native, as: M
  alias OrvaneCore.Shard.Native, as: S

  # {start, perms, path} of every mapping of this VM process.
  defp maps do
    for line <- String.split(File.read!("/proc/self/maps"), "\n", trim: true) do
      [range, perms | rest] = String.split(line, " ", trim: true)
      [from, _to] = String.split(range, "-")
      path = List.last(rest)
      {String.to_integer(from, 16), perms, if(length(rest) == 4, do: path, else: "")}
    end
  end

  defp mapping(path_end, exec?) do
    found =
      Enum.find(maps(), fn {_, perms, path} ->
        String.ends_with?(path, path_end) and String.at(perms, 2) == if(exec?, do: "x", else: "-")
      end)

    assert found, "no #{if exec?, do: "code", else: "data"} mapping of #{path_end} in /proc/self/maps"
    elem(found, 0)
  end

  defp libc_code do
    {start, _, _} =
      Enum.find(maps(), fn {_, perms, path} -> String.at(perms, 2) == "x" and path =~ ~r{/libc[.-]} end)

    start
  end

  test "the engine's own pool_entry/0 installs; the self-test ran the pool's width" do
    {run, query, abi} = S.pool_entry()
    assert {:ok, {n, n, false}} = M.install_engine_pool(run, query, abi)
    assert n == S.engine_physical_cores()
    # Installing again is answered the same way.
    assert M.install_engine_pool(run, query, abi) == {:ok, {n, n, false}}
  end

  test "an address outside the engine library's code is refused with the reason" do
    {run, query, 1} = S.pool_entry()
    _ = S.engine_physical_cores()
    # The cases below look for these libraries' mappings: load them first.
    for mod <- [M, OrvaneCore.Snn.Native], do: Code.ensure_loaded!(mod)

    cases = [
      {1, "no loaded library holds it"},
      {run + 2 ** 46, "no loaded library holds it"},
      {mapping("/libdravik_avx2.so", false), "libdravik_avx2.so outside its code"},
      {mapping("/libmoventa.so", true), "libmoventa.so, the NIF library of Elixir.Models.Native"},
      {mapping("/libspikel_avx2.so", true), "the NIF library of Elixir.OrvaneCore.Snn.Native"},
      {libc_code(), "which is no NIF library"},
      {mapping("/beam.smp", true), "the VM's own program"}
    ]

    for {addr, why} <- cases do
      assert {:error, text} = M.install_engine_pool(addr, query, 1)

      assert text ==
               "engine_pool: the run address #{addr} is not in the code of Elixir.OrvaneCore.Shard.Native's " <>
                 "NIF library (" <> text_reason(text) <> "); pass what Elixir.OrvaneCore.Shard.Native.pool_entry/0 answers"

      assert text =~ why
      assert {:error, "engine_pool: the query address " <> _} = M.install_engine_pool(run, addr, 1)
      assert {:error, "grid_lend: the lend address " <> rest} = M.install_grid_lend(addr, run, 3)
      assert rest =~ why
      assert rest =~ "grid_lend_entry/0 answers"
      # The pool's run entry is no lend entry: the lend address is refused first.
      assert {:error, text} = M.install_grid_lend(run, addr, 3)
      assert text =~ "grid_lend: the lend address #{run} is not the lend entry "

    end
  end

  test "the loader the VM opened the engine through is not the engine" do
    {_run, query, 1} = S.pool_entry()
    assert {:error, text} = M.install_engine_pool(mapping("/libdravik.so", true), query, 1)
    assert text =~ "libdravik.so holds no entry table this build knows", text
  end

  defp text_reason(text) do
    [_, reason] = Regex.run(~r/NIF library \((.*)\); pass what/, text)
    reason
  end

  test "abi and null refusals come before the address is looked at" do
    {run, query, 1} = S.pool_entry()

    assert M.install_engine_pool(run, query, 2) ==
             {:error, "engine_pool: abi 2 is not 1 (dravik and moventa from different builds)"}

    assert M.install_engine_pool(0, query, 1) == {:error, "engine_pool: a null entry point"}
    assert M.install_engine_pool(run, 0, 1) == {:error, "engine_pool: a null entry point"}
    assert M.install_engine_pool(0, 0, 7) |> elem(1) =~ "abi 7 is not 1"

    assert M.install_grid_lend(run, query, 1) ==
             {:error, "grid_lend: abi 1 is not 3 (dravik and moventa from different builds)"}

    assert M.install_grid_lend(0, query, 3) == {:error, "grid_lend: a null entry point"}
    assert M.install_grid_lend(1, 0, 3) == {:error, "grid_lend: a null entry point"}
  end

  test "a term of another shape raises badarg" do
    for args <- [[-1, 1, 1], [1, 2 ** 64, 1], [1, 1, :one], ["1", 1, 1], [1.0, 1, 1]] do
      assert_raise ArgumentError, fn -> apply(M, :install_engine_pool, args) end
      assert_raise ArgumentError, fn -> apply(M, :install_grid_lend, args) end
    end
  end

  test "in a fresh VM: refused installs leave the cells empty, the first install wins, a second is ignored" do
    answer =
      ShardChild.answer("""
      alias Models.Native, as: M
      alias OrvaneCore.Shard.Native, as: S
      {run, query, 1} = S.pool_entry()
      refused = [M.install_engine_pool(1, query, 1), M.install_engine_pool(run, run + 2 ** 46, 1),
                 M.install_grid_lend(run, 12345, 3)]
      # The first stored pair decides: had a refused one been stored, the
      # self-test would have run on it.
      first = M.install_engine_pool(run, query, 1)
      # The same pair again: nothing stored, the self-test runs again.
      second = M.install_engine_pool(run, query, 1)
      # Code of the engine that is not its published grid lend is refused.
      lends = [M.install_grid_lend(run, query, 3), M.install_grid_lend(query, run, 3)]
      {Enum.map(refused, &elem(&1, 0)), first, second, Enum.map(lends, &elem(&1, 0)), S.engine_physical_cores()}
      """)

    {refused, first, second, lends, cores} = answer
    assert refused == [:error, :error, :error]
    assert first == {:ok, {cores, cores, false}}
    assert second == first
    assert lends == [:error, :error]
  end

  test "in a fresh VM: code of the engine that is not the published entry is refused, not called" do
    # Each install below, taken, would make the self-test jump into the
    # middle of the engine's code and end the VM.
    answer =
      ShardChild.answer("""
      alias Models.Native, as: M
      alias OrvaneCore.Shard.Native, as: S
      {run, query, 1} = S.pool_entry()
      {table, 1} = S.tp_entry()
      tries = [M.install_engine_pool(query, run, 1), M.install_engine_pool(run + 16, query, 1),
               M.install_engine_pool(run, query + 4, 1), M.install_engine_pool(run, run, 1)]
      {tries, M.install_tp_entry(table + 24, 1), M.install_engine_pool(run, query, 1), S.engine_physical_cores()}
      """)

    {tries, tp, installed, cores} = answer

    for {:error, text} <- tries do
      assert text =~
               ~r/^engine_pool: the (run|query) address \d+ is not the (run|query) entry Elixir\.OrvaneCore\.Shard\.Native's NIF library publishes \(it is other code or data of .*libdravik_avx2\.so\); pass what /
    end

    assert length(tries) == 4 and Enum.all?(tries, &match?({:error, _}, &1))
    assert {:error, "tp_entry: the table" <> _} = tp
    assert installed == {:ok, {cores, cores, false}}
  end
end
