defmodule Dravik.LiveShardTestNative do
  @moduledoc false
  # dravik's LiveShard argument type over test-made shard resources, built
  # beside the unit tests.
  use Orvane.TestNative, env: "DRAVIK_LIVE_SHARD_TEST_LIB", lib: "dravik/libdravik_live_shard_test"

  require Orvane.NifStubs

  Orvane.NifStubs.defstubs(
    shard_res_new: 1,
    shard_res_close: 1,
    live_path: 2
  )
end
