defmodule Mix.Tasks.Compile.OrvaneNative do
  @moduledoc """
  Builds the four native libraries with the repository's CMake build and
  installs them into the application's `priv/`.

  The build tree is the Makefile's (`build/default` at the top of the
  repository) when it has been configured, so that `make` and `mix compile`
  share one incremental build; otherwise this compiler configures a release
  tree of its own, `build/mix`, without the unit tests and benchmarks, which
  then needs nothing but `cmake`, `ninja`, `g++` and the Erlang headers
  (`erlang-dev`). Either way only the libraries that `cmake --install` puts
  into `priv/` are built, and ninja decides what is out of date, so a compile
  after no change builds nothing. ccache serves the compiles when it is
  installed (the CMake build picks it up). `CMAKE_BUILD_PARALLEL_LEVEL` sets
  the number of compile jobs.

  While `KORVEL_PRIV_DIR` names another directory the libraries load from
  there (the sanitizer build installs its own), and this compiler builds
  nothing.
  """
  use Mix.Task.Compiler

  @shortdoc "Builds the native libraries into priv/"

  @root Path.expand("../../..", __DIR__)

  @impl true
  def run(_args) do
    case System.get_env("KORVEL_PRIV_DIR") do
      dir when dir in [nil, ""] -> build(@root)
      _ -> {:noop, []}
    end
  end

  @doc """
  The tools the build needs that this machine lacks, by name: `cmake`,
  `ninja`, `g++` (commands on the PATH) and `erlang-dev` (the VM's
  `erl_nif.h`).
  """
  def missing_tools do
    commands =
      for tool <- ["cmake", "ninja", "g++"], System.find_executable(tool) == nil, do: tool

    header = Path.join([:code.root_dir(), "usr", "include", "erl_nif.h"])
    if File.regular?(header), do: commands, else: commands ++ ["erlang-dev"]
  end

  defp build(root) do
    case missing_tools() do
      [] ->
        :ok

      missing ->
        packages =
          Enum.map(missing, fn tool -> Map.get(%{"ninja" => "ninja-build"}, tool, tool) end)

        Mix.raise(
          "the native libraries cannot be built: #{Enum.join(missing, ", ")} " <>
            "#{if length(missing) == 1, do: "is", else: "are"} missing " <>
            "(on Debian: apt-get install #{Enum.join(packages, " ")}; scripts/setup.sh installs " <>
            "every package the whole build needs)"
        )
    end

    tree = tree(root)
    # Reruns CMake when a CMakeLists file changed, so that the install
    # scripts read below are those of the current build rules.
    run!("ninja", ["-C", tree, "build.ninja"], quiet: true)
    targets = installed_outputs(tree)
    if targets == [], do: Mix.raise("the native build in #{tree} installs no library")

    built = run!("cmake", ["--build", tree, "--target" | targets])
    installed = run!("cmake", ["--install", tree])
    # Mix links priv/ into the build only when it exists; the first install
    # makes it.
    Mix.Project.build_structure()

    if built or installed, do: {:ok, []}, else: {:noop, []}
  end

  # The Makefile's tree when it is there; else one of our own.
  defp tree(root) do
    default = Path.join(root, "build/default")

    if File.exists?(Path.join(default, "build.ninja")) do
      default
    else
      own = Path.join(root, "build/mix")

      unless File.exists?(Path.join(own, "build.ninja")) do
        run!("cmake", [
          "-S",
          root,
          "-B",
          own,
          "-G",
          "Ninja",
          "-DCMAKE_BUILD_TYPE=Release",
          "-DKORVEL_BUILD_TESTS=OFF",
          "-DKORVEL_BUILD_BENCH=OFF"
        ])
      end

      own
    end
  end

  # The build outputs that the tree's install scripts copy, as ninja names
  # them (relative to the tree): the libraries, whatever files each one is
  # made of.
  defp installed_outputs(tree) do
    Path.wildcard(Path.join(tree, "**/cmake_install.cmake"))
    |> Enum.flat_map(fn script ->
      Regex.scan(
        ~r/file\(INSTALL DESTINATION "[^"]*" TYPE \w+ FILES ((?:"[^"]*"\s*)+)\)/,
        File.read!(script),
        capture: :all_but_first
      )
    end)
    |> Enum.flat_map(fn [files] -> Regex.scan(~r/"([^"]*)"/, files, capture: :all_but_first) end)
    |> Enum.map(fn [file] -> Path.relative_to(file, tree) end)
    |> Enum.uniq()
  end

  # The lines a build step prints when it has nothing to do.
  @idle ~r/^(ninja: no work to do\.|ninja: Entering directory|\[\d+\/\d+\] Re-checking globbed directories|-- Up-to-date: |-- Install configuration: )/

  # Runs a build step, its output shown line by line as it comes (a long
  # build shows its progress) but for the lines of a step that has nothing
  # to do; a quiet step's output is shown only when it fails. Answers
  # whether the step did something.
  defp run!(cmd, args, opts \\ []) do
    exe =
      System.find_executable(cmd) ||
        Mix.raise("the native build needs #{cmd}, which is not on the PATH")

    port =
      Port.open({:spawn_executable, exe}, [
        :binary,
        :exit_status,
        :stderr_to_stdout,
        :hide,
        {:line, 65536},
        args: args
      ])

    case collect(port, Keyword.get(opts, :quiet, false), [], "", false) do
      {:ok, did} ->
        did

      {:error, status, lines} ->
        if opts[:quiet], do: Enum.each(lines, &Mix.shell().info/1)

        Mix.raise(
          "the native build failed: `#{cmd} #{Enum.join(args, " ")}` exited with status #{status} (its output is above)"
        )
    end
  end

  defp collect(port, quiet, lines, partial, did) do
    receive do
      {^port, {:data, {:noeol, part}}} ->
        collect(port, quiet, lines, partial <> part, did)

      {^port, {:data, {:eol, part}}} ->
        line = partial <> part
        shown = not quiet and not Regex.match?(@idle, line)
        if shown, do: Mix.shell().info(line)
        collect(port, quiet, [line | lines], "", did or shown)

      {^port, {:exit_status, 0}} ->
        {:ok, did}

      {^port, {:exit_status, status}} ->
        {:error, status, Enum.reverse(lines)}
    end
  end
end
