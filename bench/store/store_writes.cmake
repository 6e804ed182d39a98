# store_writes_bench: validated multi-slice appends over 4 shards beside our
# plain appends and fio, and tombstones beside RocksDB deletes (built with
# RocksDB when Debian's librocksdb-dev is installed; otherwise its rows
# print n/a).
korvel_bench(store_writes_bench AVX2 orvane_engine)
korvel_bench_peer(store_writes_bench ROCKSDB)
