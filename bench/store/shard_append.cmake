# shard_append_bench: appends of 64 KiB, 1 MiB and 8 MiB batches with 1, 4
# and 16 appenders through the write ring, beside fio writing the same block
# size sequentially with O_DIRECT on the same filesystem.
korvel_bench(shard_append_bench AVX2 orvane_engine)
korvel_bench_peer(shard_append_bench LMDB)
korvel_bench_peer(shard_append_bench ROCKSDB)
