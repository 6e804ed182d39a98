# pattern_scan_bench: the pattern count over a belt-resident shard of stored
# text beside ripgrep and GNU grep over the same log bytes.
korvel_bench(pattern_scan_bench AVX2 orvane_engine)
