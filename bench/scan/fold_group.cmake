# fold_group_bench: shard_group_by_hist/3 answered from an installed fold,
# printed beside DuckDB's GROUP BY v % 64 over the same values (no goal).
korvel_bench(fold_group_bench AVX2 orvane_engine)
target_compile_definitions(fold_group_bench PRIVATE KORVEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
