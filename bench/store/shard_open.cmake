# shard_open_bench: the open of a shard log with an adopted image and a tail,
# and of the same log without an image (scan rebuild), each beside fio
# reading what that open must read, in alternating rounds.
# shard_open_bench.sh installs fio and runs it.
korvel_bench(shard_open_bench AVX2 orvane_engine)
