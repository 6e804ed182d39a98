defmodule NifUnloadTest do
  # dravik starts threads that live as long as the process (the heap
  # governor at load, the worker pool on first use). Purging the module must
  # leave their code mapped, or the next governor round runs unmapped code and
  # takes the VM down.
  use ExUnit.Case, async: true

  test "purging the shard module keeps the library mapped and the VM alive" do
    code = """
    mod = OrvaneCore.Shard.Native
    {:module, ^mod} = Code.ensure_loaded(mod)
    _ = mod.engine_physical_cores()
    threads = fn ->
      for t <- File.ls!("/proc/self/task"),
          do: String.trim(File.read!("/proc/self/task/\#{t}/comm"))
    end
    governor = "heap-governor" in threads.()
    true = :code.delete(mod)
    _ = :code.purge(mod)
    # Several governor rounds after the purge.
    Process.sleep(1_000)
    mapped = File.read!("/proc/self/maps") |> String.contains?("libdravik_avx2.so")
    {governor, :erlang.module_loaded(mod), mapped, "heap-governor" in threads.()}
    """

    assert ShardChild.answer(code) == {true, false, true, true}
  end
end
