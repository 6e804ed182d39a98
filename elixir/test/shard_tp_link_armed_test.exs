defmodule ShardTpLinkArmedTest do
  # The link NIFs on armed links through the VM. This kernel has no "tls"
  # module, so these tests load the link NIFs a second time from a test-only
  # library (Dravik.TpTestNative, never installed) whose record layer in user
  # space stands in for the kernel's: the same entries, real loopback TCP,
  # AES-256-GCM records on the wire. Groups of ranks run as child VMs.
  use ExUnit.Case, async: false

  alias Dravik.TpTestNative, as: T

  @lo <<127, 0, 0, 1>>
  @lo2 <<127, 0, 0, 2>>

  defp header(len, session \\ 1),
    do: <<session::64-little, 2::64-little, 3::32-little, 4::32-little, len::32-little, 0::32>>

  defp material, do: :crypto.strong_rand_bytes(44)

  # An armed pair: {client, server}.
  defp armed_pair do
    {:ok, {listener, port}} = T.tp_link_listen(@lo, 0)
    {:ok, {client, _}} = T.tp_link_bind(@lo2)
    {:ok, :ok} = T.tp_link_connect(client, @lo, port, 1000)
    {:ok, {server, @lo2, _}} = T.tp_link_accept(listener, [@lo2], 1000)
    m1 = material()
    m2 = material()
    assert T.tp_link_arm(client, m1, m2) == {:ok, :ok}
    assert T.tp_link_arm(server, m2, m1) == {:ok, :ok}
    {client, server}
  end

  test "frames on an armed pair: charges at the record boundaries, too_large breaks the link" do
    {client, server} = armed_pair()
    assert T.tp_link_info(client) == {:ok, {"ready", 0, 0}}

    for {len, used} <- [{0, 1}, {16_352, 2}, {16_353, 4}] do
      payload = :binary.copy(<<len::16>>, div(len, 2)) <> binary_part(<<7>>, 0, rem(len, 2))
      assert T.tp_link_send(client, header(len), payload, 1000) == {:ok, used}
      assert T.tp_link_recv(server, len, 1000) == {:ok, {header(len), payload}}
    end

    assert {:ok, 5} = T.tp_link_send(client, header(11), :binary.copy(<<1>>, 11), 1000)
    assert T.tp_link_recv(server, 10, 1000) == {:error, "too_large: a frame announced 11 bytes, over this window's maximum"}
    assert {:ok, {"broken", _, _}} = T.tp_link_info(server)
    assert T.tp_link_recv(server, 100, 10) == {:error, "state: recv needs an ARMED link"}
  end

  test "a wrong key fails authentication; a closed peer reads as closed" do
    {:ok, {listener, port}} = T.tp_link_listen(@lo, 0)
    {:ok, {client, _}} = T.tp_link_bind(@lo2)
    {:ok, :ok} = T.tp_link_connect(client, @lo, port, 1000)
    {:ok, {server, _, _}} = T.tp_link_accept(listener, :by_tuple, 1000)
    assert T.tp_link_arm(client, material(), material()) == {:ok, :ok}
    assert T.tp_link_arm(server, material(), material()) == {:ok, :ok}
    assert {:ok, 1} = T.tp_link_send(client, header(4), "abcd", 1000)

    assert T.tp_link_recv(server, 4, 2000) ==
             {:error, "auth_fail: a record failed authentication (EBADMSG / EIO); the link is broken"}

    {a, b} = armed_pair()
    assert T.tp_link_close(a) == :ok
    assert T.tp_link_recv(b, 4, 2000) == {:error, "closed: the peer closed the link"}
  end

  test "a key is armed once per direction in this process" do
    {:ok, {listener, port}} = T.tp_link_listen(@lo, 0)
    {:ok, {client, _}} = T.tp_link_bind(@lo2)
    {:ok, :ok} = T.tp_link_connect(client, @lo, port, 1000)
    {:ok, {server, _, _}} = T.tp_link_accept(listener, :by_tuple, 1000)
    m = material()

    assert T.tp_link_arm(client, m, m) ==
             {:error, "refused: the tx and rx keys are equal (AES-GCM nonces would repeat)"}

    assert T.tp_link_arm(client, m, material()) == {:ok, :ok}

    assert T.tp_link_arm(server, m, material()) ==
             {:error, "refused: the tx key was already armed on a link of this process (AES-GCM nonces would repeat)"}

    assert T.tp_link_info(server) == {:ok, {"open", 0, 0}}
  end

  test "a fresh ready link swaps into a broken one" do
    {client, server} = armed_pair()
    {fresh, fresh_peer} = armed_pair()
    {:ok, 1} = T.tp_link_send(client, header(1), "x", 1000)
    {:error, _} = T.tp_link_recv(server, 0, 1000)
    assert {:ok, {"broken", _, _}} = T.tp_link_info(server)
    assert T.tp_link_swap(server, fresh) == {:ok, :ok}
    assert T.tp_link_info(server) == {:ok, {"ready", 0, 0}}
    assert T.tp_link_info(fresh) == {:ok, {"closed", 0, 0}}
    assert T.tp_link_send(server, header(2), "ok", 1000) == {:ok, 1}
    assert T.tp_link_recv(fresh_peer, 2, 1000) == {:ok, {header(2), "ok"}}
  end

  test "exchange_all between two ranks in this VM" do
    {client, server} = armed_pair()
    r0 = Task.async(fn -> T.tp_exchange_all([nil, client], header(3), "abc", [3, 5], 5000) end)
    r1 = Task.async(fn -> T.tp_exchange_all([server, nil], header(5), "hello", [3, 5], 5000) end)
    assert Task.await(r0) == {:ok, [nil, "hello"]}
    assert Task.await(r1) == {:ok, ["abc", nil]}
    assert T.tp_link_info(client) == {:ok, {"ready", 1, 1}}

    # A part longer than expected is too_large, named by the peer's rank.
    r0 = Task.async(fn -> T.tp_exchange_all([nil, client], header(3), "abc", [3, 4], 1000) end)
    r1 = Task.async(fn -> T.tp_exchange_all([server, nil], header(5), "hello", [3, 5], 1000) end)

    assert Task.await(r0) ==
             {:error, {1, "too_large: a frame announced 5 bytes, over this window's maximum"}}

    assert Task.await(r1) == {:ok, ["abc", nil]}
  end

  defp rank_code(rank, ranks, ports, keys, lens) do
    """
    defmodule Rank do
      def part(r, len), do: for(i <- 0..(len - 1)//1, into: <<>>, do: <<rem(r * 131 + i * 17, 256)>>)
    end
    {me, n, lens} = {#{rank}, #{ranks}, #{inspect(lens)}}
    links = TpMesh.links(me, n, #{inspect(ports)}, #{inspect(keys, limit: :infinity)})
    slots = for j <- 0..(n - 1), do: Map.get(links, j)
    len = Enum.at(lens, me)
    header = <<9::64-little, 1::64-little, 0::32, 2::32-little, len::32-little, 0::32>>
    Dravik.TpTestNative.tp_exchange_all(slots, header, Rank.part(me, len), lens, 20000)
    """
  end

  defp part(r, len), do: for(i <- 0..(len - 1)//1, into: <<>>, do: <<rem(r * 131 + i * 17, 256)>>)

  test "exchange_all across 3 and 4 child VMs gives every rank every other part" do
    for ranks <- [3, 4] do
      lens = Enum.take([100, 0, 70_000, 1_300_000], ranks)

      ports = TpMesh.free_ports(ranks)
      keys = TpMesh.keys(ranks)

      results =
        for r <- 0..(ranks - 1) do
          Task.async(fn -> ShardChild.answer(rank_code(r, ranks, ports, keys, lens)) end)
        end
        |> Task.await_many(120_000)

      for {result, r} <- Enum.with_index(results) do
        want = for j <- 0..(ranks - 1), do: if(j == r, do: nil, else: part(j, Enum.at(lens, j)))
        assert result == {:ok, want}, "#{ranks} ranks, rank #{r}: #{inspect(result, limit: 5)}"
      end
    end
  end
end
