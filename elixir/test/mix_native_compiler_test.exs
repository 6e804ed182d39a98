defmodule MixNativeCompilerTest do
  # A new Mix project that depends on this one by path: `mix compile` alone
  # builds and installs the native libraries (through the build tree the
  # Makefile already built, so only what changed is rebuilt), the project
  # then opens a shard, round-trips a container through a reopen and encodes
  # a text; a second compile builds nothing; and a missing build tool stops
  # the compile with its name.
  use ExUnit.Case, async: false

  @orvane Path.expand("..", __DIR__)
  @tokenizer Path.expand("../../fixtures/qwen3_tokenizer.json", __DIR__)
  @libs ["libdravik.so", "libmoventa.so", "libspikel.so", "libfoldra.so"]

  # Each Mix run here compiles this project anew in the temporary project.
  @moduletag timeout: 600_000

  setup do
    dir = Path.join(System.tmp_dir!(), "orvane_dep_#{System.unique_integer([:positive])}")
    File.mkdir_p!(dir)
    on_exit(fn -> File.rm_rf!(dir) end)

    File.write!(Path.join(dir, "mix.exs"), """
    defmodule OrvaneDep.MixProject do
      use Mix.Project

      def project do
        [app: :orvane_dep, version: "0.1.0", deps: [{:orvane, path: #{inspect(@orvane)}}]]
      end
    end
    """)

    {:ok, dir: dir}
  end

  # The child runs as a user's shell would: its own Mix environment, no
  # directory override for the libraries (so no sanitizer runtime either,
  # when this suite runs against the sanitizer build).
  defp mix(dir, args, env \\ []) do
    env = [
      {"MIX_ENV", "dev"},
      {"KORVEL_PRIV_DIR", nil},
      {"LD_PRELOAD", nil},
      {"LC_ALL", "C.UTF-8"} | env
    ]

    System.cmd("mix", args, cd: dir, env: env, stderr_to_stdout: true)
  end

  test "mix compile alone builds the libraries, and the project calls them", %{dir: dir} do
    assert File.regular?(@tokenizer), "#{@tokenizer} is missing: run make fixtures"
    {out, status} = mix(dir, ["compile"])
    assert status == 0, out

    priv = Path.join(dir, "_build/dev/lib/orvane/priv")

    for lib <- @libs,
        do: assert(File.regular?(Path.join(priv, lib)), "#{lib} is not in #{priv}:\n#{out}")

    stamps = for lib <- @libs, do: File.stat!(Path.join(priv, lib)).mtime

    log = Path.join(dir, "round_trip.log")

    code = """
    alias OrvaneCore.Shard.Native, as: N
    container = <<0x10, 0, 1::little-32, 0::little-16, 77::little-64, :binary.copy(<<0xAB>>, 48)::binary>>
    {:ok, s} = N.shard_open(#{inspect(log)})
    {:ok, _} = N.shard_append(s, container)
    {:ok, {}} = N.shard_flush(s)
    first = N.shard_fetch(s, 77)
    :ok = N.shard_close(s)
    {:ok, s} = N.shard_open(#{inspect(log)})
    again = N.shard_fetch(s, 77)
    {run, query, 1} = N.pool_entry()
    {:ok, _} = Models.Native.install_engine_pool(run, query, 1)
    {:ok, {tok, _}} = Models.Native.hf_bpe_arm(File.read!(#{inspect(@tokenizer)}))
    {:ok, ids} = Models.Native.hf_bpe_encode(tok, "Hello, world!", false)
    IO.inspect({first == container, again == container, ids, Models.Native.hf_bpe_decode(tok, ids),
                Models.Native.hf_bpe_id_of(tok, "Hello")}, label: "answer")
    """

    {out, status} = mix(dir, ["run", "--no-compile", "-e", code])
    assert status == 0, out
    [_, answer] = Regex.run(~r/answer: (.*)$/m, out)

    {{true, true, [first_id | _] = ids, "Hello, world!", {:ok, hello}}, []} =
      Code.eval_string(answer)

    assert first_id == hello and length(ids) > 1

    # Nothing changed: nothing is built or installed again.
    {out, status} = mix(dir, ["compile"])
    assert status == 0, out
    refute out =~ "Building", out
    refute out =~ "Installing", out
    assert stamps == for(lib <- @libs, do: File.stat!(Path.join(priv, lib)).mtime)
  end

  test "a compile without cmake on the PATH names it", %{dir: dir} do
    # Every command of the PATH but cmake, as links in one directory.
    bin = Path.join(dir, "bin")
    File.mkdir_p!(bin)

    for path_dir <- String.split(System.get_env("PATH"), ":"),
        path_dir != "",
        File.dir?(path_dir),
        name <- File.ls!(path_dir),
        name != "cmake",
        not File.exists?(Path.join(bin, name)) do
      File.ln_s!(Path.join(path_dir, name), Path.join(bin, name))
    end

    {out, status} = mix(dir, ["compile"], [{"PATH", bin}])
    assert status != 0, out
    assert out =~ "the native libraries cannot be built: cmake is missing", out
  end
end
