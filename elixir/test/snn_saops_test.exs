defmodule SnnSaopsTest do
  # The saops workload against the model in SnnReference, and saops_bench/7
  # under several KORVEL_FAN_CORES values, each in its own OS process since
  # the core count is read once per process.
  use ExUnit.Case, async: true

  import Bitwise

  alias OrvaneCore.Snn.Native, as: N
  alias SnnReference, as: R

  setup do
    :rand.seed(:exsss, {21, 121, 0})
    :ok
  end

  defp bytes(n), do: :rand.bytes(n)
  defp invert(bin), do: for(<<b <- bin>>, into: <<>>, do: <<bnot(b) &&& 0xFF>>)

  describe "saops_run/4" do
    test "worked cases" do
      x = bytes(16)
      ones = <<-1::128>>
      assert N.saops_run(x, x, ones, 1) == 128
      assert N.saops_run(x, x, ones, 7) == 7 * 128
      assert N.saops_run(x, invert(x), ones, 3) == -3 * 128
      assert N.saops_run(x, x, <<>>, 1000) == 0

      for reps <- [0, -1, -9_223_372_036_854_775_808] do
        assert N.saops_run(x, x, ones, reps) == 0
      end
    end

    test "answers reps times forward/3 across lengths and masks" do
      for len <- [1, 4, 15, 16, 17, 63, 64, 65, 255, 256, 257, 511, 512, 513, 1030], reps <- [1, 3] do
        {x, w} = {bytes(len), bytes(len + 3)}

        for mask <- [bytes(len), <<-1::size(len * 8)>>, bytes(len - 1)] do
          got = N.saops_run(x, w, mask, reps)
          assert got == reps * N.forward(x, w, mask), "#{len}"
          assert got == R.saops_run(x, w, mask, reps), "#{len}"
        end
      end
    end
  end

  describe "saops_bench/7" do
    test "worked case and the zero answers" do
      row = bytes(8)
      ones = <<-1::64>>
      # Identical rows, all-ones mask: 5 reps x 3 x 2 pairs x 64 bits.
      assert N.saops_bench(:binary.copy(row, 3), :binary.copy(row, 2), ones, 3, 2, 8, 5) == 1920

      {xs, ws} = {bytes(24), bytes(16)}

      zero_cases = [
        [xs, ws, ones, 0, 2, 8, 5],
        [xs, ws, ones, 3, 0, 8, 5],
        [xs, ws, ones, 3, 2, 0, 5],
        [xs, ws, ones, 3, 2, 8, 0],
        [binary_part(xs, 0, 23), ws, ones, 3, 2, 8, 5],
        [xs, binary_part(ws, 0, 15), ones, 3, 2, 8, 5],
        [xs, ws, <<-1::56>>, 3, 2, 8, 5],
        # Products past 64 bits do not fit the binaries.
        [xs, ws, ones, 9_223_372_036_854_775_808, 2, 2, 5],
        [xs, ws, ones, 1, 2, 18_446_744_073_709_551_615, 5]
      ]

      for args <- zero_cases, do: assert(apply(N, :saops_bench, args) == 0, inspect(Enum.drop(args, 3)))
    end

    test "random rows match the model" do
      # 64-byte rows take the tiled kernel (tiles of 16 and 8 x rows, then
      # single rows with n_w mod 8 w rows first); other widths the pairwise one.
      for {n_x, n_w, rb} <- [{27, 11, 64}, {8, 8, 64}, {1, 1, 64}, {5, 3, 13}, {4, 2, 300}, {17, 9, 1}] do
        xs = bytes(n_x * rb + 5)
        ws = bytes(n_w * rb)
        mask = bytes(rb + 2)
        assert N.saops_bench(xs, ws, mask, n_x, n_w, rb, 2) == R.saops_bench(xs, ws, mask, n_x, n_w, rb, 2)
      end
    end
  end

  describe "KORVEL_FAN_CORES" do
    # {value, threads saops_bench/7 starts for 130 x rows}; a value that does
    # not parse falls back to the machine's core count (not checked here).
    @values [{"1", 0}, {"3", 3}, {"+4", 4}, {"64", 64}, {"junk", nil}, {"0", nil}, {" 2", nil}]

    # Answers the sums of the calls; then, after changing the variable, the
    # most threads that appeared during one call (each thread id seen while
    # /proc/self/task is polled). A poll can miss a thread but never invent
    # one, so calls of growing length are tried until SNN_THREADS are seen.
    @child """
    import Bitwise
    alias OrvaneCore.Snn.Native, as: N
    {:module, _} = Code.ensure_loaded(N)
    [calls, wide] = Code.eval_string(System.get_env("SNN_CALLS")) |> elem(0)
    answers = for args <- calls, do: apply(N, :saops_bench, args)
    System.put_env("KORVEL_FAN_CORES", "2")
    want = String.to_integer(System.get_env("SNN_THREADS"))

    tasks = fn -> MapSet.new(File.ls!("/proc/self/task")) end
    poll = fn poll, seen ->
      receive do
        {:stop, to} -> send(to, {:seen, seen})
      after
        0 -> poll.(poll, MapSet.union(seen, tasks.()))
      end
    end
    threads_during = fn reps ->
      before = tasks.()
      me = self()
      poller = spawn(fn -> poll.(poll, before) end)
      apply(N, :saops_bench, List.replace_at(wide, 6, reps))
      send(poller, {:stop, me})
      receive do {:seen, s} -> MapSet.size(MapSet.difference(s, before)) end
    end
    most = Enum.reduce_while(0..12, 0, fn k, most ->
      most = max(most, threads_during.(256 <<< k))
      if most >= want, do: {:halt, most}, else: {:cont, most}
    end)
    IO.write(inspect({answers, most}))
    """

    test "every value gives the same answer; a parsed one sets the threads, once per process" do
      calls =
        for {n_x, n_w, rb} <- [{7, 5, 64}, {130, 3, 9}, {130, 16, 64}] do
          [bytes(n_x * rb), bytes(n_w * rb), bytes(rb), n_x, n_w, rb, 3]
        end

      want = Enum.map(calls, &apply(R, :saops_bench, &1))
      for {args, answer} <- Enum.zip(calls, want), do: assert(apply(N, :saops_bench, args) == answer)

      ebin = Path.dirname(:code.which(N))
      env_calls = inspect([calls, List.last(calls)], limit: :infinity)

      @values
      |> Task.async_stream(
        fn {v, threads} ->
          env = [{"KORVEL_FAN_CORES", v}, {"SNN_CALLS", env_calls}, {"SNN_THREADS", to_string(threads || 0)}]
          {v, threads, System.cmd("elixir", ["-pa", ebin, "-e", @child], env: env)}
        end,
        max_concurrency: length(@values),
        timeout: 60_000
      )
      |> Enum.each(fn {:ok, {v, threads, {out, status}}} ->
        assert status == 0, "KORVEL_FAN_CORES=#{inspect(v)}: #{out}"
        {answers, seen} = Code.eval_string(out) |> elem(0)
        assert answers == want, "KORVEL_FAN_CORES=#{inspect(v)}"
        if threads, do: assert(seen == threads, "KORVEL_FAN_CORES=#{inspect(v)}: #{seen} threads")
      end)
    end
  end
end
