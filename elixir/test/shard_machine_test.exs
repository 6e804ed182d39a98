defmodule ShardMachineTest do
  # The machine, partition and pool NIFs against what /proc and /sys say,
  # read here in Elixir, and the load callback in child VMs.
  use ExUnit.Case, async: true

  alias OrvaneCore.Shard.Native, as: N

  # A Linux CPU-list text ("0-3,8") as a sorted list of ids.
  defp cpulist(text) do
    text
    |> String.trim()
    |> String.split(",", trim: true)
    |> Enum.flat_map(fn item ->
      case String.split(String.trim(item), "-") do
        [a, b] -> Enum.to_list(String.to_integer(a)..String.to_integer(b))
        [a] -> [String.to_integer(a)]
      end
    end)
    |> Enum.uniq()
    |> Enum.sort()
  end

  defp ranges([]), do: "none"

  defp ranges(ids) do
    ids
    |> Enum.chunk_while(
      [],
      fn
        id, [] -> {:cont, [id]}
        id, [last | _] = acc when id == last + 1 -> {:cont, [id | acc]}
        id, acc -> {:cont, Enum.reverse(acc), [id]}
      end,
      fn acc -> {:cont, Enum.reverse(acc), []} end
    )
    |> Enum.map_join(",", fn
      [one] -> "#{one}"
      run -> "#{hd(run)}-#{List.last(run)}"
    end)
  end

  defp online, do: cpulist(File.read!("/sys/devices/system/cpu/online"))

  # {cpu, {package, core}} for each processor of /proc/cpuinfo.
  defp cpuinfo_cores do
    File.read!("/proc/cpuinfo")
    |> String.split("\n\n", trim: true)
    |> Enum.map(fn block ->
      fields =
        for line <- String.split(block, "\n"), [k, v] <- [String.split(line, ":", parts: 2)], into: %{} do
          {String.trim(k), String.trim(v)}
        end

      {String.to_integer(fields["processor"]), {fields["physical id"], fields["core id"]}}
    end)
  end

  defp vm_affinity do
    "/proc/self/status"
    |> File.read!()
    |> String.split("\n")
    |> Enum.find_value(fn
      "Cpus_allowed_list:" <> list -> cpulist(list)
      _ -> nil
    end)
  end

  defp cache_bytes(cpu, index) do
    case File.read("/sys/devices/system/cpu/cpu#{cpu}/cache/index#{index}/size") do
      {:ok, text} ->
        text = String.trim(text)

        case Integer.parse(text) do
          {n, "K"} -> n * 1024
          {n, "M"} -> n * 1_048_576
          {n, "G"} -> n * 1_073_741_824
          {n, ""} -> n
        end

      _ ->
        0
    end
  end

  defp physical_cores(cpus) do
    cores = Map.new(cpuinfo_cores())
    cpus |> Enum.map(&Map.fetch!(cores, &1)) |> Enum.uniq() |> length()
  end

  describe "shard_machine/0" do
    test "the figures, lists and report agree with /proc and /sys" do
      {figures, allowed, affinity, overrides, text, {ok, witness}} = N.shard_machine()

      [threads, threads_derived, cores, cores_derived, l3_domains, numa, l2, l3, mem, on, quota, cgv] = figures
      assert length(figures) == 12
      online = online()

      assert allowed != [] and allowed == Enum.sort(Enum.uniq(allowed))
      assert allowed -- online == []
      assert affinity == vm_affinity()
      assert overrides == []

      assert on == length(online)
      assert on == length(cpuinfo_cores())
      assert threads_derived == if(quota > 0, do: min(quota, length(allowed)), else: length(allowed))
      assert threads == threads_derived
      assert cores_derived == min(threads_derived, physical_cores(allowed))
      assert cores == cores_derived
      probe = hd(allowed)
      assert l2 == cache_bytes(probe, 2)
      assert l3 == cache_bytes(probe, 3)

      leaders =
        allowed
        |> Enum.flat_map(fn cpu ->
          case File.read("/sys/devices/system/cpu/cpu#{cpu}/cache/index3/shared_cpu_list") do
            {:ok, list} -> [hd(cpulist(list))]
            _ -> []
          end
        end)

      assert l3_domains == max(1, length(Enum.uniq(leaders)))

      case File.read("/sys/devices/system/node/online") do
        {:ok, nodes} -> assert numa == length(cpulist(nodes))
        _ -> assert numa == 0
      end

      [memtotal_kb] = Regex.run(~r/^MemTotal:\s+(\d+) kB/m, File.read!("/proc/meminfo"), capture: :all_but_first)
      assert mem > 0 and mem <= String.to_integer(memtotal_kb) * 1024
      assert cgv in [0, 1, 2]

      assert String.starts_with?(text, "MACHINE threads=#{threads} from cgroup cpuset #{ranges(allowed)} n online #{on} cpus, quota ")
      assert String.ends_with?(text, " affinity=#{ranges(affinity)} (reported, never a width)")

      # Switch off, no override: a column per physical core, the pool as wide
      # as the machine's threads.
      p = physical_cores(allowed)
      width = Enum.at(N.shard_topology_report(), 4)
      expected_ok = width == threads

      assert {ok, witness} ==
               if(expected_ok,
                 do:
                   {true,
                    "TOPOLOGY WITNESS ok: switch off, columns #{p} = physical cores #{p}, fan_width #{width} = the machine's threads #{threads}"},
                 else: {false, "topology_witness_refused: switch OFF, fan_width #{width} but the machine has #{threads} threads"}
               )
    end

    test "width overrides and the partition switch, each in its own VM" do
      code = "OrvaneCore.Shard.Native.shard_machine()"
      allowed_n = length(online())

      {[2, derived | _], _, _, overrides, text, {true, witness}} =
        ShardChild.answer(code, [{"KORVEL_WIDTH_THREADS", " 2 "}])

      assert overrides == [{"threads", derived, 2}]
      assert derived >= 2
      assert text =~ "(override KORVEL_WIDTH_THREADS=2; derived #{derived})"
      assert witness =~ "fan_width 2 = the machine's threads 2"

      {[_, _, cores, cores_derived | _], _, _, overrides, text, _} =
        ShardChild.answer(code, [{"KORVEL_WIDTH_CORES", "100000"}])

      assert overrides == [{"cores", cores_derived, cores_derived}]
      assert cores == cores_derived
      assert text =~ "(override KORVEL_WIDTH_CORES above the derived #{cores_derived}: kept #{cores_derived})"

      # With the switch on, the three sets the witness names cover the machine.
      {_, allowed, _, _, _, {true, witness}} = ShardChild.answer(code, [{"KORVEL_CPU_PARTITION", "on"}])
      [b, s, c, e] = Regex.run(~r/columns (\d+) \+ harvest (\d+) \+ service (\d+) = the machine's (\d+) cpus/, witness,
                      capture: :all_but_first) |> Enum.map(&String.to_integer/1)
      assert b + s + c == e and e == length(allowed) and length(allowed) <= allowed_n
    end
  end

  describe "pool sizing" do
    test "shard_topology_report/0 and engine_physical_cores/0 agree with /proc and /sys" do
      {figures, allowed, affinity, _, _, _} = N.shard_machine()
      quota = Enum.at(figures, 10)
      [on, engine_cpus, vm_cpus, q, width, cgv, primary] = N.shard_topology_report()

      assert on == length(online())
      # Switch off and no override: the engine takes every allowed CPU.
      assert engine_cpus == length(allowed)
      assert vm_cpus == length(affinity)
      assert q == quota
      assert width == if(quota > 0, do: max(1, min(quota, engine_cpus)), else: engine_cpus)
      assert cgv == Enum.at(figures, 11)
      assert primary == physical_cores(allowed)
      assert N.engine_physical_cores() == width
      assert N.engine_physical_cores() == width
    end

    test "an override cuts the pool width" do
      code = "{OrvaneCore.Shard.Native.engine_physical_cores(), OrvaneCore.Shard.Native.shard_topology_report()}"
      assert {1, [_, 1, _, _, 1, _, _]} = ShardChild.answer(code, [{"KORVEL_WIDTH_THREADS", "1"}])
    end

    test "pool_entry/0 answers the same two addresses and ABI 1 every time" do
      {run, query, 1} = entry = N.pool_entry()
      assert is_integer(run) and is_integer(query) and run > 0 and query > 0 and run != query
      assert N.pool_entry() == entry
    end
  end

  describe "load callback" do
    test "a malformed width, partition switch or service set fails the load without stopping the VM" do
      code = "IO.write(inspect({:loaded, Code.ensure_loaded(OrvaneCore.Shard.Native)}))"

      refused = [
        {"KORVEL_WIDTH_THREADS", "abc",
         ~S|KORVEL_WIDTH_THREADS="abc" is not a width (an integer >= 1); unset it or give a count|},
        {"KORVEL_FAN_CORES", "0", ~S|KORVEL_FAN_CORES="0" is not a width|},
        {"KORVEL_PHYS", "", ~S|KORVEL_PHYS="" is not a width|},
        {"KORVEL_WIDTH_CORES", "+", ~S|KORVEL_WIDTH_CORES="+" is not a width|},
        {"KORVEL_CPU_PARTITION", "ON",
         ~S|KORVEL_CPU_PARTITION="ON" is neither on nor off [refused:cpu_partition_switch]|},
        {"KORVEL_SERVICE_CPUS", "0",
         "B2 cpu partition: the release confined the BEAM to [0] but the engine derives the service set []"}
      ]

      accepted = [
        {"KORVEL_WIDTH_THREADS", " 2 "},
        {"KORVEL_CPU_PARTITION", "off"},
        {"KORVEL_CPU_PARTITION", ""},
        {"KORVEL_SERVICE_CPUS", ""}
      ]

      results =
        (refused ++ accepted)
        |> Task.async_stream(
          fn
            {var, value} = c -> {c, ShardChild.run(code, [{var, value}])}
            {var, value, _} = c -> {c, ShardChild.run(code, [{var, value}])}
          end,
          timeout: 60_000
        )
        |> Enum.map(fn {:ok, r} -> r end)

      for {c, {out, status}} <- results do
        assert status == 0, "#{inspect(c)}: the VM stopped:\n#{out}"

        case c do
          {_, _, text} ->
            assert out =~ "{:loaded, {:error, :on_load_failure}}", inspect(c)
            assert out =~ text, "#{inspect(c)}:\n#{out}"

          {_, _} ->
            assert out =~ "{:loaded, {:module, OrvaneCore.Shard.Native}}", "#{inspect(c)}:\n#{out}"
        end
      end
    end
  end
end
