# Several tests run a child VM of their own; under the sanitizers on a busy
# machine one can take longer than ExUnit's default minute.
ExUnit.start(timeout: 180_000)
