defmodule ShardTpLinkTest do
  # The link NIFs through the VM on loopback. This machine's kernel has no
  # "tls" upper layer, so arming answers ktls_unavailable and every frame
  # operation refuses the unarmed link: nothing ever leaves in the clear.
  # The collectives over armed links run in the engine's unit tests, where a
  # record layer in user space stands in for the kernel's.
  use ExUnit.Case, async: false

  alias OrvaneCore.Shard.Native, as: N

  @lo <<127, 0, 0, 1>>
  @lo2 <<127, 0, 0, 2>>
  @no_rank 18_446_744_073_709_551_615
  @timeout "timeout: no complete frame within the deadline"
  @window_refusal "refused: a window lists every rank in order: a link at every peer slot, nil at its own slot only"

  defp header(len \\ 0), do: <<1::64-little, 2::64-little, 3::32-little, 4::32-little, len::32-little, 0::32>>
  defp key(byte), do: :binary.copy(<<byte>>, 44)

  # An open (connected) link pair: {client, server}.
  defp open_pair do
    {:ok, {listener, port}} = N.tp_link_listen(@lo, 0)
    {:ok, {client, _}} = N.tp_link_bind(@lo2)
    assert {:ok, :ok} = N.tp_link_connect(client, @lo, port, 1000)
    assert {:ok, {server, @lo2, _}} = N.tp_link_accept(listener, [@lo2], 1000)
    {client, server}
  end

  # Sockets this VM holds, after dropping the garbage that may hold more.
  defp open_fds do
    :erlang.garbage_collect()

    Enum.count(File.ls!("/proc/self/fd"), fn fd ->
      match?({:ok, "socket:" <> _}, File.read_link("/proc/self/fd/" <> fd))
    end)
  end

  test "bind and listen take a 4-byte address of this node, never the wildcard" do
    for {addr, answer} <- [
          {<<127, 0, 0>>, {:error, "refused: an IPv4 address is 4 bytes"}},
          {<<127, 0, 0, 1, 0>>, {:error, "refused: an IPv4 address is 4 bytes"}},
          {<<0, 0, 0, 0>>, {:error, "refused: bind to the node's VLAN address, never 0.0.0.0"}}
        ] do
      assert N.tp_link_bind(addr) == answer
    end

    assert {:ok, {link, port}} = N.tp_link_bind(@lo2)
    assert port > 0
    assert N.tp_link_info(link) == {:ok, {"bound", 0, 0}}
    assert N.tp_link_listen(<<0, 0, 0, 0>>, 0) == {:error, "refused: listen on the node's VLAN address, never 0.0.0.0"}
    assert N.tp_link_listen(<<127, 0, 1>>, 0) == {:error, "refused: an IPv4 address is 4 bytes"}
    assert {:ok, {_listener, lport}} = N.tp_link_listen(@lo, 0)
    assert lport > 0

    # A port is 16 bits: a wider one is refused, never cut to another port.
    for port <- [65536, 99781, 0xFFFFFFFF] do
      assert N.tp_link_listen(@lo, port) == {:error, "refused: a port is 0..65535, not #{port}"}
    end

    assert_raise ArgumentError, fn -> N.tp_link_bind(:lo) end
    assert_raise ArgumentError, fn -> N.tp_link_listen(@lo, -1) end
    assert_raise ArgumentError, fn -> N.tp_link_info(:nope) end
  end

  test "accept: the allowed list, :by_tuple, the deadline" do
    {:ok, {listener, port}} = N.tp_link_listen(@lo, 0)

    assert N.tp_link_accept(listener, :ok, 10) ==
             {:error, "refused: allowed is a list of 4-byte addresses or :by_tuple"}

    assert N.tp_link_accept(listener, [<<1, 2, 3>>], 10) == {:error, "refused: an IPv4 address is 4 bytes"}
    assert N.tp_link_accept(listener, [], 50) == {:error, @timeout}

    # A stranger is closed and the loop goes on waiting for the allowed peer.
    {:ok, {stranger, _}} = N.tp_link_bind(<<127, 0, 0, 3>>)
    {:ok, {friend, fport}} = N.tp_link_bind(@lo2)
    acceptor = Task.async(fn -> N.tp_link_accept(listener, [@lo2], 3000) end)
    assert {:ok, :ok} = N.tp_link_connect(stranger, @lo, port, 1000)
    Process.sleep(50)
    assert {:ok, :ok} = N.tp_link_connect(friend, @lo, port, 1000)
    assert {:ok, {server, @lo2, ^fport}} = Task.await(acceptor)
    assert N.tp_link_info(server) == {:ok, {"open", 0, 0}}

    {:ok, {any, _}} = N.tp_link_bind(<<127, 0, 0, 4>>)
    assert {:ok, :ok} = N.tp_link_connect(any, @lo, port, 1000)
    assert {:ok, {_, <<127, 0, 0, 4>>, _}} = N.tp_link_accept(listener, :by_tuple, 1000)

    assert_raise ArgumentError, fn -> N.tp_link_accept(:listener, [], 10) end
  end

  test "connect is the step after bind" do
    {client, server} = open_pair()
    assert N.tp_link_connect(server, @lo, 1, 10) == {:error, "state: connect is the step after bind_local"}
    assert N.tp_link_connect(client, <<127, 0, 1>>, 1, 10) == {:error, "refused: an IPv4 address is 4 bytes"}
    assert N.tp_link_info(client) == {:ok, {"open", 0, 0}}

    # The listener's port plus 2^16, cut to 16 bits, is the listener's port:
    # refused, the link stays bound and connects to the true port afterwards.
    {:ok, {listener, lport}} = N.tp_link_listen(@lo, 0)
    wide = lport + 65536
    {:ok, {bound, _}} = N.tp_link_bind(<<127, 0, 0, 5>>)
    assert N.tp_link_connect(bound, @lo, wide, 1000) == {:error, "refused: a port is 0..65535, not #{wide}"}
    assert N.tp_link_info(bound) == {:ok, {"bound", 0, 0}}
    assert {:ok, :ok} = N.tp_link_connect(bound, @lo, lport, 1000)
    assert {:ok, _} = N.tp_link_accept(listener, :by_tuple, 1000)
    assert_raise ArgumentError, fn -> N.tp_link_connect(client, @lo, -1, 10) end
  end

  test "arming on this kernel answers ktls_unavailable and leaves the link open" do
    {client, _server} = open_pair()
    tx = key(1)
    rx = key(2)
    assert {:error, "ktls_unavailable: setsockopt(TCP_ULP, tls) errno " <> errno} = N.tp_link_arm(client, tx, rx)
    assert String.to_integer(errno) > 0
    assert N.tp_link_info(client) == {:ok, {"open", 0, 0}}
    assert tx == key(1) and rx == key(2)

    assert N.tp_link_arm(client, key(1) |> binary_part(0, 43), rx) ==
             {:error, "refused: tx is key 32 || salt 4 || iv 8 = 44 bytes"}

    assert N.tp_link_arm(client, tx, key(2) <> <<0>>) ==
             {:error, "refused: rx is key 32 || salt 4 || iv 8 = 44 bytes"}

    {:ok, {bound, _}} = N.tp_link_bind(@lo2)

    assert N.tp_link_arm(bound, key(3), key(4)) ==
             {:error,
              "state: a link is armed exactly once, from OPEN (a re-key of a live socket would reuse AES-GCM nonces: open a new link)"}

    assert_raise ArgumentError, fn -> N.tp_link_arm(client, :tx, rx) end
  end

  test "send and recv refuse a link that is not armed; no byte leaves" do
    {client, server} = open_pair()

    assert N.tp_link_send(client, header(3), "abc", 100) ==
             {:error, "state: send needs an ARMED link (no byte ever leaves before TLS_TX)"}

    assert N.tp_link_send(client, binary_part(header(), 0, 31), "", 100) ==
             {:error, "refused: the frame header is 32 bytes"}

    assert N.tp_link_recv(server, 100, 50) == {:error, "state: recv needs an ARMED link"}
    assert N.tp_link_info(client) == {:ok, {"open", 0, 0}}
    assert_raise ArgumentError, fn -> N.tp_link_send(client, header(), "abc", -5) end
    assert_raise ArgumentError, fn -> N.tp_link_recv(server, :max, 50) end
  end

  test "swap, close and info" do
    {client, server} = open_pair()
    assert N.tp_link_swap(client, client) == {:error, "refused: a link cannot be swapped with itself"}
    assert N.tp_link_swap(client, server) == {:error, "state: a rotation swaps in a READY link only"}
    assert N.tp_link_info(server) == {:ok, {"open", 0, 0}}

    fds = open_fds()
    assert N.tp_link_close(server) == :ok
    assert open_fds() == fds - 1
    assert N.tp_link_info(server) == {:ok, {"closed", 0, 0}}
    assert N.tp_link_close(server) == :ok
    assert open_fds() == fds - 1

    assert_raise ArgumentError, fn -> N.tp_link_swap(client, :fresh) end
    assert_raise ArgumentError, fn -> N.tp_link_close("link") end
  end

  test "tuning: three settings in, the 5-tuple out" do
    {_, _, _, failures, spins} = N.tp_link_tuning()
    assert N.tp_link_tune(7, 3, true) == {7, 3, true, failures, spins}
    assert N.tp_link_tuning() == {7, 3, true, failures, spins}
    assert_raise ArgumentError, fn -> N.tp_link_tune(1, 2, 1) end
    assert N.tp_link_tuning() == {7, 3, true, failures, spins}
    assert N.tp_link_tune(0, 0, false) == {0, 0, false, failures, spins}
  end

  test "the probe answers what this kernel gives and closes every socket it opened" do
    fds = open_fds()

    case N.tp_link_probe() do
      {:ok, :ok} -> :ok
      {:error, "ktls_unavailable: setsockopt(TCP_ULP, tls) errno " <> _} -> :ok
    end

    # Fresh random materials each time: a second probe is not refused as a repeat.
    assert N.tp_link_probe() |> elem(1) != "refused"
    assert open_fds() == fds
  end

  test "the entry table's address and ABI" do
    assert {addr, 1} = N.tp_entry()
    assert is_integer(addr) and addr > 0
    assert N.tp_entry() == {addr, 1}
  end

  test "windows list every rank in order with nil at the own rank" do
    {client, server} = open_pair()
    assert {:ok, {win, handle}} = N.tp_window([nil], 0)
    assert is_reference(win) and is_integer(handle) and handle > 0
    assert {:ok, {_, _}} = N.tp_window([client, nil, server], 1)
    assert N.tp_window([nil, client, server], 1) == {:error, "refused: the own (nil) slot is rank 0, not rank 1"}
    assert N.tp_window([nil, nil], 0) == {:error, @window_refusal}
    assert N.tp_window([client, server], 0) == {:error, @window_refusal}

    assert N.tp_window([nil, client, client], 0) ==
             {:error, "refused: a window lists each peer's link once: one link is at two ranks"}
    assert_raise ArgumentError, fn -> N.tp_window(:links, 0) end
  end

  test "exchange over a list of links" do
    assert N.tp_exchange_all([nil], header(3), "abc", [3], 100) == {:ok, [nil]}

    assert N.tp_exchange_all([nil], binary_part(header(), 0, 16), "abc", [3], 100) ==
             {:error, {@no_rank, "refused: the frame header is 32 bytes"}}

    assert N.tp_exchange_all([nil, nil], header(3), "abc", [3, 3], 100) == {:error, {@no_rank, @window_refusal}}

    # An unarmed peer link: refused before a byte moves, named by its rank.
    {client, _server} = open_pair()

    assert N.tp_exchange_all([nil, client], header(3), "abc", [3, 3], 100) ==
             {:error, {1, "state: send needs an ARMED link (no byte ever leaves before TLS_TX)"}}

    assert N.tp_exchange_all([nil, client], header(3), "abc", [3, 3, 3], 100) ==
             {:error, {@no_rank, "refused: expect lists 3 ranks, the window has 2"}}

    assert_raise ArgumentError, fn -> N.tp_exchange_all([nil], header(), "abc", [-1], 100) end
  end
end
