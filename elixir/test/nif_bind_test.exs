defmodule NifBindTest do
  # The binding layer through the real VM, via its test library.
  use ExUnit.Case, async: true

  alias NifBind.TestNative, as: T

  describe "argument kinds" do
    test "each kind decodes its own shape" do
      assert T.echo_u64(0) == 0
      assert T.echo_u64(18_446_744_073_709_551_615) == 18_446_744_073_709_551_615
      assert T.echo_u32(4_294_967_295) == 4_294_967_295
      assert T.echo_i64(-9_223_372_036_854_775_808) == -9_223_372_036_854_775_808
      assert T.echo_f64(1.5) == 1.5
      # A 32-bit answer is widened, not rounded back.
      assert T.echo_f32(0.1) == 0.10000000149011612
      assert T.echo_bool(true) == true
      assert T.echo_bool(false) == false
      assert T.echo_bytes(<<>>) == <<>>
      assert T.echo_bytes(<<0, 255>>) == <<0, 255>>
      assert T.echo_text("héllo") == "héllo"
      assert T.echo_atom(:anything) == :anything
      assert T.sum_list([]) == 0
      assert T.sum_list([1, 2, 3]) == 6
      assert T.swap_pair({9, <<3, 4>>}) == {<<3, 4>>, 9}
      assert T.pairs([{1, -1}, {2, -2}]) == [{1, -1}, {2, -2}]
    end

    test "a term of the wrong shape raises badarg" do
      cases = [
        {:echo_u64, [-1]},
        {:echo_u64, [18_446_744_073_709_551_616]},
        {:echo_u64, [1.0]},
        {:echo_u32, [4_294_967_296]},
        {:echo_i64, [9_223_372_036_854_775_808]},
        {:echo_f64, [1]},
        {:echo_bool, [nil]},
        {:echo_bool, [1]},
        {:echo_bytes, [[1, 2]]},
        {:echo_bytes, [:atom]},
        {:echo_bytes, [<<1::size(3)>>]},
        {:echo_text, [<<0xFF>>]},
        {:echo_text, [<<0xC0, 0xAF>>]},
        {:echo_atom, ["text"]},
        {:sum_list, [<<1>>]},
        {:sum_list, [[1, -1]]},
        {:swap_pair, [{1}]},
        {:swap_pair, [{1, <<>>, 2}]},
        {:swap_pair, [[1, <<>>]]}
      ]

      for {fun, args} <- cases do
        assert_raise ArgumentError, fn -> apply(T, fun, args) end
      end
    end

    test "an improper list panics instead of answering badarg" do
      assert catch_error(T.sum_list([1 | 2])) == :nif_panicked
      assert catch_error(T.sum_list([1, 2 | <<>>])) == :nif_panicked
    end
  end

  describe "result forms" do
    test "ok form answers {ok, V} or {error, Text}" do
      assert T.ok_form(4) == {:ok, 8}
      assert T.ok_form(0) == {:error, "zero: refused"}
      assert T.ok_unit() == {:ok, {}}
    end

    test "bare and term forms" do
      assert T.bare_unit() == {}
      assert T.term_form(5) == {:nif_bind_probe_beta, 5}
      assert T.nil_or_list(0) == nil
      assert T.nil_or_list(2) == [7, 7]
      assert T.foreign_term(3) == {3, 4}
    end

    test "continuation form reschedules until done" do
      assert T.countdown(0, 0) == {:nif_bind_probe_alpha, 0}
      assert T.countdown(1000, 0) == {:nif_bind_probe_alpha, 1000}
    end
  end

  describe "failure kinds and panics" do
    test "the five failure kinds" do
      assert_raise ArgumentError, fn -> T.fail(:bad_arg) end
      assert T.fail(:atom_answer) == :refused
      assert catch_error(T.fail(:raise_atom)) == :over_budget
      assert catch_error(T.fail(:raise_term)) == {:nif_bind_probe_alpha, 1}
      assert T.fail(:error_term) == {:error, 42}
    end

    test "any other failure raises nif_panicked and the library stays usable" do
      for fun <- [:panic_now, :panic_plain, :panic_long_atom, :panic_alloc] do
        assert catch_error(apply(T, fun, [])) == :nif_panicked
        assert T.echo_u64(1) == 1
      end
    end

    test "answers the VM cannot hold panic instead of crashing or blaming the caller" do
      assert catch_error(T.empty_resource()) == :nif_panicked
      assert catch_error(T.nan_answer(0)) == :nif_panicked
      assert catch_error(T.nan_answer(1)) == :nif_panicked
      assert T.echo_u64(3) == 3
    end

    test "a payload whose constructor fails never reaches its destructor" do
      assert catch_error(T.refuser_new()) == :nif_panicked
      :erlang.garbage_collect()
      assert T.echo_u64(2) == 2
    end
  end

  describe "resources" do
    test "a resource is a handle on one payload" do
      c = T.counter_new(3)
      assert T.counter_add(c, 4) == 7
      assert T.counter_get(c) == 7
    end

    test "a resource of another type is badarg" do
      assert_raise ArgumentError, fn -> T.counter_get(T.other_new()) end
      assert_raise ArgumentError, fn -> T.counter_get(make_ref()) end
    end

    test "a bad second argument releases the first resource" do
      before = T.counters_live()

      {pid, ref} =
        spawn_monitor(fn ->
          c = T.counter_new(1)
          1 = T.counters_live() - before
          # The entry held c while decoding the bad second argument.
          :ok =
            try do
              T.counter_add(c, -1)
            rescue
              ArgumentError -> :ok
            end
        end)

      assert_receive {:DOWN, ^ref, :process, ^pid, :normal}, 5_000
      assert eventually(fn -> T.counters_live() == before end)
    end
  end

  describe "checked argument types" do
    test "a checked argument passes when its check holds" do
      g = T.gate_new("north")
      assert T.gate_pass(g, 4) == {"north", 4}
    end

    test "a failed check raises its term instead of running the body" do
      g = T.gate_new("south")
      assert T.gate_shut(g) == false
      assert catch_error(T.gate_pass(g, 4)) == {:gate_shut, "south"}
      assert T.gate_shut(g) == true
    end

    test "a wrong shape anywhere is badarg before any check runs" do
      g = T.gate_new("east")
      T.gate_shut(g)
      assert_raise ArgumentError, fn -> T.gate_pass(g, -1) end
      assert_raise ArgumentError, fn -> T.gate_pass(T.counter_new(1), 4) end
    end
  end

  describe "raise and text helpers" do
    test "raise_tagged raises {Atom, <<Text>>}" do
      assert catch_error(T.raise_tagged_text("sidecar: gone")) == {:nif_bind_probe_beta, "sidecar: gone"}
      assert catch_error(T.raise_tagged_text("")) == {:nif_bind_probe_beta, ""}
    end

    test "binary_from_text copies the text's bytes" do
      assert T.text_binary("héllo") == "héllo"
      assert T.text_binary("") == ""
    end
  end

  describe "binary helpers" do
    test "u64 lists and binaries" do
      assert T.bin_from_u64s([]) == {:ok, <<>>}
      assert T.bin_from_u64s([1, 2]) == {:ok, <<1::little-64, 2::little-64>>}
      assert T.u64s_from_bin(<<5::little-64, 1, 2, 3, 4>>) == [5]
      assert T.u64s_from_bin(<<1, 2, 3, 4, 5, 6, 7>>) == []
    end

    test "a binary the VM cannot give is an error text, not a crash" do
      assert T.bin_or_error(1_152_921_504_606_846_976) == {:error, "bin_or_error: binary alloc"}
    end
  end

  describe "work on a normal scheduler" do
    test "a long list or text argument is decoded on a dirty CPU scheduler, a short one in place" do
      long = List.duplicate(7, 4_000_000)
      many = Enum.map(1..3_000_000, &{&1, []})
      text = :binary.copy("a", 64 * 1024 * 1024)
      # The terms are built before the watch: a collection of millions of
      # cells built under it would hold the scheduler on its own, more so
      # under the sanitizers' allocator.
      limit = if (System.get_env("LD_PRELOAD") || "") =~ "san", do: 50, else: 20

      {answers, holds} =
        LongSchedule.run(fn -> [T.where_list([{1, long}]), T.where_list(many), T.where_text(text)] end, limit)

      assert answers == [{:dirty_cpu, 4_000_001}, {:dirty_cpu, 3_000_000}, {:dirty_cpu, 64 * 1024 * 1024}]
      assert holds == []
      assert T.where_list([{1, [2, 3]}, {4, []}]) == {:normal, 4}
      assert T.where_text("short") == {:normal, 5}
      # The moved call decodes as the first one would: a wrong shape deep in
      # the list is still badarg.
      assert_raise ArgumentError, fn -> T.where_list([{1, long ++ [-1]}]) end
    end

    test "a body moves itself to a dirty scheduler with the terms it was called with" do
      assert T.where_moved(3) == {:normal, 3}
      assert T.where_moved(11) == {:dirty_io, 11}
    end
  end

  describe "atoms" do
    test "loading creates no atom of the library; the first use does" do
      ebin = Path.dirname(:code.which(T))

      code = """
      name = "nif_bind_probe_alpha"
      before = try do
        :erlang.binary_to_existing_atom(name, :utf8)
        :exists
      rescue
        ArgumentError -> :absent
      end
      {:module, _} = Code.ensure_loaded(NifBind.TestNative)
      loaded = NifBind.TestNative.probe_atoms_made()
      _ = NifBind.TestNative.term_form(1)
      after_use = :erlang.binary_to_existing_atom(name, :utf8) |> is_atom()
      IO.write(inspect({before, loaded, after_use, NifBind.TestNative.probe_atoms_made()}))
      """

      {out, 0} =
        System.cmd("elixir", ["-pa", ebin, "-e", code],
          env: [{"NIF_BIND_TEST_LIB", T.lib_path()}],
          stderr_to_stdout: true
        )

      assert out =~ "{:absent, false, true, true}"
    end
  end

  defp eventually(fun, tries \\ 100) do
    :erlang.garbage_collect()

    cond do
      fun.() -> true
      tries == 0 -> false
      true -> Process.sleep(10) && eventually(fun, tries - 1)
    end
  end
end
