# shard_fetch_bench: cold batch fetches beside fio random 4 KiB reads of the
# same image file, and warm single and batch fetches beside LMDB random gets
# of the same keys (and RocksDB's, for reference), in alternating rounds.
# shard_fetch_bench.sh installs fio, LMDB and RocksDB, builds the benchmark
# against them and runs both modes; built without them the warm run fails.
korvel_bench(shard_fetch_bench AVX2 orvane_engine)
korvel_bench_peer(shard_fetch_bench LMDB)
korvel_bench_peer(shard_fetch_bench ROCKSDB)
