defmodule DerivedDamage do
  @moduledoc false
  # Damage done to a copy of a file, and copies of a closed store: the bytes
  # the damage tests of the files beside a log put where.

  import Bitwise

  def put(bin, at, bytes), do: binary_part(bin, 0, at) <> bytes <> binary_part(bin, at + byte_size(bytes), byte_size(bin) - at - byte_size(bytes))
  def u64(bin, at, v), do: put(bin, at, <<v::little-64>>)
  def u64_at(bin, at), do: (<<_::binary-size(at), v::little-64, _::binary>> = bin; v)
  def flip(bin, at, bit), do: put(bin, at, <<bxor(:binary.at(bin, at), 1 <<< bit)>>)

  @doc "A closed store's files copied under another log path, each keeping its suffix."
  def copy_store(from_log, to_log) do
    for f <- Path.wildcard(from_log <> "*") do
      File.cp!(f, to_log <> String.replace_prefix(f, from_log, ""))
    end

    to_log
  end
end
