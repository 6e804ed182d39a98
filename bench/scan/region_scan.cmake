# region_scan_bench: the cold region scan and the sequential log checksum of
# one shard beside fio reading the same log the same way, at three sizes.
# region_scan_bench.sh installs fio and runs it.
korvel_bench(region_scan_bench AVX2 orvane_engine)
