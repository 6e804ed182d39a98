# column_count_bench: the column-backed count of `value > x` over a column
# of 100 M u64 values (COLUMN_COUNT_BENCH_ROWS), beside DuckDB in memory
# running SELECT count(*) FROM t WHERE v > x on the same values, in rounds.
# column_count_bench.sh installs the peer and runs it.
korvel_bench(column_count_bench AVX2 orvane_engine)
target_compile_definitions(column_count_bench PRIVATE KORVEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
