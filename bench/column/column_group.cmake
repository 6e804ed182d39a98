# column_group_bench: the column-backed group count (two digit specs, 100
# groups) and grouped sum (1,000 groups) beside DuckDB in memory running the
# same GROUP BY over the same values, at three row counts.
# column_group_bench.sh installs the peer and runs it.
add_executable(column_group_bench ${CMAKE_CURRENT_LIST_DIR}/column_group_bench.cpp)
target_include_directories(column_group_bench PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_definitions(column_group_bench PRIVATE KORVEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
target_compile_options(column_group_bench PRIVATE ${KORVEL_WARNINGS} ${KORVEL_ARCH_AVX2})
target_link_libraries(column_group_bench PRIVATE orvane_engine benchmark::benchmark)
