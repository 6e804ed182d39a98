# text_scan_bench: the case-insensitive text scan beside ripgrep and GNU grep,
# one thread each, over the same log bytes.
korvel_bench(text_scan_bench AVX2 orvane_engine)
