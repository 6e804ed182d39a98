defmodule Dravik.LiveShardTestNative do
  @moduledoc false
  # dravik's LiveShard argument type over test-made shard resources, built
  # beside the unit tests.
  @on_load :__load_nif__

  def __load_nif__ do
    :erlang.load_nif(String.to_charlist(lib_path()), 0)
  end

  def lib_path do
    System.get_env("DRAVIK_LIVE_SHARD_TEST_LIB") ||
      Path.expand("../../../build/default/dravik/libdravik_live_shard_test", __DIR__)
  end

  require Orvane.NifStubs

  Orvane.NifStubs.defstubs(
    shard_res_new: 1,
    shard_res_close: 1,
    live_path: 2
  )
end
