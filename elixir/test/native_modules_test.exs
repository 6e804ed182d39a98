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
      assert File.exists?(Path.join(:code.priv_dir(:orvane), lib <> ".so"))
      nifs = mod.__nifs__()
      assert length(nifs) == count
      assert length(Enum.uniq(nifs)) == count

      for {name, arity} <- nifs do
        assert function_exported?(mod, name, arity), "#{inspect(mod)}.#{name}/#{arity}"
      end
    end
  end
end
