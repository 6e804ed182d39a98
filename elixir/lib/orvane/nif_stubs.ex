defmodule Orvane.NifStubs do
  @moduledoc """
  Declares every NIF of one native library as a stub and loads the library
  from `priv/` (or the directory that `KORVEL_PRIV_DIR` names) when the
  module loads.

  The list of functions is read at compile time from `nif_tables/<table>.tsv`
  at the top of the repository (one `name<TAB>arity<TAB>scheduler` row per
  NIF), the same list the C++ table check compares the built libraries with.
  A stub that the library does not replace raises `:nif_not_loaded`.

  Each NIF's `@doc` and `@spec` come from `nif_tables/<table>.docs` beside
  the table (see `docs/1`), and its doc ends with the scheduler the table
  gives it; a NIF of the table without an entry there, or an entry of no
  NIF, fails the compile.
  """

  @tables_dir Path.expand("../../../nif_tables", __DIR__)

  @doc """
  The directory the native libraries load from: `KORVEL_PRIV_DIR` when set
  and not empty (the sanitizer build installs its libraries apart, so that
  one test run can use them without replacing the normal ones), else the
  application's `priv/`.
  """
  def priv_dir do
    case System.get_env("KORVEL_PRIV_DIR") do
      dir when dir in [nil, ""] -> List.to_string(:code.priv_dir(:orvane))
      dir -> dir
    end
  end

  @doc "The {name, arity, scheduler flag} rows of a table."
  def rows(table, dir \\ @tables_dir) do
    Path.join(dir, table <> ".tsv")
    |> File.read!()
    |> String.split("\n", trim: true)
    |> Enum.map(fn line ->
      [name, arity, flags] = String.split(line, "\t")
      {String.to_atom(name), String.to_integer(arity), String.to_integer(flags)}
    end)
  end

  @schedulers %{0 => "a normal scheduler", 1 => "a dirty CPU scheduler", 2 => "a dirty I/O scheduler"}

  @doc """
  The reference of a table from `nif_tables/<table>.docs`: `{types, entries}`,
  the `@type` lines of its preamble as quoted forms and, per NIF, `{name,
  arity, spec, doc, line}` with the spec quoted.

  The file is a preamble (comment lines starting with `#`, and `@type`
  lines), then one entry per NIF: a line `## name/arity`, the spec as
  `name(arg :: type, ...) :: answer` on the lines up to the first blank one,
  and the doc (Markdown) up to the next entry.
  """
  def docs(table, dir \\ @tables_dir) do
    path = Path.join(dir, table <> ".docs")
    [preamble | entries] = String.split(File.read!(path), ~r/^## /m)
    preamble_lines = length(String.split(preamble, "\n")) - 1

    types =
      for line <- String.split(preamble, "\n"), String.starts_with?(line, "@type ") do
        Code.string_to_quoted!(String.replace_prefix(line, "@type ", ""), file: path)
      end

    {entries, _} =
      Enum.map_reduce(entries, preamble_lines + 1, fn entry, line ->
        {parse_entry(entry, path, line), line + length(String.split(entry, "\n")) - 1}
      end)

    {types, entries}
  end

  defp parse_entry(entry, path, line) do
    [head | rest] = String.split(entry, "\n")
    [spec_text, doc] = Enum.take(String.split(Enum.join(rest, "\n"), ~r/\n\s*\n/, parts: 2) ++ [""], 2)

    {name, arity} =
      case Regex.run(~r{^([a-z0-9_]+)/([0-9]+)\s*$}, head) do
        [_, name, arity] -> {String.to_atom(name), String.to_integer(arity)}
        _ -> raise CompileError, file: path, line: line, description: "an entry must start with ## name/arity"
      end

    spec = Code.string_to_quoted!(spec_text, file: path, line: line + 1)

    case spec do
      {:"::", _, [{^name, _, args}, _]} when is_list(args) and length(args) == arity ->
        :ok

      _ ->
        raise CompileError,
          file: path,
          line: line + 1,
          description: "the spec of #{name}/#{arity} must read #{name}(#{arity} arguments) :: answer"
    end

    if String.trim(doc) == "" do
      raise CompileError, file: path, line: line, description: "#{name}/#{arity} has no doc"
    end

    {name, arity, spec, String.trim(doc), line}
  end

  defmacro __using__(opts) do
    lib = Keyword.fetch!(opts, :lib)
    table = Keyword.fetch!(opts, :table)
    # Tables elsewhere than nif_tables/ serve the tests of this module.
    dir = Keyword.get(opts, :dir, @tables_dir)
    path = Path.join(dir, table <> ".tsv")
    docs_path = Path.join(dir, table <> ".docs")
    rows = rows(table, dir)
    {types, entries} = docs(table, dir)
    by_nif = Map.new(entries, fn {name, arity, _, _, _} = e -> {{name, arity}, e} end)

    # A NIF of the table without its reference, or a reference of no NIF,
    # stops the compile: the two files change together.
    for {name, arity, _} <- rows, not Map.has_key?(by_nif, {name, arity}) do
      raise CompileError, file: docs_path, line: 0, description: "#{name}/#{arity} of #{table}.tsv has no entry"
    end

    nifs = MapSet.new(rows, fn {n, a, _} -> {n, a} end)

    for {name, arity, _, _, line} <- entries, not MapSet.member?(nifs, {name, arity}) do
      raise CompileError, file: docs_path, line: line, description: "#{name}/#{arity} is no NIF of #{table}.tsv"
    end

    stubs =
      for {name, arity, flags} <- rows do
        {^name, ^arity, spec, doc, _} = by_nif[{name, arity}]
        doc = doc <> "\n\nRuns on #{Map.fetch!(@schedulers, flags)}."
        stub_def(name, spec_arguments(spec), doc, spec)
      end

    quote do
      @external_resource unquote(path)
      @external_resource unquote(docs_path)
      @on_load :__load_nif__

      unquote_splicing(for t <- types, do: quote(do: @type(unquote(t))))

      @doc "The {name, arity} of every NIF the library declares."
      @spec __nifs__() :: [{atom(), non_neg_integer()}]
      def __nifs__, do: unquote(Enum.map(rows, fn {n, a, _} -> {n, a} end))

      @doc false
      def __load_nif__ do
        path = Path.join(Orvane.NifStubs.priv_dir(), unquote(lib))
        :erlang.load_nif(String.to_charlist(path), 0)
      end

      unquote_splicing(stubs)
    end
  end

  # The stub's arguments take their names from the spec where it names them.
  defp spec_arguments({:"::", _, [{_, _, args}, _]}) do
    args
    |> Enum.with_index(1)
    |> Enum.map(fn
      {{:"::", _, [{arg, _, ctx}, _]}, _} when is_atom(arg) and is_atom(ctx) -> Macro.var(arg, __MODULE__)
      {_, i} -> Macro.var(:"arg#{i}", __MODULE__)
    end)
  end

  @doc "Declares a stub for each {name, arity}, to be replaced by a loaded NIF."
  defmacro defstubs(pairs) do
    {pairs, _} = Code.eval_quoted(pairs)
    stub_defs(pairs)
  end

  defp stub_defs(pairs) do
    for {name, arity} <- pairs, do: stub_def(name, Macro.generate_arguments(arity, __MODULE__), false, nil)
  end

  defp stub_def(name, args, doc, spec) do
    quote do
      @doc unquote(doc)
      unquote(if spec, do: quote(do: @spec(unquote(spec))))
      def unquote(name)(unquote_splicing(args)) do
        _ = {unquote_splicing(args)}
        :erlang.nif_error(:nif_not_loaded)
      end
    end
  end
end
