# fold_group_bench: shard_group_by_hist/3 answered from an installed fold,
# printed beside DuckDB's GROUP BY v % 64 over the same values (no goal).
add_executable(fold_group_bench ${CMAKE_CURRENT_LIST_DIR}/fold_group_bench.cpp)
target_include_directories(fold_group_bench PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_definitions(fold_group_bench PRIVATE KORVEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
target_compile_options(fold_group_bench PRIVATE ${KORVEL_WARNINGS} ${KORVEL_ARCH_AVX2})
target_link_libraries(fold_group_bench PRIVATE orvane_engine benchmark::benchmark)
