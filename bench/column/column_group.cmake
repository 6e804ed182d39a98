# column_group_bench: the column-backed group count (two digit specs, 100
# groups) and grouped sum (1,000 groups) beside DuckDB in memory running the
# same GROUP BY over the same values, at three row counts.
# column_group_bench.sh installs the peer and runs it.
korvel_bench(column_group_bench AVX2 orvane_engine)
target_compile_definitions(column_group_bench PRIVATE KORVEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
