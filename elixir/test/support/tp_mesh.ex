defmodule TpMesh do
  @moduledoc false
  # A tensor-parallel group of ranks over loopback, each rank in a child VM:
  # rank i on 127.0.0.(i + 1), connecting to the lower ranks and accepting the
  # higher ones, every link armed through the test library's record layer
  # (Dravik.TpTestNative) with its pair's keys.

  alias Dravik.TpTestNative, as: T

  @doc "`n` ports free now, rank i's on 127.0.0.(i + 1)."
  def free_ports(n) do
    for r <- 0..(n - 1) do
      {:ok, s} = :gen_tcp.listen(0, ip: {127, 0, 0, r + 1}, reuseaddr: true)
      {:ok, port} = :inet.port(s)
      :gen_tcp.close(s)
      port
    end
  end

  @doc "Key material for `n` ranks: row i, column j arms rank i's sending side of its link to j."
  def keys(n), do: for(_ <- 1..n, do: for(_ <- 1..n, do: :crypto.strong_rand_bytes(44)))

  def addr(i), do: <<127, 0, 0, i + 1>>

  @doc "Rank `me` of `n`'s armed links (a map from the other rank to its link); run in the rank's VM."
  def links(me, n, ports, keys) do
    {:ok, {listener, _}} = T.tp_link_listen(addr(me), Enum.at(ports, me))
    lower = for j <- 0..(me - 1)//1, into: %{}, do: {j, connect(me, j, Enum.at(ports, j), 200)}
    allowed = for j <- (me + 1)..(n - 1)//1, do: addr(j)

    higher =
      for _ <- (me + 1)..(n - 1)//1, into: %{} do
        {:ok, {link, <<127, 0, 0, x>>, _}} = T.tp_link_accept(listener, allowed, 20000)
        {x - 1, link}
      end

    links = Map.merge(lower, higher)

    for {j, link} <- links do
      {:ok, :ok} = T.tp_link_arm(link, keys |> Enum.at(me) |> Enum.at(j), keys |> Enum.at(j) |> Enum.at(me))
    end

    links
  end

  # The lower rank may not listen yet: retry a refused connect.
  defp connect(me, j, port, tries) do
    {:ok, {link, _}} = T.tp_link_bind(addr(me))

    case T.tp_link_connect(link, addr(j), port, 2000) do
      {:ok, :ok} ->
        link

      _ when tries > 0 ->
        T.tp_link_close(link)
        Process.sleep(20)
        connect(me, j, port, tries - 1)

      other ->
        raise inspect(other)
    end
  end
end
