# shard_scale_bench: one appender writing fresh logs of growing sizes and the
# open of each, beside fio appending the same bytes, in alternating rounds.
# shard_scale_bench.sh installs fio and runs it.
korvel_bench(shard_scale_bench AVX2 orvane_engine)
