defmodule NativeModulesTest do
  # Every native library loads into the VM under its module, and each module
  # declares every NIF of its library.
  use ExUnit.Case, async: true

  @modules [
    {OrvaneCore.Shard.Native, "libdravik", 225},
    {Models.Native, "libmoventa", 43},
    {OrvaneCore.Snn.Native, "libspikel", 21},
    {DbIngestOrvane.Fold.Native, "libfoldra", 3}
  ]

  test "each module loads its library and declares its NIFs" do
    for {mod, lib, count} <- @modules do
      assert {:module, ^mod} = Code.ensure_loaded(mod)
      assert File.exists?(Path.join(Orvane.NifStubs.priv_dir(), lib <> ".so"))
      nifs = mod.__nifs__()
      assert length(nifs) == count
      assert length(Enum.uniq(nifs)) == count

      for {name, arity} <- nifs do
        assert function_exported?(mod, name, arity), "#{inspect(mod)}.#{name}/#{arity}"
      end
    end
  end

  test "KORVEL_PRIV_DIR names the directory the libraries load from" do
    empty = Path.join(System.tmp_dir!(), "korvel_priv_#{System.unique_integer([:positive])}")
    File.mkdir_p!(empty)
    on_exit(fn -> File.rm_rf!(empty) end)

    code = """
    {Code.ensure_loaded(DbIngestOrvane.Fold.Native), Orvane.NifStubs.priv_dir()}
    """

    assert ShardChild.answer(code, [{"KORVEL_PRIV_DIR", empty}]) == {{:error, :on_load_failure}, empty}
    # Empty counts as unset.
    {loaded, dir} = ShardChild.answer(code, [{"KORVEL_PRIV_DIR", ""}])
    assert loaded == {:module, DbIngestOrvane.Fold.Native}
    assert dir == List.to_string(:code.priv_dir(:orvane))
  end
end
