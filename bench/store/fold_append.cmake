# fold_append_bench: 1 MiB appends from 1 and 4 appenders with a histogram
# fold armed beside the same appends with none, at three sizes.
korvel_bench(fold_append_bench AVX2 orvane_engine)
