# column_popcount_bench: the column-backed popcount of a bit column beside a
# plain multi-threaded u64 sweep of the same bytes, at three sizes.
korvel_bench(column_popcount_bench AVX2 orvane_engine)
