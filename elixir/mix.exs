# The compiler of the native libraries; a project that depends on this one
# loads it from here too, before it compiles anything.
unless Code.ensure_loaded?(Mix.Tasks.Compile.OrvaneNative) do
  Code.require_file("mix/tasks/compile.orvane_native.ex", __DIR__)
end

defmodule Orvane.MixProject do
  use Mix.Project

  def project do
    [
      app: :orvane,
      version: "0.1.0",
      elixir: "~> 1.14",
      elixirc_paths: elixirc_paths(Mix.env()),
      compilers: [:orvane_native | Mix.compilers()],
      start_permanent: Mix.env() == :prod,
      deps: []
    ]
  end

  def application do
    [extra_applications: [:logger, :crypto]]
  end

  defp elixirc_paths(:test), do: ["lib", "test/support"]
  defp elixirc_paths(_), do: ["lib"]
end
