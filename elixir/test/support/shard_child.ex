defmodule ShardChild do
  @moduledoc false
  # Runs Elixir code in a fresh VM that sees this project's modules, with the
  # environment given (nil unsets a variable, "" sets it empty). Settings the
  # engine reads once, and anything done at load, need a VM of their own.

  @marker "\n<<shard-child-answer>>"

  @doc "Runs `code`; answers {stdout and stderr together, exit status}."
  def run(code, env \\ []) do
    ebin = Path.dirname(:code.which(OrvaneCore.Shard.Native))
    # env takes its -u options before the assignments.
    {unset, set} = Enum.split_with(env, fn {_, v} -> v == nil end)
    vars = Enum.flat_map(unset, fn {k, nil} -> ["-u", k] end) ++ Enum.map(set, fn {k, v} -> "#{k}=#{v}" end)
    System.cmd("env", vars ++ ["elixir", "-pa", ebin, "-e", code], stderr_to_stdout: true)
  end

  @doc """
  Runs `code` and answers the value of its last expression, read back from
  the child's output (diagnostics on stderr are passed over), or raises with
  the output when the child failed.
  """
  def answer(code, env \\ []) do
    wrapped = "result = (\n#{code}\n)\nIO.write(#{inspect(@marker)} <> inspect(result, limit: :infinity))"
    {out, status} = run(wrapped, env)

    case {status, String.split(out, @marker)} do
      {0, [_, term]} -> elem(Code.eval_string(term), 0)
      _ -> raise "child VM failed (#{status}):\n#{out}"
    end
  end

  @doc """
  Runs `setup` in a fresh VM, then `call` under an address-space limit of
  the VM's size at that point plus `margin_mb` MiB (1 GiB more under a
  sanitizer, whose runtime maps memory as it goes), and answers what `call`
  answered, or {:raised, reason} when it raised. The limit is lifted again
  before the child ends.
  """
  def answer_limited(setup, call, margin_mb) do
    answer("""
    #{setup}
    [vm] = for "VmSize:" <> kb <- String.split(File.read!("/proc/self/status"), "\\n"),
               do: kb |> String.trim() |> String.trim_trailing(" kB") |> String.to_integer()
    margin = if (System.get_env("LD_PRELOAD") || "") =~ "san", do: #{margin_mb} + 1024, else: #{margin_mb}
    {_, 0} = System.cmd("prlimit", ["--pid", System.pid(), "--as=\#{(vm + margin * 1024) * 1024}:"])
    got =
      try do
        #{call}
      rescue
        e in ErlangError -> {:raised, e.original}
      end
    {_, 0} = System.cmd("prlimit", ["--pid", System.pid(), "--as=unlimited:"])
    got
    """)
  end
end
