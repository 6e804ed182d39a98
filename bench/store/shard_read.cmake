# shard_read_bench: the measured reads beside their peers (warm reads beside
# LMDB, ring reads beside fio, resident sweeps beside a plain memory sweep),
# in alternating rounds. shard_read_bench.sh installs fio and LMDB and runs
# the three modes; without LMDB the warm peer prints n/a.
korvel_bench(shard_read_bench AVX2 orvane_engine)
korvel_bench_peer(shard_read_bench LMDB)
