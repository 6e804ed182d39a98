# The two commands of the README: `make demo` and `make test`. Both install
# what is missing first (scripts/setup.sh), then build.

BUILD      ?= build/default
ASAN_BUILD ?= build/asan
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=
MIX        := cd elixir && LC_ALL=C.UTF-8 MIX_ENV=test mix

export NIF_BIND_TEST_LIB := $(abspath $(BUILD))/nif_bind/tests/libnif_bind_test

.PHONY: all setup fixtures build unit asan mix test demo clean

all: build

setup:
	@./scripts/setup.sh

# Test data from pinned package versions, fetched once into fixtures/
# (git-ignored); the script checks each file's SHA-256.
fixtures: setup
	@./scripts/fetch_fixtures.sh fixtures

# Order-only: the packages must be there before the first configure.
$(BUILD)/build.ninja: | setup
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS)

# Builds every library, test and benchmark and installs the NIF libraries
# into elixir/priv/.
build: setup $(BUILD)/build.ninja
	ninja -C $(BUILD) -j $(JOBS)
	cmake --install $(BUILD) > /dev/null

# The table checks run apart so that their "LIB: N of M NIFs built" lines
# reach the log also when they pass.
unit: build fixtures
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure -E '^table_check_'
	@ctest --test-dir $(BUILD) -R '^table_check_' -V > $(BUILD)/table_check.log 2>&1; rc=$$?; \
	  sed -n -E 's/^[0-9]+: ((dravik|moventa|spikel|foldra): .*)/\1/p' $(BUILD)/table_check.log; \
	  if [ $$rc -ne 0 ]; then echo "table check failed (see $(BUILD)/table_check.log)"; fi; exit $$rc

# Unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
asan: setup fixtures
	@test -f $(ASAN_BUILD)/build.ninja || cmake -S . -B $(ASAN_BUILD) -G Ninja \
	  -DKORVEL_SANITIZE=ON -DKORVEL_BUILD_NIFS=OFF -DKORVEL_BUILD_BENCH=OFF $(CMAKE_ARGS)
	ninja -C $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN_BUILD) -j $(JOBS) --output-on-failure

# The worker pool's tests again under ThreadSanitizer: only their binary is
# built (build/tsan), and it runs in a few seconds.
.PHONY: tsan
tsan: setup
	@test -f build/tsan/build.ninja || cmake -S . -B build/tsan -G Ninja \
	  -DKORVEL_TSAN=ON -DKORVEL_BUILD_NIFS=OFF -DKORVEL_BUILD_BENCH=OFF $(CMAKE_ARGS)
	ninja -C build/tsan -j $(JOBS) worker_pool_tsan_tests
	TSAN_OPTIONS=halt_on_error=1 build/tsan/orvane_engine/worker_pool_tsan_tests

mix: build fixtures
	$(MIX) test

test: unit asan tsan mix

demo: build fixtures
	cd elixir && LC_ALL=C.UTF-8 mix run demo/demo.exs

clean:
	rm -rf build elixir/_build elixir/priv/*.so
