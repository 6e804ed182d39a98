# column_count_bench: the column-backed count of `value > x` over a column
# of 100 M u64 values (COLUMN_COUNT_BENCH_ROWS), beside DuckDB in memory
# running SELECT count(*) FROM t WHERE v > x on the same values, in rounds.
# column_count_bench.sh installs the peer and runs it.
add_executable(column_count_bench ${CMAKE_CURRENT_LIST_DIR}/column_count_bench.cpp)
target_include_directories(column_count_bench PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_definitions(column_count_bench PRIVATE KORVEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
target_compile_options(column_count_bench PRIVATE ${KORVEL_WARNINGS} ${KORVEL_ARCH_AVX2})
target_link_libraries(column_count_bench PRIVATE orvane_engine benchmark::benchmark)
