# shard_scan_bench: the count and histogram scans over a belt-resident image
# beside a plain u64 sweep of the same bytes, and the cold count beside fio
# reading the image file. shard_scan_bench.sh installs fio and runs it.
korvel_bench(shard_scan_bench AVX2 orvane_engine)
