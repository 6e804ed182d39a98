# residency_bench: the ID-run plane's merge of 8 level-0 runs into one level-1
# run beside RocksDB compacting 8 level-0 files of the same keys and values
# (built with RocksDB when Debian's librocksdb-dev is installed; otherwise
# its rows print n/a), and fio writing and reading the same bytes.
korvel_bench(residency_bench AVX2 orvane_engine)
korvel_bench_peer(residency_bench ROCKSDB)

# relocation_payoff_bench: a cold batch fetch of hot ids before and after the
# janitor's relocation steps, beside fio's random 4 KiB reads (before) and its
# 1 MiB reads of the relocated pages (after).
korvel_bench(relocation_payoff_bench AVX2 orvane_engine)
