# objects_bench: owned-object puts over 4 shards beside RocksDB write batches
# (WAL on, no sync) and, for 16 MiB objects, fio sequential O_DIRECT writes;
# resident gets beside LMDB gets of the same keys in one read transaction.
# Built against RocksDB and LMDB when Debian's packages are installed;
# otherwise those rows print n/a.
korvel_bench(objects_bench AVX2 orvane_engine)
korvel_bench_peer(objects_bench ROCKSDB)
korvel_bench_peer(objects_bench LMDB)
