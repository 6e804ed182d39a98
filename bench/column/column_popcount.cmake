# column_popcount_bench: the column-backed popcount of a bit column beside a
# plain multi-threaded u64 sweep of the same bytes, at three sizes.
add_executable(column_popcount_bench ${CMAKE_CURRENT_LIST_DIR}/column_popcount_bench.cpp)
target_include_directories(column_popcount_bench PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(column_popcount_bench PRIVATE ${KORVEL_WARNINGS} ${KORVEL_ARCH_AVX2})
target_link_libraries(column_popcount_bench PRIVATE orvane_engine benchmark::benchmark)
