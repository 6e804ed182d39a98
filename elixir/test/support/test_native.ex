defmodule Orvane.TestNative do
  @moduledoc false
  # A NIF library that CMake builds beside the unit tests and never installs,
  # loaded from the build tree (or from the path its environment variable
  # names, for a child VM or another build tree).
  #
  #     use Orvane.TestNative, env: "NAME_OF_VAR", lib: "dravik/libdravik_x_test"

  defmacro __using__(opts) do
    env = Keyword.fetch!(opts, :env)
    lib = Keyword.fetch!(opts, :lib)

    quote do
      @on_load :__load_nif__

      def __load_nif__ do
        :erlang.load_nif(String.to_charlist(lib_path()), 0)
      end

      def lib_path do
        System.get_env(unquote(env)) ||
          Path.expand(Path.join("../../../build/default", unquote(lib)), unquote(__DIR__))
      end
    end
  end
end
