defmodule Orvane.NifStubs do
  @moduledoc """
  Declares every NIF of one native library as a stub and loads the library
  from `priv/` (or the directory that `KORVEL_PRIV_DIR` names) when the
  module loads.

  The list of functions is read at compile time from `nif_tables/<table>.tsv`
  at the top of the repository (one `name<TAB>arity<TAB>scheduler` row per
  NIF), the same list the C++ table check compares the built libraries with.
  A stub that the library does not replace raises `:nif_not_loaded`.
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
  def rows(table) do
    Path.join(@tables_dir, table <> ".tsv")
    |> File.read!()
    |> String.split("\n", trim: true)
    |> Enum.map(fn line ->
      [name, arity, flags] = String.split(line, "\t")
      {String.to_atom(name), String.to_integer(arity), String.to_integer(flags)}
    end)
  end

  defmacro __using__(opts) do
    lib = Keyword.fetch!(opts, :lib)
    table = Keyword.fetch!(opts, :table)
    path = Path.join(@tables_dir, table <> ".tsv")
    rows = rows(table)

    stubs = stub_defs(for {name, arity, _flags} <- rows, do: {name, arity})

    quote do
      @external_resource unquote(path)
      @on_load :__load_nif__

      @doc "The {name, arity} of every NIF the library declares."
      def __nifs__, do: unquote(Enum.map(rows, fn {n, a, _} -> {n, a} end))

      @doc false
      def __load_nif__ do
        path = Path.join(Orvane.NifStubs.priv_dir(), unquote(lib))
        :erlang.load_nif(String.to_charlist(path), 0)
      end

      unquote_splicing(stubs)
    end
  end

  @doc "Declares a stub for each {name, arity}, to be replaced by a loaded NIF."
  defmacro defstubs(pairs) do
    {pairs, _} = Code.eval_quoted(pairs)
    stub_defs(pairs)
  end

  defp stub_defs(pairs) do
    for {name, arity} <- pairs do
      args = Macro.generate_arguments(arity, __MODULE__)

      quote do
        @doc false
        def unquote(name)(unquote_splicing(args)) do
          _ = {unquote_splicing(args)}
          :erlang.nif_error(:nif_not_loaded)
        end
      end
    end
  end
end
