defmodule NifReferenceTest do
  # Every NIF of the four tables carries the doc and spec of its entry in
  # nif_tables/<lib>.docs, as `h` and Dialyzer read them from the compiled
  # modules, with the scheduler its .tsv row gives.
  use ExUnit.Case, async: true

  @modules [
    {OrvaneCore.Shard.Native, "dravik"},
    {Models.Native, "moventa"},
    {OrvaneCore.Snn.Native, "spikel"},
    {DbIngestOrvane.Fold.Native, "foldra"}
  ]

  @schedulers %{
    0 => "a normal scheduler",
    1 => "a dirty CPU scheduler",
    2 => "a dirty I/O scheduler"
  }

  test "every NIF of a table has a doc naming its scheduler and a spec of its arity" do
    for {mod, table} <- @modules do
      {:docs_v1, _, :elixir, _, _, _, docs} = Code.fetch_docs(mod)
      {:ok, specs} = Code.Typespec.fetch_specs(mod)
      spec_keys = MapSet.new(specs, fn {key, _} -> key end)

      for {name, arity, flags} <- Orvane.NifStubs.rows(table) do
        fun = "#{inspect(mod)}.#{name}/#{arity}"
        entry = Enum.find(docs, &match?({{:function, ^name, ^arity}, _, _, _, _}, &1))
        assert entry, "#{fun} has no doc entry"
        {_, _, _, doc, _} = entry
        assert %{"en" => text} = doc, "#{fun} has no doc"
        # More than the scheduler sentence: what it does, in a sentence or two.
        [body, scheduler] = String.split(text, "\n\nRuns on ")
        assert String.length(body) > 20, "#{fun}: #{inspect(body)}"
        assert scheduler == Map.fetch!(@schedulers, flags) <> ".", "#{fun} runs on #{scheduler}"
        assert MapSet.member?(spec_keys, {name, arity}), "#{fun} has no spec"
      end
    end
  end

  test "the arguments of a stub are named as its spec names them" do
    {:docs_v1, _, _, _, _, _, docs} = Code.fetch_docs(OrvaneCore.Shard.Native)

    assert {_, _, ["shard_fetch(shard, id)"], _, _} =
             Enum.find(docs, &match?({{:function, :shard_fetch, 2}, _, _, _, _}, &1))
  end

  test "h shows a NIF's doc" do
    out =
      ExUnit.CaptureIO.capture_io(fn ->
        IEx.Introspection.h({Models.Native, :hf_bpe_encode, 3})
      end)

    assert out =~ "def hf_bpe_encode(tokenizer, text, with_template)"
    assert out =~ "hf_bpe: the text is not UTF-8"
    assert out =~ "Runs on a dirty CPU scheduler."
  end
end

defmodule NifReferenceCompileTest do
  # A table and its reference compile together, or not at all. Not async:
  # the modules compiled here must see the compiler options of a loaded
  # suite, not those of the test files still being required.
  use ExUnit.Case, async: false

  describe "a table and its reference change together" do
    # The modules compiled here find no library: their load warnings are
    # expected.
    @describetag :capture_log

    setup do
      dir = Path.join(System.tmp_dir!(), "nif_reference_#{System.unique_integer([:positive])}")
      File.mkdir_p!(dir)
      on_exit(fn -> File.rm_rf!(dir) end)
      File.write!(Path.join(dir, "t.tsv"), "one\t1\t0\ntwo\t0\t2\n")
      {:ok, dir: dir}
    end

    # The module's .beam, as a path and as bytes: its library is nowhere, so
    # the module itself does not load, and its docs and specs are read from
    # the object code.
    defp compile(dir, docs) do
      File.write!(Path.join(dir, "t.docs"), docs)
      mod = :"Elixir.NifReferenceTest.T#{System.unique_integer([:positive])}"

      [{^mod, beam}] =
        Code.compile_string("""
        defmodule #{inspect(mod)} do
          use Orvane.NifStubs, lib: "libnone", table: "t", dir: #{inspect(dir)}
        end
        """)

      path = Path.join(dir, "#{mod}.beam")
      File.write!(path, beam)
      {path, beam}
    end

    @one "## one/1\none(x :: integer()) :: integer()\n\nAnswers x.\n"
    @two "## two/0\ntwo() :: :ok\n\nAnswers ok.\n"

    test "both entries compile into docs and specs", %{dir: dir} do
      {path, beam} = compile(dir, "# a comment\n@type x :: integer()\n\n" <> @one <> "\n" <> @two)
      {:docs_v1, _, _, _, _, _, docs} = Code.fetch_docs(path)
      texts = for {{:function, n, a}, _, _, %{"en" => t}, _} <- docs, do: {n, a, t}
      assert {:one, 1, "Answers x.\n\nRuns on a normal scheduler."} in texts
      assert {:two, 0, "Answers ok.\n\nRuns on a dirty I/O scheduler."} in texts
      assert {:ok, specs} = Code.Typespec.fetch_specs(beam)
      assert Enum.sort(for {key, _} <- specs, do: key) == [__nifs__: 0, one: 1, two: 0]
      assert {:ok, [{:type, {:x, _, []}}]} = Code.Typespec.fetch_types(beam)
    end

    test "a NIF without an entry, an entry of no NIF, a wrong spec or no doc is refused", %{
      dir: dir
    } do
      cases = [
        {@one, "two/0 of t.tsv has no entry"},
        {@one <> "\n" <> @two <> "\n## three/0\nthree() :: :ok\n\nAnswers.\n",
         "three/0 is no NIF of t.tsv"},
        {"## one/1\none() :: integer()\n\nAnswers x.\n" <> @two, "the spec of one/1 must read"},
        {"## one/1\none(x :: integer()) :: integer()\n\n" <> @two, "one/1 has no doc"}
      ]

      for {docs, text} <- cases do
        error = assert_raise CompileError, fn -> compile(dir, docs) end
        assert Exception.message(error) =~ text
      end
    end
  end
end
